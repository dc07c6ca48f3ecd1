// The passwords of the page: the one handed over at start or remembered, the
// one typed, the bar that offers to remember a typed one; and the target's
// entry in the recent list.
import { isApp, tr, displayTarget, toast, HostBridge } from '../ui.js';
import {
  addRecent, rememberedPassword, isNeverRemember, neverRememberPassword, rememberPassword,
} from '../remember.js';
import { $, log, errorMessage, takeOnce } from './common.js';
import { shared } from './state.js';

const state = {
  startPassword: Promise.resolve(null),
  retryPassword: null,
  typedPassword: null,
  admittedPw: null,
  rememberKey: null,
  rememberPw: null,
  // the bar is offered once per window: the reconnects after an answer (or
  // after "Not now") do not ask again
  offered: false,
};

// The password handed over with the window, else the one remembered for the
// target; it is also the retry's until one is typed.
export function takeStartPassword() {
  state.startPassword = takeOnce(() => HostBridge.takeViewerPassword())
    .then((pw) => pw ?? (isApp && shared.target ? takeOnce(() => rememberedPassword(shared.target)) : null))
    .then((pw) => {
      if (pw && !state.retryPassword) state.retryPassword = pw;
      return pw;
    });
}

export function startPassword() {
  return state.startPassword;
}

export function retryPassword() {
  return state.retryPassword;
}

/** A password given to an attempt is used again by the retries after it. */
export function keepForRetry(password) {
  if (password) state.retryPassword = password;
}

export function passwordTyped(value) {
  state.typedPassword = value;
}

/** Whether `pw` is the one the user typed. */
export function typedByUser(pw) {
  return state.typedPassword !== null && state.typedPassword === pw;
}

/** The typed password the connection was admitted with, or null. */
export function admittedWith(pw) {
  state.admittedPw = pw;
}

function rememberQuestion() {
  $('remember-q').textContent = tr(state.rememberKey, { id: displayTarget(shared.target) ?? shared.target });
}

function hideRememberBar() {
  $('remember-bar').hidden = true;
  state.rememberKey = null;
  state.rememberPw = null;
}

// After a connection admitted with a password the user typed (and the host
// checked): offers to remember it, or to replace the one handed over at
// start, unless the user said never for this computer or was asked already
// in this window.
export function offerRemember() {
  const typed = state.admittedPw;
  state.admittedPw = null;
  if (!isApp || !typed || state.offered || !shared.target || isNeverRemember(shared.target)) return;
  const seq = shared.connectSeq;
  state.startPassword.then((start) => {
    if (start === typed || seq !== shared.connectSeq || state.offered) return;
    state.offered = true;
    state.rememberKey = start ? 'pw.update_q' : 'pw.remember_q';
    state.rememberPw = typed;
    rememberQuestion();
    $('remember-bar').hidden = false;
  }).catch(() => {});
}

export function setupRemember() {
  $('remember-yes').addEventListener('click', () => {
    const password = state.rememberPw;
    hideRememberBar();
    if (!password) return;
    rememberPassword(shared.target, password)
      .then(() => toast(tr('pw.saved')))
      .catch((e) => log(`zapamiętanie hasła - błąd: ${errorMessage(e)}`));
  });
  $('remember-no').addEventListener('click', () => hideRememberBar());
  $('remember-never').addEventListener('click', () => {
    neverRememberPassword(shared.target);
    hideRememberBar();
  });
}

export function relabelRememberBar() {
  if (state.rememberKey) rememberQuestion();
}

export function saveRecent() {
  try {
    addRecent(shared.target);
  } catch {
    // a full storage only costs the home view this entry
  }
}

// The page's state as the user sees it: the toolbar status and the overlay
// of each connection state, the identity warning among them.
import { isApp, invokeCommand, tr, displayTarget, formatId } from '../ui.js';
import { $ } from './common.js';
import { shared, pageTrust } from './state.js';
import { qualityConnected, qualityStopped } from './quality.js';
import { hintKey, lookUpOwnDevice } from './own_device.js';
import { offerRemember, saveRecent } from './remembered.js';
import { clip } from './transfers.js';
import { offerFullscreen } from './fullscreen.js';

const KNOWN_CODES = new Set([
  'offline', 'not_found', 'rate_limited', 'bad_request', 'network', 'ice', 'no_id', 'pake_unsupported',
  'pake_failed', 'legacy_password',
]);
const IDENTITY_KEYS = { key_changed: 'id.changed', alias_changed: 'id.alias', bad_signature: 'id.bad' };

// wrongTyped: typed passwords refused in a row; passwordAsked: the host has
// refused a password, so it is known to have one
const state = {
  identityKey: null, identityTarget: null, identityAlias: false, identityConfirm: false, wrongTyped: 0, passwordAsked: false,
};

export function setStatus(key, dot) {
  $('tb-state').textContent = tr(key);
  $('st-dot').className = dot ? `dot ${dot}` : 'dot';
}

export function showOverlay({
  title = '', text = '', spin = false, pw = false, identity = false, actions = false, retry = true, alarm = false,
  retryFirst = !pw,
}) {
  $('overlay').hidden = false;
  $('ov-card').classList.toggle('alarm', alarm);
  $('ov-spin').hidden = !spin;
  $('ov-title').textContent = title;
  $('ov-text').textContent = text;
  $('pw-form').hidden = !pw;
  $('ov-identity').hidden = !identity;
  $('ov-actions').hidden = !actions;
  $('ov-foot').hidden = !identity && !actions;
  $('ov-retry').hidden = !retry;
  // beside the password form its submit is the one primary action
  $('ov-retry').classList.toggle('primary', retryFirst);
  // only a host that refused a password is known to have one
  $('pw-q').hidden = !pw || !state.passwordAsked;
}

function clearVideo() {
  const v = $('video');
  if (v) v.srcObject = null;
}

function identityButton() {
  const b = $('ov-reinstalled');
  const alias = state.identityTarget ?? shared.target;
  if (state.identityConfirm) {
    b.textContent = tr(state.identityAlias ? 'id.alias_ok_confirm' : 'id.reinstalled_confirm', { alias });
    b.className = 'danger';
  } else {
    b.textContent = tr(state.identityAlias ? 'id.alias_ok' : 'id.reinstalled', { alias });
    b.className = '';
  }
}

const END_STATES = new Set(['ended', 'error', 'denied', 'identity']);

function drawConnected() {
  if (shared.interrupted) {
    setStatus('st.interrupted', 'warn');
    showOverlay({ title: tr('st.interrupted'), spin: true });
  } else {
    setStatus('st.connected', 'ok');
    $('overlay').hidden = true;
  }
}

// The error line under a refused password: a remembered one says which; a
// typed one says nothing the first time (the title says it) and, from the
// second on, that it is wrong again and where more of them lead.
function wrongPasswordLine(st) {
  if (!st.manual) return tr('pw.saved_wrong');
  return state.wrongTyped > 1 ? tr('ov.bad_pw_again') : '';
}

function drawDenied(st, first) {
  setStatus('st.rejected', 'bad');
  if (st.reason === 'bad_password') {
    // the password form's Connect is the way on: no second "Try again"
    showOverlay({ title: tr('ov.bad_pw'), pw: true, actions: true, retry: false });
    if (first || $('pw-error').textContent) $('pw-error').textContent = wrongPasswordLine(st);
    return;
  }
  const [title, text] = st.reason === 'timeout' ? ['ov.timeout', 'ov.timeout_text']
    : st.reason === 'locked' ? ['ov.locked', 'ov.locked_text'] : ['ov.rejected', 'ov.rejected_text'];
  // locked out, trying again at once only meets the lock again
  showOverlay({ title: tr(title), text: tr(text), actions: true, retryFirst: st.reason !== 'locked' });
}

function drawError(st) {
  if (st.code === 'update_required') {
    setStatus('e.update_required', 'bad');
    showOverlay({ title: tr('e.update_required'), text: tr('e.update_required_d') });
    if (isApp) invokeCommand('update_check_now').catch(() => {});
  } else if (KNOWN_CODES.has(st.code)) {
    setStatus(`e.${st.code}`, 'bad');
    showOverlay({ title: tr(`e.${st.code}`), text: tr(`e.${st.code}_d`), actions: true });
  } else {
    setStatus('e.generic', 'bad');
    showOverlay({ title: tr('e.generic'), text: typeof st.msg === 'string' ? st.msg : '', actions: true });
  }
}

function drawIdentity(st) {
  const key = IDENTITY_KEYS[st.reason] ?? 'id.bad';
  setStatus(key, 'bad');
  const withBox = st.reason !== 'bad_signature' && st.key;
  showOverlay({
    title: tr(key),
    text: tr(`${key}_d`, { alias: st.target ?? '', id: formatId(st.key ?? '') }),
    identity: Boolean(withBox),
    actions: true,
    retry: !withBox,
    alarm: true,
  });
  identityButton();
}

// Why a session ended, where the page knows it: the other side ended it, or
// the connection was lost for good.
const ENDED_TEXTS = { closed: 'ov.ended_closed', timeout: 'ov.ended_closed', signal_lost: 'ov.ended_lost', failed: 'ov.ended_lost' };

function drawEnded(st) {
  setStatus('st.disconnected', '');
  if (st.reason === 'replaced') showOverlay({ title: tr('ov.replaced_title'), text: tr('ov.replaced'), actions: true });
  else showOverlay({ title: tr('ov.ended'), text: ENDED_TEXTS[st.reason] ? tr(ENDED_TEXTS[st.reason]) : '', actions: true });
}

// After the end the session's tools have nothing to work on; those that
// come with a session (quality, diagnostics) are given back by the next one.
function offerSessionTools(over) {
  if (over) {
    $('btn-quality').disabled = true;
    $('btn-diag').disabled = true;
    $('quality-pop').hidden = true;
    $('tb-view-only').hidden = true;
  }
  $('btn-conn-diag').disabled = over;
  $('btn-chat').disabled = over;
  offerFullscreen(over);
}

// The status line and the overlay of a state, drawn again on every render
// (a language change, a new hint).
function draw(st, first) {
  const id = displayTarget(shared.target);
  // after the end there is nothing for Disconnect to end: Close closes
  $('btn-end').disabled = END_STATES.has(st.s);
  offerSessionTools(END_STATES.has(st.s));
  switch (st.s) {
    case 'signaling':
      setStatus('st.signaling', 'warn');
      showOverlay({ title: tr('ov.connecting', { id }), spin: true });
      break;
    case 'connecting':
      setStatus('st.connecting', 'warn');
      showOverlay({ title: tr('ov.connecting', { id }), text: tr('ov.e2e'), spin: true });
      break;
    case 'waiting':
      setStatus('st.waiting', 'warn');
      showOverlay({ title: tr('ov.waiting'), text: hintKey() ? tr(hintKey()) : tr('ov.waiting_text'), spin: true, pw: true });
      break;
    case 'connected':
      drawConnected();
      break;
    case 'denied':
      drawDenied(st, first);
      break;
    case 'error':
      drawError(st);
      break;
    case 'identity':
      drawIdentity(st);
      break;
    case 'ended':
    default:
      drawEnded(st);
      break;
  }
}

// What leaving the previous state stops, before the new one is drawn; the
// identity warning's button reads the state kept here.
function leave(st) {
  if (st.s !== 'connected') {
    $('host-error').hidden = true;
    qualityStopped();
  }
  if (st.s === 'denied' && st.reason === 'bad_password') {
    state.passwordAsked = true;
    if (st.manual) state.wrongTyped += 1;
  } else if (st.s === 'connected' || st.s === 'denied') {
    state.wrongTyped = 0;
  }
  if (st.s === 'identity') {
    clearVideo();
    state.identityKey = st.key ?? null;
    state.identityTarget = st.target ?? null;
    state.identityAlias = st.reason === 'alias_changed';
    state.identityConfirm = false;
  }
}

// What entering a state starts, once it is drawn.
function enter(st) {
  switch (st.s) {
    case 'waiting':
      lookUpOwnDevice();
      break;
    case 'connected':
      offerRemember();
      saveRecent();
      $('stage').focus();
      // after the permissions of the auth_ok that brought this state
      queueMicrotask(() => clip.sendText().catch(() => {}));
      qualityConnected();
      break;
    case 'signaling':
    case 'connecting':
    case 'denied':
    case 'error':
    case 'identity':
      break;
    case 'ended':
    default:
      clearVideo();
      break;
  }
}

/** Draws the state; `first`: the page has just entered it. */
export function render(st, first) {
  if (first) leave(st);
  draw(st, first);
  if (first) enter(st);
}

// The identity warning's button: the first click asks to confirm, the second
// pins the new key (or the alias's new computer) and connects again.
export function setupIdentity(connect) {
  $('ov-reinstalled').addEventListener('click', () => {
    if (!state.identityConfirm) {
      state.identityConfirm = true;
      identityButton();
      return;
    }
    if (state.identityKey === null) return;
    const key = state.identityKey;
    const target = state.identityTarget ?? shared.target;
    state.identityKey = null;
    const pin = state.identityAlias ? pageTrust.aliasPin(target, key) : pageTrust.repin(target, key);
    Promise.resolve(pin).catch(() => {}).then(() => connect()).catch(() => {});
  });
}

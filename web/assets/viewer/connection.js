// The page's connection attempts: each a new ViewerClient, its states
// through reconnecting to the overlay.
import { HostBridge, isApp } from '../ui.js';
import { $, log, errorMessage, takeOnce } from './common.js';
import { shared, pageTrust } from './state.js';
import { ViewerClient } from './client.js';
import { render } from './overlay.js';
import { reconnectTakes, attemptStarts, runRetryHook } from './reconnect.js';
import { keepForRetry, retryPassword, startPassword, typedByUser, admittedWith } from './remembered.js';
import { clip, resetTransfers } from './transfers.js';
import { onHostMessage } from './host_messages.js';
import { renderNet } from './quality.js';

export const END_STATES = new Set(['ended', 'error', 'denied', 'identity']);

const state = { startMessage: Promise.resolve(null), firstConnect: true };

/** The message handed over with the window goes with the first attempt only. */
export function takeStartMessage() {
  state.startMessage = takeOnce(() => HostBridge.takeViewerMessage());
}

// The host's statistics come once a second. Once they have come, a pause of
// this long marks the picture interrupted: the peer connection notices a cut
// only some 5 s later, and until then the page said "Connected" over a
// frozen picture.
const STATS_SILENCE_MS = 2500;
const silence = { timer: null, marked: false, last: 0 };

// One timer however often the statistics come (a host may flood them): it
// looks again at the time of the last one when it fires.
function statsArrived(client) {
  silence.last = Date.now();
  if (silence.marked) {
    silence.marked = false;
    markInterrupted(client, false);
  }
  if (silence.timer === null) armSilence(client, STATS_SILENCE_MS);
}

function armSilence(client, ms) {
  silence.timer = setTimeout(() => {
    silence.timer = null;
    if (shared.client !== client || shared.current?.s !== 'connected') return;
    const quiet = Date.now() - silence.last;
    if (quiet < STATS_SILENCE_MS) {
      armSilence(client, STATS_SILENCE_MS - quiet);
      return;
    }
    silence.marked = true;
    markInterrupted(client, true);
  }, ms);
}

// The transfers belong to the session that ends: its partial receives are
// cancelled, and the next session's offers (the host numbers them from 1
// again) start on an empty list.
function endTransfers() {
  try {
    resetTransfers();
  } catch (e) {
    log(`koniec sesji - sprzątanie: ${errorMessage(e)}`);
  }
}

/** A state of the current attempt, to reconnecting or to the overlay. */
export function handleState(st) {
  const ends = END_STATES.has(st.s);
  // also when the end only starts another attempt of the reconnect window
  if (ends) endTransfers();
  if (reconnectTakes(st, () => connect(null, true))) return;
  if (ends) {
    log(`koniec sesji: ${JSON.stringify(st)}`);
    runRetryHook();
  }
  shared.current = st;
  render(st, true);
}

// The peer connection of `client` went "disconnected" (on) or came back: a
// connected session shows it over its frozen picture.
function markInterrupted(client, on) {
  if (shared.client !== client || shared.interrupted === on) return;
  shared.interrupted = on;
  log(on ? 'połączenie przerwane - obraz wstrzymany' : 'połączenie wróciło');
  if (shared.current?.s === 'connected') render(shared.current, false);
  renderNet();
}

/** Starts a new attempt; the old client is closed first. */
export async function connect(password = null, retry = false) {
  attemptStarts(retry);
  keepForRetry(password);
  const seq = ++shared.connectSeq;
  const old = shared.client;
  shared.client = null;
  old?.close('closed');
  $('legacy-note').hidden = true;
  let ident;
  try {
    ident = await HostBridge.viewerIdentity();
  } catch (e) {
    if (seq === shared.connectSeq) handleState({ s: 'error', code: 'error', msg: errorMessage(e) });
    return;
  }
  if (seq !== shared.connectSeq) return;
  log(`łączę z ${shared.target}${retry ? ' (ponowienie)' : ''}`);
  $('pw-error').textContent = '';
  if (isApp && !ident?.id) {
    handleState({ s: 'error', code: 'no_id' });
    return;
  }
  const pw = password || retryPassword() || (await startPassword()) || null;
  const message = state.firstConnect ? await state.startMessage : null;
  state.firstConnect = false;
  if (seq !== shared.connectSeq) return;
  const passwordManual = typedByUser(pw);
  shared.interrupted = false;
  clearTimeout(silence.timer);
  silence.timer = null;
  silence.marked = false;
  const client = new ViewerClient({
    signalUrl: ident?.signal_url,
    id: ident?.id || null,
    key: ident?.key ?? null,
    name: ident?.name ?? null,
    target: shared.target,
    forceRelay: Boolean(ident?.force_relay),
    trust: pageTrust,
    password: pw,
    passwordManual,
    message: typeof message === 'string' ? message : null,
    onRegistered: (newId) => { HostBridge.saveViewerId(newId).catch(() => {}); },
    state: (st) => {
      // the typed password that admitted the connection; not one the host
      // never checked (its user let the viewer in by hand)
      if (st.s === 'connected') admittedWith(passwordManual && client.passwordChecked() ? pw : null);
      handleState(passwordManual && st.s === 'denied' ? { ...st, manual: true } : st);
    },
    stream: (stream) => {
      const v = $('video');
      v.srcObject = stream;
      v.play?.()?.catch?.((e) => log(`play: ${errorMessage(e)}`));
    },
    host: (m) => {
      if (m.t === 'stats') statsArrived(client);
      onHostMessage(m, client.hostLog);
    },
    raw: (m) => clip.onControl(m),
    bin: (e) => clip.onBin(e.data),
    legacy: () => { $('legacy-note').hidden = false; },
    interrupted: (on) => markInterrupted(client, on),
    log,
  });
  shared.client = client;
  client.start();
}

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

export const END_STATES = new Set(['ended', 'error', 'denied', 'identity']);

const state = { startMessage: Promise.resolve(null), firstConnect: true };

/** The message handed over with the window goes with the first attempt only. */
export function takeStartMessage() {
  state.startMessage = takeOnce(() => HostBridge.takeViewerMessage());
}

/** A state of the current attempt, to reconnecting or to the overlay. */
export function handleState(st) {
  if (reconnectTakes(st, () => connect(null, true))) return;
  if (END_STATES.has(st.s)) {
    log(`koniec sesji: ${JSON.stringify(st)}`);
    try {
      resetTransfers();
    } catch (e) {
      log(`koniec sesji - sprzątanie: ${errorMessage(e)}`);
    }
    runRetryHook();
  }
  shared.current = st;
  render(st, true);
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
      // the password a connection was admitted with, when the user typed it
      if (st.s === 'connected') admittedWith(passwordManual ? pw : null);
      handleState(passwordManual && st.s === 'denied' ? { ...st, manual: true } : st);
    },
    stream: (stream) => {
      const v = $('video');
      v.srcObject = stream;
      v.play?.()?.catch?.((e) => log(`play: ${errorMessage(e)}`));
    },
    host: (m) => onHostMessage(m),
    raw: (m) => clip.onControl(m),
    bin: (e) => clip.onBin(e.data),
    legacy: () => { $('legacy-note').hidden = false; },
    log,
  });
  shared.client = client;
  client.start();
}

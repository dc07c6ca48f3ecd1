// Connecting again on its own after a session that was connected ends
// by the network or the host's update, for a while; and the test hook that
// presses "retry" once.
import { isApp, invokeCommand, tr } from '../ui.js';
import { $, log, errorMessage } from './common.js';
import { shared } from './state.js';
import { setStatus, showOverlay } from './overlay.js';

const RECONNECT_WINDOW_MS = 120000;
const RECONNECT_DELAY_MS = 3000;

const state = {
  wasConnected: false,
  userEnded: false,
  hostUpdating: false,
  deadline: 0,
  timer: null,
  reconnectForm: null,
  retryHookFired: false,
};

function qualifiesForReconnect(st) {
  if (!state.wasConnected || state.userEnded) return false;
  if (state.hostUpdating && (st.s === 'ended' || st.s === 'error')) return true;
  if (st.s === 'ended' && (st.reason === 'updating' || st.reason === 'signal_lost')) return true;
  return st.s === 'error' && ['ice', 'network', 'offline'].includes(st.code);
}

export function renderReconnect() {
  const updating = state.reconnectForm === 'updating';
  const left = Math.max(0, Math.ceil((state.deadline - Date.now()) / 1000));
  setStatus(updating ? 'st.updating' : 'st.reconnecting', 'warn');
  showOverlay({ title: tr(updating ? 'ov.updating' : 'ov.reconnecting'), text: tr('ov.retry_left', { s: left }), spin: true });
}

function scheduleReconnect(updating, again) {
  if (!state.deadline) state.deadline = Date.now() + RECONNECT_WINDOW_MS;
  state.reconnectForm = updating ? 'updating' : 'plain';
  shared.current = null;
  renderReconnect();
  clearTimeout(state.timer);
  state.timer = setTimeout(() => {
    state.timer = null;
    again().catch((e) => log(`Połącz ponownie - błąd: ${errorMessage(e)}`));
  }, RECONNECT_DELAY_MS);
}

export function runRetryHook() {
  if (!isApp || state.retryHookFired) return;
  invokeCommand('demo_retry').then((answer) => {
    log(`TEST: demo_retry=${answer}`);
    if (answer === true && !state.retryHookFired) {
      state.retryHookFired = true;
      queueMicrotask(() => $('ov-retry').click());
    }
  }).catch(() => {});
}

/**
 * Whether the state `st` of an attempt is taken by reconnecting: an end
 * within the reconnect window schedules another attempt (`again`), and the
 * attempts' own signalling and connecting stay behind the countdown.
 */
export function reconnectTakes(st, again) {
  if (st.s === 'connected') {
    state.wasConnected = true;
    state.deadline = 0;
    state.hostUpdating = false;
    state.reconnectForm = null;
  }
  const isEnd = st.s === 'ended' || st.s === 'error';
  if (state.deadline && Date.now() < state.deadline && isEnd) {
    scheduleReconnect(state.hostUpdating, again);
    return true;
  }
  if (!state.deadline && qualifiesForReconnect(st)) {
    log(`ponawianie po: ${JSON.stringify(st)}`);
    scheduleReconnect(state.hostUpdating || (st.s === 'ended' && st.reason === 'updating'), again);
    return true;
  }
  if (state.deadline && (st.s === 'signaling' || st.s === 'connecting')) return true;
  return false;
}

/** A new attempt; one the user asked for ends the reconnecting. */
export function attemptStarts(retry) {
  if (!retry) {
    state.deadline = 0;
    state.reconnectForm = null;
    clearTimeout(state.timer);
    state.timer = null;
  }
  state.userEnded = false;
}

/** The user ended the session: nothing connects again. */
export function userEnds() {
  state.userEnded = true;
  clearTimeout(state.timer);
  state.timer = null;
}

/** The host said it updates itself: its end is waited out. */
export function hostAnnouncedUpdate() {
  state.hostUpdating = true;
}

/** Whether the reconnect countdown is what the overlay shows. */
export function reconnectShown() {
  return state.reconnectForm !== null;
}

// The host's messages that the connection hands to the page, each to the
// part of the page it is for.
import { tr, toast, currentLanguage } from '../ui.js';
import { $ } from './common.js';
import { shared } from './state.js';
import { noteRecord, showReport } from './diag.js';
import {
  fillScreens, scheduleResize, renderFitSwitch, qualityHostStats, awaitFeatures, featuresFromHost, resizeAnswered,
} from './quality.js';
import { clip, clipHostCaps } from './transfers.js';
import { addChat } from './chat.js';
import { startLimit } from './session_limit.js';
import { setHint } from './own_device.js';
import { hostAnnouncedUpdate } from './reconnect.js';

// The host's permissions: input, clipboard, files.
function applyPerm(perm) {
  shared.perm = perm;
  $('btn-diag').disabled = false;
  $('tb-view-only').hidden = perm.input;
  $('stage').classList.toggle('input', perm.input);
  renderFitSwitch();
}

// The clock time of a blocked input, one formatter a language (each
// toLocaleTimeString builds its own, and a host may repeat the message).
let timeFormat = null;
function clockTime() {
  const lang = currentLanguage();
  if (timeFormat?.lang !== lang) {
    timeFormat = { lang, format: new Intl.DateTimeFormat(lang, { hour: 'numeric', minute: 'numeric', second: 'numeric' }) };
  }
  return timeFormat.format.format(new Date());
}

function onWaiting(m, hostLog) {
  if (m.reason === 'own_devices_off' || m.reason === 'trust_blocked') {
    hostLog.line(m.t, `czekam na akceptację: powód od hosta ${m.reason}`);
    setHint(`own.${m.reason}`);
  }
}

function onAuthOk(m, hostLog) {
  hostLog.line(m.t, `auth_ok: mysz ${m.perm.input}, schowek ${m.perm.clipboard}, pliki ${m.perm.files}, PAKE ${m.pakeConfirmed === true}`);
  noteRecord('auth', `mysz ${m.perm.input}, schowek ${m.perm.clipboard}`);
  applyPerm(m.perm);
  fillScreens(m.screens, m.active, false, false);
  awaitFeatures();
}

function onPerm(m, hostLog) {
  hostLog.line(m.t, `uprawnienia zmienione: mysz ${m.perm.input}, schowek ${m.perm.clipboard}`);
  applyPerm(m.perm);
}

function onInputBlocked(m, hostLog) {
  hostLog.line(m.t, `wejście zablokowane na hoście: ${m.reason}`);
  noteRecord('lastBlock', `${m.reason} ${clockTime()}`);
  toast(tr(m.reason === 'elevated' ? 'viewer.input_elevated' : 'viewer.input_blocked'));
}

function onCaps(m, hostLog) {
  hostLog.line(m.t, `caps: ${m.features.join(',')}`);
  clipHostCaps();
  noteRecord('caps', m.features.join(','));
  featuresFromHost(m.features);
}

function onHostState(m, hostLog) {
  hostLog.line(m.t, `stan hosta: ${m.state}, cad ${m.cad}`);
  noteRecord('hostState', m.state);
  $('host-state').hidden = m.state === 'normal';
  if (m.state !== 'normal') $('host-state').textContent = tr(`hs.${m.state}`);
  $('btn-cad').hidden = !m.cad;
}

function onHostError(m) {
  $('host-error').textContent = tr(m.code === 'encode_failed' ? 'e.encode_failed' : 'e.capture_failed');
  $('host-error').hidden = false;
}

function onStats(m) {
  if (m.fps !== null && m.fps > 0) $('host-error').hidden = true;
  qualityHostStats(m);
  clip.hostRtt(m.rtt_ms);
}

// Each message kind's handler; kinds not here are ignored.
const HANDLERS = {
  waiting: onWaiting,
  auth_ok: onAuthOk,
  perm: onPerm,
  input_blocked: onInputBlocked,
  caps: onCaps,
  displays: (m) => {
    fillScreens(m.screens, m.active, m.all, m.allSupported);
    scheduleResize();
  },
  resize: (m, hostLog) => {
    hostLog.line(m.t, `resize: ${m.w}x${m.h} z ${m.originalW}x${m.originalH}, zmieniono=${m.changed}`);
    resizeAnswered(m);
  },
  clip: (m) => clip.receiveText(m.text),
  chat: (m) => addChat('in', m.text),
  diag_report: (m) => showReport(m.data),
  session_limit: (m) => startLimit(m.leftSecs),
  host_state: onHostState,
  error: onHostError,
  stats: onStats,
  updating: (m, hostLog) => {
    hostAnnouncedUpdate();
    hostLog.line(m.t, 'host zapowiedział aktualizację');
  },
};

/**
 * A host message that the connection hands to the page; the lines it causes
 * go through `hostLog`, the limiter of the client it came from.
 */
export function onHostMessage(m, hostLog) {
  if (Object.hasOwn(HANDLERS, m.t)) HANDLERS[m.t](m, hostLog);
}

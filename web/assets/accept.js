// The session window: one per host session. While the viewer waits it shows
// who is asking, the invitation, the scam warning and the permission choice;
// once the session runs it is the session's control panel (switches that
// revoke at once and grant only after a 2 s hold, the protection question,
// file requests and transfers, chat); at the end it says why and closes.
//
// Everything the remote side chose (name, alias, message, invitation note,
// chat lines, file names) goes into the page as text, never as markup.
import {
  qs, HostBridge, toast, tr, closeWindow, el, applyTexts, setWindowTitle, formatId,
  currentLanguage, onHostEvent, setWindowSize, escapeCancels,
} from './ui.js';
import { refusedText } from './file_names.js';

const COUNTDOWN_FROM = 5;
const HOLD_MS = 2000;
const CLOSE_AFTER_MS = 1500;
const VISIBLE_TRANSFERS = 4;
const ACTIVE_SIZE = [380, 440];
// The live dot's pulse over its 1.6 s cycle: the step shown in each 200 ms
// of it (the style sheet says why so few, and why so long at full).
const PULSE_TICK_MS = 200;
const PULSE = [0, 0, 0, 0, 0, 1, 2, 1];

// The four switchable permissions, in the order the page shows them.
const FLAGS = ['input', 'clipboard', 'files', 'files_from_host'];
const FLAG_TEXT = {
  input: 'perm.input',
  clipboard: 'perm.clipboard',
  files: 'perm.files_to',
  files_from_host: 'perm.files_from',
};
const PROFILES = {
  view: { input: false, clipboard: false, files: false, files_from_host: false },
  full: { input: true, clipboard: true, files: true, files_from_host: false },
};
const ENDED_TEXT = { rejected: 'ended.rejected', timeout: 'ended.timeout' };

const sessionId = new URLSearchParams(window.location.search).get('session') ?? '';

const page = {
  name: '',
  hasMessage: false,
  scamShown: false,
  countdown: 0,
  countdownTimer: null,
  invite: null,
  perm: null,
  pendingGrant: null,
  holdTimer: null,
  holdAnimation: null,
  pendingRequest: null,
  transfers: new Map(), // "direction:id" -> latest event, in order of first appearance
  active: false,
  ended: false,
  pulseTimer: null,
  minimized: false,  // the window is minimised: the dot rests (nobody sees it)
};

const $ = (id) => qs(`#${id}`);
const box = (flag) => $(`box-${flag}`);
const switchOf = (flag) => $(`switch-${flag}`);

function errorMessage(e) {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && typeof e.message === 'string') return e.message;
  return '';
}

function isRemoteInput(e) {
  return errorMessage(e).includes('remote_input');
}

function failureToast(e) {
  toast(tr(isRemoteInput(e) ? 'perm.remote_input' : 'e.generic'));
}

// ---- incoming pane ----

function firstCharacter(text) {
  const [first] = text.trim();
  return first ? first.toUpperCase() : '?';
}

function sameLocalDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function showInvite(invite) {
  const lang = currentLanguage();
  const created = new Date(Number(invite.created_at) * 1000);
  const time = created.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit' });
  $('invite-when').textContent = sameLocalDay(created, new Date())
    ? tr('accept.via_invite', { time })
    : tr('accept.via_invite_date', { date: created.toLocaleDateString(lang), time });
  const limit = invite.session_limit_secs;
  const limitLine = $('invite-limit');
  limitLine.hidden = !(limit != null && Number(limit) > 0);
  if (!limitLine.hidden) limitLine.textContent = tr('accept.invite_limit', { min: Math.ceil(Number(limit) / 60) });
  const note = $('invite-note');
  note.hidden = !invite.note;
  note.textContent = invite.note ? String(invite.note) : '';
  $('invite').hidden = false;
}

function fillIncoming(info) {
  page.name = info.from_name ? String(info.from_name) : tr('common.unknown');
  $('name').textContent = page.name;
  $('avatar').textContent = firstCharacter(page.name);
  const alias = info.from_alias ? String(info.from_alias) : '';
  const ident = [];
  if (alias) ident.push(alias);
  if (info.from_id) ident.push(tr('accept.id', { id: formatId(info.from_id) }));
  $('ident').textContent = ident.join(' · ');

  if (info.message != null && info.message !== '') {
    page.hasMessage = true;
    $('message-from').textContent = tr('accept.message_from', { name: alias || page.name });
    $('message-text').textContent = String(info.message);
    $('message').hidden = false;
  }
  $('alias-warn').hidden = info.alias_changed_recently !== true;

  page.invite = info.via_invite ?? null;
  if (page.invite) showInvite(page.invite);
}

function chooseProfile(name) {
  const values = PROFILES[name];
  for (const flag of FLAGS) box(flag).checked = values[flag];
  for (const flag of ['input', 'clipboard']) {
    const b = box(flag);
    const allowed = !page.invite || page.invite[flag] === true;
    b.disabled = !allowed;
    if (!allowed) b.checked = false;
  }
  markProfile();
}

// A profile shows as chosen while its input and clipboard values are the boxes'.
function markProfile() {
  for (const [name, values] of Object.entries(PROFILES)) {
    const chosen = values.input === box('input').checked && values.clipboard === box('clipboard').checked;
    const button = $(`profile-${name}`);
    button.classList.toggle('selected', chosen);
    button.setAttribute('aria-pressed', String(chosen));
  }
}

function refreshAnswerButtons() {
  const accept = $('accept');
  const scamOk = !page.scamShown || $('scam-ok').checked;
  accept.disabled = !(page.countdown === 0 && scamOk);
  const caption = tr(page.hasMessage ? 'accept.yes' : 'accept.accept');
  accept.textContent = page.countdown > 0 ? `${caption} (${page.countdown})` : caption;
  $('reject').textContent = tr(page.hasMessage ? 'accept.not_now' : 'accept.reject');
}

function startCountdown() {
  page.countdown = COUNTDOWN_FROM;
  refreshAnswerButtons();
  const step = () => {
    page.countdown -= 1;
    refreshAnswerButtons();
    page.countdownTimer = page.countdown > 0 ? setTimeout(step, 1000) : null;
  };
  page.countdownTimer = setTimeout(step, 1000);
}

function chosenPerm() {
  const perm = {};
  for (const flag of FLAGS) perm[flag] = box(flag).checked;
  perm.audio = false;
  return perm;
}

function onAccept() {
  HostBridge.accept(sessionId, chosenPerm()).catch(failureToast);
}

function onReject() {
  HostBridge.reject(sessionId).then(() => closeWindow(), failureToast);
}

// ---- active pane ----

// Steps the live dot by the clock (see the style sheet for why not a CSS
// animation) from one interval timer for the whole pulse: each tick shows
// the step due by the clock, so a late tick does not shift the cycle. A timer
// for each step left its garbage in the renderer until a full collection
// (some 0.6 kB a step, about 7 MB an hour).
function startPulse() {
  const dot = qs('.live');
  if (!dot) return;
  clearInterval(page.pulseTimer);
  if (page.minimized) return;
  const start = performance.now();
  const tick = () => {
    const k = Math.round((performance.now() - start) / PULSE_TICK_MS);
    const step = String(PULSE[k % PULSE.length]);
    if (dot.dataset.step !== step) dot.dataset.step = step;
  };
  tick();
  page.pulseTimer = setInterval(tick, PULSE_TICK_MS);
}

function openActive() {
  if (page.active || page.ended) return;
  HostBridge.getSession(sessionId).then(activeSessionLoaded, () => activeSessionLoaded(null));
  page.active = true;
  clearTimeout(page.countdownTimer);
  $('sees').textContent = tr('active.sees', { name: page.name });
  setWindowTitle(tr('active.window'));
  $('incoming').hidden = true;
  $('active').hidden = false;
  addChatLine('system', tr('chat.connected')).dataset.i18n = 'chat.connected';
  setWindowSize(...ACTIVE_SIZE);
  startPulse();
}

function activeSessionLoaded(info) {
  if (page.ended) return;
  page.perm = info?.perm ?? null;
  const access = info?.access;
  HostBridge.debugLog(
    `sesja aktywna: dostęp ${access ?? '?'}, mysz ${page.perm?.input}, schowek ${page.perm?.clipboard}`,
  ).catch(() => {});
  if (access) {
    // marked, so that a language change says it again
    $('access').dataset.i18n = `access.${access}`;
    $('access').textContent = tr(`access.${access}`);
    $('access').hidden = false;
  }
  refreshSwitches();
}

function refreshSwitches() {
  for (const flag of FLAGS) {
    const s = switchOf(flag);
    s.checked = page.perm ? page.perm[flag] === true : false;
    s.disabled = !page.perm;
  }
  // nothing left to block once neither way of files is allowed
  $('block').hidden = page.perm !== null && !page.perm.files && !page.perm.files_from_host;
}

// Revocations go out at once; the answer is the session's new set, and a
// failure keeps the previous one.
async function revoke(flag) {
  try {
    page.perm = await HostBridge.setPermission(sessionId, flag, false, false);
  } catch {
    // the switches show the set that still holds
  }
}

function onSwitch(flag) {
  const s = switchOf(flag);
  if (!s.checked) {
    revoke(flag).finally(refreshSwitches);
    return;
  }
  // Granting waits for the hold.
  s.checked = false;
  stopHold();
  page.pendingGrant = flag;
  $('hold-text').textContent = tr('perm.hold', { perm: tr(FLAG_TEXT[flag]) });
  $('hold').hidden = false;
}

function startHold() {
  if (!page.pendingGrant || page.holdTimer) return;
  page.holdAnimation = $('hold-fill').animate(
    [{ width: '0%' }, { width: '100%' }],
    { duration: HOLD_MS, easing: 'linear', fill: 'forwards' },
  );
  page.holdTimer = setTimeout(completeHold, HOLD_MS);
}

function stopHold() {
  clearTimeout(page.holdTimer);
  page.holdTimer = null;
  page.holdAnimation?.cancel();
  page.holdAnimation = null;
}

function cancelGrant() {
  stopHold();
  page.pendingGrant = null;
  $('hold').hidden = true;
}

async function completeHold() {
  page.holdTimer = null;
  const flag = page.pendingGrant;
  cancelGrant();
  if (!flag) return;
  try {
    page.perm = await HostBridge.setPermission(sessionId, flag, true, true);
  } catch (e) {
    if (isRemoteInput(e)) toast(tr('perm.remote_input'));
  }
  refreshSwitches();
}

function onGuardOff() {
  HostBridge.disableInputGuard(sessionId).then(() => { $('guard').hidden = true; }, failureToast);
}

// ---- transfers ----

function formatSize(bytes) {
  const b = Number(bytes) || 0;
  if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB`;
  if (b >= 1e6) return `${(b / 1e6).toFixed(1)} MB`;
  return `${Math.ceil(b / 1000)} kB`;
}

function transferSummary(t) {
  const files = Array.isArray(t.files) ? t.files : [];
  let what;
  if (files.length === 1) {
    const path = String(Array.isArray(files[0]) ? files[0][0] : '');
    what = path.slice(path.lastIndexOf('/') + 1);
  } else {
    what = tr('xfer.files', { n: files.length });
  }
  return `${what}, ${formatSize(t.total)}`;
}

function hideRequest() {
  page.pendingRequest = null;
  $('request').hidden = true;
}

function onTransfer(ev) {
  // A text copied here that could not be carried to the other side.
  if (ev.kind === 'text') {
    addChatLine('system', tr(ev.state === 'too_long' ? 'xfer.text_too_long' : 'xfer.text_not_sent'));
    return;
  }
  const fromHost = ev.direction === 'from_host';
  if (fromHost && (ev.state === 'offered' || ev.state === 'available')) {
    const line = $('xfer-line');
    line.textContent = tr(`xfer.${ev.state}`, { name: page.name, what: transferSummary(ev) });
    line.hidden = false;
    return;
  }
  if (fromHost && ev.state === 'request') {
    page.pendingRequest = ev.id;
    $('request-text').textContent = tr('xfer.request', { name: page.name, what: transferSummary(ev) });
    $('request').hidden = false;
    return;
  }
  if (fromHost && (ev.state === 'denied' || ev.state === 'start')) {
    if (page.pendingRequest !== null && ev.id === page.pendingRequest) hideRequest();
    if (ev.state === 'denied') return;
  }
  const key = `${ev.direction}:${ev.id}`;
  const entry = { ...ev };
  const earlier = page.transfers.get(key);
  if (earlier && !(Array.isArray(ev.files) && ev.files.length)) entry.files = earlier.files;
  page.transfers.set(key, entry);
  if (ev.state === 'start') {
    const text = ev.direction === 'to_host' ? 'xfer.sys_to' : 'xfer.sys_from';
    addChatLine('system', tr(text, { what: transferSummary(entry) }));
  }
  drawTransfers();
}

function transferRow(t) {
  const where = tr(t.direction === 'to_host' ? 'xfer.to_this' : 'xfer.from_this');
  const row = el('div', { className: 'transfer' });
  // a long name gives way to the ellipsis, the progress or result never
  const label = el('span', { className: 'grow' }, `${where}: ${transferSummary(t)} · `);
  const status = el('span', { className: 'transfer-state' });
  row.append(label, status);
  if (t.state === 'start' || t.state === 'progress') {
    const total = Number(t.total) || 0;
    const percent = total === 0 ? 0 : Math.round((Number(t.done) || 0) / total * 100);
    status.append(`${percent}%`);
    const cancel = el('button', { type: 'button', className: 'ghost small' }, tr('common.cancel'));
    cancel.addEventListener('click', () => {
      HostBridge.cancelTransfer(sessionId, t.id).catch(() => {});
    });
    row.append(cancel);
  } else if (t.state === 'refused') {
    // The offer named a file this computer refuses: the name and why.
    label.append(refusedText(tr, Array.isArray(t.files?.[0]) ? t.files[0][0] : ''));
  } else {
    const word = { done: 'xfer.done', cancelled: 'xfer.cancelled' }[t.state] ?? 'xfer.error';
    status.append(tr(word));
  }
  return row;
}

function drawTransfers() {
  const rows = [...page.transfers.values()].slice(-VISIBLE_TRANSFERS);
  $('transfer-rows').replaceChildren(...rows.map(transferRow));
  $('transfers').hidden = rows.length === 0;
}

function answerRequest(allow) {
  const id = page.pendingRequest;
  if (id === null) return;
  HostBridge.answerFileRequest(sessionId, id, allow).then(() => {
    if (page.pendingRequest === id) hideRequest();
  }, failureToast);
}

async function blockFiles() {
  for (const flag of ['files', 'files_from_host']) await revoke(flag);
  refreshSwitches();
}

// ---- chat ----

function addChatLine(kind, text) {
  const log = $('chat-log');
  const line = el('div', { className: `chat-line ${kind}` }, String(text));
  log.append(line);
  log.scrollTop = log.scrollHeight;
  return line;
}

function onChatSubmit(e) {
  e.preventDefault();
  const input = $('chat-input');
  const text = input.value.trim();
  if (!text) return;
  HostBridge.sendChat(sessionId, text).catch(() => {});
  addChatLine('out', text);
  input.value = '';
}

// ---- end ----

function showEnded(reason) {
  if (page.ended) return;
  page.ended = true;
  clearTimeout(page.countdownTimer);
  clearInterval(page.pulseTimer);
  cancelGrant();
  $('incoming').hidden = true;
  $('active').hidden = true;
  $('ended-text').textContent = tr(ENDED_TEXT[reason] ?? 'ended.closed');
  $('ended').hidden = false;
  setTimeout(closeWindow, CLOSE_AFTER_MS);
}

// ---- events ----

function onEvent(ev) {
  if (page.ended || ev === null || typeof ev !== 'object') return;
  if (!Object.prototype.hasOwnProperty.call(ev, 'session') || ev.session !== sessionId) return;
  switch (ev.type) {
    case 'session_started': openActive(); break;
    case 'input_guard_suspicious': $('guard').hidden = false; break;
    case 'transfer': onTransfer(ev); break;
    case 'perm_changed': page.perm = ev.perm ?? null; refreshSwitches(); break;
    case 'session_ended': showEnded(ev.reason); break;
    case 'chat': addChatLine('in', ev.text ?? ''); break;
    default: break;
  }
}

function wire() {
  escapeCancels();
  for (const button of document.querySelectorAll('[data-profile]')) {
    button.addEventListener('click', () => chooseProfile(button.dataset.profile));
  }
  box('input').addEventListener('change', markProfile);
  box('clipboard').addEventListener('change', markProfile);
  $('scam-ok').addEventListener('change', refreshAnswerButtons);
  $('accept').addEventListener('click', onAccept);
  $('reject').addEventListener('click', onReject);
  $('end').addEventListener('click', () => { HostBridge.end(sessionId).catch(() => {}); });
  for (const flag of FLAGS) switchOf(flag).addEventListener('change', () => onSwitch(flag));
  const hold = $('hold-button');
  hold.addEventListener('pointerdown', startHold);
  for (const type of ['pointerup', 'pointerleave', 'pointercancel']) hold.addEventListener(type, stopHold);
  // the keyboard holds it as the pointer does: Space or Enter kept down
  const holdKey = (e) => e.key === ' ' || e.key === 'Enter';
  hold.addEventListener('keydown', (e) => {
    if (!holdKey(e)) return;
    e.preventDefault();
    if (!e.repeat) startHold();
  });
  hold.addEventListener('keyup', (e) => {
    if (!holdKey(e)) return;
    e.preventDefault();
    stopHold();
  });
  hold.addEventListener('blur', stopHold);
  $('hold-cancel').addEventListener('click', cancelGrant);
  $('guard-off').addEventListener('click', onGuardOff);
  $('request-allow').addEventListener('click', () => answerRequest(true));
  $('request-deny').addEventListener('click', () => answerRequest(false));
  $('block').addEventListener('click', blockFiles);
  $('chat-form').addEventListener('submit', onChatSubmit);
  // Every step of the dot is drawn by the web engine and, on screen, is a
  // picture the host encodes and sends; a minimised window rests it and,
  // restored, starts it again.
  window.addEventListener('vxr-minimized', (e) => {
    page.minimized = e.detail === true;
    if (page.minimized) clearInterval(page.pulseTimer);
    else if (page.active && !page.ended) startPulse();
  });
  window.addEventListener('vxr-lang', () => {
    refreshAnswerButtons();
    setWindowTitle(tr(page.active ? 'active.window' : 'accept.window'));
    if (page.active) $('sees').textContent = tr('active.sees', { name: page.name });
    drawTransfers();
  });
}

async function load() {
  wire();
  applyTexts();
  setWindowTitle(tr('accept.window'));
  const [session, config] = await Promise.allSettled([HostBridge.getSession(sessionId), HostBridge.getConfig()]);
  const info = session.status === 'fulfilled' ? session.value : null;
  if (info === null || typeof info !== 'object') {
    showEnded('closed');
    return;
  }
  fillIncoming(info);
  $('incoming').hidden = false;
  chooseProfile('view');
  // An unreadable settings view shows the warning: the safe side.
  page.scamShown = !(config.status === 'fulfilled' && config.value?.scam_warning_seen === true);
  $('scam').hidden = !page.scamShown;
  $('scam-check').hidden = !page.scamShown;
  if (page.scamShown) startCountdown();
  else refreshAnswerButtons();
  if (info.active === true) openActive();
  await onHostEvent(onEvent);
}

load();

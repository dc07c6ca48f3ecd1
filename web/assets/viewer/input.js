// The viewer's mouse, wheel and keys as input messages to the host, while
// the host admits input.
import { $, log } from './common.js';
import { shared, sendInput } from './state.js';
import { pictureRect, mapPoint, wheelMessage, modsOf } from './input_map.js';

const INPUT_LOG_MS = 10000;

const state = {
  pendingMove: null,
  heldKeys: new Map(),
  heldButtons: new Set(),
  lastInputLog: null,
};

function inputOpen() {
  return Boolean(shared.client?.isAuthed() && shared.perm.input);
}

function currentPicture() {
  const v = $('video');
  return pictureRect(v.getBoundingClientRect(), v.videoWidth, v.videoHeight);
}

function releaseButtons() {
  for (const b of state.heldButtons) sendInput({ t: 'mb', b, d: false });
  state.heldButtons.clear();
}

export function setupInput() {
  const stage = $('stage');
  stage.addEventListener('pointermove', (e) => {
    if (!inputOpen()) return;
    const pos = mapPoint(currentPicture(), e.clientX, e.clientY, stage.hasPointerCapture?.(e.pointerId) === true);
    if (!pos) return;
    const wasPending = state.pendingMove !== null;
    state.pendingMove = pos;
    if (wasPending) return;
    requestAnimationFrame(() => {
      const p = state.pendingMove;
      state.pendingMove = null;
      if (p) sendInput({ t: 'mm', x: p.x, y: p.y });
    });
  });
  // A press or a wheel is input only on the picture itself: the notes, the
  // file chip and panel, the remember bar and the overlay lie over it and keep
  // their own clicks and scrolling (a captured pointer would take the click
  // away from them, and the remote computer would get a click or a scroll
  // nobody meant for it).
  const onPicture = (e) => e.target === stage || e.target === $('video');
  stage.addEventListener('pointerdown', (e) => {
    if (!onPicture(e)) return;
    stage.focus();
    if (!inputOpen()) return;
    if (e.button < 0 || e.button > 2) return;
    const pos = mapPoint(currentPicture(), e.clientX, e.clientY, false);
    if (!pos) return;
    e.preventDefault();
    try { stage.setPointerCapture(e.pointerId); } catch { /* the pointer went already */ }
    sendInput({ t: 'mm', x: pos.x, y: pos.y });
    sendInput({ t: 'mb', b: e.button, d: true });
    state.heldButtons.add(e.button);
  });
  // Only a button pressed on the picture is released: a click in the
  // letterbox sends nothing at all.
  stage.addEventListener('pointerup', (e) => {
    if (!inputOpen() || !state.heldButtons.has(e.button)) return;
    const pos = mapPoint(currentPicture(), e.clientX, e.clientY, true);
    if (pos) sendInput({ t: 'mm', x: pos.x, y: pos.y });
    sendInput({ t: 'mb', b: e.button, d: false });
    state.heldButtons.delete(e.button);
  });
  // a drag cut short (the window lost the pointer) releases its buttons
  stage.addEventListener('lostpointercapture', () => releaseButtons());
  stage.addEventListener('contextmenu', (e) => e.preventDefault());
  stage.addEventListener('wheel', (e) => {
    if (!onPicture(e)) return;
    e.preventDefault();
    if (!inputOpen()) return;
    const msg = wheelMessage(e);
    if (msg) sendInput(msg);
  }, { passive: false });
  const formField = (e) => e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement || e.target instanceof HTMLSelectElement;
  window.addEventListener('keydown', (e) => {
    if (formField(e) || !inputOpen()) return;
    e.preventDefault();
    if (!e.code || e.code === 'Unidentified') return;
    state.heldKeys.set(e.code, e);
    sendInput({ t: 'kd', code: e.code, mods: modsOf(e) });
  });
  window.addEventListener('keyup', (e) => {
    if (formField(e) || !inputOpen()) return;
    e.preventDefault();
    if (!e.code || e.code === 'Unidentified') return;
    state.heldKeys.delete(e.code);
    sendInput({ t: 'ku', code: e.code, mods: modsOf(e) });
  });
  window.addEventListener('blur', () => {
    for (const code of state.heldKeys.keys()) sendInput({ t: 'ku', code, mods: [] });
    state.heldKeys.clear();
    releaseButtons();
  });
  $('btn-cad').addEventListener('click', () => sendInput({ t: 'cad' }));
  setInterval(() => {
    if (!shared.client?.isAuthed()) return;
    const n = shared.client.sent();
    const text = `wysłane wejście: ${['mm', 'mb', 'wh', 'kd', 'ku'].map((t) => `${t}=${n[t] ?? 0}`).join(' ')}`;
    if (text !== state.lastInputLog) {
      state.lastInputLog = text;
      log(text);
    }
  }, INPUT_LOG_MS);
}

// The count-down of a session the host limits in time.
import { tr } from '../ui.js';
import { $ } from './common.js';

const state = { limitDeadline: 0, limitTimer: null };

function limitTick() {
  const s = Math.max(0, Math.ceil((state.limitDeadline - Date.now()) / 1000));
  const note = $('limit-note');
  if (s <= 0) {
    note.hidden = true;
    clearInterval(state.limitTimer);
    state.limitTimer = null;
    return;
  }
  note.textContent = tr('viewer.limit', { s });
  note.hidden = false;
}

export function startLimit(leftSecs) {
  state.limitDeadline = Date.now() + leftSecs * 1000;
  clearInterval(state.limitTimer);
  state.limitTimer = setInterval(limitTick, 1000);
  limitTick();
}

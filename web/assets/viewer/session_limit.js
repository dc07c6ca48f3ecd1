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
  const text = tr('viewer.limit', { s });
  if (note.textContent !== text) note.textContent = text;
  note.hidden = false;
}

export function startLimit(leftSecs) {
  const deadline = Date.now() + leftSecs * 1000;
  // the same deadline again keeps its ticks (a host may repeat it without end)
  if (deadline !== state.limitDeadline || state.limitTimer === null) {
    state.limitDeadline = deadline;
    clearInterval(state.limitTimer);
    state.limitTimer = setInterval(limitTick, 1000);
  }
  limitTick();
}

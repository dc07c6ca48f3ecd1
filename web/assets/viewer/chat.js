// The chat panel: messages to and from the host, and the count of those
// unread while the panel is closed.
import { el } from '../ui.js';
import { icon } from '../icons.js';
import { $ } from './common.js';
import { sendInput } from './state.js';

// A host may send any number of lines of any length: the panel shows each
// line cut to this many characters and keeps only the newest lines.
export const CHAT_LINE_CHARS = 4000;
export const CHAT_LINES = 500;

// The lines waiting for the next frame: a ring of the newest CHAT_LINES (an
// older one would not be shown), `waiting` of them ending before `next`.
const state = { chatUnread: 0, ring: new Array(CHAT_LINES).fill(null), next: 0, waiting: 0, framePending: false };

function takeWaiting() {
  const lines = [];
  for (let i = state.waiting; i > 0; i -= 1) {
    const at = (state.next - i + CHAT_LINES) % CHAT_LINES;
    lines.push(state.ring[at]);
    state.ring[at] = null;
  }
  state.waiting = 0;
  return lines;
}

function displayLine(text) {
  if (text.length <= CHAT_LINE_CHARS) return text;
  // not between the two halves of a surrogate pair
  const end = /[\uD800-\uDBFF]/.test(text[CHAT_LINE_CHARS - 1]) ? CHAT_LINE_CHARS - 1 : CHAT_LINE_CHARS;
  return `${text.slice(0, end)}…`;
}

// The lines that came since the last frame, built at once: only the newest
// CHAT_LINES of them, the oldest shown lines dropped to make room, one layout.
function showPending() {
  state.framePending = false;
  const lines = takeWaiting();
  if (lines.length) {
    const box = $('chat-log');
    const nodes = lines.map(([direction, text]) => el('div', { className: `msg ${direction}`, textContent: displayLine(text) }));
    if (nodes.length === CHAT_LINES) {
      box.replaceChildren(...nodes);
    } else {
      while (box.childElementCount > CHAT_LINES - nodes.length) box.firstElementChild.remove();
      box.append(...nodes);
    }
    box.scrollTop = box.scrollHeight;
  }
  if (state.chatUnread > 0) {
    $('chat-badge').textContent = String(state.chatUnread);
    $('chat-badge').hidden = false;
  }
}

// A host may send lines faster than any frame: they are shown once a frame,
// so a flood costs the page a few steps a line, not an element and a layout.
// The viewer's own line shows at once.
export function addChat(direction, text) {
  state.ring[state.next] = [direction, text];
  state.next = (state.next + 1) % CHAT_LINES;
  state.waiting = Math.min(state.waiting + 1, CHAT_LINES);
  if (direction === 'in' && $('chat-panel').hidden) state.chatUnread += 1;
  if (direction === 'out') {
    showPending();
  } else if (!state.framePending) {
    state.framePending = true;
    requestAnimationFrame(showPending);
  }
}

function showChat(open) {
  $('chat-panel').hidden = !open;
  if (open) {
    $('diag-panel').hidden = true;
    state.chatUnread = 0;
    $('chat-badge').hidden = true;
    $('chat-input').focus();
  } else {
    $('stage').focus();
  }
}

export function setupChat() {
  const input = el('input', { id: 'chat-input', type: 'text', autocomplete: 'off' });
  input.dataset.i18nPlaceholder = 'chat.ph_short';
  const send = el('button', { type: 'submit', className: 'primary' });
  send.dataset.i18n = 'chat.send';
  const close = el('button', { type: 'button', id: 'chat-close', className: 'ghost small icon' }, icon('close'));
  close.dataset.i18nAria = 'chat.close';
  const title = el('h3', {});
  title.dataset.i18n = 'chat.title';
  const form = el('form', { id: 'chat-form', className: 'chat-form' }, input, send);
  $('chat-panel').append(el('div', { className: 'side-head' }, title, close), el('div', { id: 'chat-log', className: 'chat-log selectable' }), form);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const text = input.value.trim();
    if (!text) return;
    if (sendInput({ t: 'chat', text })) {
      addChat('out', text);
      input.value = '';
    }
  });
  close.addEventListener('click', () => showChat(false));
  $('btn-chat').addEventListener('click', () => showChat($('chat-panel').hidden));
}

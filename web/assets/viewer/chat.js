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

const state = { chatUnread: 0, scrollPending: false };

function displayLine(text) {
  if (text.length <= CHAT_LINE_CHARS) return text;
  // not between the two halves of a surrogate pair
  const end = /[\uD800-\uDBFF]/.test(text[CHAT_LINE_CHARS - 1]) ? CHAT_LINE_CHARS - 1 : CHAT_LINE_CHARS;
  return `${text.slice(0, end)}…`;
}

export function addChat(direction, text) {
  const box = $('chat-log');
  box.append(el('div', { className: `msg ${direction}`, textContent: displayLine(text) }));
  while (box.childElementCount > CHAT_LINES) box.firstElementChild.remove();
  // one layout a frame however many lines come in it
  if (!state.scrollPending) {
    state.scrollPending = true;
    requestAnimationFrame(() => {
      state.scrollPending = false;
      box.scrollTop = box.scrollHeight;
    });
  }
  if (direction === 'in' && $('chat-panel').hidden) {
    state.chatUnread += 1;
    $('chat-badge').textContent = String(state.chatUnread);
    $('chat-badge').hidden = false;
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

// Desktop notifications of host events while the main window is in the
// background.
import { tr, isApp, invokeCommand, windowHasFocus } from '../ui.js';
import { state } from './shell_state.js';

const CHAT_NOTIFY_CHARS = 200;

// Asked of the shell once per page; a refusal holds for the page's life.
let notifyAllowed = null;

function notificationPermission() {
  if (notifyAllowed === null) {
    notifyAllowed = invokeCommand('notification.permission', {}).then((answer) => answer === 'granted', () => false);
  }
  return notifyAllowed;
}

export async function notifyDesktop(title, body) {
  if (!isApp || (await windowHasFocus())) return;
  if (!(await notificationPermission())) return;
  try {
    await invokeCommand('notification.notify', { title: String(title), body: String(body) });
  } catch {
    // a missing notification server is no reason to bother the user
  }
}

// The host names a transfer's files in its first reports only ([path, size]
// pairs); its later ones, "done" among them, carry an empty list. The names
// are kept per transfer until it ends.
const transferFiles = new Map();

/**
 * The notification of a host's "transfer" event, [title, body], or null for
 * one that does not notify; `name` is the session's viewer.
 */
export function transferNotice(ev, name) {
  const key = `${ev.session}:${ev.direction}:${ev.id}`;
  const listed = Array.isArray(ev.files) ? ev.files.filter((f) => Array.isArray(f) || (f && typeof f === 'object')) : [];
  if (listed.length) transferFiles.set(key, listed);
  const files = transferFiles.get(key) ?? [];
  if (['done', 'error', 'cancelled', 'denied'].includes(ev.state)) transferFiles.delete(key);
  let body = '';
  if (files.length === 1) body = String((Array.isArray(files[0]) ? files[0][0] : files[0].path) ?? '');
  else if (files.length) body = tr('xfer.files', { n: files.length });
  if (ev.state === 'request' && ev.direction === 'from_host') return [tr('notif.file_request', { name }), body];
  if (ev.state === 'done' && ev.kind === 'files') return [tr(ev.direction === 'to_host' ? 'notif.files_in' : 'notif.files_out', { name }), body];
  return null;
}

export function notifyHostEvent(ev) {
  const name = () => state.sessionNames.get(ev.session) ?? '';
  switch (ev.type) {
    case 'incoming_request':
      state.sessionNames.set(ev.session, ev.from_name ?? '');
      notifyDesktop(tr('notif.incoming', { name: ev.from_name ?? '' }), tr('notif.incoming_body'));
      break;
    case 'session_started':
      state.sessionNames.set(ev.session, ev.from_name ?? '');
      notifyDesktop(tr('notif.started', { name: ev.from_name ?? '' }), tr('notif.started_body'));
      break;
    case 'session_ended': {
      const n = name();
      state.sessionNames.delete(ev.session);
      for (const key of [...transferFiles.keys()]) if (key.startsWith(`${ev.session}:`)) transferFiles.delete(key);
      if (ev.reason !== 'rejected') notifyDesktop(tr('notif.ended'), n);
      break;
    }
    case 'chat':
      notifyDesktop(tr('notif.chat', { name: name() }), Array.from(String(ev.text ?? '')).slice(0, CHAT_NOTIFY_CHARS).join(''));
      break;
    case 'transfer': {
      const notice = transferNotice(ev, name());
      if (notice) notifyDesktop(...notice);
      break;
    }
    default:
  }
}

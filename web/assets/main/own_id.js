// The side bar's server line and the home card of this computer: its ID,
// its alias row, and what the card says while there is no ID.
import { qs, tr, toast, formatId, HostBridge } from '../ui.js';
import { state, ownId } from './shell_state.js';
import { showView } from './navigation.js';

export function drawSignalState() {
  const s = state.status;
  const dot = qs('#server-dot');
  const kind = s.state === 'online' ? 'ok' : s.state === 'offline' ? 'bad' : 'warn';
  dot.className = `dot ${kind}`;
  qs('#server-text').textContent = tr(s.state === 'online' ? 'server.online' : s.state === 'offline' ? offlineKey() : 'server.connecting');
  if (s.state === 'online') {
    showOwnId(s.id);
    if (typeof s.alias === 'string' && s.alias) setCurrentAlias(s.alias);
    if (state.onlineHook) state.onlineHook();
  }
  drawAliasRow();
  drawIdState();
}

export function setSignalState(status) {
  state.status = status && typeof status === 'object' ? status : { state: 'connecting' };
  drawSignalState();
}

export function showOwnId(id) {
  qs('#my-id').textContent = id ? formatId(id) : '--- --- ---';
  drawIdState();
}

function serverHost(url) {
  try {
    return new URL(String(url ?? '')).host;
  } catch {
    return '';
  }
}

// Out of reach, the internet is named as the cause only when this computer
// has no network at all; with one, it is the server that does not answer.
const networkDown = () => typeof navigator !== 'undefined' && navigator.onLine === false;
const offlineKey = () => (networkDown() ? 'server.offline' : 'e.network');

// Without an ID there is nothing to copy or give away, and out of the
// server's reach an ID leads nobody here: the card says so and leads to the
// server's address.
function drawIdState() {
  const hasId = Boolean(ownId());
  const unreachable = state.status.state === 'offline';
  qs('#copy-id').hidden = !hasId || unreachable;
  qs('#id-hint').hidden = !hasId || unreachable;
  qs('#id-row').hidden = unreachable && !hasId;
  qs('#my-id').classList.toggle('unreachable', unreachable);
  qs('#no-id').hidden = !unreachable;
  const host = serverHost(state.config?.signal_url);
  qs('#no-id-title').textContent = tr(hasId ? 'e.network' : 'e.no_id');
  let where = tr(hasId ? 'conn.server' : 'e.network');
  if (host) where = `${where}: ${host}`;
  qs('#no-id-server').textContent = hasId && !host ? '' : where;
  qs('#no-id-network').hidden = !networkDown();
}

// the network's coming and going changes what the card and the side bar say
window.addEventListener('online', () => drawSignalState());
window.addEventListener('offline', () => drawSignalState());

qs('#no-id-fix').addEventListener('click', () => {
  showView('settings');
  qs('#adv-details').open = true;
  qs('#set-server').focus();
});

export function setCurrentAlias(alias) {
  state.alias = alias || null;
  qs('#my-alias').textContent = state.alias ?? '';
  drawAliasRow();
}

// The alias row, with its button to the editor, shows while the editor is
// closed, once this computer has an ID (a computer without an alias needs the
// button the most); "or name@qv" only with an alias.
function drawAliasRow() {
  qs('#alias-shown').hidden = !state.alias;
  qs('#alias-row').hidden = !qs('#alias-form').hidden || (!state.alias && !ownId());
}

qs('#copy-id').addEventListener('click', async () => {
  const id = String(state.config?.device_id ?? '').trim();
  if (!id) return;
  try {
    await HostBridge.clipWrite(formatId(id));
    toast(tr('home.copied'));
  } catch {
    // nothing copied, nothing said
  }
});

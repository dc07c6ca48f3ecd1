// The home view's connect box, and connecting to a computer from any view.
import { qs, tr, formatId, normalizeId, parseTarget, errorText, HostBridge } from '../ui.js';
import { isFavorite, toggleFavorite } from '../remember.js';
import { state, ownId } from './shell_state.js';
import { renderHome } from './home.js';

export const CONNECT_GUARD_MS = 1000;

const remoteInput = qs('#remote-id');

export function updateFavButton() {
  const id = normalizeId(remoteInput.value);
  const button = qs('#fav-add');
  button.hidden = !id;
  if (id) button.textContent = tr(isFavorite(id) ? 'home.fav_on' : 'home.fav_add');
}

remoteInput.addEventListener('input', () => {
  if (/^[0-9\s-]*$/.test(remoteInput.value)) {
    remoteInput.value = formatId(remoteInput.value.replace(/[^0-9]/g, '').slice(0, 9));
  }
  qs('#connect-error').textContent = '';
  updateFavButton();
});

qs('#fav-add').addEventListener('click', () => {
  const id = normalizeId(remoteInput.value);
  if (!id) return;
  toggleFavorite(id);
  updateFavButton();
  renderHome();
});

qs('#connect-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const target = parseTarget(remoteInput.value);
  const error = qs('#connect-error');
  if (!target) {
    error.textContent = tr('err.id_format');
    return;
  }
  if (target === state.config?.device_id || (state.alias && target === state.alias)) {
    error.textContent = tr('err.own_id');
    return;
  }
  connectTo(target);
});

/** Opens (or focuses) a viewer window for the target, at most once a second. */
export async function connectTo(target, password, quality) {
  // a viewer window could only say the same: the host side has no ID to connect from
  if (!ownId()) {
    qs('#connect-error').textContent = tr('e.no_id');
    return;
  }
  const now = Date.now();
  if (state.lastConnect && now - state.lastConnect < CONNECT_GUARD_MS) return;
  state.lastConnect = now;
  const box = qs('#connect-msg');
  const message = box.value.trim() || null;
  try {
    await HostBridge.openViewer(target, password ?? null, quality ?? null, message);
    box.value = '';
  } catch (err) {
    qs('#connect-error').textContent = errorText(err);
  }
}

// The home view's banner: missing permissions, or what keeps the host from
// serving anyone.
import { qs, tr } from '../ui.js';
import { state } from './shell_state.js';

// What keeps the host from serving anyone, as it says in its
// "permission_missing" events (again every second while it holds); it takes
// the banner's place, and nothing in the settings fixes it.
const HOST_BLOCKERS = { wayland: 'perm.wayland', webrtc: 'perm.webrtc' };

export function drawPermissions() {
  const banner = qs('#perm-banner');
  const blocker = HOST_BLOCKERS[state.hostBlocker];
  banner.hidden = !blocker && state.missingPermissions.length === 0;
  banner.querySelector('button').hidden = Boolean(blocker);
  if (blocker) {
    qs('#perm-banner-text').textContent = tr(blocker);
    return;
  }
  const names = state.missingPermissions.map((k) => tr(k === 'screen_recording' ? 'perm.screen' : 'perm.ax'));
  qs('#perm-banner-text').textContent = tr('perm.banner', { list: names.join(', ') });
}

export function setHostBlocker(kind) {
  if (state.hostBlocker === kind) return;
  state.hostBlocker = kind;
  drawPermissions();
}

export function addMissingPermission(kind) {
  if (Object.hasOwn(HOST_BLOCKERS, kind)) {
    setHostBlocker(kind);
    return;
  }
  if (kind !== 'screen_recording' && kind !== 'accessibility') return;
  if (!state.missingPermissions.includes(kind)) state.missingPermissions.push(kind);
  drawPermissions();
}

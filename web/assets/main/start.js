// The main window's start: the config, the host events, the status, the
// update handling, the about card, and the account with its views.
import { qs, tr, applyTexts, onHostEvent, listenEvent, isApp, HostBridge, escapeCancels } from '../ui.js';
import { state, ownId } from './shell_state.js';
import { showView } from './navigation.js';
import { drawSignalState, setSignalState, showOwnId } from './own_id.js';
import { connectTo, updateFavButton } from './connect.js';
import { renderHome } from './home.js';
import { presenceOf, presenceText, presenceIcon, watchPresence, onPresenceChange } from './presence.js';
import { drawPermissions, addMissingPermission, setHostBlocker } from './banner.js';
import { drawVersion, useAbout } from './version_button.js';
import { drawUpdateState, sendUpdateNotice } from './update_overlay.js';
import { notifyDesktop, notifyHostEvent } from './notify.js';
import { createSettings } from './settings.js';
import { AccountView } from './account_view.js';
import { AddressBookView } from './book.js';
import './alias.js';

const isMac = typeof navigator !== 'undefined' && navigator.userAgent.includes('Mac');

let settings = null;

function redrawAll() {
  if (!state.config) return;
  drawSignalState();
  renderHome();
  updateFavButton();
  drawPermissions();
  settings.redraw();
  sendUpdateNotice();
}

export async function start() {
  if (!isMac) qs('#osperm-card').hidden = true;
  escapeCancels();
  settings = createSettings({ state, drawPermissions, drawVersion });
  useAbout(settings.about);
  onPresenceChange(renderHome);
  state.onShow.settings = () => settings.refreshPermissions();
  try {
    state.config = await HostBridge.getConfig();
  } catch {
    state.config = {};
  }
  if (!state.config || typeof state.config !== 'object') state.config = {};
  window.addEventListener('vxr-lang', redrawAll);
  applyTexts();
  showOwnId(state.config.device_id);
  qs('#my-name').textContent = state.config.name ?? '';
  await onHostEvent((ev) => {
    if (!ev || typeof ev !== 'object') return;
    if (ev.type === 'registered') {
      state.config.device_id = ev.id;
      setSignalState({ state: 'online', id: ev.id });
    } else if (ev.type === 'signal_disconnected') {
      setSignalState({ state: 'offline', retry_in_secs: ev.retry_in_secs });
    } else if (ev.type === 'permission_missing') {
      addMissingPermission(ev.kind);
    } else {
      // A viewer got as far as a session: the host's WebRTC stack is there now.
      if (state.hostBlocker === 'webrtc' && (ev.type === 'incoming_request' || ev.type === 'session_started')) setHostBlocker(null);
      notifyHostEvent(ev);
    }
  });
  try {
    setSignalState(await HostBridge.getStatus());
  } catch {
    // stays "connecting" until the first event
  }
  if (isMac) settings.refreshPermissions();
  if (isApp) {
    listenEvent('update-state', (payload) => drawUpdateState(payload)).catch(() => {});
    listenEvent('update-status', (payload) => {
      if (payload?.state === 'updating') notifyDesktop(tr('notif.update', { v: payload.version ?? '' }), tr('notif.update_body'));
    }).catch(() => {});
  }
  settings.startAbout();
  await startAccount();
  document.body.dataset.ready = '1';
}

async function startAccount() {
  const accountView = AccountView({ deviceId: ownId, deviceName: () => state.config?.name ?? '', show: showView });
  state.account = accountView.account;
  state.onlineHook = () => { accountView.ensureDevice(); };
  state.onShow.account = () => accountView.render();
  const book = AddressBookView(accountView.account, {
    connect: connectTo,
    show: showView,
    presence: { of: presenceOf, text: presenceText, icon: presenceIcon, watch: watchPresence, subscribe: onPresenceChange },
  });
  state.onShow.book = () => book.render();
  await accountView.ready;
  accountView.ensureDevice();
  loadOwnDevices(accountView.account);
}

/** The account's other computers and their names (and, unlocked, the book's aliases), once per start. */
async function loadOwnDevices(account) {
  if (!account.signedIn) return;
  try {
    const own = ownId();
    const devices = await account.call((t) => account.api.devices(t));
    const names = new Map();
    const ids = [];
    for (const d of devices) {
      if (typeof d?.id !== 'string' || d.id === own) continue;
      ids.push(d.id);
      if (typeof d.name === 'string' && d.name) names.set(d.id, d.name);
    }
    if (account.unlocked) {
      for (const e of await account.book()) if (e.alias) names.set(e.device_id, e.alias);
    }
    state.ownDevices = ids;
    state.computerNames = names;
    renderHome();
  } catch {
    // suggestions and names stay empty until the next start
  }
}

// The settings view of the main window: this device, the unattended-access
// password, own-device switches, the host permissions, connection settings
// and the about card. The native side checks and stores every setting; the
// view sends one change at a time and refills from the answer.
import {
  qs, el, tr, toast, HostBridge, errorText, setLanguage, languageChoice, LANGUAGE_NAMES, DEFAULT_SIGNAL_URL, MockHost,
} from '../ui.js';
import { qualityModes, defaultQuality, setDefaultQuality } from '../remember.js';
import { createAboutCard } from './about_card.js';

export { BUILTIN_ABOUT } from './about_card.js';

const PERMISSION_KINDS = ['screen_recording', 'accessibility'];

/**
 * Builds the view over the shell's state. shell: {state, drawPermissions,
 * drawVersion}; state.config is the config view, state.missingPermissions the
 * ordered list of missing kinds.
 */
export function createSettings(shell) {
  const { state } = shell;
  const aboutCard = createAboutCard((version) => shell.drawVersion(version));
  const permissions = { screen_recording: true, accessibility: true };

  function fillSettings() {
    const c = state.config ?? {};
    qs('#set-name').value = c.name ?? '';
    qs('#set-server').value = c.signal_url ?? '';
    qs('#set-relay').checked = c.force_relay === true;
    qs('#pw-dot').className = c.has_password ? 'dot ok' : 'dot';
    qs('#pw-state').textContent = tr(c.has_password ? 'unatt.set' : 'unatt.unset');
    qs('#clear-pw').hidden = !c.has_password;
    qs('#save-pw').textContent = tr(c.has_password ? 'unatt.change_btn' : 'unatt.set_btn');
    qs('#my-name').textContent = c.name ?? '';
    qs('#dev-card').hidden = c.mock !== true;
    qs('#autostart-row').hidden = c.autostart_available !== true;
    qs('#set-autostart').checked = c.autostart === true;
    qs('#set-own-devices').checked = c.allow_own_devices !== false;
    qs('#set-own-files').checked = c.allow_own_device_files === true;
  }

  async function applyConfigPatch(patch, errorBox, successKey) {
    try {
      const view = await HostBridge.setConfig(patch);
      state.config = view ?? state.config;
      errorBox.textContent = '';
      fillSettings();
      toast(tr(successKey));
    } catch (err) {
      errorBox.textContent = errorText(err);
    }
  }

  async function reloadConfig() {
    try {
      const view = await HostBridge.getConfig();
      if (view && typeof view === 'object') state.config = view;
    } catch {
      // keep the last view
    }
  }

  function buildSelectors() {
    const lang = qs('#set-lang');
    lang.replaceChildren(el('option', { value: 'auto', textContent: tr('settings.lang_auto') }),
      ...Object.entries(LANGUAGE_NAMES).map(([code, name]) => el('option', { value: code, textContent: name })));
    lang.value = languageChoice();
    const quality = qs('#set-quality');
    quality.replaceChildren(...qualityModes.map((m) => el('option', { value: m, textContent: tr(`q.${m}`) })));
    quality.value = defaultQuality();
  }

  function drawPermissionRows() {
    for (const row of document.querySelectorAll('.perm-row')) {
      const granted = permissions[row.dataset.kind];
      row.querySelector('.dot').className = granted ? 'dot ok' : 'dot bad';
      row.querySelector('.perm-status').textContent = tr(granted ? 'osperm.granted' : 'osperm.missing');
    }
  }

  async function refreshPermissions() {
    let answer;
    try {
      answer = await HostBridge.osPermissions();
    } catch {
      return;
    }
    if (!answer || typeof answer !== 'object') return;
    for (const kind of PERMISSION_KINDS) {
      permissions[kind] = answer[kind] !== false;
      const at = state.missingPermissions.indexOf(kind);
      if (!permissions[kind] && at < 0) state.missingPermissions.push(kind);
      if (permissions[kind] && at >= 0) state.missingPermissions.splice(at, 1);
    }
    drawPermissionRows();
    shell.drawPermissions();
  }

  function redraw() {
    fillSettings();
    buildSelectors();
    drawPermissionRows();
    aboutCard.render();
  }

  const view = { fillSettings, applyConfigPatch, reloadConfig, refreshPermissions };
  wireControls(view);
  wirePassword(view);

  return {
    fillSettings, applyConfigPatch, refreshPermissions, buildSelectors, redraw,
    renderAbout: aboutCard.render, startAbout: aboutCard.start, about: aboutCard.about,
  };
}

// Each control sends its one change; the native side checks and stores it.
function wireControls(view) {
  const serverError = qs('#server-error');
  qs('#save-name').addEventListener('click', () => view.applyConfigPatch({ name: qs('#set-name').value }, serverError, 'settings.saved_name'));
  qs('#save-server').addEventListener('click', () => view.applyConfigPatch({ signal_url: qs('#set-server').value }, serverError, 'conn.saved_server'));
  qs('#reset-server').addEventListener('click', () => view.applyConfigPatch({ signal_url: DEFAULT_SIGNAL_URL }, serverError, 'conn.saved_server'));
  qs('#set-own-devices').addEventListener('change', (e) => view.applyConfigPatch({ allow_own_devices: e.target.checked }, serverError, 'common.saved'));
  qs('#set-own-files').addEventListener('change', (e) => view.applyConfigPatch({ allow_own_device_files: e.target.checked }, serverError, 'common.saved'));
  qs('#set-relay').addEventListener('change', (e) => view.applyConfigPatch({ force_relay: e.target.checked }, serverError, 'common.saved'));
  qs('#set-autostart').addEventListener('change', async (e) => {
    try {
      await HostBridge.setAutostart(e.target.checked);
      await view.reloadConfig();
      toast(tr('common.saved'));
    } catch {
      // the switch shows what the user chose
    }
  });
  qs('#set-lang').addEventListener('change', (e) => setLanguage(e.target.value));
  qs('#set-quality').addEventListener('change', (e) => {
    setDefaultQuality(e.target.value);
    toast(tr('common.saved'));
  });
  for (const button of document.querySelectorAll('#osperm-card [data-open]')) {
    button.addEventListener('click', () => HostBridge.openOsSettings(button.dataset.open).catch(() => {}));
  }
  qs('#perm-refresh').addEventListener('click', view.refreshPermissions);
  window.addEventListener('focus', () => {
    if (!qs('#view-settings').hidden) view.refreshPermissions();
  });

  qs('#sim-incoming').addEventListener('click', () => HostBridge.mockIncoming(MockHost.callerId, MockHost.callerName).catch(() => {}));
}

// The unattended-access password: set (typed twice) or removed.
function wirePassword(view) {
  qs('#save-pw').addEventListener('click', async () => {
    const pw = qs('#set-pw').value;
    const error = qs('#pw-error');
    if (pw !== qs('#set-pw2').value) {
      error.textContent = tr('unatt.mismatch');
      return;
    }
    // Both empty is no change: removing the password is the clear button's job.
    if (pw === '') return;
    try {
      await HostBridge.setPassword(pw);
    } catch (err) {
      error.textContent = errorText(err);
      return;
    }
    qs('#set-pw').value = '';
    qs('#set-pw2').value = '';
    error.textContent = '';
    await view.reloadConfig();
    view.fillSettings();
    toast(tr('unatt.saved'));
  });
  qs('#clear-pw').addEventListener('click', async () => {
    try {
      await HostBridge.setPassword(null);
    } catch {
      return;
    }
    await view.reloadConfig();
    view.fillSettings();
    toast(tr('unatt.removed'));
  });
}

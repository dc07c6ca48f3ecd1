// The page's start: its parts set up, the toolbar and overlay buttons, the
// language, a reopen of the window, and the first attempt.
import {
  HostBridge, tr, closeWindow, applyTexts, setWindowTitle, isApp, displayTarget, listenEvent, invokeCommand,
} from '../ui.js';
import { $, log, errorMessage, takeOnce } from './common.js';
import { shared } from './state.js';
import { setupInput } from './input.js';
import { setupChat } from './chat.js';
import { setupDiag, renderDiag } from './diag.js';
import { setupFullscreen, fullscreenLabel } from './fullscreen.js';
import { setupClip } from './transfers.js';
import { setupView, renderQuality, renderNet } from './quality.js';
import { render, setupIdentity } from './overlay.js';
import { takeStartPassword, setupRemember, passwordTyped, relabelRememberBar } from './remembered.js';
import { renderReconnect, reconnectShown, userEnds } from './reconnect.js';
import { END_STATES, connect, handleState, takeStartMessage } from './connection.js';

// The overlay's and the toolbar's buttons that start or end attempts.
function setupButtons() {
  $('ov-retry').addEventListener('click', () => {
    log('Połącz ponownie (przycisk)');
    connect().catch((e) => log(`Połącz ponownie - błąd: ${errorMessage(e)}`));
  });
  $('ov-close').addEventListener('click', () => closeWindow());
  $('btn-end').addEventListener('click', () => {
    userEnds();
    shared.client?.close('closed');
    closeWindow();
  });
  $('pw-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const value = $('pw').value;
    if (!value) return;
    $('pw-error').textContent = '';
    passwordTyped(value);
    connect(value).catch(() => {});
  });
  setupIdentity(() => connect());
}

// Escape closes what lies on top: the quality menu, the connection report,
// else a window whose attempt has ended (Close). While a session takes
// input the keys are the remote computer's, and the input has taken it.
function setupEscape() {
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    const shown = (id) => $(id).getClientRects().length > 0;
    if (shown('quality-pop')) $('quality-pop').hidden = true;
    else if (shown('conn-report')) $('conn-report-close').click();
    else if (shown('ov-close') && END_STATES.has(shared.current?.s)) $('ov-close').click();
    else return;
    e.preventDefault();
  });
}

function setupWindowEvents(shown) {
  window.addEventListener('pagehide', () => shared.client?.close('closed'));
  window.addEventListener('vxr-update-available', () => {
    if (isApp) invokeCommand('update_check_now').catch(() => {});
  });
  window.addEventListener('vxr-lang', () => {
    setWindowTitle(tr('viewer.window', { id: shown }));
    renderDiag();
    fullscreenLabel();
    renderQuality();
    renderNet();
    if (shared.current) render(shared.current, false);
    else if (reconnectShown()) renderReconnect();
    relabelRememberBar();
  });
  if (isApp) {
    listenEvent('viewer-reopen', () => {
      const st = shared.current?.s;
      if (shared.client && !END_STATES.has(st)) return;
      takeOnce(() => HostBridge.takeViewerPassword()).then((pw) => {
        log('ponowne Połącz do tego okna');
        return connect(pw);
      }).catch((e) => log(`ponowne Połącz - błąd: ${errorMessage(e)}`));
    }).catch(() => {});
  }
}

export function start() {
  takeStartPassword();
  takeStartMessage();
  setupInput();
  setupChat();
  setupDiag();
  setupFullscreen();
  setupClip();
  setupView();
  setupRemember();
  applyTexts();
  const shown = displayTarget(shared.target) ?? '';
  $('tb-id').textContent = shown;
  setWindowTitle(tr('viewer.window', { id: shown }));
  setupButtons();
  setupEscape();
  setupWindowEvents(shown);

  if (shared.target) connect().catch(() => {});
  else handleState({ s: 'error', code: 'not_found' });
}

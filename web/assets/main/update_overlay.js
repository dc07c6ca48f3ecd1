// The update overlay, and the notice remote viewers see while this
// computer updates.
import { qs, tr, isApp, invokeCommand } from '../ui.js';

export const UPDATE_FAILED_HIDE_MS = 5000;

let overlayTimer = null;

// While the overlay shows, nothing behind it takes a click or the keyboard.
function showOverlay(shown) {
  qs('#update-overlay').hidden = !shown;
  for (const part of document.querySelectorAll('nav.sidebar, section.view')) part.inert = shown;
}

/** Draws the overlay for one "update-state" payload. */
export function drawUpdateState(payload) {
  const p = payload ?? {};
  showOverlay(true);
  qs('#upd-title').textContent = tr('upd.title', { v: p.version ?? '' });
  const bar = qs('#upd-progress');
  bar.hidden = p.phase !== 'downloading' && p.phase !== 'installing';
  clearTimeout(overlayTimer);
  overlayTimer = null;
  let text;
  if (p.phase === 'countdown') {
    text = tr('upd.countdown', { s: p.s });
  } else if (p.phase === 'downloading') {
    const progress = Math.min(1, Math.max(0, Number(p.progress) || 0));
    bar.value = progress;
    text = tr('upd.downloading', { p: Math.round(progress * 100) });
  } else if (p.phase === 'installing') {
    bar.value = 1;
    text = tr('upd.installing');
  } else {
    text = tr('upd.failed');
    overlayTimer = setTimeout(() => {
      overlayTimer = null;
      showOverlay(false);
    }, UPDATE_FAILED_HIDE_MS);
  }
  qs('#upd-text').textContent = text;
}

export function sendUpdateNotice() {
  if (!isApp) return;
  invokeCommand('set_update_notice', { text: tr('upd.remote_notice', { s: '{s}' }) }).catch(() => {});
}

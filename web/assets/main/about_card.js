// The settings view's about card: version, build date, signer and update
// state, the update check, the release notes, the product pages and the log
// folder. It owns the about information and the update status as last told.
import { qs, tr, invokeCommand, listenEvent, isApp, currentLanguage } from '../ui.js';
import { APP_VERSION } from '../version.js';

export const BUILTIN_ABOUT = Object.freeze({ version: APP_VERSION, built: '', target: '', signed_by: null });

/** drawVersion(version) redraws the side bar's version button. */
export function createAboutCard(drawVersion) {
  const about = { info: { ...BUILTIN_ABOUT, os: navigator.userAgent }, status: { state: 'unknown' } };

  function render() {
    const info = about.info;
    drawVersion(info.version);
    qs('#about-version').textContent = info.version;
    qs('#about-built').textContent = info.built || '-';
    qs('#about-signed').textContent = info.signed_by ? tr('about.signed_by', { name: info.signed_by }) : tr('about.unsigned');
    const s = about.status;
    const texts = {
      up_to_date: tr('about.up_to_date'),
      checking: tr('about.checking'),
      updating: tr('about.updating', { v: s.version ?? '' }),
      check_failed: tr('about.check_failed'),
      by_package: tr('about.by_package'),
    };
    qs('#about-upd').textContent = texts[s.state] ?? tr('about.unknown');
    qs('#about-check').disabled = !isApp || s.state === 'checking' || s.state === 'updating' || s.state === 'by_package';
  }

  qs('#about-check').addEventListener('click', () => {
    if (isApp) invokeCommand('update_check_now').catch(() => {});
  });
  qs('#about-notes').addEventListener('click', async () => {
    const box = qs('#about-notes-text');
    if (!box.hidden) {
      box.hidden = true;
      return;
    }
    try {
      if (!isApp) throw new Error('no notes outside the application');
      const r = await invokeCommand('release_notes');
      box.textContent = `${r.version}\n\n${r.notes}`;
    } catch {
      box.textContent = tr('about.notes_failed');
    }
    box.hidden = false;
  });
  for (const page of ['status', 'privacy', 'trust', 'support']) {
    qs(`#open-${page}`).addEventListener('click', () => {
      if (isApp) invokeCommand('open_page', { page, lang: currentLanguage() }).catch(() => {});
    });
  }
  qs('#open-logs').addEventListener('click', () => {
    if (isApp) invokeCommand('open_logs').catch(() => {});
  });

  async function start() {
    render();
    if (!isApp) return;
    listenEvent('update-status', (payload) => {
      if (payload && typeof payload === 'object') about.status = payload;
      render();
    }).catch(() => {});
    try {
      const s = await invokeCommand('update_status');
      if (s && typeof s === 'object') about.status = s;
    } catch {
      // keep the last status
    }
    try {
      const info = await invokeCommand('about_info');
      if (info && typeof info === 'object') about.info = { ...about.info, ...info };
    } catch {
      // keep the built-in values
    }
    render();
  }

  return { about, render, start };
}

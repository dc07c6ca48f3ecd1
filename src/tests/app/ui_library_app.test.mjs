// The page library inside the real application: the bridge behind
// HostBridge and invokeCommand, framework and host events in every window,
// the language shared by all windows and the window functions acting on the
// real windows, under Xvfb with a window manager.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, startSignalServer, launchApp, poll, stopAll, tempDir } from '../../../tests/app/harness.mjs';
import { hostDataDir, readyMainPage } from '../../../tests/app/fixtures.mjs';
import { TEXTS } from '../../../web/assets/texts.js';

const VIEWER_TARGET = '987654321';

// Top-level windows of the display as the window manager sees them: id, title, size.
function windows(display) {
  const out = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display } }).toString();
  return [...out.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)".*?(\d+)x(\d+)[+-]/gm)]
    .map((m) => ({ id: m[1], title: m[2], width: Number(m[3]), height: Number(m[4]) }));
}

// A call that closes its own page may lose its answer with the page.
const untilClosed = (p) => p.catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });

let x, server, app, main, viewer;
const offered = crypto.randomBytes(3000);

before(async () => {
  x = await startDisplay({ wm: true });
  server = await startSignalServer(['--id', '123456789']);
  const home = tempDir('vxr-home-');
  const dataDir = hostDataDir({ device_key: '0123456789abcdef'.repeat(4), signal_url: server.url }, 'vxr-ui-data-');
  const offer = path.join(home, 'offer.bin');
  fs.writeFileSync(offer, offered);
  app = await launchApp({ display: x.display, home, dataDir, env: { VXR_DEMO_OFFER: offer } });
  main = await readyMainPage(app);
});

after(() => stopAll(app, server, x));

describe('the page library in the application', () => {
  test('commands through the bridge: answers, rejections, raw bytes', async () => {
    assert.equal(await main.evaluate(() => import('/assets/ui.js').then((ui) => ui.isApp)), true);
    const got = await main.evaluate(async () => {
      const ui = await import('/assets/ui.js');
      const failure = (p) => p.then((v) => ({ resolved: v }), (e) => e);
      const config = await ui.HostBridge.getConfig();
      return {
        mock: config.mock,
        incoming: await failure(ui.HostBridge.mockIncoming('111222333', 'Eve')),
        unknown: await failure(ui.invokeCommand('no_such_command', {})),
      };
    });
    assert.deepEqual(got, { mock: false, incoming: 'err.mock_only', unknown: 'Command no_such_command not found' });

    await main.evaluate((t) => import('/assets/ui.js').then((ui) => ui.HostBridge.openViewer(t)), VIEWER_TARGET);
    viewer = await app.page(`/viewer.html?target=${VIEWER_TARGET}`);
    await poll(() => viewer.evaluate(() => document.readyState === 'complete'), { what: 'the viewer page' });
    const bytes = await viewer.evaluate(async () => {
      const ui = await import('/assets/ui.js');
      await ui.invokeCommand('clipx_demo', {});
      await ui.invokeCommand('clipx_files', {});
      const r = await ui.invokeCommand('clipx_read', { i: 0, offset: 0 });
      return { isBuffer: r instanceof ArrayBuffer, data: r instanceof ArrayBuffer ? Array.from(new Uint8Array(r)) : null };
    });
    assert.equal(bytes.isBuffer, true);
    assert.ok(Buffer.from(bytes.data).equals(offered));
  });

  test('a framework event reaches every window; an unsubscribe removes only its listener', async () => {
    const listen = (page) => page.evaluate(async () => {
      const ui = await import('/assets/ui.js');
      window.__got = [];
      window.__stopA = await ui.listenEvent('test-ping', (p) => window.__got.push(['a', p]));
      await ui.listenEvent('test-ping', (p) => window.__got.push(['b', p]));
    });
    await listen(main);
    await listen(viewer);
    const emit = (n) => main.evaluate((v) => import('/assets/ui.js').then((ui) => ui.invokeCommand('event.emit', { event: 'test-ping', payload: { n: v } })), n);
    await emit(1);
    for (const page of [main, viewer]) {
      await poll(() => page.evaluate(() => window.__got.length === 2), { what: 'both listeners' });
      assert.deepEqual(await page.evaluate(() => window.__got), [['a', { n: 1 }], ['b', { n: 1 }]]);
    }
    await main.evaluate(() => window.__stopA());
    await emit(2);
    await poll(() => viewer.evaluate(() => window.__got.length === 4), { what: 'the viewer heard it again' });
    await poll(() => main.evaluate(() => window.__got.length === 3), { what: 'the main window heard it once' });
    assert.deepEqual((await main.evaluate(() => window.__got)).at(-1), ['b', { n: 2 }]);
  });

  test('a language chosen in the main window redraws the viewer window', async () => {
    const sample = () => viewer.evaluate(() => [...document.querySelectorAll('[data-i18n]')]
      .map((n) => [n.dataset.i18n, n.textContent]));
    const before = await sample();
    const key = before.map(([k]) => k).find((k) => TEXTS.pl[k] !== TEXTS.en[k]);
    assert.ok(key, 'the viewer page has a text that differs in Polish');
    try {
      await main.evaluate(() => import('/assets/ui.js').then((ui) => ui.setLanguage('pl')));
      await poll(() => viewer.evaluate(() => document.documentElement.lang === 'pl'), { what: 'the viewer in Polish' });
      const after = Object.fromEntries(await sample());
      assert.equal(after[key], TEXTS.pl[key]);
      assert.equal(await main.evaluate(() => document.querySelector('[data-view="settings"]').textContent.trim()), TEXTS.pl['nav.settings']);
    } finally {
      await main.evaluate(() => import('/assets/ui.js').then((ui) => ui.setLanguage('auto')));
    }
    await poll(() => viewer.evaluate(() => document.documentElement.lang === 'en'), { what: 'back to English' });
    assert.equal(await main.evaluate(() => localStorage.getItem('vxr.lang')), null);
  });

  test('the window functions act on the real window', async () => {
    const title = 'Okno próbne 🖥';
    await viewer.evaluate((t) => import('/assets/ui.js').then((ui) => ui.setWindowTitle(t)), title);
    await poll(() => windows(x.display).some((w) => w.title === title), { what: 'the new title' });
    await viewer.evaluate(() => import('/assets/ui.js').then((ui) => ui.setWindowSize(900, 600)));
    await poll(() => windows(x.display).some((w) => w.title === title && w.width === 900 && w.height === 600),
      { what: `900 x 600 (${JSON.stringify(windows(x.display).filter((w) => w.title === title))})` });
    assert.equal(await viewer.evaluate(() => import('/assets/ui.js').then((ui) => ui.toggleFullscreen())), true);
    await poll(() => windows(x.display).some((w) => w.title === title && w.width === 1280 && w.height === 800), { what: 'full screen' });
    assert.equal(await viewer.evaluate(() => import('/assets/ui.js').then((ui) => ui.toggleFullscreen())), false);
    await poll(() => windows(x.display).some((w) => w.title === title && w.width === 900), { what: 'back from full screen' });
    await untilClosed(viewer.evaluate(() => import('/assets/ui.js').then((ui) => ui.closeWindow())));
    await poll(() => !windows(x.display).some((w) => w.title === title), { what: 'the window closed' });
    await poll(() => !app.pages().some((p) => p.url().includes('/viewer.html')), { what: 'the viewer page gone' });
  });

  test('a host event reaches each of its handlers', async () => {
    await main.evaluate(async () => {
      const ui = await import('/assets/ui.js');
      window.__host = [];
      await ui.onHostEvent((e) => window.__host.push(['a', e.type]));
      await ui.onHostEvent((e) => window.__host.push(['b', e.type]));
    });
    await server.stop();
    await poll(() => main.evaluate(() => window.__host.length >= 2), { timeout: 20000, what: 'signal_disconnected' });
    const got = await main.evaluate(() => window.__host.slice(0, 2));
    assert.deepEqual(got, [['a', 'signal_disconnected'], ['b', 'signal_disconnected']]);
  });
});

test('with the automatic language and a German desktop the pages show German', async () => {
  await app.stop();
  app = await launchApp({ display: x.display, env: { LANG: 'de_DE.UTF-8', LANGUAGE: 'de_DE' } });
  main = await readyMainPage(app);
  assert.equal(await main.evaluate(() => localStorage.getItem('vxr.lang')), null);
  assert.equal(await main.evaluate(() => document.documentElement.lang), 'de');
  assert.equal(await main.evaluate(() => document.querySelector('[data-view="settings"]').textContent.trim()), TEXTS.de['nav.settings']);
});

// The main window of the real application on a machine without network (a
// network namespace whose only interface is loopback) and with the built-in
// signalling address: the server line shows offline; the settings view's
// address field and "Restore default" go through the native configuration;
// the about card's product pages and log folder go to the opener
// (a recording xdg-open) in the chosen language; a request to an account
// service that accepts and never answers ends at its time limit, and many of
// them hold up no other work.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { TEXTS } from '../../../web/assets/texts.js';
import { startDisplay, launchApp, bridge, poll } from '../../../tests/app/harness.mjs';
import { hostDataDir, readConfig, readyMainPage, reexecInLoopbackNamespace } from '../../../tests/app/fixtures.mjs';

if (!reexecInLoopbackNamespace(import.meta.url)) inner();

const en = TEXTS.en;

function inner() {
  let x, app, page, dataDir, silent;
  const held = [];
  const text = (sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
  // without a network the internet is the cause; with one, the server
  const offline = async () => en[(await page.evaluate(() => navigator.onLine)) ? 'e.network' : 'server.offline'];

  before(async () => {
    x = await startDisplay({ wm: true });
    // No signalling address of its own: the product's default, unreachable here.
    dataDir = hostDataDir({}, 'vxr-offline-');
    // An account service that takes the connection and never says a word.
    silent = net.createServer((c) => { held.push(c); });
    await new Promise((r) => silent.listen(0, '127.0.0.1', r));
    app = await launchApp({
      display: x.display, dataDir, opener: true, env: { VXR_DEMO_API_BASE: `http://127.0.0.1:${silent.address().port}` },
    });
    page = await readyMainPage(app);
  });

  after(async () => {
    await app?.stop();
    for (const c of held) c.destroy();
    silent?.close();
    await x?.stop();
  });

  describe('main window without network', () => {
    test('the server line shows offline and no ID', async () => {
      await poll(async () => (await text('#server-text')) === await offline(), { timeout: 30000, what: 'offline' });
      assert.equal(await page.evaluate(() => document.getElementById('server-dot').className), 'dot bad');
      assert.equal(await text('#my-id'), '--- --- ---');
    });

    test('the server address is saved and restored to the native default', async () => {
      const b = await bridge(page);
      const builtIn = (await b.call('get_config')).signal_url;
      assert.match(builtIn, /^wss:\/\/[^/]+\/ws$/);
      await page.click('button.nav[data-view="settings"]');
      await page.click('#view-settings summary');
      assert.equal(await page.inputValue('#set-server'), builtIn);
      await page.fill('#set-server', ' ws://127.0.0.1:9/ws ');
      await page.click('#save-server');
      await poll(async () => readConfig(dataDir).signal_url === 'ws://127.0.0.1:9/ws', { what: 'the address stored, trimmed' });
      await poll(async () => (await page.inputValue('#set-server')) === 'ws://127.0.0.1:9/ws', { what: 'the field refilled' });
      assert.equal(await text('#toast'), en['conn.saved_server']);
      assert.equal(await text('#server-error'), '');

      await page.click('#reset-server');
      await poll(async () => (await page.inputValue('#set-server')) === builtIn, { what: 'the default back in the field' });
      assert.equal(readConfig(dataDir).signal_url, builtIn);
      assert.equal(await text('#toast'), en['conn.saved_server']);
      await poll(async () => (await text('#server-text')) === await offline(), { timeout: 30000, what: 'still offline' });
    });

    test('product pages in the chosen language and the log folder go to the opener', async () => {
      await page.click('button.nav[data-view="settings"]');
      await page.selectOption('#set-lang', 'pl');
      // One at a time: each opening is a process of its own.
      for (const [i, button] of ['#open-privacy', '#open-trust', '#open-status', '#open-logs'].entries()) {
        await page.click(button);
        await poll(() => app.opened().length === i + 1, { what: `the opening of ${button}` });
      }
      const opened = app.opened();
      assert.match(opened[0], /^https:\/\/[^/]+\/pl\/privacy\/$/);
      assert.match(opened[1], /^https:\/\/[^/]+\/pl\/trust\/$/);
      assert.match(opened[2], /^https:\/\/[^/]+\/status\/$/);
      assert.equal(opened[3], path.join(dataDir, 'logs'));
      await page.selectOption('#set-lang', 'en');
    });

    test('a request that is never answered fails at its time limit instead of hanging', async () => {
      const b = await bridge(page);
      const url = `http://127.0.0.1:${silent.address().port}/presence`;
      const outcome = await Promise.race([
        b.op('http.fetch', { url, method: 'POST', body: '', timeout_ms: 1500 }).then((v) => ({ answered: v }), (e) => ({ failed: e.message })),
        new Promise((r) => setTimeout(() => r({ hung: true }), 20000)),
      ]);
      assert.ok(outcome.failed, JSON.stringify(outcome));
      assert.ok(held.length >= 1, 'the request reached the service');
    });

    test('requests to a silent service all go out at once and hold up no other work', async () => {
      const b = await bridge(page);
      const url = `http://127.0.0.1:${silent.address().port}/presence`;
      const from = held.length;
      const n = 8;
      const settled = [];
      const requests = Array.from({ length: n }, () =>
        b.op('http.fetch', { url, method: 'POST', body: '', timeout_ms: 120000 })
          .then(() => settled.push('answered'), (e) => settled.push(e.message)));
      await poll(() => held.length - from >= n, { timeout: 30000, what: `${n} requests at the service, not ${held.length - from}` });
      // about_info runs on the blocking pool, which the viewers' password
      // exchange and the clipboard use as well.
      const info = await b.call('about_info');
      assert.equal(typeof info.version, 'string');
      assert.deepEqual(settled, [], 'answered while every request still waits');
      for (const c of held.slice(from)) c.destroy();
      await Promise.all(requests);
      assert.equal(settled.length, n);
    });
  });
}

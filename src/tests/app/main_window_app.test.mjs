// The main window of the real application under Xvfb with a window manager:
// the server line following a loopback signalling server, copying the ID to
// the X clipboard and the settings view through the native commands.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startDisplay, startSignalServer, launchApp, poll, stopAll } from '../../../tests/app/harness.mjs';
import { hostDataDir, readyMainPage } from '../../../tests/app/fixtures.mjs';
import { TEXTS } from '../../../web/assets/texts.js';

const en = (key) => TEXTS.en[key];
const KEY = '0123456789abcdef'.repeat(4);

let x, server, app, main;
const text = (sel) => main.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const visible = (sel) => main.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && !e.closest('[hidden]');
}, sel);

before(async () => {
  x = await startDisplay({ wm: true });
  server = await startSignalServer(['--id', '123456789']);
  const dataDir = hostDataDir({ device_key: KEY, signal_url: server.url }, 'vxr-main-data-');
  app = await launchApp({ display: x.display, dataDir });
  main = await readyMainPage(app);
});

after(() => stopAll(app, server, x));

describe('main window', () => {
  test('server line online with the registered ID; copy ID reaches the X clipboard', async () => {
    await poll(async () => (await text('#server-text')) === en('server.online'), { what: 'online' });
    assert.equal(await text('#my-id'), '123 456 789');
    assert.equal(await main.evaluate(() => document.getElementById('server-dot').className), 'dot ok');
    await main.click('#copy-id');
    await poll(() => {
      try {
        return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: x.display }, timeout: 3000 })
          .toString() === '123 456 789';
      } catch {
        return false;
      }
    }, { what: 'the ID on the clipboard' });
  });

  test('settings through the native commands', async () => {
    await main.click('[data-view="settings"]');
    assert.equal(await visible('#autostart-row'), false, 'no launch at login from a build tree');
    assert.equal(await visible('#dev-card'), false);
    await main.fill('#set-name', '');
    await main.click('#save-name');
    await poll(async () => (await text('#server-error')) === en('err.name_length'), { what: 'err.name_length' });
    await main.click('#view-settings summary');
    await main.fill('#set-server', 'http://example.org/ws');
    await main.click('#save-server');
    await poll(async () => (await text('#server-error')) === en('err.server_url'), { what: 'err.server_url' });
    await main.fill('#set-pw', 'abcdefg');
    await main.fill('#set-pw2', 'abcdefg');
    await main.click('#save-pw');
    await poll(async () => (await text('#pw-error')) === en('err.password_short'), { what: 'err.password_short' });
    await main.fill('#set-pw', 'abcdefgh');
    await main.fill('#set-pw2', 'abcdefgh');
    await main.click('#save-pw');
    await poll(async () => (await text('#save-pw')) === en('unatt.change_btn'), { what: 'unatt.change_btn' });
    assert.equal(await text('#toast'), en('unatt.saved'));
    assert.equal(await text('#pw-error'), '');
    await main.click('[data-view="home"]');
  });

  test('the server line goes offline when the signalling server stops', async () => {
    await server.stop();
    // the server is lost; the internet is named only when the network is gone
    const lost = en((await main.evaluate(() => navigator.onLine)) ? 'e.network' : 'server.offline');
    await poll(async () => (await text('#server-text')) === lost, { timeout: 20000, what: 'offline' });
    assert.equal(await main.evaluate(() => document.getElementById('server-dot').className), 'dot bad');
  });
});

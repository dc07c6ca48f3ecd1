// The account in the real application: the main window against the loopback
// account service (reached through "vxr.api" and VXR_DEMO_API_BASE) with the
// keychain on gnome-keyring on a private session bus. Registration, this
// computer pinned with its own device key, the stored session in the Secret
// Service, address-book entries with presence opening a viewer window, a
// password remembered in a viewer window reaching the book, a restart that
// comes back signed in and unlocked, the book's unlock prompt, signing out
// and in again, two-factor turned on with a code computed from the QR code
// read back with zbarimg and a sign-in that needs the code, the one retry on
// the fallback base, and "vxr.api" = "memory" ignored inside the application.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startDisplay, startSignalServer, startKeyringBus, launchApp, bridge, poll, freePort, stopAll, tempDir } from '../../../tests/app/harness.mjs';
import { hostDataDir, keychainService, readyMainPage } from '../../../tests/app/fixtures.mjs';
import { startAccountService, totpCode, base32Decode } from '../../../tests/support/account_service.mjs';

const KEY = '0123456789abcdef'.repeat(4);
const OWN_ID = '123456789';
const OTHER = '987654321';
const EMAIL = 'ala@example.com';
const PASSWORD = 'correct horse 1';

// A call that closes its own page may lose its answer with the page.
const untilClosed = (p) => p.catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });

let x, server, svc, keyring, dataDir, home, app, main, refused;
const visible = (sel) => main.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && !e.closest('[hidden]');
}, sel);
const text = (sel) => main.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);

async function start() {
  app = await launchApp({
    display: x.display, dataDir, home, bus: keyring,
    // A base nothing listens on first, so the fallback retry can be seen.
    env: { VXR_DEMO_API_BASE: `${refused};${svc.base}` },
  });
  main = await readyMainPage(app);
  const api = await main.evaluate(() => localStorage.getItem('vxr.api'));
  if (api !== svc.base) {
    await main.evaluate((b) => localStorage.setItem('vxr.api', b), svc.base);
    await main.reload();
    await poll(() => main.evaluate(() => document.body.dataset.ready === '1'), { what: 'the main page restarted' });
  }
}

before(async () => {
  x = await startDisplay({ wm: true });
  server = await startSignalServer(['--id', OWN_ID]);
  svc = await startAccountService();
  refused = `http://127.0.0.1:${await freePort()}/api`;
  keyring = await startKeyringBus();
  dataDir = hostDataDir({ device_key: KEY, signal_url: server.url }, 'vxr-account-data-');
  home = tempDir('vxr-account-home-');
  await start();
});

after(() => stopAll(app, server, svc, keyring, x));

async function signIn(code = null) {
  await main.click('[data-view="account"]');
  await main.fill('#acc-email', EMAIL);
  await main.fill('#acc-pw', PASSWORD);
  if (code) await main.fill('#acc-totp', code);
  await main.click('#acc-submit');
}

describe('account in the application', () => {
  test('registration signs in, pins this computer with its device key and keeps the keys in the Secret Service', async () => {
    await poll(async () => (await text('#my-id'))?.replace(/\s/g, '') === OWN_ID, { what: 'registered at the signalling server' });
    await main.click('[data-view="account"]');
    await main.click('#acc-switch');
    await main.fill('#acc-email', ` ${EMAIL.toUpperCase()} `);
    await main.fill('#acc-pw', PASSWORD);
    await main.fill('#acc-pw2', PASSWORD);
    await main.click('#acc-submit');
    await poll(() => visible('#acc-panel'), { timeout: 60000, what: `signed in\n${app.output().slice(-2000)}` });
    assert.ok(svc.users.has(EMAIL));
    const identity = await (await bridge(main)).call('viewer_identity');
    await poll(() => svc.count('POST /devices') === 1, { what: 'this computer pinned' });
    assert.equal(svc.last('POST /devices').body.device_id, OWN_ID);
    assert.equal(svc.last('POST /devices').body.device_key, identity.key);
    await poll(() => app.logFile().includes(`konto: komputer ${OWN_ID} przypięty do konta`), { what: 'the pinning log line' });
    const stored = JSON.parse(keyring.lookup(keychainService(dataDir), 'account'));
    assert.deepEqual(Object.keys(stored).sort(), ['authKey', 'dataKey', 'email', 'token']);
    assert.equal(stored.email, EMAIL);
  });

  test('address-book entries show presence; one with a password opens a viewer window', async () => {
    svc.presence.set(OTHER, true);
    await main.click('[data-view="book"]');
    await poll(() => visible('#ab-add'), { what: 'the book signed in' });
    for (const [id, alias, pw] of [[OTHER, 'Lab', 'lab password'], ['555666777', 'Spare', '']]) {
      await main.click('#ab-add');
      await main.type('#ab-id', id);
      await main.fill('#ab-alias', alias);
      if (pw) await main.fill('#ab-pw', pw);
      await main.click('#ab-form button[type=submit]');
      await poll(() => main.evaluate(() => document.getElementById('ab-form').hidden), { what: `entry ${id} saved` });
    }
    await poll(async () => (await main.evaluate(() => document.querySelectorAll('#ab-list li').length)) === 2, { what: 'both entries listed' });
    const entries = [...svc.users.get(EMAIL).entries.values()];
    const lab = entries.find((e) => e.device_id === OTHER);
    assert.ok(lab.vault_blob && !lab.vault_blob.includes('lab password'));
    assert.equal(entries.find((e) => e.device_id === '555666777').vault_blob, null);
    await poll(() => main.evaluate(() => !!document.querySelector('#ab-list li:first-child .led.on')), { what: 'the online LED of Lab' });
    assert.equal(await main.evaluate(() => document.querySelectorAll('#ab-list .led.on').length), 1);
    // Lab's LED can come from the ask made while it was the only entry: the
    // ask for both follows the second entry's save.
    const both = [OTHER, '555666777'].sort();
    const lastAsk = () => svc.requests.filter((r) => r.route === 'POST /presence').at(-1)?.body;
    await poll(() => JSON.stringify([...(lastAsk()?.targets ?? [])].sort()) === JSON.stringify(both),
      { what: 'presence asked for both entries' });
    assert.deepEqual([...lastAsk().targets].sort(), both);

    await main.click('#ab-list li:first-child');
    const viewer = await app.page('viewer.html', 30000);
    assert.match(viewer.url(), new RegExp(`target=${OTHER}`));
  });

  test('a password remembered in a viewer window goes into the keychain and the book; an alias only into the keychain', async () => {
    const viewer = await app.page('viewer.html');
    const before = [...svc.users.get(EMAIL).entries.values()].map((e) => ({ ...e }));
    await viewer.evaluate(async (id) => {
      const r = await import('/assets/remember.js');
      await r.rememberPassword(id, 'changed pw');
      await r.rememberPassword('lab@qv', 'alias pw');
    }, OTHER);
    assert.equal(keyring.lookup(keychainService(dataDir), `pw_${OTHER}`), 'changed pw');
    const aliasSecret = await viewer.evaluate(async () => (await import('/assets/remember.js')).passwordSecretName('lab@qv'));
    assert.equal(keyring.lookup(keychainService(dataDir), aliasSecret), 'alias pw');
    const after = [...svc.users.get(EMAIL).entries.values()];
    assert.equal(after.length, before.length, 'no entry for the alias');
    const was = before.find((e) => e.device_id === OTHER);
    const now = after.find((e) => e.device_id === OTHER);
    assert.equal(now.version, was.version + 1);
    assert.notEqual(now.vault_blob, was.vault_blob);
    assert.deepEqual([now.alias, now.tags, now.notes], [was.alias, was.tags, was.notes]);
    const opened = await main.evaluate(async (id) => (await window.vxrMain.state.account.book()).find((e) => e.device_id === id).password, OTHER);
    assert.equal(opened, 'changed pw');
    await untilClosed(viewer.evaluate(() => import('/assets/ui.js').then((ui) => ui.closeWindow())));
    await poll(() => !app.pages().some((p) => p.url().includes('/viewer.html')), { what: 'the viewer closed' });
  });

  test('a restart comes back signed in and unlocked', async () => {
    await app.stop();
    await start();
    await main.click('[data-view="account"]');
    await poll(() => visible('#acc-panel'), { what: 'signed in after the restart' });
    assert.equal(await visible('#acc-lock'), false);
    const unlocked = await main.evaluate(() => window.vxrMain.state.account.unlocked);
    assert.equal(unlocked, true);
  });

  test('a session stored without its keys is locked: the book asks for the password, then connects', async () => {
    const b = await bridge(main);
    const stored = JSON.parse(keyring.lookup(keychainService(dataDir), 'account'));
    await b.call('secret_set', { name: 'account', value: JSON.stringify({ token: stored.token, email: stored.email }) });
    await main.reload();
    await poll(() => main.evaluate(() => document.body.dataset.ready === '1'), { what: 'the main page restarted' });
    assert.equal(await main.evaluate(() => window.vxrMain.state.account.unlocked), false);
    await main.click('[data-view="book"]');
    await poll(async () => (await main.evaluate(() => document.querySelectorAll('#ab-list li').length)) === 2, { what: 'the entries while locked' });
    await main.click('#ab-list li:first-child');
    await poll(() => visible('#ab-lock'), { what: 'the unlock prompt' });
    await main.fill('#ab-lock-pw', 'not the password');
    await main.click('#ab-lock button[type=submit]');
    await poll(async () => (await text('#ab-lock-error')) !== '', { timeout: 60000, what: 'the wrong password refused' });
    assert.equal(app.pages().some((p) => p.url().includes('/viewer.html')), false);
    await main.fill('#ab-lock-pw', PASSWORD);
    await main.click('#ab-lock button[type=submit]');
    const viewer = await app.page('viewer.html', 60000);
    assert.match(viewer.url(), new RegExp(`target=${OTHER}`));
    assert.deepEqual(Object.keys(JSON.parse(keyring.lookup(keychainService(dataDir), 'account'))).sort(), ['authKey', 'dataKey', 'email', 'token']);
    await untilClosed(viewer.evaluate(() => import('/assets/ui.js').then((ui) => ui.closeWindow())));
    await poll(() => !app.pages().some((p) => p.url().includes('/viewer.html')), { what: 'the viewer closed' });
  });

  test('signing out forgets the session in the Secret Service; signing in again brings the book back', async () => {
    await main.click('[data-view="account"]');
    await poll(() => visible('#acc-panel'), { what: 'signed in' });
    const logouts = svc.count('POST /auth/logout');
    await main.click('#acc-logout');
    await poll(() => visible('#acc-auth'), { what: 'signed out' });
    assert.equal(svc.count('POST /auth/logout'), logouts + 1);
    await poll(() => keyring.lookup(keychainService(dataDir), 'account') === null, { what: 'the stored session deleted' });
    await main.click('[data-view="book"]');
    await poll(() => visible('#ab-signin'), { what: 'the book asks to sign in' });

    await signIn();
    await poll(() => visible('#acc-panel'), { timeout: 60000, what: 'signed in again' });
    assert.equal(JSON.parse(keyring.lookup(keychainService(dataDir), 'account')).email, EMAIL);
    await main.click('[data-view="book"]');
    await poll(async () => (await main.evaluate(() => document.querySelectorAll('#ab-list li').length)) === 2, { what: 'the entries back' });
  });

  test('two-factor on with a code from the QR code; then sign-in needs the code', async () => {
    await main.click('[data-view="account"]');
    await main.click('#acc-2fa-btn');
    await poll(() => visible('#acc-2fa-setup'), { what: 'the QR code' });
    const file = path.join(home, 'qr.png');
    const box = await main.locator('#acc-2fa-qr').boundingBox();
    await main.screenshot({ path: file, clip: { x: box.x - 20, y: box.y - 20, width: box.width + 40, height: box.height + 40 } });
    const uri = execFileSync('zbarimg', ['--quiet', '--raw', '-Sbinary', file]).toString('utf8').trim();
    const secret = new URL(uri).searchParams.get('secret');
    assert.ok(base32Decode(secret).length >= 10);
    await main.fill('#acc-2fa-code', totpCode(secret));
    await main.click('#acc-2fa-form button[type=submit]');
    await poll(async () => svc.users.get(EMAIL).totp_enabled, { what: 'two-factor on' });

    await main.click('#acc-logout');
    await poll(() => visible('#acc-auth'), { what: 'signed out' });
    await main.evaluate(() => window.vxrMain.state.account.trustedStore.del());
    await signIn();
    await poll(() => visible('#acc-totp-row'), { timeout: 60000, what: 'the code row' });
    await main.fill('#acc-pw', PASSWORD);
    await main.fill('#acc-totp', totpCode(secret));
    await main.click('#acc-submit');
    await poll(() => visible('#acc-panel'), { timeout: 60000, what: 'signed in with the code' });
    assert.equal(svc.last('POST /auth/login').body.remember_device, true);
    assert.match(JSON.parse(keyring.lookup(keychainService(dataDir), 'trusted'))[EMAIL], /^tdt_/);
  });

  test('a network failure at the primary base is retried once at the fallback base; at another base it is not', async () => {
    const before = svc.count('POST /auth/prelogin');
    const outcome = await main.evaluate(async ([down, up, email]) => {
      const { AccountApi } = await import('/assets/remember.js');
      const kdf = await new AccountApi(down, { primary: down, fallback: up }).prelogin(email);
      // 'answered', or the failure's code.
      const tried = async (bases) => {
        try {
          await new AccountApi(down, bases).prelogin(email);
          return 'answered';
        } catch (e) {
          return e.code ?? String(e);
        }
      };
      const other = await tried({ primary: up, fallback: up });
      const both = await tried({ primary: down, fallback: down });
      return { kdf, other, both };
    }, [refused, svc.base, EMAIL]);
    assert.deepEqual(outcome.kdf, svc.users.get(EMAIL).kdf);
    assert.equal(outcome.other, 'err.network');
    assert.equal(outcome.both, 'err.network');
    assert.equal(svc.count('POST /auth/prelogin'), before + 1, 'exactly one request reached the fallback');
  });

  test('"vxr.api" = "memory" is ignored inside the application', async () => {
    await main.evaluate(() => localStorage.setItem('vxr.api', 'memory'));
    await main.reload();
    await poll(() => main.evaluate(() => document.body.dataset.ready === '1'), { what: 'the main page restarted' });
    const api = await main.evaluate(() => ({ base: window.vxrMain.state.account.api.base ?? null, users: 'users' in window.vxrMain.state.account.api }));
    assert.equal(api.users, false);
    assert.equal(api.base, 'https://remote.vexlin.example/api');
    await main.evaluate((b) => localStorage.setItem('vxr.api', b), svc.base);
  });
});

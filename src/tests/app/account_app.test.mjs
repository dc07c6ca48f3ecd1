// The account in the real application: the main window against the loopback
// account service (reached through "vxr.api" and VXR_DEMO_API_BASE) with the
// keychain on gnome-keyring on a private session bus. Registration, this
// computer pinned with its own device key, the stored session in the Secret
// Service and a restart that comes back signed in and unlocked, two-factor
// turned on with a code computed from the QR code read back with zbarimg,
// a sign-in that needs the code, an address-book entry that opens a viewer
// window, and "vxr.api" = "memory" ignored inside the application.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, launchApp, bridge, poll, tempDir } from '../../../tests/app/harness.mjs';
import { startAccountService, totpCode, base32Decode } from '../../../tests/support/account_service.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const SERVER = process.env.VXR_SIGNAL_SERVER ?? path.resolve(here, '../../../build/tests/vxr-test-signal-server');
const KEY = '0123456789abcdef'.repeat(4);
const OWN_ID = '123456789';
const EMAIL = 'ala@example.com';
const PASSWORD = 'correct horse 1';

async function signalServer(id) {
  const proc = spawn(SERVER, ['--id', id], { stdio: ['pipe', 'pipe', 'ignore'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening (\S+)/);
      if (m) resolve(m[1]);
    });
    proc.once('exit', () => reject(new Error('signalling server did not start')));
  });
  return {
    url: `${url}/ws`,
    async stop() {
      if (proc.exitCode !== null) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await gone;
    },
  };
}

async function keyringBus() {
  const home = tempDir('vxr-keyring-');
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'share'),
    XDG_CONFIG_HOME: path.join(home, 'config'), XDG_RUNTIME_DIR: path.join(home, 'run') };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    let out = '';
    bus.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    bus.once('exit', () => reject(new Error('dbus-daemon did not start')));
  });
  env.DBUS_SESSION_BUS_ADDRESS = address;
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { input: 'test', env, stdio: ['pipe', 'ignore', 'ignore'] });
  return {
    address,
    lookup: (service, account) => {
      try {
        return execFileSync('secret-tool', ['lookup', 'server', service, 'user', account], { env }).toString();
      } catch { return null; }
    },
    async stop() {
      if (bus.exitCode !== null) return;
      const gone = new Promise((r) => bus.once('exit', r));
      bus.kill('SIGTERM');
      await gone;
    },
  };
}

function testService(dataDir) {
  let h = 0n;
  for (const byte of Buffer.from(dataDir)) h = (h * 1099511628211n + BigInt(byte)) & 0xffffffffffffffffn;
  return `app.vexlin.remote.test-${h.toString(16).padStart(16, '0')}`;
}

let x, server, svc, keyring, dataDir, home, app, main;
const visible = (sel) => main.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && !e.closest('[hidden]');
}, sel);
const text = (sel) => main.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);

async function start() {
  app = await launchApp({
    display: x.display, dataDir, home, env: { DBUS_SESSION_BUS_ADDRESS: keyring.address, VXR_DEMO_API_BASE: svc.base },
  });
  main = await app.page('vxr://localhost/index.html');
  await poll(() => main.evaluate(() => document.body.dataset.ready === '1'), { what: 'the main page started' });
  const api = await main.evaluate(() => localStorage.getItem('vxr.api'));
  if (api !== svc.base) {
    await main.evaluate((b) => localStorage.setItem('vxr.api', b), svc.base);
    await main.reload();
    await poll(() => main.evaluate(() => document.body.dataset.ready === '1'), { what: 'the main page restarted' });
  }
}

before(async () => {
  x = await startDisplay({ wm: true });
  server = await signalServer(OWN_ID);
  svc = await startAccountService();
  keyring = await keyringBus();
  dataDir = tempDir('vxr-account-data-');
  home = tempDir('vxr-account-home-');
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
    device_id: null, device_key: KEY, name: 'Desk', signal_url: server.url,
  }));
  await start();
});

after(async () => {
  await app?.stop();
  await server?.stop();
  await svc?.close();
  await keyring?.stop();
  await x?.stop();
});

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
    const stored = JSON.parse(keyring.lookup(testService(dataDir), 'account'));
    assert.deepEqual(Object.keys(stored).sort(), ['authKey', 'dataKey', 'email', 'token']);
    assert.equal(stored.email, EMAIL);
  });

  test('an address-book entry with a password opens a viewer window', async () => {
    await main.click('[data-view="book"]');
    await poll(() => visible('#ab-add'), { what: 'the book signed in' });
    await main.click('#ab-add');
    await main.type('#ab-id', '987654321');
    await main.fill('#ab-alias', 'Lab');
    await main.fill('#ab-pw', 'lab password');
    await main.click('#ab-form button[type=submit]');
    await poll(async () => (await main.evaluate(() => document.querySelectorAll('#ab-list li').length)) === 1, { what: 'the entry listed' });
    const [entry] = [...svc.users.get(EMAIL).entries.values()];
    assert.ok(entry.vault_blob && !entry.vault_blob.includes('lab password'));
    await main.click('#ab-list li');
    const viewer = await app.page('viewer.html', 30000);
    assert.match(viewer.url(), /target=987654321/);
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
    assert.match(JSON.parse(keyring.lookup(testService(dataDir), 'trusted'))[EMAIL], /^tdt_/);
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

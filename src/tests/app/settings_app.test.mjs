// The settings, secret and system commands of the real application, from
// its main page: settings saved as the pages change them, the host moved to
// another signalling server by set_config and still there after a restart,
// the password, launch at login, the keychain without a Secret Service, the
// permissions and the pages opened through xdg-open.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, startKeyringBus, launchApp, bridge, poll, tempDir } from '../../../tests/app/harness.mjs';
import { signalServer, hostDataDir, readConfig, keychainService, HOST_KEY as KEY } from '../../../tests/app/fixtures.mjs';

let x, first, second;
before(async () => {
  x = await startDisplay();
  first = await signalServer(['--id', '111111111']);
  second = await signalServer(['--id', '222222222']);
});
after(async () => {
  await first?.stop();
  await second?.stop();
  await x?.stop();
});

describe('settings from the main page', () => {
  let app, b, dataDir, home;
  const status = () => b.call('get_status');

  before(async () => {
    dataDir = hostDataDir({ signal_url: first.url }, 'vxr-settings-data-');
    home = tempDir('vxr-settings-home-');
    app = await launchApp({ display: x.display, dataDir, home, opener: true });
    b = await bridge(await app.page('vxr://localhost/index.html'));
  });
  after(async () => { await app?.stop(); });

  test('get_config shows the stored settings without secrets', async () => {
    const view = await b.call('get_config');
    assert.deepEqual(Object.keys(view), ['device_id', 'name', 'has_password', 'signal_url', 'force_relay',
      'scam_warning_seen', 'mock', 'autostart', 'autostart_available', 'allow_own_devices', 'allow_own_device_files']);
    assert.equal(view.name, 'Desk');
    assert.equal(view.signal_url, first.url);
    assert.equal(view.has_password, false);
    assert.equal(view.autostart_available, false, 'a test instance never registers at login');
    assert.equal(JSON.stringify(view).includes(KEY), false);
    await poll(async () => (await status()).state === 'online', { what: 'online at the first server' });
  });

  test('set_config checks before it changes anything', async () => {
    assert.equal(await b.error('set_config', { patch: { name: '', signal_url: 'http://x' } }), 'err.name_length');
    assert.equal(await b.error('set_config', { patch: { name: 'Fine', signal_url: 'http://x' } }), 'err.server_url');
    assert.match(await b.error('set_config', { patch: { force_relay: 'yes' } }), /^invalid args `patch` for command `set_config`: /);
    assert.equal((await b.call('get_config')).name, 'Desk');
    const stored = readConfig(dataDir);
    assert.equal(stored.name, 'Desk');
  });

  test('set_config moves the host to another signalling server', async () => {
    await first.stop();
    await poll(async () => (await status()).state !== 'online', { what: 'the first server gone' });
    const view = await b.call('set_config', { patch: { name: '  Office  ', signal_url: ` ${second.url} ` } });
    assert.equal(view.name, 'Office');
    assert.equal(view.signal_url, second.url);
    await poll(async () => (await status()).state === 'online', { timeout: 20000, what: 'online at the second server' });
    const stored = readConfig(dataDir);
    assert.equal(stored.signal_url, second.url);
    assert.equal(stored.name, 'Office');
  });

  test('set_password stores only a hash, in identity.json', async () => {
    assert.equal(await b.error('set_password', { password: 'short' }), 'err.password_short');
    assert.equal(await b.call('set_password', { password: 'long enough' }), null);
    assert.equal((await b.call('get_config')).has_password, true);
    const identity = fs.readFileSync(path.join(dataDir, 'identity.json'), 'utf8');
    assert.match(identity, /"unattended_password_hash": "\$argon2id\$v=19\$/);
    assert.equal(identity.includes('long enough'), false);
    assert.match(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8'), /"unattended_password_hash": null/);
  });

  test('set_autostart saves the switch and writes no login item for a test instance', async () => {
    assert.equal(await b.call('set_autostart', { enabled: false }), null);
    assert.equal(readConfig(dataDir).autostart, false);
    assert.equal(await b.call('set_autostart', { enabled: true }), null);
    assert.equal(fs.existsSync(path.join(home, '.config/autostart')), false);
  });

  test('secrets: a bad name never reaches the keychain; no Secret Service is reported', async () => {
    assert.equal(await b.error('secret_get', { name: 'a-b' }), 'err.unknown');
    assert.equal(await b.error('secret_set', { name: '', value: 'v' }), 'err.unknown');
    const missing = await b.error('secret_get', { name: 'account' });
    assert.ok(missing.length > 0 && missing !== 'err.unknown', missing);
  });

  test('permissions on the X server, system settings, logs and product pages', async () => {
    assert.deepEqual(await b.call('os_permissions'), { screen_recording: true, accessibility: true });
    assert.equal(await b.call('open_os_settings', { kind: 'accessibility' }), null);
    assert.equal(await b.error('open_os_settings', { kind: 'camera' }), 'nieznane uprawnienie');
    assert.equal(await b.error('open_page', { page: 'home', lang: 'pl' }), 'nieznana strona');
    assert.equal(await b.call('open_page', { page: 'trust', lang: 'de' }), null);
    assert.equal(await b.call('open_page', { page: 'support', lang: 'uk' }), null);
    assert.equal(await b.call('open_logs'), null);
    // Each opening is a process of its own, and they may write in any order.
    const opened = (await poll(() => (app.opened().length >= 3 ? app.opened() : null), { what: 'three openings' })).sort();
    assert.equal(opened.length, 3);
    assert.equal(opened[0], path.join(dataDir, 'logs'));
    assert.match(opened[1], /^https:\/\/[^/]+\/de\/trust\/$/);
    assert.match(opened[2], /^mailto:[^?]+\?subject=Orvane%200\.1\.12$/);
  });

  test('the settings survive a restart of the application', async () => {
    await app.stop();
    app = await launchApp({ display: x.display, dataDir, home, opener: true });
    b = await bridge(await app.page('vxr://localhost/index.html'));
    const view = await b.call('get_config');
    assert.equal(view.name, 'Office');
    assert.equal(view.signal_url, second.url);
    assert.equal(view.has_password, true);
    await poll(async () => (await status()).state === 'online', { timeout: 20000, what: 'online at the second server again' });
  });
});

describe('secrets in a real Secret Service', () => {
  let keyring, app, b;
  before(async () => {
    keyring = await startKeyringBus();
    app = await launchApp({ display: x.display, bus: keyring });
    b = await bridge(await app.page('vxr://localhost/index.html'));
  });
  after(async () => {
    await app?.stop();
    await keyring?.stop();
  });

  test('set, replace, read and delete by name, under a service of the instance', async () => {
    const name = 'pw_123456789';
    assert.equal(await b.call('secret_get', { name }), null);
    assert.equal(await b.call('secret_set', { name, value: 'first' }), null);
    assert.equal(await b.call('secret_set', { name, value: 'second ąę' }), null);
    assert.equal(await b.call('secret_get', { name }), 'second ąę');
    assert.equal(keyring.lookup(keychainService(app.dataDir), name), 'second ąę');
    assert.equal(keyring.lookup('app.vexlin.remote', name), null, 'the installed program\'s service stays untouched');
    assert.equal(await b.call('secret_del', { name }), null);
    assert.equal(await b.call('secret_del', { name }), null);
    assert.equal(await b.call('secret_get', { name }), null);
    assert.equal(await b.error('secret_get', { name: 'a b' }), 'err.unknown');
  });
});

// The main window's account and address-book views in headless Debian
// chromium against MockHost (the test answers the commands, secrets persist
// across reloads) and the loopback account service of tests/support. The
// two-factor QR code is read back from a screenshot with zbarimg.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startAccountService, totpCode } from '../../../tests/support/account_service.mjs';
import { en, openPageSuite, untilPage } from './page_suite.mjs';
import { keyboardFaults, shot } from './keyboard.mjs';

const OWN_ID = '111222333';
const DEVICE_KEY = 'device-key-of-this-computer';
const PASSWORD = 'correct horse 1';

let suite;
let origin;
let browser;
let bundle;
let svc;

before(async () => {
  svc = await startAccountService();
  suite = await openPageSuite({ page: 'index.html', entries: ['assets/main.js', 'assets/remember.js'] });
  ({ origin, browser, bundle } = suite);
});

after(async () => {
  await suite?.close();
  await svc?.close();
});

beforeEach(() => svc.reset());

function installScript({ storage, ownId, key }) {
  for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  const secrets = () => JSON.parse(localStorage.getItem('test.secrets') ?? '{}');
  const calls = () => JSON.parse(sessionStorage.getItem('test.calls') ?? '[]');
  const record = (name, args) => sessionStorage.setItem('test.calls', JSON.stringify([...calls(), [name, args]]));
  window.vxrCalls = (name) => calls().filter(([n]) => n === name).map(([, a]) => a);
  window.vxrSecrets = secrets;
  window.vxrMockScript = {
    get_config: () => ({ device_id: ownId, name: 'Office', mock: true, has_password: false }),
    get_status: () => ({ state: 'online', id: ownId }),
    viewer_identity: () => ({ id: ownId, key }),
    open_viewer: (args) => { record('open_viewer', args); },
    debug_log: (args) => { record('debug_log', args); },
    secret_get: (args) => secrets()[args.name] ?? null,
    secret_set: (args) => { localStorage.setItem('test.secrets', JSON.stringify({ ...secrets(), [args.name]: args.value })); },
    secret_del: (args) => {
      const s = secrets();
      delete s[args.name];
      localStorage.setItem('test.secrets', JSON.stringify(s));
    },
  };
}

async function open({ storage = {} } = {}) {
  const context = await browser.newContext({ timezoneId: 'UTC', locale: 'en-US' });
  await context.addInitScript(installScript, { storage: { 'vxr.api': svc.base, ...storage }, ownId: OWN_ID, key: DEVICE_KEY });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error(`[page] ${e.message}`));
  await page.goto(`${origin}/index.html`);
  const w = {
    page,
    context,
    text: (sel) => page.locator(sel).innerText(),
    visible: (sel) => page.locator(sel).isVisible(),
    calls: (name) => page.evaluate((n) => window.vxrCalls(n), name),
    secrets: () => page.evaluate(() => window.vxrSecrets()),
    until: (fn, ms = 20000, arg = undefined) => untilPage(page, fn, { arg, ms, every: 25 }),
    waitText: async (sel, text, ms = 20000) => {
      await w.until(([s, t]) => document.querySelector(s)?.textContent === t, ms, [sel, text]);
    },
    reload: async () => {
      await page.reload();
      await w.until(() => document.body.dataset.ready === '1');
    },
    close: () => context.close(),
  };
  await w.until(() => document.body.dataset.ready === '1');
  return w;
}

async function withPage(opts, body) {
  const w = await open(opts);
  try {
    await body(w);
  } finally {
    await w.close();
  }
}

async function registerInPage(w, email = 'ala@example.com') {
  await w.page.click('[data-view="account"]');
  await w.page.click('#acc-switch');
  await w.page.fill('#acc-email', email);
  await w.page.fill('#acc-pw', PASSWORD);
  await w.page.fill('#acc-pw2', PASSWORD);
  await w.page.click('#acc-submit');
  await w.until(() => !document.getElementById('acc-panel').hidden);
}

/** The text zbarimg reads from a screenshot of the element. */
async function decodeQr(w, selector) {
  const file = path.join(bundle, `qr-${Date.now()}.png`);
  const box = await w.page.locator(selector).boundingBox();
  const margin = 24;
  await w.page.screenshot({
    path: file,
    clip: { x: Math.max(0, box.x - margin), y: Math.max(0, box.y - margin), width: box.width + 2 * margin, height: box.height + 2 * margin },
  });
  return execFileSync('zbarimg', ['--quiet', '--raw', '-Sbinary', file]).toString('utf8').replace(/\n$/, '');
}

describe('account view', () => {
  test('registration: a different repeat sends nothing; then signed in, this computer pinned and listed', () => withPage({}, async (w) => {
    await w.page.click('[data-view="account"]');
    assert.equal(await w.text('#acc-auth-title'), en('acc.signin'));
    assert.equal(await w.visible('#acc-pw2-row'), false);
    await w.page.click('#acc-switch');
    assert.equal(await w.text('#acc-submit'), en('acc.register'));
    assert.equal(await w.text('#acc-switch'), en('acc.have'));
    assert.equal(await w.page.getAttribute('#acc-pw', 'autocomplete'), 'new-password');
    await w.page.fill('#acc-email', '  Ala@Example.COM ');
    await w.page.fill('#acc-pw', PASSWORD);
    await w.page.fill('#acc-pw2', 'something else');
    await w.page.click('#acc-submit');
    assert.equal(await w.text('#acc-error'), en('unatt.mismatch'));
    assert.equal(svc.requests.length, 0);
    await w.page.fill('#acc-pw2', PASSWORD);
    await w.page.click('#acc-submit');
    await w.until(() => !document.getElementById('acc-panel').hidden);
    assert.equal(await w.text('#acc-who'), en('acc.signed_in_as', { email: 'ala@example.com' }));
    assert.equal(await w.page.inputValue('#acc-pw'), '');
    assert.equal(svc.last('POST /devices').body.device_key, DEVICE_KEY);
    assert.ok((await w.calls('debug_log')).some((a) => a.msg === `konto: komputer ${OWN_ID} przypięty do konta`));
    await w.until(() => document.querySelectorAll('#acc-devices li').length === 1);
    assert.match(await w.text('#acc-devices li'), new RegExp(en('acc.this_device')));
    assert.equal(await w.visible('#acc-add-device'), false);
    const stored = JSON.parse((await w.secrets()).account);
    assert.deepEqual(Object.keys(stored).sort(), ['authKey', 'dataKey', 'email', 'token']);

    // a restart comes back signed in and unlocked, and does not pin again
    const pins = svc.count('POST /devices');
    await w.reload();
    await w.page.click('[data-view="account"]');
    await w.until(() => !document.getElementById('acc-panel').hidden);
    assert.equal(await w.visible('#acc-lock'), false);
    assert.equal(svc.count('POST /devices'), pins);
  }));

  test('sign-in settings from the service outside our bounds: the error line says so, nothing is sent', () => withPage({}, async (w) => {
    await w.page.click('[data-view="account"]');
    svc.script('POST /auth/prelogin', { status: 200, body: { kdf: { alg: 'argon2id', m: 8, t: 1, p: 1, salt: 'AAECAwQFBgcICQoLDA0ODw' } } });
    await w.page.fill('#acc-email', 'ala@example.com');
    await w.page.fill('#acc-pw', PASSWORD);
    await w.page.click('#acc-submit');
    await w.until(() => document.getElementById('acc-error').textContent !== '');
    assert.equal(await w.text('#acc-error'), en('err.kdf'));
    assert.equal(svc.count('POST /auth/login'), 0);
  }));

  test('two-factor: QR equals the URI, a second press closes without a request, code turns it on, sign-in needs the code', () => withPage({}, async (w) => {
    await registerInPage(w);
    await w.page.click('#acc-2fa-btn');
    await w.until(() => !document.getElementById('acc-2fa-form').hidden);
    const u = svc.users.get('ala@example.com');
    const secret = u.pendingSecret;
    assert.equal(await w.text('#acc-2fa-secret'), secret.replace(/(.{4})(?=.)/g, '$1 '));
    const svg = await w.page.evaluate(() => {
      const s = document.querySelector('#acc-2fa-qr svg');
      return { viewBox: s.getAttribute('viewBox'), width: s.getAttribute('width'), paths: s.querySelectorAll('path').length };
    });
    assert.equal(svg.width, null);
    assert.equal(svg.paths, 1);
    const uri = await decodeQr(w, '#acc-2fa-qr');
    assert.equal(uri, `otpauth://totp/Vexlin%20Remote:ala%40example.com?secret=${secret}&issuer=Vexlin%20Remote`);

    await w.page.click('#acc-2fa-btn');
    assert.equal(await w.visible('#acc-2fa-form'), false);
    assert.equal(svc.count('POST /account/2fa/setup'), 1);

    await w.page.click('#acc-2fa-btn');
    await w.until(() => !document.getElementById('acc-2fa-form').hidden);
    await w.page.fill('#acc-2fa-code', '000000');
    await w.page.click('#acc-2fa-form button[type=submit]');
    await w.waitText('#acc-2fa-error', en('err.totp'));
    await w.page.fill('#acc-2fa-code', totpCode(u.pendingSecret));
    await w.page.click('#acc-2fa-form button[type=submit]');
    await w.waitText('#acc-2fa-state', en('acc.twofa_on'));
    assert.equal(await w.visible('#acc-trusted-card'), true);

    await w.page.click('#acc-logout');
    await w.until(() => !document.getElementById('acc-auth').hidden);
    await w.page.fill('#acc-email', 'ala@example.com');
    await w.page.fill('#acc-pw', PASSWORD);
    await w.page.click('#acc-submit');
    await w.until(() => !document.getElementById('acc-totp-row').hidden);
    assert.equal(await w.page.evaluate(() => document.activeElement?.id), 'acc-totp');
    await w.page.click('#acc-switch');
    assert.equal(await w.visible('#acc-totp-row'), false);
    await w.page.click('#acc-switch');
    await w.page.fill('#acc-pw', PASSWORD);
    await w.page.click('#acc-submit');
    await w.until(() => !document.getElementById('acc-totp-row').hidden);
    await w.page.fill('#acc-totp', totpCode(u.totpSecret));
    await w.page.click('#acc-submit');
    await w.until(() => !document.getElementById('acc-panel').hidden);
    assert.equal(svc.last('POST /auth/login').body.remember_device, true);
    const trusted = JSON.parse((await w.secrets()).trusted);
    assert.match(trusted['ala@example.com'], /^tdt_/);
    await w.until(() => document.querySelectorAll('#acc-trusted li').length === 1);
    assert.match(await w.text('#acc-trusted li'), /Browser linux/);
  }));

  test('two-factor while locked asks for the password and starts nothing else; device list edge cases', () => withPage({}, async (w) => {
    await registerInPage(w);
    const u = svc.users.get('ala@example.com');
    u.devices.push({ id: '999888777', name: '<b>Lab</b>', online: false, trusted_for_owner: true });
    u.devices.push({ id: '555444333', name: '', online: true, trusted_for_owner: true });
    const s = JSON.parse((await w.secrets()).account);
    await w.page.evaluate((v) => window.vxrMockScript.secret_set({ name: 'account', value: v }),
      JSON.stringify({ token: s.token, email: s.email }));
    await w.reload();
    await w.page.click('[data-view="account"]');
    await w.until(() => document.querySelectorAll('#acc-devices li').length === 3);
    const items = await w.page.$$eval('#acc-devices li', (lis) => lis.map((li) => ({
      title: li.querySelector('.id').textContent, reclaim: Boolean(li.querySelector('.reclaim')), bold: li.querySelectorAll('b').length,
    })));
    assert.deepEqual(items.map((i) => [i.title, i.reclaim, i.bold]),
      [[OWN_ID.replace(/(\d{3})(?=\d)/g, '$1 '), false, 0], ['<b>Lab</b>', true, 0], ['555 444 333', false, 0]]);
    await w.page.click('#acc-2fa-btn');
    assert.equal(await w.visible('#acc-lock'), true);
    assert.equal(await w.page.evaluate(() => document.activeElement?.id), 'acc-lock-pw');
    assert.equal(svc.count('POST /account/2fa/setup'), 0);
    await w.page.fill('#acc-lock-pw', 'wrong password');
    await w.page.click('#acc-lock button[type=submit]');
    await w.waitText('#acc-lock-error', en('err.vault'));
    await w.page.fill('#acc-lock-pw', PASSWORD);
    await w.page.click('#acc-lock button[type=submit]');
    await w.until(() => document.getElementById('acc-lock').hidden);

    // removed from the account: the add button offers it again
    const own = w.page.locator('#acc-devices li').nth(0).locator('.remove');
    assert.match(await w.page.locator('#acc-devices li').nth(0).innerText(), new RegExp(`${en('acc.this_device')}$`, 'm'));
    await own.click();
    assert.equal(await own.innerText(), en('acc.remove_confirm'));
    await own.click();
    await w.until(() => !document.getElementById('acc-add-device').hidden);
    await w.page.click('#acc-add-device');
    await w.until(() => document.getElementById('acc-add-device').hidden);

    // reclaim of an online device is refused by the service
    u.devices.find((d) => d.id === '999888777').online = true;
    const reclaim = w.page.locator('#acc-devices li', { hasText: '<b>Lab</b>' }).locator('.reclaim');
    await reclaim.click();
    assert.equal(await reclaim.innerText(), en('acc.reclaim_confirm', { id: '999 888 777' }));
    await reclaim.click();
    await w.waitText('#acc-devices-error', en('err.device_online'));
    assert.equal(await reclaim.isEnabled(), true);

    // a service without a device list
    svc.script('GET /devices', { status: 404 });
    await w.page.click('[data-view="home"]');
    await w.page.click('[data-view="account"]');
    await w.waitText('#acc-devices-error', en('err.feature_unavailable'));
    assert.equal(await w.page.getAttribute('#acc-devices-error', 'class'), 'muted small');
  }));
});

describe('address book view', () => {
  test('signed out shows the sign-in card; entries with groups named "all" and "none", search, rename merge, delete', () => withPage({}, async (w) => {
    await w.page.click('[data-view="book"]');
    assert.equal(await w.visible('#ab-signin'), true);
    assert.equal(await w.visible('#ab-add'), false);
    await registerInPage(w);
    await w.page.click('[data-view="book"]');
    await w.until(() => !document.getElementById('ab-add').hidden);

    const addGroup = async (name) => {
      await w.page.click('#ab-group-add');
      await w.page.keyboard.type(name);
      await w.page.keyboard.press('Enter');
    };
    await addGroup('all');
    await addGroup('none');
    await addGroup('a,b');
    assert.deepEqual(await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.groups'))), ['all', 'none']);

    const addEntry = async ({ id, alias = '', group = '', tags = '', pw = '', quality = '' }) => {
      await w.page.click('#ab-add');
      await w.page.fill('#ab-alias', alias);
      await w.page.fill('#ab-id', '');
      await w.page.type('#ab-id', id);
      await w.page.selectOption('#ab-group', group === '' ? { index: 0 } : { label: group });
      await w.page.fill('#ab-tags', tags);
      if (quality) await w.page.selectOption('#ab-quality', quality);
      await w.page.fill('#ab-pw', pw);
      await w.page.click('#ab-form button[type=submit]');
      await w.until(() => document.getElementById('ab-form').hidden);
    };
    await addEntry({ id: '123456789', alias: 'Office <i>pc</i>', group: 'all', tags: 'work, grp:sneaky, ', pw: 'pw1', quality: 'best' });
    await addEntry({ id: '222333444', group: 'none' });
    await addEntry({ id: '987654321', alias: 'home' });
    const stored = [...svc.users.get('ala@example.com').entries.values()];
    const office = stored.find((e) => e.device_id === '123456789');
    assert.deepEqual(office.tags, ['work', 'grp:all']);
    assert.ok(office.vault_blob);
    const bare = stored.find((e) => e.device_id === '222333444');
    assert.deepEqual([bare.alias, bare.tags, bare.notes, bare.vault_blob], ['', ['grp:none'], '', null]);

    const titles = () => w.page.$$eval('#ab-list li .id', (n) => n.map((x) => x.textContent));
    const pick = (kind, name) => w.page.click(name === undefined ? `#ab-groups li[data-kind="${kind}"]` : `#ab-groups li[data-kind="group"][data-name="${name}"]`);
    await pick('all');
    await w.until(() => document.querySelectorAll('#ab-list li').length === 3);
    assert.deepEqual(await titles(), ['222 333 444', 'home', 'Office <i>pc</i>']);
    await pick('group', 'all');
    assert.deepEqual(await titles(), ['Office <i>pc</i>']);
    assert.equal(await w.text('#ab-group-name'), 'all');
    await pick('group', 'none');
    assert.deepEqual(await titles(), ['222 333 444']);
    await pick('none');
    assert.deepEqual(await titles(), ['home']);
    await pick('all');
    await w.page.fill('#ab-search', '456 78');
    assert.deepEqual(await titles(), ['Office <i>pc</i>']);
    await w.page.fill('#ab-search', 'HOME');
    assert.deepEqual(await titles(), ['home']);
    await w.page.fill('#ab-search', '');

    // rename "all" to "none": the two groups merge
    await pick('group', 'all');
    await w.page.click('#ab-group-rename');
    await w.page.fill('#ab-group-name input', 'none');
    await w.page.keyboard.press('Enter');
    await w.until(() => document.querySelectorAll('#ab-list li').length === 2);
    assert.equal(await w.text('#ab-group-name'), 'none');
    assert.ok(!(await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.groups')))).includes('all'));
    // delete it: the entries stay, without a group
    await w.page.click('#ab-group-delete');
    assert.equal(await w.text('#ab-group-delete'), en('grp.delete_confirm'));
    await w.page.click('#ab-group-delete');
    await w.until(() => document.querySelector('#ab-groups li.on')?.dataset.kind === 'all');
    await pick('none');
    await w.until(() => document.querySelectorAll('#ab-list li').length === 3);
    const after = [...svc.users.get('ala@example.com').entries.values()].find((e) => e.device_id === '123456789');
    assert.deepEqual(after.tags, ['work']);
    assert.equal(after.vault_blob, office.vault_blob);
  }));

  test('locked: alias edits keep the secret, an entry with a secret asks for the password then connects with it', () => withPage({}, async (w) => {
    await registerInPage(w);
    await w.page.click('[data-view="book"]');
    await w.until(() => !document.getElementById('ab-add').hidden);
    await w.page.click('#ab-add');
    await w.page.type('#ab-id', '123456789');
    await w.page.selectOption('#ab-quality', 'speed');
    await w.page.fill('#ab-pw', 'secret pw');
    await w.page.click('#ab-form button[type=submit]');
    await w.until(() => document.querySelectorAll('#ab-list li').length === 1);
    assert.match(await w.text('#ab-list li'), new RegExp(en('ab.has_pw')));
    await w.page.click('#ab-add');
    await w.page.type('#ab-id', '222333444');
    await w.page.click('#ab-form button[type=submit]');
    await w.until(() => document.querySelectorAll('#ab-list li').length === 2);
    const blob = [...svc.users.get('ala@example.com').entries.values()].find((e) => e.device_id === '123456789').vault_blob;

    const s = JSON.parse((await w.secrets()).account);
    await w.page.evaluate((v) => window.vxrMockScript.secret_set({ name: 'account', value: v }),
      JSON.stringify({ token: s.token, email: s.email }));
    await w.reload();
    await w.page.click('[data-view="book"]');
    await w.until(() => document.querySelectorAll('#ab-list li').length === 2);

    await w.page.locator('#ab-list li', { hasText: '123 456 789' }).locator('.edit').click();
    assert.equal(await w.page.isDisabled('#ab-quality'), true);
    assert.equal(await w.page.getAttribute('#ab-pw', 'readonly'), '');
    await w.page.fill('#ab-alias', 'renamed');
    await w.page.click('#ab-form button[type=submit]');
    await w.until(() => document.getElementById('ab-form').hidden);
    const e = [...svc.users.get('ala@example.com').entries.values()].find((x) => x.device_id === '123456789');
    assert.equal(e.alias, 'renamed');
    assert.equal(e.vault_blob, blob);

    await w.page.click('#ab-list li:has-text("222 333 444")');
    await w.until(() => window.vxrCalls('open_viewer').length === 1);
    assert.deepEqual((await w.calls('open_viewer')).map((a) => [a.target, a.password]), [['222333444', null]]);
    await new Promise((r) => setTimeout(r, 1100)); // the connect guard of one second
    await w.page.click('#ab-list li:has-text("renamed")');
    assert.equal(await w.visible('#ab-lock'), true);
    await w.page.fill('#ab-lock-pw', 'wrong password');
    await w.page.click('#ab-lock button[type=submit]');
    await w.waitText('#ab-lock-error', en('err.vault'));
    await w.page.fill('#ab-lock-pw', PASSWORD);
    await w.page.click('#ab-lock button[type=submit]');
    await w.until(() => window.vxrCalls('open_viewer').length === 2);
    const last = (await w.calls('open_viewer')).at(-1);
    assert.deepEqual([last.target, last.password, last.quality], ['123456789', 'secret pw', 'speed']);
  }));

  test('a broken entry stays listed and is sealed again with a new password; a stale save conflicts', () => withPage({}, async (w) => {
    await registerInPage(w);
    await w.page.click('[data-view="book"]');
    await w.until(() => !document.getElementById('ab-add').hidden);
    await w.page.click('#ab-add');
    await w.page.type('#ab-id', '123456789');
    await w.page.fill('#ab-pw', 'old');
    await w.page.click('#ab-form button[type=submit]');
    await w.until(() => document.querySelectorAll('#ab-list li').length === 1);
    const e = [...svc.users.get('ala@example.com').entries.values()][0];
    e.vault_blob = e.vault_blob.slice(0, -2) + (e.vault_blob.endsWith('AA') ? 'BA' : 'AA');
    await w.page.click('[data-view="home"]');
    await w.page.click('[data-view="book"]');
    await w.until((t) => document.querySelector('#ab-list li')?.textContent.includes(t), 20000, en('ab.broken'));
    await w.page.click('#ab-list li .edit');
    await w.page.fill('#ab-pw', 'new one');
    e.version += 1; // another computer saved meanwhile
    await w.page.click('#ab-form button[type=submit]');
    await w.waitText('#ab-error', en('err.conflict'));
    e.version -= 1;
    await w.page.click('#ab-form button[type=submit]');
    await w.until(() => document.getElementById('ab-form').hidden);
    // The broken row shows a '·' too: wait for the row sealed again, which
    // on a busy machine comes a while after the form closes.
    await w.until((t) => document.querySelector('#ab-list li')?.textContent.includes(t), 20000, en('ab.has_pw'));
    assert.match(await w.text('#ab-list li'), new RegExp(en('ab.has_pw')));
  }));
});

describe('the keyboard in the account and the address book', () => {
  test('Tab reaches every group, entry and control; Enter connects, Space picks a group, Escape closes the entry form', () => withPage({}, async (w) => {
    await registerInPage(w);
    const account = await keyboardFaults(w.page, { where: 'account: ' });
    await w.page.click('[data-view="book"]');
    await w.until(() => !document.getElementById('ab-add').hidden);
    await w.page.click('#ab-group-add');
    await w.page.keyboard.type('Biuro');
    await w.page.keyboard.press('Enter');
    for (const [id, alias, group] of [['123456789', 'Serwer w piwnicy', 'Biuro'], ['987654321', 'Laptop', '']]) {
      await w.page.click('#ab-add');
      await w.page.fill('#ab-alias', alias);
      await w.page.type('#ab-id', id);
      await w.page.selectOption('#ab-group', group === '' ? { index: 0 } : { label: group });
      await w.page.click('#ab-form button[type=submit]');
      await w.until(() => document.getElementById('ab-form').hidden);
    }
    await w.page.click('#ab-groups li[data-kind="all"]');
    await w.until(() => document.querySelectorAll('#ab-list .tile').length === 2);
    const book = await keyboardFaults(w.page, { extra: ['#ab-list .tile', '#ab-groups li'], where: 'book: ' });
    await shot(w.page, 'book-keyboard');
    assert.deepEqual([...account.faults, ...book.faults], []);

    await w.page.focus('#ab-groups li[data-name="Biuro"]');
    await w.page.keyboard.press('Space');
    await w.until(() => document.querySelectorAll('#ab-list .tile').length === 1);
    assert.equal(await w.page.evaluate(() => document.activeElement.dataset.name), 'Biuro', 'the focus stays on the group');
    await w.page.focus('#ab-list .tile');
    await w.page.keyboard.press('Enter');
    assert.deepEqual((await w.calls('open_viewer')).map((a) => a.target), ['123456789']);

    await w.page.focus('#ab-list .tile .edit');
    await w.page.keyboard.press('Enter');
    await w.until(() => !document.getElementById('ab-form').hidden);
    await w.page.keyboard.press('Escape');
    assert.equal(await w.visible('#ab-form'), false, 'Escape closes the entry form');
  }));
});

describe('own devices on the home view', () => {
  test('suggestions with names from the devices and (unlocked) the book, dismiss, hidden by a favourite, loaded at start', () => withPage({}, async (w) => {
    await registerInPage(w);
    await w.page.click('[data-view="book"]');
    await w.until(() => !document.getElementById('ab-add').hidden);
    await w.page.click('#ab-add');
    await w.page.type('#ab-id', '777888999');
    await w.page.fill('#ab-alias', 'Lab');
    await w.page.click('#ab-form button[type=submit]');
    await w.until(() => document.querySelectorAll('#ab-list li').length === 1);
    const user = svc.users.get('ala@example.com');
    user.devices.push({ id: '444555666', name: 'Laptop', online: false, trusted_for_owner: true },
      { id: '777888999', name: '', online: true, trusted_for_owner: true });
    const tiles = () => w.page.evaluate(() => [...document.querySelectorAll('#fav-list .tile')].map((t) => [
      t.dataset.kind, t.dataset.target, t.querySelector('.id').textContent, t.querySelector('.sub').textContent]));
    // Nothing is loaded again before the next start.
    await w.page.click('[data-view="home"]');
    assert.deepEqual(await tiles(), []);

    await w.reload();
    await w.until(() => document.querySelectorAll('#fav-list .tile').length === 2);
    assert.deepEqual(await tiles(), [
      ['suggestion', '444555666', 'Laptop', `444 555 666 · ${en('tile.my_computer')}`],
      ['suggestion', '777888999', 'Lab', `777 888 999 · ${en('tile.my_computer')}`],
    ]);
    assert.equal(await w.visible('#fav-empty'), false);
    await w.page.click('#fav-list .tile[data-target="444555666"] .remove');
    assert.deepEqual((await tiles()).map((t) => t[1]), ['777888999']);
    assert.deepEqual(await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.suggestDismissed'))), ['444555666']);

    // Locked, the book gives no names; a dismissed suggestion stays away.
    const s = JSON.parse((await w.secrets()).account);
    await w.page.evaluate((v) => window.vxrMockScript.secret_set({ name: 'account', value: v }),
      JSON.stringify({ token: s.token, email: s.email }));
    await w.reload();
    await w.until(() => document.querySelectorAll('#fav-list .tile').length === 1);
    assert.deepEqual(await tiles(), [['suggestion', '777888999', '777 888 999', en('tile.my_computer')]]);

    // A favourite hides the suggestions.
    await w.page.click('#fav-list .tile .star');
    assert.deepEqual((await tiles()).map((t) => t.slice(0, 2)), [['favourite', '777888999']]);
  }));
});

describe('remembered viewer passwords', () => {
  test('an ID updates its book entry keeping alias and quality; an alias and a locked session stay in the keychain only', () => withPage({}, async (w) => {
    await registerInPage(w);
    await w.page.click('[data-view="book"]');
    await w.until(() => !document.getElementById('ab-add').hidden);
    await w.page.click('#ab-add');
    await w.page.type('#ab-id', '123456789');
    await w.page.fill('#ab-alias', 'pc');
    await w.page.selectOption('#ab-quality', 'speed');
    await w.page.fill('#ab-pw', 'old');
    await w.page.click('#ab-form button[type=submit]');
    await w.until(() => document.querySelectorAll('#ab-list li').length === 1);
    const remember = (target, pw) => w.page.evaluate(async ([t, p]) => {
      const r = await import('/assets/remember.js');
      await r.rememberPassword(t, p);
    }, [target, pw]);
    const book = () => w.page.evaluate(async () => {
      const r = await import('/assets/remember.js');
      const s = r.createAccountSession();
      await s.restore();
      return (await s.book()).map((e) => [e.device_id, e.alias, e.password ?? null, e.quality ?? null]);
    });
    await remember('123456789', 'new');
    await remember('office.pc@qv', 'alias pw');
    assert.deepEqual(await book(), [['123456789', 'pc', 'new', 'speed']]);
    await remember('555666777', 'fresh');
    assert.deepEqual(await book(), [['555666777', '', 'fresh', null], ['123456789', 'pc', 'new', 'speed']]);
    const secrets = await w.secrets();
    const aliasName = await w.page.evaluate(async () => (await import('/assets/remember.js')).passwordSecretName('office.pc@qv'));
    assert.deepEqual([secrets.pw_123456789, secrets[aliasName]], ['new', 'alias pw']);

    const s = JSON.parse(secrets.account);
    await w.page.evaluate((v) => window.vxrMockScript.secret_set({ name: 'account', value: v }),
      JSON.stringify({ token: s.token, email: s.email }));
    const before = svc.requests.length;
    await remember('123456789', 'while locked');
    assert.equal(svc.requests.length, before);
    assert.equal((await w.secrets()).pw_123456789, 'while locked');
  }));
});

describe('in-page test service', () => {
  test('"vxr.api" = memory in a plain browser: register and turn on two-factor with its fixed code', () => withPage({ storage: { 'vxr.api': 'memory' } }, async (w) => {
    await registerInPage(w, 'ola@example.com');
    assert.equal(svc.requests.length, 0);
    await w.page.click('#acc-2fa-btn');
    await w.until(() => !document.getElementById('acc-2fa-form').hidden);
    assert.equal(await w.text('#acc-2fa-secret'), 'QMRN 4TLX W6ZU VAKF');
    assert.equal(await decodeQr(w, '#acc-2fa-qr'),
      'otpauth://totp/Vexlin%20Remote:ola%40example.com?secret=QMRN4TLXW6ZUVAKF&issuer=Vexlin%20Remote');
    await w.page.fill('#acc-2fa-code', '482915');
    await w.page.click('#acc-2fa-form button[type=submit]');
    await w.waitText('#acc-2fa-state', en('acc.twofa_on'));
  }));
});

// The page library in Debian's chromium: the browser host (MockHost), texts
// and languages across pages, toasts on the page clock, the shared style
// sheet, and the application side of the bridge against a stand-in channel
// client. Pages come from a static server on 127.0.0.1; one browser for all.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './page_suite.mjs';

const webRoot = fileURLToPath(new URL('../..', import.meta.url));
const pagesDir = fileURLToPath(new URL('pages/', import.meta.url));
const TEXTS = (await import('../../assets/texts.js')).TEXTS;
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

let server, browser, base;
const requests = [];

function serve() {
  return new Promise((resolve, reject) => {
    const s = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://x');
      requests.push(url.pathname);
      let file = url.pathname === '/qwebchannel.js'
        ? path.join(pagesDir, 'fake_qwebchannel.js')
        : path.join(webRoot, path.normalize(decodeURIComponent(url.pathname)));
      if (!file.startsWith(webRoot) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        // pages that other pages open (viewer.html, accept.html, ./) get a stand-in, so their address can be read
        if (/(\.html|\/)$/.test(url.pathname)) res.writeHead(200, { 'content-type': TYPES['.html'] }).end('<!doctype html><title>stand-in</title>');
        else res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
      fs.createReadStream(file).pipe(res);
    });
    s.once('error', reject).listen(0, '127.0.0.1', () => resolve(s));
  });
}

before(async () => {
  server = await serve();
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser(['--headless', '--disable-component-update', '--disable-sync', '--disable-default-apps']);
});

after(async () => {
  await browser?.close();
  server?.close();
});

async function open(context, page = 'lib.html', query = '') {
  const p = await context.newPage();
  p.on('pageerror', (e) => process.stderr.write(`[page error] ${e}\n`));
  await p.goto(`${base}/tests/browser/pages/${page}${query}`);
  await p.waitForFunction(() => window.uiReady === true);
  return p;
}

// The page's clock, stopped: time moves only by runFor.
async function pauseClock(p) {
  await p.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
  await p.clock.pauseAt(new Date('2026-01-01T00:01:00Z'));
}

// A fresh browser profile (own local storage) per test.
async function withContext(fn, options = {}) {
  const context = await browser.newContext(options);
  try {
    await fn(context);
  } finally {
    await context.close();
  }
}

describe('browser host', () => {
  test('configuration: created on first use, kept while valid, replaced when damaged', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const view = await p.evaluate(() => window.ui.HostBridge.getConfig());
    assert.deepEqual(view, {
      device_id: null, name: 'Web', has_password: false, signal_url: view.signal_url, force_relay: false,
      scam_warning_seen: false, mock: true, autostart: false, autostart_available: false,
      allow_own_devices: true, allow_own_device_files: false,
    });
    assert.match(view.signal_url, /^wss:\/\/[^/]+\/ws$/);
    const stored = await p.evaluate(() => JSON.parse(localStorage.getItem('vxr.dev.config')));
    assert.match(stored.key, /^[0-9a-f]{64}$/);

    await p.evaluate(() => window.ui.HostBridge.saveViewerId('123456789'));
    const again = await p.evaluate(() => JSON.parse(localStorage.getItem('vxr.dev.config')));
    assert.equal(again.key, stored.key);
    assert.equal(again.device_id, '123456789');

    for (const damage of ['{not json', '{"device_id":"123456789","key":""}', '{"device_id":"123456789"}', '[1,2]', 'null']) {
      const after = await p.evaluate(async (d) => {
        localStorage.setItem('vxr.dev.config', d);
        const v = await window.ui.HostBridge.getConfig();
        return { v, stored: JSON.parse(localStorage.getItem('vxr.dev.config')) };
      }, damage);
      assert.equal(after.v.device_id, null, damage);
      assert.match(after.stored.key, /^[0-9a-f]{64}$/, damage);
      assert.notEqual(after.stored.key, stored.key, damage);
    }
  }));

  test('set_config copies the patch; status and identity follow the stored configuration', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(async () => {
      const b = window.ui.HostBridge;
      const before = await b.getStatus();
      const patched = await b.setConfig({ name: 'Laptop', force_relay: true });
      await b.saveViewerId('555666777');
      return { before, patched, status: await b.getStatus(), identity: await b.viewerIdentity(),
        key: JSON.parse(localStorage.getItem('vxr.dev.config')).key, perms: await b.osPermissions(),
        other: await window.ui.invokeCommand('no_such_command', { x: 1 }) };
    });
    assert.deepEqual(r.before, { state: 'connecting' });
    assert.equal(r.patched.name, 'Laptop');
    assert.equal(r.patched.force_relay, true);
    assert.equal('key' in r.patched, false);
    assert.deepEqual(r.status, { state: 'online', id: '555666777' });
    assert.deepEqual(r.identity, { id: '555666777', key: r.key, name: 'Laptop', signal_url: r.patched.signal_url, force_relay: true });
    assert.deepEqual(r.perms, { screen_recording: false, accessibility: true });
    assert.equal(r.other, undefined);
  }));

  test('password: short ones refused, empty and null clear it, only the flag is stored', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(async () => {
      const b = window.ui.HostBridge;
      const out = {};
      out.short = await b.setPassword('1234567').then(() => 'resolved', (e) => e);
      out.afterShort = (await b.getConfig()).has_password;
      await b.setPassword('12345678');
      out.set = (await b.getConfig()).has_password;
      out.stored = localStorage.getItem('vxr.dev.config');
      await b.setPassword('');
      out.empty = (await b.getConfig()).has_password;
      await b.setPassword('zażółć gęślą');
      await b.setPassword(null);
      out.nul = (await b.getConfig()).has_password;
      return out;
    });
    assert.equal(r.short, 'err.password_short');
    assert.equal(r.afterShort, false);
    assert.equal(r.set, true);
    assert.ok(!r.stored.includes('12345678'));
    assert.equal(r.empty, false);
    assert.equal(r.nul, false);
  }));

  test('get_session reads the page address', () => withContext(async (ctx) => {
    const p = await open(ctx, 'lib.html', '?session=s9&from_id=111222333&from_name=Ewa%20%26%20Jan&message=Cze%C5%9B%C4%87&invite=1');
    const r = await p.evaluate(async () => ({ s: await window.ui.HostBridge.getSession('s9'), now: Math.floor(Date.now() / 1000) }));
    const { created_at, ...invite } = r.s.via_invite;
    assert.ok(Math.abs(r.now - 600 - created_at) <= 2);
    assert.deepEqual(invite, { session_limit_secs: 3600, input: false, clipboard: true, note: 'Pomoc z drukarką' });
    assert.deepEqual({ ...r.s, via_invite: null }, {
      session: 's9', from_id: '111222333', from_name: 'Ewa & Jan', from_alias: null, alias_changed_recently: false,
      message: 'Cześć', via_invite: null, active: false, perm: null, access: null,
    });
    assert.deepEqual(Object.keys(r.s), ['session', 'from_id', 'from_name', 'from_alias', 'alias_changed_recently',
      'message', 'via_invite', 'active', 'perm', 'access']);

    const q = await open(ctx, 'lib.html', '?invite=');
    const d = await q.evaluate(() => window.ui.HostBridge.getSession('x'));
    assert.equal(d.from_id, '987654321');
    assert.equal(typeof d.from_name, 'string');
    assert.ok(d.from_name.length > 0);
    assert.equal(d.message, null);
    assert.equal(d.via_invite, null);
  }));

  test('events arrive on a later turn, also to a handler registered in the same turn', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(async () => {
      const b = window.ui.HostBridge;
      const got = [];
      // The host's events go out on timers set during its calls: a timer set
      // after a call runs after them.
      const afterEvents = () => new Promise((r) => setTimeout(r, 0));
      const accepted = b.accept('s1', { input: true, clipboard: true });
      const unsubscribe = window.ui.onHostEvent((e) => got.push(e));
      const sync = got.length;
      await accepted;
      await afterEvents();
      await b.reject('s2');
      await b.end('s3');
      await afterEvents();
      (await unsubscribe)();
      await b.end('s4');
      await afterEvents();
      return { sync, got, seen: (await b.getConfig()).scam_warning_seen, name: window.ui.MockHost.callerName };
    });
    assert.equal(r.sync, 0);
    assert.deepEqual(r.got, [
      { type: 'session_started', session: 's1', from_name: r.name },
      { type: 'session_ended', session: 's2', reason: 'rejected' },
      { type: 'session_ended', session: 's3', reason: 'closed' },
    ]);
    assert.equal(r.seen, true);
  }));

  test('send_chat answers about 600 ms later', () => withContext(async (ctx) => {
    const p = await open(ctx);
    await pauseClock(p);
    await p.evaluate(() => {
      window.chats = [];
      window.ui.onHostEvent((e) => window.chats.push(e));
      window.ui.HostBridge.sendChat('s1', 'Dzień dobry');
    });
    await p.clock.runFor(590);
    assert.deepEqual(await p.evaluate(() => window.chats), []);
    await p.clock.runFor(20);
    assert.deepEqual(await p.evaluate(() => window.chats), [{ type: 'chat', session: 's1', text: 'Odebrano: Dzień dobry' }]);
  }));

  test('open_viewer and mock_incoming open the right addresses', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const opened = async (fn, arg) => {
      const [page] = await Promise.all([ctx.waitForEvent('page'), p.evaluate(fn, arg)]);
      await page.waitForURL((u) => u.pathname.endsWith('.html'), { waitUntil: 'commit' });
      const url = new URL(page.url());
      await page.close();
      return url;
    };
    let u = await opened(() => window.ui.HostBridge.openViewer('office@qv', 'secret', 'best', 'hello'));
    assert.equal(u.pathname, '/tests/browser/pages/viewer.html');
    assert.deepEqual([...u.searchParams], [['target', 'office@qv'], ['q', 'best']]);
    assert.ok(!u.href.includes('secret') && !u.href.includes('hello'));

    u = await opened(() => window.ui.HostBridge.openViewer('a&q=speed#x'));
    assert.deepEqual([...u.searchParams], [['target', 'a&q=speed#x']]);

    const before = Date.now();
    u = await opened(() => window.ui.HostBridge.mockIncoming('123 456&789', 'Jan & Ewa?#'));
    assert.equal(u.pathname, '/tests/browser/pages/accept.html');
    const q = Object.fromEntries(u.searchParams);
    assert.deepEqual(Object.keys(q), ['session', 'from_id', 'from_name']);
    assert.match(q.session, /^dev-\d+$/);
    assert.ok(Number(q.session.slice(4)) >= before - 1000);
    assert.equal(q.from_id, '123 456&789');
    assert.equal(q.from_name, 'Jan & Ewa?#');
  }));

  test('secrets live in memory only', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(async () => {
      const b = window.ui.HostBridge;
      const none = await b.secretGet('account');
      await b.secretSet('account', 'tajne-123');
      await b.secretSet('pw_office_qv', 'hasło');
      const held = await b.secretGet('account');
      await b.secretDel('pw_office_qv');
      await b.secretDel('never_set');
      return { none, held, deleted: await b.secretGet('pw_office_qv'),
        storage: JSON.stringify(Object.fromEntries(Object.entries(localStorage))) };
    });
    assert.deepEqual([r.none, r.held, r.deleted], [null, 'tajne-123', null]);
    assert.ok(!r.storage.includes('tajne-123'));
    await p.reload();
    await p.waitForFunction(() => window.uiReady === true);
    assert.equal(await p.evaluate(() => window.ui.HostBridge.secretGet('account')), null);
  }));

  test('clipboard and the log through the browser', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const logs = [];
    p.on('console', (m) => logs.push([m.type(), m.text()]));
    const r = await p.evaluate(async () => {
      const b = window.ui.HostBridge;
      await b.debugLog('sygnalizacja: test');
      await b.clipWrite('z przeglądarki');
      return { read: await b.clipRead(), pw: await b.takeViewerPassword(), msg: await b.takeViewerMessage() };
    });
    assert.equal(r.read, 'z przeglądarki');
    assert.equal(r.pw, null);
    assert.equal(r.msg, null);
    assert.deepEqual(logs.find(([, t]) => t === 'sygnalizacja: test'), ['debug', 'sygnalizacja: test']);
  }, { permissions: ['clipboard-read', 'clipboard-write'] }));

  test('a refused clipboard reads as null and a refused write is ignored', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(async () => {
      navigator.clipboard.readText = () => Promise.reject(new Error('denied'));
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      return { read: await window.ui.HostBridge.clipRead(), write: await window.ui.HostBridge.clipWrite('x') };
    });
    assert.deepEqual(r, { read: null, write: undefined });
  }));
});

describe('texts and languages', () => {
  test('applyTexts fills text, placeholder, title and accessible label and fires vxr-lang', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(() => {
      const before = window.langEvents;
      window.ui.setLanguage('de');
      const read = () => ({
        lang: document.documentElement.lang,
        text: document.getElementById('t-text').textContent,
        ph: document.getElementById('t-ph').placeholder,
        title: document.getElementById('t-title').title,
        aria: document.getElementById('t-title').getAttribute('aria-label'),
        missing: document.getElementById('t-missing').textContent,
      });
      const de = read();
      window.ui.setLanguage('uk');
      return { de, uk: read(), events: window.langEvents - before, stored: localStorage.getItem('vxr.lang'), choice: window.ui.languageChoice() };
    });
    assert.deepEqual(r.de, { lang: 'de', text: TEXTS.de['settings.title'], ph: TEXTS.de['home.target_ph'],
      title: TEXTS.de['tile.dismiss'], aria: TEXTS.de['chat.close'], missing: 'no.such_key' });
    assert.deepEqual(r.uk, { lang: 'uk', text: TEXTS.uk['settings.title'], ph: TEXTS.uk['home.target_ph'],
      title: TEXTS.uk['tile.dismiss'], aria: TEXTS.uk['chat.close'], missing: 'no.such_key' });
    assert.equal(r.events, 2);
    assert.equal(r.stored, 'uk');
    assert.equal(r.choice, 'uk');
  }));

  test('a language set in one page redraws another page of the same origin; auto removes the choice', () => withContext(async (ctx) => {
    const a = await open(ctx);
    const b = await open(ctx);
    await b.evaluate(() => window.ui.applyTexts());
    const eventsBefore = await b.evaluate(() => window.langEvents);
    await a.evaluate(() => window.ui.setLanguage('pl'));
    await b.waitForFunction(() => window.ui.currentLanguage() === 'pl');
    assert.equal(await b.evaluate(() => document.getElementById('t-text').textContent), TEXTS.pl['settings.title']);
    assert.equal(await b.evaluate(() => document.documentElement.lang), 'pl');
    assert.ok((await b.evaluate(() => window.langEvents)) > eventsBefore);

    await a.evaluate(() => window.ui.setLanguage('auto'));
    assert.equal(await a.evaluate(() => localStorage.getItem('vxr.lang')), null);
    assert.equal(await a.evaluate(() => window.ui.languageChoice()), 'auto');
    // the browser here prefers German
    await b.waitForFunction(() => window.ui.currentLanguage() === 'de');
    assert.equal(await b.evaluate(() => document.getElementById('t-text').textContent), TEXTS.de['settings.title']);
    assert.equal(await a.evaluate(() => window.ui.tr('xfer.files', { n: 3 })), TEXTS.de['xfer.files'].replace('{n}', '3'));
  }, { locale: 'de-AT' }));

  test('the browser language decides at load when nothing is stored', () => withContext(async (ctx) => {
    const p = await open(ctx);
    assert.equal(await p.evaluate(() => window.ui.currentLanguage()), 'uk');
    assert.equal(await p.evaluate(() => window.ui.errorText('err.server_url')), TEXTS.uk['err.server_url']);
    assert.equal(await p.evaluate(() => window.ui.errorText(new Error('perm.need_confirm'))), TEXTS.uk['err.unknown']);
  }, { locale: 'uk-UA' }));
});

describe('toast', () => {
  test('one timer: a second toast within 1800 ms stays a full 1800 ms', () => withContext(async (ctx) => {
    const p = await open(ctx);
    await pauseClock(p);
    const state = () => p.evaluate(() => {
      const t = document.getElementById('toast');
      return [t.textContent, t.classList.contains('show')];
    });
    await p.evaluate(() => window.ui.toast('pierwszy'));
    assert.deepEqual(await state(), ['pierwszy', true]);
    await p.clock.runFor(1000);
    await p.evaluate(() => window.ui.toast('drugi'));
    await p.clock.runFor(1790);
    assert.deepEqual(await state(), ['drugi', true]);
    await p.clock.runFor(20);
    assert.deepEqual(await state(), ['drugi', false]);
  }));

  test('a page without a toast element is left alone', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(() => {
      document.getElementById('toast').remove();
      window.ui.toast('nic');
      return document.body.textContent.includes('nic');
    });
    assert.equal(r, false);
  }));
});

describe('style sheet', () => {
  const LIGHT = { '--bg': '#f5f7fb', '--panel': '#ffffff', '--panel-2': '#eef2f8', '--text': '#0f172a', '--muted': '#64748b',
    '--border': '#dde3ec', '--accent': '#2563eb', '--accent-text': '#ffffff', '--accent-soft': '#e0eaff', '--danger': '#dc2626',
    '--ok': '#16a34a', '--warn': '#d97706', '--warn-soft': '#fff4e0' };
  const DARK = { '--bg': '#0d1117', '--panel': '#161b22', '--panel-2': '#1f2630', '--text': '#e6edf3', '--muted': '#8b949e',
    '--border': '#2a323d', '--accent': '#3b82f6', '--accent-text': '#ffffff', '--accent-soft': '#1b2a45', '--danger': '#f05252',
    '--ok': '#3fb950', '--warn': '#e3a008', '--warn-soft': '#3a2c10' };
  const vars = (p, names) => p.evaluate((names) => {
    const cs = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]));
  }, names);

  for (const [scheme, want] of [['light', LIGHT], ['dark', DARK]]) {
    test(`${scheme} colour scheme gives the ${scheme} variables`, () => withContext(async (ctx) => {
      const p = await open(ctx);
      await p.emulateMedia({ colorScheme: scheme });
      assert.deepEqual(await vars(p, Object.keys(want)), want);
      const bg = await p.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, scheme === 'dark' ? 'rgb(13, 17, 23)' : 'rgb(245, 247, 251)');
    }));
  }

  test('the hidden attribute hides elements styled as flex', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(() => {
      const d = (id) => getComputedStyle(document.getElementById(id)).display;
      const out = { flex: d('t-flex'), inline: d('t-inline') };
      document.getElementById('t-flex').hidden = false;
      out.shown = d('t-flex');
      return out;
    });
    assert.deepEqual(r, { flex: 'none', inline: 'none', shown: 'flex' });
  }));
});

describe('inside the application (stand-in channel client)', () => {
  test('isApp, one channel, the call envelope and every answer form', () => withContext(async (ctx) => {
    const p = await open(ctx, 'app.html');
    // a result of bytes: the page fetches it over the raw route with its token
    const fetched = [];
    await p.route('**/raw/**', (route) => {
      fetched.push(new URL(route.request().url()).pathname + new URL(route.request().url()).search);
      return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: Buffer.from([0, 1, 254, 255]) });
    });
    const r = await p.evaluate(async () => {
      window.__onInvoke = (id, name, argsJson) => {
        const replies = {
          get_config: JSON.stringify({ ok: { mock: false, name: 'Host' } }),
          secret_get: JSON.stringify({ ok: null }),
          'raw.token': JSON.stringify({ ok: 'T0' }),
          clipx_image_get: JSON.stringify({ raw: id }),
          set_config: JSON.stringify({ err: 'err.name_length' }),
          nope: JSON.stringify({ err: 'Command nope not found' }),
        };
        setTimeout(() => window.__bridge.answered.emit(id, replies[name] ?? JSON.stringify({ ok: null })), 0);
      };
      const ui = window.ui;
      const out = { isApp: ui.isApp };
      out.config = await ui.HostBridge.getConfig();
      out.secret = await ui.HostBridge.secretGet('account');
      const bytes = await ui.invokeCommand('clipx_image_get');
      out.bytesType = Object.prototype.toString.call(bytes);
      out.bytes = [...new Uint8Array(bytes)];
      out.err = await ui.HostBridge.setConfig({ name: '' }).catch((e) => e);
      out.nope = await ui.invokeCommand('nope', {}).catch((e) => e);
      out.errorText = ui.errorText(out.nope);
      out.channels = window.__channelsMade;
      out.calls = window.__bridgeCalls;
      return out;
    });
    assert.equal(r.isApp, true);
    assert.deepEqual(r.config, { mock: false, name: 'Host' });
    assert.equal(r.secret, null);
    assert.equal(r.bytesType, '[object ArrayBuffer]');
    assert.deepEqual(r.bytes, [0, 1, 254, 255]);
    assert.equal(r.err, 'err.name_length');
    assert.equal(r.nope, 'Command nope not found');
    assert.equal(r.errorText, TEXTS.en['err.unknown']);
    assert.equal(r.channels, 1);
    const imageCall = r.calls.find((c) => c.name === 'clipx_image_get').id;
    assert.deepEqual(fetched, [`/raw/T0/result?call=${imageCall}&n=0`]);
    assert.deepEqual(r.calls.filter((c) => c.name !== 'raw.token').map((c) => [c.name, c.args]), [
      ['get_config', {}], ['secret_get', { name: 'account' }], ['clipx_image_get', {}],
      ['set_config', { patch: { name: '' } }], ['nope', {}],
    ]);
    assert.equal(new Set(r.calls.map((c) => c.id)).size, r.calls.length);
  }));

  test('raw requests: one token for the page, numbered in the order made, a failure as its text', () => withContext(async (ctx) => {
    const p = await open(ctx, 'app.html');
    const seen = [];
    await p.route('**/raw/**', (route) => {
      const url = new URL(route.request().url());
      seen.push(url.pathname + url.search);
      // the second request is answered first, as the engine may do
      const wait = url.searchParams.get('n') === '0' ? 50 : 0;
      setTimeout(() => (url.searchParams.get('offset') === '99'
        ? route.fulfill({ status: 200, contentType: 'text/plain', body: 'read_error' })
        : route.fulfill({ status: 200, contentType: 'application/octet-stream', body: Buffer.from([Number(url.searchParams.get('n'))]) })), wait);
    });
    const r = await p.evaluate(async () => {
      window.__onInvoke = (id, name) => {
        const reply = name === 'raw.token' ? { ok: 'T1' } : { raw: id };
        setTimeout(() => window.__bridge.answered.emit(id, JSON.stringify(reply)), 0);
      };
      const { readRaw } = await import('/assets/page_bytes.js');
      const got = await Promise.all([
        readRaw('clipx_read', { i: 0, offset: 0, count: 2 }),
        window.ui.invokeCommand('clipx_image_get'),
        readRaw('clipx_read', { i: 0, offset: 99 }).catch((e) => e.message),
      ]);
      return { got: got.map((g) => (typeof g === 'string' ? g : [...new Uint8Array(g)])), tokens: window.__bridgeCalls.filter((c) => c.name === 'raw.token').length };
    });
    assert.equal(r.tokens, 1);
    assert.deepEqual(r.got, [[0], [2], 'read_error']);
    const image = seen.find((u) => u.includes('/result'));
    assert.deepEqual(seen.filter((u) => u !== image).sort(), ['/raw/T1/clipx_read?i=0&offset=0&count=2&n=0', '/raw/T1/clipx_read?i=0&offset=99&n=1']);
    assert.match(image, /^\/raw\/T1\/result\?call=\d+&n=2$/);
  }));

  test('answers out of order reach their own calls', () => withContext(async (ctx) => {
    const p = await open(ctx, 'app.html');
    const r = await p.evaluate(async () => {
      const held = [];
      window.__onInvoke = (id, name, argsJson) => held.push([id, JSON.parse(argsJson).name]);
      const a = window.ui.HostBridge.secretGet('a');
      const b = window.ui.HostBridge.secretGet('b');
      while (held.length < 2) await new Promise((r) => setTimeout(r, 5));
      for (const [id, name] of held.reverse()) window.__bridge.answered.emit(id, JSON.stringify({ ok: `value ${name}` }));
      window.__bridge.answered.emit(9999, JSON.stringify({ ok: 'stray' }));
      return [await a, await b];
    });
    assert.deepEqual(r, ['value a', 'value b']);
  }));

  test('every HostBridge method sends its command with exactly its argument names', () => withContext(async (ctx) => {
    const p = await open(ctx, 'app.html');
    const calls = await p.evaluate(async () => {
      window.__onInvoke = (id) => setTimeout(() => window.__bridge.answered.emit(id, '{"ok":null}'), 0);
      const b = window.ui.HostBridge;
      const perm = { input: true, clipboard: false };
      await b.getConfig(); await b.setConfig({ name: 'N' }); await b.setPassword(null); await b.getStatus();
      await b.getSession('s'); await b.accept('s', perm); await b.reject('s'); await b.end('s');
      await b.setPermission('s', 'input', true, false); await b.sendChat('s', 'hi'); await b.viewerIdentity();
      await b.openViewer('123456789'); await b.openViewer('office@qv', 'pw', 'best', 'msg');
      await b.setAutostart(true); await b.secretGet('n'); await b.secretSet('n', 'v'); await b.secretDel('n');
      await b.debugLog('m'); await b.takeViewerPassword(); await b.takeViewerMessage(); await b.disableInputGuard('s');
      await b.cancelTransfer('s', 4); await b.answerFileRequest('s', 5, false); await b.osPermissions();
      await b.openOsSettings('accessibility'); await b.clipRead(); await b.clipWrite('t'); await b.mockIncoming('987654321', 'Ann');
      await b.saveViewerId('123456789');
      return { calls: window.__bridgeCalls.map((c) => [c.name, c.args]), methods: Object.keys(b).length };
    });
    assert.equal(calls.methods, 28);
    assert.deepEqual(calls.calls, [
      ['get_config', {}], ['set_config', { patch: { name: 'N' } }], ['set_password', { password: null }], ['get_status', {}],
      ['get_session', { session: 's' }], ['accept', { session: 's', perm: { input: true, clipboard: false } }],
      ['reject', { session: 's' }], ['end', { session: 's' }],
      ['set_permission', { session: 's', name: 'input', value: true, confirmed: false }], ['send_chat', { session: 's', text: 'hi' }],
      ['viewer_identity', {}],
      ['open_viewer', { target: '123456789', password: null, quality: null, message: null }],
      ['open_viewer', { target: 'office@qv', password: 'pw', quality: 'best', message: 'msg' }],
      ['set_autostart', { enabled: true }], ['secret_get', { name: 'n' }], ['secret_set', { name: 'n', value: 'v' }],
      ['secret_del', { name: 'n' }], ['debug_log', { msg: 'm' }], ['take_viewer_password', {}], ['take_viewer_message', {}],
      ['disable_input_guard', { session: 's' }], ['cancel_transfer', { session: 's', id: 4 }],
      ['answer_file_request', { session: 's', id: 5, allow: false }], ['os_permissions', {}],
      ['open_os_settings', { kind: 'accessibility' }], ['clip_read', {}], ['clip_write', { text: 't' }],
      ['mock_incoming', { fromId: '987654321', fromName: 'Ann' }], ['save_viewer_id', { id: '123456789' }],
    ]);
  }));

  test('a raw body is held for the native side, which takes exactly its bytes once; an answer lets go of one not taken', () => withContext(async (ctx) => {
    const p = await open(ctx, 'app.html');
    const got = await p.evaluate(async () => {
      window.__onInvoke = (id) => setTimeout(() => window.__bridge.answered.emit(id, '{"ok":null}'), 0);
      const big = new Uint8Array(100002).map((_, i) => (i * 7919) % 256);
      // short and long, an offset into a larger buffer, nothing at all
      const bodies = [0, 1, 2, 3, 99995].map((n) => big.subarray(7, 7 + n));
      for (const b of bodies) await window.ui.invokeCommand('clipx_recv_chunk', b, { args: { id: 3, i: 0 } });
      await window.ui.invokeCommand('clipx_image_set', bodies[3].slice().buffer);
      const calls = window.__bridgeCalls.map((c, k) => {
        const want = Array.from(k < bodies.length ? bodies[k] : bodies[3]);
        return { name: c.name, args: c.args, same: JSON.stringify(c.bytes) === JSON.stringify(want), again: window.__vxrTakeBody(c.id) };
      });
      window.__leaveBodies = true;
      await window.ui.invokeCommand('clipx_image_set', new Uint8Array([1, 2]));
      return { calls, left: window.__vxrTakeBody(window.__bridgeCalls.at(-1).id) };
    });
    assert.equal(got.calls.length, 6);
    for (const c of got.calls.slice(0, 5)) assert.deepEqual(c, { name: 'clipx_recv_chunk', args: { id: 3, i: 0 }, same: true, again: undefined });
    assert.deepEqual(got.calls[5], { name: 'clipx_image_set', args: {}, same: true, again: undefined });
    assert.equal(got.left, undefined, 'a body the native side did not take goes with its answer');
  }));

  test('events by name; each unsubscribe removes only its own listener', () => withContext(async (ctx) => {
    const p = await open(ctx, 'app.html');
    const r = await p.evaluate(async () => {
      const ui = window.ui;
      const got = { a: [], b: [], upd: [] };
      const offA = await ui.onHostEvent((e) => got.a.push(e));
      const same = (e) => got.b.push(e);
      const offB1 = await ui.onHostEvent(same);
      await ui.onHostEvent(same);
      await ui.listenEvent('update-state', (e) => got.upd.push(e));
      const emit = (name, payload) => window.__bridge.event.emit(name, JSON.stringify(payload));
      emit('host-event', { type: 'chat', session: 's', text: 'x' });
      emit('update-state', { state: 'idle' });
      emit('viewer-reopen', null);
      offA();
      offB1();
      emit('host-event', { type: 'session_ended', session: 's', reason: 'closed' });
      // a browser-only page event is not how events arrive inside the application
      window.dispatchEvent(new CustomEvent('vxr-host-event', { detail: { type: 'bogus' } }));
      return got;
    });
    assert.deepEqual(r.a, [{ type: 'chat', session: 's', text: 'x' }]);
    assert.deepEqual(r.b, [{ type: 'chat', session: 's', text: 'x' }, { type: 'chat', session: 's', text: 'x' },
      { type: 'session_ended', session: 's', reason: 'closed' }]);
    assert.deepEqual(r.upd, [{ state: 'idle' }]);
  }));

  test('window functions act on the calling window', () => withContext(async (ctx) => {
    const p = await open(ctx, 'app.html');
    const r = await p.evaluate(async () => {
      let full = false;
      window.__onInvoke = (id, name, argsJson) => {
        let ok = null;
        if (name === 'window.is_fullscreen') ok = full;
        if (name === 'window.set_fullscreen') full = JSON.parse(argsJson).fullscreen;
        setTimeout(() => window.__bridge.answered.emit(id, JSON.stringify({ ok })), 0);
      };
      const ui = window.ui;
      ui.setWindowTitle('123 456 789 - Orvane');
      ui.setWindowSize(440, 600);
      const first = await ui.toggleFullscreen();
      const second = await ui.toggleFullscreen();
      ui.closeWindow();
      // its call goes out once the bridge's promise settles, before any timer
      await new Promise((r) => setTimeout(r, 0));
      return { title: document.title, first, second, calls: window.__bridgeCalls.map((c) => [c.name, c.args]) };
    });
    assert.equal(r.title, '123 456 789 - Orvane');
    assert.deepEqual([r.first, r.second], [true, false]);
    assert.deepEqual(r.calls, [
      ['window.set_title', { title: '123 456 789 - Orvane' }], ['window.set_size', { width: 440, height: 600 }],
      ['window.is_fullscreen', {}], ['window.set_fullscreen', { fullscreen: true }],
      ['window.is_fullscreen', {}], ['window.set_fullscreen', { fullscreen: false }],
      ['window.close', {}],
    ]);
  }));
});

describe('loading modules', () => {
  test('dependencies are requested, the loader runs once, a failed loader may run again', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(async () => {
      let runs = 0;
      const loader = async () => { runs++; return { value: 7 }; };
      const [a, b] = await Promise.all([
        window.ui.loadModule(loader, ['/assets/ui.css?dep=1', '/assets/texts.js?dep=1']),
        window.ui.loadModule(loader, ['/assets/ui.css?dep=1']),
      ]);
      let fails = 0;
      const flaky = async () => { if (++fails === 1) throw new Error('offline'); return 'second time'; };
      const first = await window.ui.loadModule(flaky).catch((e) => e.message);
      const second = await window.ui.loadModule(flaky);
      const links = [...document.querySelectorAll('link[href*="dep=1"]')].map((l) => [l.rel, new URL(l.href).pathname]);
      return { same: a === b, value: a.value, runs, first, second, links };
    });
    assert.deepEqual(r, { same: true, value: 7, runs: 1, first: 'offline', second: 'second time',
      links: [['stylesheet', '/assets/ui.css'], ['modulepreload', '/assets/texts.js']] });
  }));

  test('a plain browser never loads the channel client; an application page loads it once', () => withContext(async (ctx) => {
    const count = () => requests.filter((r) => r === '/qwebchannel.js').length;
    const before = count();
    const p = await open(ctx);
    await p.evaluate(async () => {
      await window.ui.HostBridge.getConfig();
      await window.ui.onHostEvent(() => {});
      await window.ui.listenEvent('update-state', () => {});
      window.ui.setWindowTitle('x');
    });
    assert.equal(count(), before);
    const a = await open(ctx, 'app.html');
    await a.evaluate(async () => {
      window.__onInvoke = (id) => setTimeout(() => window.__bridge.answered.emit(id, '{"ok":null}'), 0);
      await Promise.all([window.ui.HostBridge.getStatus(), window.ui.onHostEvent(() => {}), window.ui.HostBridge.getConfig()]);
    });
    assert.equal(count(), before + 1);
  }));
});

describe('window functions in a browser', () => {
  test('title, size and full screen without the application', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const r = await p.evaluate(async () => {
      window.ui.setWindowTitle('Tytuł');
      window.ui.setWindowSize(10, 10);
      return { title: document.title, width: window.innerWidth };
    });
    assert.equal(r.title, 'Tytuł');
    assert.ok(r.width > 10);
  }));

  test('closeWindow closes a tab another page opened, else goes to ./', () => withContext(async (ctx) => {
    const p = await open(ctx);
    const [child] = await Promise.all([ctx.waitForEvent('page'), p.evaluate(() => { window.open('lib.html?child=1'); })]);
    await child.waitForFunction(() => window.uiReady === true);
    const closed = child.waitForEvent('close');
    await child.evaluate(() => window.ui.closeWindow());
    await closed;
    await Promise.all([p.waitForURL(`${base}/tests/browser/pages/`, { waitUntil: 'commit' }), p.evaluate(() => window.ui.closeWindow())]);
  }));
});

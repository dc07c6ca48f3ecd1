// The main window page in headless Debian chromium against MockHost (a test
// script answers the commands) and a scripted account service that the page
// server answers on the page's own origin under /api. Timers run on the
// page clock.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { TEXTS } from '../../assets/texts.js';
import { en, openPageSuite, pausedContext, mockHostScript, pageDriver } from './page_suite.mjs';
import { keyboardFaults, shot } from './keyboard.mjs';

const NOW = new Date('2026-12-15T12:00:00Z');
const OWN_ID = '111222333';
// The version the page is built with here, one its sources do not hold.
const BUILD_VERSION = '7.8.9-build';

// ---- page server with the scripted account service ----

let suite;
let origin;
let browser;
const api = { requests: [], answers: {} };

// The account service on the page's own origin: /api/<route> answers from
// api.answers (a list is used up one item a request; {hang} never answers,
// {drop} closes the connection unanswered).
function accountRoute(req, res, url) {
  const urlPath = decodeURIComponent(url.pathname);
  if (urlPath === '/qwebchannel.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' }).end(APP_CHANNEL);
    return true;
  }
  if (!urlPath.startsWith('/api/')) return false;
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const route = `${req.method} ${urlPath.slice(4)}`;
    api.requests.push({ route, query: Object.fromEntries(url.searchParams), body: body ? JSON.parse(body) : null });
    let a = api.answers[route];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    if (!a) a = { status: 404, body: {} };
    if (a.hang) return;
    if (a.drop) {
      req.socket.destroy();
      return;
    }
    res.writeHead(a.status, { 'content-type': 'application/json' }).end(JSON.stringify(a.body));
  });
  return true;
}

before(async () => {
  // the page as the application gets it: one bundle with its packages
  suite = await openPageSuite({ page: 'index.html', entries: ['assets/main.js'], route: accountRoute, version: BUILD_VERSION });
  ({ origin, browser } = suite);
});

after(() => suite?.close());

// The commands MockHost answers on this page.
const COMMANDS = ['get_config', 'get_status', 'open_viewer', 'clip_write', 'secret_get', 'secret_del',
  'viewer_identity', 'os_permissions', 'set_config', 'set_password', 'set_autostart', 'mock_incoming', 'open_os_settings'];

async function open({ answers = {}, storage = {}, service = {}, look = {} } = {}) {
  api.requests = [];
  api.answers = { ...service };
  const context = await pausedContext(browser, NOW, look);
  const full = {
    get_config: { value: { device_id: OWN_ID, name: 'Office', mock: true, has_password: false } },
    get_status: { value: { state: 'online', id: OWN_ID, alias: 'mine@qv' } },
    ...answers,
  };
  await context.addInitScript(mockHostScript, { commands: COMMANDS, answers: full, storage: { 'vxr.api': `${origin}/api`, ...storage } });
  await context.addInitScript(countRequests);
  const page = await context.newPage();
  await page.goto(`${origin}/index.html`);
  const w = pageDriver(page, context);
  await w.until(() => document.body.dataset.ready === '1');
  return w;
}

// The page's requests to the account service, counted as they start and as
// their answers have been read (what the page does with an answer follows in
// the same turn), and the marks another window writes (a storage event comes
// after those of that window's earlier writes).
function countRequests() {
  const fetches = { started: 0, read: 0 };
  window.vxrFetches = fetches;
  const pageFetch = window.fetch.bind(window);
  window.fetch = (...args) => {
    fetches.started++;
    return pageFetch(...args).then((res) => {
      const text = res.text.bind(res);
      res.text = () => text().finally(() => { fetches.read++; });
      return res;
    }, (e) => {
      fetches.read++;
      throw e;
    });
  };
  window.vxrMarks = [];
  window.addEventListener('storage', (e) => { if (e.key === 'vxr.test-mark') window.vxrMarks.push(e.newValue); });
}

// Qt's channel client for the page as inside the application: one bridge
// object whose calls go to window.__onInvoke.
const APP_CHANNEL = `window.QWebChannel = function (transport, ready) {
  const signal = () => { const hs = []; return { connect: (h) => hs.push(h), emit: (...a) => hs.forEach((h) => h(...a)) }; };
  const bridge = { answered: signal(), event: signal(), invoke: (id, name, args) => window.__onInvoke(id, name, args) };
  window.__bridge = bridge;
  Promise.resolve().then(() => ready({ objects: { bridge } }));
};`;

// The page as inside the application, its window in the background: the
// bridge answers from `answers` by command (null for the rest) and records
// every call in window.vxrCalls.
function installBridge(answers) {
  window.qt = { webChannelTransport: { send() {} } };
  window.vxrCalls = [];
  window.__onInvoke = (id, command, argsJson) => {
    window.vxrCalls.push([command, JSON.parse(argsJson)]);
    const value = Object.prototype.hasOwnProperty.call(answers, command) ? answers[command] : null;
    Promise.resolve().then(() => window.__bridge.answered.emit(id, JSON.stringify({ ok: value })));
  };
}

async function openApp(answers = {}) {
  const context = await pausedContext(browser, NOW);
  await context.addInitScript(installBridge, {
    get_config: { device_id: OWN_ID, name: 'Office', has_password: false },
    get_status: { state: 'online', id: OWN_ID, alias: null },
    'window.is_active': false,
    'notification.permission': 'granted',
    ...answers,
  });
  const page = await context.newPage();
  await page.goto(`${origin}/index.html`);
  const w = pageDriver(page, context);
  await w.until(() => document.body.dataset.ready === '1');
  // a framework event to this window, as the shell sends it
  w.hostEvent = (ev) => page.evaluate((e) => window.__bridge.event.emit('host-event', JSON.stringify(e)), ev);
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

describe('shell', () => {
  test('own ID, alias, server line and its events', () => withPage({}, async (w) => {
    assert.equal(await w.text('#my-id'), '111 222 333');
    assert.equal(await w.text('#my-alias'), 'mine@qv');
    assert.equal(await w.text('#server-text'), en('server.online'));
    assert.equal(await w.page.getAttribute('#server-dot', 'class'), 'dot ok');
    await w.emit({ type: 'signal_disconnected', retry_in_secs: 5 });
    // the network is there: it is the server that is lost
    assert.equal(await w.text('#server-text'), en('e.network'));
    assert.equal(await w.page.getAttribute('#server-dot', 'class'), 'dot bad');
    await w.emit({ type: 'registered', id: '444555666' });
    assert.equal(await w.text('#my-id'), '444 555 666');
    assert.equal(await w.text('#server-text'), en('server.online'));
    assert.equal(await w.visible('#alias-row'), true, 'registered keeps the alias');
  }));

  test('starting without a device ID or signalling shows placeholders', () => withPage({
    answers: { get_config: { value: { name: 'Web' } }, get_status: { value: { state: 'connecting' } } },
  }, async (w) => {
    assert.equal(await w.text('#my-id'), '--- --- ---');
    assert.equal(await w.text('#server-text'), en('server.connecting'));
    assert.equal(await w.page.getAttribute('#server-dot', 'class'), 'dot warn');
    assert.equal(await w.visible('#alias-row'), false);
    // nothing to copy: no copy button until there is an ID
    assert.equal(await w.visible('#copy-id'), false);
    await w.page.evaluate(() => document.getElementById('copy-id').click());
    assert.deepEqual(await w.calls('clip_write'), []);
  }));

  test('navigation by data-view and data-goto; the permission banner', () => withPage({}, async (w) => {
    await w.page.click('[data-view="settings"]');
    assert.equal(await w.page.evaluate(() => document.getElementById('view-settings').hidden), false);
    assert.equal(await w.visible('#view-home'), false);
    assert.equal(await w.page.getAttribute('[data-view="settings"]', 'class'), 'nav active');
    await w.page.click('[data-view="home"]');
    assert.equal(await w.visible('#perm-banner'), false);
    await w.emit({ type: 'permission_missing', kind: 'accessibility' });
    await w.emit({ type: 'permission_missing', kind: 'screen_recording' });
    await w.emit({ type: 'permission_missing', kind: 'accessibility' });
    assert.equal(await w.text('#perm-banner-text'), en('perm.banner', { list: 'Accessibility, Screen Recording' }));
    await w.page.click('#perm-banner button');
    assert.equal(await w.page.evaluate(() => document.getElementById('view-settings').hidden), false);
  }));

  test('a host that cannot serve anyone says why in the banner, in place of the permissions', () => withPage({}, async (w) => {
    await w.emit({ type: 'permission_missing', kind: 'accessibility' });
    for (const kind of ['webrtc', 'webrtc']) await w.emit({ type: 'permission_missing', kind });
    assert.equal(await w.visible('#perm-banner'), true);
    assert.equal(await w.text('#perm-banner-text'), en('perm.webrtc'));
    assert.equal(await w.visible('#perm-banner button'), false, 'nothing in the settings mends it');
    // A session that came this far had the WebRTC stack: the permission list is back.
    await w.emit({ type: 'session_ended', session: 'x', reason: 'closed' });
    assert.equal(await w.text('#perm-banner-text'), en('perm.webrtc'));
    await w.emit({ type: 'incoming_request', session: 's1', from_id: '1', from_name: 'V' });
    assert.equal(await w.text('#perm-banner-text'), en('perm.banner', { list: 'Accessibility' }));
    assert.equal(await w.visible('#perm-banner button'), true);
    // Wayland does not go away with a session, and follows the language.
    await w.emit({ type: 'permission_missing', kind: 'wayland' });
    await w.emit({ type: 'session_started', session: 's1', from_name: 'V' });
    assert.equal(await w.text('#perm-banner-text'), en('perm.wayland'));
    await w.page.click('[data-view="settings"]');
    await w.page.selectOption('#set-lang', 'pl');
    assert.equal(await w.text('#perm-banner-text'), TEXTS.pl['perm.wayland']);
    await w.page.selectOption('#set-lang', 'en');
  }));

  test('copy ID and version button', () => withPage({}, async (w) => {
    // the button's face is a drawing: no font has to hold a copy sign
    assert.deepEqual(await w.page.evaluate(() => {
      const b = document.getElementById('copy-id');
      return [b.textContent, b.querySelector('svg.ico')?.dataset.icon, b.getAttribute('aria-label')];
    }), ['', 'copy', en('home.copy_id')]);
    await w.page.click('#copy-id');
    assert.deepEqual(await w.calls('clip_write'), [{ text: '111 222 333' }]);
    assert.equal(await w.text('#toast'), en('home.copied'));
    const text = await w.page.evaluate(async () => {
      const m = await import('/assets/main.js');
      return [
        m.versionCopyText({ version: '0.1.12', built: '2026-10-22', target: 'macos-x86_64', os: 'macOS 15.1', signed_by: null }),
        m.versionCopyText({ version: '0.1.12', built: '', target: '', os: 'X', signed_by: 'Vexlin' }),
      ];
    });
    assert.deepEqual(text, ['Orvane 0.1.12 (build 2026-10-22, macos-x86_64) - macOS 15.1', 'Orvane 0.1.12 (build -, web) - X, Vexlin']);
    assert.equal(await w.text('#app-version'), en('about.version_short', { v: BUILD_VERSION }));
  }));

  test('update overlay per phase; a failure hides it 5 s later', () => withPage({}, async (w) => {
    const cases = [
      [{ phase: 'countdown', version: '0.2.0', s: 30 }, en('upd.countdown', { s: 30 }), false],
      [{ phase: 'downloading', version: '0.2.0', progress: 0.426 }, en('upd.downloading', { p: 43 }), true],
      [{ phase: 'installing', version: '0.2.0' }, en('upd.installing'), true],
      [{ phase: 'failed', version: '0.2.0' }, en('upd.failed'), false],
    ];
    for (const [payload, text, bar] of cases) {
      await w.page.evaluate((p) => window.vxrMain.drawUpdateState(p), payload);
      assert.equal(await w.text('#upd-title'), en('upd.title', { v: '0.2.0' }));
      assert.equal(await w.text('#upd-text'), text, payload.phase);
      assert.equal(await w.visible('#upd-progress'), bar, payload.phase);
    }
    assert.equal(await w.page.evaluate(() => document.getElementById('upd-progress').value), 1);
    await w.run(4900);
    assert.equal(await w.visible('#update-overlay'), true);
    await w.run(200);
    assert.equal(await w.visible('#update-overlay'), false);
  }));
});

describe('notifications', () => {
  test('a transfer names its files: one by its path, more by their number, also when the host names them only at first', () => withPage({}, async (w) => {
    const events = [
      // the host's files to the viewer: asked for, started, done (an empty list)
      { session: 's1', id: 1, direction: 'from_host', kind: 'files', state: 'request', files: [['notes.txt', 1234]] },
      { session: 's1', id: 1, direction: 'from_host', kind: 'files', state: 'start', files: [['notes.txt', 1234]] },
      { session: 's1', id: 1, direction: 'from_host', kind: 'files', state: 'progress', files: [] },
      // the viewer's offer 1 arrives meanwhile: its own names
      { session: 's1', id: 1, direction: 'to_host', kind: 'files', state: 'start', files: [['a.txt', 1], ['d/b.txt', 2]] },
      { session: 's1', id: 1, direction: 'from_host', kind: 'files', state: 'done', files: [] },
      { session: 's1', id: 1, direction: 'to_host', kind: 'files', state: 'done', files: [] },
      // a transfer whose names were never told
      { session: 's2', id: 4, direction: 'to_host', kind: 'files', state: 'done', files: [] },
    ];
    const got = await w.page.evaluate(async (list) => {
      const m = await import('/assets/main.js');
      return list.map((ev) => m.transferNotice(ev, 'Ala'));
    }, events);
    assert.deepEqual(got, [
      [en('notif.file_request', { name: 'Ala' }), 'notes.txt'],
      null,
      null,
      null,
      [en('notif.files_out', { name: 'Ala' }), 'notes.txt'],
      [en('notif.files_in', { name: 'Ala' }), en('xfer.files', { n: 2 })],
      [en('notif.files_in', { name: 'Ala' }), ''],
    ]);
  }));
});

describe('notifications inside the application', () => {
  test('received and sent files notify with the file\'s name, also after the host\'s empty last report', async () => {
    const w = await openApp();
    try {
      const notified = () => w.page.evaluate(() => window.vxrCalls.filter(([c]) => c === 'notification.notify').map(([, a]) => [a.title, a.body]));
      await w.hostEvent({ type: 'session_started', session: 's1', from_name: 'Ala' });
      await w.until(() => window.vxrCalls.filter(([c]) => c === 'notification.notify').length === 1);
      const transfer = (direction, state, files) => w.hostEvent({ type: 'transfer', session: 's1', id: 1, direction, kind: 'files', files, done: 0, total: 1234, state });
      await transfer('to_host', 'start', [['notes.txt', 1234]]);
      await transfer('to_host', 'progress', []);
      await transfer('to_host', 'done', []);
      await transfer('from_host', 'request', [['d/report.pdf', 99]]);
      await w.until(() => window.vxrCalls.filter(([c]) => c === 'notification.notify').length === 3);
      assert.deepEqual((await notified()).slice(1), [
        [en('notif.files_in', { name: 'Ala' }), 'notes.txt'],
        [en('notif.file_request', { name: 'Ala' }), 'd/report.pdf'],
      ]);
    } finally {
      await w.close();
    }
  });
});

describe('connect box', () => {
  test('typing: IDs grouped and cut at nine digits, aliases as typed', () => withPage({}, async (w) => {
    const cases = [['123456789', '123 456 789'], ['1234567890', '123 456 789'], ['12-34', '123 4'], ['office', 'office']];
    for (const [typed, shown] of cases) {
      await w.page.fill('#remote-id', '');
      await w.page.type('#remote-id', typed);
      assert.equal(await w.page.inputValue('#remote-id'), shown, typed);
    }
  }));

  test('submits: parse errors, own ID and alias, targets', () => withPage({}, async (w) => {
    const cases = [
      ['12345', en('err.id_format'), null],
      ['111 222 333', en('err.own_id'), null],
      ['111222333', en('err.own_id'), null],
      ['mine', en('err.own_id'), null],
      ['mine@qv', en('err.own_id'), null],
      ['office', '', 'office@qv'],
    ];
    for (const [typed, error, target] of cases) {
      await w.page.fill('#remote-id', typed);
      await w.page.press('#remote-id', 'Enter');
      assert.equal(await w.text('#connect-error'), error, typed);
      await w.run(1100);
    }
    assert.deepEqual((await w.calls('open_viewer')).map((a) => a.target), ['office@qv']);
  }));

  test('two submits 500 ms apart open one viewer, 1.5 s later another', () => withPage({}, async (w) => {
    await w.page.fill('#remote-id', '123456789');
    await w.page.press('#remote-id', 'Enter');
    await w.run(500);
    await w.page.press('#remote-id', 'Enter');
    assert.equal((await w.calls('open_viewer')).length, 1);
    await w.run(1000);
    await w.page.press('#remote-id', 'Enter');
    assert.equal((await w.calls('open_viewer')).length, 2);
  }));

  test('a 300-character message goes whole and is emptied on success; a failure keeps it', () => withPage({
    answers: { open_viewer: [{ error: 'err.id_format' }, { value: null }] },
  }, async (w) => {
    await w.page.click('summary');
    const msg = 'x'.repeat(299) + 'y';
    await w.page.fill('#connect-msg', msg + 'zzz');
    assert.equal(await w.page.inputValue('#connect-msg'), msg);
    await w.page.fill('#remote-id', '123456789');
    await w.page.press('#remote-id', 'Enter');
    await w.until(() => document.getElementById('connect-error').textContent !== '');
    assert.equal(await w.text('#connect-error'), en('err.id_format'));
    assert.equal(await w.page.inputValue('#connect-msg'), msg);
    await w.run(1100);
    await w.page.press('#remote-id', 'Enter');
    const calls = await w.calls('open_viewer');
    assert.deepEqual(calls[1], { target: '123456789', password: null, quality: null, message: msg });
    await w.until(() => document.getElementById('connect-msg').value === '');
  }));

  test('the favourite button follows the box', () => withPage({}, async (w) => {
    assert.equal(await w.visible('#fav-add'), false);
    await w.page.fill('#remote-id', '123456789');
    assert.equal(await w.text('#fav-add'), en('home.fav_add'));
    await w.page.click('#fav-add');
    assert.equal(await w.text('#fav-add'), en('home.fav_on'));
    assert.equal(await w.page.locator('#fav-list .tile').count(), 1);
    await w.page.fill('#remote-id', 'office');
    assert.equal(await w.visible('#fav-add'), false);
  }));
});

describe('alias editor', () => {
  async function edit(w, text) {
    await w.page.fill('#alias-input', text);
  }

  test('local verdicts and one check 400 ms after the last keystroke', () => withPage({}, async (w) => {
    api.answers['GET /aliases/check'] = { status: 200, body: { available: true } };
    await w.page.click('#alias-edit');
    assert.equal(await w.page.inputValue('#alias-input'), 'mine');
    assert.equal(await w.visible('#alias-row'), false);
    await edit(w, 'mine');
    assert.equal(await w.text('#alias-state'), en('alias.current'));
    assert.equal(await w.page.isDisabled('#alias-save'), true);
    await edit(w, 'ab');
    assert.equal(await w.text('#alias-state'), en('alias.err_invalid'));
    await w.run(1000);
    assert.equal(api.requests.length, 0);
    await w.page.type('#alias-input', 'cdef', { delay: 0 });
    await w.run(399);
    assert.equal(api.requests.length, 0);
    await w.run(2);
    await w.until(() => document.getElementById('alias-state').className === 'small ok-text');
    assert.equal(api.requests.length, 1);
    assert.deepEqual(api.requests[0].query, { name: 'abcdef', device_id: OWN_ID });
    assert.equal(await w.text('#alias-state'), en('alias.available'));
    assert.equal(await w.page.isDisabled('#alias-save'), false);
  }));

  test('check answers and failures', () => withPage({}, async (w) => {
    const cases = [
      [{ status: 200, body: { available: false, reason: 'reserved_word' } }, en('alias.err_reserved_word')],
      [{ status: 200, body: { available: false } }, en('alias.err_taken')],
      [{ status: 429, body: {} }, en('err.rate_limited')],
      [{ status: 500, body: {} }, en('err.network')],
    ];
    await w.page.click('#alias-edit');
    let n = 0;
    for (const [answer, text] of cases) {
      api.answers['GET /aliases/check'] = answer;
      await edit(w, `name${n++}`);
      await w.run(401);
      await w.until(() => document.getElementById('alias-state').className === 'small error');
      assert.equal(await w.text('#alias-state'), text);
    }
  }));

  test('a check that gets no answer says so in words, not the transport\'s', () => withPage({}, async (w) => {
    await w.page.click('#alias-edit');
    // the connection closed unanswered ("Failed to fetch"), then no answer in 30 s ("signal is aborted")
    api.answers['GET /aliases/check'] = { drop: true };
    await edit(w, 'dropped');
    await w.run(401);
    await w.until(() => document.getElementById('alias-state').className === 'small error');
    assert.equal(await w.text('#alias-state'), en('err.network'));
    api.answers['GET /aliases/check'] = { hang: true };
    await edit(w, 'hanging');
    await w.run(401);
    assert.equal(await w.text('#alias-state'), en('alias.checking'));
    await w.run(30000);
    await w.until(() => document.getElementById('alias-state').className === 'small error');
    assert.equal(await w.text('#alias-state'), en('err.network'));
  }));

  test('a computer without an alias opens the editor from its row', () => withPage({
    answers: { get_status: { value: { state: 'online', id: OWN_ID } } },
  }, async (w) => {
    assert.equal(await w.visible('#alias-row'), true);
    assert.equal(await w.visible('#alias-shown'), false, 'no "or name@qv" without a name');
    assert.equal(await w.visible('#alias-edit'), true);
    await w.page.click('#alias-edit');
    assert.equal(await w.visible('#alias-form'), true);
    assert.equal(await w.page.inputValue('#alias-input'), '');
    assert.equal(await w.visible('#alias-row'), false);
    await w.page.click('#alias-cancel');
    assert.equal(await w.visible('#alias-row'), true);
  }));

  test('an answer for an older input is dropped', () => withPage({}, async (w) => {
    api.answers['GET /aliases/check'] = { hang: true };
    await w.page.click('#alias-edit');
    await edit(w, 'first');
    await w.run(401);
    for (let i = 0; api.requests.length < 1 && i < 250; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(api.requests.length, 1);
    api.answers['GET /aliases/check'] = { status: 200, body: { available: false } };
    await edit(w, 'second');
    assert.equal(await w.text('#alias-state'), en('alias.checking'));
    await w.run(401);
    await w.until(() => document.getElementById('alias-state').className === 'small error');
    assert.equal(await w.text('#alias-state'), en('alias.err_taken'));
  }));

  test('saving: success, refusals', () => withPage({
    answers: { viewer_identity: { value: { id: OWN_ID, key: 'k'.repeat(64) } } },
  }, async (w) => {
    api.answers['GET /aliases/check'] = { status: 200, body: { available: true } };
    const cases = [
      [{ status: 409, body: { error: 'alias_change_limit' } }, en('alias.err_change_limit')],
      [{ status: 429, body: { error: 'slow_down' } }, en('err.rate_limited')],
      [{ status: 500, body: {} }, en('err.unknown')],
    ];
    await w.page.click('#alias-edit');
    for (const [answer, text] of cases) {
      api.answers[`PUT /devices/${OWN_ID}/alias`] = answer;
      await edit(w, 'newname');
      await w.run(401);
      await w.until(() => !document.getElementById('alias-save').disabled);
      await w.page.click('#alias-save');
      await w.until(() => document.getElementById('alias-state').className === 'small error');
      assert.equal(await w.text('#alias-state'), text);
      assert.equal(await w.visible('#alias-form'), true);
    }
    api.answers[`PUT /devices/${OWN_ID}/alias`] = { status: 200, body: { alias: 'newname@qv' } };
    await edit(w, 'NewName');
    await w.run(401);
    await w.until(() => !document.getElementById('alias-save').disabled);
    await w.page.press('#alias-input', 'Enter');
    await w.until(() => document.getElementById('alias-form').hidden);
    const put = api.requests.filter((r) => r.route.startsWith('PUT')).at(-1);
    assert.deepEqual(put.body, { device_key: 'k'.repeat(64), alias: 'NewName' });
    assert.equal(await w.text('#my-alias'), 'newname@qv');
    assert.equal(await w.text('#toast'), en('alias.saved', { alias: 'newname@qv' }));
  }));
});

describe('home lists', () => {
  const today = NOW.getTime() - 3600 * 1000;
  const storage = {
    'vxr.recent': JSON.stringify([
      { id: '123456789', at: today }, { id: OWN_ID, at: today }, { id: 'office@qv', at: Date.UTC(2026, 11, 1, 9) },
      { id: '999888777', at: NOW.getTime() - 721 * 3600 * 1000 }, 'junk', { id: 5 },
    ]),
    'vxr.favorites': JSON.stringify([{ id: '555666777', at: 1, label: 'Mum' }, { id: '222333444', at: 2 }]),
  };

  test('tiles per kind: text lines and buttons; stale and own entries hidden', () => withPage({
    storage,
    answers: { secrets: { pw_123456789: 'secret' } },
  }, async (w) => {
    await w.until(() => document.querySelectorAll('.tile .key').length === 1);
    const tiles = await w.page.evaluate(() => [...document.querySelectorAll('.tile')].map((t) => ({
      list: t.parentElement.id,
      id: t.querySelector('.id').textContent,
      sub: t.querySelector('.sub').textContent,
      // each button a drawing (a filled one marked "*"), no character of a font
      buttons: [...t.querySelectorAll('button')].map((b) => {
        const svg = b.querySelector('svg.ico');
        return `${b.textContent}${svg?.dataset.icon ?? ''}${svg?.getAttribute('fill') === 'currentColor' ? '*' : ''}`;
      }),
    })));
    assert.deepEqual(tiles, [
      { list: 'fav-list', id: 'Mum', sub: '555 666 777', buttons: ['rename', 'star*', 'close'] },
      { list: 'fav-list', id: '222 333 444', sub: en('tile.favorite'), buttons: ['rename', 'star*', 'close'] },
      { list: 'recent-list', id: '123 456 789', sub: en('time.today', { time: '11:00' }), buttons: ['key', 'star', 'close'] },
      { list: 'recent-list', id: 'office@qv', sub: new Date(Date.UTC(2026, 11, 1, 9)).toLocaleDateString('en'), buttons: ['star', 'close'] },
    ]);
    assert.equal(await w.visible('#fav-empty'), false);
    assert.equal(await w.visible('#recent-empty'), false);
  }));

  test('tile actions: connect, star, forget password, remove, rename', () => withPage({
    storage,
    answers: { secrets: { pw_123456789: 'secret' } },
  }, async (w) => {
    await w.until(() => document.querySelectorAll('.tile .key').length === 1);
    await w.page.click('.tile[data-target="123456789"] .key');
    assert.deepEqual(await w.calls('secret_del'), [{ name: 'pw_123456789' }]);
    assert.equal(await w.text('#toast'), en('pw.forgotten'));
    assert.deepEqual(await w.calls('open_viewer'), [], 'buttons do not connect');
    await w.page.click('.tile[data-target="123456789"] .star');
    assert.equal(await w.page.locator('#fav-list .tile').count(), 3);
    await w.page.click('#recent-list .tile[data-target="office@qv"] .remove');
    assert.equal(await w.page.locator('#recent-list .tile').count(), 1);
    await w.page.click('.tile[data-target="222333444"] .rename');
    await w.page.click('.label-input');
    await w.page.fill('.label-input', '  Work  ');
    await w.page.press('.label-input', 'Enter');
    assert.equal(await w.text('.tile[data-target="222333444"] .id'), 'Work');
    assert.deepEqual(await w.calls('open_viewer'), []);
    await w.page.click('.tile[data-target="555666777"] .id');
    assert.deepEqual((await w.calls('open_viewer')).map((a) => a.target), ['555666777']);
    const stored = await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.favorites')));
    assert.deepEqual(stored.map((e) => [e.id, e.label]), [['555666777', 'Mum'], ['222333444', 'Work'], ['123456789', undefined]]);
  }));

  test('empty lists show their notes; another window writing redraws', () => withPage({}, async (w) => {
    assert.equal(await w.visible('#fav-empty'), true);
    assert.equal(await w.visible('#recent-empty'), true);
    const other = await w.context.newPage();
    await other.goto(`${origin}/assets/ui.css`);
    await other.evaluate(() => localStorage.setItem('vxr.recent', JSON.stringify([{ id: '123456789', at: Date.now() }])));
    await w.until(() => document.querySelectorAll('#recent-list .tile').length === 1);
    assert.equal(await w.visible('#recent-empty'), false);
  }));
});

describe('presence', () => {
  const identity = { viewer_identity: { value: { id: OWN_ID, key: 'k'.repeat(64) } } };
  const presenceRequests = () => api.requests.filter((r) => r.route === 'POST /presence');
  async function requestsReach(n) {
    for (let i = 0; presenceRequests().length < n && i < 250; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal(presenceRequests().length, n);
  }
  // Every request the page has started is answered and the answer read, so
  // one that should not have been made has reached the service. After a
  // write of `other`'s, the page has first heard of a later one.
  let marks = 0;
  const settle = async (w, other = null) => {
    if (other) {
      const mark = String(++marks);
      await other.evaluate((m) => localStorage.setItem('vxr.test-mark', m), mark);
      await w.until((m) => window.vxrMarks.includes(m), 5000, mark);
    }
    await w.until(() => window.vxrFetches.read === window.vxrFetches.started);
  };
  const storage = {
    'vxr.favorites': JSON.stringify([{ id: '555666777', at: 1, label: 'Mum' }, { id: '222333444', at: 2 }]),
    'vxr.recent': JSON.stringify([
      { id: '123456789', at: NOW.getTime() - 3600 * 1000 },
      { id: 'office@qv', at: NOW.getTime() - 3600 * 1000 },
      { id: '999888777', at: NOW.getTime() - 721 * 3600 * 1000 },
    ]),
  };
  const lines = (w) => w.page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.tile')].map((t) => [
    t.dataset.target, [t.querySelector('.id').textContent, t.querySelector('.sub').textContent, t.querySelector('.led')?.className ?? null],
  ])));

  test('one request for the tiles on screen; the answer draws lines, LEDs, aliases and merged IDs', () => withPage({
    storage, answers: identity,
  }, async (w) => {
    await w.run(0);
    await requestsReach(1);
    assert.deepEqual(presenceRequests()[0].body, {
      targets: ['555666777', '222333444', '123456789', 'office@qv'], device_id: OWN_ID, device_key: 'k'.repeat(64),
    }, 'favourites first, the stale recent is not asked for');
    await settle(w);
    assert.equal((await lines(w))['555666777'][2], null, 'a 404 answer shows nothing');
    api.answers['POST /presence'] = { status: 200, body: { results: [
      { target: '555666777', online: true, alias: 'mum@qv' },
      { target: '222333444', online: false, alias: 'work@qv' },
      { target: '123456789', online: false, last_seen: (NOW.getTime() - 2 * 3600 * 1000) / 1000, merged_into: '444555666' },
      { target: 'office@qv', online: null, merged_into: '12345678' },
      { target: '999888777', online: true },
    ] } };
    await w.run(30000);
    await w.until(() => document.querySelector('.tile[data-target="555666777"] .led'));
    assert.deepEqual(await lines(w), {
      555666777: ['Mum', `555 666 777 · ${en('pres.online')}`, 'led on'],
      222333444: ['work@qv', `222 333 444 · ${en('tile.favorite')} · ${en('pres.offline')}`, 'led off'],
      123456789: ['123 456 789', `${en('time.today', { time: '11:00' })} · ${en('pres.offline_since', { when: '10:00' })}`, 'led off'],
      'office@qv': ['office@qv', en('time.today', { time: '11:00' }), null],
      999888777: ['999 888 777', `${new Date(NOW.getTime() - 721 * 3600 * 1000).toLocaleDateString('en')} · ${en('pres.online')}`, 'led on'],
    });
    assert.equal(await w.text('.tile[data-target="123456789"] .warn-text'), `${en('tile.new_id', { id: '444 555 666' })} ${en('tile.replace')}`);
    assert.equal(await w.page.locator('.tile[data-target="office@qv"] .warn-text').count(), 0, '8 digits are no merged ID');
    // the stale recent, now seen online, is shown and so asked for at once
    await requestsReach(3);
    assert.ok(presenceRequests()[2].body.targets.includes('999888777'));
    await w.page.click('.tile[data-target="123456789"] .warn-text button');
    const recent = await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.recent')).map((e) => e.id));
    assert.deepEqual(recent, ['444555666', 'office@qv', '999888777']);
    assert.deepEqual(await w.calls('open_viewer'), []);
  }));

  test('polling: the same list sends nothing, an order change one, the timer every 30 s, failures keep the map', () => withPage({
    storage, answers: identity, service: { 'POST /presence': { status: 200, body: { results: [{ target: '555666777', online: true }] } } },
  }, async (w) => {
    await w.run(0);
    await requestsReach(1);
    await w.until(() => document.querySelector('.tile[data-target="555666777"] .led.on'));
    await settle(w);
    await requestsReach(1);
    // a redraw with the same list (another window writing an unrelated key)
    const other = await w.context.newPage();
    await other.goto(`${origin}/assets/ui.css`);
    await other.evaluate(() => localStorage.setItem('vxr.quality', 'best'));
    await settle(w, other);
    await requestsReach(1);
    // the same targets in another order
    await other.evaluate(() => localStorage.setItem('vxr.favorites', JSON.stringify([
      { id: '222333444', at: 2 }, { id: '555666777', at: 1, label: 'Mum' }])));
    await requestsReach(2);
    assert.deepEqual(presenceRequests()[1].body.targets.slice(0, 2), ['222333444', '555666777']);
    await settle(w);
    await requestsReach(2);
    await w.run(29000);
    await settle(w);
    await requestsReach(2);
    for (const failure of [{ status: 500, body: {} }, { status: 503, body: { results: [] } }]) {
      api.answers['POST /presence'] = failure;
      const before = presenceRequests().length;
      await w.run(30000);
      await requestsReach(before + 1);
      await settle(w);
      assert.equal((await lines(w))['555666777'][2], 'led on', 'a failed poll keeps the last presence');
    }
    api.answers['POST /presence'] = { status: 200, body: { results: [] } };
    const before = presenceRequests().length;
    await w.run(30000);
    await requestsReach(before + 1);
    await w.until(() => !document.querySelector('.tile .led'));
    assert.equal((await lines(w))['555666777'][1], '555 666 777', 'a target missing from the answer has no presence');
  }));

  test('at most 200 targets; watching the same list again sends nothing', () => withPage({ answers: identity }, async (w) => {
    await w.page.evaluate(() => {
      const ids = Array.from({ length: 250 }, (_, i) => String(100000000 + i));
      window.vxrMain.watchPresence('book', [...ids, ids[0]]);
      window.vxrMain.watchPresence('book', ids);
    });
    await requestsReach(1);
    const targets = presenceRequests()[0].body.targets;
    assert.equal(targets.length, 200);
    assert.deepEqual([targets[0], targets[199]], ['100000000', '100000199']);
    await settle(w);
    await requestsReach(1);
  }));

  test('no request before this computer has an ID', () => withPage({
    storage, answers: { viewer_identity: { value: { id: null, key: 'k'.repeat(64) } } },
  }, async (w) => {
    await w.run(30000);
    await w.until(async () => (window.vxrCalls.filter(([n]) => n === 'viewer_identity').length >= 2));
    await settle(w);
    await requestsReach(0);
  }));
});

describe('settings view', () => {
  const config = {
    device_id: OWN_ID, name: 'Office', has_password: false, signal_url: 'wss://a.example/ws', force_relay: false,
    mock: true, autostart: false, autostart_available: false,
  };

  test('fillSettings from the config view, missing own-device fields as their defaults', () => withPage({
    answers: { get_config: { value: config } },
  }, async (w) => {
    await w.page.click('[data-view="settings"]');
    assert.equal(await w.page.inputValue('#set-name'), 'Office');
    assert.equal(await w.page.inputValue('#set-server'), 'wss://a.example/ws');
    assert.equal(await w.page.isChecked('#set-own-devices'), true);
    assert.equal(await w.page.isChecked('#set-own-files'), false);
    assert.equal(await w.page.isChecked('#set-relay'), false);
    assert.equal(await w.text('#pw-state'), en('unatt.unset'));
    assert.equal(await w.text('#save-pw'), en('unatt.set_btn'));
    assert.equal(await w.visible('#clear-pw'), false);
    assert.equal(await w.visible('#autostart-row'), false);
    assert.equal(await w.visible('#dev-card'), true);
    assert.equal(await w.visible('#osperm-card'), false, 'no Mac in the user agent');
    assert.equal(await w.page.getAttribute('#set-name', 'maxlength'), '64');
    assert.deepEqual(await w.page.evaluate(() => [...document.querySelectorAll('#set-lang option')].map((o) => o.value)),
      ['auto', 'en', 'pl', 'uk', 'de']);
    assert.deepEqual(await w.page.evaluate(() => [...document.querySelectorAll('#set-quality option')].map((o) => o.textContent)),
      ['q.auto', 'q.best', 'q.balanced', 'q.speed'].map((k) => en(k)));
    assert.equal(await w.text('#about-version'), BUILD_VERSION);
    assert.equal(await w.text('#about-built'), '-');
    assert.equal(await w.text('#about-signed'), en('about.unsigned'));
    assert.equal(await w.text('#about-upd'), en('about.unknown'));
    assert.equal(await w.page.isDisabled('#about-check'), true);
  }));

  test('config changes report into the Connection card', () => withPage({
    answers: { get_config: { value: config } },
  }, async (w) => {
    await w.page.click('[data-view="settings"]');
    await w.page.click('#view-settings summary');
    const cases = [
      ['#save-name', { error: 'err.name_length' }, { name: 'Office' }, en('err.name_length'), null],
      ['#save-server', { error: 'err.server_url' }, { signal_url: 'wss://a.example/ws' }, en('err.server_url'), null],
      ['#reset-server', { value: { ...config, signal_url: 'wss://remote.vexlin.example/ws' } },
        { signal_url: 'wss://remote.vexlin.example/ws' }, '', en('conn.saved_server')],
      ['#save-name', { value: { ...config, name: 'Home' } }, { name: 'Office' }, '', en('settings.saved_name')],
      ['#set-relay', { value: { ...config, force_relay: true } }, { force_relay: true }, '', en('common.saved')],
      ['#set-own-files', { value: { ...config, allow_own_device_files: true } }, { allow_own_device_files: true }, '', en('common.saved')],
    ];
    for (const [control, answer, patch, error, toastText] of cases) {
      await w.page.evaluate((a) => { window.vxrAnswers.set_config = a; document.getElementById('toast').textContent = ''; }, answer);
      await w.page.click(control);
      await w.until(([e, t]) => document.getElementById('server-error').textContent === e &&
        (!t || document.getElementById('toast').textContent === t), 5000, [error, toastText]);
      assert.deepEqual((await w.calls('set_config')).at(-1), { patch }, control);
    }
    assert.equal(await w.page.isChecked('#set-own-files'), true);
  }));

  test('the password card', () => withPage({
    answers: {
      get_config: [{ value: config }, { value: { ...config, has_password: true } }],
      set_password: [{ error: 'err.password_short' }, { value: null }],
    },
  }, async (w) => {
    await w.page.click('[data-view="settings"]');
    await w.page.fill('#set-pw', 'abcdefgh');
    await w.page.fill('#set-pw2', 'abcdefgX');
    await w.page.click('#save-pw');
    assert.equal(await w.text('#pw-error'), en('unatt.mismatch'));
    await w.page.fill('#set-pw', '');
    await w.page.fill('#set-pw2', '');
    await w.page.click('#save-pw');
    assert.deepEqual(await w.calls('set_password'), [], 'both empty sends nothing');
    await w.page.fill('#set-pw', 'abcdefg');
    await w.page.fill('#set-pw2', 'abcdefg');
    await w.page.click('#save-pw');
    await w.until(() => document.getElementById('pw-error').textContent !== 'Passwords do not match' && document.getElementById('pw-error').textContent !== '');
    assert.equal(await w.text('#pw-error'), en('err.password_short'));
    await w.page.fill('#set-pw', 'abcdefgh');
    await w.page.fill('#set-pw2', 'abcdefgh');
    await w.page.click('#save-pw');
    await w.until(() => document.getElementById('save-pw').textContent === 'x' || document.getElementById('set-pw').value === '');
    await w.until(() => !document.getElementById('clear-pw').hidden);
    assert.equal(await w.text('#toast'), en('unatt.saved'));
    assert.equal(await w.text('#save-pw'), en('unatt.change_btn'));
    assert.equal(await w.text('#pw-error'), '');
    assert.deepEqual(await w.calls('set_password'), [{ password: 'abcdefg' }, { password: 'abcdefgh' }]);
  }));

  test('language and quality selectors, test mode', () => withPage({
    answers: { get_config: { value: config } },
  }, async (w) => {
    await w.page.click('[data-view="settings"]');
    await w.page.selectOption('#set-quality', 'speed');
    assert.equal(await w.page.evaluate(() => localStorage.getItem('vxr.quality')), 'speed');
    await w.page.selectOption('#set-lang', 'de');
    assert.equal(await w.text('[data-view="settings"]'), TEXTS.de['nav.settings']);
    assert.equal(await w.text('#server-text'), TEXTS.de['server.online']);
    assert.equal(await w.page.inputValue('#set-lang'), 'de');
    assert.equal(await w.page.inputValue('#set-quality'), 'speed');
    await w.page.click('#sim-incoming');
    assert.deepEqual(await w.calls('mock_incoming'), [{ fromId: '987654321', fromName: 'Anna (test)' }]);
  }));
});

describe('keyboard', () => {
  const storage = {
    'vxr.recent': JSON.stringify([{ id: '123456789', at: NOW.getTime() - 3600 * 1000 }]),
    'vxr.favorites': JSON.stringify([{ id: '555666777', at: 1, label: 'Mum' }]),
  };
  const LOOKS = [
    ['light', { colorScheme: 'light', viewport: { width: 920, height: 640 } }],
    ['dark', { colorScheme: 'dark', viewport: { width: 720, height: 520 } }],
  ];

  for (const [name, look] of LOOKS) {
    test(`Tab and Shift+Tab reach every control of each view in order, its ring at least 3:1 (${name}, ${look.viewport.width}x${look.viewport.height})`, () => withPage({
      storage, look, answers: { secrets: { pw_123456789: 'secret' } },
    }, async (w) => {
      await w.until(() => document.querySelectorAll('.tile .key').length === 1);
      const faults = [];
      for (const view of ['home', 'settings']) {
        await w.page.click(`[data-view="${view}"]`);
        if (view === 'settings') await w.page.click('#adv-details > summary');
        const { faults: found } = await keyboardFaults(w.page, { extra: ['.tile[data-target]'], where: `${view}: ` });
        faults.push(...found);
        await w.page.keyboard.press('Tab');
        await shot(w.page, `main-keyboard-${view}-${name}-${look.viewport.width}x${look.viewport.height}`);
      }
      assert.deepEqual(faults, []);
    }));
  }

  test('a tile connects with Enter and Space; its buttons keep their keys', () => withPage({ storage }, async (w) => {
    await w.until(() => document.querySelectorAll('.tile').length === 2);
    await w.page.focus('#fav-list .tile');
    await w.page.keyboard.press('Enter');
    await w.run(2000);
    await w.page.focus('#recent-list .tile');
    await w.page.keyboard.press('Space');
    assert.deepEqual((await w.calls('open_viewer')).map((a) => a.target), ['555666777', '123456789']);
    await w.page.focus('#recent-list .tile .star');
    await w.page.keyboard.press('Enter');
    assert.equal(await w.page.locator('#fav-list .tile').count(), 2, 'the star made it a favourite');
    assert.equal((await w.calls('open_viewer')).length, 2, 'a button on the tile does not connect');
  }));

  test('Escape closes the alias editor and drops a favourite\'s new name', () => withPage({ storage }, async (w) => {
    await w.page.click('#alias-edit');
    await w.until(() => !document.getElementById('alias-form').hidden);
    await w.page.fill('#alias-input', 'someone');
    await w.page.keyboard.press('Escape');
    assert.equal(await w.visible('#alias-form'), false);
    assert.equal(await w.visible('#alias-row'), true);
    // with the focus elsewhere it still closes
    await w.page.click('#alias-edit');
    await w.page.focus('#remote-id');
    await w.page.keyboard.press('Escape');
    assert.equal(await w.visible('#alias-form'), false);

    await w.page.focus('#fav-list .tile .rename');
    await w.page.keyboard.press('Enter');
    await w.page.fill('.label-input', 'Not mum');
    await w.page.keyboard.press('Escape');
    assert.equal(await w.text('#fav-list .tile .id'), 'Mum');
    assert.deepEqual(await w.calls('open_viewer'), []);
  }));

  test('a favourite\'s tooltip names it whole', () => withPage({
    storage: { 'vxr.favorites': JSON.stringify([{ id: '555666777', at: 1, label: 'Mieszkanie rodziców na działce' }]) },
  }, async (w) => {
    await w.until(() => document.querySelectorAll('.tile').length === 1);
    assert.equal(await w.page.getAttribute('#fav-list .tile .id', 'title'), 'Mieszkanie rodziców na działce');
  }));
});

describe('out of the server\'s reach', () => {
  const LANGS = ['en', 'pl', 'uk', 'de'];
  const signal = { signal_url: 'wss://signal.example.test/ws' };
  const tr = (lang, key) => TEXTS[lang][key];

  // What the home card and the side bar say, in each language.
  async function says(w) {
    return w.page.evaluate(() => {
      const shown = (sel) => document.querySelector(sel).getClientRects().length > 0;
      return {
        side: document.getElementById('server-text').textContent,
        box: shown('#no-id'),
        title: document.getElementById('no-id-title').textContent,
        line: document.getElementById('no-id-server').textContent,
        network: shown('#no-id-network'),
        copy: shown('#copy-id'),
        hint: shown('#id-hint'),
        fix: shown('#no-id-fix'),
      };
    });
  }

  for (const lang of LANGS) {
    test(`a computer with its ID that loses the server, and one that never had it (${lang})`, () => withPage({
      storage: { 'vxr.lang': lang },
      answers: { get_config: { value: { device_id: OWN_ID, name: 'Office', mock: true, has_password: false, ...signal } } },
    }, async (w) => {
      await w.emit({ type: 'signal_disconnected', retry_in_secs: 5 });
      await shot(w.page, `main-server-lost-${lang}`);
      assert.deepEqual(await says(w), {
        side: tr(lang, 'e.network'), box: true, title: tr(lang, 'e.network'),
        line: `${tr(lang, 'conn.server')}: signal.example.test`, network: false, copy: false, hint: false, fix: true,
      });
      // without a network at all, the internet is the cause
      await w.context.setOffline(true);
      await w.until(() => !navigator.onLine);
      await w.until((t) => document.getElementById('server-text').textContent === t, 5000, tr(lang, 'server.offline'));
      assert.equal(await w.visible('#no-id-network'), true);
      await w.context.setOffline(false);
      await w.emit({ type: 'registered', id: OWN_ID });
      assert.deepEqual(await says(w), {
        side: tr(lang, 'server.online'), box: false, title: tr(lang, 'e.network'),
        line: `${tr(lang, 'conn.server')}: signal.example.test`, network: false, copy: true, hint: true, fix: false,
      });
    }));

    test(`a first start whose server does not answer names the server, not the internet (${lang})`, () => withPage({
      storage: { 'vxr.lang': lang },
      answers: {
        get_config: { value: { device_id: '', name: 'Office', mock: true, has_password: false, ...signal } },
        get_status: { value: { state: 'offline', id: null, alias: null } },
      },
    }, async (w) => {
      await shot(w.page, `main-first-start-offline-${lang}`);
      assert.deepEqual(await says(w), {
        side: tr(lang, 'e.network'), box: true, title: tr(lang, 'e.no_id'),
        line: `${tr(lang, 'e.network')}: signal.example.test`, network: false, copy: false, hint: false, fix: true,
      });
    }));
  }
});

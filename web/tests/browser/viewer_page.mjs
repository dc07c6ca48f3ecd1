// The viewer page in headless Debian chromium, in plain-browser mode against
// MockHost, with a scripted WebSocket server on 127.0.0.1 as the signalling
// server. The page's timers run on the page clock; its sockets are real.
//
// MockHost answers from window.vxrAnswers (recorded in window.vxrCalls); the
// signalling server records every frame a socket receives and answers from
// the test's script for that socket.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { randomBytes } from 'node:crypto';
import { publicKeyText } from '../../assets/crypto.js';
import { en, openPageSuite, pausedContext, mockHostScript, pageDriver, untilPage, web } from './page_suite.mjs';

const NOW = new Date('2026-12-15T12:00:00Z');
const SESSION = 'sess-1';

// ---- static server, signalling server and browser, shared by every test ----

let suite;
let origin;
let browser;
let signal;
let signalUrl;
let onSocket = () => {};
const sockets = [];

// Qt's channel client for a page inside the application: one bridge object
// whose calls go to window.__onInvoke. No timers: the page clock is stopped.
const APP_CHANNEL = `window.QWebChannel = function (transport, ready) {
  const signal = () => { const hs = []; return { connect: (h) => hs.push(h), emit: (...a) => hs.forEach((h) => h(...a)) }; };
  const bridge = { answered: signal(), event: signal(), invoke: (id, name, args) => window.__onInvoke(id, name, args) };
  window.__bridge = bridge;
  Promise.resolve().then(() => ready({ objects: { bridge } }));
};`;

// Stand-ins for the pages that open the viewer, and for Qt's channel client
// of the pages that run as inside the application.
function openerRoute(req, res, url) {
  if (url.pathname === '/qwebchannel.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' }).end(APP_CHANNEL);
    return true;
  }
  if (url.pathname !== '/blank' && url.pathname !== '/host') return false;
  res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>opener</title>');
  return true;
}

before(async () => {
  // the page as the application gets it: one bundle, the crypto module split off
  suite = await openPageSuite({
    page: 'viewer.html',
    entries: ['assets/viewer.js', 'tests/browser/pages/host_peer.js', 'tests/browser/pages/clip_fakes.js'],
    route: openerRoute,
    browserArgs: ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  ({ origin, browser } = suite);
  signal = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => signal.on('listening', r));
  signalUrl = `ws://127.0.0.1:${signal.address().port}/ws`;
  signal.on('connection', (ws) => {
    const peer = { ws, frames: [], closed: false, send: (m) => ws.send(typeof m === 'string' ? m : JSON.stringify(m)) };
    sockets.push(peer);
    ws.on('message', (data) => {
      let m;
      try { m = JSON.parse(String(data)); } catch { m = { raw: String(data) }; }
      peer.frames.push(m);
      peer.onFrame?.(m);
    });
    ws.on('close', () => { peer.closed = true; });
    onSocket(peer);
  });
});

after(async () => {
  signal?.close();
  await suite?.close();
});

// A signalling script that registers the viewer and opens a session; each
// test adds what follows through `then`.
function standardServer({ connecting = { session: SESSION, host_pub: 'HOSTKEY' }, then } = {}) {
  return (peer) => {
    peer.onFrame = (m) => {
      if (m.t === 'register_viewer') peer.send({ t: 'registered_viewer', turn: null });
      else if (m.t === 'connect') {
        if (connecting) peer.send({ t: 'connecting', ...connecting });
        then?.(peer, m);
      }
    };
  };
}

// The commands MockHost answers on this page.
const COMMANDS = ['viewer_identity', 'take_viewer_password', 'take_viewer_message', 'save_viewer_id', 'debug_log', 'clip_write', 'clip_read',
  'clipx_recv_begin', 'clipx_recv_cancel', 'clipx_demo'];

// The page as inside the application: the bridge answers every command from
// `answers` (recorded in window.vxrCalls like MockHost's), the keychain from
// `secrets` (window.vxrSecrets) and http.fetch from `http`, keyed by method
// and path, with a JSON body.
function installBridge({ answers, secrets, http }) {
  window.qt = { webChannelTransport: { send() {} } };
  window.vxrCalls = [];
  window.vxrAnswers = answers;
  window.vxrSecrets = secrets;
  const reply = (command, args) => {
    if (command === 'secret_get') return { ok: Object.prototype.hasOwnProperty.call(window.vxrSecrets, args.name) ? window.vxrSecrets[args.name] : null };
    if (command === 'secret_set') {
      window.vxrSecrets[args.name] = args.value;
      return { ok: null };
    }
    if (command === 'http.fetch') {
      const a = http[`${args.method} ${new URL(args.url).pathname}`];
      if (!a) return { err: 'unreachable' };
      const bytes = new TextEncoder().encode(JSON.stringify(a.body));
      return { ok: { status: a.status ?? 200, body: btoa(String.fromCharCode(...bytes)) } };
    }
    let a = window.vxrAnswers[command];
    if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
    if (a === undefined) return { ok: null };
    if (Object.prototype.hasOwnProperty.call(a, 'error')) return { err: a.error };
    return { ok: a.value };
  };
  window.__onInvoke = (id, command, argsJson) => {
    const args = JSON.parse(argsJson);
    window.vxrCalls.push([command, args]);
    const answer = JSON.stringify(reply(command, args));
    Promise.resolve().then(() => window.__bridge.answered.emit(id, answer));
  };
}

// What the native trust commands answer for a host peer whose answer passes.
const APP_TRUST = {
  viewer_pub: { value: 'VIEWERPUB' },
  sign_offer: { value: { v: 1, fp: '', sig: 'SIG' } },
  host_verify: { value: { result: 'ok', first: false } },
  pake_respond: { value: { t: 'pake', msg: 'REPLY', confirm: 'CONFIRM' } },
  pake_confirmed: { value: true },
};

function identity(overrides = {}) {
  return { id: '555666777', key: 'DEVKEY', name: 'Laptop', signal_url: signalUrl, force_relay: false, ...overrides };
}

async function open(target, { answers = {}, socket = standardServer(), storage = null, context: contextOptions = {}, app = null } = {}) {
  sockets.length = 0;
  onSocket = socket;
  const context = await pausedContext(browser, NOW, contextOptions);
  if (app) {
    await context.addInitScript(installBridge, {
      answers: { viewer_identity: { value: identity() }, ...APP_TRUST, ...answers }, secrets: app.secrets ?? {}, http: app.http ?? {},
    });
  } else {
    await context.addInitScript(mockHostScript, { commands: COMMANDS, answers: { viewer_identity: { value: identity() }, ...answers } });
  }
  if (storage) await context.addInitScript((st) => { for (const [k, v] of Object.entries(st)) localStorage.setItem(k, v); }, storage);
  const opener = await context.newPage();
  await opener.goto(`${origin}/blank`);
  const query = target === null ? '' : `?target=${encodeURIComponent(target)}`;
  const [page] = await Promise.all([
    context.waitForEvent('page'),
    opener.evaluate((url) => { window.open(url); }, `/viewer.html${query}`),
  ]);
  await page.waitForLoadState('domcontentloaded');
  return makeDriver(page, context);
}

function makeDriver(page, context) {
  return {
    ...pageDriver(page, context),
    text: (sel) => page.locator(sel).textContent(),
    logs: () => page.evaluate(() => window.vxrCalls.filter(([n]) => n === 'debug_log').map(([, a]) => a.msg)),
    closed: () => page.isClosed(),
    until: (fn, arg, ms = 8000) => untilPage(page, fn, { arg, ms }),
    // waits here (real time) for a condition on the signalling side
    server: async (fn, ms = 8000) => {
      const end = Date.now() + ms;
      for (;;) {
        if (fn()) return;
        if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    state: () => page.locator('#tb-state').textContent(),
    untilState: async function (key, params) {
      const want = en(key, params);
      await this.until((w) => document.getElementById('tb-state').textContent === w, want);
    },
  };
}

async function withPage(target, options, body) {
  const w = await open(target, options);
  try {
    await body(w);
  } finally {
    await w.close();
  }
}

const frames = (t, i = 0) => sockets[i]?.frames.filter((m) => m.t === t) ?? [];

describe('texts and markup', () => {
  test('the page never writes markup', () => {
    const source = fs.readFileSync(path.join(web, 'assets/viewer.js'), 'utf8');
    assert.doesNotMatch(source, /innerHTML|outerHTML|insertAdjacentHTML|document\.write/);
    const html = fs.readFileSync(path.join(web, 'viewer.html'), 'utf8');
    assert.doesNotMatch(html, /\sstyle=/);
  });
});

describe('start-up and targets', () => {
  test('an ID with dashes connects to its digits and shows them in groups', () => withPage('123-456-789', {}, async (w) => {
    await w.server(() => frames('connect').length === 1);
    const [reg] = frames('register_viewer');
    assert.deepEqual(Object.keys(reg), ['t', 'v', 'id', 'key', 'name', 'app', 'os', 'pub']);
    assert.match(reg.pub, /^[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(reg, { t: 'register_viewer', v: 1, id: '555666777', key: 'DEVKEY', name: 'Laptop', app: '0.1.12', os: 'web', pub: reg.pub });
    // the browser's key is kept for the next load
    assert.match(await w.page.evaluate(() => localStorage.getItem('vxr.viewerKey')), /^[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(frames('connect')[0], { t: 'connect', target: '123456789' });
    assert.equal(await w.text('#tb-id'), '123 456 789');
    assert.equal(await w.page.title(), en('viewer.window', { id: '123 456 789' }));
    await w.untilState('st.connecting');
    assert.equal(await w.text('#ov-title'), en('ov.connecting', { id: '123 456 789' }));
    assert.equal(await w.text('#ov-text'), en('ov.e2e'));
    assert.equal(await w.visible('#ov-spin'), true);
    assert.equal(await w.visible('#ov-actions'), false);
    // the offer for the session, with its video and two channels
    await w.server(() => frames('signal').some((m) => m.data?.sdp));
    const offer = frames('signal').find((m) => m.data?.sdp);
    assert.equal(offer.session, SESSION);
    assert.equal(offer.data.sdp.type, 'offer');
    assert.match(offer.data.sdp.sdp, /m=video/);
    assert.match(offer.data.sdp.sdp, /a=recvonly/);
    assert.match(offer.data.sdp.sdp, /m=application/);
    assert.ok((await w.logs()).includes('łączę z 123456789'));
  }));

  test('an alias is connected in lower case with its suffix, the start message once', () => withPage('Office', {
    answers: { take_viewer_message: { value: 'hello there' } },
  }, async (w) => {
    await w.server(() => frames('connect').length === 1);
    assert.deepEqual(frames('connect')[0], { t: 'connect', target: 'office@qv', message: 'hello there' });
    assert.equal(await w.text('#tb-id'), 'office@qv');
  }));

  for (const target of ['12345', null]) {
    test(`target ${target}: not found without a socket`, () => withPage(target, {}, async (w) => {
      await w.untilState('e.not_found');
      assert.equal(await w.text('#ov-title'), en('e.not_found'));
      assert.equal(await w.text('#ov-text'), en('e.not_found_d'));
      assert.equal(await w.visible('#ov-retry'), true);
      assert.equal(await w.visible('#ov-close'), true);
      await w.run(1000);
      assert.equal(sockets.length, 0);
    }));
  }

  test('without an ID the browser registers first, saves the ID and uses it', () => withPage('123456789', {
    answers: { viewer_identity: { value: identity({ id: null }) } },
    socket: (peer) => {
      peer.onFrame = (m) => {
        if (m.t === 'register') peer.send({ t: 'registered', id: '999888777' });
        else if (m.t === 'register_viewer') peer.send({ t: 'registered_viewer' });
      };
    },
  }, async (w) => {
    await w.server(() => sockets.length === 2 && frames('register_viewer', 1).length === 1);
    const [reg] = frames('register', 0);
    assert.deepEqual(Object.keys(reg), ['t', 'v', 'id', 'key', 'name', 'os', 'app', 'pub']);
    assert.equal(reg.id, null);
    await w.server(() => sockets[0].closed);
    assert.equal(frames('register_viewer', 1)[0].id, '999888777');
    assert.deepEqual(await w.calls('save_viewer_id'), [{ id: '999888777' }]);
    await w.server(() => frames('connect', 1).length === 1);
  }));

  test('a registration refused by the server shows its error', () => withPage('123456789', {
    answers: { viewer_identity: { value: identity({ id: null }) } },
    socket: (peer) => { peer.onFrame = () => peer.send({ t: 'error', code: 'rate_limited' }); },
  }, async (w) => {
    await w.untilState('e.rate_limited');
    assert.equal(await w.text('#ov-text'), en('e.rate_limited_d'));
  }));

  test('viewer_identity failing shows the failure with Retry and Close', () => withPage('123456789', {
    answers: { viewer_identity: { error: 'keychain locked' } },
  }, async (w) => {
    await w.untilState('e.generic');
    assert.equal(await w.text('#ov-text'), 'keychain locked');
    assert.equal(await w.visible('#ov-retry'), true);
  }));
});

describe('signalling', () => {
  const errors = [
    { code: 'offline', title: 'e.offline', text: en('e.offline_d'), retry: true },
    { code: 'bad_request', title: 'e.bad_request', text: en('e.bad_request_d'), retry: true },
    { code: 'strange', msg: '<b>odd</b>', title: 'e.generic', text: '<b>odd</b>', retry: true },
    { code: undefined, msg: 'boom', title: 'e.generic', text: 'boom', retry: true },
    { code: 'update_required', title: 'e.update_required', text: en('e.update_required_d'), retry: false },
  ];
  for (const c of errors) {
    test(`server error ${c.code}`, () => withPage('123456789', {
      socket: (peer) => {
        peer.onFrame = (m) => {
          if (m.t === 'register_viewer') peer.send({ t: 'error', ...(c.code ? { code: c.code } : {}), ...(c.msg ? { msg: c.msg } : {}) });
        };
      },
    }, async (w) => {
      await w.untilState(c.title);
      assert.equal(await w.text('#ov-title'), en(c.title));
      assert.equal(await w.text('#ov-text'), c.text);
      assert.equal(await w.visible('#ov-retry'), c.retry);
      assert.equal(await w.page.locator('#st-dot').getAttribute('class'), 'dot bad');
      assert.equal(await w.page.locator('#ov-text b').count(), 0);
    }));
  }

  const byes = [
    { reason: 'rejected', state: 'st.rejected', title: en('ov.rejected'), text: en('ov.rejected_text') },
    { reason: 'failed', state: 'e.ice', title: en('e.ice'), text: en('e.ice_d') },
    { reason: 'replaced', state: 'st.disconnected', title: en('ov.replaced_title'), text: en('ov.replaced') },
    { reason: undefined, state: 'st.disconnected', title: en('ov.ended'), text: '' },
  ];
  for (const b of byes) {
    test(`bye ${b.reason}`, () => withPage('123456789', {
      socket: standardServer({
        then: (peer) => {
          // a bye for another session is ignored, then the session's own
          peer.send({ t: 'bye', session: 'other', reason: 'rejected' });
          peer.send({ t: 'bye', session: SESSION, ...(b.reason ? { reason: b.reason } : {}) });
        },
      }),
    }, async (w) => {
      await w.untilState(b.state);
      assert.equal(await w.text('#ov-title'), b.title);
      assert.equal(await w.text('#ov-text'), b.text);
      assert.equal(await w.visible('#ov-retry'), true);
      await w.server(() => sockets[0].closed);
      assert.equal(frames('bye').length, 0, 'no bye back for the host\'s own');
    }));
  }

  test('a host ID other than the target: identity, bye closed, no offer', () => withPage('123456789', {
    socket: standardServer({ connecting: { session: SESSION, host_pub: 'K', host_id: '111222333' } }),
  }, async (w) => {
    await w.untilState('id.bad');
    await w.server(() => frames('bye').length === 1);
    assert.deepEqual(frames('bye')[0], { t: 'bye', session: SESSION, reason: 'closed' });
    assert.equal(frames('signal').length, 0);
    assert.equal(await w.text('#ov-title'), en('id.bad'));
    assert.equal(await w.page.locator('#ov-card').getAttribute('class'), 'ov-card card alarm');
    assert.equal(await w.visible('#ov-retry'), true);
    assert.equal(await w.visible('#ov-identity'), false);
  }));

  test('a host ID that is not 9 digits counts as absent', () => withPage('123456789', {
    socket: standardServer({ connecting: { session: SESSION, host_id: '12345' } }),
  }, async (w) => {
    await w.untilState('st.connecting');
    await w.server(() => frames('signal').length >= 1);
  }));

  test('frames are handled in order; junk is ignored; ping answered, pings every 25 s', () => withPage('123456789', {
    socket: (peer) => {
      peer.onFrame = (m) => {
        if (m.t === 'register_viewer') {
          peer.send('not json');
          peer.send({ t: 'whatever' });
          peer.send({ t: 'ping' });
          peer.send({ t: 'registered_viewer' });
        } else if (m.t === 'connect') peer.send({ t: 'connecting', session: SESSION });
      };
    },
  }, async (w) => {
    await w.untilState('st.connecting');
    assert.deepEqual(sockets[0].frames.map((m) => m.t).slice(0, 3), ['register_viewer', 'pong', 'connect']);
    assert.equal(frames('ping').length, 0);
    await w.run(25000);
    await w.server(() => frames('ping').length === 1);
    await w.run(25000);
    await w.server(() => frames('ping').length === 2);
    const logs = await w.logs();
    assert.ok(logs.includes('sygnalizacja: połączono, rejestruję podgląd'));
    assert.ok(logs.includes('sygnalizacja: whatever'));
    assert.ok(!logs.some((l) => l === 'sygnalizacja: ping'));
  }));

  test('a socket lost before the first connection shows the network error at once', () => withPage('123456789', {
    socket: standardServer({ then: (peer) => setTimeout(() => peer.ws.terminate(), 50) }),
  }, async (w) => {
    await w.untilState('e.network');
    assert.equal(await w.text('#ov-text'), en('e.network_d'));
    assert.equal(await w.visible('#ov-retry'), true);
    assert.ok((await w.logs()).some((l) => /^sygnalizacja: gniazdo zamknięte \(\d+\)$/.test(l)));
    // Retry opens a new socket and connects again
    const before = sockets.length;
    await w.page.locator('#ov-retry').click();
    await w.server(() => sockets.length === before + 1 && frames('connect', before).length === 1);
    assert.ok((await w.logs()).includes('Połącz ponownie (przycisk)'));
  }));

  test('update_available reaches the page as its DOM event', () => withPage('123456789', {
    socket: standardServer({ then: (peer) => peer.send({ t: 'update_available', version: '0.2.0' }) }),
  }, async (w) => {
    await w.until(() => (window.vxrCalls.some(([c, a]) => c === 'debug_log' && a.msg === 'sygnalizacja: update_available')));
  }));

  test('Disconnect sends bye closed and closes the window', () => withPage('123456789', {}, async (w) => {
    await w.untilState('st.connecting');
    // The click may lose its answer with the window it closes.
    await w.page.locator('#btn-end').click().catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
    await w.server(() => frames('bye').length === 1);
    assert.deepEqual(frames('bye')[0], { t: 'bye', session: SESSION, reason: 'closed' });
    await w.server(() => w.closed());
  }));
});

// ---- a session with a host peer in a second page of the same browser ----

const HOST_SEED = randomBytes(32);
const HOST_PUB = publicKeyText(new Uint8Array(HOST_SEED));
const OTHER_SEED = randomBytes(32);

// Signalling that relays the session to the host page: the answer signed with
// `seed`, candidates both ways, auth_ok once the viewer said hello.
function peerServer(hostPage, { seed = HOST_SEED, hostPub = HOST_PUB, onHello } = {}) {
  return (peer) => {
    // a page closed at the end of a test may leave a relay step unfinished
    peer.onFrame = (m) => relay(m).catch(() => {});
    const relay = async (m) => {
      if (m.t === 'register_viewer') peer.send({ t: 'registered_viewer' });
      else if (m.t === 'connect') peer.send({ t: 'connecting', session: SESSION, host_pub: hostPub, host_id: '123456789' });
      else if (m.t === 'signal' && m.data?.sdp) {
        const answer = await hostPage.evaluate(([s, sdp, k]) => window.hostPeer.answer(s, sdp, k),
          [SESSION, m.data.sdp.sdp, seed.toString('base64')]);
        peer.send({ t: 'signal', session: SESSION, data: { sdp: { type: 'answer', sdp: answer.sdp }, dtls_sig: answer.sig } });
      } else if (m.t === 'signal' && m.data?.candidate) {
        await hostPage.evaluate((c) => window.hostPeer.addCandidate(c), m.data.candidate).catch(() => {});
      }
    };
    peer.hostPage = hostPage;
    peer.onHello = onHello;
  };
}

async function withSession(options, body) {
  // the host page lives in its own context, on the real clock
  const hostContext = await browser.newContext();
  const hostPage = await hostContext.newPage();
  await hostPage.goto(`${origin}/host`);
  await hostPage.addScriptTag({ type: 'module', url: '/host_peer.js' });
  await hostPage.waitForFunction(() => window.hostPeer);
  try {
    const w = await open('123-456-789', { ...options, socket: peerServer(hostPage, options.peer) });
    w.host = hostPage;
    w.hostGot = () => hostPage.evaluate(() => window.hostPeer.got);
    try {
      await body(w);
    } finally {
      await w.close();
    }
  } finally {
    await hostContext.close();
  }
}

describe('session', () => {
  test('signed answer: first pin, hello, auth_ok connects; the session outlives its socket', () => withSession({}, async (w) => {
    await w.host.waitForFunction(() => window.hostPeer.controlOpen(), null, { timeout: 15000 });
    await w.host.waitForFunction(() => window.hostPeer.got.length > 0);
    assert.deepEqual((await w.hostGot())[0], { t: 'hello', pake: false, name: 'Laptop' });
    const offer = frames('signal').find((m) => m.data?.sdp);
    assert.equal(offer.data.dtls_sig.v, 1);
    assert.match(offer.data.dtls_sig.fp, /^sha-256 [0-9A-F:]+$/);
    const pins = await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.hostKeys')));
    assert.deepEqual(pins, { 123456789: HOST_PUB });
    await w.host.evaluate(() => window.hostPeer.send({ t: 'auth_ok', perm: { input: false, clipboard: true, files: true }, screens: [] }));
    await w.untilState('st.connected');
    assert.equal(await w.visible('#overlay'), false);
    assert.equal(await w.visible('#tb-view-only'), true);
    assert.ok((await w.logs()).includes('auth_ok: mysz false, schowek true, pliki true, PAKE false'));

    // the signalling socket goes; the session stays up and sends no pings
    sockets[0].ws.terminate();
    await w.until(() => window.vxrCalls.some(([c, a]) => c === 'debug_log' && a.msg.startsWith('sygnalizacja: gniazdo zamknięte')));
    await w.run(30000);
    assert.equal(await w.state(), en('st.connected'));
    assert.equal(frames('ping').length, 0);
  }));

  for (const variant of ['signal_lost', 'updating']) {
    test(`after a connection, ${variant} opens the 120-s reconnect window, attempts every 3 s`, () => withSession({}, async (w) => {
      await w.host.waitForFunction(() => window.hostPeer.controlOpen(), null, { timeout: 15000 });
      await w.host.evaluate(() => window.hostPeer.send({ t: 'auth_ok', perm: { input: true }, screens: [] }));
      await w.untilState('st.connected');
      if (variant === 'updating') {
        await w.host.evaluate(() => window.hostPeer.send({ t: 'updating' }));
        await w.until(() => window.vxrCalls.some(([c, a]) => c === 'debug_log' && a.msg === 'host zapowiedział aktualizację'));
        sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
      } else {
        sockets[0].send({ t: 'bye', session: SESSION, reason: 'signal_lost' });
      }
      const [st, ov] = variant === 'updating' ? ['st.updating', 'ov.updating'] : ['st.reconnecting', 'ov.reconnecting'];
      await w.untilState(st);
      assert.equal(await w.text('#ov-title'), en(ov));
      assert.equal(await w.text('#ov-text'), en('ov.retry_left', { s: 120 }));
      assert.equal(await w.visible('#ov-actions'), false);
      const reason = variant === 'updating' ? 'closed' : 'signal_lost';
      assert.ok((await w.logs()).includes(`ponawianie po: {"s":"ended","reason":"${reason}"}`));
      assert.equal(sockets.length, 1);
      await w.run(2900);
      assert.equal(sockets.length, 1);
      // the next attempt's socket is lost at once, before any session
      onSocket = (peer) => { peer.onFrame = () => peer.ws.terminate(); };
      await w.run(100);
      await w.server(() => sockets.length === 2 && sockets[1].closed);
      assert.ok((await w.logs()).includes('łączę z 123456789 (ponowienie)'));
      await w.until((t) => document.getElementById('ov-text').textContent === t, en('ov.retry_left', { s: 117 }));
      assert.equal(await w.state(), en(st));
      await w.run(3000);
      await w.server(() => sockets.length === 3);
    }));
  }

  test('a changed host key: identity with the box, two clicks repin and reconnect', () => withSession({
    storage: { 'vxr.hostKeys': JSON.stringify({ 123456789: publicKeyText(new Uint8Array(OTHER_SEED)) }) },
  }, async (w) => {
    await w.untilState('id.changed');
    assert.equal(await w.page.locator('#ov-card').getAttribute('class'), 'ov-card card alarm');
    assert.equal(await w.visible('#ov-identity'), true);
    assert.equal(await w.visible('#ov-retry'), false);
    assert.equal(await w.visible('#ov-close'), true);
    await w.server(() => frames('bye').length === 1);
    assert.equal(frames('bye')[0].reason, 'closed');
    const button = w.page.locator('#ov-reinstalled');
    assert.equal(await button.textContent(), en('id.reinstalled', { alias: '123456789' }));
    await button.click();
    assert.equal(await button.textContent(), en('id.reinstalled_confirm', { alias: '123456789' }));
    assert.equal(sockets.length, 1);
    await button.click();
    await w.server(() => sockets.length === 2);
    const pins = await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.hostKeys')));
    assert.deepEqual(pins, { 123456789: HOST_PUB });
    await w.untilState('st.connecting');
  }));

  test('an answer signed with another key: bad signature', () => withSession({ peer: { seed: OTHER_SEED } }, async (w) => {
    await w.untilState('id.bad');
    assert.equal(await w.visible('#ov-retry'), true);
    assert.equal(await w.page.evaluate(() => localStorage.getItem('vxr.hostKeys')), null);
  }));
});

describe('control-message reader', () => {
  test('normalises what the host sends and drops the rest', () => withPage('12345', {}, async (w) => {
    const cases = [
      ['not json', null],
      ['{"x":1}', null],
      ['{"t":"nope"}', null],
      ['{"t":"waiting"}', { t: 'waiting', reason: null }],
      ['{"t":"auth_ok","perm":{"input":1,"clipboard":true},"screens":[{"id":0,"w":"x"},{"id":"a"},5],"active":"2","pake_confirm":"c"}',
        { t: 'auth_ok', perm: { input: false, clipboard: true, files: false, audio: false }, screens: [{ id: 0, w: 0, h: 0, name: '#1' }], active: 0, pakeConfirm: 'c' }],
      ['{"t":"pake","msg":"m"}', null],
      ['{"t":"auth_denied"}', { t: 'auth_denied', reason: 'rejected' }],
      ['{"t":"clip","text":5}', null],
      ['{"t":"chat","text":"<b>x</b>"}', { t: 'chat', text: '<b>x</b>' }],
      ['{"t":"error"}', { t: 'error', code: '', msg: '' }],
      ['{"t":"host_state","cad":"yes"}', { t: 'host_state', state: 'normal', cad: false }],
      ['{"t":"input_blocked"}', { t: 'input_blocked', reason: 'own_window' }],
      ['{"t":"session_limit","left_secs":-3.5}', { t: 'session_limit', leftSecs: 0 }],
      ['{"t":"session_limit","left_secs":"9"}', null],
      ['{"t":"session_limit","left_secs":61.9}', { t: 'session_limit', leftSecs: 61 }],
      ['{"t":"resize","w":800,"original_w":1920,"changed":1}', { t: 'resize', w: 800, h: 0, originalW: 1920, originalH: 0, changed: false }],
      ['{"t":"caps","features":["a",1,"b"]}', { t: 'caps', features: ['a', 'b'] }],
      ['{"t":"displays","screens":[{"id":1,"w":10,"h":20,"name":"Left"}],"all":true}',
        { t: 'displays', screens: [{ id: 1, w: 10, h: 20, name: 'Left' }], active: null, all: true, allSupported: false }],
      ['{"t":"diag_report","data":[1]}', null],
    ];
    const got = await w.page.evaluate(async (list) => {
      const mod = await import('/assets/viewer.js');
      return list.map(([text]) => mod.readControl(text));
    }, cases);
    cases.forEach(([text, want], i) => assert.deepEqual(got[i], want, text));
    const stats = await w.page.evaluate(async () => (await import('/assets/viewer.js')).readControl(
      '{"t":"stats","fps":30,"quality":"bad","route":"relay","bitrate":"x","codec":5,"encoder":"x264","sent_total":12}'));
    assert.deepEqual(stats, {
      t: 'stats', fps: 30, cap_fps: null, bitrate: null, target_bitrate: null, max_fps: null, w: null, h: null, rtt_ms: null,
      loss: null, enc_ms: null, lat_ms: null, captured_total: null, sent_total: 12, encoder: 'x264', codec: null, mode: null, quality: null,
    });
  }));
});

describe('input mapping and reports (page functions)', () => {
  test('picture, positions, wheel and modifiers', () => withPage('12345', {}, async (w) => {
    const got = await w.page.evaluate(async () => {
      const m = await import('/assets/viewer.js');
      // a 1000x500 element showing a 400x400 picture: bars of 250 left and right
      const pic = m.pictureRect({ x: 0, y: 100, width: 1000, height: 500 }, 400, 400);
      const tall = m.pictureRect({ x: 10, y: 0, width: 300, height: 600 }, 1920, 1080);
      const bare = m.pictureRect({ x: 5, y: 6, width: 70, height: 80 }, 0, 0);
      const points = [[249, 350, false], [250, 350, false], [750, 600, false], [751, 350, false], [100, 50, true], [900, 700, true],
        [500.3333, 350, false]].map(([x, y, c]) => m.mapPoint(pic, x, y, c));
      const wheel = [[0, 3, 1], [0, 0.2, 0], [-1.6, 2, 0], [0, 1, 2], [0.4, -0.4, 0], [1, 1, 7]]
        .map(([dx, dy, mode]) => m.wheelMessage({ deltaX: dx, deltaY: dy, deltaMode: mode }));
      const mods = m.modsOf({ metaKey: true, shiftKey: true, altKey: false, ctrlKey: true });
      return { pic, tall, bare, zero: m.mapPoint({ x: 0, y: 0, w: 0, h: 10 }, 0, 0, true), points, wheel, mods };
    });
    assert.deepEqual(got.pic, { x: 250, y: 100, w: 500, h: 500 });
    assert.deepEqual(got.tall, { x: 10, y: 215.625, w: 300, h: 168.75 });
    assert.deepEqual(got.bare, { x: 5, y: 6, w: 70, h: 80 });
    assert.equal(got.zero, null);
    assert.deepEqual(got.points, [null, { x: 0, y: 0.5 }, { x: 1, y: 1 }, null, { x: 0, y: 0 }, { x: 1, y: 1 }, { x: 0.5007, y: 0.5 }]);
    assert.deepEqual(got.wheel, [{ t: 'wh', dx: 0, dy: 120 }, null, { t: 'wh', dx: -2, dy: 2 }, { t: 'wh', dx: 0, dy: 800 }, null, { t: 'wh', dx: 1, dy: 1 }]);
    assert.deepEqual(got.mods, ['Shift', 'Control', 'Meta']);
  }));

  test('diagnostics sections, sizes and uptime', () => withPage('12345', {}, async (w) => {
    const got = await w.page.evaluate(async () => {
      const m = await import('/assets/viewer.js');
      const sizes = [499500000000, 4200000000, 999, 0, 12345678901234567, undefined, 'x'].map((b) => m.sizeText(b, 'en'));
      const plSize = m.sizeText(4200000000, 'pl');
      const uptimes = [93784, 7380, 59, 86400].map(m.uptimeText);
      const errors = Array.from({ length: 12 }, (_, i) => ({ ts: 1765800000 + i, source: 'kernel', msg: i === 0 ? 'x'.repeat(200) : `e${i}` }));
      const full = m.diagSections({
        os: { name: 'Linux', version: 'Debian 12', arch: 'x86_64', host: 'box' },
        uptime_s: 93784,
        cpu: { brand: 'Ryzen', cores: 8, usage_pct: 12.6 },
        memory: { total: 16000000000, used: 8000000000 },
        disks: [{ mount: '/', fs: 'ext4', kind: 'unknown', free: 499500000000, total: 1000000000000 }, { name: 'Data', fs: 'xfs', kind: 'ssd', free: 4200000000 }],
        smart: [{ device: '/dev/sda' }, { model: 'Samsung', status: 'PASSED' }],
        battery: { percent: 80, charging: true, cycles: 12, condition: 'Normal' },
        temps: Array.from({ length: 10 }, (_, i) => ({ label: `t${i}`, c: 40.6 })),
        errors: [{ source: 'app', kind: 'crash' }, { ts: 0, source: 'x', msg: '  ' }, ...errors],
      }, 'en');
      const empty = m.diagSections({ battery: null, cpu: { cores: 0 }, memory: { total: 0 }, disks: [], os: 'bad' }, 'en');
      return { sizes, plSize, uptimes, full, empty, text: m.diagText(empty, '123 456 789', 'NOW') };
    });
    assert.deepEqual(got.sizes, ['500 GB', '4.2 GB', '999 B', '0.0 B', '12,346 TB', '-', '-']);
    assert.equal(got.plSize, '4,2 GB');
    assert.deepEqual(got.uptimes, ['1 d 2 h', '2 h 3 min', '0 min', '1 d 0 h']);
    const rows = Object.fromEntries(got.full.map((s) => [s.head, s.rows]));
    assert.deepEqual(got.full.map((s) => s.head), ['diag.system', 'diag.cpu', 'diag.memory', 'diag.disks', 'diag.smart', 'diag.battery', 'diag.temps', 'diag.errors']);
    assert.deepEqual(rows['diag.system'], ['Debian 12, x86_64', 'box', en('diag.uptime', { d: '1 d 2 h' })]);
    assert.deepEqual(rows['diag.cpu'], ['Ryzen, 8C/8T, 13%']);
    assert.deepEqual(rows['diag.memory'], [en('diag.used', { used: '8.0 GB', total: '16 GB' })]);
    assert.deepEqual(rows['diag.disks'], [`/ (ext4): ${en('diag.free', { free: '500 GB', total: '1.0 TB' })}`,
      `Data (xfs, ssd): ${en('diag.free', { free: '4.2 GB', total: '-' })}`]);
    assert.deepEqual(rows['diag.smart'], ['/dev/sda: -', 'Samsung: PASSED']);
    assert.deepEqual(rows['diag.battery'], [`80%, ${en('diag.charging')}, ${en('diag.cycles', { n: 12 })}, Normal`]);
    assert.equal(rows['diag.temps'].length, 8);
    assert.equal(rows['diag.temps'][0], 't0: 41 °C');
    assert.equal(rows['diag.errors'].length, 10);
    assert.equal(rows['diag.errors'][0], 'app: crash');
    assert.match(rows['diag.errors'][1], /^1\/1\/1970.* x:$/);
    assert.match(rows['diag.errors'][2], new RegExp(` kernel: ${'x'.repeat(160)}$`));
    // a bare report: the system section has no rows and goes; battery and errors stay
    assert.deepEqual(got.empty, [{ head: 'diag.battery', rows: [en('diag.no_battery')] }, { head: 'diag.errors', rows: [en('diag.none')] }]);
    assert.equal(got.text, ['Orvane - 123 456 789 - NOW', '', en('diag.battery'), `  ${en('diag.no_battery')}`, '', en('diag.errors'), `  ${en('diag.none')}`, ''].join('\n'));
  }));
});

// A connected session with the given permissions; the video element reports
// the given intrinsic size (the host page sends no picture).
async function connected(w, perm, video = [400, 400]) {
  await w.host.waitForFunction(() => window.hostPeer.controlOpen(), null, { timeout: 15000 });
  await w.host.evaluate((p) => window.hostPeer.send({ t: 'auth_ok', perm: p, screens: [] }), perm);
  await w.untilState('st.connected');
  await w.page.evaluate(([vw, vh]) => {
    const v = document.getElementById('video');
    Object.defineProperty(v, 'videoWidth', { value: vw, configurable: true });
    Object.defineProperty(v, 'videoHeight', { value: vh, configurable: true });
  }, video);
  const box = await w.page.evaluate(() => {
    const r = document.getElementById('video').getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  });
  const scale = Math.min(box.w / video[0], box.h / video[1]);
  const pic = { x: box.x + (box.w - video[0] * scale) / 2, y: box.y + (box.h - video[1] * scale) / 2, w: video[0] * scale, h: video[1] * scale };
  return { box, pic };
}

const INPUT_TYPES = new Set(['mm', 'mb', 'wh', 'kd', 'ku', 'cad']);

async function hostInput(w, count) {
  if (count !== undefined) {
    await w.host.waitForFunction((n) => window.hostPeer.got.filter((m) => ['mm', 'mb', 'wh', 'kd', 'ku', 'cad'].includes(m.t)).length >= n, count);
  }
  return (await w.hostGot()).filter((m) => INPUT_TYPES.has(m.t));
}

describe('input', () => {
  test('clicks, drags, wheel and keys reach the host; the letterbox sends nothing', () => withSession({}, async (w) => {
    const { pic } = await connected(w, { input: true, clipboard: true });
    assert.equal(await w.page.locator('#stage').getAttribute('class'), 'stage input');
    assert.equal(await w.visible('#tb-view-only'), false);
    const midY = pic.y + pic.h / 2;
    // the black bar left of the picture
    await w.page.mouse.click(pic.x - 20, midY);
    await w.run(50);
    // the picture's left edge
    await w.page.mouse.move(pic.x, midY);
    await w.page.mouse.down();
    await w.page.mouse.up();
    let got = await hostInput(w, 4);
    assert.deepEqual(got.slice(0, 4), [
      { t: 'mm', x: 0, y: 0.5 }, { t: 'mb', b: 0, d: true }, { t: 'mm', x: 0, y: 0.5 }, { t: 'mb', b: 0, d: false }]);
    await w.run(50);
    // a drag out of the picture stays clamped to its edge, the release too
    let base = (await hostInput(w)).length;
    await w.page.mouse.move(pic.x + pic.w / 2, midY);
    await w.page.mouse.down({ button: 'right' });
    await w.page.mouse.move(pic.x - 100, pic.y - 50);
    await w.run(50);
    await w.page.mouse.up({ button: 'right' });
    got = (await hostInput(w, base + 5)).slice(base);
    assert.deepEqual(got.filter((m) => m.t === 'mb'), [{ t: 'mb', b: 2, d: true }, { t: 'mb', b: 2, d: false }]);
    assert.deepEqual(got.at(-2), { t: 'mm', x: 0, y: 0 });
    assert.ok(got.some((m, i) => m.t === 'mm' && i > 1 && m.x === 0 && m.y === 0 && got[i + 1]?.t !== 'mb'), JSON.stringify(got));
    await w.run(50);
    // a fast move: one mm per frame, the newest position
    base = (await hostInput(w)).length;
    for (const f of [0.1, 0.2, 0.3, 0.4]) await w.page.mouse.move(pic.x + pic.w * f, pic.y + pic.h * 0.25);
    await w.run(20);
    got = (await hostInput(w, base + 1)).slice(base);
    await w.run(50);
    got = (await hostInput(w)).slice(base);
    assert.deepEqual(got, [{ t: 'mm', x: 0.4, y: 0.25 }]);
    // the wheel: pixels as they are, lines times 40
    base = got.length + base;
    await w.page.mouse.wheel(0, 120);
    await w.page.evaluate(() => {
      const stage = document.getElementById('stage');
      stage.dispatchEvent(new WheelEvent('wheel', { deltaY: 3, deltaMode: 1, bubbles: true, cancelable: true }));
      stage.dispatchEvent(new WheelEvent('wheel', { deltaY: 0.2, deltaMode: 0, bubbles: true, cancelable: true }));
    });
    got = (await hostInput(w, base + 2)).slice(base);
    assert.deepEqual(got, [{ t: 'wh', dx: 0, dy: 120 }, { t: 'wh', dx: 0, dy: 120 }]);
    // keys with their modifiers; leaving the window releases what is held
    base += 2;
    await w.page.keyboard.down('Shift');
    await w.page.keyboard.press('KeyA');
    await w.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    got = (await hostInput(w, base + 4)).slice(base);
    assert.deepEqual(got, [
      { t: 'kd', code: 'ShiftLeft', mods: ['Shift'] }, { t: 'kd', code: 'KeyA', mods: ['Shift'] }, { t: 'ku', code: 'KeyA', mods: ['Shift'] },
      { t: 'ku', code: 'ShiftLeft', mods: [] }]);
    // the key's own release later is sent as every keyup is; it reaches the
    // host before anything that follows
    await w.page.keyboard.up('Shift');
    assert.deepEqual((await hostInput(w, base + 5)).slice(base + 4), [{ t: 'ku', code: 'ShiftLeft', mods: [] }]);
    // typing in the chat line sends no keys
    base = (await hostInput(w)).length;
    await w.page.click('#btn-chat');
    await w.page.keyboard.type('hi');
    await w.page.keyboard.press('Enter');
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'chat'));
    assert.deepEqual((await hostInput(w)).slice(base), []);
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'chat'), [{ t: 'chat', text: 'hi' }]);
    // the counters line, once, and again only when it changed
    await w.run(10000);
    await w.run(10000);
    const lines = (await w.logs()).filter((l) => l.startsWith('wysłane wejście: '));
    assert.equal(lines.length, 1);
    const sent = await hostInput(w);
    const count = (t) => sent.filter((m) => m.t === t).length;
    assert.equal(lines[0], `wysłane wejście: mm=${count('mm')} mb=${count('mb')} wh=${count('wh')} kd=${count('kd')} ku=${count('ku')}`);
  }));

  test('a press on the file chip over the picture is the chip\'s: it downloads, the host gets no click', () => withSession({}, async (w) => {
    // a picture of the stage's own shape, so the chip lies over it
    const stage = await w.page.evaluate(() => {
      const r = document.getElementById('video').getBoundingClientRect();
      return [Math.round(r.width), Math.round(r.height)];
    });
    const { pic } = await connected(w, { input: true, clipboard: true, files: true }, stage);
    await w.host.evaluate((m) => window.hostPeer.send(m), { t: 'files_offer', id: 4, files: [], total: 5000, needs_approval: true });
    await w.until(() => !document.getElementById('xfer-chip').hidden);
    const chip = await w.page.evaluate(() => {
      const r = document.getElementById('xfer-chip-save').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    assert.ok(chip.x > pic.x && chip.x < pic.x + pic.w && chip.y > pic.y && chip.y < pic.y + pic.h, JSON.stringify({ chip, pic }));
    const before = (await hostInput(w)).length;
    await w.page.click('#xfer-chip-save');
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'files_get' && m.id === 4));
    assert.equal(await w.visible('#xfer-chip'), false);
    await w.run(50);
    assert.deepEqual((await hostInput(w)).slice(before).filter((m) => m.t === 'mb'), []);
  }));

  test('a wheel over the open transfer panel is the panel\'s; over the picture it is the host\'s', () => withSession({}, async (w) => {
    // a picture of the stage's own shape, so the panel lies over it
    const stage = await w.page.evaluate(() => {
      const r = document.getElementById('video').getBoundingClientRect();
      return [Math.round(r.width), Math.round(r.height)];
    });
    const { pic } = await connected(w, { input: true, clipboard: true, files: true }, stage);
    await w.host.evaluate((m) => window.hostPeer.send(m),
      { t: 'xfer', id: 7, dir: 'to_host', state: 'progress', files: [['/x/a.txt', 2000000]], total: 2000000, done: 500000 });
    await w.until(() => document.getElementById('xfer-panel').checkVisibility());
    const panel = await w.page.evaluate(() => {
      const r = document.getElementById('xfer-panel').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    assert.ok(panel.x > pic.x && panel.x < pic.x + pic.w && panel.y > pic.y && panel.y < pic.y + pic.h, JSON.stringify({ panel, pic }));
    const wheels = async () => (await hostInput(w)).filter((m) => m.t === 'wh');
    // the page leaves the wheel to the panel (its scrolling is not cancelled)
    const prevented = await w.page.evaluate(() => {
      const e = new WheelEvent('wheel', { deltaY: 100, bubbles: true, cancelable: true });
      document.querySelector('#xfer-panel .xfer-name').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, false);
    await w.page.mouse.move(panel.x, panel.y);
    await w.page.mouse.wheel(0, 80);
    await w.run(50);
    assert.deepEqual(await wheels(), []);
    // the picture's left half, away from the panel and the notes
    await w.page.mouse.move(pic.x + pic.w * 0.3, pic.y + pic.h * 0.5);
    await w.page.mouse.wheel(0, 120);
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'wh'));
    await w.run(50);
    assert.deepEqual(await wheels(), [{ t: 'wh', dx: 0, dy: 120 }]);
  }));

  test('a drag cut by leaving the window releases its button', () => withSession({}, async (w) => {
    const { pic } = await connected(w, { input: true });
    await w.page.mouse.move(pic.x + 10, pic.y + 10);
    await w.page.mouse.down();
    await w.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    const got = await hostInput(w, 3);
    assert.deepEqual(got.filter((m) => m.t === 'mb'), [{ t: 'mb', b: 0, d: true }, { t: 'mb', b: 0, d: false }]);
    // the later pointer-up has nothing left to release
    await w.page.mouse.up();
    await w.page.keyboard.press('KeyQ');
    const after = await hostInput(w, 5);
    assert.deepEqual(after.filter((m) => m.t === 'mb').length, 2);
    assert.deepEqual(after.at(-1), { t: 'ku', code: 'KeyQ', mods: [] });
  }));

  test('view only: a click focuses the stage, nothing is sent, the wheel does not scroll; perm opens input', () => withSession({}, async (w) => {
    const { pic } = await connected(w, { input: false, clipboard: true });
    assert.equal(await w.visible('#tb-view-only'), true);
    assert.equal(await w.text('#tb-view-only'), en('viewer.view_only_why'));
    assert.equal(await w.page.locator('#btn-diag').isDisabled(), false);
    await w.page.evaluate(() => document.getElementById('btn-fs').focus());
    await w.page.mouse.click(pic.x + 20, pic.y + 20);
    assert.equal(await w.page.evaluate(() => document.activeElement.id), 'stage');
    const prevented = await w.page.evaluate(() => {
      const e = new WheelEvent('wheel', { deltaY: 100, bubbles: true, cancelable: true });
      document.getElementById('stage').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
    await w.page.keyboard.press('KeyB');
    await w.run(100);
    assert.deepEqual(await hostInput(w), []);
    await w.host.evaluate(() => window.hostPeer.send({ t: 'perm', perm: { input: true, clipboard: false } }));
    await w.until(() => !document.getElementById('tb-view-only').checkVisibility());
    assert.ok((await w.logs()).includes('uprawnienia zmienione: mysz true, schowek false'));
    await w.page.keyboard.press('KeyB');
    assert.deepEqual(await hostInput(w, 2), [{ t: 'kd', code: 'KeyB', mods: [] }, { t: 'ku', code: 'KeyB', mods: [] }]);
  }));

  test('blocked input, host state, Ctrl+Alt+Del and picture failures', () => withSession({}, async (w) => {
    await connected(w, { input: true });
    const send = (m) => w.host.evaluate((x) => window.hostPeer.send(x), m);
    assert.equal(await w.visible('#btn-cad'), true);
    const cases = [
      [{ t: 'input_blocked', reason: 'elevated' }, async () => assert.equal(await w.text('#toast'), en('viewer.input_elevated'))],
      [{ t: 'input_blocked', reason: 'own_window' }, async () => assert.equal(await w.text('#toast'), en('viewer.input_blocked'))],
      [{ t: 'host_state', state: 'display_off', cad: true }, async () => {
        assert.equal(await w.text('#host-state'), en('hs.display_off'));
        assert.equal(await w.visible('#btn-cad'), true);
      }],
      [{ t: 'host_state', state: 'strange' }, async () => {
        assert.equal(await w.text('#host-state'), 'hs.strange');
        assert.equal(await w.visible('#btn-cad'), false);
      }],
      [{ t: 'host_state', state: 'normal' }, async () => assert.equal(await w.visible('#host-state'), false)],
      [{ t: 'error', code: 'capture_failed' }, async () => assert.equal(await w.text('#host-error'), en('e.capture_failed'))],
      [{ t: 'stats', fps: 0 }, async () => assert.equal(await w.visible('#host-error'), true)],
      [{ t: 'error', code: 'encode_failed' }, async () => assert.equal(await w.text('#host-error'), en('e.encode_failed'))],
      [{ t: 'stats', fps: 1 }, async () => assert.equal(await w.visible('#host-error'), false)],
    ];
    for (const [msg, check] of cases) {
      await send(msg);
      await send({ t: 'chat', text: 'marker' });
      await w.until((n) => document.querySelectorAll('#chat-log .msg').length >= n, cases.indexOf(cases.find((c) => c[0] === msg)) + 1);
      await check();
    }
    const logs = await w.logs();
    assert.ok(logs.includes('wejście zablokowane na hoście: elevated'));
    assert.ok(logs.includes('stan hosta: display_off, cad true'));
    // the button is shown but stays disabled
    assert.equal(await w.page.locator('#btn-cad').isDisabled(), true);
    assert.equal(await w.page.locator('#btn-cad').getAttribute('title'), en('viewer.cad_mac'));
  }));
});

describe('chat, diagnostics and notices', () => {
  test('chat: badge while closed, opening clears it; remote text stays text; a closed channel keeps the line', () => withSession({}, async (w) => {
    await connected(w, { input: true });
    for (const text of ['one', '<b>two</b>', 'three']) await w.host.evaluate((t) => window.hostPeer.send({ t: 'chat', text: t }), text);
    await w.until(() => document.getElementById('chat-badge').textContent === '3');
    assert.equal(await w.visible('#chat-badge'), true);
    await w.page.click('#btn-chat');
    assert.equal(await w.visible('#chat-badge'), false);
    assert.equal(await w.page.evaluate(() => document.activeElement.id), 'chat-input');
    assert.equal(await w.page.getAttribute('#chat-input', 'placeholder'), en('chat.ph_short'));
    assert.deepEqual(await w.page.locator('#chat-log .msg').evaluateAll((l) => l.map((n) => [n.className, n.textContent])),
      [['msg in', 'one'], ['msg in', '<b>two</b>'], ['msg in', 'three']]);
    assert.equal(await w.page.locator('#chat-log b').count(), 0);
    // blanks only: nothing
    await w.page.fill('#chat-input', '   ');
    await w.page.keyboard.press('Enter');
    await w.page.fill('#chat-input', '  hello  ');
    await w.page.click('#chat-panel button[type=submit]');
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'chat'));
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'chat'), [{ t: 'chat', text: 'hello' }]);
    assert.equal(await w.page.inputValue('#chat-input'), '');
    assert.equal(await w.page.locator('#chat-log .msg.out').textContent(), 'hello');
    // a message while open does not count
    await w.host.evaluate(() => window.hostPeer.send({ t: 'chat', text: 'four' }));
    await w.until(() => document.querySelectorAll('#chat-log .msg').length === 5);
    assert.equal(await w.visible('#chat-badge'), false);
    await w.page.click('#chat-panel .side-head button');
    assert.equal(await w.visible('#chat-panel'), false);
    assert.equal(await w.page.evaluate(() => document.activeElement.id), 'stage');
    // the session ends: the line stays in the field, the log stays
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    await w.page.click('#btn-chat');
    await w.page.fill('#chat-input', 'late');
    await w.page.keyboard.press('Enter');
    assert.equal(await w.page.inputValue('#chat-input'), 'late');
    assert.equal(await w.page.locator('#chat-log .msg').count(), 5);
  }));

  test('diagnostics: request, loading, report, copy, refresh', () => withSession({}, async (w) => {
    await connected(w, { input: false });
    await w.page.click('#btn-chat');
    await w.page.click('#btn-diag');
    assert.equal(await w.visible('#chat-panel'), false);
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'diag'));
    assert.equal(await w.text('#diag-body'), en('diag.loading'));
    assert.equal(await w.page.locator('#diag-copy').isDisabled(), true);
    await w.host.evaluate(() => window.hostPeer.send({ t: 'diag_report', data: { os: { name: 'Linux<i>' }, battery: null, errors: [] } }));
    await w.until(() => !document.getElementById('diag-copy').disabled);
    assert.deepEqual(await w.page.locator('#diag-body h4').allTextContents(), [en('diag.system'), en('diag.battery'), en('diag.errors')]);
    assert.deepEqual(await w.page.locator('#diag-body .diag-row').allTextContents(), ['Linux<i>', en('diag.no_battery'), en('diag.none')]);
    await w.page.click('#diag-copy');
    await w.until(() => window.vxrCalls.some(([c]) => c === 'clip_write'));
    const [{ text }] = await w.calls('clip_write');
    const lines = text.split('\n');
    assert.match(lines[0], /^Orvane - 123 456 789 - 12\/15\/2026, /);
    assert.deepEqual(lines.slice(1), ['', en('diag.system'), '  Linux<i>', '', en('diag.battery'), `  ${en('diag.no_battery')}`, '',
      en('diag.errors'), `  ${en('diag.none')}`, '']);
    await w.until((t) => document.getElementById('toast').textContent === t, en('diag.copied'));
    // closing and opening keeps the report; refresh asks again
    await w.page.click('#diag-close');
    await w.page.click('#btn-diag');
    assert.equal((await w.hostGot()).filter((m) => m.t === 'diag').length, 1);
    await w.page.click('#diag-refresh');
    await w.host.waitForFunction(() => window.hostPeer.got.filter((m) => m.t === 'diag').length === 2);
    assert.equal(await w.page.locator('#diag-copy').isDisabled(), true);
  }));

  test('connection report and the session limit', () => withSession({}, async (w) => {
    await connected(w, { input: true, clipboard: false });
    await w.host.evaluate(() => {
      window.hostPeer.send({ t: 'caps', features: ['clip', 'files'] });
      window.hostPeer.send({ t: 'host_state', state: 'locked' });
      window.hostPeer.send({ t: 'input_blocked', reason: 'elevated' });
      window.hostPeer.send({ t: 'session_limit', left_secs: 90.7 });
    });
    await w.until((t) => document.getElementById('limit-note').textContent === t, en('viewer.limit', { s: 90 }));
    await w.page.keyboard.press('KeyC');
    await hostInput(w, 2);
    await w.page.click('#btn-conn-diag');
    await w.until(() => window.vxrCalls.some(([c]) => c === 'clip_write'));
    const [{ text }] = await w.calls('clip_write');
    const lines = text.split('\n');
    assert.equal(lines.length, 6);
    assert.match(lines[0], /^Orvane 0\.1\.12 - 123 456 789 - 2026-12-15T12:00:\d\d\.\d{3}Z$/);
    assert.equal(lines[1], 'stan: connected, uprawnienia: mysz true, schowek false');
    assert.equal(lines[2], 'caps: clip,files');
    assert.match(lines[3], /^stan hosta: locked, ostatnia blokada wejścia: elevated \d/);
    assert.equal(lines[4], 'wysłane wejście: mm=0 mb=0 wh=0 kd=1 ku=1');
    assert.match(lines[5], /^trasa: rtt \d+ ms$/);
    await w.until((t) => document.getElementById('toast').textContent === t, en('viewer.diag_copied'));
    assert.ok((await w.logs()).includes(`diagnostyka połączenia:\n${text}`));
    // the countdown, also past the end of the session
    await w.run(1000);
    assert.equal(await w.text('#limit-note'), en('viewer.limit', { s: 89 }));
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    await w.run(88000);
    assert.equal(await w.text('#limit-note'), en('viewer.limit', { s: 1 }));
    await w.run(1000);
    assert.equal(await w.visible('#limit-note'), false);
  }));
});

// The clipboard bridge on a fake channel and fake native commands, in the
// viewer page (its module and the browser's crypto).
async function withClip(body) {
  await withPage('12345', {}, async (w) => {
    await w.page.addScriptTag({ type: 'module', url: '/clip_fakes.js' });
    await w.page.waitForFunction(() => window.clipFakes);
    await body(w);
  });
}

describe('clipboard and files', () => {
  test('text: one clip per change, no echo, the size limit', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      let text = 'abc';
      const f = window.clipFakes.make(mod, { answers: { clip_read: () => text, clip_write: () => null } });
      await f.bridge.sendText();
      await f.bridge.sendText();
      f.bridge.receiveText('from host');
      text = 'from host';
      await f.bridge.sendText();
      text = 'x'.repeat(1000001);
      await f.bridge.sendText();
      text = 'y'.repeat(1000000);
      await f.bridge.sendText();
      text = '';
      await f.bridge.sendText();
      const off = window.clipFakes.make(mod, { canText: false, answers: { clip_read: () => 'no' } });
      await off.bridge.sendText();
      const failing = window.clipFakes.make(mod, {});
      await failing.bridge.sendText();
      return { sent: f.control.map((m) => m.text.length), first: f.control[0].text, writes: f.calls.filter(([c]) => c === 'clip_write'), off: off.calls.length, failing: failing.control.length };
    });
    assert.deepEqual(got.sent, [3, 1000000]);
    assert.equal(got.first, 'abc');
    assert.deepEqual(got.writes, [['clip_write', { text: 'from host' }]]);
    assert.equal(got.off, 0);
    assert.equal(got.failing, 0);
  }));

  test('files before pictures; 3 entries, one a folder, stream as 2 blobs in the send window', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const sizes = [70000, 0, 10];
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_files: () => [{ i: 0, path: '/h/a.bin', size: 70000 }, { i: 1, path: '/h/dir', size: 0, dir: true }, { i: 2, path: '/h/b.txt', size: 10 }],
          clipx_image_get: () => window.clipFakes.bytes(10),
          clipx_read: ({ i, offset }) => window.clipFakes.bytes(Math.min(65536, sizes[i] - offset), i + 1),
          clipx_read_sha: ({ i }) => `sha${i}`.padEnd(64, '0'),
        },
      });
      await f.bridge.sync();
      const offer = f.control.slice();
      // the same list again offers nothing, and now the picture goes
      await f.bridge.sync();
      const afterSame = f.channel.sent.slice();
      f.channel.sent.length = 0;
      // the buffer is full: the stream waits for it to drain
      f.channel.bufferedAmount = 4 * 65536;
      const streaming = f.bridge.streamOffer(1);
      await window.clipFakes.ticks();
      const waited = f.channel.sent.slice();
      f.channel.drain();
      await streaming;
      await f.bridge.streamOffer(99);
      return { offer, afterSame, waited, stream: f.channel.sent, logs: f.logs };
    });
    assert.deepEqual(got.offer, [{ t: 'files_offer', id: 1, files: [{ i: 0, path: '/h/a.bin', size: 70000 }, { i: 1, path: '/h/dir', dir: true }, { i: 2, path: '/h/b.txt', size: 10 }] }]);
    assert.equal(got.afterSame[0].t, 'blob');
    assert.equal(got.afterSame[0].kind, 'image');
    assert.deepEqual(got.waited, [{ t: 'blob', id: 3, kind: 'file', size: 70000, offer: 1, i: 0 }]);
    assert.deepEqual(got.stream, [
      { t: 'blob', id: 3, kind: 'file', size: 70000, offer: 1, i: 0 }, { bytes: 65536, first: 1 }, { bytes: 4464, first: 1 },
      { t: 'blob_end', id: 3, sha256: 'sha0'.padEnd(64, '0') },
      { t: 'blob', id: 4, kind: 'file', size: 10, offer: 1, i: 2 }, { bytes: 10, first: 3 }, { t: 'blob_end', id: 4, sha256: 'sha2'.padEnd(64, '0') }]);
    assert.ok(got.logs.includes('pliki: oferta 1 do hosta (3 pozycji)'));
    assert.ok(got.logs.includes('pliki: host pobiera naszą ofertę 1 (3 pozycji)'));
    assert.ok(got.logs.includes('pliki: wysłano /h/a.bin (70000 B, sha256 sha000000000...)'));
  }));

  test('a stream that fails midway aborts its blob and cancels the offer', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      let reads = 0;
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_files: () => [{ i: 0, path: '/h/a.bin', size: 200000 }],
          clipx_read: () => {
            reads += 1;
            if (reads > 1) throw new Error('gone');
            return window.clipFakes.bytes(65536);
          },
        },
      });
      await f.bridge.sync();
      await f.bridge.streamOffer(1);
      return { sent: f.channel.sent, control: f.control, item: f.bridge.item('to_host', 1) };
    });
    assert.deepEqual(got.sent, [{ t: 'blob', id: 2, kind: 'file', size: 200000, offer: 1, i: 0 }, { bytes: 65536, first: 7 }, { t: 'blob_abort', id: 2 }]);
    assert.deepEqual(got.control.at(-1), { t: 'files_cancel', id: 1 });
    assert.equal(got.item.state, 'error');
    assert.equal(got.item.reason, 'gone');
  }));

  test('a file streams with its reads ahead: pieces in order whatever order the reads end in, a bounded number in flight, a short read or a new offer stops it', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const K = 65536;
      const sizes = { '/h/a.bin': 6 * K + 1000, '/h/b.bin': 5 * K, '/h/c.bin': 9 * K };
      let list = ['/h/a.bin'];
      let shortAt = -1;
      const reads = [];
      let most = 0;
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_files: () => list.map((path, i) => ({ i, path, size: sizes[path] })),
          clipx_read: ({ i, offset }) => new Promise((resolve) => {
            reads.push({ i, offset, resolve });
            most = Math.max(most, reads.length);
          }),
          clipx_read_sha: ({ i }) => `sha${i}`.padEnd(64, '0'),
        },
      });
      // answers the reads waiting now, the latest first; piece k of a file
      // is filled with k + 1
      const answer = () => {
        for (const r of reads.splice(0).reverse()) {
          const size = sizes[list[r.i]];
          const n = r.offset === shortAt ? 100 : Math.min(K, size - r.offset);
          r.resolve(window.clipFakes.bytes(n, r.offset / K + 1));
        }
      };
      const run = async (until) => {
        for (let k = 0; k < 40 && !until(); k++) {
          answer();
          await window.clipFakes.ticks();
        }
      };
      const result = () => ({ sent: f.channel.sent.splice(0), most: ((m) => { most = 0; return m; })(most) });

      // a whole file not a multiple of the piece size
      await f.bridge.sync();
      let streaming = f.bridge.streamOffer(1);
      await run(() => f.channel.sent.some((m) => m.t === 'blob_end'));
      await streaming;
      const whole = result();

      // a read shorter than asked in the middle of the file
      list = ['/h/b.bin'];
      shortAt = 2 * K;
      await f.bridge.sync();
      const second = f.control.at(-1).id;
      streaming = f.bridge.streamOffer(second);
      await run(() => f.channel.sent.some((m) => m.t === 'blob_abort'));
      await streaming;
      const short = { ...result(), control: f.control.at(-1), item: f.bridge.item('to_host', second), second };
      shortAt = -1;

      // the copied files change while the channel is full: nothing of the
      // old offer is sent and no more of it is read
      list = ['/h/c.bin'];
      await f.bridge.sync();
      const third = f.control.at(-1).id;
      f.channel.bufferedAmount = 4 * K;
      streaming = f.bridge.streamOffer(third);
      await run(() => false);
      list = ['/h/a.bin', '/h/b.bin'];
      await f.bridge.sync();
      const readsBefore = f.calls.filter(([c]) => c === 'clipx_read').length;
      f.channel.drain();
      await run(() => f.channel.sent.some((m) => m.t === 'blob_abort'));
      await streaming;
      await run(() => false);
      const changed = { ...result(), control: f.control.find((m) => m.t === 'files_cancel' && m.id === third), third, newReads: f.calls.filter(([c]) => c === 'clipx_read').length - readsBefore };
      return { whole, short, changed, ahead: mod.READ_AHEAD };
    });
    const pieces = (sent) => sent.filter((m) => m.bytes).map((m) => [m.first, m.bytes]);
    assert.deepEqual(got.whole.sent[0], { t: 'blob', id: 2, kind: 'file', size: 6 * 65536 + 1000, offer: 1, i: 0 });
    assert.deepEqual(pieces(got.whole.sent), [[1, 65536], [2, 65536], [3, 65536], [4, 65536], [5, 65536], [6, 65536], [7, 1000]]);
    assert.deepEqual(got.whole.sent.at(-1), { t: 'blob_end', id: 2, sha256: 'sha0'.padEnd(64, '0') });
    assert.ok(got.whole.most > 1 && got.whole.most <= got.ahead, `reads in flight: ${got.whole.most}`);

    assert.deepEqual(pieces(got.short.sent), [[1, 65536], [2, 65536]], 'nothing of the piece read short or after it');
    assert.equal(got.short.sent.at(-1).t, 'blob_abort');
    assert.deepEqual(got.short.control, { t: 'files_cancel', id: got.short.second });
    assert.deepEqual([got.short.item.state, got.short.item.reason], ['error', 'read_error']);

    assert.deepEqual(pieces(got.changed.sent), []);
    assert.equal(got.changed.sent.at(-1).t, 'blob_abort');
    assert.deepEqual(got.changed.control, { t: 'files_cancel', id: got.changed.third });
    assert.equal(got.changed.newReads, 0);
  }));

  test('a received file\'s row shows its progress at most every PROGRESS_MS, and all of it at the file\'s end or abort', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const K = 65536;
      let clock = 1000;
      const shown = [];
      let bridge = null;
      const f = window.clipFakes.make(mod, {
        now: () => clock,
        onChange: () => { shown.push(bridge?.item('from_host', 7)?.done ?? null); },
        answers: {
          clipx_recv_begin: () => null, clipx_recv_file_end: () => null, clipx_recv_done: () => '/dl/Orvane/3', clipx_recv_cancel: () => null,
          clipx_recv_chunk: () => null,
        },
      });
      bridge = f.bridge;
      const cases = {};
      // [what, the clock's step between pieces, how the blob ends]
      for (const [what, step, end] of [['at one instant', 0, 'end'], ['a piece every 40 ms', 40, 'end'], ['a piece every 100 ms', 100, 'end'], ['aborted at one instant', 0, 'abort']]) {
        bridge.onControl({ t: 'files_offer', id: 7, files: [{ i: 0, path: 'f7', size: 10 * K }], total: 10 * K });
        await bridge.download(7);
        const blob = `b-${what}`;
        bridge.onBin(JSON.stringify({ t: 'blob', id: blob, kind: 'file', size: 10 * K, offer: 7, i: 0 }));
        shown.length = 0;
        for (let k = 0; k < 10; k++) {
          bridge.onBin(window.clipFakes.bytes(K, k).buffer);
          clock += step;
        }
        const before = shown.slice();
        bridge.onBin(JSON.stringify({ t: end === 'end' ? 'blob_end' : 'blob_abort', id: blob, sha256: 'ab' }));
        cases[what] = { before, last: bridge.item('from_host', 7).done };
        await window.clipFakes.ticks();
        await bridge.chain;
        bridge.reset();
        await window.clipFakes.ticks();
      }
      return { cases, K };
    });
    const K = got.K;
    assert.deepEqual(got.cases['at one instant'].before, [K], 'the first piece shows at once, the rest wait');
    assert.deepEqual(got.cases['a piece every 40 ms'].before, [K, 4 * K, 7 * K, 10 * K]);
    assert.deepEqual(got.cases['a piece every 100 ms'].before, [...Array(10).keys()].map((k) => (k + 1) * K));
    for (const [what, c] of Object.entries(got.cases)) assert.equal(c.last, 10 * K, `${what}: every byte received is shown at the end`);
  }));

  test('received chunks are handed on without waiting for each write: in order, gathered while writes wait, a bounded number unanswered, the file ended after its last write, a failed write stops the rest', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const K = 65536;
      const n = 100;
      const writes = [];
      let most = 0;
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_recv_begin: () => null, clipx_recv_file_end: () => null, clipx_recv_done: () => '/dl/Orvane/3', clipx_recv_cancel: () => null,
          clipx_recv_chunk: (body) => new Promise((resolve, reject) => {
            // piece k of the file is filled with k; a body is whole pieces
            writes.push({ pieces: [...Array(body.length / K).keys()].map((k) => body[k * K]), resolve, reject });
            most = Math.max(most, writes.length);
          }),
        },
      });
      const { bridge } = f;
      const receive = async (id, blob) => {
        bridge.onControl({ t: 'files_offer', id, files: [{ i: 0, path: `f${id}`, size: n * K }], total: n * K });
        await bridge.download(id);
        f.calls.length = 0;
        bridge.onBin(JSON.stringify({ t: 'blob', id: blob, kind: 'file', size: n * K, offer: id, i: 0 }));
        for (let k = 0; k < n; k++) bridge.onBin(window.clipFakes.bytes(K, k).buffer);
        bridge.onBin(JSON.stringify({ t: 'blob_end', id: blob, sha256: 'ab' }));
        bridge.onControl({ t: 'files_done', id });
        await window.clipFakes.ticks();
      };
      const names = () => f.calls.map(([c]) => (c === 'clipx_recv_chunk' ? 'chunk' : c));

      await receive(7, 1);
      const first = { unanswered: writes.length, calls: names() };
      const bodies = [];
      while (writes.length) {
        const wr = writes.shift();
        bodies.push(wr.pieces);
        wr.resolve(null);
        await window.clipFakes.ticks();
      }
      await bridge.chain;
      await window.clipFakes.ticks();
      const done = { bodies, most, calls: names(), item: bridge.item('from_host', 7) };

      // the fourth write fails: nothing after it is handed on
      await receive(8, 2);
      let k = 0;
      while (writes.length) {
        const wr = writes.shift();
        if (k++ === 3) wr.reject(new Error('disk full')); else wr.resolve(null);
        await window.clipFakes.ticks();
      }
      await bridge.chain;
      await window.clipFakes.ticks();
      const failed = { written: f.calls.filter(([c]) => c === 'clipx_recv_chunk').length, calls: names().filter((c) => c !== 'chunk'), item: bridge.item('from_host', 8) };
      return { first, done, failed, ahead: mod.WRITE_AHEAD, body: mod.WRITE_BODY / K };
    });
    assert.equal(got.first.unanswered, got.ahead, 'as many writes as allowed are handed on before the first answer');
    assert.deepEqual(got.first.calls, Array(got.ahead).fill('chunk'), 'the file is not ended while its writes are unanswered');
    assert.deepEqual(got.done.bodies.flat(), [...Array(100).keys()], 'every piece written once, in the order received');
    assert.ok(got.done.bodies.length < 100 && got.done.bodies.every((b) => b.length <= got.body), `bodies: ${JSON.stringify(got.done.bodies)}`);
    assert.equal(got.done.most, got.ahead);
    assert.deepEqual(got.done.calls, [...Array(got.done.bodies.length).fill('chunk'), 'clipx_recv_file_end', 'clipx_recv_done']);
    assert.equal(got.done.item.state, 'done');
    // the three answered before it freed their places for more; the writes
    // in flight when it failed were handed on already
    assert.equal(got.failed.written, 3 + got.ahead, 'nothing handed on after the failed write');
    assert.deepEqual(got.failed.calls.slice(-1), ['clipx_recv_cancel']);
    assert.deepEqual([got.failed.item.state, got.failed.item.reason], ['error', 'disk full']);
  }));

  test('pictures: sent once, not echoed, checksum, oversized and overlong blobs dropped; one blob at a time', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      let picture = window.clipFakes.bytes(100000, 9);
      const f = window.clipFakes.make(mod, {
        canFiles: false,
        answers: { clipx_image_get: () => picture, clipx_image_set: () => null },
      });
      await f.bridge.sync();
      await f.bridge.sync();
      const out = f.channel.sent.slice();
      f.channel.sent.length = 0;
      // a picture from the host
      const incoming = window.clipFakes.bytes(70000, 5);
      const hash = await mod.sha256Hex(incoming);
      const feed = async (id, bytes, sha, size = bytes.length) => {
        f.bridge.onBin(JSON.stringify({ t: 'blob', id, kind: 'image', size }));
        for (let at = 0; at < bytes.length; at += 65536) f.bridge.onBin(bytes.slice(at, at + 65536).buffer);
        f.bridge.onBin(JSON.stringify({ t: 'blob_end', id, sha256: sha }));
        await f.bridge.chain;
      };
      await feed(1, incoming, hash);
      await feed(2, incoming, '0'.repeat(64));
      await feed(3, window.clipFakes.bytes(10), await mod.sha256Hex(window.clipFakes.bytes(10)), 20971521);
      await feed(4, window.clipFakes.bytes(10), await mod.sha256Hex(window.clipFakes.bytes(10)), 5);
      const sets = f.calls.filter(([c]) => c === 'clipx_image_set');
      // the received picture is now on the pasteboard: not sent back
      picture = incoming;
      await f.bridge.sync();
      const echo = f.channel.sent.length;
      // a picture while a blob is still going waits for its end
      picture = window.clipFakes.bytes(300000, 1);
      f.channel.bufferedAmount = 4 * 65536;
      const first = f.bridge.sync();
      await window.clipFakes.ticks();
      picture = window.clipFakes.bytes(10, 2);
      const second = f.bridge.sync();
      await window.clipFakes.ticks();
      f.channel.drain();
      await first;
      await second;
      const order = f.channel.sent.map((m) => m.t ?? `bytes${m.first}`);
      return { out, sets, echo, order, logs: f.logs };
    });
    assert.deepEqual(got.out.map((m) => m.t ?? m.bytes), ['blob', 65536, 34464, 'blob_end']);
    assert.deepEqual(got.out[0], { t: 'blob', id: 1, kind: 'image', size: 100000 });
    assert.match(got.out[3].sha256, /^[0-9a-f]{64}$/);
    assert.deepEqual(got.sets, [['clipx_image_set', { bytes: 70000, headers: null }]]);
    assert.equal(got.echo, 0);
    assert.deepEqual(got.order, ['blob', 'bytes1', 'bytes1', 'bytes1', 'bytes1', 'bytes1', 'blob_end', 'blob', 'bytes2', 'blob_end']);
    assert.ok(got.logs.includes('schowek: obraz 70000 B od hosta'));
    assert.ok(got.logs.includes('schowek: obraz od hosta - zła suma kontrolna'));
    assert.ok(got.logs.includes('schowek: obraz od hosta za duży (20971521 B) - pominięty'));
  }));

  test('an offer without names that the host\'s user allowed: named by the start report, its files received in order', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_recv_begin: () => null, clipx_recv_chunk: () => null, clipx_recv_file_end: () => null,
          clipx_recv_done: () => '/dl/Orvane/2', clipx_recv_cancel: () => null,
        },
      });
      const { bridge } = f;
      bridge.onControl({ t: 'files_offer', id: 5, files: [], total: 0, needs_approval: true });
      await bridge.download(5);
      bridge.onControl({ t: 'xfer', id: 5, dir: 'from_host', state: 'awaiting_host' });
      const before = f.calls.slice();
      // The host's offer was [folder d, d/a.txt, b.txt]: its blobs carry the
      // host's indices 1 and 2, its report names the two files, and the
      // first blob may come before the report (another channel).
      bridge.onBin(JSON.stringify({ t: 'blob', id: 7, kind: 'file', size: 3, offer: 5, i: 1 }));
      bridge.onBin(new Uint8Array([1, 2, 3]).buffer);
      await window.clipFakes.ticks();
      const early = f.calls.length - before.length;
      bridge.onControl({ t: 'xfer', id: 5, dir: 'from_host', state: 'start', files: [['d/a.txt', 3], ['b.txt', 0]], total: 3, done: 0 });
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 7, sha256: 'aa' }));
      bridge.onBin(JSON.stringify({ t: 'blob', id: 8, kind: 'file', size: 0, offer: 5, i: 2 }));
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 8, sha256: 'bb' }));
      bridge.onControl({ t: 'files_done', id: 5 });
      bridge.onControl({ t: 'xfer', id: 5, dir: 'from_host', state: 'done', files: [], total: 3, done: 3 });
      await window.clipFakes.ticks();
      await bridge.chain;
      await window.clipFakes.ticks();
      // a second offer in the same session is not renumbered
      bridge.onControl({ t: 'files_offer', id: 6, files: [{ i: 0, path: 'c.txt', size: 1 }], total: 1 });
      await bridge.download(6);
      bridge.onControl({ t: 'xfer', id: 6, dir: 'from_host', state: 'start', files: [['c.txt', 1]], total: 1, done: 0 });
      bridge.onBin(JSON.stringify({ t: 'blob', id: 9, kind: 'file', size: 1, offer: 6, i: 0 }));
      bridge.onBin(new Uint8Array([9]).buffer);
      // files_done overtakes the blob's end on the other channel: the
      // offer is finished only when its file has ended
      bridge.onControl({ t: 'files_done', id: 6 });
      await window.clipFakes.ticks();
      await bridge.chain;
      await window.clipFakes.ticks();
      const doneEarly = f.calls.some(([c, a]) => c === 'clipx_recv_done' && a.id === 6);
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 9, sha256: 'cc' }));
      await window.clipFakes.ticks();
      await bridge.chain;
      await window.clipFakes.ticks();
      // a cancelled download without names leaves nothing waiting
      bridge.onControl({ t: 'files_offer', id: 7, files: [], total: 0, needs_approval: true });
      await bridge.download(7);
      bridge.onBin(JSON.stringify({ t: 'blob', id: 10, kind: 'file', size: 2, offer: 7, i: 0 }));
      bridge.onBin(new Uint8Array([4, 5]).buffer);
      bridge.onControl({ t: 'files_cancel', id: 7, reason: 'cancelled_by_host' });
      await bridge.chain;
      // a blob that never ends: files_done gives up 30 s after the last piece
      bridge.onControl({ t: 'files_offer', id: 8, files: [{ i: 0, path: 'e.txt', size: 2 }], total: 2 });
      await bridge.download(8);
      bridge.onBin(JSON.stringify({ t: 'blob', id: 11, kind: 'file', size: 2, offer: 8, i: 0 }));
      bridge.onBin(new Uint8Array([1]).buffer);
      bridge.onControl({ t: 'files_done', id: 8 });
      await window.clipFakes.ticks();
      window.f = f;
      return { before, early, doneEarly, calls: f.calls.slice(before.length), item: bridge.item('from_host', 5), logs: f.logs };
    });
    assert.deepEqual(got.before, [], 'nothing to prepare before the names are known');
    assert.equal(got.early, 0, 'a chunk before the names waits for them');
    assert.equal(got.doneEarly, false, 'files_done waits for the last blob');
    assert.deepEqual(got.calls, [
      ['clipx_recv_begin', { id: 5, files: [{ i: 0, path: 'd/a.txt', size: 3, dir: false }, { i: 1, path: 'b.txt', size: 0, dir: false }] }],
      ['clipx_recv_chunk', { bytes: 3, headers: { 'x-id': '5', 'x-i': '0' } }],
      ['clipx_recv_file_end', { id: 5, i: 0, sha256: 'aa' }],
      ['clipx_recv_file_end', { id: 5, i: 1, sha256: 'bb' }],
      ['clipx_recv_done', { id: 5 }],
      ['clipx_recv_begin', { id: 6, files: [{ i: 0, path: 'c.txt', size: 1, dir: false }] }],
      ['clipx_recv_chunk', { bytes: 1, headers: { 'x-id': '6', 'x-i': '0' } }],
      ['clipx_recv_file_end', { id: 6, i: 0, sha256: 'cc' }],
      ['clipx_recv_done', { id: 6 }],
      ['clipx_recv_cancel', { id: 7 }],
      ['clipx_recv_begin', { id: 8, files: [{ i: 0, path: 'e.txt', size: 2, dir: false }] }],
      ['clipx_recv_chunk', { bytes: 1, headers: { 'x-id': '8', 'x-i': '0' } }],
    ]);
    const doneAt = () => w.page.evaluate(() => window.f.calls.some(([c, a]) => c === 'clipx_recv_done' && a.id === 8));
    await w.run(29000);
    assert.equal(await doneAt(), false);
    await w.run(1500);
    await w.page.evaluate(() => window.clipFakes.ticks());
    assert.equal(await doneAt(), true, 'the wait ends 30 s after the last piece');
    assert.equal(got.item.state, 'done');
    assert.equal(got.item.folder, '/dl/Orvane/2');
    assert.deepEqual(got.item.files, [['d/a.txt', 3], ['b.txt', 0]]);
    assert.deepEqual(got.logs.filter((l) => l.startsWith('pliki: błąd odbioru')), ['pliki: błąd odbioru oferty 7: cancelled'], got.logs.join('\n'));
  }));

  test('host offers: download, waits of 20 and 75 s, cancel reasons, chunk failures, reset cancels open receives', () => withClip(async (w) => {
    const setup = () => w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      window.f = window.clipFakes.make(mod, {
        answers: {
          clipx_recv_begin: () => null, clipx_recv_cancel: () => null, clipx_recv_done: () => '/dl/Orvane/1',
          clipx_recv_chunk: (body) => { if (body.length === 3) throw new Error('disk full'); return null; },
          clipx_recv_file_end: () => null,
        },
      });
      window.mod = mod;
    });
    await setup();
    const state = (id) => w.page.evaluate((i) => window.f.bridge.item('from_host', i), id);
    await w.page.evaluate(async () => {
      const { bridge } = window.f;
      bridge.onControl({ t: 'files_offer', id: 5, files: [], total: 0, needs_approval: true });
      bridge.onControl({ t: 'files_offer', id: 6, files: [{ i: 0, path: 'a.txt', size: 4 }, { i: 1, path: 'd', dir: true }], total: 4 });
      await bridge.download(5);
      await bridge.download(6);
      bridge.onControl({ t: 'xfer', id: 5, dir: 'from_host', state: 'awaiting_host' });
    });
    assert.equal((await state(5)).state, 'requesting');
    assert.equal((await state(5)).needsApproval, true);
    await w.run(20000);
    assert.equal((await state(6)).state, 'error');
    assert.equal((await state(6)).reason, 'no_answer');
    assert.equal((await state(5)).state, 'requesting');
    await w.run(55000);
    assert.equal((await state(5)).reason, 'timeout');
    const first = await w.page.evaluate(() => ({ control: window.f.control, calls: window.f.calls, logs: window.f.logs }));
    assert.deepEqual(first.control, [{ t: 'files_get', id: 5 }, { t: 'files_get', id: 6 }]);
    // an offer without entries prepares no folder
    assert.deepEqual(first.calls, [['clipx_recv_begin', { id: 6, files: [{ i: 0, path: 'a.txt', size: 4, dir: false }, { i: 1, path: 'd', size: 0, dir: true }] }]]);
    assert.ok(first.logs.includes('pliki: host ma w schowku ofertę 5 (0 pozycji, 0 B, wymaga zgody)'));
    assert.ok(first.logs.includes('pliki: brak odpowiedzi hosta na pobranie oferty 6'));

    // a received file, a chunk write that fails, cancel reasons
    const got = await w.page.evaluate(async () => {
      const { bridge } = window.f;
      const offer = (id) => bridge.onControl({ t: 'files_offer', id, files: [{ i: 0, path: `f${id}`, size: 4 }], total: 4 });
      const feed = (id, blob, bytes) => {
        bridge.onBin(JSON.stringify({ t: 'blob', id: blob, kind: 'file', size: bytes, offer: id, i: 0 }));
        bridge.onBin(new Uint8Array(bytes).buffer);
        bridge.onBin(JSON.stringify({ t: 'blob_end', id: blob, sha256: 'ab' }));
      };
      offer(7);
      await bridge.download(7);
      bridge.onControl({ t: 'xfer', id: 7, dir: 'from_host', state: 'start', total: 4, done: 0 });
      feed(7, 1, 4);
      bridge.onControl({ t: 'files_done', id: 7 });
      offer(8);
      await bridge.download(8);
      feed(8, 2, 3);
      bridge.onControl({ t: 'files_done', id: 8 });
      await window.clipFakes.ticks();
      await bridge.chain;
      await window.clipFakes.ticks();
      for (const [id, reason] of [[9, 'revoked'], [10, undefined], [11, 'cancelled_by_host']]) {
        offer(id);
        bridge.onControl({ t: 'files_cancel', id, ...(reason ? { reason } : {}) });
      }
      const items = Object.fromEntries([7, 8, 9, 10, 11].map((id) => [id, bridge.item('from_host', id)]));
      const texts = [9, 10, 11].map((id) => (items[id].state === 'error' ? window.mod.reasonText(items[id].reason) : items[id].state));
      // an offer being received when the session ends is cancelled
      offer(12);
      await bridge.download(12);
      window.f.calls.length = 0;
      bridge.reset();
      await window.clipFakes.ticks();
      return { items, texts, calls: window.f.calls, left: bridge.items.size, logs: window.f.logs };
    });
    assert.equal(got.items[7].state, 'done');
    assert.equal(got.items[7].done, 4);
    assert.equal(got.items[7].folder, '/dl/Orvane/1');
    assert.equal(got.items[8].state, 'error');
    assert.equal(got.items[8].reason, 'disk full');
    assert.deepEqual(got.texts, [en('xfer.err_revoked'), 'cancelled', en('xfer.err_host_cancel')]);
    assert.deepEqual(got.calls, [['clipx_recv_cancel', { id: 12 }]]);
    assert.equal(got.left, 0);
    assert.ok(got.logs.includes('pliki: błąd odbioru oferty 8: disk full'));
    assert.ok(got.logs.includes('pliki: oferta hosta 7 odebrana'));
    assert.ok(got.logs.includes('pliki: transfer 10 przerwany (?)'));
  }));

  test('sizes and reasons as the rows show them', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      return {
        sizes: [0, 1, 1000, 1001, 999999, 1000000, 2500000000].map(mod.xferSize),
        reasons: ['denied', 'denied_by_host', 'no_permission', 'timeout', 'no_answer', 'checksum', 'too_large', 'no_channel', '<b>odd</b>'].map(mod.reasonText),
      };
    });
    assert.deepEqual(got.sizes, ['0 kB', '1 kB', '1 kB', '2 kB', '1000 kB', '1.0 MB', '2.5 GB']);
    assert.deepEqual(got.reasons, [en('xfer.err_denied'), en('xfer.err_denied'), en('xfer.err_denied'), en('xfer.err_timeout'), en('xfer.err_no_answer'),
      en('xfer.err_checksum'), en('xfer.err_too_large'), en('xfer.err_no_channel'), en('xfer.err_generic', { reason: '<b>odd</b>' })]);
  }));

  test('chip and panel in a session: withheld names, approval wait, rows leave after 15 s, four rows at most', () => withSession({
    answers: { clipx_recv_begin: { value: null }, clip_read: { value: 'viewer text' }, clip_write: { value: null } },
  }, async (w) => {
    await connected(w, { input: true, clipboard: true, files: true });
    const send = (m) => w.host.evaluate((x) => window.hostPeer.send(x), m);
    // the first render of connected sends the clipboard text; the host's text is written
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'clip'));
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'clip'), [{ t: 'clip', text: 'viewer text' }]);
    await send({ t: 'clip', text: 'host text' });
    await w.until(() => window.vxrCalls.some(([c, a]) => c === 'clip_write' && a.text === 'host text'));
    await send({ t: 'files_offer', id: 3, files: [], total: 5000, needs_approval: true });
    await w.until(() => !document.getElementById('xfer-chip').hidden);
    assert.equal(await w.text('#xfer-chip .xfer-chip-text'), `${en('xfer.chip_unknown')} ${en('xfer.chip_approval')}`);
    assert.equal(await w.text('#xfer-chip-save'), en('xfer.save_downloads'));
    await w.page.click('#xfer-chip-save');
    assert.equal(await w.visible('#xfer-chip'), false);
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'files_get'));
    await send({ t: 'xfer', id: 3, dir: 'from_host', state: 'awaiting_host' });
    await w.until((t) => document.querySelector('#xfer-panel .xfer-state')?.textContent === t, en('xfer.waiting_approval'));
    assert.equal(await w.text('#xfer-panel h4'), en('xfer.title_from'));
    assert.equal(await w.text('#xfer-panel .xfer-name'), `${en('xfer.files', { n: 0 })} · 5 kB`);
    assert.equal(await w.page.locator('#xfer-panel .xfer-cancel').count(), 1);
    await w.run(75000);
    assert.equal(await w.text('#xfer-panel .xfer-state'), en('xfer.err_timeout'));
    assert.equal(await w.page.locator('#xfer-panel .xfer-row.err').count(), 1);
    await w.run(15000);
    assert.equal(await w.visible('#xfer-panel'), false);
    // six transfers in progress: the last four are shown, with their share
    for (let id = 10; id < 16; id++) {
      await send({ t: 'xfer', id, dir: 'to_host', state: 'progress', files: [[`/x/f${id}.txt`, 2000000]], total: 2000000, done: 500000 });
    }
    await w.until(() => document.querySelectorAll('#xfer-panel .xfer-row').length === 4 &&
      document.querySelector('#xfer-panel .xfer-name').textContent.startsWith('f12.txt'));
    assert.equal(await w.text('#xfer-panel h4'), en('xfer.title_to'));
    assert.deepEqual(await w.page.locator('#xfer-panel .xfer-name').allTextContents(),
      ['f12.txt · 2.0 MB', 'f13.txt · 2.0 MB', 'f14.txt · 2.0 MB', 'f15.txt · 2.0 MB']);
    assert.deepEqual(await w.page.locator('#xfer-panel .xfer-state').allTextContents(), ['25%', '25%', '25%', '25%']);
    // the host names the files in "start" only; its later reports carry an
    // empty list, and the row keeps its name
    await send({ t: 'xfer', id: 15, dir: 'to_host', state: 'done', files: [], total: 2000000, done: 2000000 });
    await w.until((t) => document.querySelectorAll('#xfer-panel .xfer-state')[3]?.textContent === t, en('xfer.done'));
    assert.deepEqual(await w.page.locator('#xfer-panel .xfer-name').allTextContents(),
      ['f12.txt · 2.0 MB', 'f13.txt · 2.0 MB', 'f14.txt · 2.0 MB', 'f15.txt · 2.0 MB']);
    // the session ends: the list goes
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    assert.equal(await w.visible('#xfer-panel'), false);
  }));
});

describe('host features, quality request, displays and size matching', () => {
  test('the quality mode of the URL, else the stored one', () => withPage('12345', {}, async (w) => {
    const got = await w.page.evaluate(async () => {
      const m = await import('/assets/viewer.js');
      return [['speed', null], ['nope', 'best'], [null, 'junk'], [null, null]].map(([q, s]) => m.startQuality(q, s).mode)
        .concat([m.qualityMessage({ mode: 'auto', maxFps: 30, maxKbps: 5000, scale: 0.5 }), m.qualityMessage({ mode: 'best', maxFps: null, maxKbps: null, scale: null })]);
    });
    assert.deepEqual(got, ['speed', 'best', 'auto', 'auto', { t: 'quality', mode: 'auto', max_fps: 30, max_bitrate: 5000000, scale: 0.5 }, { t: 'quality', mode: 'best' }]);
  }));

  test('connect sends the request; caps decide diagnostics and displays; the list; the resize loop limit', () => withSession({}, async (w) => {
    await connected(w, { input: true });
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'quality'));
    assert.deepEqual((await w.hostGot()).find((m) => m.t === 'quality'), { t: 'quality', mode: 'auto' });
    // no caps within 1.5 s: diagnostics stays usable
    await w.run(1500);
    assert.equal(await w.page.locator('#btn-diag').isDisabled(), false);
    const send = (m) => w.host.evaluate((x) => window.hostPeer.send(x), m);
    await send({ t: 'caps', features: ['resize', 'displays'] });
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'displays'));
    assert.equal(await w.page.locator('#btn-diag').isDisabled(), true);
    assert.equal(await w.page.getAttribute('#btn-diag', 'title'), en('q.needs_host'));
    assert.ok((await w.logs()).includes('caps: resize,displays'));
    await send({ t: 'displays', screens: [{ id: 0, w: 1920, h: 1080, name: 'Left' }, { id: 1, w: 1280, h: 1024, name: 'Right' }], active: 1, all_supported: true });
    await w.until(() => !document.getElementById('screen-select').hidden);
    assert.deepEqual(await w.page.locator('#screen-select option').evaluateAll((l) => l.map((o) => [o.value, o.textContent, o.selected])),
      [['0', 'Left (1920×1080)', false], ['1', 'Right (1280×1024)', true], ['all', en('viewer.all_displays'), false]]);
    await w.page.selectOption('#screen-select', 'all');
    await w.page.selectOption('#screen-select', '0');
    await w.host.waitForFunction(() => window.hostPeer.got.filter((m) => m.t === 'select_display').length === 2);
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'select_display'), [{ t: 'select_display', all: true }, { t: 'select_display', id: 0 }]);
    // one request 500 ms after the last trigger; a loop of sizes turns matching off
    await w.run(500);
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'resize_request'));
    for (const width of [900, 800, 700, 600]) {
      await w.page.setViewportSize({ width, height: 600 });
      // the stage's resize is seen at the next rendering, on real time
      await new Promise((r) => setTimeout(r, 150));
      await w.run(600);
    }
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'resize_request' && m.restore));
    const sizes = (await w.hostGot()).filter((m) => m.t === 'resize_request');
    assert.equal(sizes.length, 5, JSON.stringify(sizes));
    assert.deepEqual(sizes.at(-1), { t: 'resize_request', restore: true });
    assert.ok(sizes.slice(0, 4).every((m) => m.w > 0 && m.h > 0));
    assert.ok((await w.logs()).includes('resize: pętla zmian rozmiaru, dopasowanie wyłączone na tę sesję'));
    // a host that kept its size: the hint once
    await send({ t: 'resize', w: 5000, h: 2000, original_w: 5000, original_h: 2000, changed: false });
    await w.until((t) => document.getElementById('toast').textContent === t, en('viewer.try_actual'));
  }));
});

describe('quality popover, view and network indicator', () => {
  const hostSend = (w, m) => w.host.evaluate((x) => window.hostPeer.send(x), m);
  const qualities = async (w) => (await w.hostGot()).filter((m) => m.t === 'quality');
  const untilQualities = (w, n) => w.host.waitForFunction((k) => window.hostPeer.got.filter((m) => m.t === 'quality').length >= k, n);
  const disabled = (w, sel) => w.page.locator(sel).isDisabled();

  test('the popover: opens and closes, disabled until the host takes requests, modes, sliders, Reset', () => withSession({}, async (w) => {
    assert.equal(await disabled(w, '#btn-quality'), true, 'nothing to shape before a connection');
    await connected(w, { input: true });
    await untilQualities(w, 1);
    assert.equal(await disabled(w, '#btn-quality'), false);
    await w.page.click('#btn-quality');
    assert.equal(await w.visible('#quality-pop'), true);
    assert.deepEqual(await w.page.locator('#q-modes label').allTextContents(), ['q.auto', 'q.best', 'q.balanced', 'q.speed'].map((k) => en(k)));
    assert.equal(await w.text('#q-adv summary'), en('q.advanced'));
    assert.equal(await w.text('#q-fitres-row'), en('q.fit_remote'));
    assert.deepEqual(await w.page.locator('.q-views > *').allTextContents(), [en('q.view'), en('q.fit'), en('q.actual')]);
    // a host that has said nothing about quality
    assert.equal(await w.visible('#q-hint'), true);
    assert.equal(await w.text('#q-hint'), en('q.needs_host'));
    assert.equal(await w.page.getAttribute('#q-modes', 'title'), en('q.needs_host'));
    assert.equal(await w.page.getAttribute('#q-adv', 'title'), en('q.needs_host'));
    assert.equal(await disabled(w, '#q-mode-speed'), true);
    assert.equal(await disabled(w, '#q-kbps'), true);
    assert.equal(await disabled(w, '#q-reset'), true);
    assert.equal(await w.page.isChecked('#q-mode-auto'), true);
    // no limits: each slider at its maximum, labelled as unlimited
    assert.deepEqual(await w.page.evaluate(() => ['q-fps', 'q-kbps', 'q-scale'].map((id) => document.getElementById(id).value)), ['60', '20000', '1']);
    assert.deepEqual(await w.page.locator('.q-slider .muted').allTextContents(), [en('q.no_limit'), en('q.no_limit'), en('q.no_limit')]);
    // a click inside keeps it, one outside closes it
    await w.page.click('#q-adv summary');
    assert.equal(await w.visible('#quality-pop'), true);
    await w.page.mouse.click(5, 300);
    assert.equal(await w.visible('#quality-pop'), false);
    await w.page.click('#btn-quality');

    await hostSend(w, { t: 'caps', features: ['quality', 'resize'] });
    await w.until(() => !document.getElementById('q-mode-speed').disabled);
    assert.equal(await w.visible('#q-hint'), false);
    assert.equal(await w.page.getAttribute('#q-modes', 'title'), null);
    await w.page.check('#q-mode-speed');
    await untilQualities(w, 2);
    // moving shows the value, releasing sends it
    await w.page.fill('#q-kbps', '5000');
    assert.equal(await w.text('#q-kbps-v'), '5 Mb/s');
    await w.page.fill('#q-fps', '30');
    await w.page.fill('#q-scale', '0.5');
    assert.equal(await w.text('#q-fps-v'), '30 fps');
    assert.equal(await w.text('#q-scale-v'), '50%');
    await w.page.fill('#q-kbps', '2500');
    assert.equal(await w.text('#q-kbps-v'), '2.5 Mb/s');
    await untilQualities(w, 6);
    assert.deepEqual((await qualities(w)).slice(0, 3), [
      { t: 'quality', mode: 'auto' }, { t: 'quality', mode: 'speed' }, { t: 'quality', mode: 'speed', max_bitrate: 5000000 }]);
    assert.deepEqual((await qualities(w))[5], { t: 'quality', mode: 'speed', max_fps: 30, max_bitrate: 2500000, scale: 0.5 });
    await w.page.click('#q-reset');
    await untilQualities(w, 7);
    assert.deepEqual((await qualities(w))[6], { t: 'quality', mode: 'speed' });
    assert.equal(await w.text('#q-kbps-v'), en('q.no_limit'));
    assert.equal(await w.visible('#quality-pop'), true);

    // the session ends: back to unsupported
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    assert.equal(await disabled(w, '#q-mode-speed'), true);
    assert.equal(await w.visible('#q-hint'), true);
  }));

  test('the size switch: on by default, off sends restore at once and is kept; disabled without resize or input', async () => {
    await withSession({}, async (w) => {
      await connected(w, { input: true });
      await hostSend(w, { t: 'caps', features: ['quality', 'resize'] });
      await w.until(() => !document.getElementById('q-fitres').disabled);
      assert.equal(await w.page.isChecked('#q-fitres'), true);
      await w.run(500);
      await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'resize_request'));
      await w.page.click('#btn-quality');
      await w.page.uncheck('#q-fitres');
      await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'resize_request' && m.restore));
      const sizes = (await w.hostGot()).filter((m) => m.t === 'resize_request');
      assert.equal(sizes.length, 2, JSON.stringify(sizes));
      assert.ok(sizes[0].w > 0 && sizes[0].h > 0);
      assert.equal(await w.page.evaluate(() => localStorage.getItem('vxr.fitRemote')), '0');
      // on again: the size is asked for at once
      await w.page.check('#q-fitres');
      await w.host.waitForFunction(() => window.hostPeer.got.filter((m) => m.t === 'resize_request').length === 3);
      assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'resize_request')[2], sizes[0]);
      assert.equal(await w.page.evaluate(() => localStorage.getItem('vxr.fitRemote')), '1');
      // a host without resize
      await hostSend(w, { t: 'caps', features: ['quality'] });
      await w.until(() => document.getElementById('q-fitres').disabled);
      assert.equal(await w.page.getAttribute('#q-fitres-row', 'title'), en('q.needs_host'));
    });
    // stored off, and a viewer without input
    await withSession({ storage: { 'vxr.fitRemote': '0' } }, async (w) => {
      await connected(w, { input: false });
      await hostSend(w, { t: 'caps', features: ['quality', 'resize'] });
      await w.until(() => document.getElementById('q-fitres').disabled);
      assert.equal(await w.page.isChecked('#q-fitres'), false);
      assert.equal(await w.page.getAttribute('#q-fitres-row', 'title'), en('viewer.view_only'));
      await w.run(600);
      assert.equal((await w.hostGot()).filter((m) => m.t === 'resize_request').length, 0);
    });
  });

  test('actual size at device pixel ratio 2: one video pixel per device pixel, the stage scrolls; the view is kept', () => withSession({
    context: { deviceScaleFactor: 2, viewport: { width: 1000, height: 700 } },
  }, async (w) => {
    await connected(w, { input: true }, [2560, 1600]);
    await w.page.click('#btn-quality');
    assert.equal(await w.page.getAttribute('#q-fit', 'aria-checked'), 'true');
    await w.page.click('#q-actual');
    assert.equal(await w.page.getAttribute('#q-actual', 'aria-checked'), 'true');
    assert.equal(await w.page.getAttribute('#q-fit', 'aria-checked'), 'false');
    const got = await w.page.evaluate(() => {
      const s = document.getElementById('stage');
      const r = document.getElementById('video').getBoundingClientRect();
      return { actual: s.classList.contains('actual'), w: r.width, h: r.height, scrolls: s.scrollWidth > s.clientWidth && s.scrollHeight > s.clientHeight,
        stored: localStorage.getItem('vxr.view') };
    });
    assert.deepEqual(got, { actual: true, w: 1280, h: 800, scrolls: true, stored: 'actual' });
    // a new picture size is followed
    await w.page.evaluate(() => {
      const v = document.getElementById('video');
      Object.defineProperty(v, 'videoWidth', { value: 800 });
      Object.defineProperty(v, 'videoHeight', { value: 600 });
      v.dispatchEvent(new Event('resize'));
    });
    assert.equal(await w.page.evaluate(() => document.getElementById('video').style.width), '400px');
    await w.page.click('#q-fit');
    assert.deepEqual(await w.page.evaluate(() => [document.getElementById('stage').classList.contains('actual'), document.getElementById('video').style.width,
      localStorage.getItem('vxr.view')]), [false, '', 'fit']);
  }));

  test('the stored view starts the page; anything but "actual" is fit', async () => {
    for (const [stored, actual] of [['actual', true], ['Actual', false]]) {
      await withPage('12345', { storage: { 'vxr.view': stored } }, async (w) => {
        assert.equal(await w.page.evaluate(() => document.getElementById('stage').classList.contains('actual')), actual);
      });
    }
  });

  test('the indicator: the host\'s grade wins, the tooltip prefers the host\'s figures; hidden when the session ends', () => withSession({}, async (w) => {
    await connected(w, { input: true });
    assert.equal(await w.visible('#net'), false);
    await hostSend(w, { t: 'displays', screens: [{ id: 0, w: 2560, h: 1440, name: 'Main' }], active: 0 });
    await hostSend(w, {
      t: 'stats', quality: 'poor', fps: 29.6, bitrate: 2500000, w: 1920, h: 1080, rtt_ms: 12, loss: 0.0123, codec: 'H264',
      encoder: 'x264', enc_ms: 3.25, lat_ms: 5.5, captured_total: 100, sent_total: 98,
    });
    // the host's stats alone mark the host as taking requests
    await w.until(() => !document.getElementById('q-mode-best').disabled);
    assert.equal(await w.visible('#net'), false, 'shown only once the local figures exist');
    await w.run(1000);
    await w.until(() => !document.getElementById('net').hidden);
    assert.equal(await w.page.getAttribute('#net', 'class'), 'net bad');
    const lines = await w.page.evaluate(() => [...document.getElementById('net-tip').children].map((e) => e.textContent));
    assert.deepEqual(lines, [
      `${en('net.desc_direct')}, ${en('net.q_bad')}`,
      '30 fps · 2.5 Mb/s',
      `${en('net.res')}: ${en('net.res_of', { stream: '1920×1080', source: '2560×1440' })}`,
      `${en('net.ping')}: 12 ms`,
      `${en('net.loss')}: 1.2%`,
      `${en('net.codec')}: H264`,
      `${en('net.encoder')}: x264, 3.3 ms`,
      `${en('net.host_lat')}: 5.5 ms`,
      `${en('net.frames')}: ${en('net.f_captured')} 100 · ${en('net.f_sent')} 98`,
    ]);
    await hostSend(w, { t: 'stats', quality: 'good', fps: 30 });
    await w.until(() => document.getElementById('net').className === 'net good');
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    assert.equal(await w.visible('#net'), false);
  }));

  test('grade and tooltip from the local figures alone', () => withPage('12345', {}, async (w) => {
    const got = await w.page.evaluate(async () => {
      const m = await import('/assets/viewer.js');
      const local = { fps: 24, mbps: 1.26, width: 1280, height: 720, rttMs: 40, lossPct: 0.5, codec: 'VP8', decoder: 'libvpx', relay: true, framesReceived: 10, framesDecoded: 9 };
      return {
        grades: [[{ quality: 'poor' }, local], [{ quality: 'fair' }, local], [null, local], [{ quality: null }, { rttMs: 300 }], [null, {}]].map(([h, l]) => m.netGrade(h, l)),
        sum: m.netSummary(null, local, { w: 1280, h: 720 }),
        unknown: m.netSummary(null, {}, null),
      };
    });
    assert.deepEqual(got.grades, ['bad', 'fair', 'good', 'bad', 'unknown']);
    assert.deepEqual(got.sum, {
      grade: 'good',
      title: `${en('net.desc_relay')}, ${en('net.q_good')}`,
      line: '24 fps · 1.3 Mb/s',
      rows: [['net.res', '1280×720'], ['net.ping', '40 ms'], ['net.loss', '0.5%'], ['net.codec', 'VP8'], ['net.decoder', 'libvpx'],
        ['net.frames', `${en('net.f_received')} 10 · ${en('net.f_decoded')} 9`]],
    });
    assert.deepEqual(got.unknown, { grade: 'unknown', title: `${en('net.desc_direct')}, ${en('net.q_fair')}`, line: '', rows: [] });
  }));
});

// ---- inside the application: the remember bar and the own-device hints ----

// Waits until the host has seen `n` control messages of type `t` (over every
// connection of the test so far).
const hostSaw = (w, t, n = 1) =>
  w.host.waitForFunction(([type, count]) => window.hostPeer.got.filter((m) => m.t === type).length >= count, [t, n], { timeout: 15000 });
const hostSend = (w, m) => w.host.evaluate((x) => window.hostPeer.send(x), m);

// The host's half of a password exchange on the n-th connection: its offer
// after the viewer's hello, then, once the viewer has replied, auth_ok with
// its confirmation.
async function admitWithPassword(w, n) {
  await hostSaw(w, 'hello', n);
  const got = await w.hostGot();
  assert.equal(got.filter((m) => m.t === 'hello')[n - 1].pake, true);
  const replies = got.filter((m) => m.t === 'pake').length;
  await hostSend(w, { t: 'pake', msg: 'HOSTMSG', salt: 'SALT' });
  await hostSaw(w, 'pake', replies + 1);
  await hostSend(w, { t: 'auth_ok', perm: { input: true }, screens: [], pake_confirm: 'HOSTCONFIRM' });
  await w.untilState('st.connected');
}

async function typePassword(w, text) {
  await w.page.fill('#pw', text);
  await w.page.locator('#pw-form button[type=submit]').click();
}

const secrets = (w) => w.page.evaluate(() => ({ ...window.vxrSecrets }));

// ---- a refusal whose bye overtakes its reason ----

// The host sends its reason on "control" and its bye through the signalling
// server; a busy machine can deliver the bye first. The page then waits for
// the reason, for "control" to close, or 5 s at most.
describe('a bye before the refusal\'s reason', () => {
  const cases = [
    { name: 'the lock-out after a bye rejected', bye: 'rejected', then: 'locked', title: 'ov.locked', text: 'ov.locked_text' },
    { name: 'a wrong password after a bye rejected', bye: 'rejected', then: 'bad_password', title: 'ov.bad_pw', error: 'ov.bad_pw' },
    { name: 'the request\'s timeout after a bye timeout', bye: 'timeout', then: 'timeout', title: 'ov.timeout', text: 'ov.timeout_text' },
    { name: '"control" closing without a reason', bye: 'rejected', then: 'close', title: 'ov.rejected', text: 'ov.rejected_text' },
    { name: 'no reason and "control" left open', bye: 'rejected', then: 'nothing', title: 'ov.rejected', text: 'ov.rejected_text' },
    { name: 'a bye timeout and nothing else', bye: 'timeout', then: 'nothing', state: 'st.disconnected', title: 'ov.ended' },
  ];
  for (const c of cases) {
    test(c.name, () => withSession({}, async (w) => {
      await hostSaw(w, 'hello');
      await hostSend(w, { t: 'waiting' });
      await w.untilState('st.waiting');
      if (c.then === 'bad_password') {
        await typePassword(w, 'wrong one');
        await hostSaw(w, 'hello', 2);
      }
      const socket = sockets[sockets.length - 1];
      socket.send({ t: 'bye', session: SESSION, reason: c.bye });
      await w.until(() => window.vxrCalls.some(([n, a]) => n === 'debug_log' && a.msg.endsWith('czekam na powód')));
      await w.run(4900);
      assert.equal(await w.state(), en(c.then === 'bad_password' ? 'st.connecting' : 'st.waiting'), 'the bye alone ends nothing yet');
      if (c.then === 'close') await w.host.evaluate(() => window.hostPeer.closeControl());
      else if (c.then === 'nothing') await w.run(100);
      else await hostSend(w, { t: 'auth_denied', reason: c.then });
      await w.untilState(c.state ?? 'st.rejected');
      assert.equal(await w.text('#ov-title'), en(c.title));
      if (c.text) assert.equal(await w.text('#ov-text'), en(c.text));
      if (c.error) assert.equal(await w.text('#pw-error'), en(c.error));
      assert.equal(await w.visible('#ov-retry'), true);
      assert.equal(frames('bye', sockets.indexOf(socket)).length, 0, 'no bye back for the host\'s own');
    }));
  }
});

describe('remembering a typed password (inside the application)', () => {
  test('a password typed at the prompt that admits is offered; Remember keeps it in the keychain', () => withSession({ app: {} }, async (w) => {
    await hostSaw(w, 'hello');
    assert.deepEqual((await w.hostGot())[0], { t: 'hello', pake: false, name: 'Laptop' });
    await hostSend(w, { t: 'waiting' });
    await w.untilState('st.waiting');
    await typePassword(w, 'typed secret');
    await admitWithPassword(w, 2);
    const [respond] = await w.calls('pake_respond');
    assert.equal(respond.password, 'typed secret');
    assert.deepEqual(await w.calls('pake_confirmed'), [{ session: SESSION, confirm: 'HOSTCONFIRM' }]);

    assert.equal(await w.visible('#remember-bar'), true);
    assert.equal(await w.text('#remember-q'), en('pw.remember_q', { id: '123 456 789' }));
    assert.deepEqual(await w.page.locator('#remember-bar button').allTextContents(), [en('pw.remember'), en('pw.not_now'), en('pw.never')]);
    assert.deepEqual(await w.calls('secret_set'), []);
    await w.page.locator('#remember-yes').click();
    assert.equal(await w.visible('#remember-bar'), false);
    // the press was the bar's: nothing of it reached the remote computer
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'mb'), []);
    await w.until(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await w.text('#toast'), en('pw.saved'));
    assert.equal((await secrets(w)).pw_123456789, 'typed secret');
    // the connection is one of the recent computers now
    const recent = await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.recent')));
    assert.deepEqual(recent, [{ id: '123456789', at: NOW.getTime() }]);
  }));

  test('a wrong remembered password, then a typed one: update is asked; Never is kept and not asked again', () => withSession({
    app: { secrets: { pw_123456789: 'old secret' } },
  }, async (w) => {
    // the keychain's password goes to the first exchange
    await hostSaw(w, 'hello');
    await hostSend(w, { t: 'pake', msg: 'HOSTMSG', salt: 'SALT' });
    await hostSaw(w, 'pake');
    assert.equal((await w.calls('pake_respond'))[0].password, 'old secret');
    await hostSend(w, { t: 'auth_denied', reason: 'bad_password' });
    await w.untilState('st.rejected');
    assert.equal(await w.text('#pw-error'), en('pw.saved_wrong'));

    await typePassword(w, 'new secret');
    await admitWithPassword(w, 2);
    assert.equal(await w.visible('#remember-bar'), true);
    assert.equal(await w.text('#remember-q'), en('pw.update_q', { id: '123 456 789' }));
    await w.page.locator('#remember-never').click();
    assert.equal(await w.visible('#remember-bar'), false);
    assert.deepEqual(await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.pwNever'))), ['123456789']);

    // the session ends; Retry admits with the same typed password and asks nothing
    sockets[1].send({ t: 'bye', session: SESSION, reason: 'replaced' });
    await w.untilState('st.disconnected');
    await w.page.locator('#ov-retry').click();
    await admitWithPassword(w, 3);
    assert.equal((await w.calls('pake_respond'))[2].password, 'new secret');
    assert.equal(await w.visible('#remember-bar'), false);
    assert.deepEqual(await w.calls('secret_set'), []);
    assert.equal((await secrets(w)).pw_123456789, 'old secret');
  }));

  for (const c of [
    { name: 'admitted without a password', secrets: {}, password: null },
    { name: 'admitted with the remembered password', secrets: { pw_123456789: 'old secret' }, password: 'old secret' },
    { name: 'admitted with the password the opener handed over', secrets: {}, password: 'handed', handed: true },
  ]) {
    test(`${c.name}: nothing is offered`, () => withSession({
      app: { secrets: c.secrets },
      answers: c.handed ? { take_viewer_password: { value: 'handed' } } : {},
    }, async (w) => {
      if (c.password === null) {
        await hostSaw(w, 'hello');
        assert.equal((await w.hostGot())[0].pake, false);
        await hostSend(w, { t: 'auth_ok', perm: { input: true }, screens: [] });
        await w.untilState('st.connected');
      } else {
        await admitWithPassword(w, 1);
        assert.equal((await w.calls('pake_respond'))[0].password, c.password);
      }
      assert.equal(await w.visible('#remember-bar'), false);
      assert.deepEqual(await w.calls('secret_set'), []);
      // a handed-over password wins over the keychain, which is not asked
      if (c.handed) assert.deepEqual(await w.calls('secret_get'), []);
    }));
  }
});

describe('own-device hints', () => {
  test('what the account says of a waiting target', () => withPage('12345', {}, async (w) => {
    const HOST = '123456789';
    const OWN = '555666777';
    const cases = [
      ['not an account device', { totp_enabled: true }, [{ id: OWN }], OWN, null],
      ['no devices list', { totp_enabled: true }, null, OWN, null],
      ['no two-factor', { totp_enabled: false }, [{ id: HOST }, { id: OWN }], OWN, 'no_2fa'],
      ['two-factor not exactly true', { totp_enabled: 'yes' }, [{ id: HOST }, { id: OWN }], OWN, 'no_2fa'],
      ['this computer not on the account', { totp_enabled: true }, [{ id: HOST }, null], OWN, 'this_not_pinned'],
      ['no own ID', { totp_enabled: true }, [{ id: HOST }, { id: OWN }], null, 'this_not_pinned'],
      ['host not trusted for its owner', { totp_enabled: true }, [{ id: HOST, trusted_for_owner: false }, { id: OWN }], OWN, 'repin'],
      ['this computer not trusted', { totp_enabled: true }, [{ id: HOST, trusted_for_owner: true }, { id: OWN, trusted_for_owner: false }], OWN, 'repin'],
      ['all in order', { totp_enabled: true }, [{ id: HOST, trusted_for_owner: true }, { id: OWN }], OWN, 'host_setting'],
    ];
    const got = await w.page.evaluate(async ([list, target]) => {
      const m = await import('/assets/viewer.js');
      return list.map(([, account, devices, ownId]) => m.ownDeviceResult({ account, devices, target, ownId }));
    }, [cases, HOST]);
    cases.forEach(([name, , , , want], i) => assert.equal(got[i], want, name));
  }));

  test('inside the application the waiting overlay says why an own computer waits; the host\'s reason comes later and wins', () => withSession({
    app: {
      secrets: { account: JSON.stringify({ token: 'TOKEN', email: 'me@example.org' }) },
      http: {
        'GET /api/account': { body: { email: 'me@example.org', totp_enabled: false } },
        'GET /api/devices': { body: { devices: [{ id: '123456789', trusted_for_owner: true }, { id: '555666777' }] } },
      },
    },
  }, async (w) => {
    await hostSaw(w, 'hello');
    await hostSend(w, { t: 'waiting' });
    await w.untilState('st.waiting');
    await w.until((t) => document.getElementById('ov-text').textContent === t, en('own.no_2fa'));
    assert.ok((await w.logs()).includes('czekam na akceptację: powód no_2fa'));
    const asked = await w.calls('http.fetch');
    assert.deepEqual(asked.map((r) => `${r.method} ${new URL(r.url).pathname}`).sort(), ['GET /api/account', 'GET /api/devices']);
    assert.ok(asked.every((r) => r.headers.authorization === 'Bearer TOKEN'));

    await hostSend(w, { t: 'waiting', reason: 'own_devices_off' });
    await w.until((t) => document.getElementById('ov-text').textContent === t, en('own.own_devices_off'));
    assert.ok((await w.logs()).includes('czekam na akceptację: powód od hosta own_devices_off'));
    // the account is asked once per page
    assert.equal((await w.calls('http.fetch')).length, 2);
  }));

  test('signed out: the waiting overlay keeps its own text and the account service is not asked', () => withSession({ app: {} }, async (w) => {
    await hostSaw(w, 'hello');
    await hostSend(w, { t: 'waiting' });
    await w.untilState('st.waiting');
    await w.until(() => window.vxrCalls.some(([c, a]) => c === 'secret_get' && a.name === 'account'));
    assert.equal(await w.text('#ov-text'), en('ov.waiting_text'));
    assert.deepEqual(await w.calls('http.fetch'), []);
  }));
});

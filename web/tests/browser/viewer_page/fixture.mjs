// What the viewer page suites share: the page in headless Debian chromium,
// in plain-browser mode against MockHost (or as inside the application, over
// a stand-in of Qt's channel), with a scripted WebSocket server on 127.0.0.1
// as the signalling server, and a host peer page for sessions. The page's
// timers run on the page clock; its sockets are real.
//
// MockHost answers from window.vxrAnswers (recorded in window.vxrCalls); the
// signalling server records every frame a socket receives and answers from
// the test's script for that socket. Importing this module opens one page
// server, browser and signalling server for the whole program.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { WebSocketServer } from 'ws';
import { randomBytes } from 'node:crypto';
import { publicKeyText } from '../../../assets/crypto.js';
import { en, openPageSuite, pausedContext, mockHostScript, pageDriver, untilPage } from '../page_suite.mjs';

export const NOW = new Date('2026-12-15T12:00:00Z');
// The version the page is built with here: one the sources do not hold, so
// that only a version taken from the build shows it.
export const BUILD_VERSION = '7.8.9-build';
export const SESSION = 'sess-1';

// ---- static server, signalling server and browser, shared by every test ----

export let suite;
export let origin;
export let browser;
export let signal;
export let signalUrl;
let onSocket = () => {};
export const sockets = [];

// Qt's channel client for a page inside the application: one bridge object
// whose calls go to window.__onInvoke. No timers: the page clock is stopped.
export const APP_CHANNEL = `window.QWebChannel = function (transport, ready) {
  const signal = () => { const hs = []; return { connect: (h) => hs.push(h), emit: (...a) => hs.forEach((h) => h(...a)) }; };
  const bridge = { answered: signal(), event: signal(), invoke: (id, name, args) => window.__onInvoke(id, name, args) };
  window.__bridge = bridge;
  Promise.resolve().then(() => ready({ objects: { bridge } }));
};`;

// Stand-ins for the pages that open the viewer, and for Qt's channel client
// of the pages that run as inside the application.
export function openerRoute(req, res, url) {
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
    version: BUILD_VERSION,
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

// The script of the sockets that connect from now on (a test's later
// attempts may need another than the one it opened with).
export function setSocketScript(script) {
  onSocket = script;
}

// A signalling script that registers the viewer and opens a session; each
// test adds what follows through `then`.
export function standardServer({ connecting = { session: SESSION, host_pub: 'HOSTKEY' }, then } = {}) {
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
export const COMMANDS = ['viewer_identity', 'take_viewer_password', 'take_viewer_message', 'save_viewer_id', 'debug_log', 'clip_write', 'clip_read',
  'clipx_recv_begin', 'clipx_recv_cancel', 'clipx_demo'];

// The page as inside the application: the bridge answers every command from
// `answers` (recorded in window.vxrCalls like MockHost's), the keychain from
// `secrets` (window.vxrSecrets) and http.fetch from `http`, keyed by method
// and path, with a JSON body.
export function installBridge({ answers, secrets, http }) {
  window.qt = { webChannelTransport: { send() {} } };
  window.vxrCalls = [];
  window.vxrAnswers = answers;
  window.vxrSecrets = secrets;
  // results of bytes, fetched over the raw route (see rawResults)
  window.__rawResults = {};
  const reply = (command, args, id) => {
    if (command === 'raw.token') return { ok: 'TOKEN0' };
    if (command === 'secret_get') return { ok: Object.prototype.hasOwnProperty.call(window.vxrSecrets, args.name) ? window.vxrSecrets[args.name] : null };
    if (command === 'secret_set') {
      window.vxrSecrets[args.name] = args.value;
      return { ok: null };
    }
    if (command === 'http.fetch') {
      const a = http[`${args.method} ${new URL(args.url).pathname}`];
      if (!a) return { err: 'unreachable' };
      window.__rawResults[id] = new TextEncoder().encode(JSON.stringify(a.body));
      return { ok: { status: a.status ?? 200, headers: [] }, raw: id };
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
    const answer = JSON.stringify(reply(command, args, id));
    Promise.resolve().then(() => window.__bridge.answered.emit(id, answer));
  };
}

// A result of bytes the stand-in bridge holds for the page, as the native
// raw route hands it out: once.
async function rawResult(route) {
  const call = Number(new URL(route.request().url()).searchParams.get('call'));
  const bytes = await route.request().frame().page().evaluate((c) => {
    const held = window.__rawResults[c];
    delete window.__rawResults[c];
    return held ? Array.from(held) : null;
  }, call);
  if (!bytes) return route.fulfill({ status: 200, contentType: 'text/plain', body: 'gone' });
  return route.fulfill({ status: 200, contentType: 'application/octet-stream', body: Buffer.from(bytes) });
}

// What the native trust commands answer for a host peer whose answer passes.
export const APP_TRUST = {
  viewer_pub: { value: 'VIEWERPUB' },
  sign_offer: { value: { v: 1, fp: '', sig: 'SIG' } },
  host_verify: { value: { result: 'ok', first: false } },
  pake_respond: { value: { t: 'pake', msg: 'REPLY', confirm: 'CONFIRM' } },
  pake_confirmed: { value: true },
};

export function identity(overrides = {}) {
  return { id: '555666777', key: 'DEVKEY', name: 'Laptop', signal_url: signalUrl, force_relay: false, ...overrides };
}

export async function open(target, { answers = {}, socket = standardServer(), storage = null, context: contextOptions = {}, app = null, init = null } = {}) {
  sockets.length = 0;
  onSocket = socket;
  const context = await pausedContext(browser, NOW, contextOptions);
  if (app) {
    await context.route('**/raw/*/result*', (route) => rawResult(route));
    await context.addInitScript(installBridge, {
      answers: { viewer_identity: { value: identity() }, ...APP_TRUST, ...answers }, secrets: app.secrets ?? {}, http: app.http ?? {},
    });
  } else {
    await context.addInitScript(mockHostScript, { commands: COMMANDS, answers: { viewer_identity: { value: identity() }, ...answers } });
  }
  if (init) await context.addInitScript(init);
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

export function makeDriver(page, context) {
  return {
    ...pageDriver(page, context),
    text: (sel) => page.locator(sel).textContent(),
    logs: () => page.evaluate(() => window.vxrCalls.filter(([n]) => n === 'debug_log').map(([, a]) => a.msg)),
    closed: () => page.isClosed(),
    until: (fn, arg, ms = 8000) => untilPage(page, fn, { arg, ms }),
    // for what the page shows on its next frame: a frame of the page clock
    // before each look
    untilShown: async (fn, arg, ms = 8000) => {
      const end = Date.now() + ms;
      for (;;) {
        await context.clock.runFor(16);
        if (await page.evaluate(fn, arg).catch(() => false)) return;
        if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    },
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

export async function withPage(target, options, body) {
  const w = await open(target, options);
  try {
    await body(w);
  } finally {
    await w.close();
  }
}

export const frames = (t, i = 0) => sockets[i]?.frames.filter((m) => m.t === t) ?? [];

// ---- a session with a host peer in a second page of the same browser ----

export const HOST_SEED = randomBytes(32);
export const HOST_PUB = publicKeyText(new Uint8Array(HOST_SEED));
export const OTHER_SEED = randomBytes(32);

// Signalling that relays the session to the host page: the answer signed with
// `seed`, candidates both ways, auth_ok once the viewer said hello.
export function peerServer(hostPage, { seed = HOST_SEED, hostPub = HOST_PUB, onHello } = {}) {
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

export async function withSession(options, body) {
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


// A connected session with the given permissions; the video element reports
// the given intrinsic size (the host page sends no picture).
export async function connected(w, perm, video = [400, 400]) {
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

export const INPUT_TYPES = new Set(['mm', 'mb', 'wh', 'kd', 'ku', 'cad']);

export async function hostInput(w, count) {
  if (count !== undefined) {
    await w.host.waitForFunction((n) => window.hostPeer.got.filter((m) => ['mm', 'mb', 'wh', 'kd', 'ku', 'cad'].includes(m.t)).length >= n, count);
  }
  return (await w.hostGot()).filter((m) => INPUT_TYPES.has(m.t));
}


// The clipboard bridge on a fake channel and fake native commands, in the
// viewer page (its module and the browser's crypto).
export async function withClip(body) {
  await withPage('12345', {}, async (w) => {
    await w.page.addScriptTag({ type: 'module', url: '/clip_fakes.js' });
    await w.page.waitForFunction(() => window.clipFakes);
    await body(w);
  });
}


// ---- inside the application: the remember bar and the own-device hints ----

// Waits until the host has seen `n` control messages of type `t` (over every
// connection of the test so far).
export const hostSaw = (w, t, n = 1) =>
  w.host.waitForFunction(([type, count]) => window.hostPeer.got.filter((m) => m.t === type).length >= count, [t, n], { timeout: 15000 });
export const hostSend = (w, m) => w.host.evaluate((x) => window.hostPeer.send(x), m);

// The host's half of a password exchange on the n-th connection: its offer
// after the viewer's hello, then, once the viewer has replied, auth_ok with
// its confirmation.
export async function admitWithPassword(w, n) {
  await hostSaw(w, 'hello', n);
  const got = await w.hostGot();
  assert.equal(got.filter((m) => m.t === 'hello')[n - 1].pake, true);
  const replies = got.filter((m) => m.t === 'pake').length;
  await hostSend(w, { t: 'pake', msg: 'HOSTMSG', salt: 'SALT' });
  await hostSaw(w, 'pake', replies + 1);
  await hostSend(w, { t: 'auth_ok', perm: { input: true }, screens: [], pake_confirm: 'HOSTCONFIRM' });
  await w.untilState('st.connected');
}

export async function typePassword(w, text) {
  await w.page.fill('#pw', text);
  await w.page.locator('#pw-form button[type=submit]').click();
}

export const secrets = (w) => w.page.evaluate(() => ({ ...window.vxrSecrets }));

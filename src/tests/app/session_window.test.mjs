// The host's session window in the real application: a browser viewer asks
// through the loopback signalling server, the window opens focused with the
// viewer's name, the 5 s countdown runs for real, Accept over CDP lets the
// viewer in (auth_ok, video), chat goes both ways and End closes the window
// 1.5 s after the ended pane; a second request rejected closes it at once;
// a viewer let in by the unattended password gets its window in the
// background, straight in the active pane.
//
// Everything runs on this machine: the signalling server on 127.0.0.1, the
// application and the viewer's chromium on the machine's own interfaces.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { TEXTS } from '../../../web/assets/texts.js';
import { startDisplay, launchApp, bridge, poll, sleep, tempDir } from '../../../tests/app/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const SERVER = process.env.VXR_SIGNAL_SERVER ?? path.join(root, 'build/tests/vxr-test-signal-server');
const DRIVER = path.join(root, 'tests/viewer/driver.mjs');
const KEY = 'fedcba9876543210'.repeat(4);
const VIEWER_NAME = 'Browser <b>viewer</b>';

inner();

async function signalServer() {
  const proc = spawn(SERVER, [], { stdio: ['pipe', 'pipe', 'ignore'] });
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

// The browser viewer of tests/viewer (session.html) behind its line driver.
async function browserViewer() {
  const proc = spawn(process.execPath, [DRIVER, 'session.html'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const waiting = new Map();
  let next = 1;
  let readyResolve;
  const ready = new Promise((r) => { readyResolve = r; });
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.ready) readyResolve();
    if (m.id && waiting.has(m.id)) {
      waiting.get(m.id)(m);
      waiting.delete(m.id);
    }
  });
  await ready;
  const evaluate = (expr) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, (m) => (m.error ? reject(new Error(m.error)) : resolve(m.result)));
    proc.stdin.write(JSON.stringify({ id, eval: expr }) + '\n');
  });
  return {
    evaluate,
    stderr: () => stderr,
    until: (expr, what, timeout = 20000) => poll(() => evaluate(expr), { timeout, what: `${what}\n${stderr.slice(-2000)}` }),
    async stop() {
      if (proc.exitCode !== null) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.stdin.write(JSON.stringify({ quit: true }) + '\n');
      await Promise.race([gone, sleep(5000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
    },
  };
}

const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const shown = (page, sel) => page.evaluate((s) => { const e = document.querySelector(s); return !!e && !e.hidden && e.offsetParent !== null; }, sel);

function inner() {
  let x, server, app, main, hostId, dataDir;

  // The title of the window the window manager has given the focus.
  const activeTitle = () => {
    const xprop = (args) => execFileSync('xprop', ['-display', x.display, ...args]).toString();
    const id = xprop(['-root', '_NET_ACTIVE_WINDOW']).match(/0x[0-9a-f]+/i)?.[0];
    if (!id || /^0x0+$/.test(id)) return null;
    return xprop(['-id', id, '_NET_WM_NAME']).match(/= "(.*)"$/m)?.[1] ?? null;
  };

  before(async () => {
    x = await startDisplay({ wm: true });
    server = await signalServer();
    dataDir = tempDir('vxr-session-window-');
    fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
      device_id: null, device_key: KEY, name: 'Desk', signal_url: server.url,
    }));
    app = await launchApp({ display: x.display, dataDir, args: [] });
    main = await bridge(await app.page('vxr://localhost/index.html'));
    const status = await poll(async () => {
      const s = await main.call('get_status');
      return s.state === 'online' && s;
    }, { timeout: 30000, what: 'the host online' });
    hostId = status.id;
  });

  after(async () => {
    await app?.stop();
    await server?.stop();
    await x?.stop();
  });

  // The session window of the newest session, once it shows `pane`.
  async function sessionWindow(known, viewer, pane = '#incoming') {
    const page = await poll(() => app.pages().find((p) => p.url().includes('/accept.html?session=') && !known.has(p.url())),
      { timeout: 20000, what: 'a session window' }).catch(async (e) => {
      const state = await viewer.evaluate('JSON.stringify({ phase: vxr.state.phase, pc: vxr.state.pcState, open: vxr.state.open, msgs: vxr.state.msgs.map((m) => m.t), server: vxr.state.server, errors: vxr.state.errors })').catch((x) => String(x));
      throw new Error(`${e.message}\nviewer: ${state}\n${viewer.stderr().slice(-1500)}\npages: ${app.pages().map((p) => p.url()).join(' ')}\nlog:\n${app.logFile().slice(-3000)}`);
    });
    known.add(page.url());
    await poll(() => shown(page, pane), { what: `the pane ${pane}` });
    return page;
  }

  describe('a viewer that asks', () => {
    const known = new Set();

    test('accept after the countdown, chat both ways, end closes the window', async () => {
      const viewer = await browserViewer();
      try {
        await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: hostId, id: '555000111', name: VIEWER_NAME })})`);
        const page = await sessionWindow(known, viewer);
        assert.equal(await text(page, '#name'), VIEWER_NAME);
        assert.equal(await page.evaluate(() => document.querySelector('#injected, #name b')), null);
        const title = await page.title();
        assert.equal(title, TEXTS.en['accept.window']);
        await poll(() => activeTitle() === title, { timeout: 5000, what: 'the request window focused' });

        // The warning was never seen: the real countdown, then the box.
        assert.equal(await shown(page, '#scam'), true);
        assert.match(await text(page, '#accept'), / \([1-5]\)$/);
        await poll(async () => !/\(\d\)$/.test(await text(page, '#accept')), { timeout: 8000, what: 'the countdown' });
        assert.equal(await page.evaluate(() => document.querySelector('#accept').disabled), true);
        await page.click('#scam-ok');
        assert.equal(await page.evaluate(() => document.querySelector('#accept').disabled), false);
        await page.click('#profile-full');
        await page.click('#accept');

        await viewer.until(`vxr.state.phase === 'connected'`, 'the viewer let in');
        assert.equal(await viewer.evaluate(`vxr.of('auth_ok').length`), 1);
        await viewer.until(`vxr.state.frames > 0`, 'video at the viewer');
        const stored = JSON.parse(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8'));
        assert.equal(stored.scam_warning_seen, true);

        await poll(() => shown(page, '#active'), { what: 'the active pane' });
        await poll(async () => (await text(page, '#access')) === TEXTS.en['access.attended'], { what: 'the access line' });
        assert.equal(await page.evaluate(() => document.querySelector('#switch-input').checked), true);

        // chat both ways
        await page.fill('#chat-input', 'hello from the host');
        await page.press('#chat-input', 'Enter');
        await viewer.until(`vxr.of('chat').some((m) => m.text === 'hello from the host')`, 'the host chat at the viewer');
        await viewer.evaluate(`vxr.send({ t: 'chat', text: 'hi <i>there</i>' })`);
        await poll(async () => (await text(page, '.chat-line.in')) === 'hi <i>there</i>', { what: 'the viewer chat in the window' });

        // End: the viewer gets its bye, the window closes 1.5 s after the ended pane
        await page.click('#end');
        await poll(() => shown(page, '#ended'), { what: 'the ended pane' });
        const endedAt = Date.now();
        await viewer.until(`vxr.state.bye === 'closed' || vxr.state.phase === 'ended'`, 'the bye at the viewer');
        // The viewer's copy of the summary can be lost when the host closes the
        // connection right after sending it; the host's side is checked in the
        // core's whole-host test, so only the bye is required here.
        await poll(() => page.isClosed(), { timeout: 6000, what: 'the window closed' });
        const after = Date.now() - endedAt;
        assert.ok(after >= 1300, `closed ${after} ms after the ended pane`);
      } finally {
        await viewer.stop();
      }
    });

    test('a request rejected closes its window at once', async () => {
      const viewer = await browserViewer();
      try {
        await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: hostId, id: '555000222', name: 'Second' })})`);
        const page = await sessionWindow(known, viewer);
        assert.equal(await text(page, '#name'), 'Second');
        assert.equal(await shown(page, '#scam'), false, 'the warning is seen once');
        await page.click('#reject');
        await viewer.until(`vxr.state.phase === 'denied' && vxr.state.reason === 'rejected'`, 'the viewer rejected');
        await poll(() => page.isClosed(), { timeout: 3000, what: 'the window closed at once' });
      } finally {
        await viewer.stop();
      }
    });

    test('an unattended-password admission opens its window unfocused, straight in the active pane', async () => {
      const password = 'open sesame 42';
      await main.call('set_password', { password });
      const viewer = await browserViewer();
      try {
        await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: hostId, id: '555000333', name: 'Third', password })})`);
        await viewer.until(`vxr.state.phase === 'connected'`, 'the viewer let in by its password');
        const page = await sessionWindow(known, viewer, '#active');
        assert.equal(await shown(page, '#incoming'), false);
        await poll(async () => (await text(page, '#access')) === TEXTS.en['access.unattended'], { what: 'the access line' });
        assert.equal(await text(page, '#sees'), TEXTS.en['active.sees'].replace('{name}', 'Third'));
        await sleep(500);
        assert.notEqual(activeTitle(), await page.title(), 'a session that did not ask opens in the background');
        await page.click('#end');
        await viewer.until(`vxr.state.phase === 'ended'`, 'the session ended at the viewer');
        await poll(() => page.isClosed(), { timeout: 6000, what: 'the window closed' });
      } finally {
        await viewer.stop();
      }
    });
  });
}

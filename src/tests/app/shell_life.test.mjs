// The process life of the real application: page storage across a restart,
// a --background start that shows nothing and outlives the windows it
// opens, the single-instance hand-over and the take-over of a dead
// instance's socket, the navigation lock, desktop notifications on a private
// bus, the account-service override of a test instance and the production
// policy of a normal instance.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startDisplay, startNotificationBus, launchApp, bridge, poll, sleep, tempDir } from '../../../tests/app/harness.mjs';

let x;
before(async () => { x = await startDisplay({ wm: true }); });
after(async () => { await x?.stop(); });

// Titles of the windows the window manager manages (mapped, top-level).
function managedTitles() {
  const xprop = (args) => execFileSync('xprop', ['-display', x.display, ...args]).toString();
  const ids = xprop(['-root', '_NET_CLIENT_LIST']).match(/0x[0-9a-f]+/gi) ?? [];
  return ids.map((id) => {
    try { return xprop(['-id', id, '_NET_WM_NAME']).match(/= "(.*)"$/m)?.[1] ?? ''; } catch { return ''; }
  });
}

const exitedWithin = (app, ms) => Promise.race([app.exited, sleep(ms).then(() => null)]);

const xprop = (args) => execFileSync('xprop', ['-display', x.display, ...args]).toString();
// The title of the window the window manager has given the focus.
function activeTitle() {
  const id = xprop(['-root', '_NET_ACTIVE_WINDOW']).match(/0x[0-9a-f]+/i)?.[0];
  if (!id || /^0x0+$/.test(id)) return null;
  return xprop(['-id', id, '_NET_WM_NAME']).match(/= "(.*)"$/m)?.[1] ?? null;
}
// "Normal" or "Iconic": the ICCCM state of the window titled `title`.
const wmState = (title) => xprop(['-name', title, 'WM_STATE']).match(/window state: (\w+)/)?.[1] ?? null;
// Asks the window manager to minimise the window titled `title`, as its
// title-bar button would (XIconifyWindow through libX11).
function iconify(title) {
  const script = `
import ctypes, re, subprocess, sys
out = subprocess.check_output(['xwininfo', '-name', sys.argv[2]], env={'DISPLAY': sys.argv[1]}).decode()
wid = int(re.search(r'Window id: (0x[0-9a-f]+)', out).group(1), 16)
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultScreen.argtypes = [ctypes.c_void_p]
x.XIconifyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(sys.argv[1].encode())
if not d or not x.XIconifyWindow(d, wid, x.XDefaultScreen(d)): sys.exit(1)
x.XCloseDisplay(d)
`;
  execFileSync('/usr/bin/python3', ['-c', script, x.display, title]);
}

// A loopback HTTP server that answers every request with its own name and
// keeps the paths it was asked for.
async function httpServer(name) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(200, { 'content-type': 'text/plain', 'x-served-by': name });
    res.end(`${name} ${req.method} ${req.url}`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, seen, stop: () => new Promise((r) => server.close(r)) };
}

describe('a test instance with a notification bus and the account-service override', () => {
  let bus, primary, fallback, outside, app, b, dataDir, home;
  before(async () => {
    bus = await startNotificationBus();
    [primary, fallback, outside] = await Promise.all(['primary', 'fallback', 'outside'].map(httpServer));
    dataDir = tempDir('vxr-life-data-');
    home = tempDir('vxr-life-home-');
    app = await launchApp({ display: x.display, dataDir, home, bus, opener: true,
      env: { VXR_DEMO_API_BASE: `${primary.base}/api;${fallback.base}` } });
    b = await bridge(await app.page('vxr://localhost/index.html'));
  });
  after(async () => {
    await app?.stop();
    await bus?.stop();
    for (const s of [primary, fallback, outside]) await s?.stop();
  });

  test('http.fetch reaches both override bases and nothing outside them', async () => {
    const get = (url) => b.op('http.fetch', { url });
    const r = await get(`${primary.base}/api/v1/me?x=1`);
    assert.equal(r.status, 200);
    assert.equal(Buffer.from(r.body, 'base64').toString(), 'primary GET /api/v1/me?x=1');
    assert.deepEqual(r.headers.find(([k]) => k.toLowerCase() === 'x-served-by')?.[1], 'primary');
    assert.equal((await get(`${fallback.base}/anything`)).status, 200);
    const refused = [
      `${outside.base}/api/v1/me`,            // another port
      `${primary.base}/other`,                // beside the primary's path
      `${primary.base}/api/../other`,         // out by a dot segment
      'https://account.vexlin.example/v1/me', // the production base is replaced
    ];
    for (const url of refused) {
      await assert.rejects(get(url), (e) => typeof e.text === 'string' && e.text.length > 0, url);
    }
    assert.deepEqual(outside.seen, [], 'an out-of-scope server is never contacted');
    assert.deepEqual(primary.seen, ['/api/v1/me?x=1']);
  });

  test('started without a terminal, it leads a session of its own, its web engine in it', () => {
    // /proc/<pid>/stat after the name: state, ppid, pgrp, session
    const stat = (pid) => fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    const pid = app.proc.pid;
    assert.equal(Number(stat(pid)[3]), pid);
    const engine = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
      try { return Number(stat(d)[1]) === pid && fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').includes('QtWebEngineProcess'); } catch { return false; }
    });
    assert.ok(engine.length > 0, 'a web engine process');
    for (const d of engine) assert.equal(Number(stat(d)[3]), pid, `web engine process ${d}`);
  });

  test('a notification goes to the desktop over D-Bus', async () => {
    const id = await b.op('notification.notify', { title: 'Orvane <title>', body: 'a viewer connected' });
    assert.equal(typeof id, 'number');
    assert.ok(id > 0, `id ${id}`);
    await poll(() => /Notify .*Orvane <title>.*a viewer connected/.test(bus.log()), { what: `the Notify call\n${bus.log()}` });
    await assert.rejects(b.op('notification.notify', { body: 'no title' }));
  });

  test('the page cannot leave vxr://localhost; web links go to the opener, the rest nowhere', async () => {
    const main = b.page;
    const before = main.url();
    await main.evaluate(() => { location.href = 'https://example.test/away'; });
    await poll(() => app.opened().includes('https://example.test/away'), { what: 'the link opened outside' });
    await main.evaluate(() => { location.href = 'file:///etc/passwd'; });
    await main.evaluate(() => { window.open('https://example.test/popup', '_blank'); });
    await main.evaluate(() => { window.open('file:///etc/hostname', '_blank'); });
    await main.evaluate(() => { window.open('mailto:help@example.test', '_blank'); });
    // A navigation and a window after them: each is handled behind the
    // refused one of its kind.
    await main.evaluate(() => { location.href = 'https://example.test/later'; });
    await main.evaluate(() => { window.open('https://example.test/later-popup', '_blank'); });
    await poll(() => app.opened().length >= 5, { what: 'five openings' });
    assert.deepEqual(app.opened().slice(0, 3), ['https://example.test/away', 'https://example.test/popup', 'mailto:help@example.test']);
    assert.deepEqual(app.opened().slice(3).sort(), ['https://example.test/later', 'https://example.test/later-popup']);
    assert.equal(main.url(), before, 'the main page stays where it was');
    assert.equal(await main.evaluate(() => location.origin), 'vxr://localhost');
    assert.deepEqual(app.pages().map((p) => p.url()).filter((u) => !u.startsWith('vxr://localhost/')), [],
      'no page of another origin exists');
    await poll(() => /odrzucona nawigacja: file:\/\/\/etc\/passwd/.test(app.logFile()), { what: 'the refusal logged' });
    assert.match(app.logFile(), /odrzucone okno: file:\/\/\/etc\/hostname/);
  });

  test('page storage survives a restart', async () => {
    await b.page.evaluate(() => localStorage.setItem('vxr-test', 'kept ąę'));
    // The application's own exit path: the main window closed.
    await b.fire('window.close');
    const done = await exitedWithin(app, 15000);
    assert.equal(done?.code, 0, app.output());
    await app.stop();
    app = await launchApp({ display: x.display, dataDir, home, bus, opener: true });
    b = await bridge(await app.page('vxr://localhost/index.html'));
    assert.equal(await b.page.evaluate(() => localStorage.getItem('vxr-test')), 'kept ąę');
    assert.ok(fs.existsSync(path.join(dataDir, 'webengine')), 'the profile lives in the data folder');
  });
});

describe('--background', () => {
  test('shows no window, logs the start as such and outlives the windows it opens', async () => {
    const app = await launchApp({ display: x.display, args: ['--background'] });
    try {
      const main = await bridge(await app.page('vxr://localhost/index.html'));
      await poll(() => /start 0\.1\.12 \(w tle\)/.test(fs.readFileSync(path.join(app.dataDir, 'logs', 'update.log'), 'utf8')),
        { what: 'the start line' });
      assert.deepEqual(managedTitles(), [], 'nothing is shown');
      assert.equal(await main.call('open_viewer', { target: '123456789' }), null);
      const viewer = await bridge(await app.page('vxr://localhost/viewer.html'));
      await poll(() => managedTitles().length === 1, { what: 'the viewer window shown' });
      await viewer.fire('window.close');
      await poll(() => managedTitles().length === 0, { what: 'the viewer window gone' });
      assert.equal(await exitedWithin(app, 1500), null, 'the process outlives its last visible window');
      assert.equal((await main.call('get_status')).state !== undefined, true);
    } finally {
      await app.stop();
    }
  });
});

describe('a normal instance (no data folder override)', () => {
  const home = tempDir('vxr-single-home-');
  const launch = (args = []) => launchApp({ display: x.display, dataDir: null, home, args });
  const runtimeSocket = path.join(home, 'run', 'app.vexlin.remote.sock');

  test('a second launch hands over its arguments and exits 0; the first shows its window', async () => {
    const first = await launch(['--background']);
    try {
      const main = await bridge(await first.page('vxr://localhost/index.html'));
      assert.deepEqual(managedTitles(), []);
      // A second --background launch changes nothing; a plain one shows the window.
      for (const args of [['--background'], []]) {
        const second = await launch(args);
        const done = await exitedWithin(second, 15000);
        assert.equal(done?.code, 0, second.output());
      }
      await poll(() => managedTitles().includes('Orvane'), { what: 'the main window shown by the hand-over' });
      assert.equal(first.proc.exitCode, null);

      // Production policy: no inline script, no style attribute, no loopback WebSocket.
      const policy = await main.page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content);
      assert.doesNotMatch(policy, /127\.0\.0\.1/);
      const blocked = await main.page.evaluate(async () => {
        const violated = [];
        document.addEventListener('securitypolicyviolation', (e) => violated.push(e.violatedDirective));
        const s = document.createElement('script');
        window.__inline = false;
        s.textContent = 'window.__inline = true';
        document.head.append(s);
        const d = document.createElement('div');
        d.innerHTML = '<span style="color: rgb(1, 2, 3)">x</span>';
        document.body.append(d);
        const styled = getComputedStyle(d.firstChild).color === 'rgb(1, 2, 3)';
        d.remove();
        // An inline script and a style run or apply as they are added; the
        // refused connection is reported by an event of its own.
        const refused = () => violated.some((v) => v.startsWith('connect-src') || v === 'thrown');
        try { new WebSocket('ws://127.0.0.1:9/ws'); } catch { violated.push('thrown'); }
        for (let i = 0; i < 250 && !refused(); i++) await new Promise((r) => setTimeout(r, 20));
        return { inline: window.__inline, styled, violated: [...new Set(violated)].sort() };
      });
      assert.equal(blocked.inline, false, 'an inline script must not run');
      assert.equal(blocked.styled, false, 'a style attribute must not apply');
      assert.ok(blocked.violated.some((v) => v.startsWith('connect-src') || v === 'thrown'),
        `the loopback WebSocket is refused: ${JSON.stringify(blocked.violated)}`);
      // The override is a test instance's: a normal instance keeps the production scope.
      await assert.rejects(main.op('http.fetch', { url: 'http://127.0.0.1:9/' }));
    } finally {
      await first.stop();
    }
  });

  test('a second launch un-minimises the main window and gives it the focus', async () => {
    const first = await launch();
    try {
      const main = await bridge(await first.page('vxr://localhost/index.html'));
      await poll(() => managedTitles().includes('Orvane'), { what: 'the main window shown' });
      // Another window of the instance takes the focus, then the main window is minimised.
      assert.equal(await main.call('open_viewer', { target: '123456789' }), null);
      const viewerTitle = '123 456 789 - Orvane';
      await poll(() => activeTitle() === viewerTitle, { what: 'the viewer window focused' });
      iconify('Orvane');
      await poll(() => wmState('Orvane') === 'Iconic', { what: 'the main window minimised' });
      assert.equal(activeTitle(), viewerTitle);

      const second = await launch();
      assert.equal((await exitedWithin(second, 15000))?.code, 0, second.output());
      await poll(() => wmState('Orvane') === 'Normal', { what: 'the main window un-minimised' });
      await poll(() => activeTitle() === 'Orvane', { what: `the main window focused (focus on ${activeTitle()})` });
      assert.equal(wmState(viewerTitle), 'Normal', 'the viewer window is left as it was');
    } finally {
      await first.stop();
    }
  });

  test('a dead instance\'s socket is taken over by the next start', async () => {
    const dead = await launch();
    await dead.connect();
    await poll(() => fs.existsSync(runtimeSocket), { what: 'the instance socket' });
    dead.proc.kill('SIGKILL');
    await dead.exited;
    await dead.disconnect();
    assert.ok(fs.existsSync(runtimeSocket), 'the socket file is left behind');
    const next = await launch();
    try {
      await next.page('vxr://localhost/index.html');
      assert.equal(next.proc.exitCode, null, next.output());
      const third = await launch();
      assert.equal((await exitedWithin(third, 15000))?.code, 0, 'the new owner takes the hand-over');
    } finally {
      await next.stop();
    }
  });
});

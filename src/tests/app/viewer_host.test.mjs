// A viewer window of the application against the core host: one instance
// with its own data folder on its Xvfb, the core host (tests/support's
// vxr-test-host) on another, both on the loopback signalling server. The
// window opened by open_viewer connects with a signed answer whose key it
// pins, shows the host's screen, drives its pointer and keys, and moves
// files both ways through the viewer's native clipboard and file commands.
// A password typed into the waiting window admits without the host's user;
// remembered in the keychain (gnome-keyring's Secret Service on a private
// session bus), the next window connects with it by itself.
//
// Everything runs in a network namespace of its own whose only interface is
// loopback (where namespaces can be made).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { TEXTS } from '../../../web/assets/texts.js';
import { startDisplay, startKeyringBus, launchApp, xProbe, bridge, poll, tempDir } from '../../../tests/app/harness.mjs';
import {
  signalServer, hostDataDir, hostOnline, coreHost, keychainService, xClipboard, loopbackTests, untilPicture, stagePoint, refocus,
  uriPaths, newWindow,
} from '../../../tests/app/fixtures.mjs';

const { test, before, after } = loopbackTests(import.meta.url);

const en = TEXTS.en;
const W = 1280, H = 720;  // the host's screen
const SCREEN = { width: W };
const PASSWORD = 'hasło bez pytania ✓';  // the unattended password of the second host
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const shown = (page, sel) => page.evaluate((s) => { const e = document.querySelector(s); return !!e && !e.hidden && e.offsetParent !== null; }, sel);

let x, hostX, server, host, pwHost, probe, keyring, app, main, viewer;

before(async () => {
  x = await startDisplay({ wm: true });
  hostX = await startDisplay({ size: `${W}x${H}x24` });
  server = await signalServer();
  host = await coreHost({ url: server.url, display: hostX.display });
  probe = await xProbe(hostX.display);
  const home = tempDir('vxr-home-');
  fs.mkdirSync(path.join(home, 'Downloads'));
  keyring = await startKeyringBus();
  app = await launchApp({ display: x.display, home, dataDir: hostDataDir({ signal_url: server.url }), bus: keyring });
  main = await bridge(await app.page('vxr://localhost/index.html'));
  await hostOnline(main);
});

after(async () => {
  await probe?.stop();
  await app?.stop();
  await keyring?.stop();
  await pwHost?.stop();
  await host?.stop();
  await server?.stop();
  await hostX?.stop();
  await x?.stop();
});

// What a failure needs to be understood: both logs' ends (of the host in
// use: the second one once it runs).
const context = () => `\nhost log:\n${(pwHost ?? host).log().slice(-2500)}\napp log:\n${app.logFile().slice(-2500)}`;

async function untilState(key, timeout = 20000) {
  let last = null;
  await poll(async () => (last = await text(viewer, '#tb-state')) === en[key], { timeout, what: `the viewer showing "${en[key]}"` })
    .catch((e) => { throw new Error(`${e.message}, shows "${last}"${context()}`); });
}


let session;

// The viewer window open_viewer opened for `target`.
const seenViewers = new Set();
const newViewer = (target = host.id) => newWindow(app, `/viewer.html?target=${target}`, seenViewers, `a viewer window${context()}`);

test('open_viewer connects: the host asks, the answer is signed and its key pinned', async () => {
  const { id: ownId } = await main.call('get_status');
  assert.equal(await main.call('open_viewer', { target: host.id }), null);
  viewer = await newViewer();
  const incoming = await host.next((e) => e.event === 'incoming', 'the host asked');
  assert.equal(incoming.from_id, ownId);
  await untilState('st.waiting');
  host.send({ cmd: 'accept', session: incoming.session, perm: { input: true, clipboard: true, files: true } });
  await untilState('st.connected');
  session = incoming.session;
  const started = await host.next((e) => e.event === 'started', 'the session started');
  assert.equal(started.session, session);
  assert.equal(await shown(viewer, '#overlay'), false);
  // The key the host signed its answer with, pinned for its ID.
  const keys = path.join(app.dataDir, 'host_keys.json');
  const pinned = await poll(() => fs.existsSync(keys) && JSON.parse(fs.readFileSync(keys, 'utf8')), { what: 'host_keys.json' });
  assert.equal(pinned[host.id], host.pub);
});

test('the host\'s screen shows: a rectangle drawn there appears, then its new colour', async () => {
  await poll(() => viewer.evaluate(() => document.querySelector('#video').videoWidth > 0), { timeout: 30000, what: `video${context()}` });
  await probe.rect('r', 300, 200, 240, 180, 'ff0000');
  await untilPicture(viewer, 420, 290, SCREEN, [255, 0, 0], { what: 'the red rectangle' });
  await probe.rect('r', 300, 200, 240, 180, '00ff00');
  await untilPicture(viewer, 420, 290, SCREEN, [0, 255, 0], { what: 'the rectangle turned green' });
  await probe.unrect('r');
});

test('pointer, a click and keys on the stage reach the host\'s X server', async () => {
  await probe.window(200, 150, 600, 400);
  await viewer.bringToFront();
  const p = await stagePoint(viewer, 400, 300, SCREEN);
  await viewer.mouse.move(p.x, p.y, { steps: 3 });
  await poll(async () => {
    const at = await probe.pointer();
    return Math.abs(at.x - 400) <= 3 && Math.abs(at.y - 300) <= 3;
  }, { what: 'the host pointer at (400, 300)' });
  await viewer.mouse.down();
  await viewer.mouse.up();
  await poll(() => probe.events.some((e) => e.event === 'press' && e.button === 1) && probe.events.some((e) => e.event === 'release' && e.button === 1),
    { what: 'a left click in the test window' });
  await viewer.keyboard.type('ab');
  await poll(() => ['a', 'b'].every((k) => probe.events.some((e) => e.event === 'key' && e.keysym === k)), { what: 'the keys a and b' });
});

test('a file copied on the viewer\'s desktop lands in the host\'s receive folder whole', async () => {
  const bytes = crypto.randomBytes(300 * 1024 + 17);
  const name = 'report Q3.bin';
  const file = path.join(app.home, name);
  fs.writeFileSync(file, bytes);
  await xClipboard(x.display).write(`${pathToFileURL(file).href}\n`, 'text/uri-list');
  await refocus(viewer, main.page);
  const put = await host.next((e) => e.event === 'clipboard' && e.files, `the file on the host's clipboard${context()}`, 30000);
  assert.equal(put.files.length, 1);
  const received = put.files[0];
  assert.equal(path.basename(received), name);
  assert.ok(received.startsWith(path.join(host.dataDir, 'received') + path.sep), `in the receive folder: ${received}`);
  assert.equal(sha256(fs.readFileSync(received)), sha256(bytes));
  // The host's own report of it: named at its start, whole at its end.
  const start = await host.next((e) => e.event === 'transfer' && e.state === 'start', 'the host\'s transfer started');
  assert.deepEqual([start.direction, start.files], ['to_host', [[name, bytes.length]]]);
  const done = await host.next((e) => e.event === 'transfer' && e.state === 'done', 'the host\'s transfer done');
  assert.deepEqual([done.id, done.done, done.total], [start.id, bytes.length, bytes.length]);
  // The received file on the host's clipboard is not offered back: the
  // host's watcher went over it (its fifth read of the list since the put:
  // the put's own read-back and a pass begun before the put may be among
  // the first), and a text the host copies after reaches the viewer behind
  // anything it would have sent.
  await host.next((e) => e.event === 'files_look' && e.n === 5, `the host's watcher over the received file${context()}`);
  const mark = `after ${name}`;
  host.send({ cmd: 'copy_text', text: mark });
  await poll(() => xClipboard(x.display).read() === mark, { what: `the host's later text on the viewer's clipboard${context()}` });
  assert.equal(host.events.some((e) => e.event === 'transfer' && e.direction === 'from_host'), false);
  assert.equal(await shown(viewer, '#xfer-chip'), false);
});

test('a file copied on the host downloads, once the host allows it, into Downloads/Orvane and onto the viewer\'s clipboard', async () => {
  const bytes = crypto.randomBytes(1024 * 1024 + 7);
  const name = 'photos & notes.tar';
  const dir = fs.mkdtempSync(path.join(host.dataDir, 'copied-'));
  fs.writeFileSync(path.join(dir, name), bytes);
  host.send({ cmd: 'copy_files', paths: [path.join(dir, name)] });
  // The session may not hand host files over unasked: the chip withholds
  // the names until the host agrees.
  await poll(() => shown(viewer, '#xfer-chip'), { what: `the viewer's chip${context()}` });
  assert.equal(await text(viewer, '#xfer-chip .xfer-chip-text'), `${en['xfer.chip_unknown']} ${en['xfer.chip_approval']}`);
  await viewer.click('#xfer-chip-save');
  const asked = await host.next((e) => e.event === 'transfer' && e.state === 'request', `the host asked to allow the download${context()}`);
  assert.equal(asked.direction, 'from_host');
  assert.deepEqual(asked.files, [[name, bytes.length]]);
  host.send({ cmd: 'answer_file', session, transfer: asked.id, allow: true });
  const clip = xClipboard(x.display);
  const saved = await poll(() => uriPaths(clip.read('text/uri-list')).find((f) => path.basename(f) === name),
    { timeout: 30000, what: `the downloaded file on the viewer's clipboard${context()}` });
  assert.ok(saved.startsWith(path.join(app.home, 'Downloads', 'Orvane') + path.sep), `saved under Downloads/Orvane: ${saved}`);
  assert.equal(sha256(fs.readFileSync(saved)), sha256(bytes));
});

// Texts as long as people copy them, both ways, through the host's WebRTC
// stack, which carries at most 64 KiB in a message: the session holds, and
// what cannot be carried is told by the side that copied it.
test('copied texts up to a million characters reach the other side both ways and the session holds; a longer one is told, not sent', async () => {
  const clip = xClipboard(x.display);
  const sessions = () => host.events.filter((e) => e.event === 'started' || e.event === 'ended').length;
  const before = sessions();
  const onHost = (t, what) => host.next((e) => e.event === 'clipboard' && e.text === t, `${what} on the host's clipboard${context()}`, 30000);
  for (const [what, t] of [['65,600 bytes', 'x'.repeat(65600)], ['a million Cyrillic characters', 'ж'.repeat(1000000)]]) {
    await clip.write(t);
    await refocus(viewer, main.page);
    await onHost(t, what);
  }
  // Past the limit: the viewer's user is told, the host gets nothing.
  await clip.write('y'.repeat(1000001));
  await refocus(viewer, main.page);
  await poll(async () => (await text(viewer, '#toast')) === en['xfer.text_too_long'], { what: `the viewer told of the text too long${context()}` });
  // Host to viewer: a million CJK characters (3 MB) land whole.
  const cjk = '漢'.repeat(1000000);
  host.send({ cmd: 'copy_text', text: cjk });
  await poll(() => clip.read() === cjk, { timeout: 30000, what: `the host's long text on the viewer's clipboard${context()}` });
  host.send({ cmd: 'copy_text', text: 'z'.repeat(1000001) });
  const told = await host.next((e) => e.event === 'transfer' && e.kind === 'text', `the host told of its text too long${context()}`);
  assert.deepEqual([told.direction, told.state, told.total], ['from_host', 'too_long', 1000001]);
  // A short text after them all still goes, in the same session.
  await clip.write('short, after them');
  await refocus(viewer, main.page);
  await onHost('short, after them', 'the short text');
  assert.equal(await text(viewer, '#tb-state'), en['st.connected']);
  assert.equal(sessions(), before, 'no session ended or began');
  assert.equal(host.events.some((e) => e.event === 'clipboard' && e.text === 'y'.repeat(1000001)), false);
});

// The name rule stays (the peers rely on it); both sides say which name and why.
test('a file whose name the host refuses is shown with its name and the reason on both sides', async () => {
  const name = 'spotkanie 10:30.txt';
  const file = path.join(app.home, name);
  fs.writeFileSync(file, 'agenda\n');
  await xClipboard(x.display).write(`${pathToFileURL(file).href}\n`, 'text/uri-list');
  await refocus(viewer, main.page);
  const refused = await host.next((e) => e.event === 'transfer' && e.state === 'refused', `the host's note of the refused name${context()}`);
  assert.deepEqual([refused.direction, refused.files], ['to_host', [[name, 7]]]);
  const why = en['xfer.refused_char'].replace('{name}', name).replace('{c}', ':');
  // (the rows of the transfers before it may still be shown above it)
  const rowOf = () => viewer.evaluate((n) => {
    const row = [...document.querySelectorAll('#xfer-panel .xfer-row')].find((r) => r.querySelector('.xfer-name')?.textContent === n);
    return row ? row.querySelector('.xfer-state')?.textContent ?? null : null;
  }, `${name} · 1 kB`);
  await poll(async () => (await rowOf()) === why, { what: `the viewer's row naming the refused file${context()}` });
});

test('Disconnect ends the host\'s session as closed', async () => {
  await viewer.click('#btn-end', { noWaitAfter: true }).catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
  const ended = await host.next((e) => e.event === 'ended', 'the session ended');
  assert.deepEqual([ended.session, ended.reason], [session, 'closed']);
  await poll(() => viewer.isClosed(), { timeout: 30000, what: 'the viewer window closed' });
});

test('a typed password admits without asking; remembered in the keychain, the next window needs none', async () => {
  // a host of its own, with an unattended password (the first one would let
  // this viewer straight back in: it was admitted there a moment ago)
  pwHost = await coreHost({ url: server.url, display: hostX.display, name: 'Password host', password: PASSWORD });
  const host = pwHost;
  assert.equal(await main.call('open_viewer', { target: host.id }), null);
  viewer = await newViewer(host.id);
  // nothing remembered yet: the host's user is asked, and the window offers
  // the password form meanwhile
  const asked = await host.next((e) => e.event === 'incoming', `the host asked${context()}`);
  await untilState('st.waiting');
  await viewer.fill('#pw', PASSWORD);
  await viewer.press('#pw', 'Enter');
  await untilState('st.connected', 60000);
  const started = await host.next((e) => e.event === 'started', 'the session started');
  assert.notEqual(started.session, asked.session);
  assert.equal(started.access, 'unattended');

  // the bar offers to remember it; Remember stores it in the keychain
  await poll(() => shown(viewer, '#remember-bar'), { what: `the remember bar${context()}` });
  const id = await text(viewer, '#tb-id');
  assert.equal(await text(viewer, '#remember-q'), en['pw.remember_q'].replace('{id}', id));
  await viewer.click('#remember-yes');
  await poll(async () => (await text(viewer, '#toast')) === en['pw.saved'], { what: `the "${en['pw.saved']}" toast${context()}` });
  assert.equal(await shown(viewer, '#remember-bar'), false);
  assert.equal(keyring.lookup(keychainService(app.dataDir), `pw_${host.id}`), PASSWORD);
  await viewer.click('#btn-end', { noWaitAfter: true }).catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
  const ended = await host.next((e) => e.event === 'ended' && e.session === started.session, 'the session ended');
  assert.equal(ended.reason, 'closed');
  await poll(() => viewer.isClosed(), { timeout: 30000, what: 'the viewer window closed' });

  // a new window takes the remembered password: in without a question and
  // without the bar
  const asks = host.events.filter((e) => e.event === 'incoming').length;
  assert.equal(await main.call('open_viewer', { target: host.id }), null);
  viewer = await newViewer(host.id);
  await untilState('st.connected', 60000);
  const again = await host.next((e) => e.event === 'started', 'the second session started');
  assert.equal(again.access, 'unattended');
  assert.equal(host.events.filter((e) => e.event === 'incoming').length, asks);
  // (the bar is offered, or not, as "Connected" is shown)
  assert.equal(await shown(viewer, '#remember-bar'), false);
  await viewer.click('#btn-end', { noWaitAfter: true }).catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
  await host.next((e) => e.event === 'ended' && e.session === again.session, 'the second session ended');
});

test('an installed instance (no test data folder) views through the server of its settings, and a page loaded after a change of the server may reach the new one', async () => {
  // a normal instance: its settings in the per-user data folder, its
  // signalling server the loopback one on a port of its own (no built-in host)
  const home = tempDir('vxr-home-');
  const dataDir = path.join(home, '.local/share/app.vexlin.remote');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
    device_id: null, device_key: crypto.randomBytes(32).toString('hex'), name: 'Own server', signal_url: server.url,
  }));
  const own = await launchApp({ display: x.display, home, dataDir: null });
  try {
    const ownMain = await bridge(await own.page('vxr://localhost/index.html'));
    const { id: ownId } = await hostOnline(ownMain);
    const ownContext = () => `\nhost log:\n${host.log().slice(-2000)}\napp log:\n${own.logFile().slice(-2500)}`;
    assert.equal(await ownMain.call('open_viewer', { target: host.id }), null);
    const page = await newWindow(own, `/viewer.html?target=${host.id}`, new Set(), `a viewer window${ownContext()}`);
    const incoming = await host.next((e) => e.event === 'incoming' && e.from_id === ownId, `the host asked${ownContext()}`);
    host.send({ cmd: 'accept', session: incoming.session, perm: { input: true, clipboard: true, files: true } });
    let last = null;
    await poll(async () => (last = await text(page, '#tb-state')) === en['st.connected'], { timeout: 30000, what: 'connected' })
      .catch((e) => { throw new Error(`${e.message}, shows "${last}"${ownContext()}`); });
    await poll(() => page.evaluate(() => document.querySelector('#video').videoWidth > 0), { timeout: 30000, what: `video${ownContext()}` });
    await page.click('#btn-end', { noWaitAfter: true }).catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
    await host.next((e) => e.event === 'ended' && e.session === incoming.session, 'the session ended');

    // another server in the settings: a page loaded afterwards may open a
    // WebSocket to it (by a name that the loopback rule of test instances
    // would not cover either), where the policy blocked it before. The
    // page's request is told from the host's own by the web engine's
    // User-Agent header.
    let pageReached = false;
    const heads = [];
    const other = net.createServer((socket) => {
      let head = '';
      socket.on('data', (d) => {
        head += d;
        if (/^user-agent:.*QtWebEngine/im.test(head)) pageReached = true;
        if (head.includes('\r\n\r\n')) { heads.push(head); socket.destroy(); }
      });
      socket.on('error', () => {});
    }).listen(0);
    await new Promise((r) => other.once('listening', r));
    try {
      const otherUrl = `ws://localhost:${other.address().port}/ws`;
      await ownMain.call('set_config', { patch: { signal_url: otherUrl } });
      await ownMain.page.reload();
      const reloaded = await bridge(ownMain.page);
      const policy = await reloaded.page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content);
      assert.match(policy, new RegExp(`connect-src [^;]* ws://localhost:${other.address().port}(;| )`));
      const made = await reloaded.page.evaluate((url) => { try { new WebSocket(url); return 'made'; } catch (e) { return String(e); } }, otherUrl);
      await poll(() => pageReached, { timeout: 15000, what: `the page's WebSocket at ${otherUrl}` })
        .catch((e) => { throw new Error(`${e.message}: ${made}, requests ${JSON.stringify(heads)}`); });
    } finally {
      other.close();
    }
  } finally {
    await own.stop();
  }
});

// The whole product as a user meets it: two instances of the application,
// a host on Xorg (dummy video driver, two monitors, Openbox) and a viewer on
// its own Xvfb, both with their own data folders and the loopback
// signalling server. One pair, one session after another, each step checked
// where the user sees it: the viewer window's page, the host's session
// window, the host's X server, files on disk.
//
// A step that needs what this machine lacks (Xorg's dummy driver, the 0.1.13
// build) is skipped with the reason.
//
// Everything runs in a network namespace of its own whose only interface is
// loopback (where namespaces can be made): the X servers, the signalling
// server and both instances meet on 127.0.0.1 only.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { TEXTS } from '../../../web/assets/texts.js';
import {
  APP, startDisplay, startXorg, xorgAvailable, startSignalServer, launchPair, xProbe, bridge, poll,
} from '../../../tests/app/harness.mjs';
import {
  pngPixels, quadrantPng, loopbackTests, installTree, signedPackage, releaseServer,
  untilPicture, stagePoint, refocus, uriPaths, newWindow, clipboardHolds,
} from '../../../tests/app/fixtures.mjs';

const { test, before, after } = loopbackTests(import.meta.url);

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const en = TEXTS.en;
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const shown = (page, sel) => page.evaluate((s) => { const e = document.querySelector(s); return !!e && !e.hidden && e.offsetParent !== null; }, sel);

// The host runs from an installed tree of its own (version 0.1.12), so it
// can update itself in step 10: the release server's manifest is written
// only then, the package holds the 0.1.13 build signed with a key of this run.
const NEXT = process.env.VXR_APP_NEXT;
const RELEASE_SERVER = process.env.VXR_RELEASE_SERVER;
const SKIP_UPDATE = NEXT && RELEASE_SERVER && fs.existsSync(NEXT) ? false : 'no 0.1.13 build or release server (VXR_APP_NEXT, VXR_RELEASE_SERVER)';
let release = null;

// The installed host, the signed 0.1.13 package behind one release server
// and an empty manifest folder behind another.
async function prepareRelease() {
  const root = fs.mkdtempSync('/tmp/vxr-e2e-release-');
  const installRoot = path.join(root, 'opt', 'vexlin-remote');
  installTree(installRoot, APP, '0.1.12');
  const signed = signedPackage(root, NEXT, '0.1.13');
  const manifestDir = path.join(root, 'manifest');
  fs.mkdirSync(path.join(manifestDir, 'download'), { recursive: true });
  const pkg = await releaseServer(signed.srv);
  const manifest = await releaseServer(manifestDir);
  return {
    root,
    program: path.join(installRoot, 'bin', 'vexlin-remote'),
    env: {
      VXR_DEMO_UPDATE_URLS: `http://127.0.0.1:${manifest.port}/download/latest.json`,
      VXR_DEMO_UPDATE_KEY: signed.key,
      VXR_DEMO_INSTALL_ROOT: installRoot,
      VXR_UPDATE_EVERY: '10',
    },
    // Announces 0.1.13: the host finds it at its next check.
    async publish() {
      fs.writeFileSync(path.join(manifestDir, 'download', 'latest.json'), JSON.stringify({
        version: '0.1.13', notes: 'End-to-end release',
        platforms: { 'linux-x86_64': { url: `http://127.0.0.1:${pkg.port}/p.tar.gz`, signature: signed.signature } },
      }));
      await manifest.reload();
    },
    stop() {
      pkg.stop();
      manifest.stop();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

let server, hostX, viewerX, pair, probe, viewerProbe;
const seenViewers = new Set();
const seenSessions = new Set();

before(async () => {
  server = await startSignalServer();
  hostX = xorgAvailable() ? await startXorg({ wm: true, monitors: 2 }) : await startDisplay({ wm: true, size: '2560x1080x24' });
  viewerX = await startDisplay({ wm: true, size: '1600x1000x24' });
  if (!SKIP_UPDATE) release = await prepareRelease();
  pair = await launchPair({
    server, hostDisplay: hostX.display, viewerDisplay: viewerX.display,
    ...(release ? { hostApp: release.program, hostEnv: release.env } : {}),
  });
  probe = await xProbe(hostX.display);
  viewerProbe = await xProbe(viewerX.display);
});

after(async () => {
  await probe?.stop();
  await viewerProbe?.stop();
  await pair?.stop();
  await server?.stop();
  release?.stop();
  await hostX?.stop();
  await viewerX?.stop();
});

// What a failure needs to be understood: both logs' ends.
function context() {
  return `\nhost log:\n${pair.host.logFile().slice(-2500)}\nviewer log:\n${pair.viewer.logFile().slice(-2500)}`;
}

// A new viewer window of the viewer instance (one not seen before).
function newViewerWindow() {
  return newWindow(pair.viewer, '/viewer.html?', seenViewers, `a viewer window${context()}`);
}

// A new session window of the host showing `pane`.
async function newSessionWindow(pane = '#incoming') {
  const page = await newWindow(pair.host, '/accept.html?session=', seenSessions, `a session window${context()}`);
  await poll(() => shown(page, pane), { what: `the pane ${pane}${context()}` });
  return page;
}

// Connect by ID from the viewer's main window, as a user types it.
async function connectFromMain() {
  const main = pair.viewerMain.page;
  await main.bringToFront();
  await main.fill('#remote-id', pair.hostId);
  await main.click('#connect-form button[type=submit]');
  return newViewerWindow();
}

const stateText = (viewer) => text(viewer, '#tb-state');
const untilState = async (viewer, key, timeout = 20000) => {
  let last = null;
  await poll(async () => (last = await stateText(viewer)) === en[key],
    { timeout, what: `the viewer showing "${en[key]}"` }).catch((e) => { throw new Error(`${e.message}, shows "${last}"${context()}`); });
};

// A click that closes the page it is on.
const clickClosing = (page, sel) => page.click(sel, { noWaitAfter: true })
  .catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });

// The host's monitors differ in height, so the picture's scale goes by the
// shown monitor's: the first is 1080 high, the second 720.
const FIRST = { height: 1080 }, SECOND = { height: 720 };

let viewer, sessionWin;

test('1. connect by ID, accept after the countdown: connected, the host key pinned', async () => {
  viewer = await connectFromMain();
  sessionWin = await newSessionWindow('#incoming');
  assert.equal(await text(sessionWin, '#name'), 'Viewer desk');
  // The first request shows the scam warning with its countdown.
  assert.equal(await shown(sessionWin, '#scam'), true);
  assert.match(await text(sessionWin, '#accept'), / \([1-5]\)$/);
  await poll(async () => !/\(\d\)$/.test(await text(sessionWin, '#accept')), { timeout: 30000, what: 'the countdown' });
  await sessionWin.click('#scam-ok');
  await sessionWin.click('#profile-full');
  await sessionWin.click('#accept');
  await untilState(viewer, 'st.connected');
  assert.equal(await shown(viewer, '#overlay'), false);
  await poll(() => shown(sessionWin, '#active'), { what: 'the host\'s active pane' });
  const keys = path.join(pair.viewer.dataDir, 'host_keys.json');
  const pinned = await poll(() => fs.existsSync(keys) && fs.readFileSync(keys, 'utf8'), { what: 'host_keys.json' });
  assert.ok(pinned.includes(pair.hostId), `the host's ID in ${pinned}`);
});

test('2. video shown; a rectangle drawn on the host appears in the picture', async () => {
  await poll(() => viewer.evaluate(() => {
    const v = document.querySelector('#video');
    return v.videoWidth > 0 && v.currentTime > 0;
  }), { timeout: 20000, what: `video in the viewer window${context()}` });
  await probe.rect('r', 300, 300, 240, 180, 'ff0000');
  await untilPicture(viewer, 420, 390, FIRST, [255, 0, 0], { what: 'the red rectangle in the picture', extra: context });
  await probe.rect('r', 300, 300, 240, 180, '00ff00');
  await untilPicture(viewer, 420, 390, FIRST, [0, 255, 0], { what: 'the rectangle turned green', extra: context });
  await probe.unrect('r');
});

test('3. pointer, buttons, wheel and keys on the stage reach the host X server', async () => {
  await probe.window(200, 200, 600, 400);
  await viewer.bringToFront();
  const p = await stagePoint(viewer, 400, 300, FIRST);
  await viewer.mouse.move(p.x, p.y, { steps: 3 });
  await poll(async () => {
    const at = await probe.pointer();
    return Math.abs(at.x - 400) <= 3 && Math.abs(at.y - 300) <= 3;
  }, { what: 'the host pointer at (400, 300)' });
  await viewer.mouse.down();
  await viewer.mouse.up();
  await poll(() => probe.events.some((e) => e.event === 'press' && e.button === 1) && probe.events.some((e) => e.event === 'release' && e.button === 1),
    { what: 'a left click in the test window' });
  await viewer.mouse.wheel(0, 120);
  await poll(() => probe.events.some((e) => e.event === 'press' && (e.button === 5 || e.button === 4)), { what: 'a wheel step' });
  await viewer.keyboard.type('ab');
  await poll(() => ['a', 'b'].every((k) => probe.events.some((e) => e.event === 'key' && e.keysym === k)), { what: 'the keys a and b' });
  await poll(() => probe.events.filter((e) => e.event === 'keyup').length >= 2, { what: 'no key left down' });
});

// The text on a display's clipboard, and an owner of it that keeps serving
// it until someone else takes the clipboard (then it ends).
const clipboardOf = (display) => {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: display }, timeout: 3000 }).toString();
  } catch { return null; }
};
// The same, counting the requests for it that it has answered (xclip tells
// each one it waits for): the host's watcher reads the clipboard once a
// pass, a clipboard its own application holds without a request.
function servingClipboard(display, value, type = null) {
  const p = spawn('xclip', ['-verbose', '-selection', 'clipboard', ...(type ? ['-t', type] : []), '-i'],
    { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'pipe'] });
  let told = '';
  const hear = (d) => { told += d; };
  p.stdout.on('data', hear);
  p.stderr.on('data', hear);
  p.stdin.end(value);
  return {
    served: () => Math.max(0, (told.match(/Waiting for selection request number/g) ?? []).length - 1),
    stop: () => { if (p.exitCode === null) p.kill(); },
  };
}
function ownClipboard(display, value, type = null) {
  const p = spawn('xclip', ['-quiet', '-selection', 'clipboard', ...(type ? ['-t', type] : []), '-i'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] });
  p.stdin.end(value);
  return { alive: () => p.exitCode === null && p.signalCode === null, stop: () => { if (p.exitCode === null) p.kill(); } };
}

test('4. clipboard text both ways, never echoed back', async () => {
  // Who takes each display's clipboard from here on, in order: a text sent
  // back would take the clipboard once more before the other side's next
  // text, which comes after it on the same way.
  const hostTakes = (await probe.owners()).length;
  const viewerTakes = (await viewerProbe.owners()).length;
  // host -> viewer: it lands on the viewer's X clipboard, and the viewer
  // window focused with it there does not send it back.
  const hostText = 'from the host, step 4 ✓';
  const hostOwner = ownClipboard(hostX.display, hostText);
  const owners = [hostOwner];
  try {
    await poll(() => clipboardOf(viewerX.display) === hostText, { what: `the host's text on the viewer's clipboard${context()}` });
    await viewer.evaluate(() => window.dispatchEvent(new Event('focus')));

    // viewer -> host: copied on the viewer's display, sent when the window
    // is focused again.
    const viewerText = 'from the viewer, step 4 ✓';
    const viewerOwner = ownClipboard(viewerX.display, viewerText);
    owners.push(viewerOwner);
    await clipboardHolds(viewerX.display, viewerText);
    await pair.viewerMain.page.bringToFront();
    await viewer.bringToFront();
    await viewer.evaluate(() => window.dispatchEvent(new Event('focus')));
    await poll(() => clipboardOf(hostX.display) === viewerText, { what: `the viewer's text on the host's clipboard${context()}` });
    // The host's owner and then the viewer's text took the host's clipboard.
    const onHost = (await probe.owners()).slice(hostTakes);
    assert.equal(onHost.length, 2, `the host's clipboard taken ${onHost.length} times: the host text came back to the host`);

    // The viewer's text is not sent back either: with the same text served
    // to the host's watcher by another program, so that its reads show, the
    // host's next text is the first to take the viewer's clipboard after the
    // viewer's owner.
    await viewer.evaluate(() => window.dispatchEvent(new Event('focus')));
    const sameText = servingClipboard(hostX.display, viewerText);
    owners.push(sameText);
    await poll(() => sameText.served() >= 2, { what: `the host's watcher reading the viewer's text twice${context()}` });
    const hostLater = 'from the host again, step 4 ✓';
    owners.push(ownClipboard(hostX.display, hostLater));
    await poll(() => clipboardOf(viewerX.display) === hostLater, { what: `the host's later text on the viewer's clipboard${context()}` });
    const onViewer = (await viewerProbe.owners()).slice(viewerTakes);
    assert.equal(onViewer.length, 3, `the viewer's clipboard taken ${onViewer.length} times (the host's text, the viewer's owner, the host's later text): the viewer text came back to the viewer`);
  } finally {
    for (const o of owners) o.stop();
  }
});

// The bytes of one target of a display's clipboard, null when not offered.
const clipboardBytes = (display, type) => {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard', '-t', type], { env: { ...process.env, DISPLAY: display }, timeout: 3000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch { return null; }
};
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const samePicture = (bytes, png) => {
  const a = pngPixels(bytes), b = pngPixels(png);
  if (!a || !b || a.w !== b.w || a.h !== b.h) return false;
  for (const [x, y] of [[0, 0], [b.w - 1, 0], [0, b.h - 1], [b.w - 1, b.h - 1], [b.w >> 1, b.h >> 1]]) {
    if (JSON.stringify(a.at(x, y)) !== JSON.stringify(b.at(x, y))) return false;
  }
  return true;
};
const hostRows = () => sessionWin.evaluate(() => [...document.querySelectorAll('#transfer-rows .transfer')].map((r) => r.textContent));
const viewerRows = () => viewer.evaluate(() => [...document.querySelectorAll('#xfer-panel .xfer-row')]
  .map((r) => ({ name: r.querySelector('.xfer-name')?.textContent, state: r.querySelector('.xfer-state')?.textContent, show: !!r.querySelector('.xfer-show') })));
// Waits until the element shows `want`; a failure names what it showed.
async function untilText(page, sel, want, what, timeout = 15000) {
  let last = null;
  await poll(async () => (last = await text(page, sel)) === want, { timeout, what })
    .catch((e) => { throw new Error(`${e.message}, shows ${JSON.stringify(last)}${context()}`); });
}
// A size as both windows write it.
const sizeText = (n) => (n >= 1e9 ? `${(n / 1e9).toFixed(1)} GB` : n >= 1e6 ? `${(n / 1e6).toFixed(1)} MB` : `${Math.ceil(n / 1000)} kB`);

test('5. files and pictures both ways', async () => {
  const owners = [];
  try {
    // viewer -> host: a file copied on the viewer's desktop is offered when
    // the window is focused and lands in the host's receive folder whole,
    // on the host's clipboard as a file list.
    const toHost = crypto.randomBytes(700 * 1024 + 13);
    const toHostName = 'report <i>Q3.bin';
    const viewerFile = path.join(pair.viewer.home, toHostName);
    fs.writeFileSync(viewerFile, toHost);
    owners.push(ownClipboard(viewerX.display, `${pathToFileURL(viewerFile).href}\n`, 'text/uri-list'));
    await clipboardHolds(viewerX.display, `${pathToFileURL(viewerFile).href}\n`, 'text/uri-list');
    await refocus(viewer, pair.viewerMain.page);
    await poll(async () => (await hostRows()).some((r) => r === `${en['xfer.to_this']}: ${toHostName}, ${sizeText(toHost.length)} · ${en['xfer.done']}`),
      { timeout: 30000, what: `the host's row of the viewer's file done${context()}` });
    const received = await poll(() => uriPaths(clipboardBytes(hostX.display, 'text/uri-list')?.toString()).find((f) => path.basename(f) === toHostName),
      { what: 'the received file on the host\'s clipboard' });
    assert.equal(sha256(fs.readFileSync(received)), sha256(toHost), 'the file arrived byte for byte');
    assert.ok(!received.startsWith(pair.viewer.home), `received into the host's own folder, not the viewer's: ${received}`);
    assert.equal(await sessionWin.evaluate(() => document.querySelector('#transfer-rows i')), null, 'the name shows as text');
    assert.ok((await text(sessionWin, '#chat-log')).includes(en['xfer.sys_to'].replace('{what}', `${toHostName}, ${sizeText(toHost.length)}`)));
    // The viewer's row of it, and the host does not offer the file back.
    await poll(async () => (await viewerRows()).some((r) => r.name === `${toHostName} · ${sizeText(toHost.length)}` && r.state === en['xfer.done']),
      { what: `the viewer's row done (rows ${JSON.stringify(await viewerRows())})${context()}` });
    // The same list served to the host's watcher by another program, so
    // that its reads show; a text the host copies after they were made
    // reaches the viewer behind an offer the watcher would have made.
    const sameList = servingClipboard(hostX.display, clipboardBytes(hostX.display, 'text/uri-list'), 'text/uri-list');
    owners.push(sameList);
    await poll(() => sameList.served() >= 2, { what: `the host's watcher reading the received list twice${context()}` });
    const afterFile = `after ${toHostName}`;
    owners.push(ownClipboard(hostX.display, afterFile));
    await poll(() => clipboardOf(viewerX.display) === afterFile, { what: `the host's later text on the viewer's clipboard${context()}` });
    assert.equal(await shown(viewer, '#xfer-chip'), false, 'the host offered the viewer\'s own file back');

    // viewer -> host: a picture.
    const viewerPng = quadrantPng(40, 30, [[250, 10, 10, 255], [10, 250, 10, 255], [10, 10, 250, 255], [240, 240, 20, 255]]);
    owners.push(ownClipboard(viewerX.display, viewerPng, 'image/png'));
    await clipboardHolds(viewerX.display, viewerPng, 'image/png');
    await refocus(viewer, pair.viewerMain.page);
    await poll(() => samePicture(clipboardBytes(hostX.display, 'image/png'), viewerPng), { what: `the viewer's picture on the host's clipboard${context()}` });

    // host -> viewer: a picture, not sent back when the viewer window is
    // focused again (the host's owner keeps the clipboard).
    // A text the viewer copies after is the next to take the host's
    // clipboard: it comes behind a picture sent back.
    const hostPng = quadrantPng(24, 18, [[0, 0, 0, 255], [200, 100, 50, 255], [50, 100, 200, 255], [255, 255, 255, 255]]);
    const hostTakes = (await probe.owners()).length;
    const hostPicture = ownClipboard(hostX.display, hostPng, 'image/png');
    owners.push(hostPicture);
    await poll(() => samePicture(clipboardBytes(viewerX.display, 'image/png'), hostPng), { what: `the host's picture on the viewer's clipboard${context()}` });
    await refocus(viewer, pair.viewerMain.page);
    const afterPicture = 'after the host\'s picture';
    owners.push(ownClipboard(viewerX.display, afterPicture));
    await clipboardHolds(viewerX.display, afterPicture);
    await refocus(viewer, pair.viewerMain.page);
    await poll(() => clipboardOf(hostX.display) === afterPicture, { what: `the viewer's later text on the host's clipboard${context()}` });
    const onHost = (await probe.owners()).slice(hostTakes);
    assert.equal(onHost.length, 2, `the host's clipboard taken ${onHost.length} times (its picture, the viewer's later text): the host's picture came back to the host`);

    // host -> viewer: a file copied on the host. The viewer may not see host
    // files unasked (the "full" profile), so the host's session window tells
    // that the viewer knows of it, asks when the viewer wants it, and shows
    // the copy; the viewer's chip saves it under Downloads/Orvane.
    fs.mkdirSync(path.join(pair.viewer.home, 'Downloads'), { recursive: true });
    const toViewer = crypto.randomBytes(1024 * 1024 + 7);
    const toViewerName = 'photos & <b>notes.tar';
    const hostDir = fs.mkdtempSync(path.join(pair.host.home, 'copied-'));
    const hostFile = path.join(hostDir, toViewerName);
    fs.writeFileSync(hostFile, toViewer);
    const what = `${toViewerName}, ${sizeText(toViewer.length)}`;
    owners.push(ownClipboard(hostX.display, `${pathToFileURL(hostFile).href}\n`, 'text/uri-list'));
    await untilText(sessionWin, '#xfer-line', en['xfer.available'].replace('{name}', 'Viewer desk').replace('{what}', what),
      'the host\'s line that the viewer knows of the files');
    assert.equal(await shown(sessionWin, '#xfer-line'), true);
    await poll(() => shown(viewer, '#xfer-chip'), { what: 'the viewer\'s chip' });
    assert.equal(await text(viewer, '#xfer-chip .xfer-chip-text'), `${en['xfer.chip_unknown']} ${en['xfer.chip_approval']}`,
      'names are withheld until the host agrees');
    await viewer.click('#xfer-chip-save');
    await poll(async () => (await viewerRows()).some((r) => r.state === en['xfer.waiting_approval']), { what: 'the viewer waiting for approval' });
    await poll(async () => (await shown(sessionWin, '#request'))
      && (await text(sessionWin, '#request-text')) === en['xfer.request'].replace('{name}', 'Viewer desk').replace('{what}', what),
    { what: `the host's request box${context()}` });
    assert.equal(await sessionWin.evaluate(() => document.querySelector('#request-text b')), null, 'the name shows as text');
    await sessionWin.click('#request-allow');
    await poll(async () => !(await shown(sessionWin, '#request')), { what: 'the request box gone' });
    await poll(async () => (await hostRows()).some((r) => r === `${en['xfer.from_this']}: ${what} · ${en['xfer.done']}`),
      { timeout: 30000, what: `the host's row of its file done (rows ${JSON.stringify(await hostRows())})${context()}` });
    assert.ok((await text(sessionWin, '#chat-log')).includes(en['xfer.sys_from'].replace('{what}', what)));
    // Done when the host has sent it all, and Show once the page has it on disk.
    let rows = [];
    await poll(async () => (rows = await viewerRows()).some((r) => r.name === `${toViewerName} · ${sizeText(toViewer.length)}` && r.state === en['xfer.done'] && r.show),
      { timeout: 30000, what: 'the viewer\'s row done with its Show button' }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(rows)}${context()}`); });
    const saved = await poll(() => uriPaths(clipboardBytes(viewerX.display, 'text/uri-list')?.toString()).find((f) => path.basename(f) === toViewerName),
      { what: 'the downloaded file on the viewer\'s clipboard' });
    const downloads = path.join(pair.viewer.home, 'Downloads', 'Orvane');
    assert.ok(saved.startsWith(`${downloads}/`), `saved under ${downloads}: ${saved}`);
    assert.equal(sha256(fs.readFileSync(saved)), sha256(toViewer), 'the file arrived byte for byte');
    await poll(async () => (await text(viewer, '#toast')) === en['xfer.ready_paste'], { what: 'the ready toast' });
    await viewer.click('#xfer-panel .xfer-show');
    await poll(() => pair.viewer.opened().includes(path.dirname(saved)), { what: `the folder opened (${JSON.stringify(pair.viewer.opened())})` });
  } finally {
    for (const o of owners) o.stop();
  }
});
// Two monitors exist only on the Xorg host (Xvfb always lists one).
const SKIP_MONITORS = xorgAvailable() ? false : 'no Xorg with the dummy driver here: the host has one monitor';
const screenList = (page) => page.evaluate(() => {
  const s = document.querySelector('#screen-select');
  return { hidden: s.hidden, items: [...s.options].map((o) => ({ value: o.value, text: o.textContent, selected: o.selected })) };
});
const videoSize = (page) => page.evaluate(() => {
  const v = document.querySelector('#video');
  return [v.videoWidth, v.videoHeight];
});
const shape = async (page) => { const [w, h] = await videoSize(page); return h ? w / h : 0; };

test('6. displays: both monitors listed; choosing the second shows its own picture at its own size', { skip: SKIP_MONITORS }, async () => {
  let list = null;
  await poll(async () => (list = await screenList(viewer)).items.length === 2, { what: 'the display list' })
    .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(list)}${context()}`); });
  assert.equal(list.hidden, false);
  assert.match(list.items[0].text, / \(1280×1080\)$/);
  assert.match(list.items[1].text, / \(1280×720\)$/);
  // This platform captures one monitor at a time: no "all" to choose.
  assert.ok(!list.items.some((o) => o.value === 'all'));
  assert.deepEqual(list.items.map((o) => o.selected), [true, false], 'the first monitor is shown at first');
  const [first, second] = list.items.map((o) => o.value);

  // A mark at the same place of each monitor.
  const red = [255, 0, 0], green = [0, 255, 0];
  await probe.rect('left', 200, 200, 300, 200, 'ff0000');
  await probe.rect('right', 1280 + 200, 200, 300, 200, '00ff00');
  try {
    await untilPicture(viewer, 350, 300, FIRST, red, { what: 'the left monitor\'s mark', extra: context });
    await viewer.selectOption('#screen-select', second);
    await poll(async () => Math.abs((await shape(viewer)) - 1280 / 720) < 0.05, { timeout: 30000, what: `the second monitor's shape (${JSON.stringify(await videoSize(viewer))})${context()}` });
    await untilPicture(viewer, 350, 300, SECOND, green, { what: 'the right monitor\'s mark where the left one was', extra: context });
    await poll(async () => (await screenList(viewer)).items[1].selected, { what: 'the second monitor selected in the list' });

    // Back to the first for the steps after this one.
    await viewer.selectOption('#screen-select', first);
    await poll(async () => Math.abs((await shape(viewer)) - 1280 / 1080) < 0.05, { timeout: 60000, what: 'the first monitor\'s shape again' });
    await untilPicture(viewer, 350, 300, FIRST, red, { what: 'the left monitor again', extra: context });
  } finally {
    await probe.unrect('left');
    await probe.unrect('right');
  }
});
// A monitor split off an output has no modes of its own, so the host refuses
// to resize it: the resize runs on the output as one monitor, in a session
// of its own (back without a question right after a Disconnect) whose end
// gives the mode back. The split comes back for the steps after this one,
// and a session like the one before goes on into them.
const listedMonitors = async () => Number((await hostX.monitors()).match(/^Monitors: (\d+)/m)?.[1]);
async function disconnect() {
  await clickClosing(viewer, '#btn-end');
  await poll(() => viewer.isClosed(), { timeout: 30000, what: 'the viewer window closed' });
  await poll(() => sessionWin.isClosed(), { timeout: 30000, what: `the session window closed${context()}` });
}
async function reconnect() {
  viewer = await connectFromMain();
  await untilState(viewer, 'st.connected');
  sessionWin = await newSessionWindow('#active');
  await poll(async () => (await text(sessionWin, '#access')) === en['access.reconnect'], { what: 'the reconnect access line' });
  await poll(() => viewer.evaluate(() => document.querySelector('#video').currentTime > 0), { timeout: 30000, what: `video${context()}` });
}

test('6. a remote resize changes the host\'s mode; the end of the session gives it back', { skip: SKIP_MONITORS }, async () => {
  const original = await hostX.mode();
  assert.deepEqual(original, [2560, 1080]);
  const mode = async () => (await hostX.mode())?.join('x');
  const untilMode = async (want, what) => {
    let last = null;
    await poll(async () => (last = await mode()) === want, { timeout: 30000, what: `${what} (${want})` })
      .catch((e) => { throw new Error(`${e.message}, the host has ${last}${context()}`); });
  };
  await disconnect();
  await hostX.join();
  try {
    assert.equal(await listedMonitors(), 1);
    await reconnect();
    // The host lists its one monitor, and matching the resolution to the
    // window is on unasked: the 1280x800 window takes the largest mode that
    // fits its stage.
    let list = null;
    await poll(async () => (list = await screenList(viewer)).items.length === 1, { what: 'one display listed' })
      .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(list)}${context()}`); });
    assert.equal(list.hidden, true);
    assert.equal(await viewer.evaluate(() => document.querySelector('#q-fitres').checked), true, 'resolution matching on');
    await untilMode('1280x720', 'the host switched to the mode of the viewer\'s window');
    let size = null;
    await poll(async () => (size = (await videoSize(viewer)).join('x')) === '1280x720', { timeout: 30000, what: 'the picture at the new mode' })
      .catch((e) => { throw new Error(`${e.message}, shows ${size}${context()}`); });

    // The window made smaller than any mode the host would take (800x600 at
    // the least): the mode goes back while the session runs; large again,
    // the host follows again.
    const win = await bridge(viewer);
    await win.op('window.set_size', { width: 640, height: 480 });
    await untilMode('2560x1080', 'the original mode for a window no mode fits');
    await win.op('window.set_size', { width: 1280, height: 800 });
    await untilMode('1280x720', 'the mode of the window again');

    // The end of the session gives the host its own mode back.
    await disconnect();
    await untilMode('2560x1080', 'the original mode after the session');
  } finally {
    // No session may hold a changed mode when the output is split again.
    if (!viewer.isClosed()) await disconnect().catch(() => {});
    await poll(async () => (await mode()) === '2560x1080', { timeout: 30000 }).catch(() => {});
    await hostX.split();
  }
  assert.equal(await listedMonitors(), 2);
  await reconnect();
  await poll(async () => (await screenList(viewer)).items.length === 2, { what: `both displays listed again${context()}` });
});
test('7. chat both ways with the unread badge', async () => {
  // The panel closed: a line from the host counts on the badge.
  assert.equal(await shown(viewer, '#chat-panel'), false);
  await sessionWin.fill('#chat-input', 'hello from the <b>host</b>');
  await sessionWin.press('#chat-input', 'Enter');
  await poll(async () => (await shown(viewer, '#chat-badge')) && (await text(viewer, '#chat-badge')) === '1', { what: `the unread badge${context()}` });
  await viewer.click('#btn-chat');
  assert.equal(await shown(viewer, '#chat-badge'), false, 'opening the chat clears the badge');
  assert.equal(await text(viewer, '#chat-log .msg.in'), 'hello from the <b>host</b>');
  assert.equal(await viewer.evaluate(() => document.querySelector('#chat-log b')), null, 'the line is text, not markup');
  await viewer.fill('#chat-input', 'hi from the viewer');
  await viewer.press('#chat-input', 'Enter');
  assert.equal(await text(viewer, '#chat-log .msg.out'), 'hi from the viewer');
  await poll(async () => (await text(sessionWin, '.chat-line.in')) === 'hi from the viewer', { what: 'the viewer\'s line in the host\'s window' });
  await viewer.click('#chat-close');
});

test('8. Disconnect: the host\'s window says the session ended and closes, the viewer window closes', async () => {
  await clickClosing(viewer, '#btn-end');
  await poll(() => viewer.isClosed(), { timeout: 30000, what: 'the viewer window closed' });
  await poll(async () => sessionWin.isClosed() || (await shown(sessionWin, '#ended')
    && (await text(sessionWin, '#ended-text')) === en['ended.closed']), { what: `the ended pane${context()}` });
  await poll(() => sessionWin.isClosed(), { timeout: 30000, what: 'the session window closed' });
});

test('9. the unattended password: typed it admits without asking; wrong shows the error; three wrong lock out', async () => {
  const password = 'correct horse 9';
  await pair.hostMain.call('set_password', { password });

  // Right after a Disconnect the host lets the viewer back without asking;
  // the host's End takes that grant away.
  viewer = await connectFromMain();
  await untilState(viewer, 'st.connected');
  const back = await newSessionWindow('#active');
  await poll(async () => (await text(back, '#access')) === en['access.reconnect'], { what: 'the reconnect access line' });
  await back.click('#end');
  await untilState(viewer, 'st.disconnected');
  await poll(() => back.isClosed(), { timeout: 30000, what: 'the session window closed' });

  // Now the host asks; the password typed while waiting gets in, and the
  // request the host was shown goes away.
  await viewer.click('#ov-retry');
  await untilState(viewer, 'st.waiting');
  const asking = await newSessionWindow('#incoming');
  await viewer.fill('#pw', password);
  await viewer.press('#pw', 'Enter');
  await untilState(viewer, 'st.connected');
  await poll(() => asking.isClosed(), { timeout: 30000, what: 'the withdrawn request\'s window closed' });
  const admitted = await newSessionWindow('#active');
  assert.equal(await shown(admitted, '#incoming'), false, 'the host was not asked');
  await poll(async () => (await text(admitted, '#access')) === en['access.unattended'], { what: 'the unattended access line' });
  await admitted.click('#end');
  await untilState(viewer, 'st.disconnected');
  await poll(() => admitted.isClosed(), { timeout: 30000, what: 'the session window closed' });
  // This window keeps the password it was given; a new one starts without.
  await clickClosing(viewer, '#ov-close');
  await poll(() => viewer.isClosed(), { timeout: 30000, what: 'the viewer window closed' });

  // Wrong ones: the first says so once, in the title over the password
  // field; the next ones say under it that it is wrong again.
  viewer = await connectFromMain();
  await untilState(viewer, 'st.waiting');
  const asked = await newSessionWindow('#incoming');
  for (let i = 1; i <= 3; i += 1) {
    await viewer.fill('#pw', `wrong ${i}`);
    await viewer.press('#pw', 'Enter');
    const line = i === 1 ? '' : en['ov.bad_pw_again'];
    await poll(async () => (await text(viewer, '#ov-title')) === en['ov.bad_pw'] && (await text(viewer, '#pw-error')) === line,
      { what: `wrong password ${i} shown${context()}` });
    if (i === 1) await poll(() => asked.isClosed(), { timeout: 30000, what: 'the first request\'s window closed' });
    // The next try must not see this try's pane.
    await viewer.evaluate(() => { document.querySelector('#ov-title').textContent = ''; });
  }
  // Locked out now, even with the right one.
  await viewer.fill('#pw', password);
  await viewer.press('#pw', 'Enter');
  await poll(async () => (await text(viewer, '#ov-title')) === en['ov.locked'], { what: `the lock-out shown${context()}` });
  assert.equal(await text(viewer, '#ov-text'), en['ov.locked_text']);
  assert.ok(!pair.host.pages().some((p) => p.url().includes('/accept.html?session=') && !seenSessions.has(p)),
    'no session window for refused attempts');
  await clickClosing(viewer, '#ov-close');
  await poll(() => viewer.isClosed(), { timeout: 30000, what: 'the viewer window closed' });
});

test('10. the host updates itself while viewed: the notice, "updating", the countdown, back without a question, video again', { skip: SKIP_UPDATE, timeout: 240000 }, async () => {
  viewer = await connectFromMain();
  const asked = await newSessionWindow('#incoming');
  await asked.click('#profile-full');
  await asked.click('#accept');
  await untilState(viewer, 'st.connected');
  await poll(() => viewer.evaluate(() => document.querySelector('#video').currentTime > 0), { timeout: 30000, what: 'video' });
  const updateLog = () => {
    const f = path.join(pair.host.dataDir, 'logs', 'update.log');
    return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '';
  };

  await release.publish();
  // The notice reaches the viewer's chat before the countdown ends.
  const notice = en['upd.remote_notice'].replace('{s}', '30');
  await poll(async () => (await viewer.evaluate(() => [...document.querySelectorAll('#chat-log .msg.in')].map((m) => m.textContent))).includes(notice),
    { timeout: 40000, what: `the update notice in the viewer's chat\n${updateLog()}${context()}` });
  // The host hands its sessions over: the viewer shows that the host is
  // updating and counts down its reconnect window.
  let seen = null;
  await poll(async () => (seen = await stateText(viewer)) === en['st.updating'], { timeout: 60000, what: 'the viewer showing "updating"' })
    .catch((e) => { throw new Error(`${e.message}, shows "${seen}"\n${updateLog()}${context()}`); });
  assert.equal(await text(viewer, '#ov-title'), en['ov.updating']);
  const left = Number((await text(viewer, '#ov-text')).match(/(\d+)/)?.[1]);
  assert.ok(left > 0 && left <= 120, `the countdown shows ${left} s`);
  await poll(() => asked.isClosed(), { timeout: 30000, what: 'the old session window gone' });

  // The same process runs 0.1.13 and lets the viewer back in without asking.
  await poll(() => /v0\.1\.13 start 0\.1\.13 - po aktualizacji z 0\.1\.12\n/.test(updateLog()),
    { timeout: 90000, what: `the new version's start\n${updateLog()}` });
  const restarted = Date.now();
  assert.equal(pair.host.proc.exitCode, null, 'the host process restarted in place');
  await pair.host.disconnect();
  await pair.host.connect();
  await untilState(viewer, 'st.connected', 120000);
  assert.ok(Date.now() - restarted < 120000);
  const back = await newSessionWindow('#active');
  assert.equal(await shown(back, '#incoming'), false, 'the host was not asked again');
  await poll(async () => (await text(back, '#access')) === en['access.reconnect'], { what: 'the reconnect access line' });
  const hostMain = await bridge(await pair.host.page('vxr://localhost/index.html', 30000));
  assert.equal((await hostMain.call('about_info')).version, '0.1.13');

  // Video again: a rectangle drawn now shows in the picture.
  await probe.rect('u', 700, 500, 200, 150, '0000ff');
  await untilPicture(viewer, 800, 575, FIRST, [0, 0, 255], { what: 'the blue rectangle after the update', extra: context });
  await probe.unrect('u');
});

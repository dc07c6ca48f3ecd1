// The host's session window in the real application: a browser viewer asks
// through the loopback signalling server, the window opens focused with the
// viewer's name, the 5 s countdown runs for real, Accept over CDP lets the
// viewer in (auth_ok, video), chat goes both ways and End closes the window
// 1.5 s after the ended pane; a second request rejected closes it at once;
// a viewer let in by the unattended password gets its window in the
// background, straight in the active pane. In an accepted session the
// switches reach the host (input revoked stops the X pointer, a 2 s hold
// grants it back, input during a hold refuses the grant with the toast),
// clipboard text goes both ways through the X CLIPBOARD, a file over
// clip-bin reaches its done row, input held back over the application's own
// windows brings the guard question and switching the guard off lets it
// through, and leaving the
// application mid-session ends the session before the process exits.
//
// Everything runs in a network namespace of its own whose only interface is
// loopback: the signalling server, the application and the viewer's
// chromium meet on 127.0.0.1 only.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { TEXTS } from '../../../web/assets/texts.js';
import { startDisplay, launchApp, bridge, poll, sleep } from '../../../tests/app/harness.mjs';
import { signalServer, hostDataDir, hostOnline, readConfig, browserViewer, pointerAt, xClipboard, pointsOutsideWindows, windowCenter, reexecInLoopbackNamespace, solidPng, pngSize } from '../../../tests/app/fixtures.mjs';

const VIEWER_NAME = 'Browser <b>viewer</b>';

if (!reexecInLoopbackNamespace(import.meta.url)) inner();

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
    dataDir = hostDataDir({ signal_url: server.url }, 'vxr-session-window-');
    app = await launchApp({ display: x.display, dataDir, args: [] });
    main = await bridge(await app.page('vxr://localhost/index.html'));
    hostId = (await hostOnline(main)).id;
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
        assert.equal(readConfig(dataDir).scam_warning_seen, true);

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
        // The window goes at once, maybe before the click's own round trip ends.
        await page.evaluate(() => document.querySelector('#reject').click())
          .catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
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
  // A viewer let in through its window with every switch on.
  async function acceptedSession(known, id, name) {
    const viewer = await browserViewer();
    await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: hostId, id, name })})`);
    const page = await sessionWindow(known, viewer);
    if (await shown(page, '#scam')) {
      await poll(async () => !/\(\d\)$/.test(await text(page, '#accept')), { timeout: 8000, what: 'the countdown' });
      await page.click('#scam-ok');
    }
    await page.click('#profile-full');
    await page.click('#accept');
    await viewer.until(`vxr.state.phase === 'connected'`, 'the viewer let in');
    await poll(() => shown(page, '#active'), { what: 'the active pane' });
    return { viewer, page };
  }

  const checked = (page, sel) => page.evaluate((s) => document.querySelector(s).checked, sel);
  // The viewer's pointer at a point of pointsOutsideWindows.
  const pointerTo = (viewer, p) => viewer.evaluate(`vxr.send({ t: 'mm', x: ${p.fx}, y: ${p.fy} })`);
  // The permission set the host last sent the viewer.
  const viewerPerm = async (viewer) =>
    JSON.parse(await viewer.evaluate('JSON.stringify(vxr.state.msgs.filter((m) => m.t === "perm").at(-1)?.perm ?? null)'));
  const near = (p, x, y) => Math.abs(p.x - x) <= 2 && Math.abs(p.y - y) <= 2;

  // Presses the hold button for `ms` of real time, running `during` half-way.
  async function hold(page, ms, during = async () => {}) {
    const box = await page.locator('#hold-button').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await sleep(ms / 2);
    await during();
    await sleep(ms / 2);
    await page.mouse.up();
  }

  // A hold of `ms` that the page measures: the times of its pointerdown on the
  // button and of the release after it, taken before the page's handlers see
  // them.
  // Under load the release sent over CDP can come late, so what the page did
  // is judged by the hold it saw, not by the one the test meant.
  async function measuredHold(page, ms) {
    await page.evaluate(() => {
      if (!window.vxrHold) {
        window.addEventListener('pointerdown', (e) => {
          if (e.target.closest?.('#hold-button')) window.vxrHold.pointerdown ??= performance.now();
        }, { capture: true });
        // A hold that completed has hidden the button: its release lands elsewhere.
        window.addEventListener('pointerup', () => {
          if (window.vxrHold.pointerdown !== undefined) window.vxrHold.pointerup ??= performance.now();
        }, { capture: true });
      }
      window.vxrHold = {};
    });
    await hold(page, ms);
    return poll(() => page.evaluate(() => {
      const h = window.vxrHold;
      return h.pointerdown !== undefined && h.pointerup !== undefined && h;
    }), { what: 'the hold seen by the page' });
  }

  // Presses the hold button for about `ms`, well below the 2 s, until the
  // page has seen a press that short, then waits until 2.3 s after that press
  // have passed on the page's clock. A press the page saw as 2 s or longer
  // may have completed the hold: its grant is let through, revoked, asked for
  // again, and the button pressed again.
  async function shortHold(page, ms, flag, viewer) {
    const tries = [];
    for (let i = 0; i < 5; ++i) {
      const h = await measuredHold(page, ms);
      const held = h.pointerup - h.pointerdown;
      tries.push(Math.round(held));
      if (held < 1990) {
        await poll(() => page.evaluate((t) => performance.now() > t, h.pointerdown + 2300), { what: 'the page clock past the hold' });
        return Math.round(held);
      }
      // The release has been handled: the hold either completed or was cut.
      if (!(await shown(page, '#hold'))) {
        await poll(() => checked(page, `#switch-${flag}`), { what: 'the grant of a hold the page saw complete' });
        await poll(async () => (await viewerPerm(viewer))?.[flag] === true, { what: 'the viewer told of the late grant' });
        await page.click(`#switch-${flag}`);
        await poll(async () => (await viewerPerm(viewer))?.[flag] === false, { what: 'the late grant revoked' });
        await page.click(`#switch-${flag}`);
        assert.equal(await shown(page, '#hold'), true, 'a grant is pending again');
      }
    }
    assert.fail(`the page saw no press under 2 s (held ${tries.join(', ')} ms)`);
  }

  describe('an accepted session', () => {
    const known = new Set();
    let viewer, page;
    before(async () => { ({ viewer, page } = await acceptedSession(known, '555000444', 'Fourth')); });
    after(async () => { await viewer?.stop(); });

    test('revoking input stops the pointer at once; a 2 s hold grants it back; input during a hold refuses it', async () => {
      const [a, b] = pointsOutsideWindows(x.display);
      await pointerTo(viewer, a);
      await poll(() => near(pointerAt(x.display), a.px, a.py), { what: `the X pointer moved by the viewer to ${JSON.stringify(a)}, at ${JSON.stringify(pointerAt(x.display))}` });

      await page.click('#switch-input');
      await poll(async () => (await checked(page, '#switch-input')) === false, { what: 'input revoked' });
      // The switch turns at the click; the host has withdrawn input once it
      // has told the viewer so.
      await poll(async () => (await viewerPerm(viewer))?.input === false, { what: 'the viewer told of the revoke' });
      await pointerTo(viewer, b);
      await sleep(700);
      assert.ok(near(pointerAt(x.display), a.px, a.py), `the pointer stays: ${JSON.stringify(pointerAt(x.display))}`);

      // Granting: the switch waits for the hold; a release at half-time grants nothing.
      await sleep(2600); // past the guard of the viewer's last input
      await page.click('#switch-input');
      assert.equal(await shown(page, '#hold'), true);
      assert.equal(await checked(page, '#switch-input'), false);
      const held = await shortHold(page, 1000, 'input', viewer);
      assert.equal(await checked(page, '#switch-input'), false, `a short hold grants nothing (held ${held} ms)`);
      assert.equal(await shown(page, '#hold'), true, 'the pending grant stays');
      await hold(page, 2300);
      await poll(async () => (await checked(page, '#switch-input')) === true, { what: 'input granted after the hold' });
      await pointerTo(viewer, b);
      await poll(() => near(pointerAt(x.display), b.px, b.py), { what: 'the pointer moved again' });

      // The clipboard switch off and back on while the viewer moves its pointer:
      // the grant is refused with the toast and the switch stays off.
      await page.click('#switch-clipboard');
      await poll(async () => (await checked(page, '#switch-clipboard')) === false, { what: 'clipboard revoked' });
      await sleep(2600);
      await page.click('#switch-clipboard');
      await hold(page, 2300, () => pointerTo(viewer, a));
      await poll(async () => (await text(page, '#toast')) === TEXTS.en['perm.remote_input'], { what: 'the toast' });
      assert.equal(await checked(page, '#switch-clipboard'), false);
      await poll(() => /nadanie clipboard odrzucone - zdalne wejście/.test(app.logFile()), { what: 'the refusal logged' });
    });

    test('clipboard text both ways through the X CLIPBOARD', async () => {
      const clip = xClipboard(x.display);
      await sleep(2600);
      await page.click('#switch-clipboard');
      await hold(page, 2300);
      await poll(async () => (await checked(page, '#switch-clipboard')) === true, { what: 'clipboard granted' });
      await viewer.evaluate(`vxr.send({ t: 'clip', text: 'from the viewer ąę' })`);
      await poll(() => clip.read() === 'from the viewer ąę', { what: 'the viewer text on the X clipboard' });
      await clip.write('from the host desktop');
      await viewer.until(`vxr.of('clip').some((m) => m.text === 'from the host desktop')`, 'the host text at the viewer');

      // A picture from the viewer lands on the X clipboard as PNG.
      const png = solidPng(37, 21, [200, 30, 90, 255]);
      await viewer.evaluate(`vxr.sendBin(${JSON.stringify(JSON.stringify({ t: 'blob', id: 3, kind: 'image', size: png.length }))})`);
      await viewer.evaluate(`vxr.sendBin({ b64: ${JSON.stringify(png.toString('base64'))} })`);
      await viewer.evaluate(`vxr.sendBin(${JSON.stringify(JSON.stringify({ t: 'blob_end', id: 3, sha256: crypto.createHash('sha256').update(png).digest('hex') }))})`);
      await poll(() => JSON.stringify(pngSize(clip.readBytes('image/png'))) === JSON.stringify({ w: 37, h: 21 }),
        { what: 'the picture on the X clipboard' });
    });

    test('a file the viewer sends over clip-bin shows its row up to done', async () => {
      const name = 'note <b>1.txt';  // "/" would split the path
      const bytes = crypto.randomBytes(300 * 1024);
      const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
      await viewer.evaluate(`vxr.send(${JSON.stringify({ t: 'files_offer', id: 41, files: [{ i: 0, path: name, size: bytes.length, dir: false }] })})`);
      await viewer.until(`vxr.of('files_get').some((m) => m.id === 41)`, 'the host asks for the files');
      await viewer.evaluate(`vxr.sendBin(${JSON.stringify(JSON.stringify({ t: 'blob', id: 9, kind: 'file', size: bytes.length, offer: 41, i: 0 }))})`);
      for (let at = 0; at < bytes.length; at += 64 * 1024) {
        await viewer.evaluate(`vxr.sendBin({ b64: ${JSON.stringify(bytes.subarray(at, at + 64 * 1024).toString('base64'))} })`);
      }
      await viewer.evaluate(`vxr.sendBin(${JSON.stringify(JSON.stringify({ t: 'blob_end', id: 9, sha256 }))})`);
      const row = async () => page.evaluate(() => [...document.querySelectorAll('#transfer-rows .transfer')].map((r) => r.textContent));
      await poll(async () => (await row()).some((t) => t.includes(name) && t.endsWith(TEXTS.en['xfer.done'])),
        { what: `the row done (rows: ${JSON.stringify(await row())})` });
      assert.equal(await page.evaluate(() => document.querySelector('#transfer-rows b')), null, 'the file name shows as text');
      // The received file is put on the X clipboard as a file list, both forms.
      const clip = xClipboard(x.display);
      const uris = await poll(() => clip.read('text/uri-list'), { what: 'the file list on the X clipboard' });
      const files = uris.split(/\r?\n/).filter(Boolean);
      assert.equal(files.length, 1, uris);
      assert.match(files[0], /^file:\/\/\/.*\/note%20%3Cb%3E1\.txt$/);
      const received = decodeURIComponent(new URL(files[0]).pathname);
      assert.ok(fs.readFileSync(received).equals(bytes), 'the file arrived whole');
      assert.equal(clip.read('x-special/gnome-copied-files'), `copy\n${files[0]}`);
    });

    test('input held back over the application brings the guard question; switching the guard off lets it through', async () => {
      const before = pointerAt(x.display);
      const over = windowCenter(x.display, 'Orvane (TEST)');
      // The guard asks when nearly all of at least 20 events in its 5-s window
      // were held back: the viewer sends three moves over the main window
      // every 50 ms on a timer of its own, so the rate does not depend on how
      // fast this test's round trips to the viewer are on a busy machine.
      await viewer.evaluate(`(() => { let n = 0; window.guardMoves = setInterval(() => { for (let i = 0; i < 3; i++) vxr.send({ t: 'mm', x: ${over.fx} + (n++ % 2) * 0.001, y: ${over.fy} }); }, 50); })()`);
      try {
        await poll(() => shown(page, '#guard'), { timeout: 15000, what: 'the guard question after moves over the main window' });
      } finally {
        await viewer.evaluate('clearInterval(window.guardMoves)');
      }
      assert.ok(near(pointerAt(x.display), before.x, before.y), 'moves over the application are held back');
      assert.ok(await viewer.evaluate(`vxr.of('input_blocked').length > 0`), 'the viewer is told');
      await sleep(2600);  // past the guard of the viewer's last input
      await page.click('#guard-off');
      await poll(async () => !(await shown(page, '#guard')), { what: 'the question gone' });
      // The question goes once the host has taken the request, and the
      // session applies it a moment later: a move sent in between is still
      // held back, so the move is sent again until one gets through.
      await poll(async () => {
        await pointerTo(viewer, over);
        await sleep(100);
        return near(pointerAt(x.display), over.px, over.py);
      }, { interval: 150, what: 'the pointer over the main window' });
      assert.match(app.logFile(), /ochrona okien wyłączona przez użytkownika/);
    });

    // Last: it ends the application.
    test('leaving the application mid-session ends the session at the viewer and exits cleanly', async () => {
      // Closing the session window by hand keeps the session.
      await (await bridge(page)).fire('window.close');
      await poll(() => page.isClosed(), { timeout: 5000, what: 'the session window closed' });
      await sleep(300);
      assert.equal(await viewer.evaluate(`vxr.state.phase`), 'connected');
      await main.fire('window.close');
      const done = await Promise.race([app.exited, sleep(15000).then(() => null)]);
      assert.equal(done?.code, 0, app.output().slice(-3000));
      await viewer.until(`vxr.state.bye === 'closed' || vxr.state.phase === 'ended'`, 'the end at the viewer');
      // The host ended the session itself before the process went.
      assert.match(app.logFile(), /sesja \S+ \(555000444\): koniec - closed/);
    });
  });
}

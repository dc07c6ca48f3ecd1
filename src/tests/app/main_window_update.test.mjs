// The update loop seen from the main window of the real application: a
// release service of our own on 127.0.0.1 (manifest and package, the
// package sent in pieces) behind VXR_DEMO_UPDATE_URLS, packages signed by the
// minisign tool, an install tree of its own. The about card's buttons start
// a check and show the release notes; a package whose signature fails shows
// the overlay with its download percentages, then the failure, which hides
// 5 s later. With a browser viewer in a session the update announces itself
// to the viewer in the page's current language and counts down from 30
// before installing (here a package whose program does not start). Last, an
// install tree this user cannot write: the about card says the package
// updates it, once, and nothing is checked any more.
//
// Everything runs in a network namespace of its own whose only interface is
// loopback.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { TEXTS } from '../../../web/assets/texts.js';
import { startDisplay, launchApp, startNotificationBus, bridge, poll, sleep, stopAll, tempDir } from '../../../tests/app/harness.mjs';
import { signalServer, hostDataDir, hostOnline, readyMainPage, browserViewer, reexecInLoopbackNamespace } from '../../../tests/app/fixtures.mjs';

if (!reexecInLoopbackNamespace(import.meta.url)) inner();

const fill = (lang, key, vars = {}) => TEXTS[lang][key].replace(/\{(\w+)\}/g, (_, k) => String(vars[k]));

// The release service: the manifest and one package, both replaceable; the
// package goes out in 16 pieces with a pause after each, so the download
// reports progress on the way.
function releaseService() {
  let manifest = {};
  let pkg = Buffer.alloc(0);
  let asked = 0;
  const s = http.createServer(async (req, res) => {
    if (req.url === '/download/latest.json') {
      asked += 1;
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(manifest));
      return;
    }
    if (req.url === '/p.tar.gz') {
      const bytes = pkg;
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
      const piece = Math.ceil(bytes.length / 16);
      for (let at = 0; at < bytes.length; at += piece) {
        res.write(bytes.subarray(at, at + piece));
        await sleep(40);
      }
      res.end();
      return;
    }
    res.writeHead(404).end();
  });
  return new Promise((resolve) => s.listen(0, '127.0.0.1', () => {
    const base = `http://127.0.0.1:${s.address().port}`;
    resolve({
      manifestUrl: `${base}/download/latest.json`,
      packageUrl: `${base}/p.tar.gz`,
      offer(m, bytes = pkg) { manifest = m; pkg = bytes; },
      hits: () => asked,
      close: () => s.close(),
    });
  }));
}

function inner() {
  const root = tempDir('vxr-update-ui-');
  const installRoot = path.join(root, 'opt', 'vexlin-remote');
  const key = { pub: path.join(root, 'k.pub'), sec: path.join(root, 'k.sec') };
  let x, bus, server, service, app, page, main, hostId, dataDir;

  // A signature of `file` by the test key, as the manifest carries it.
  const sign = (file) => {
    execFileSync('minisign', ['-S', '-s', key.sec, '-m', file, '-x', `${file}.minisig`]);
    return fs.readFileSync(`${file}.minisig`).toString('base64');
  };
  const manifest = (signature, notes = 'Fixes <b>everything</b>') => ({
    version: '0.1.13', notes, platforms: { 'linux-x86_64': { url: service.packageUrl, signature } },
  });

  before(async () => {
    // The tree the application updates: a program file and its version.
    fs.mkdirSync(path.join(installRoot, 'bin'), { recursive: true });
    fs.mkdirSync(path.join(installRoot, 'share', 'vexlin-remote'), { recursive: true });
    fs.writeFileSync(path.join(installRoot, 'bin', 'vexlin-remote'), '#!/bin/sh\n', { mode: 0o755 });
    fs.writeFileSync(path.join(installRoot, 'share', 'vexlin-remote', 'VERSION'), '0.1.12\n');
    execFileSync('minisign', ['-G', '-W', '-p', key.pub, '-s', key.sec]);
    x = await startDisplay({ wm: true });
    bus = await startNotificationBus();
    server = await signalServer();
    service = await releaseService();
    // Nothing newer at start.
    service.offer({ version: '0.1.12', notes: 'current', platforms: {} });
    dataDir = hostDataDir({ signal_url: server.url, scam_warning_seen: true }, 'vxr-update-ui-data-');
    app = await launchApp({
      display: x.display, dataDir, bus,
      env: {
        VXR_DEMO_UPDATE_URLS: service.manifestUrl,
        VXR_DEMO_UPDATE_KEY: fs.readFileSync(key.pub).toString('base64'),
        VXR_DEMO_INSTALL_ROOT: installRoot,
      },
    });
    page = await readyMainPage(app);
    main = await bridge(page);
    hostId = (await hostOnline(main)).id;
  });

  after(async () => {
    await stopAll(app, service, server, bus, x);
    fs.rmSync(root, { recursive: true, force: true });
  });

  const text = (sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);

  // Every drawing of the overlay and of the about card's update line, in order.
  const record = () => page.evaluate(() => {
    const seen = [];
    window.__drawn = seen;
    const overlay = document.getElementById('update-overlay');
    const bar = document.getElementById('upd-progress');
    const about = document.getElementById('about-upd');
    const check = document.getElementById('about-check');
    const note = () => {
      const o = {
        shown: !overlay.hidden, title: document.getElementById('upd-title').textContent,
        text: document.getElementById('upd-text').textContent, bar: bar.hidden ? null : bar.value,
        about: about.textContent, checkDisabled: check.disabled,
      };
      const last = seen[seen.length - 1];
      if (!last || JSON.stringify(last) !== JSON.stringify(o)) seen.push(o);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const drawn = () => page.evaluate(() => window.__drawn);
  const showSettings = () => page.click('button.nav[data-view="settings"]');

  describe('updates in the main window', () => {
    test('the update notice is sent at start and on every language change', async () => {
      await page.addInitScript(() => {
        window.__notices = [];
        const t = window.qt?.webChannelTransport;
        if (!t) return;
        const send = t.send.bind(t);
        t.send = (m) => {
          const call = JSON.parse(String(m));
          if (call.method === 'invoke' && call.args?.[1] === 'set_update_notice') window.__notices.push(JSON.parse(call.args[2]).text);
          return send(m);
        };
      });
      await page.reload();
      await poll(() => page.evaluate(() => document.body.dataset.ready === '1'), { what: 'the main page started again' });
      assert.deepEqual(await page.evaluate(() => window.__notices), [TEXTS.en['upd.remote_notice']]);
      assert.ok(TEXTS.en['upd.remote_notice'].includes('{s}'));
      await showSettings();
      await page.selectOption('#set-lang', 'de');
      await poll(async () => (await page.evaluate(() => window.__notices)).length === 2, { what: 'the notice after the change' });
      assert.deepEqual(await page.evaluate(() => window.__notices), [TEXTS.en['upd.remote_notice'], TEXTS.de['upd.remote_notice']]);
      await page.selectOption('#set-lang', 'en');
      await poll(async () => (await page.evaluate(() => window.__notices)).at(-1) === TEXTS.en['upd.remote_notice'],
        { what: 'the notice back in English' });
      main = await bridge(page);
    });

    test('a package whose signature fails: download percentages, the failure, hidden 5 s later; the check button and the notes', async () => {
      await showSettings();
      await poll(async () => (await text('#about-upd')) === TEXTS.en['about.up_to_date'], { what: 'the first check up to date' });
      assert.equal(await page.evaluate(() => document.getElementById('update-overlay').hidden), true);
      // A package signed, then changed by one byte.
      const file = path.join(root, 'bad.tar.gz');
      const bytes = crypto.randomBytes(1 << 20);
      fs.writeFileSync(file, bytes);
      const signature = sign(file);
      bytes[bytes.length - 1] ^= 1;
      service.offer(manifest(signature), bytes);
      await record();
      // The page's 5 s timers are held here and run when the test says.
      await page.evaluate(() => {
        const real = window.setTimeout;
        window.__held = [];
        window.__realSetTimeout = real;
        window.setTimeout = (fn, ms, ...args) => {
          if (ms !== 5000) return real(fn, ms, ...args);
          window.__held.push(() => fn(...args));
          return real(() => {}, 0);
        };
      });
      await page.click('#about-check');
      await poll(async () => (await text('#upd-text')) === TEXTS.en['upd.failed'], { timeout: 30000, what: 'the failure in the overlay' });
      await poll(async () => (await text('#about-upd')) === TEXTS.en['about.check_failed'], { what: 'the about card' });
      assert.ok(await page.evaluate(() => window.__held.length) >= 1, 'a 5 s timer after the failure');
      assert.equal(await page.evaluate(() => document.getElementById('update-overlay').hidden), false, 'still shown until it runs');
      await page.evaluate(() => {
        window.setTimeout = window.__realSetTimeout;
        for (const run of window.__held.splice(0)) run();
      });
      await poll(() => page.evaluate(() => document.getElementById('update-overlay').hidden), { timeout: 8000, what: 'the overlay hidden' });

      const seen = await drawn();
      const overlay = seen.filter((d) => d.shown);
      const title = fill('en', 'upd.title', { v: '0.1.13' });
      assert.ok(overlay.length > 0 && overlay.every((d) => d.title === title), JSON.stringify(overlay));
      const downloading = overlay.filter((d) => d.text !== TEXTS.en['upd.failed']);
      const percents = downloading.map((d) => Number(d.text.match(/(\d+)%$/)?.[1]));
      for (const [i, d] of downloading.entries()) {
        assert.equal(d.text, fill('en', 'upd.downloading', { p: percents[i] }));
        assert.equal(Math.round(d.bar * 100), percents[i]);
      }
      assert.ok(new Set(percents).size >= 4, `several steps: ${percents}`);
      assert.deepEqual([...percents].sort((a, b) => a - b), percents, 'never backwards');
      assert.equal(percents.at(-1), 100);
      const failed = overlay.at(-1);
      assert.equal(failed.text, TEXTS.en['upd.failed']);
      assert.equal(failed.bar, null, 'no bar after the failure');
      // The about card went through checking and updating, its button disabled meanwhile.
      const abouts = seen.map((d) => d.about).filter((a, i, all) => a !== all[i - 1]);
      assert.deepEqual(abouts, [TEXTS.en['about.up_to_date'], TEXTS.en['about.checking'],
        fill('en', 'about.updating', { v: '0.1.13' }), TEXTS.en['about.check_failed']]);
      assert.ok(seen.filter((d) => d.about === TEXTS.en['about.checking'] || d.about === fill('en', 'about.updating', { v: '0.1.13' }))
        .every((d) => d.checkDisabled));
      assert.equal(seen.at(-1).checkDisabled, false);

      // What's new: the notes as text, then hidden again.
      await page.click('#about-notes');
      await poll(() => page.evaluate(() => !document.getElementById('about-notes-text').hidden), { what: 'the notes box' });
      assert.equal(await text('#about-notes-text'), '0.1.13\n\nFixes <b>everything</b>');
      assert.equal(await page.evaluate(() => document.querySelector('#about-notes-text b')), null);
      await page.click('#about-notes');
      assert.equal(await page.evaluate(() => document.getElementById('about-notes-text').hidden), true);
    });

    test('with a viewer in a session: the notice in the page\'s language, the countdown from 30, installing, the failure', { timeout: 120000 }, async () => {
      const viewer = await browserViewer();
      try {
        await showSettings();
        await page.selectOption('#set-lang', 'de');
        await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: hostId, id: '555000111', name: 'Viewer' })})`);
        const request = await poll(() => app.pages().find((p) => p.url().includes('/accept.html?session=')), { timeout: 20000, what: 'the session window' });
        await poll(() => request.evaluate(() => !document.querySelector('#incoming').hidden), { what: 'the request pane' });
        await request.click('#accept');
        await viewer.until(`vxr.state.phase === 'connected'`, 'the viewer let in');

        // A sound package whose program does not start: it is signed, found,
        // downloaded and announced, and fails only when it is tried.
        const tree = path.join(root, 'tree');
        fs.mkdirSync(path.join(tree, 'bin'), { recursive: true });
        fs.mkdirSync(path.join(tree, 'share', 'vexlin-remote'), { recursive: true });
        fs.writeFileSync(path.join(tree, 'bin', 'vexlin-remote'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
        fs.writeFileSync(path.join(tree, 'share', 'vexlin-remote', 'VERSION'), '0.1.13\n');
        const file = path.join(root, 'good.tar.gz');
        execFileSync('tar', ['-C', tree, '-czf', file, 'bin', 'share']);
        service.offer(manifest(sign(file)), fs.readFileSync(file));
        await record();
        await page.click('#about-check');

        const notice = fill('de', 'upd.remote_notice', { s: 30 });
        await viewer.until(`vxr.of('chat').some((m) => m.text === ${JSON.stringify(notice)})`, 'the notice at the viewer', 30000);
        // The overlay blocks the views: a click on the side bar and the
        // keyboard reach nothing behind it.
        const home = await page.locator('button.nav[data-view="home"]').boundingBox();
        await page.mouse.click(home.x + home.width / 2, home.y + home.height / 2);
        for (let i = 0; i < 5; i++) await page.keyboard.press('Tab');
        await page.keyboard.press('Enter');
        assert.equal(await page.evaluate(() => document.getElementById('view-settings').hidden), false, 'still the settings view');
        assert.equal(await page.evaluate(() => document.activeElement?.closest('nav, section') ?? null), null, 'no control focused');
        assert.match(await text('#upd-text'), /\d+ s/);
        await poll(async () => (await text('#upd-text')) === TEXTS.de['upd.failed'], { timeout: 60000, what: 'the failure after the countdown' });
        const seen = (await drawn()).filter((d) => d.shown);
        const texts = seen.map((d) => d.text).filter((t, i, all) => t !== all[i - 1]);
        const countdown = texts.filter((t) => !t.startsWith(TEXTS.de['upd.downloading'].split('{')[0]) && t !== TEXTS.de['upd.installing'] && t !== TEXTS.de['upd.failed']);
        assert.deepEqual(countdown, Array.from({ length: 30 }, (_, i) => fill('de', 'upd.countdown', { s: 30 - i })));
        assert.ok(seen.filter((d) => countdown.includes(d.text)).every((d) => d.bar === null), 'no bar while counting down');
        const installing = seen.filter((d) => d.text === TEXTS.de['upd.installing']);
        assert.ok(installing.length > 0 && installing.every((d) => d.bar === 1), JSON.stringify(installing));
        assert.deepEqual(texts.slice(-2), [TEXTS.de['upd.installing'], TEXTS.de['upd.failed']]);
        assert.ok(seen.every((d) => d.title === fill('de', 'upd.title', { v: '0.1.13' })));
        // The session window was in front: the desktop heard of the update.
        assert.ok(bus.log().includes(`"${fill('de', 'notif.update', { v: '0.1.13' })}" "${TEXTS.de['notif.update_body']}"`), bus.log());
        await poll(async () => (await text('#about-upd')) === TEXTS.de['about.check_failed'], { what: 'the about card' });
      } finally {
        await viewer.stop();
        await page.selectOption('#set-lang', 'en').catch(() => {});
      }
    });

    test('an install tree this user cannot write is updated by its package: said once, never checked again', async () => {
      // Immutable, so that root cannot write it either.
      execFileSync('chattr', ['+i', installRoot]);
      try {
        await showSettings();
        const asked = service.hits();
        await page.click('#about-check');
        await poll(async () => (await text('#about-upd')) === TEXTS.en['about.by_package'], { what: 'the about card' });
        assert.equal(await page.isDisabled('#about-check'), true);
        const said = () => fs.readFileSync(path.join(dataDir, 'logs', 'update.log'), 'utf8').split('\n')
          .filter((l) => l.includes(`${installRoot} jest aktualizowany przez swój pakiet`));
        assert.equal(said().length, 1);
        // A check asked for again writes nothing more.
        assert.equal(await main.call('update_check_now'), null);
        assert.equal(said().length, 1);
        assert.equal(service.hits(), asked, 'the release service never asked');
        assert.equal(await text('#about-upd'), TEXTS.en['about.by_package']);
      } finally {
        execFileSync('chattr', ['-i', installRoot]);
      }
    });
  });
}

// The installed application updates itself: a copy of the build installed in
// a tree of its own, the fake release server offering the 0.1.13 build in a
// package signed by the minisign tool, the real restart into the new tree.
// The restart comes after the application's own exit: what the main page
// stored up to its last moment is there after the update.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { TEXTS } from '../../../web/assets/texts.js';

const NEXT = process.env.VXR_APP_NEXT;
const root = fs.mkdtempSync('/tmp/vxr-install-');
const installRoot = path.join(root, 'opt', 'vexlin-remote');
const installed = path.join(installRoot, 'bin', 'vexlin-remote');

// The harness starts whatever VXR_APP names: the installed copy.
const built = process.env.VXR_APP;
process.env.VXR_APP = installed;
const { startDisplay, launchApp, bridge, poll } = await import('../../../tests/app/harness.mjs');
const { installTree, signedPackage, releaseServer, readyMainPage } = await import('../../../tests/app/fixtures.mjs');

let x;
before(async () => { x = await startDisplay({ wm: true }); });
after(async () => { await x?.stop(); fs.rmSync(root, { recursive: true, force: true }); });

for (const legacy of [false, true]) {
  test(`updates itself from a signed package (${legacy ? 'legacy' : 'prehashed'} signature)`, { timeout: 150000 }, async () => {
    fs.rmSync(path.join(root, 'opt'), { recursive: true, force: true });
    installTree(installRoot, built, '0.1.12');
    const work = fs.mkdtempSync(path.join(root, 'work-'));
    const signed = signedPackage(work, NEXT, '0.1.13', { legacy });
    // The package's own server first, so the manifest can name its address.
    const pkg = await releaseServer(signed.srv);
    // No manifest yet: the update comes once the main page watches for it.
    const manifestDir = path.join(work, 'manifest');
    fs.mkdirSync(path.join(manifestDir, 'download'), { recursive: true });
    const manifest = await releaseServer(manifestDir);
    const app = await launchApp({
      display: x.display,
      env: {
        VXR_DEMO_UPDATE_URLS: `http://127.0.0.1:${manifest.port}/download/latest.json;http://127.0.0.1:1/x`,
        VXR_DEMO_UPDATE_KEY: signed.key,
        VXR_DEMO_INSTALL_ROOT: installRoot,
        VXR_UPDATE_EVERY: '10',
      },
    });
    try {
      // From "installing" on, the main page stores a counter every 20 ms and
      // reports each value it stored; the last report that arrives before
      // the process goes is a value the page had stored by then.
      const before = await readyMainPage(app);
      let reported = 0;
      before.on('console', (m) => {
        const got = /^vxr-test-stored (\d+)$/.exec(m.text());
        if (got) reported = Math.max(reported, Number(got[1]));
      });
      await before.evaluate((installing) => {
        const text = document.getElementById('upd-text');
        let n = 0;
        let timer = null;
        new MutationObserver(() => {
          if (timer || !installing.includes(text.textContent)) return;
          timer = setInterval(() => {
            n += 1;
            localStorage.setItem('vxr.test.stored', String(n));
            console.log(`vxr-test-stored ${n}`);
          }, 20);
        }).observe(text, { childList: true, characterData: true, subtree: true });
      }, Object.values(TEXTS).map((t) => t['upd.installing']));
      fs.writeFileSync(path.join(manifestDir, 'download', 'latest.json'), JSON.stringify({
        version: '0.1.13', notes: 'Nowa wersja',
        platforms: { 'linux-x86_64': { url: `http://127.0.0.1:${pkg.port}/p.tar.gz`, signature: signed.signature } },
      }));
      await manifest.reload();
      // Never answered when it ends in a restart; the loop's next run comes
      // within 10 s should a run at start still hold the guard.
      (await bridge(before)).call('update_check_now').catch(() => {});

      const log = () => {
        const f = path.join(app.dataDir, 'logs', 'update.log');
        return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '';
      };
      await poll(() => /v0\.1\.13 start 0\.1\.13 - po aktualizacji z 0\.1\.12\n/.test(log()),
        { timeout: 60000, what: `the new version's start\n${log()}\n${app.output()}` });
      const lines = log().split('\n').filter(Boolean).map((l) => l.replace(/^\d+ /, ''));
      const from = lines.indexOf('v0.1.12 znaleziono 0.1.13, pobieram');
      assert.ok(from > 0, lines.join('\n'));
      assert.deepEqual(lines.slice(from).filter((l) => !/ pobrano \d+%$/.test(l)), [
        'v0.1.12 znaleziono 0.1.13, pobieram',
        `v0.1.12 pobrano ${fs.statSync(signed.file).size} B, podpis zweryfikowany`,
        'v0.1.12 sesje 0, przygotowanie',
        'v0.1.12 instaluję',
        'v0.1.12 zainstalowano 0.1.13, restart',
        'v0.1.13 start 0.1.13 - po aktualizacji z 0.1.12',
      ]);
      // The same process runs the new tree.
      assert.equal(app.proc.exitCode, null);
      assert.equal(fs.readlinkSync(`/proc/${app.proc.pid}/exe`), installed);
      // The debugging connection was to the program before the restart.
      await app.disconnect();
      const main = await app.page('vxr://localhost/index.html', 40000);
      assert.ok(reported > 0, 'the page stored values while installing');
      await poll(() => main.evaluate(() => document.readyState === 'complete'), { what: 'the new main page loaded' });
      const stored = Number(await main.evaluate(() => localStorage.getItem('vxr.test.stored')));
      assert.ok(stored >= reported, `stored ${stored}, the page had stored ${reported} before the restart`);
      const b = await bridge(main);
      assert.equal((await b.call('about_info')).version, '0.1.13');
      assert.deepEqual(await b.call('release_notes'), { version: '0.1.13', notes: 'Nowa wersja' });
      // The new program's first check clears the previous tree.
      await poll(() => fs.readdirSync(path.dirname(installRoot)).length === 1,
        { what: `nothing beside the new tree: ${fs.readdirSync(path.dirname(installRoot))}` });
    } finally {
      await app.stop();
      pkg.stop();
      manifest.stop();
    }
  });
}

// The end of the real application by a signal, as a logout or `kill` ends
// it: SIGTERM in the middle of a session runs the same orderly end as
// closing the main window (exit 0, the viewer gets the host's end, the
// display mode the viewer asked for is given back, page storage written
// just before survives the restart); SIGINT does the same. On the way the
// ID the server registered is kept in config.json across the restart.
//
// The host runs on Xorg with the dummy driver where it can (its modes can
// change); everything runs in a loopback-only network namespace.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startDisplay, startXorg, xorgAvailable, launchApp, bridge, poll, sleep } from '../../../tests/app/harness.mjs';
import { signalServer, hostDataDir, hostOnline, readConfig, browserViewer, reexecInLoopbackNamespace } from '../../../tests/app/fixtures.mjs';

if (!reexecInLoopbackNamespace(import.meta.url)) inner();

function inner() {
  let x, server, dataDir;
  const exitedWithin = (app, ms) => Promise.race([app.exited, sleep(ms).then(() => null)]);
  const launch = async () => {
    const app = await launchApp({ display: x.display, dataDir });
    const main = await bridge(await app.page('vxr://localhost/index.html'));
    return { app, main };
  };

  before(async () => {
    x = xorgAvailable() ? await startXorg({ wm: true, monitors: 1 }) : await startDisplay({ wm: true });
    server = await signalServer();
    dataDir = hostDataDir({ signal_url: server.url }, 'vxr-shell-exit-');
  });
  after(async () => {
    await server?.stop();
    await x?.stop();
  });

  // The host's "closed" bye and its signalling close leave together at
  // exit; the bye must be first, or the server reports the host as lost.
  // Three exits: a bye cut off now and then shows in one of them.
  describe('the viewer hears "closed" at every exit', () => {
    test('SIGTERM mid-session, three times: the viewer gets the bye "closed", never "signal_lost"', async () => {
      const password = 'bye test 3';
      for (let round = 0; round < 3; round += 1) {
        const { app, main } = await launch();
        const viewer = await browserViewer();
        try {
          const { id } = await hostOnline(main);
          await main.call('set_password', { password });
          await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: id, id: '555000888', name: 'Bye', password })})`);
          await viewer.until(`vxr.state.phase === 'connected'`, `the viewer let in (exit ${round + 1})\n${app.logFile().slice(-2000)}`);
          app.proc.kill('SIGTERM');
          const done = await exitedWithin(app, 15000);
          assert.equal(done?.code, 0, app.output().slice(-3000));
          await viewer.until(`vxr.state.bye !== null`, `a bye at the viewer (exit ${round + 1})`);
          assert.equal(await viewer.evaluate('vxr.state.bye'), 'closed', `exit ${round + 1}\n${app.logFile().slice(-2000)}`);
        } finally {
          await viewer.stop();
          await app.stop();
        }
      }
    });
  });

  describe('SIGTERM and SIGINT end the application in order', () => {
    let app, main;
    after(async () => { await app?.stop(); });

    test('SIGTERM mid-session: exit 0, the viewer told, the mode given back, storage and the registered ID kept',
      { skip: xorgAvailable() ? false : 'no Xorg with the dummy driver (needs root): the display mode cannot change' },
      async () => {
        ({ app, main } = await launch());
        const { id } = await hostOnline(main);
        // The "registered" event stores the ID the server gave.
        await poll(() => readConfig(dataDir).device_id === id, { what: `the ID ${id} in config.json` });
        const password = 'signal test 7';
        await main.call('set_password', { password });
        const viewer = await browserViewer();
        try {
          await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: id, id: '555000777', name: 'Sig', password })})`);
          await viewer.until(`vxr.state.phase === 'connected'`, `the viewer let in\n${app.logFile().slice(-2000)}`);
          const before = await x.mode();
          assert.deepEqual(before, [2560, 1080]);
          await viewer.evaluate(`vxr.send({ t: 'resize_request', w: 1280, h: 720 })`);
          await poll(async () => (await x.mode())?.join('x') === '1280x720', { what: `the mode the viewer asked for\n${app.logFile().slice(-1500)}` });

          // Written the moment before the signal.
          await main.page.evaluate(() => localStorage.setItem('vxr-signal', 'before SIGTERM'));
          app.proc.kill('SIGTERM');
          const done = await exitedWithin(app, 15000);
          assert.deepEqual(done && { code: done.code, signal: done.signal }, { code: 0, signal: null }, app.output().slice(-3000));
          // Given back before the process went, not by the next start.
          assert.deepEqual(await x.mode(), before, 'the display mode is given back at exit');
          await viewer.until(`vxr.state.bye === 'closed' || vxr.state.phase === 'ended'`, 'the end at the viewer');
          const log = app.logFile();
          assert.match(log, /sygnał SIGTERM: zamykanie aplikacji/);
          assert.match(log, /sesja \S+ \(555000777\): koniec - closed/);
        } finally {
          await viewer.stop();
          await app.stop();
        }

        ({ app, main } = await launch());
        assert.equal(await main.page.evaluate(() => localStorage.getItem('vxr-signal')), 'before SIGTERM');
        assert.equal((await hostOnline(main)).id, id, 'the stored ID is registered again');
        assert.equal(readConfig(dataDir).device_id, id);
      });

    test('SIGINT: exit 0, storage written just before kept', async () => {
      if (!app || app.proc.exitCode !== null) ({ app, main } = await launch());
      await main.page.evaluate(() => localStorage.setItem('vxr-signal', 'before SIGINT'));
      app.proc.kill('SIGINT');
      const done = await exitedWithin(app, 15000);
      assert.deepEqual(done && { code: done.code, signal: done.signal }, { code: 0, signal: null }, app.output().slice(-3000));
      assert.match(app.logFile(), /sygnał SIGINT: zamykanie aplikacji/);
      await app.stop();
      ({ app, main } = await launch());
      assert.equal(await main.page.evaluate(() => localStorage.getItem('vxr-signal')), 'before SIGINT');
    });
  });
}

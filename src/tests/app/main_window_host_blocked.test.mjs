// A host that cannot serve anyone, as the user and a viewer meet it: the
// application started with a Wayland display in its environment, and one
// whose WebRTC stack fails to be made (the VXR_DEMO_WEBRTC_FAIL test hook).
// The main window says why in its banner; a browser viewer asking through
// the loopback signalling server is refused at once; once the stack is made
// at a later request, that viewer's request reaches the user and the
// banner goes.
//
// Everything runs in a network namespace of its own whose only interface is
// loopback.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { TEXTS } from '../../../web/assets/texts.js';
import { startDisplay, launchApp, bridge, poll } from '../../../tests/app/harness.mjs';
import { signalServer, hostDataDir, hostOnline, readyMainPage, browserViewer, reexecInLoopbackNamespace } from '../../../tests/app/fixtures.mjs';

if (!reexecInLoopbackNamespace(import.meta.url)) inner();

const en = TEXTS.en;

function inner() {
  let x, server, viewer;

  before(async () => {
    x = await startDisplay({ wm: true });
    server = await signalServer();
    viewer = await browserViewer();
  });

  after(async () => {
    await viewer?.stop();
    await server?.stop();
    await x?.stop();
  });

  // An instance with `env`, its main page once ready and online, its ID.
  async function instance(env, prefix) {
    const dataDir = hostDataDir({ signal_url: server.url, scam_warning_seen: true }, prefix);
    const app = await launchApp({ display: x.display, dataDir, env });
    const page = await readyMainPage(app);
    const id = (await hostOnline(await bridge(page))).id;
    return { app, page, id };
  }
  const banner = (page) => page.evaluate(() => {
    const b = document.getElementById('perm-banner');
    return b.hidden ? null : document.getElementById('perm-banner-text').textContent;
  });
  const sessionWindows = (app) => app.pages().filter((p) => p.url().includes('/accept.html'));

  // The viewer asks once; its end state and the bye the host gave.
  async function ask(id, viewerId) {
    await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: id, id: viewerId })})`);
  }

  describe('a host that cannot serve', () => {
    test('on Wayland: the banner says so and every viewer is refused at once', async () => {
      const { app, page, id } = await instance({ WAYLAND_DISPLAY: 'wayland-0' }, 'vxr-wayland-');
      try {
        await poll(async () => (await banner(page)) === en['perm.wayland'], { what: 'the Wayland banner' });
        assert.equal(await page.evaluate(() => document.querySelector('#perm-banner button').hidden), true);
        for (const viewerId of ['555000111', '555000111']) {
          await ask(id, viewerId);
          // Refused by the host's bye, long before the 30-s deadline would.
          await viewer.until(`vxr.state.phase === 'denied' && vxr.state.bye === 'rejected'`, 'the viewer refused', 10000);
        }
        assert.equal(sessionWindows(app).length, 0, 'the user was never asked');
        assert.match(app.logFile(), /odmowa - wayland/);
        assert.equal(await banner(page), en['perm.wayland']);
      } finally {
        await app.stop();
      }
    });

    test('without its WebRTC stack: refused and told until a later request makes the stack', async () => {
      // Made at start (fails), at the first request (fails), at the second.
      const { app, page, id } = await instance({ VXR_DEMO_WEBRTC_FAIL: '2' }, 'vxr-webrtc-');
      try {
        await poll(async () => (await banner(page)) === en['perm.webrtc'], { what: 'the WebRTC banner' });
        await ask(id, '555000222');
        await viewer.until(`vxr.state.phase === 'denied' && vxr.state.bye === 'rejected'`, 'the first viewer refused', 10000);
        assert.match(app.logFile(), /odmowa - webrtc/);

        await ask(id, '555000222');
        const request = await poll(() => sessionWindows(app)[0], { timeout: 20000, what: 'the request reaching the user' });
        await poll(async () => (await banner(page)) === null, { what: 'the banner gone' });
        assert.match(app.logFile(), /sesje moga juz wystartowac/);
        await poll(() => request.evaluate(() => !document.querySelector('#incoming').hidden), { what: 'the request pane' });
        await request.evaluate(() => document.querySelector('#reject').click());
        await viewer.until(`vxr.state.phase === 'denied'`, 'the viewer rejected by the user');
      } finally {
        await app.stop();
      }
    });
  });
}

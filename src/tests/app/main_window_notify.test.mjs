// Desktop notifications of the main window for what really happens on the
// host: a browser viewer asks through the loopback signalling server, is let
// in, chats and leaves; the notifications reach python3-dbusmock's
// notification server on a private session bus. They come only while the
// main window does not have the focus, name the viewer, cut a long chat to
// its first 200 characters without splitting one, show markup as typed, and
// a request the user rejects ends without a "session ended" notification;
// pages hear blur and focus as their windows go behind and come to the front.
//
// Everything runs in a network namespace of its own whose only interface is
// loopback.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { TEXTS } from '../../../web/assets/texts.js';
import { startDisplay, launchApp, startNotificationBus, bridge, poll } from '../../../tests/app/harness.mjs';
import { signalServer, hostDataDir, hostOnline, readyMainPage, browserViewer, reexecInLoopbackNamespace } from '../../../tests/app/fixtures.mjs';

if (!reexecInLoopbackNamespace(import.meta.url)) inner();

const en = TEXTS.en;
const fill = (key, vars = {}) => en[key].replace(/\{(\w+)\}/g, (_, k) => String(vars[k]));
// What a server that reads markup is given for a plain text.
const markupEscaped = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

function inner() {
  let x, bus, server, app, mainPage, main, hostId, other;

  // Whether the desktop has the main window in front (the shell's answer).
  const mainActive = () => main.op('window.is_active');

  const activeTitle = () => {
    const xprop = (args) => execFileSync('xprop', ['-display', x.display, ...args]).toString();
    const id = xprop(['-root', '_NET_ACTIVE_WINDOW']).match(/0x[0-9a-f]+/i)?.[0];
    if (!id || /^0x0+$/.test(id)) return null;
    return xprop(['-id', id, '_NET_WM_NAME']).match(/= "(.*)"$/m)?.[1] ?? null;
  };

  // The Notify calls dbusmock has logged so far, as [summary, body] (its log
  // line shows the call's arguments as quoted strings).
  const notified = () => bus.log().split('\n').filter((l) => l.includes('Notify ')).map((l) => {
    const args = [...l.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
    return [args[2], args[3]];
  });
  // Whether the main page has heard a host event with these fields since its
  // `since`-th event.
  const events = () => mainPage.evaluate(() => window.__vxrTest.events.length);
  const heard = (fields, since = 0) => mainPage.evaluate(([f, n]) => window.__vxrTest.events.slice(n)
    .some((e) => e.name === 'host-event' && Object.entries(f).every(([k, v]) => e.payload?.[k] === v)), [fields, since]);
  // A notification of the test's own, logged after any the main page sends
  // for the events it has heard: the page asks the shell whether its window
  // is in front before it notifies, and the round trip here is answered after
  // that question, so the mark goes out after the page's notification.
  let marks = 0;
  const markNotified = async () => {
    const title = `mark ${++marks}`;
    await main.op('window.is_active');
    await main.op('notification.notify', { title, body: '' });
    await poll(() => notified().some(([s]) => s === title), { what: 'the mark notification' });
  };
  const waitNotified = (summary, what) =>
    poll(() => notified().find(([s]) => s === summary), { what }).catch(async (e) => {
      const focus = await mainActive().catch((x) => String(x));
      throw new Error(`${e.message}\nmain window focused: ${focus}\nnotifications:\n${bus.log().slice(-1500)}\nlog:\n${app.logFile().slice(-1500)}`);
    });

  before(async () => {
    x = await startDisplay({ wm: true });
    bus = await startNotificationBus();
    server = await signalServer();
    // The warning was seen before, so the request window has no countdown.
    const dataDir = hostDataDir({ signal_url: server.url, scam_warning_seen: true }, 'vxr-notify-');
    app = await launchApp({ display: x.display, dataDir, bus });
    mainPage = await readyMainPage(app);
    main = await bridge(mainPage);
    hostId = (await hostOnline(main)).id;
    // Another window of the application in front: a viewer window, which
    // stays open with its error (nobody has that ID).
    await main.call('open_viewer', { target: '987654321', password: null, quality: null, message: null });
    other = await bridge(await app.page('/viewer.html?target=987654321'));
    await poll(async () => !(await mainActive()), { what: 'the main window in the background' });
  });

  after(async () => {
    await app?.stop();
    await server?.stop();
    await bus?.stop();
    await x?.stop();
  });

  const known = new Set();
  async function sessionWindow(viewer) {
    const page = await poll(() => app.pages().find((p) => p.url().includes('/accept.html?session=') && !known.has(p.url())),
      { timeout: 20000, what: 'a session window' }).catch((e) => {
      throw new Error(`${e.message}\n${viewer.stderr().slice(-1500)}\nlog:\n${app.logFile().slice(-3000)}`);
    });
    known.add(page.url());
    await poll(() => page.evaluate(() => !document.querySelector('#incoming').hidden), { what: 'the request pane' });
    return page;
  }

  describe('notifications of a viewer session', () => {
    test('request, start, chats and end notify with the viewer\'s name while another window has the focus; none while the main window has it', async () => {
      const name = 'Ada & <i>Lovelace</i>';
      const viewer = await browserViewer();
      try {
        await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: hostId, id: '555000111', name })})`);
        const page = await sessionWindow(viewer);
        const title = await page.title();
        await poll(() => activeTitle() === title, { timeout: 5000, what: 'the request window focused' });
        const request = await waitNotified(fill('notif.incoming', { name }), 'the request notification');
        assert.equal(request[1], markupEscaped(en['notif.incoming_body']));

        await page.click('#accept');
        await viewer.until(`vxr.state.phase === 'connected'`, 'the viewer let in');
        const started = await waitNotified(fill('notif.started', { name }), 'the session notification');
        assert.equal(started[1], markupEscaped(en['notif.started_body']));

        // 500 characters, the 200th of them outside the basic plane: a cut by
        // UTF-16 units would leave half of it.
        const long = 'x'.repeat(199) + '😀' + 'y'.repeat(300);
        assert.equal(Array.from(long).length, 500);
        await viewer.evaluate(`vxr.send({ t: 'chat', text: ${JSON.stringify(long)} })`);
        await waitNotified(fill('notif.chat', { name }), 'the chat notification');
        const chats = () => notified().filter(([s]) => s === fill('notif.chat', { name })).map(([, b]) => b);
        // dbusmock writes the text as Python writes it: the emoji as itself.
        assert.deepEqual(chats(), ['x'.repeat(199) + '😀']);

        await viewer.evaluate(`vxr.send({ t: 'chat', text: '<b>x</b> & y' })`);
        await poll(() => chats().length === 2, { what: 'the second chat notification' });
        assert.equal(chats()[1], markupEscaped('<b>x</b> & y'));

        // The main window in front: a chat reaches the session window, no notification.
        await main.op('window.set_focus');
        await poll(() => mainActive(), { what: 'the main window in front' });
        const front = await events();
        await viewer.evaluate(`vxr.send({ t: 'chat', text: 'while the main window is in front' })`);
        await poll(() => page.evaluate(() => [...document.querySelectorAll('.chat-line.in')]
          .some((l) => l.textContent === 'while the main window is in front')), { what: 'the chat in the session window' });
        await poll(() => heard({ type: 'chat', text: 'while the main window is in front' }, front),
          { what: 'the chat heard by the main window' });
        await markNotified();
        assert.equal(chats().length, 2, JSON.stringify(notified()));

        // The session window in front again; the viewer leaves.
        await (await bridge(page)).op('window.set_focus');
        await poll(async () => !(await mainActive()), { what: 'the main window in the background' });
        await viewer.evaluate('vxr.bye()');
        const ended = await waitNotified(en['notif.ended'], 'the end notification');
        assert.equal(ended[1], markupEscaped(name));
      } finally {
        await viewer.stop();
      }
    });

    test('a request the user rejects ends without a "session ended" notification', async () => {
      await other.op('window.set_focus');
      await poll(async () => !(await mainActive()), { what: 'the main window in the background' });
      const before = notified().length;
      const since = await events();
      const viewer = await browserViewer();
      try {
        await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: hostId, id: '555000222', name: 'Second' })})`);
        const page = await sessionWindow(viewer);
        await waitNotified(fill('notif.incoming', { name: 'Second' }), 'the request notification');
        await page.evaluate(() => document.querySelector('#reject').click())
          .catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
        await viewer.until(`vxr.state.phase === 'denied' && vxr.state.reason === 'rejected'`, 'the viewer rejected');
        await poll(() => heard({ type: 'session_ended', reason: 'rejected' }, since), { what: 'the session\'s end heard' });
        await markNotified();
        // Only meaningful while the main window was not the one in front.
        assert.equal(await mainActive(), false);
        assert.deepEqual(notified().slice(before).map(([s]) => s).filter((s) => !s.startsWith('mark ')),
          [fill('notif.incoming', { name: 'Second' })]);
      } finally {
        await viewer.stop();
      }
    });

    test('a page hears blur when another window comes to the front and focus when its own comes back', async () => {
      const pages = [mainPage, other.page];
      const last = (p) => p.evaluate(() => window.__focusEvents.at(-1) ?? null);
      await other.op('window.set_focus');
      await poll(async () => !(await mainActive()), { what: 'the viewer window in front' });
      for (const p of pages) {
        await p.evaluate(() => {
          window.__focusEvents = [];
          for (const e of ['focus', 'blur']) window.addEventListener(e, () => window.__focusEvents.push(e));
        });
      }
      await main.op('window.set_focus');
      await poll(async () => (await last(mainPage)) === 'focus' && (await last(other.page)) === 'blur', { what: 'focus in the main page, blur in the other' });
      await other.op('window.set_focus');
      await poll(async () => (await last(mainPage)) === 'blur' && (await last(other.page)) === 'focus', { what: 'blur in the main page, focus in the other' });
    });
  });
}

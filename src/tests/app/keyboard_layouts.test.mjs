// Typing through the viewer window as its users do: real key events on the
// viewer's X display (xdotool, into the focused viewer window), a probe
// window on the host's display that logs the text X gives each key, and the
// same physical keys on a bare X server with the host's layout as the
// reference. Host layouts us, de, pl, ua and fr, the viewer on us and on the
// host's own layout; a table of cases: letters, AltGr letters, dead keys,
// Caps Lock with and without Shift, a held key, the keys beyond the common
// table. The host is the core host (the same X11 platform the application
// hosts with). One run of it all; the test prints the table.
//
// The viewer's window manager is Openbox with the system's configuration
// less its Print bindings: a window manager that binds a key grabs it on the
// root window, and X gives such a grab the key before any window, this one
// included (Openbox's failing screenshot command then also opens a prompt
// that takes the focus).
//
// Everything runs in a network namespace of its own whose only interface is
// loopback (where namespaces can be made).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, launchApp, xProbe, bridge, poll, tempDir } from '../../../tests/app/harness.mjs';
import { signalServer, hostDataDir, hostOnline, coreHost, loopbackTests, newWindow } from '../../../tests/app/fixtures.mjs';

const { test, before, after } = loopbackTests(import.meta.url);

const W = 1280, H = 720;  // the host's screen
const MARKER = 96;  // F12: gives no text in any layout, ends every case
const RALT = 108, SHIFT = 50, CAPS = 66;

// Physical keys as X keycodes (evdev + 8); a step is [action, keycode].
const tap = (...codes) => codes.map((c) => ['key', c]);
const held = (mod, ...codes) => [['keydown', mod], ...tap(...codes), ['keyup', mod]];
const CASES = [
  // a s d q w z y, A, 1 2, - [ ] ; ' , . /
  { name: 'letters', steps: [...tap(38, 39, 40, 24, 25, 52, 29), ...held(SHIFT, 38), ...tap(10, 11, 20, 34, 35, 47, 48, 59, 60, 61)] },
  // AltGr with q e a c l n o s x z 7 8 9 0
  { name: 'AltGr letters', steps: held(RALT, 24, 26, 38, 54, 46, 57, 32, 39, 53, 52, 16, 17, 18, 19) },
  // the keys that are dead in some layout (= [ { `), each before e, then a space
  { name: 'dead keys', steps: [...tap(21, 26, 34, 26), ...held(SHIFT, 34), ...tap(26, 49, 26, 21, 65)] },
  // lock on, a s, Shift+a, lock off, a
  { name: 'Caps Lock', steps: [...tap(CAPS, 38, 39), ...held(SHIFT, 38), ...tap(CAPS, 38)], count: [CAPS] },
  // a held a: the page's auto-repeat, each key-down one press on the host
  { name: 'held key', hold: 38 },
  // Print Screen, Scroll Lock, Pause, Menu
  { name: 'Print, Scroll Lock, Pause, Menu', steps: tap(107, 78, 127, 135), count: [107, 78, 127, 135], focus: true },
];
const LAYOUTS = ['us', 'de', 'pl', 'ua', 'fr'];
const HELD_REPEATS = 15;  // key-downs of a held key before it is let go

let x, hostX, refX, server, host, app, main, viewer, viewerWindow, probe, ref;

const run = (display, program, args) => execFileSync(program, args, { env: { ...process.env, DISPLAY: display } }).toString().trim();
const xdo = (display, args) => run(display, 'xdotool', args);
const setLayout = (display, layout) => run(display, 'setxkbmap', ['-layout', layout]);
const context = () => `\nhost log:\n${host.log().slice(-2500)}\napp log:\n${app.logFile().slice(-2500)}`;

function openboxWithoutPrint() {
  const file = path.join(tempDir('vxr-openbox-'), 'rc.xml');
  const rc = fs.readFileSync('/etc/xdg/openbox/rc.xml', 'utf8').replace(/<keybind key="(?:A-)?Print">[\s\S]*?<\/keybind>/g, '');
  fs.writeFileSync(file, rc);
  return file;
}

before(async () => {
  x = await startDisplay({ wm: true, wmConfig: openboxWithoutPrint() });
  hostX = await startDisplay({ size: `${W}x${H}x24` });
  refX = await startDisplay({ size: '640x480x24' });
  server = await signalServer();
  host = await coreHost({ url: server.url, display: hostX.display });
  app = await launchApp({ display: x.display, dataDir: hostDataDir({ signal_url: server.url }) });
  main = await bridge(await app.page('vxr://localhost/index.html'));
  await hostOnline(main);
  assert.equal(await main.call('open_viewer', { target: host.id }), null);
  viewer = await newWindow(app, `/viewer.html?target=${host.id}`, new Set(), `a viewer window${context()}`);
  const incoming = await host.next((e) => e.event === 'incoming', 'the host asked');
  host.send({ cmd: 'accept', session: incoming.session, perm: { input: true, clipboard: true, files: true } });
  await host.next((e) => e.event === 'started', `the session started${context()}`);
  await poll(() => viewer.evaluate(() => document.querySelector('#video').videoWidth > 0), { timeout: 30000, what: `video${context()}` });
  // the page's own count of the key-downs it saw, auto-repeats included
  await viewer.evaluate(() => {
    window.__keydowns = {};
    window.addEventListener('keydown', (e) => { window.__keydowns[e.code] = (window.__keydowns[e.code] ?? 0) + 1; }, true);
  });
  viewerWindow = await poll(() => {
    const id = xdo(x.display, ['search', '--onlyvisible', '--name', 'Orvane']).split('\n').filter(Boolean).at(-1);
    return id || null;
  }, { what: 'the viewer window on its display' });
});

after(async () => {
  await probe?.stop();
  await ref?.stop();
  await app?.stop();
  await host?.stop();
  await server?.stop();
  for (const d of [refX, hostX, x]) await d?.stop();
});

// A probe on `display` with its test window focused, for a fresh layout.
async function probeOn(display) {
  const p = await xProbe(display);
  await p.window(40, 40, 400, 300);
  return p;
}

// Sends a case's keys on `display` (the focused window gets them), then the
// marker; answers the probe's key events up to the marker's release.
async function typeCase(display, p, c, { keydowns } = {}) {
  const start = p.events.length;
  if (c.hold) {
    xdo(display, ['keydown', String(c.hold)]);
    await poll(async () => (keydowns ? (await keydowns()) : p.events.slice(start).filter((e) => e.event === 'key' && e.keycode === c.hold).length) >= HELD_REPEATS,
      { what: `${HELD_REPEATS} key-downs of the held key` });
    xdo(display, ['keyup', String(c.hold)]);
  } else {
    xdo(display, c.steps.flatMap(([action, code]) => [action, String(code)]));
  }
  xdo(display, ['key', String(MARKER)]);
  // A marker that never comes is a result too (the keys went elsewhere).
  const came = await poll(() => p.events.slice(start).some((e) => e.event === 'keyup' && e.keycode === MARKER),
    { timeout: 10000, what: `the end of "${c.name}" on ${display}` }).catch(() => false);
  if (!came) return null;
  const end = p.events.findIndex((e, i) => i >= start && e.keycode === MARKER);
  return p.events.slice(start, end);
}

// What a case's events come to: the text, and for some cases how often each
// of its keys was pressed, or how often the held key was.
function outcome(c, events) {
  if (!events) return { text: null, counts: [], count: null, lost: true };
  const presses = events.filter((e) => e.event === 'key');
  if (c.hold) return { count: presses.filter((e) => e.keycode === c.hold).length, text: '' };
  const text = presses.map((e) => e.text ?? '').join('');
  const counts = (c.count ?? []).map((k) => presses.filter((e) => e.keycode === k).length);
  return { text, counts };
}

test('typing through the viewer window gives what a keyboard of the host\'s layout gives', async () => {
  const rows = [];
  const faults = [];
  const keydowns = (code) => () => viewer.evaluate((k) => window.__keydowns[k] ?? 0, code);
  for (const hostLayout of LAYOUTS) {
    setLayout(hostX.display, hostLayout);
    setLayout(refX.display, hostLayout);
    await probe?.stop();
    await ref?.stop();
    probe = await probeOn(hostX.display);
    ref = await probeOn(refX.display);
    const reference = [];
    for (const c of CASES) reference.push(outcome(c, await typeCase(refX.display, ref, c)));
    for (const viewerLayout of [...new Set(['us', hostLayout])]) {
      setLayout(x.display, viewerLayout);
      xdo(x.display, ['windowactivate', '--sync', viewerWindow]);
      await poll(() => viewer.evaluate(() => document.hasFocus()), { what: 'the viewer window focused' });
      for (const [i, c] of CASES.entries()) {
        let got;
        let note = '';
        if (c.hold) {
          const before = await keydowns('KeyA')();
          const events = await typeCase(x.display, probe, c, { keydowns: async () => (await keydowns('KeyA')()) - before });
          const sent = (await keydowns('KeyA')()) - before;
          got = outcome(c, events);
          note = `${got.count} presses for ${sent} key-downs (reference ${reference[i].count})`;
          if (got.count !== sent) faults.push(`${hostLayout}/${viewerLayout} ${c.name}: ${note}`);
        } else {
          got = outcome(c, await typeCase(x.display, probe, c));
          const want = reference[i];
          const same = got.text === want.text && JSON.stringify(got.counts) === JSON.stringify(want.counts);
          const shown = (o) => (o.lost ? 'nothing (the keys went elsewhere)' : `${JSON.stringify(o.text)}${o.counts.length ? ` presses ${o.counts.join('/')}` : ''}`);
          note = same ? shown(got) : `${shown(got)} ≠ ${shown(want)}`;
          if (!same) faults.push(`${hostLayout}/${viewerLayout} ${c.name}: ${note}`);
        }
        if (c.focus) {
          const focused = xdo(x.display, ['getwindowfocus']);
          const page = await viewer.evaluate(() => document.hasFocus());
          if (focused !== viewerWindow || !page) {
            note += ' (focus left the viewer)';
            faults.push(`${hostLayout}/${viewerLayout} ${c.name}: the focus went to ${focused}`);
            xdo(x.display, ['windowactivate', '--sync', viewerWindow]);
          }
        }
        rows.push(`| ${hostLayout} | ${viewerLayout} | ${c.name} | ${faults.some((f) => f.startsWith(`${hostLayout}/${viewerLayout} ${c.name}:`)) ? 'FAIL' : 'ok'} | ${note} |`);
      }
    }
  }
  const table = ['| host | viewer | case | result | what came |', '|---|---|---|---|---|', ...rows].join('\n');
  process.stdout.write(`${table}\n`);
  assert.deepEqual(faults, [], `${table}\n`);
});

// Last, as it ends the session: a key held when the host process dies stays
// down on its X server (the XTest device keeps it), and the next start on the
// same data folder lets it go before any session.
test('a key held when the host is killed is let go at its next start', async () => {
  setLayout(hostX.display, 'us');
  setLayout(x.display, 'us');
  xdo(x.display, ['windowactivate', '--sync', viewerWindow]);
  const start = probe.events.length;
  xdo(x.display, ['keydown', '38']);
  await poll(() => probe.events.slice(start).some((e) => e.event === 'key' && e.keycode === 38), { what: `the key a down on the host${context()}` });
  await host.kill();
  xdo(x.display, ['keyup', '38']);
  assert.ok((await probe.keys()).includes(38), 'the key stays down with its host gone');
  host = await coreHost({ url: server.url, display: hostX.display, dataDir: host.dataDir });
  assert.equal((await probe.keys()).includes(38), false, `the key let go${context()}`);
});

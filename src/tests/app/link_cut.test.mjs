// A session between two instances on two computers of their own (the two
// network namespaces of tests/support/link_rig.mjs, a shaped cable between
// them) whose link is cut while the viewer holds a key: the host lets the key
// go during the silence, the viewer marks its frozen picture interrupted, and
// the session goes on once the link is back.
//
// Needs root, vde2 and nftables; without them it is skipped with the reason.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { TEXTS } from '../../../web/assets/texts.js';
import { startDisplay, startSignalServer, launchPair, xProbe, poll } from '../../../tests/app/harness.mjs';
import { startRig, rigAvailable } from '../../../tests/support/link_rig.mjs';

const en = TEXTS.en;
const PASSWORD = 'link cut password 1';
const available = rigAvailable();
const skip = available === true ? false : available;

let server, hostX, viewerX, rig, pair, probe, viewer;

before(async () => {
  if (skip) return;
  server = await startSignalServer();
  hostX = await startDisplay({ wm: true, size: '1280x720x24' });
  viewerX = await startDisplay({ wm: true, size: '1280x800x24' });
  rig = await startRig({ delay: 10, jitter: 1 });
  pair = await launchPair({ server, hostDisplay: hostX.display, viewerDisplay: viewerX.display, rig });
  probe = await xProbe(hostX.display);
  const push = probe.events.push.bind(probe.events);
  probe.events.push = (...events) => push(...events.map((e) => ({ ...e, at: Date.now() })));
  await pair.hostMain.call('set_password', { password: PASSWORD });
});

after(async () => {
  await probe?.stop();
  await pair?.stop();
  await rig?.stop();
  await server?.stop();
  await hostX?.stop();
  await viewerX?.stop();
});

const xdo = (args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: viewerX.display } }).toString().trim();
const context = () => `\nhost log:\n${pair.host.logFile().slice(-2000)}\nviewer log:\n${pair.viewer.logFile().slice(-2000)}`;
const stateText = () => viewer.evaluate(() => document.querySelector('#tb-state')?.textContent ?? null);
const untilState = (key, timeout = 30000) => poll(async () => (await stateText()) === en[key], { timeout, what: `the viewer showing "${en[key]}"${context()}` });
// the key a's presses and releases on the host, each with the time it came
const keyA = () => probe.events.filter((e) => (e.event === 'key' || e.event === 'keyup') && e.keysym === 'a');
const presses = () => keyA().filter((e) => e.event === 'key').length;

test('a held key is let go on the host while the link is cut; the viewer marks the picture interrupted', { skip }, async () => {
  await pair.viewerMain.call('open_viewer', { target: pair.hostId, password: PASSWORD });
  viewer = await poll(() => pair.viewer.pages().find((p) => p.url().includes('/viewer.html?')), { what: 'the viewer window' });
  await untilState('st.connected');
  await probe.window(100, 100, 600, 400);
  await viewer.bringToFront();
  await viewer.focus('#stage');
  // held on the viewer's keyboard, so that the page's auto-repeat runs: each
  // of its key-downs is a press on the host
  const windowId = await poll(() => xdo(['search', '--onlyvisible', '--name', 'Orvane']).split('\n').filter(Boolean).at(-1) || null,
    { what: 'the viewer window on its display' });
  xdo(['windowactivate', '--sync', windowId]);
  xdo(['keydown', '38']);
  await poll(() => presses() >= 3, { what: `the key a down and repeating on the host${context()}` });

  await rig.cut(true);
  const cutAt = Date.now();
  await untilState('st.interrupted');
  const interruptedAt = Date.now();
  assert.equal(await viewer.evaluate(() => document.querySelector('#overlay').hidden), false);
  // (each repeat reaches the host as a release and a press: the let-go is the
  // last release, which the host's silence watch makes whether the viewer
  // marks the picture before or after it)
  await poll(() => keyA().at(-1)?.event === 'keyup', { timeout: 10000, what: 'the host letting the key a go during the cut' }).catch(() => {});
  // the figures for the record: when the host let the key go for good, when the viewer said so
  const last = keyA().at(-1);
  console.log(`link cut: the key a let go on the host after ${last.at - cutAt} ms (${presses()} presses), the picture marked interrupted after ${interruptedAt - cutAt} ms`);
  // the host's part, checked once the session has come back: let go during
  // the cut, and no press after that (neither the X server's auto-repeat nor
  // the page's repeats of that hold)
  const letGo = keyA().length;
  const hostHeld = { last: last.event };

  const restoredAt = Date.now();
  await rig.cut(false);
  await untilState('st.connected', 60000);
  // (the key is still held: the page repeats it in the session that follows)
  const duringCut = keyA().slice(letGo).filter((e) => e.at < restoredAt);
  xdo(['keyup', '38']);
  await viewer.keyboard.type('b');
  await poll(() => probe.events.some((e) => e.event === 'key' && e.keysym === 'b'), { what: `input after the link came back${context()}` });
  assert.deepEqual(hostHeld, { last: 'keyup' }, 'the key let go during the cut');
  assert.deepEqual(duringCut, [], 'nothing after the let-go while the link was cut');
});

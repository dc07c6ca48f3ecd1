// The host's memory over many sessions one after another, run by hand:
//
//   VXR_APP=build/vexlin-remote node bench/session_memory.mjs [--sessions 40] [--seconds 10] [--host PATH] [--linger S]
//
// A viewer instance of the application connects to a host with the host's
// unattended password, watches the video for --seconds while it moves the
// pointer and types on the host's screen and the host's clipboard changes
// once, then ends the session from its window; after each session the
// host's resident memory (and its anonymous part) is read from
// /proc/<pid>/smaps_rollup once the host has reported the session's end and
// a second has passed. The host is the core host program (tests/support
// host_main.cpp: the application's host without its windows; --host to give
// another build's), the viewer the application of VXR_APP. One line per
// session (with the host's threads and descriptors), then the growth from
// after the first session to after the last.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { bridge, launchApp, poll, sleep, startDisplay, startSignalServer, tempDir } from '../tests/app/harness.mjs';
import { TEST_HOST, coreHost, xClipboard } from '../tests/app/fixtures.mjs';

const args = process.argv.slice(2);
const opt = { sessions: 40, seconds: 10, host: TEST_HOST, linger: 0 };
for (let i = 0; i < args.length; i += 1) {
  const a = args[i];
  if (a === '--sessions') opt.sessions = Number(args[++i]);
  else if (a === '--seconds') opt.seconds = Number(args[++i]);
  else if (a === '--host') opt.host = args[++i];
  else if (a === '--linger') opt.linger = Number(args[++i]);
  else opt.bad = true;
}
if (opt.bad || !(opt.sessions >= 2) || !(opt.seconds >= 1)) {
  console.error('usage: session_memory.mjs [--sessions N>=2] [--seconds S] [--host PATH] [--linger S]');
  process.exit(2);
}

const PASSWORD = 'memory bench 1';
const mb = (bytes) => Math.round(bytes / 1024 / 1024 * 10) / 10;
const rollup = (pid) => {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (k) => Number(text.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0) * 1024;
  return { rss: kb('Rss'), anon: kb('Anonymous') };
};
const threads = (pid) => fs.readdirSync(`/proc/${pid}/task`).length;
const fds = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

async function viewerInstance(server, display) {
  const dataDir = tempDir('vxr-mem-viewer-');
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
    device_id: null, device_key: crypto.randomBytes(32).toString('hex'), name: 'Memory viewer', signal_url: server.url,
  }));
  const app = await launchApp({ display, dataDir, opener: true });
  const main = await bridge(await app.page('vxr://localhost/index.html'));
  await poll(async () => (await main.call('get_status')).state === 'online', { timeout: 30000, what: 'the viewer online' });
  return { app, main };
}

// The core host and the viewer instance; `started()` and `ended(session)`
// wait for the host's reports.
async function hostInstance(server, hostX, viewerX) {
  if (!fs.existsSync(opt.host)) throw new Error(`no host program ${opt.host}`);
  const host = await coreHost({ url: server.url, display: hostX.display, name: 'Memory host', password: PASSWORD, program: opt.host });
  const viewer = await viewerInstance(server, viewerX.display);
  const ended = (session) => host.next((e) => e.event === 'ended' && e.session === session, 'the session ended', 30000);
  const started = () => host.next((e) => e.event === 'started', 'the session started', 60000);
  return { pid: host.pid, id: host.id, viewer, ended, started, stop: async () => { await viewer.app.stop(); await host.stop(); } };
}

async function oneSession(h, clip, k) {
  const known = new Set(h.viewer.app.pages());
  await h.viewer.main.call('open_viewer', { target: h.id, password: PASSWORD });
  const page = await poll(() => h.viewer.app.pages().find((p) => p.url().includes('/viewer.html?') && !known.has(p)),
    { what: 'the viewer window' });
  const started = await h.started();
  await poll(() => page.evaluate(() => (document.querySelector('video')?.videoWidth ?? 0) > 0), { timeout: 60000, what: 'the video' });
  const box = await page.locator('video').boundingBox();
  const until = Date.now() + opt.seconds * 1000;
  let step = 0;
  while (Date.now() < until) {
    step += 1;
    if (box) await page.mouse.move(box.x + box.width * (0.2 + 0.6 * ((step * 7) % 10) / 10), box.y + box.height * 0.6);
    if (step % 10 === 0) await page.keyboard.press('KeyA').catch(() => {});
    if (step === 20) await clip.write(`memory bench ${k}`);
    await sleep(100);
  }
  await page.click('#btn-end', { noWaitAfter: true, timeout: 5000 }).catch(() => {});
  await poll(() => page.isClosed(), { timeout: 10000, what: 'the viewer window closed' }).catch(() => {});
  await h.ended(started.session);
  await sleep(1000);
}

const server = await startSignalServer();
const hostX = await startDisplay({ wm: true, size: '1280x720x24' });
const viewerX = await startDisplay({ wm: true, size: '1600x900x24' });
const clip = xClipboard(hostX.display);
let h;
try {
  h = await hostInstance(server, hostX, viewerX);
  const start = rollup(h.pid);
  console.log(`host pid ${h.pid} (${opt.host}): start rss ${mb(start.rss)} MB anon ${mb(start.anon)} MB`);
  let first = null;
  let last = null;
  for (let k = 1; k <= opt.sessions; k += 1) {
    await oneSession(h, clip, k);
    last = rollup(h.pid);
    first ??= last;
    console.log(JSON.stringify({ session: k, rss_mb: mb(last.rss), anon_mb: mb(last.anon), threads: threads(h.pid), fds: fds(h.pid) }));
  }
  const n = opt.sessions - 1;
  console.log(`after session 1: rss ${mb(first.rss)} MB anon ${mb(first.anon)} MB; after session ${opt.sessions}: rss ${mb(last.rss)} MB anon ${mb(last.anon)} MB; `
    + `growth ${mb(last.rss - first.rss)} MB (${mb((last.rss - first.rss) / n)} MB a session), anon ${mb(last.anon - first.anon)} MB`);
  // Time to look at the host (gdb, /proc) before it ends.
  if (opt.linger > 0) await sleep(opt.linger * 1000);
} finally {
  await h?.stop();
  await server.stop();
  await hostX.stop();
  await viewerX.stop();
}

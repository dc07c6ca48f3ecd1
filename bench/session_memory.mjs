// The host's memory over many sessions one after another, run by hand:
//
//   VXR_APP=build/vexlin-remote node bench/session_memory.mjs [--sessions 40] [--seconds 10] [--host PATH] [--linger S]
//     [--app-host [--host-wrap 'heaptrack -o /tmp/host'] [--host-env 'K=V ...'] [--kill-at-end]]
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
// --app-host makes the host a second instance of the application (VXR_APP,
// or --host PATH for another build's), its unattended password set from its
// main window; a session's start and end are its main window's host events
// and the end also waits for its session window to close. --host-wrap runs
// that host under a tool (the words before the program, e.g. heaptrack);
// its memory is then read from the application's own process beneath the
// tool; --host-env adds variables to its environment (allocator tunables). --kill-at-end ends the host with SIGKILL after the last session, so
// a heap profiler's "leaked" figure is what the host held at that moment
// (the difference of two such runs of different lengths is what grows).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { APP, bridge, launchApp, poll, sleep, startDisplay, startSignalServer, tempDir } from '../tests/app/harness.mjs';
import { TEST_HOST, coreHost, xClipboard } from '../tests/app/fixtures.mjs';

const args = process.argv.slice(2);
const opt = { sessions: 40, seconds: 10, host: null, linger: 0, appHost: false, wrap: [], killAtEnd: false };
for (let i = 0; i < args.length; i += 1) {
  const a = args[i];
  if (a === '--sessions') opt.sessions = Number(args[++i]);
  else if (a === '--seconds') opt.seconds = Number(args[++i]);
  else if (a === '--host') opt.host = args[++i];
  else if (a === '--linger') opt.linger = Number(args[++i]);
  else if (a === '--app-host') opt.appHost = true;
  else if (a === '--host-wrap') opt.wrap = args[++i].split(/\s+/).filter(Boolean);
  else if (a === '--kill-at-end') opt.killAtEnd = true;
  else if (a === '--host-env') opt.hostEnv = Object.fromEntries(args[++i].split(/\s+/).filter(Boolean).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
  else opt.bad = true;
}
if (opt.bad || !(opt.sessions >= 2) || !(opt.seconds >= 1) || ((opt.wrap.length || opt.hostEnv) && !opt.appHost)) {
  console.error('usage: session_memory.mjs [--sessions N>=2] [--seconds S] [--host PATH] [--linger S] [--app-host [--host-wrap CMD] [--kill-at-end]]');
  process.exit(2);
}
opt.host ??= opt.appHost ? APP : TEST_HOST;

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

const childPids = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
  } catch { return []; }
};
// The process running `program` at or beneath `pid` (beneath a wrapping tool).
const programPid = (pid, program) => {
  const want = fs.realpathSync(program);
  const todo = [pid];
  while (todo.length) {
    const p = todo.shift();
    try { if (fs.realpathSync(`/proc/${p}/exe`) === want) return p; } catch { /* gone */ }
    todo.push(...childPids(p));
  }
  return null;
};

// An application instance as the host: its main window's bridge gives the
// unattended password and reports the sessions as host events.
async function appHostInstance(server, hostX, viewerX) {
  const dataDir = tempDir('vxr-mem-host-');
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
    device_id: null, device_key: crypto.randomBytes(32).toString('hex'), name: 'Memory host', signal_url: server.url,
  }));
  const program = opt.wrap.length ? opt.wrap[0] : opt.host;
  const app = await launchApp({ display: hostX.display, dataDir, env: opt.hostEnv ?? {}, app: program, args: opt.wrap.length ? [...opt.wrap.slice(1), opt.host] : [] });
  const main = await bridge(await app.page('vxr://localhost/index.html', 120000));
  const status = await poll(async () => {
    const s = await main.call('get_status');
    return s.state === 'online' && s;
  }, { timeout: 60000, what: 'the host online' });
  await main.call('set_password', { password: PASSWORD });
  const pid = await poll(() => programPid(app.proc.pid, opt.host), { what: 'the host process' });
  const viewer = await viewerInstance(server, viewerX.display);
  const taken = new Set();
  const next = (type, pred, what, timeout) => poll(async () => {
    const events = await main.events();
    const i = events.findIndex((e, k) => !taken.has(k) && e.name === 'host-event' && e.payload?.type === type && pred(e.payload));
    if (i < 0) return null;
    taken.add(i);
    return events[i].payload;
  }, { timeout, interval: 200, what });
  const known = new Set();
  const started = async () => {
    const e = await next('session_started', () => true, 'the session started', 60000);
    const window = await poll(() => app.pages().find((p) => !known.has(p) && !p.url().includes('/index.html')), { what: 'the session window' }).catch(() => null);
    if (window) known.add(window);
    e.window = window;
    return e;
  };
  let last = null;
  const ended = async (session) => {
    await next('session_ended', (e) => e.session === session, 'the session ended', 30000);
    if (last?.window) await poll(() => last.window.isClosed(), { timeout: 15000, what: 'the session window closed' }).catch(() => {});
  };
  return {
    pid, id: status.id, viewer, ended,
    started: async () => (last = await started()),
    stop: async () => {
      await viewer.app.stop();
      if (opt.killAtEnd) {
        await app.disconnect();
        process.kill(pid, 'SIGKILL');
        await Promise.race([app.exited, sleep(60000)]);
        return;
      }
      // Beneath a tool, the application ends first, then the tool by itself.
      if (pid !== app.proc.pid) {
        await app.disconnect();
        process.kill(pid, 'SIGTERM');
        await Promise.race([app.exited, sleep(120000)]);
      }
      await app.stop();
    },
  };
}

// The core host and the viewer instance; `started()` and `ended(session)`
// wait for the host's reports.
async function hostInstance(server, hostX, viewerX) {
  if (!fs.existsSync(opt.host)) throw new Error(`no host program ${opt.host}`);
  if (opt.appHost) return appHostInstance(server, hostX, viewerX);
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

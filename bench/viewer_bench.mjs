// The viewer side of a session between two real application instances
// (tests/app/harness.mjs pair mode, loopback signalling server), run by hand
// as root (the browser-viewer comparison enters a network namespace):
//
//   VXR_APP=build/vexlin-remote node bench/viewer_bench.mjs [--runs 3] [--frames 150] [--sizes 1280x720,1920x1080] [--no-session-bench] [--host-log]
//
// For each host screen size and run, the viewer instance connects with the
// host's unattended password and measures in its viewer window:
//   - offer -> first frame shown: from the page's offer (its local
//     description set) to the first requestVideoFrameCallback of the video
//     element, with the host's own stages from its log (offer taken, WebRTC
//     connected, admitted, encoder made) beside it;
//   - frame latency: a frame counter drawn on the host screen at 30 fps by
//     the X probe (16 blocks, tests/viewer's layout) and read back from every
//     shown frame; the wall clock of drawing against the first frame showing
//     the value (the same machine's clock), median and p95, and the share of
//     values never shown;
//   - memory during the session: PSS of the viewer instance's renderers (all
//     of them, and their growth since before the window opened: the viewer
//     window's share) and the growth of its application process.
// After the runs of a size, bench/session_bench (the headless browser viewer
// against a bare session engine) runs the same number of sessions at the same
// size and counter rate, and its figures are printed beside.
// Prints one JSON line per run and a summary per size.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { APP, startDisplay, startSignalServer, launchPair, xProbe, poll, sleep } from '../tests/app/harness.mjs';

const args = process.argv.slice(2);
const opt = { runs: 3, frames: 150, sizes: [[1280, 720], [1920, 1080]], sessionBench: true };
for (let i = 0; i < args.length; i += 1) {
  const a = args[i];
  if (a === '--runs') opt.runs = Number(args[++i]);
  else if (a === '--frames') opt.frames = Number(args[++i]);
  else if (a === '--sizes') opt.sizes = args[++i].split(',').map((s) => s.split('x').map(Number));
  else if (a === '--no-session-bench') opt.sessionBench = false;
  else if (a === '--host-log') opt.hostLog = true;
  else if (/^\d+$/.test(a)) opt.runs = Number(a);
  else {
    console.error(`unknown argument ${a}`);
    process.exit(2);
  }
}
if (!(opt.runs >= 1) || !(opt.frames >= 10) || opt.sizes.some(([w, h]) => !(w >= 64 && h >= 64))) {
  console.error('usage: viewer_bench.mjs [--runs N] [--frames N>=10] [--sizes WxH,...] [--no-session-bench]');
  process.exit(2);
}
const SESSION_BENCH = path.join(path.dirname(APP), 'bench/session_bench');
const PASSWORD = 'bench password 1';
const FRAME_MS = 1000 / 30;

const pss = (pid) => {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) * 1024 : 0;
  } catch { return 0; }
};
const children = (pid) => {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(d));
    } catch { /* gone */ }
  }
  return out;
};
const descendants = (pid) => children(pid).flatMap((c) => [c, ...descendants(c)]);
const renderers = (pid) => descendants(pid).filter((p) => {
  try { return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('--type=renderer'); } catch { return false; }
});
// Nearest rank.
const quantile = (xs, q) => {
  const s = xs.filter((x) => x !== null && x !== undefined).sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))] : null;
};
const mb = (b) => Math.round(b / 1048576);
const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

// Epoch ms of the first line at or after `since` matching re in the log.
const logTime = (text, re, since) => {
  for (const line of text.split('\n')) {
    if (!re.test(line)) continue;
    const t = Number(line.split(' ')[0]) * 1000;
    if (t >= since) return t;
  }
  return null;
};

// Put into a viewer window as soon as it appears: notes when its offer is
// ready and installs the frame callback on its video element once the stream
// is attached, so the first shown frame is not missed; reads the counter from
// each shown frame once asked. `late` says what had happened before it ran
// (an offer made, a stream attached): then that figure is not taken.
function pageProbe() {
  if (window.__bench) return window.__bench.late;
  const b = { offer: null, first: null, frames: 0, counter: null, late: {} };
  window.__bench = b;
  const setLocal = RTCPeerConnection.prototype.setLocalDescription;
  RTCPeerConnection.prototype.setLocalDescription = async function (...a) {
    const r = await setLocal.apply(this, a);
    if (this.localDescription?.type === 'offer' && b.offer === null) b.offer = Date.now();
    return r;
  };
  const BITS = 16, CELL = 10;
  let g = null;
  const read = (v, meta) => {
    const c = b.counter;
    const w = meta.width || v.videoWidth, h = meta.height || v.videoHeight;
    if (!c || !w || !h) return;
    if (!g) {
      const canvas = document.createElement('canvas');
      canvas.width = BITS * CELL;
      canvas.height = 2 * CELL;
      g = canvas.getContext('2d', { willReadFrequently: true });
    }
    const at = Date.now();
    c.size = `${w}x${h}`;
    const cw = BITS * CELL, ch = 2 * CELL;
    g.drawImage(v, 0, 0, w, h / 5, 0, 0, cw, ch);
    const px = g.getImageData(0, 0, cw, ch).data;
    const bright = (col, row) => {
      let sum = 0;
      for (let dy = 3; dy < 7; dy += 1)
        for (let dx = 3; dx < 7; dx += 1) {
          const i = ((row * CELL + dy) * cw + col * CELL + dx) * 4;
          sum += px[i] + px[i + 1] + px[i + 2];
        }
      return sum / 48 > 128;
    };
    let value = 0;
    for (let bit = 0; bit < BITS; bit += 1) {
      const on = bright(bit, 0);
      if (on === bright(bit, 1)) { c.unreadable += 1; return; }
      value = value * 2 + (on ? 1 : 0);
    }
    if (!(value in c.seen)) c.seen[value] = at;
  };
  const watch = (v) => {
    if (v.__benchWatched) return;
    v.__benchWatched = true;
    const onFrame = (_now, meta) => {
      b.frames += 1;
      if (b.first === null) b.first = Date.now();
      try { read(v, meta); } catch { /* a frame the canvas cannot take */ }
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  };
  const desc = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'srcObject');
  Object.defineProperty(HTMLMediaElement.prototype, 'srcObject', {
    configurable: true,
    get() { return desc.get.call(this); },
    set(s) {
      desc.set.call(this, s);
      if (s && this instanceof HTMLVideoElement) watch(this);
    },
  });
  const v = document.querySelector('#video');
  if (v?.srcObject) {
    b.late.stream = true;
    if (v.videoWidth > 0) b.late.frame = true;
    watch(v);
  }
  return b.late;
}

async function oneRun(pair, probe, w, h, run) {
  const appBefore = pss(pair.viewer.proc.pid);
  const rendBefore = renderers(pair.viewer.proc.pid).reduce((a, p) => a + pss(p), 0);
  const known = new Set(pair.viewer.pages());
  const since = Date.now();
  await pair.viewerMain.call('open_viewer', { target: pair.hostId, password: PASSWORD });
  const viewer = await poll(() => pair.viewer.pages().find((p) => p.url().includes('/viewer.html?') && !known.has(p)),
    { interval: 5, what: 'the viewer window' });
  const late = await poll(() => viewer.evaluate(pageProbe), { interval: 5, what: 'the probe in the viewer window' });
  const { offer, first } = await poll(() => viewer.evaluate(() => window.__bench.first !== null && window.__bench),
    { timeout: 30000, what: `the first frame\n${pair.host.logFile().slice(-1500)}` });
  const log = pair.host.logFile();
  const host = (re) => {
    const t = logTime(log, re, since);
    return t === null || offer === null ? null : Math.round(t - offer);
  };

  // The counter at 30 fps, each value drawn once the previous one is.
  await viewer.evaluate(() => { window.__bench.counter = { seen: {}, unreadable: 0, size: '' }; });
  await probe.counter(0, w, h);
  await sleep(300);
  const drawn = [];
  const start = Date.now();
  for (let k = 1; k <= opt.frames; k += 1) {
    const wait = start + k * FRAME_MS - Date.now();
    if (wait > 0) await sleep(wait);
    drawn[k] = (await probe.counter(k, w, h)).at;
  }
  await sleep(1000);
  const counter = await viewer.evaluate(() => window.__bench.counter);
  const latencies = [];
  let missing = 0;
  for (let k = 1; k <= opt.frames; k += 1) {
    if (k in counter.seen) latencies.push(counter.seen[k] - drawn[k]);
    else missing += 1;
  }

  const rend = renderers(pair.viewer.proc.pid).reduce((a, p) => a + pss(p), 0);
  const appDuring = pss(pair.viewer.proc.pid);
  const r = {
    size: `${w}x${h}`, run, decoded: counter.size, load: loadavg(),
    offer_to_first_frame_ms: offer === null || late.frame ? null : first - offer,
    probe_late: Object.keys(late).length ? late : undefined,
    // the host's stages, from the viewer's offer
    host_offer_taken_ms: host(/vxr_core::session: sesja \S+: H264 /),
    host_connected_ms: host(/vxr_core::session: sesja \S+: stan WebRTC connected/),
    host_admitted_ms: host(/vxr_core::host: sesja \S+ \(\d+\): autoryzowana/),
    host_encoder_ms: host(/vxr_core::pump: koder /),
    latency_median_ms: quantile(latencies, 0.5), latency_p95_ms: quantile(latencies, 0.95),
    values_missing: missing, values: opt.frames, unreadable: counter.unreadable,
    renderers_pss_mb: mb(rend), renderers_growth_mb: mb(rend - rendBefore), app_pss_growth_mb: mb(appDuring - appBefore), app_pss_mb: mb(appDuring),
  };
  console.log(JSON.stringify(r));
  if (opt.hostLog) {
    const lines = log.split('\n').filter((l) => Number(l.split(' ')[0]) * 1000 >= since);
    console.error(lines.map((l) => `  host: ${Math.round(Number(l.split(' ')[0]) * 1000 - (offer ?? since))} ms ${l.slice(l.indexOf(' ') + 1, 200)}`).join('\n'));
  }
  await viewer.click('#btn-end', { noWaitAfter: true, timeout: 5000 }).catch(() => {});
  await poll(() => viewer.isClosed(), { timeout: 8000, what: 'the viewer window closed' }).catch(() => {});
  await sleep(1500);
  return r;
}

async function oneSize(w, h) {
  const server = await startSignalServer();
  const hostX = await startDisplay({ wm: true, size: `${w}x${h}x24` });
  const viewerX = await startDisplay({ wm: true, size: '1920x1080x24' });
  const pair = await launchPair({ server, hostDisplay: hostX.display, viewerDisplay: viewerX.display });
  const probe = await xProbe(hostX.display);
  const results = [];
  try {
    await pair.hostMain.call('set_password', { password: PASSWORD });
    for (let run = 1; run <= opt.runs; run += 1) results.push(await oneRun(pair, probe, w, h, run));
  } finally {
    await probe.stop();
    await pair.stop();
    await server.stop();
    await hostX.stop();
    await viewerX.stop();
  }
  return results;
}

// The browser viewer against a bare session engine at the same size and
// counter rate; its summary lines.
function sessionBench(w, h) {
  if (!opt.sessionBench) return null;
  if (!fs.existsSync(SESSION_BENCH)) return [`(no ${SESSION_BENCH})`];
  const p = spawnSync(SESSION_BENCH, ['--runs', String(opt.runs), '--frames', String(opt.frames), '--interval-ms', '33', '--sizes', `${w}x${h}`],
    { encoding: 'utf8', timeout: 600000 });
  const lines = (p.stdout ?? '').split('\n');
  if (p.status !== 0) lines.push(`(session_bench exit ${p.status}: ${(p.stderr ?? '').trim().slice(-500)})`);
  return lines.filter((l) => /offer -> first decoded|offer -> answer|first unit to the stack|frame latency|never shown|exit/.test(l)).map((l) => l.trim());
}

console.log(`viewer bench: ${opt.runs} runs x ${opt.frames} counter values at 30 fps; load ${loadavg()}`);
const summaries = [];
for (const [w, h] of opt.sizes) {
  const rs = await oneSize(w, h);
  const med = (k) => quantile(rs.map((r) => r[k]), 0.5);
  const missing = rs.reduce((a, r) => a + r.values_missing, 0);
  const line = `${w}x${h} (decoded ${rs.at(-1)?.decoded}): offer->first frame shown ${med('offer_to_first_frame_ms')} ms `
    + `(host: offer taken ${med('host_offer_taken_ms')}, connected ${med('host_connected_ms')}, admitted ${med('host_admitted_ms')}, encoder ${med('host_encoder_ms')}), `
    + `latency median ${med('latency_median_ms')} ms p95 ${med('latency_p95_ms')} ms, values never shown ${missing}/${rs.length * opt.frames} `
    + `(${((100 * missing) / (rs.length * opt.frames)).toFixed(1)}%), renderers ${med('renderers_pss_mb')} MB (growth ${med('renderers_growth_mb')} MB), app growth ${med('app_pss_growth_mb')} MB (medians of ${rs.length} runs)`;
  const beside = sessionBench(w, h);
  summaries.push([line, beside]);
  console.log(line);
  if (beside) for (const l of beside) console.log(`  session_bench: ${l}`);
}
console.log(`load at the end ${loadavg()}`);

// The viewer side of a session between two real application instances
// (tests/app/harness.mjs pair mode, loopback signalling server), run by hand
// as root (the browser-viewer comparison enters a network namespace):
//
//   VXR_APP=build/vexlin-remote node bench/viewer_bench.mjs [--runs 3] [--frames 150] [--sizes 1280x720,1920x1080] [--no-session-bench] [--no-backdrop] [--host-log]
//     [--load N] [--files MB (0: none)] [--no-video] [--readback frame|canvas|none] [--viewer-flags '<more web engine flags for the viewer instance>']
//     [--link delay=MS,jitter=MS,loss=PCT,cap=KBIT] [--file-mb MB [--idle-s S] [--file-way both|to-host|to-viewer] [--no-session-window]] [--motion S [--still-s S]]
//
// --link puts the two instances of the video runs on two computers of their
// own (tests/support/link_rig.mjs: two network namespaces, a shaped cable):
// delay one way, jitter, loss each way, a rate cap each way; the summary then
// gives the latency less the one-way delay and the keyframes the viewer
// asked for (PLI and FIR).
//
// For each host screen size and run, the viewer instance connects with the
// host's unattended password and measures in its viewer window:
//   - offer -> first frame shown: from the page's offer (its local
//     description set) to the first requestVideoFrameCallback of the video
//     element, with the host's own stages from its log (offer taken, WebRTC
//     connected, admitted, encoder made) and the page's (control channel
//     open, admission heard, stream set, the first picture's last packet and
//     its handing to the compositor) beside it;
//   - frame latency: a frame counter drawn on the host screen at 30 fps by
//     the X probe (16 blocks, tests/viewer's layout) and read back from every
//     shown frame; the wall clock of drawing against the first frame showing
//     the value (the same machine's clock), median and p95, and the share of
//     values never shown;
//   - a still screen: both instances' CPU (% of one core, all their
//     processes) and the pictures the viewer decoded per second, with the
//     host's session window on its screen (its live dot the only change)
//     and again after the counter with that window iconified;
//   - memory during the session: PSS of the viewer instance's renderers (all
//     of them, and their growth since before the window opened: the viewer
//     window's share) and the growth of its application process; in the JSON
//     line the growth of each kind of process (app, renderer, gpu-process...)
//     split into anonymous, file and shared memory.
// The counter is read from each shown frame by copying the top of its pixels
// out (WebCodecs VideoFrame, the default), or with --readback canvas by
// drawing the video into a small canvas and reading that back, as the
// browser viewer of session_bench does (in the web engine's software
// compositing that costs the renderer ~500 MB of shared memory at 1080p);
// --readback none reads
// nothing (no latency or values never shown then), to tell the bench's share
// of the memory.
// The latency is split by the frame callback's own times: drawn -> the
// picture's last packet in the page -> handed to the compositor -> the
// callback, and when the picture is expected on the screen after that. The
// JSON line also has the receiver's figures (decoder, jitter buffer and
// decode time per frame), the frames decoded, presented and called back
// while the counter ran (where values get lost on the viewer's side) with
// the page's rendering steps meanwhile, the values the bench itself left on
// the screen for less than a 60 fps capture interval (and how many of them
// were never shown), and
// the host's own (frames sent and captured per second, encode time, latency,
// the rate asked of the encoder and the one it made, QP) from its stats
// messages. --viewer-flags adds web engine flags to the
// viewer instance's (the harness gives --disable-gpu).
// After the runs of a size, bench/session_bench (the headless browser viewer
// against a bare session engine) runs the same number of sessions at the same
// size and counter rate, and its figures are printed beside (its runs, and
// its latency split into drawn -> unit to the stack -> last packet in the page
// -> compositor -> frame callback); it runs twice, on a black screen with the counter
// alone and with the host instance's screen of the first run (an xwd dump
// taken while its counter ran: the session window, the main window) put still
// under its counter, so that a gap left between the application and the bare
// engine is not what the picture shows but what changes on the application's
// screen or what the application does beside. --no-backdrop leaves the second
// out.
// Then file throughput, on a pair of its own with a 1280x720 host screen and
// a session the host accepted with the full profile: a file of --files MB
// viewer -> host (copied on the viewer's desktop, landing in the host's
// receive folder) and host -> viewer (copied on the host, saved from the
// viewer's chip once the host allows it), each beside the raw data-channel
// throughput between the same two peers in the same session's load: a page
// of the viewer instance and bench/dc_peer (the host's WebRTC stack with
// nothing but the channel), in 64 KiB pieces as both sides send a file (the
// page keeping at most 256 KiB buffered, as the viewer page does). Times are
// from the start (the viewer window focused with the file copied / the host
// allowing the copy / the first piece sent) to the last byte where it lands
// (the host's row done / the viewer's row done with the file on disk / the
// receiver's "end"). After each product transfer the five busiest threads
// of each instance (CPU ms per MiB) tell which one limits it.
// --file-mb MB (with --link) adds a file of that size each way over the
// shaped link with the picture's counter running throughout: the frame
// latency for --idle-s seconds (30) without a transfer, then during each
// transfer (with how often the senders' file pace changed), and the resident memory (VmRSS) of both instances' application
// processes and their web engine renderers sampled every second, as growth
// over the moment before the transfer (its peak, and from the transfer's
// first quarter to its end: what grows with the file), and how much of the
// viewer renderers' memory is the bench's own debugger connection keeping
// the page's raw file reads (below). --file-way to-host or to-viewer sends
// it one way only; --no-session-window iconifies the host's session window
// first (its transfer rows then cost the host's screen nothing).
// --motion S (with --link) adds the moving-screen load on a pair of its own
// at the last --sizes size: the counter alone, then S seconds of the whole
// screen changing under it, then a still screen, measured on the viewer's
// screen (bench/motion_link.mjs): frames reaching it a second, counter
// latency, what the host puts on the cable against the cap (retransmissions
// apart, with tcpdump) and the host's rate and QP each second.
// --load N runs N busy processes at normal priority (bench/load.mjs) beside
// the measured parts only: a size's runs once its pair is up, each
// session_bench invocation, the file runs. Every JSON line has N (load_procs)
// and the 1-minute load average at its time (load), every summary N and the
// median of its runs' load averages. VXR_APP may name another build's
// application: that build's session_bench, dc_peer and test servers beside it
// are used, so an older build is measured by this same script.
// Prints one JSON line per run and a summary per size and direction.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';
import { TEXTS } from '../web/assets/texts.js';
import { threadTimes, busiest } from './threads.mjs';
import { mb, pss, renderers, memoryByKind, memoryGrowth, instanceRss, debuggerKept, rssSampler, rssGrowth } from './proc_memory.mjs';
import { loadavg, schedGroups, withLoad } from './load.mjs';
import { APP, startDisplay, startSignalServer, launchPair, xProbe, poll, sleep } from '../tests/app/harness.mjs';
import { startRig } from '../tests/support/link_rig.mjs';
import { motionLinkBench } from './motion_link.mjs';

const args = process.argv.slice(2);
const opt = { runs: 3, frames: 150, sizes: [[1280, 720], [1920, 1080]], sessionBench: true, backdrop: true, filesMb: 64, video: true, readback: 'frame', load: 0 };
for (let i = 0; i < args.length; i += 1) {
  const a = args[i];
  if (a === '--runs') opt.runs = Number(args[++i]);
  else if (a === '--frames') opt.frames = Number(args[++i]);
  else if (a === '--sizes') opt.sizes = args[++i].split(',').map((s) => s.split('x').map(Number));
  else if (a === '--no-session-bench') opt.sessionBench = false;
  else if (a === '--no-backdrop') opt.backdrop = false;
  else if (a === '--host-log') opt.hostLog = true;
  else if (a === '--files') opt.filesMb = Number(args[++i]);
  else if (a === '--file-mb') opt.fileMb = Number(args[++i]);
  else if (a === '--idle-s') opt.idleS = Number(args[++i]);
  else if (a === '--file-way') opt.fileWay = args[++i];
  else if (a === '--motion') opt.motionS = Number(args[++i]);
  else if (a === '--still-s') opt.stillS = Number(args[++i]);
  else if (a === '--no-session-window') opt.noSessionWindow = true;
  else if (a === '--load') opt.load = Number(args[++i]);
  else if (a === '--no-video') opt.video = false;
  else if (a === '--readback') opt.readback = args[++i];
  else if (a === '--viewer-flags') opt.viewerFlags = args[++i];
  else if (a === '--link') {
    opt.link = Object.fromEntries(args[++i].split(',').map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
    if (Object.entries(opt.link).some(([k, v]) => !['delay', 'jitter', 'loss', 'cap'].includes(k) || !(v >= 0))) {
      console.error('--link takes delay=MS,jitter=MS,loss=PCT,cap=KBIT');
      process.exit(2);
    }
  }
  else if (a === '--viewer-env') opt.viewerEnv = Object.fromEntries(args[++i].split(/\s+/).filter(Boolean).map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
  else if (/^\d+$/.test(a)) opt.runs = Number(a);
  else {
    console.error(`unknown argument ${a}`);
    process.exit(2);
  }
}
if (!['frame', 'canvas', 'none'].includes(opt.readback) || !(opt.runs >= 1) || !(opt.frames >= 10) || opt.sizes.some(([w, h]) => !(w >= 64 && h >= 64)) || !(opt.filesMb >= 0) || !(Number.isInteger(opt.load) && opt.load >= 0)
  || (opt.fileMb !== undefined && !(opt.fileMb > 0 && opt.link)) || (opt.idleS !== undefined && !(opt.idleS >= 5))
  || (opt.motionS !== undefined && !(opt.motionS >= 10 && opt.link)) || (opt.stillS !== undefined && !(opt.stillS >= 3 && opt.motionS))
  || (opt.fileWay !== undefined && !(opt.fileMb && ['both', 'to-host', 'to-viewer'].includes(opt.fileWay)))) {
  console.error('usage: viewer_bench.mjs [--runs N] [--frames N>=10] [--sizes WxH,...] [--no-session-bench] [--no-backdrop] [--host-log] [--load N] [--files MB] [--no-video] [--readback frame|canvas|none] [--viewer-flags FLAGS] [--link ...] [--file-mb MB (with --link)] [--idle-s S] [--file-way both|to-host|to-viewer] [--no-session-window] [--motion S>=10 (with --link)] [--still-s S]');
  process.exit(2);
}
const SESSION_BENCH = path.join(path.dirname(APP), 'bench/session_bench');
const PASSWORD = 'bench password 1';
const FRAME_MS = 1000 / 30;
// A value on the screen for less than a 60 fps capture interval may never
// be captured, whatever the product does.
const BRIEF_MS = 1000 / 60;

// The viewer window's video receiver as the page's peer connection sees it.
async function receiverStats() {
  const pc = window.__bench.pc;
  if (!pc) return null;
  let r = null;
  const hints = pc.getReceivers().filter((x) => x.track?.kind === 'video').map((x) => [x.playoutDelayHint ?? null, x.jitterBufferTarget ?? null]);
  (await pc.getStats()).forEach((e) => {
    if (e.type !== 'inbound-rtp' || e.kind !== 'video') return;
    const per = (x) => (e.framesDecoded ? Math.round((1000 * x) / e.framesDecoded * 10) / 10 : null);
    r = {
      decoder: e.decoderImplementation, received: e.framesReceived, decoded: e.framesDecoded, dropped: e.framesDropped,
      jitter_buffer_ms: e.jitterBufferEmittedCount ? Math.round((1000 * e.jitterBufferDelay) / e.jitterBufferEmittedCount * 10) / 10 : null,
      decode_ms: per(e.totalDecodeTime ?? 0), hints, pli: e.pliCount ?? null, fir: e.firCount ?? null, nack: e.nackCount ?? null,
      jb_delay_ms: Math.round(1000 * (e.jitterBufferDelay ?? 0)), jb_emitted: e.jitterBufferEmittedCount ?? null,
    };
  });
  return r;
}
// Nearest rank.
const quantile = (xs, q) => {
  const s = xs.filter((x) => x !== null && x !== undefined).sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))] : null;
};
// The load beside a summary: N and the median of its runs' load averages.
const loadOf = (rows) => `load ${opt.load} (loadavg ${quantile(rows.map((r) => Number(r.load)), 0.5)})`;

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
  const b = { offer: null, first: null, frames: 0, counter: null, late: {}, ticks: 0, marks: {} };
  const mark = (name, at = Date.now()) => { if (b.marks[name] === undefined) b.marks[name] = at; };
  window.__bench = b;
  // The page's rendering steps (a video frame's callback runs in one; two
  // frames presented between two steps give one callback), counted once the
  // counter runs (before, the page asks for no steps of its own, as the
  // viewer page does not, so the idle CPU is the product's).
  let ticking = false;
  const tick = () => { b.ticks += 1; if (ticking) requestAnimationFrame(tick); };
  b.startTicks = () => { if (!ticking) { ticking = true; requestAnimationFrame(tick); } };
  b.stopTicks = () => { ticking = false; };
  const setLocal = RTCPeerConnection.prototype.setLocalDescription;
  RTCPeerConnection.prototype.setLocalDescription = async function (...a) {
    const r = await setLocal.apply(this, a);
    if (this.localDescription?.type === 'offer' && b.offer === null) {
      b.offer = Date.now();
      b.pc = this;
    }
    return r;
  };
  // The host's own figures as its stats messages carry them.
  b.hostStats = [];
  const makeChannel = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function (...a) {
    const ch = makeChannel.apply(this, a);
    if (a[0] === 'control') {
      ch.addEventListener('open', () => mark('control_open'));
      ch.addEventListener('message', (e) => {
        if (typeof e.data === 'string' && e.data.includes('"auth_ok"')) mark('auth_ok');
        if (typeof e.data !== 'string' || !b.counter || !e.data.includes('"stats"')) return;
        try {
          const m = JSON.parse(e.data);
          if (m.t === 'stats') b.hostStats.push({ ...m, at: Date.now() });
        } catch { /* not ours */ }
      });
    }
    return ch;
  };
  const BITS = 16, CELL = 10;
  let g = null;
  // The counter's two rows from a picture as brightness per block, either
  // drawn into a small canvas (as the browser viewer of session_bench reads
  // it) or copied straight out of the frame's pixels (WebCodecs), which costs
  // the page no conversion of the whole picture.
  const decode = (bright, at, meta) => {
    const c = b.counter;
    let value = 0;
    for (let bit = 0; bit < BITS; bit += 1) {
      const on = bright(bit, 0);
      if (on === bright(bit, 1)) { c.unreadable += 1; return; }
      value = value * 2 + (on ? 1 : 0);
    }
    if (value in c.seen && c.seen[value] <= at) return;
    // Beside the moment it shows: when the picture's last packet arrived, when
    // it went to the compositor and when it is expected on the screen.
    const wall = (t) => (t === undefined ? null : performance.timeOrigin + t);
    c.seen[value] = at;
    c.stages[value] = [wall(meta.receiveTime), wall(meta.presentationTime), wall(meta.expectedDisplayTime)];
  };
  let pixels = null;
  const readFrame = async (f, at, meta) => {
    try {
      const fw = f.visibleRect.width, fh = f.visibleRect.height;
      const rect = { x: f.visibleRect.x, y: f.visibleRect.y, width: fw, height: Math.max(2, Math.floor(fh / 10) * 2) };
      const size = f.allocationSize({ rect });
      if (!pixels || pixels.byteLength < size) pixels = new Uint8Array(size);
      const [plane] = await f.copyTo(pixels, { rect });
      // luma for the YUV formats, the first plane's first byte of three
      // colours for the RGB ones
      const rgb = /^(RGB|BGR)/.test(f.format);
      const bright = (col, row) => {
        let sum = 0, n = 0;
        const cellW = fw / BITS, cellH = rect.height / 2;
        for (let dy = 3; dy < 7; dy += 1)
          for (let dx = 3; dx < 7; dx += 1) {
            const x = Math.floor((col + dx / 10) * cellW), y = Math.floor((row + dy / 10) * cellH);
            const i = plane.offset + y * plane.stride + x * (rgb ? 4 : 1);
            sum += rgb ? (pixels[i] + pixels[i + 1] + pixels[i + 2]) / 3 : pixels[i];
            n += 1;
          }
        return sum / n > 128;
      };
      decode(bright, at, meta);
    } catch {
      b.counter.unreadable += 1;
    } finally {
      f.close();
    }
  };
  const read = (v, meta) => {
    const c = b.counter;
    const w = meta.width || v.videoWidth, h = meta.height || v.videoHeight;
    if (!c || !w || !h || c.readback === 'none') return;
    const at = Date.now();
    c.size = `${w}x${h}`;
    if (c.readback === 'frame') {
      let f = null;
      try { f = new VideoFrame(v); } catch { f = null; }
      if (f?.format) {
        readFrame(f, at, meta);
        return;
      }
      f?.close();
      c.canvasFallbacks = (c.canvasFallbacks ?? 0) + 1;
    }
    if (!g) {
      const canvas = document.createElement('canvas');
      canvas.width = BITS * CELL;
      canvas.height = 2 * CELL;
      g = canvas.getContext('2d', { willReadFrequently: true });
    }
    const cw = BITS * CELL, ch = 2 * CELL;
    g.drawImage(v, 0, 0, w, h / 5, 0, 0, cw, ch);
    const px = g.getImageData(0, 0, cw, ch).data;
    decode((col, row) => {
      let sum = 0;
      for (let dy = 3; dy < 7; dy += 1)
        for (let dx = 3; dx < 7; dx += 1) {
          const i = ((row * CELL + dy) * cw + col * CELL + dx) * 4;
          sum += px[i] + px[i + 1] + px[i + 2];
        }
      return sum / 48 > 128;
    }, at, meta);
  };
  const watch = (v) => {
    if (v.__benchWatched) return;
    v.__benchWatched = true;
    const onFrame = (_now, meta) => {
      b.frames += 1;
      b.presented = meta.presentedFrames;
      if (b.first === null) {
        b.first = Date.now();
        // the first picture's last packet in the page and its handing to the compositor
        if (meta.receiveTime !== undefined) mark('first_received', performance.timeOrigin + meta.receiveTime);
        mark('first_presented', performance.timeOrigin + meta.presentationTime);
      }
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
      if (s && this instanceof HTMLVideoElement) {
        mark('stream');
        watch(this);
      }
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

// Both instances' CPU (% of one core, all their processes) over `ms` with
// the host's screen still and the session open, and their busiest threads
// meanwhile (CPU ms per second).
// With the viewer window `page`, also the pictures it decoded per second
// meanwhile (each one the host captured, encoded and sent).
async function stillScreen(pair, ms, page = null) {
  const pids = [pair.viewer.proc.pid, pair.host.proc.pid];
  const sum = (m) => [...m.values()].reduce((a, v) => a + v, 0);
  const decoded = async () => (page ? (await page.evaluate(receiverStats))?.decoded ?? null : null);
  const d0 = await decoded();
  const before = pids.map((p) => threadTimes(p));
  const at = Date.now();
  await sleep(ms);
  const after = pids.map((p) => threadTimes(p));
  const s = (Date.now() - at) / 1000;
  const d1 = await decoded();
  const pct = (i) => Math.round((sum(after[i]) - sum(before[i])) / s / 10 * 10) / 10;
  return { viewer: pct(0), host: pct(1), viewerBusiest: busiest(before[0], after[0], s), hostBusiest: busiest(before[1], after[1], s), load: loadavg(),
    decodedPerS: d0 === null || d1 === null ? null : Math.round(((d1 - d0) / s) * 10) / 10 };
}

async function oneRun(pair, probe, w, h, run) {
  const appBefore = pss(pair.viewer.proc.pid);
  const rendBefore = renderers(pair.viewer.proc.pid).reduce((a, p) => a + pss(p), 0);
  const memBefore = memoryByKind(pair.viewer.proc.pid);
  const known = new Set(pair.viewer.pages());
  const since = Date.now();
  await pair.viewerMain.call('open_viewer', { target: pair.hostId, password: PASSWORD });
  const viewer = await poll(() => pair.viewer.pages().find((p) => p.url().includes('/viewer.html?') && !known.has(p)),
    { interval: 5, what: 'the viewer window' });
  const late = await poll(() => viewer.evaluate(pageProbe), { interval: 5, what: 'the probe in the viewer window' });
  const { offer, first, marks } = await poll(() => viewer.evaluate(() => window.__bench.first !== null && window.__bench),
    { timeout: 30000, what: `the first frame\n${pair.host.logFile().slice(-1500)}` });
  const log = pair.host.logFile();
  const host = (re) => {
    const t = logTime(log, re, since);
    return t === null || offer === null ? null : Math.round(t - offer);
  };

  // The viewer instance's CPU while the host's screen stands still (the
  // session open, nothing drawn) and later while the counter runs.
  const cpuNow = () => [...threadTimes(pair.viewer.proc.pid).values()].reduce((a, v) => a + v, 0);
  await sleep(500);
  const still = await stillScreen(pair, 5000, viewer);
  // The same with the page's script animating (a frame asked for in every
  // rendering step): how often the web engine renders then and what that
  // costs. A CSS animation runs in the renderer's compositor thread instead:
  // an unthrottled frame rate shows there (a session window's animation in
  // the host's CPU below), not here.
  const anim0 = cpuNow(), animAt0 = Date.now();
  const animSteps0 = await viewer.evaluate(() => { window.__bench.startTicks(); return window.__bench.ticks; });
  await sleep(3000);
  const animSteps = (await viewer.evaluate(() => { window.__bench.stopTicks(); return window.__bench.ticks; })) - animSteps0;
  const animCpu = (cpuNow() - anim0) / (Date.now() - animAt0) * 100;
  const animRate = animSteps / ((Date.now() - animAt0) / 1000);
  await sleep(300);
  // The counter at 30 fps, each value drawn once the previous one is.
  await viewer.evaluate((readback) => { window.__bench.counter = { seen: {}, stages: {}, unreadable: 0, size: '', readback }; window.__bench.startTicks(); }, opt.readback);
  await probe.counter(0, w, h);
  await sleep(300);
  // Frames through each stage while the counter runs: decoded, presented
  // (the compositor's count) and seen by the frame callback.
  const frameCounts = () => viewer.evaluate(async (stats) => {
    const rx = await (0, eval)(`(${stats})`)();
    return { decoded: rx?.decoded ?? null, presented: window.__bench.presented ?? null, callbacks: window.__bench.frames, page_frames: window.__bench.ticks };
  }, receiverStats.toString());
  const counts0 = await frameCounts();
  const busy0 = cpuNow(), busyAt0 = Date.now();
  const busyThreads0 = threadTimes(pair.viewer.proc.pid);
  const hostThreads0 = threadTimes(pair.host.proc.pid);
  const drawn = [];
  const start = Date.now();
  for (let k = 1; k <= opt.frames; k += 1) {
    const wait = start + k * FRAME_MS - Date.now();
    if (wait > 0) await sleep(wait);
    drawn[k] = (await probe.counter(k, w, h)).at;
  }
  const busyCpu = (cpuNow() - busy0) / (Date.now() - busyAt0) * 100;
  const busyBusiest = busiest(busyThreads0, threadTimes(pair.viewer.proc.pid), (Date.now() - busyAt0) / 1000);
  const hostThreads1 = threadTimes(pair.host.proc.pid);
  const hostCpu = ([...hostThreads1.values()].reduce((a, v) => a + v, 0) - [...hostThreads0.values()].reduce((a, v) => a + v, 0)) / (Date.now() - busyAt0) * 100;
  const hostBusiest = busiest(hostThreads0, hostThreads1, (Date.now() - busyAt0) / 1000);
  // The host's screen as it was while the counter ran, for session_bench.
  if (run === 1 && probe.backdrop) {
    const dump = spawnSync('xwd', ['-root', '-display', probe.display, '-out', probe.backdrop], { timeout: 10000 });
    if (dump.status !== 0) fs.rmSync(probe.backdrop, { force: true });
  }
  await sleep(1000);
  const counts1 = await frameCounts();
  const counter = await viewer.evaluate(() => window.__bench.counter);
  const hostStats = await viewer.evaluate(() => window.__bench.hostStats);
  const hostFigure = (k) => quantile(hostStats.map((m) => m[k]).filter((x) => typeof x === 'number'), 0.5);
  const receiver = await viewer.evaluate(receiverStats);
  const latencies = [];
  const stages = [[], [], [], []];
  let missing = 0;
  // Values the bench itself left on the screen for less than a 60 fps
  // capture interval (drawn late, the next one on time): such a value may
  // rightly be replaced before it is taken.
  const brief = (k) => k < opt.frames && drawn[k + 1] - drawn[k] < 1000 / 60;
  let short = 0, shortMissing = 0;
  for (let k = 1; k <= opt.frames; k += 1) {
    if (brief(k)) short += 1;
    if (!(k in counter.seen)) {
      missing += 1;
      if (brief(k)) shortMissing += 1;
      continue;
    }
    latencies.push(counter.seen[k] - drawn[k]);
    const [received, presented, expected] = counter.stages[k] ?? [];
    if (received === null || presented === null || expected === null) continue;
    stages[0].push(received - drawn[k]);
    stages[1].push(presented - received);
    stages[2].push(counter.seen[k] - presented);
    stages[3].push(expected - counter.seen[k]);
  }
  const stage = (xs) => (xs.length ? Math.round(quantile(xs, 0.5)) : null);

  // The still screen once more with the session window iconified: what the
  // window (its live dot) costs both instances, beside the figures above.
  let hidden = null;
  const iconified = await probe.iconify(TEXTS.en['active.window']).catch(() => null);
  if (iconified?.iconified > 0) {
    // the page's own rendering steps (asked for since the counter) stop first
    await viewer.evaluate(() => window.__bench.stopTicks());
    await sleep(1000);
    hidden = await stillScreen(pair, 5000, viewer);
  }

  const rend = renderers(pair.viewer.proc.pid).reduce((a, p) => a + pss(p), 0);
  const appDuring = pss(pair.viewer.proc.pid);
  const memDuring = memoryByKind(pair.viewer.proc.pid);
  const r = {
    size: `${w}x${h}`, run, decoded: counter.size, load_procs: opt.load, load: loadavg(),
    offer_to_first_frame_ms: offer === null || late.frame ? null : first - offer,
    probe_late: Object.keys(late).length ? late : undefined,
    // the host's stages, from the viewer's offer
    host_offer_taken_ms: host(/vxr_core::session: sesja \S+: H264 /),
    host_connected_ms: host(/vxr_core::session: sesja \S+: stan WebRTC connected/),
    host_admitted_ms: host(/vxr_core::host: sesja \S+ \(\d+\): autoryzowana/),
    host_encoder_ms: host(/vxr_core::pump: koder /),
    // the page's own stages from its offer: the control channel open, the
    // admission heard, the stream set on the video, the first picture's last
    // packet in the page and its handing to the compositor
    page_stages_ms: offer === null ? null : Object.fromEntries(Object.entries(marks ?? {}).map(([k, t]) => [k, Math.round(t - offer)])),
    latency_median_ms: quantile(latencies, 0.5), latency_p95_ms: quantile(latencies, 0.95),
    link: opt.link ?? null,
    latency_less_link_ms: opt.link && latencies.length ? quantile(latencies, 0.5) - (opt.link.delay ?? 0) : null,
    keyframes_asked: receiver ? (receiver.pli ?? 0) + (receiver.fir ?? 0) : null,
    // medians of the latency's stages: drawn -> the picture's last packet in
    // the page -> handed to the compositor -> the page's frame callback ->
    // expected on the screen
    drawn_to_received_ms: stage(stages[0]), received_to_compositor_ms: stage(stages[1]),
    compositor_to_callback_ms: stage(stages[2]), callback_to_display_ms: stage(stages[3]),
    receiver,
    // the viewer instance's CPU (% of one core, all its processes) with the
    // host's screen still and while the counter runs, and its busiest
    // threads meanwhile (CPU ms per second)
    viewer_cpu_idle_pct: still.viewer, viewer_cpu_counter_pct: Math.round(busyCpu),
    viewer_cpu_animating_pct: Math.round(animCpu), animating_steps_per_s: Math.round(animRate),
    viewer_busiest_idle: still.viewerBusiest, viewer_busiest_counter: busyBusiest,
    // the host instance's the same with its screen still and while the
    // counter runs
    host_cpu_idle_pct: still.host, host_busiest_idle: still.hostBusiest,
    host_cpu_counter_pct: Math.round(hostCpu), host_busiest_counter: hostBusiest, load_still: still.load,
    // pictures decoded per second on the still screen, and all of it again
    // with the session window iconified (null when it could not be)
    still_decoded_per_s: still.decodedPerS,
    viewer_cpu_idle_no_window_pct: hidden?.viewer ?? null, host_cpu_idle_no_window_pct: hidden?.host ?? null,
    still_decoded_per_s_no_window: hidden?.decodedPerS ?? null,
    viewer_busiest_idle_no_window: hidden?.viewerBusiest ?? null, host_busiest_idle_no_window: hidden?.hostBusiest ?? null,
    frames_during_counter: Object.fromEntries(Object.keys(counts1).map((k) => [k, counts1[k] === null || counts0[k] === null ? null : counts1[k] - counts0[k]])),
    // medians of the host's stats messages during the counter
    host: { fps: hostFigure('fps'), cap_fps: hostFigure('cap_fps'), enc_ms: hostFigure('enc_ms'), lat_ms: hostFigure('lat_ms'),
      target_kbps: Math.round(hostFigure('target_bitrate') / 1000), kbps: Math.round(hostFigure('bitrate') / 1000), qp: hostFigure('qp') },
    values_missing: opt.readback !== 'none' ? missing : null, values: opt.frames,
    values_brief: short, values_brief_missing: opt.readback !== 'none' ? shortMissing : null, unreadable: counter.unreadable, canvas_fallbacks: counter.canvasFallbacks ?? 0,
    renderers_pss_mb: mb(rend), renderers_growth_mb: mb(rend - rendBefore), app_pss_growth_mb: mb(appDuring - appBefore), app_pss_mb: mb(appDuring),
    memory: memoryGrowth(memBefore, memDuring),
  };
  console.log(JSON.stringify(r));
  if (opt.hostLog) {
    const lines = log.split('\n').filter((l) => Number(l.split(' ')[0]) * 1000 >= since);
    const at = (l) => Number(l.split(' ')[0]) * 1000;
    const viewerLines = pair.viewer.logFile().split('\n').filter((l) => at(l) >= since && at(l) <= first + 1000);
    const merged = [...lines.map((l) => ['host', l]), ...viewerLines.map((l) => ['viewer', l])].sort((x, y) => at(x[1]) - at(y[1]));
    console.error(merged.map(([who, l]) => `  ${who}: ${Math.round(at(l) - (offer ?? since))} ms ${l.slice(l.indexOf(' ') + 1, 200)}`).join('\n'));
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
  const viewerEnv = { ...(opt.viewerFlags ? { QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu ${opt.viewerFlags}` } : {}), ...(opt.viewerEnv ?? {}) };
  const rig = opt.link ? await startRig(opt.link) : null;
  const pair = await launchPair({ server, hostDisplay: hostX.display, viewerDisplay: viewerX.display, viewerEnv, rig });
  const probe = await xProbe(hostX.display);
  probe.display = hostX.display;
  probe.backdrop = opt.sessionBench && opt.backdrop ? path.join(os.tmpdir(), `viewer-bench-host-${process.pid}-${w}x${h}.xwd`) : null;
  const results = [];
  try {
    await pair.hostMain.call('set_password', { password: PASSWORD });
    await withLoad(opt.load, async () => {
      for (let run = 1; run <= opt.runs; run += 1) results.push(await oneRun(pair, probe, w, h, run));
    });
  } finally {
    await probe.stop();
    await pair.stop();
    await rig?.stop();
    await server.stop();
    await hostX.stop();
    await viewerX.stop();
  }
  return { results, backdrop: probe.backdrop && fs.existsSync(probe.backdrop) ? probe.backdrop : null };
}

// The browser viewer against a bare session engine at the same size and
// counter rate under the same load: its own --load (around its runs only),
// or for an older session_bench without one this bench's load around the
// whole program; its summary lines and the load.
let sessionBenchLoads = null;
async function sessionBench(w, h, backdrop = null) {
  if (!opt.sessionBench) return null;
  if (!fs.existsSync(SESSION_BENCH)) return [`(no ${SESSION_BENCH})`];
  sessionBenchLoads ??= (spawnSync(SESSION_BENCH, ['--load'], { encoding: 'utf8', timeout: 10000 }).stderr ?? '').includes('--load N');
  const own = sessionBenchLoads && opt.load > 0;
  let load = null;
  const p = await withLoad(own ? 0 : opt.load, async () => {
    const out = spawnSync(SESSION_BENCH, [...(own ? ['--load', String(opt.load)] : []), '--runs', String(opt.runs), '--frames', String(opt.frames), '--interval-ms', '33', '--sizes', `${w}x${h}`,
    ...(backdrop ? ['--backdrop', backdrop] : [])], { encoding: 'utf8', timeout: 600000 });
    load = loadavg();
    return out;
  });
  const lines = (p.stdout ?? '').split('\n');
  if (p.status !== 0) lines.push(`(session_bench exit ${p.status}: ${(p.stderr ?? '').trim().slice(-500)})`);
  return [...lines.filter((l) => /offer -> first decoded|offer -> answer|first unit to the stack|frame latency|drawn -> unit|last packet in the page|handed to the compositor|frame callback|receiver:|never shown|exit/.test(l)).map((l) => l.trim()),
    `load ${opt.load}${own ? ' (its own)' : ''} (loadavg ${load} at its end)`];
}

// ---- file throughput ----

const DC_PEER = path.join(path.dirname(APP), 'bench/dc_peer');
const en = TEXTS.en;
const PIECE = 65536;
const mbps = (bytes, ms) => (ms > 0 ? Math.round((bytes / 1048576 / (ms / 1000)) * 10) / 10 : null);
// A size as the session windows write it.
let fileTimeout = 120000;
const sizeText = (n) => (n >= 1e9 ? `${(n / 1e9).toFixed(1)} GB` : n >= 1e6 ? `${(n / 1e6).toFixed(1)} MB` : `${Math.ceil(n / 1000)} kB`);
const sha256File = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const uriPaths = (list) => (list ?? '').split(/\r?\n/).filter((l) => l && !l.startsWith('#'))
  .map((u) => decodeURIComponent(new URL(u).pathname));
const clipboardBytes = (display, type) => {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard', '-t', type], { env: { ...process.env, DISPLAY: display }, timeout: 3000, stdio: ['ignore', 'pipe', 'ignore'] });
  } catch { return null; }
};
function ownClipboard(display, value, type) {
  const p = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', type, '-i'], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'ignore', 'ignore'] });
  p.stdin.end(value);
  return { stop: () => { if (p.exitCode === null) p.kill(); } };
}
const text = (page, sel) => page.evaluate((q) => document.querySelector(q)?.textContent ?? null, sel);
const shown = (page, sel) => page.evaluate((q) => { const e = document.querySelector(q); return !!e && !e.hidden && e.offsetParent !== null; }, sel);

// The host's stack on the addresses the application would give it.
function dcPeer() {
  const loopbackOnly = !Object.values(os.networkInterfaces()).flat().some((a) => a && !a.internal);
  const proc = spawn(DC_PEER, loopbackOnly ? ['--local', '127.0.0.1'] : [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => {
    const m = JSON.parse(l);
    lines.push(m);
    for (const w of [...waiting]) if (w.pred(m)) { waiting.splice(waiting.indexOf(w), 1); w.resolve(m); }
  });
  return {
    lines,
    send: (m) => proc.stdin.write(`${JSON.stringify(m)}\n`),
    next: (pred, timeout = 60000) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`dc_peer: no answer (${JSON.stringify(lines.slice(-5))})`)), timeout);
      waiting.push({ pred, resolve: (m) => { clearTimeout(timer); resolve(m); } });
    }),
    stop: () => { proc.stdin.end(); return new Promise((r) => { if (proc.exitCode !== null) r(); else proc.once('exit', r); }); },
  };
}

// The raw channel: a page of the viewer instance offers to dc_peer.
async function rawChannel(page) {
  const dc = dcPeer();
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    pc.addTransceiver('video', { direction: 'recvonly' });
    const ch = pc.createDataChannel('bench', { ordered: true });
    ch.binaryType = 'arraybuffer';
    const b = { pc, ch, open: false, rx: 0, first: 0, got: [] };
    window.__raw = b;
    ch.onopen = () => { b.open = true; };
    ch.onmessage = (e) => {
      if (typeof e.data === 'string') {
        if (e.data === 'end') { b.got.push({ bytes: b.rx, first_ms: b.first, end_ms: Date.now() }); b.rx = 0; }
      } else {
        if (!b.rx) b.first = Date.now();
        b.rx += e.data.byteLength;
      }
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
      setTimeout(resolve, 3000);
    });
    return pc.localDescription.sdp;
  });
  const answered = dc.next((m) => m.answer || m.error);
  dc.send({ offer });
  const answer = await answered;
  if (answer.error) throw new Error(`dc_peer: ${answer.error}`);
  await page.evaluate((sdp) => window.__raw.pc.setRemoteDescription({ type: 'answer', sdp }), answer.answer);
  let fed = 0;
  const feed = async () => {
    const cands = dc.lines.filter((m) => m.candidate);
    for (; fed < cands.length; fed += 1) await page.evaluate((c) => window.__raw.pc.addIceCandidate(c).catch(() => {}), cands[fed].candidate);
  };
  await poll(async () => { await feed(); return page.evaluate(() => window.__raw.open); }, { timeout: 20000, what: `the raw channel open (${JSON.stringify(dc.lines.filter((m) => !m.candidate))})` });
  await poll(() => dc.lines.some((m) => m.open), { timeout: 5000, what: 'the raw channel at dc_peer' });
  return {
    // The page only sends: 64 KiB pieces, at most 256 KiB buffered.
    async toHost(total) {
      const got = dc.next((m) => m.received !== undefined || m.error, 300000);
      const start = await page.evaluate(async ([n, piece]) => {
        const ch = window.__raw.ch;
        const bytes = new Uint8Array(piece).fill(90);
        const at = Date.now();
        for (let sent = 0; sent < n;) {
          while (ch.bufferedAmount >= 4 * piece) {
            ch.bufferedAmountLowThreshold = piece;
            await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
          }
          const k = Math.min(piece, n - sent);
          ch.send(k === piece ? bytes : bytes.subarray(0, k));
          sent += k;
        }
        ch.send('end');
        return at;
      }, [total, PIECE]);
      const r = await got;
      if (r.error || r.received !== total) throw new Error(`raw to host: ${JSON.stringify(r)}`);
      return { ms: r.end_ms - start, setup_ms: Math.round(r.first_ms - start) };
    },
    // dc_peer only sends, as the host sends a file.
    async toViewer(total) {
      const before = await page.evaluate(() => window.__raw.got.length);
      const sent = dc.next((m) => m.sent !== undefined || m.error, 300000);
      dc.send({ send: total });
      const s = await sent;
      if (s.error) throw new Error(`raw to viewer: ${s.error}`);
      const r = await poll(() => page.evaluate((k) => window.__raw.got[k] ?? null, before), { interval: 10, timeout: 300000, what: 'the raw bytes at the page' });
      if (r.bytes !== total) throw new Error(`raw to viewer: ${JSON.stringify(r)}`);
      return { ms: r.end_ms - s.start_ms, setup_ms: Math.round(r.first_ms - s.start_ms) };
    },
    async stop() {
      await page.evaluate(() => { window.__raw?.pc.close(); delete window.__raw; }).catch(() => {});
      await dc.stop();
    },
  };
}

// A session the host accepts with the full profile (files both ways).
// `probe`: pageProbe put into the viewer window as soon as it appears.
async function fullSession(pair, probe = false) {
  const knownViewers = new Set(pair.viewer.pages());
  const knownSessions = new Set(pair.host.pages());
  await pair.viewerMain.call('open_viewer', { target: pair.hostId });
  const viewer = await poll(() => pair.viewer.pages().find((p) => p.url().includes('/viewer.html?') && !knownViewers.has(p)), { what: 'the viewer window' });
  if (probe) await poll(() => viewer.evaluate(pageProbe).then(() => true), { interval: 5, what: 'the probe in the viewer window' });
  const win = await poll(() => pair.host.pages().find((p) => p.url().includes('/accept.html?session=') && !knownSessions.has(p)), { timeout: 20000, what: 'the session window' });
  await poll(() => shown(win, '#incoming'), { what: 'the request' });
  if (await shown(win, '#scam')) {
    await poll(async () => !/\(\d\)$/.test(await text(win, '#accept')), { timeout: 10000, what: 'the countdown' });
    await win.click('#scam-ok');
  }
  await win.click('#profile-full');
  await win.click('#accept');
  await poll(async () => (await text(viewer, '#tb-state')) === en['st.connected'], { timeout: 20000, what: 'connected' });
  await poll(() => shown(win, '#active'), { what: 'the host\'s active pane' });
  return { viewer, win };
}

async function refocus(pair, viewer) {
  await pair.viewerMain.page.bringToFront();
  await viewer.bringToFront();
  await viewer.evaluate(() => window.dispatchEvent(new Event('focus')));
}

// One file viewer -> host through the product: from the window focused with
// the file copied to the host's row done.
async function productToHost(pair, hostX, viewerX, s, total, run) {
  const name = `to-host-${run}.bin`;
  const file = path.join(pair.viewer.home, name);
  fs.writeFileSync(file, crypto.randomBytes(total));
  const sha = sha256File(file);
  const owner = ownClipboard(viewerX.display, `${pathToFileURL(file).href}\n`, 'text/uri-list');
  try {
    await sleep(300);
    const start = Date.now();
    await refocus(pair, s.viewer);
    const want = `${en['xfer.to_this']}: ${name}, ${sizeText(total)} · ${en['xfer.done']}`;
    await poll(() => s.win.evaluate((w) => [...document.querySelectorAll('#transfer-rows .transfer')].some((r) => r.textContent === w), want),
      { interval: 20, timeout: fileTimeout, what: `the host's row done for ${name}` });
    const ms = Date.now() - start;
    const received = await poll(() => uriPaths(clipboardBytes(hostX.display, 'text/uri-list')?.toString()).find((f) => path.basename(f) === name),
      { what: 'the received file on the host\'s clipboard' });
    if (sha256File(received) !== sha) throw new Error(`${received} differs from what was sent`);
    fs.rmSync(received, { force: true });
    return { ms, start };
  } finally {
    owner.stop();
    fs.rmSync(file, { force: true });
  }
}

// One file host -> viewer through the product: from the host allowing the
// copy the viewer asked for to the viewer's row done with the file on disk.
async function productToViewer(pair, hostX, s, total, run) {
  const name = `to-viewer-${run}.bin`;
  const dir = fs.mkdtempSync(path.join(pair.host.home, 'copied-'));
  const file = path.join(dir, name);
  fs.writeFileSync(file, crypto.randomBytes(total));
  const sha = sha256File(file);
  fs.mkdirSync(path.join(pair.viewer.home, 'Downloads'), { recursive: true });
  const owner = ownClipboard(hostX.display, `${pathToFileURL(file).href}\n`, 'text/uri-list');
  try {
    const what = `${name}, ${sizeText(total)}`;
    const line = en['xfer.available'].replace('{name}', 'Viewer desk').replace('{what}', what);
    await poll(async () => (await text(s.win, '#xfer-line')) === line, { timeout: 20000, what: `the host's line of ${name} (${await text(s.win, '#xfer-line')})` });
    await poll(() => shown(s.viewer, '#xfer-chip'), { timeout: 20000, what: 'the viewer\'s chip' });
    await s.viewer.click('#xfer-chip-save');
    await poll(async () => (await shown(s.win, '#request')), { timeout: 20000, what: `the host's request box (the viewer: ${await text(s.viewer, '#xfer-panel')})` });
    // The host refuses an allow for a moment after remote input, and the
    // click on the chip moved the viewer's pointer over the picture.
    await sleep(3000);
    const start = Date.now();
    await s.win.click('#request-allow');
    const want = [`${name} · ${sizeText(total)}`, en['xfer.done']];
    await poll(() => s.viewer.evaluate(([w, done]) => [...document.querySelectorAll('#xfer-panel .xfer-row')].some((r) => r.querySelector('.xfer-name')?.textContent === w
      && r.querySelector('.xfer-state')?.textContent === done && r.querySelector('.xfer-show')), want),
    { interval: 20, timeout: fileTimeout, what: `the viewer's row done for ${name}` });
    const ms = Date.now() - start;
    const downloads = path.join(pair.viewer.home, 'Downloads', 'Orvane');
    const saved = fs.readdirSync(downloads, { recursive: true }).map((f) => path.join(downloads, f)).find((f) => path.basename(f) === name);
    if (!saved || sha256File(saved) !== sha) throw new Error(`${saved ?? name} under ${downloads} is not what the host sent`);
    fs.rmSync(saved, { force: true });
    return { ms, start };
  } finally {
    owner.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The CPU time of both instances' threads from now: a function giving the
// busiest of each instance when called, per MiB of `total` (each its own
// list: a busy thread of one instance does not hide the other's).
function cpuMark(pair) {
  const before = [threadTimes(pair.viewer.proc.pid), threadTimes(pair.host.proc.pid)];
  return (total) => `viewer ${busiest(before[0], threadTimes(pair.viewer.proc.pid), total / 1048576)}; `
    + `host ${busiest(before[1], threadTimes(pair.host.proc.pid), total / 1048576)}`;
}

// The file pace's changes (its cuts, lifts and ramps) in an instance's log
// from epoch ms `since` on: the host's lines and the viewer page's.
const paceLines = (text, since) => text.split('\n').filter((l) => /tempo plikow|pliki: tempo/.test(l) && Number(l.split(' ')[0]) * 1000 >= since);

async function fileBench(total) {
  const server = await startSignalServer();
  const hostX = await startDisplay({ wm: true, size: '1280x720x24' });
  const viewerX = await startDisplay({ wm: true, size: '1920x1080x24' });
  const pair = await launchPair({ server, hostDisplay: hostX.display, viewerDisplay: viewerX.display });
  console.error(`  files: pair up (load ${loadavg()})`);
  const rows = [];
  let raw = null;
  try {
    const s = await fullSession(pair);
    raw = await rawChannel(pair.viewerMain.page);
    const stage = (what) => console.error(`  files: ${what} (load ${loadavg()})`);
    stage('session and raw channel up');
    await withLoad(opt.load, async () => { for (let run = 1; run <= opt.runs; run += 1) {
      const r = { run, bytes: total, load_procs: opt.load, load: null };
      const rawUp = await raw.toHost(total);
      r.raw_to_host_mbps = mbps(total, rawUp.ms);
      r.raw_to_host_first_ms = rawUp.setup_ms;
      stage(`run ${run}: raw to host done`);
      let cpu = cpuMark(pair);
      r.product_to_host_mbps = mbps(total, (await productToHost(pair, hostX, viewerX, s, total, run)).ms);
      stage(`run ${run}: product to host done; busiest threads, CPU ms/MiB: ${cpu(total)}`);
      const rawDown = await raw.toViewer(total);
      r.raw_to_viewer_mbps = mbps(total, rawDown.ms);
      r.raw_to_viewer_first_ms = rawDown.setup_ms;
      stage(`run ${run}: raw to viewer done`);
      cpu = cpuMark(pair);
      const down = await productToViewer(pair, hostX, s, total, run);
      r.product_to_viewer_mbps = mbps(total, down.ms);
      // The host's file pace meanwhile: a limit on this near path is a cut
      // for a round trip that grew.
      const paced = paceLines(pair.host.logFile(), down.start);
      r.host_pace_changes = paced.length;
      stage(`run ${run}: product to viewer done; busiest threads, CPU ms/MiB: ${cpu(total)}; the host's pace changed ${paced.length} times`
        + `${paced.length ? `: ${paced.slice(0, 4).map((l) => l.slice(l.indexOf('tempo'))).join(' | ')}` : ''}`);
      r.load = loadavg();
      console.log(JSON.stringify(r));
      rows.push(r);
    } });
    await s.viewer.click('#btn-end', { noWaitAfter: true, timeout: 5000 }).catch(() => {});
  } catch (e) {
    console.error(`host log:\n${pair.host.logFile().slice(-3000)}\nviewer log:\n${pair.viewer.logFile().slice(-3000)}`);
    throw e;
  } finally {
    await raw?.stop();
    await pair.stop();
    await server.stop();
    await hostX.stop();
    await viewerX.stop();
  }
  const med = (k) => quantile(rows.map((r) => r[k]), 0.5);
  const share = (a, b) => (med(b) ? `${Math.round((100 * med(a)) / med(b))}%` : '?');
  console.log(`files of ${mb(total)} MB (medians of ${rows.length} runs, MB/s; ${loadOf(rows)}): viewer -> host ${med('product_to_host_mbps')} `
    + `vs raw channel ${med('raw_to_host_mbps')} (${share('product_to_host_mbps', 'raw_to_host_mbps')}); `
    + `host -> viewer ${med('product_to_viewer_mbps')} vs raw channel ${med('raw_to_viewer_mbps')} (${share('product_to_viewer_mbps', 'raw_to_viewer_mbps')})`);
}

// The counter on the host's screen at 30 fps until stop() is called: the
// draw times by value, values going on from `first`.
function counterRun(probe, w, h, first) {
  const drawn = new Map();
  let stopped = false;
  const done = (async () => {
    const start = Date.now();
    for (let k = first; !stopped; k += 1) {
      const wait = start + (k - first) * FRAME_MS - Date.now();
      if (wait > 0) await sleep(wait);
      drawn.set(k, (await probe.counter(k, w, h)).at);
    }
  })();
  return { drawn, stop: async () => { stopped = true; await done; return drawn; } };
}
// The counter drawn by the probe on its own cadence (FRAME_MS), with the
// interface of counterRun: the bench's own pauses (its readings of /proc
// and of the pages) draw no values back to back.
async function probeCounter(probe, w, h, first) {
  await probe.count(first, w, h, Math.round(FRAME_MS));
  const drawn = () => new Map(probe.events.filter((e) => e.event === 'drawn').map((e) => [e.value, e.at]));
  return { get drawn() { return drawn(); }, stop: async () => { await probe.uncount(); return drawn(); } };
}

// Latency median and p95 of the values drawn in [from, to] and the share
// never shown.
async function latencyOf(viewer, drawn, from, to) {
  const seen = await viewer.evaluate(() => window.__bench.counter.seen);
  const lat = [];
  let missing = 0, n = 0;
  for (const [k, at] of drawn) {
    if (at < from || at > to) continue;
    n += 1;
    if (k in seen) lat.push(seen[k] - at); else missing += 1;
  }
  // the host's own figures from its stats messages meanwhile (medians)
  const stats = (await viewer.evaluate(() => window.__bench.hostStats)).filter((m) => m.at >= from && m.at <= to);
  const host = (k) => quantile(stats.map((m) => m[k]).filter((x) => typeof x === 'number'), 0.5);
  return { median_ms: quantile(lat, 0.5), p95_ms: quantile(lat, 0.95), values: n, missing,
    host: { fps: host('fps'), cap_fps: host('cap_fps'), max_fps: host('max_fps'), enc_ms: host('enc_ms'), lat_ms: host('lat_ms'), max_lat_ms: Math.max(0, ...stats.map((m) => m.lat_ms ?? 0)),
      bitrate: host('bitrate'), target_bitrate: host('target_bitrate'), rtt_ms: host('rtt_ms'), loss: host('loss') } };
}

// The same figures from the viewer's screen: the values the probe read off
// the viewer's X display where the viewer window shows the picture.
function screenLatencyOf(events, drawn, from, to) {
  const seen = {};
  for (const e of events) if (e.event === 'shown' && !(e.value in seen)) seen[e.value] = e.at;
  const lat = [];
  let missing = 0, n = 0, brief = 0, briefMissing = 0;
  for (const [k, at] of drawn) {
    if (at < from || at > to) continue;
    n += 1;
    const isBrief = drawn.has(k + 1) && drawn.get(k + 1) - at < BRIEF_MS;
    if (isBrief) brief += 1;
    if ((k & 0xffff) in seen) lat.push(seen[k & 0xffff] - at);
    else {
      missing += 1;
      if (isBrief) briefMissing += 1;
    }
  }
  // p95 and values never shown in each 5 s from `from`: where in a transfer
  // the picture suffers
  const spans = [];
  for (let t = from; t < to; t += 5000) {
    const inSpan = [...drawn].filter(([, at]) => at >= t && at < Math.min(t + 5000, to));
    const ls = inSpan.filter(([k]) => (k & 0xffff) in seen).map(([k, at]) => seen[k & 0xffff] - at);
    spans.push([quantile(ls, 0.95), inSpan.length - ls.length]);
  }
  return { median_ms: quantile(lat, 0.5), p95_ms: quantile(lat, 0.95), values: n, missing, brief, brief_missing: briefMissing, by_5s: spans };
}

// Where the viewer window shows the host's picture on the viewer's screen
// (the video element's content box, placed by the window's position).
async function pictureOnScreen(viewer) {
  return viewer.evaluate(() => {
    const v = document.getElementById('video');
    const r = v.getBoundingClientRect();
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const [w, h] = [v.videoWidth * scale, v.videoHeight * scale];
    return { x: Math.round(window.screenX + r.left + (r.width - w) / 2), y: Math.round(window.screenY + r.top + (r.height - h) / 2), w: Math.round(w), h: Math.round(h) };
  });
}

// The viewer's receiver and page meanwhile: frames received, decoded,
// dropped by the decoder, called back, and the page's main thread time in
// long tasks (over 50 ms), so that a loss can be placed.
async function viewerFrames(viewer) {
  const rx = await viewer.evaluate(receiverStats);
  return viewer.evaluate((r) => ({ received: r?.received ?? null, decoded: r?.decoded ?? null, dropped: r?.dropped ?? null, nack: r?.nack ?? null,
    jb_delay_ms: r?.jb_delay_ms ?? null, jb_emitted: r?.jb_emitted ?? null,
    callbacks: window.__bench.frames, long_ms: Math.round(window.__bench.longMs ?? 0), long_n: window.__bench.longN ?? 0 }), rx);
}
const framesBetween = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, a[k] === null || b[k] === null ? null : b[k] - a[k]]));

// A file each way over the shaped link beside the picture: the latency
// without a transfer and during each (from the page's frame callbacks and
// off the viewer's screen), and both instances' memory.
async function fileLinkBench(total) {
  const [w, h] = [1280, 720];
  fileTimeout = Math.max(120000, (total * 8 / ((opt.link.cap || 1e6) * 1000)) * 4000);
  const server = await startSignalServer();
  const hostX = await startDisplay({ wm: true, size: `${w}x${h}x24` });
  const viewerX = await startDisplay({ wm: true, size: '1920x1080x24' });
  const rig = await startRig(opt.link);
  const pair = await launchPair({ server, hostDisplay: hostX.display, viewerDisplay: viewerX.display, rig });
  const probe = await xProbe(hostX.display);
  const screen = await xProbe(viewerX.display);
  const rows = [];
  let counter = null;
  try {
    const s = await fullSession(pair, true);
    await poll(() => s.viewer.evaluate(() => window.__bench.frames > 0), { timeout: 30000, what: 'frames in the viewer window' });
    await s.viewer.evaluate(() => {
      window.__bench.counter = { seen: {}, stages: {}, unreadable: 0, size: '', readback: 'frame' };
      window.__bench.longMs = 0;
      window.__bench.longN = 0;
      new PerformanceObserver((l) => { for (const e of l.getEntries()) { window.__bench.longMs += e.duration; window.__bench.longN += 1; } }).observe({ type: 'longtask' });
    });
    counter = await probeCounter(probe, w, h, 1);
    const stage = (what) => console.error(`  file over the link: ${what} (load ${loadavg()})`);
    await sleep(1000);
    const where = await pictureOnScreen(s.viewer);
    await screen.watch(where.x, where.y, where.w, where.h);
    await poll(() => screen.events.some((e) => e.event === 'shown'), { timeout: 10000, what: `the counter on the viewer's screen at ${JSON.stringify(where)}` });
    stage(`session up, counter running, read off the viewer's screen at ${JSON.stringify(where)}`);
    if (opt.noSessionWindow) stage(`session window iconified: ${JSON.stringify(await probe.iconify(TEXTS.en['active.window']))}`);
    await sleep(2000);
    const idleFrom = Date.now();
    const idleFrames = await viewerFrames(s.viewer);
    await sleep((opt.idleS ?? 30) * 1000);
    const idleTo = Date.now();
    const idleFrames2 = await viewerFrames(s.viewer);
    await sleep(1500);
    const idle = await latencyOf(s.viewer, counter.drawn, idleFrom, idleTo);
    idle.screen = screenLatencyOf(screen.events, counter.drawn, idleFrom, idleTo);
    idle.frames = framesBetween(idleFrames, idleFrames2);
    stage(`without a transfer: ${JSON.stringify(idle)}`);
    const ways = [['to-host', 'viewer -> host', (run) => productToHost(pair, hostX, viewerX, s, total, run)], ['to-viewer', 'host -> viewer', (run) => productToViewer(pair, hostX, s, total, run)]];
    for (const [, dir, send] of ways.filter(([way]) => (opt.fileWay ?? 'both') === 'both' || way === opt.fileWay)) {
      const rss = rssSampler(pair);
      const frames0 = await viewerFrames(s.viewer);
      const threads0 = [threadTimes(pair.host.proc.pid), threadTimes(pair.viewer.proc.pid)];
      const threadsAt = Date.now();
      const r = await send(1);
      const end = r.start + r.ms;
      const frames1 = await viewerFrames(s.viewer);
      const busy = [pair.host, pair.viewer].map((inst, k) => busiest(threads0[k], threadTimes(inst.proc.pid), (Date.now() - threadsAt) / 1000));
      stage(`${dir}: busiest threads (CPU ms a second), host: ${busy[0]}; viewer: ${busy[1]}`);
      const samples = rss.stop().filter((x) => x.at >= r.start - 1000);
      await sleep(1500);
      const during = await latencyOf(s.viewer, counter.drawn, r.start, end);
      during.screen = screenLatencyOf(screen.events, counter.drawn, r.start, end);
      during.frames = framesBetween(frames0, frames1);
      stage(`${dir}: ${JSON.stringify(during)}`);
      // What of the viewer renderers' growth stays after a full collection,
      // and the pages' script heaps (MB used / held) before and after it.
      const heaps = [];
      const heapOf = async (cdp) => {
        const u = await cdp?.send('Runtime.getHeapUsage').catch(() => null);
        return u ? `${mb(u.usedSize)}/${mb(u.totalSize)}` : null;
      };
      for (const page of pair.viewer.pages()) {
        const cdp = await page.context().newCDPSession(page).catch(() => null);
        const before = await heapOf(cdp);
        await cdp?.send('HeapProfiler.collectGarbage').catch(() => {});
        heaps.push({ page: page.url().split('/').pop().split('?')[0], before, after: await heapOf(cdp) });
        await cdp?.detach().catch(() => {});
      }
      await sleep(1000);
      const collected = mb(instanceRss(pair.viewer.proc.pid).renderers - samples[0].viewer.renderers);
      const kept = mb(debuggerKept(pair.viewer.proc.pid));
      // The file pace's cuts and lifts meanwhile, from both instances' logs.
      const pace = { host: paceLines(pair.host.logFile(), r.start), viewer: paceLines(pair.viewer.logFile(), r.start) };
      for (const [who, lines] of Object.entries(pace)) stage(`${dir}: ${who}'s pace changed ${lines.length} times${lines.length ? `: ${lines.map((l) => `${Math.round(Number(l.split(' ')[0]) * 1000 - r.start)} ms ${l.slice(l.indexOf('tempo'))}`).join(' | ')}` : ''}`);
      const row = { direction: dir, viewer_renderers_growth_collected_mb: collected, viewer_renderers_debugger_kept_mb: kept, viewer_script_heaps_mb: heaps, bytes: total, seconds: Math.round(r.ms / 100) / 10, mbit_s: Math.round(total * 8 / r.ms / 100) / 10,
        latency_idle: idle, latency_during: during, pace_changes: { host: pace.host.length, viewer: pace.viewer.length }, memory: rssGrowth(samples), samples: samples.length, link: opt.link, load: loadavg(),
        // every 10th sample in MB: the shape of any growth
        trace: samples.filter((_, k) => k % 10 === 0).map((x) => [Math.round((x.at - r.start) / 1000), mb(x.host.app), mb(x.host.renderers), mb(x.viewer.app), mb(x.viewer.renderers), mb(x.viewer.renderers_anon), mb(x.viewer.renderers_shmem)]) };
      console.log(JSON.stringify(row));
      rows.push(row);
      stage(`${dir} done`);
    }
    await s.viewer.click('#btn-end', { noWaitAfter: true, timeout: 5000 }).catch(() => {});
  } catch (e) {
    console.error(`host log:\n${pair.host.logFile().slice(-3000)}\nviewer log:\n${pair.viewer.logFile().slice(-3000)}`);
    throw e;
  } finally {
    await counter?.stop().catch(() => {});
    await probe.stop();
    await screen.stop();
    await pair.stop();
    await rig.stop();
    await server.stop();
    await hostX.stop();
    await viewerX.stop();
  }
  for (const r of rows) {
    const m = Object.entries(r.memory).map(([k, v]) => `${k} +${v.peak_growth_mb} MB (late +${v.late_growth_mb})`).join(', ');
    console.log(`file of ${mb(total)} MB ${r.direction} over ${JSON.stringify(opt.link)}: ${r.seconds} s (${r.mbit_s} Mbit/s); `
      + `latency median/p95 ${r.latency_during.median_ms}/${r.latency_during.p95_ms} ms during vs ${r.latency_idle.median_ms}/${r.latency_idle.p95_ms} ms without `
      + `(never shown ${r.latency_during.missing}/${r.latency_during.values} vs ${r.latency_idle.missing}/${r.latency_idle.values}; `
      + `on the viewer's screen ${r.latency_during.screen.median_ms}/${r.latency_during.screen.p95_ms} ms vs ${r.latency_idle.screen.median_ms}/${r.latency_idle.screen.p95_ms} ms, `
      + `never shown ${r.latency_during.screen.missing}/${r.latency_during.screen.values} vs ${r.latency_idle.screen.missing}/${r.latency_idle.screen.values}; `
      + `the viewer's frames during ${JSON.stringify(r.latency_during.frames)}; `
      + `the host's fps ${r.latency_during.host.fps} vs ${r.latency_idle.host.fps}, round trip ${r.latency_during.host.rtt_ms} vs ${r.latency_idle.host.rtt_ms} ms); `
      + `peak RSS growth ${m}, viewer_renderers after a full collection +${r.viewer_renderers_growth_collected_mb} MB, `
      + `of the viewer renderers' memory the debugger's kept reads ${r.viewer_renderers_debugger_kept_mb} MB; loadavg ${r.load}`);
  }
}

console.log(`viewer bench: ${APP}; ${opt.runs} runs x ${opt.frames} counter values at 30 fps, read back by ${opt.readback}; `
  + `${os.cpus().length} cores (${schedGroups()}), ${opt.load} busy processes in the bench's session beside the measured parts; loadavg now ${loadavg()}`);
const summaries = [];
for (const [w, h] of opt.video ? opt.sizes : []) {
  const { results: rs, backdrop } = await oneSize(w, h);
  const med = (k) => quantile(rs.map((r) => r[k]), 0.5);
  const missing = rs.reduce((a, r) => a + r.values_missing, 0);
  const line = `${w}x${h} (decoded ${rs.at(-1)?.decoded}): offer->first frame shown ${med('offer_to_first_frame_ms')} ms `
    + `(host: offer taken ${med('host_offer_taken_ms')}, connected ${med('host_connected_ms')}, admitted ${med('host_admitted_ms')}, encoder ${med('host_encoder_ms')}; `
    + `page: ${['control_open', 'auth_ok', 'stream', 'first_received', 'first_presented'].map((k) => `${k.replace('_', ' ')} ${quantile(rs.map((r) => r.page_stages_ms?.[k] ?? null).filter((x) => x !== null), 0.5) ?? '?'}`).join(', ')}), `
    + `latency median ${med('latency_median_ms')} ms p95 ${med('latency_p95_ms')} ms (drawn -> last packet ${med('drawn_to_received_ms')}, `
    + `-> compositor ${med('received_to_compositor_ms')}, -> frame callback ${med('compositor_to_callback_ms')}; then on the screen ${med('callback_to_display_ms')} later), `
    + `frames while the counter ran: host sent ${quantile(rs.map((r) => r.host.fps), 0.5)}/s (encode ${quantile(rs.map((r) => r.host.enc_ms), 0.5)} ms), `
    + `decoded ${quantile(rs.map((r) => r.frames_during_counter.decoded), 0.5)}, presented ${quantile(rs.map((r) => r.frames_during_counter.presented), 0.5)}, `
    + `called back ${quantile(rs.map((r) => r.frames_during_counter.callbacks), 0.5)} `
    + `(page rendering steps ${quantile(rs.map((r) => r.frames_during_counter.page_frames), 0.5)}); `
    + `still screen: viewer ${med('viewer_cpu_idle_pct')} %, host ${med('host_cpu_idle_pct')} % of a core, ${med('still_decoded_per_s')} pictures/s; `
    + `session window iconified: viewer ${med('viewer_cpu_idle_no_window_pct')} %, host ${med('host_cpu_idle_no_window_pct')} %, ${med('still_decoded_per_s_no_window')} pictures/s; `
    + (opt.link ? `link ${JSON.stringify(opt.link)}: latency less the one-way delay ${med('latency_less_link_ms')} ms, keyframes asked ${med('keyframes_asked')}; ` : '')
    + `values never shown ${missing}/${rs.length * opt.frames} `
    + `(${((100 * missing) / (rs.length * opt.frames)).toFixed(1)}%; of them drawn for less than 1/60 s `
    + `${rs.reduce((a, r) => a + r.values_brief_missing, 0)}, of ${rs.reduce((a, r) => a + r.values_brief, 0)} such), renderers ${med('renderers_pss_mb')} MB (growth ${med('renderers_growth_mb')} MB), app growth ${med('app_pss_growth_mb')} MB (medians of ${rs.length} runs; ${loadOf(rs)})`;
  const beside = await sessionBench(w, h);
  const onHostScreen = backdrop ? await sessionBench(w, h, backdrop) : null;
  if (backdrop) fs.rmSync(backdrop, { force: true });
  summaries.push([line, beside, onHostScreen]);
  console.log(line);
  if (beside) for (const l of beside) console.log(`  session_bench: ${l}`);
  if (onHostScreen) for (const l of onHostScreen) console.log(`  session_bench on the host's screen: ${l}`);
}
if (opt.filesMb > 0) await fileBench(Math.round(opt.filesMb * 1048576));
if (opt.fileMb > 0) await fileLinkBench(Math.round(opt.fileMb * 1048576));
if (opt.motionS > 0) await motionLinkBench({ opt, startSignalServer, startDisplay, startRig, launchPair, xProbe, poll, sleep, fullSession, pageProbe });
console.log(`load at the end ${loadavg()}`);

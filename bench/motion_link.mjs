// The moving-screen load of viewer_bench --link --motion S: the host's whole
// screen changing (a gradient moving under the counter) over the shaped
// link, measured on the viewer's screen itself (its X display read back
// where the viewer window shows the picture), not by the page.
//
// Phases: the counter alone (--still-s, 10 s), the counter over the moving
// gradient (S s), then the screen standing still (15 s: neither moves). Each
// second: the values that first reached the viewer's screen (distinct frames
// shown), what the host put on the cable against the cap (all of it, RTP by
// payload type: the video's and its retransmissions'), and the host's own
// figures from its stats messages (the rate asked of the encoder, which
// follows the link estimate, the rate it made, QP, picture width, round trip,
// loss). The summary: frames shown a second and counter latency (drawn on
// the host -> first on the viewer's screen) from 5 s after the motion
// started, the wire rate against the cap from then on, and how long after
// the screen stood still the picture was at full width and sharp again (a
// stats second at the native width whose mean QP is at most 24).
import { wireAvailable, wireCounter } from './wire.mjs';

const FRAME_MS = 1000 / 30;
const SHARP_QP = 24;

const median = (xs) => {
  const s = xs.filter((x) => typeof x === 'number').sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};
const kbit = (bytes) => Math.round((bytes * 8) / 1000);

// The picture's rectangle on the viewer's screen: the video element's
// contained picture inside the window's client area.
async function pictureOnScreen(viewer, vprobe) {
  const r = await viewer.evaluate(() => {
    const v = document.querySelector('#video');
    const b = v.getBoundingClientRect();
    const s = Math.min(b.width / v.videoWidth, b.height / v.videoHeight);
    const w = v.videoWidth * s, h = v.videoHeight * s;
    return { x: b.x + (b.width - w) / 2, y: b.y + (b.height - h) / 2, w, h, title: document.title };
  });
  const o = await vprobe.origin(r.title);
  if (!o) return null;
  return { x: Math.round(o.x + r.x), y: Math.round(o.y + r.y), w: Math.floor(r.w), h: Math.floor(r.h) };
}

export async function motionLinkBench({ opt, startSignalServer, startDisplay, startRig, launchPair, xProbe, poll, sleep, fullSession, pageProbe }) {
  const [w, h] = opt.sizes[opt.sizes.length - 1] ?? [1920, 1080];
  const stillS = opt.stillS ?? 10;
  const server = await startSignalServer();
  const hostX = await startDisplay({ wm: true, size: `${w}x${h}x24` });
  const viewerX = await startDisplay({ wm: true, size: '1920x1080x24' });
  const rig = await startRig(opt.link);
  const pair = await launchPair({ server, hostDisplay: hostX.display, viewerDisplay: viewerX.display, rig });
  const probe = await xProbe(hostX.display);
  const vprobe = await xProbe(viewerX.display);
  const wire = wireAvailable() ? await wireCounter(rig.host, rig.host.addr) : null;
  const stage = (what) => console.error(`  moving screen over the link: ${what}`);
  try {
    const s = await fullSession(pair, true);
    await poll(() => s.viewer.evaluate(() => window.__bench.frames > 0), { timeout: 30000, what: 'frames in the viewer window' });
    // The host's stats messages as the page reads them: the probe may have
    // come after the page opened its control channel, the page's reading of
    // the messages it cannot miss.
    await s.viewer.evaluate(() => {
      const parse = JSON.parse;
      const kept = (window.__motionStats = []);
      let last = null;
      JSON.parse = function (text, ...rest) {
        const v = parse.call(this, text, ...rest);
        if (v && v.t === 'stats' && text !== last) {
          last = text;
          kept.push({ ...v, at: Date.now() });
        }
        return v;
      };
    });
    await probe.counter(0, w, h);
    await sleep(1500);
    const rect = await poll(() => pictureOnScreen(s.viewer, vprobe), { timeout: 10000, what: 'the picture on the viewer screen' });
    // which payload types retransmit (RTX "apt=" in the host's answer)
    let rtx = await s.viewer.evaluate(() => [...(window.__bench.pc?.remoteDescription?.sdp ?? '').matchAll(/a=fmtp:(\d+) apt=\d+/g)].map((m) => Number(m[1])));
    stage(`picture at ${JSON.stringify(rect)} on the viewer screen; retransmission payload types ${JSON.stringify(rtx)}`);

    // The viewer's screen read back to back: the first time each value shows.
    const shown = new Map();
    let reading = true;
    let reads = 0, unreadable = 0;
    const reader = (async () => {
      while (reading) {
        const r = await vprobe.read(rect.x, rect.y, rect.w, rect.h);
        reads += 1;
        if (r.read === null) unreadable += 1;
        else if (!shown.has(r.read)) shown.set(r.read, r.at);
      }
    })();

    const drawn = new Map();
    const phases = [];
    let k = 1;
    const draw = async (ms, moving, counting) => {
      const from = Date.now();
      phases.push({ moving, counting, from, to: from + ms });
      for (let i = 0; ; i += 1) {
        const due = from + i * FRAME_MS;
        if (due >= from + ms) break;
        const wait = due - Date.now();
        if (wait > 0) await sleep(wait);
        if (moving) await probe.motion(k, w, h);
        if (counting) {
          drawn.set(k, (await probe.counter(k, w, h)).at);
          k += 1;
        }
      }
      const wait = from + ms - Date.now();
      if (wait > 0) await sleep(wait);
    };
    stage('the counter alone');
    await draw(stillS * 1000, false, true);
    stage(`the whole screen moving for ${opt.motionS} s`);
    const motionFrom = Date.now();
    await draw(opt.motionS * 1000, true, true);
    const motionTo = Date.now();
    await probe.unmotion();
    stage('the screen standing still');
    await draw(15000, false, false);
    reading = false;
    await reader;
    await sleep(1200);
    const stats = await s.viewer.evaluate(() => window.__motionStats);
    stage(`${stats.length} stats messages from the host`);

    // per second from the start of the counter
    const t0 = phases[0].from;
    if (!rtx.length && wire) {
      // The probe missed the page's peer connection: the video is the payload
      // type that carried the most while only the counter changed, the rest
      // retransmits.
      const by = {};
      for (let at = t0; at < motionFrom; at += 1000) for (const [pt, n] of Object.entries(wire.second(at).pt)) by[pt] = (by[pt] ?? 0) + n;
      const video = Object.entries(by).sort((a, b) => b[1] - a[1])[0]?.[0];
      const seen = new Set();
      for (let at = t0; at < phases.at(-1).to; at += 1000) for (const pt of Object.keys(wire.second(at).pt)) seen.add(pt);
      rtx = [...seen].filter((pt) => pt !== video).map(Number);
    }
    const rows = [];
    for (let at = Math.floor(t0 / 1000) * 1000; at < phases.at(-1).to; at += 1000) {
      const phase = at < motionFrom - 500 ? 'counter' : at < motionTo - 500 ? 'motion' : 'still';
      const frames = [...shown.values()].filter((t) => t >= at && t < at + 1000).length;
      const m = stats.filter((x) => x.at >= at && x.at < at + 1000).at(-1) ?? null;
      const c = wire?.second(at);
      const rtxBytes = c ? rtx.reduce((a, pt) => a + (c.pt[pt] ?? 0), 0) : null;
      rows.push({
        t: Math.round((at - motionFrom) / 1000), phase, screen_fps: frames,
        wire_kbps: c ? kbit(c.total) : null, rtx_kbps: c ? kbit(rtxBytes) : null,
        target_kbps: m ? Math.round(m.target_bitrate / 1000) : null, sent_kbps: m ? Math.round(m.bitrate / 1000) : null,
        fps: m?.fps ?? null, max_fps: m?.max_fps ?? null, w: m?.w ?? null, qp: m?.qp ?? null, rtt_ms: m?.rtt_ms ?? null, loss: m?.loss ?? null,
      });
    }
    for (const r of rows) console.log(JSON.stringify({ motion_second: r }));

    const settled = rows.filter((r) => r.phase === 'motion' && r.t >= 5);
    const lat = [];
    let missing = 0, values = 0;
    for (const [v, at] of drawn) {
      if (at < motionFrom + 5000 || at > motionTo) continue;
      values += 1;
      if (shown.has(v)) lat.push(shown.get(v) - at); else missing += 1;
    }
    const still = rows.filter((r) => r.phase === 'still');
    const back = still.find((r) => r.w === w && typeof r.qp === 'number' && r.qp <= SHARP_QP);
    const cap = opt.link.cap ?? 0;
    // the first second of the motion from which every later one kept to the cap
    const moving = rows.filter((r) => r.phase === 'motion' && r.t >= 0);
    let within = null;
    if (cap && wire) for (let i = moving.length - 1; i >= 0 && moving[i].wire_kbps <= cap; i -= 1) within = moving[i].t;
    const result = {
      link: opt.link, size: `${w}x${h}`, motion_s: opt.motionS, reads, unreadable,
      counter_alone: { screen_fps: median(rows.filter((r) => r.phase === 'counter').map((r) => r.screen_fps)), wire_kbps: median(rows.filter((r) => r.phase === 'counter').map((r) => r.wire_kbps)) },
      motion_from_5s: {
        screen_fps: median(settled.map((r) => r.screen_fps)), latency_median_ms: median(lat), latency_p95_ms: lat.length ? lat.sort((a, b) => a - b)[Math.ceil(0.95 * lat.length) - 1] : null,
        never_shown: missing, values,
        wire_kbps_median: median(settled.map((r) => r.wire_kbps)), wire_kbps_max: settled.length && wire ? Math.max(...settled.map((r) => r.wire_kbps)) : null,
        seconds_over_cap: cap && wire ? settled.filter((r) => r.wire_kbps > cap).length : null, seconds: settled.length,
        rtx_share: wire ? Math.round((100 * settled.reduce((a, r) => a + r.rtx_kbps, 0)) / Math.max(1, settled.reduce((a, r) => a + r.wire_kbps, 0))) : null,
        target_kbps_median: median(settled.map((r) => r.target_kbps)), qp_median: median(settled.map((r) => r.qp)),
      },
      wire_within_cap_from_s: within,
      // the rate asked of the encoder (the link estimate within the plan's bounds) each second from the counter's start
      estimate_kbps: rows.map((r) => r.target_kbps),
      // whole seconds from the screen standing still to a stats second at full width and QP <= 24
      full_and_sharp_after_s: back ? back.t - Math.round((motionTo - motionFrom) / 1000) : null,
    };
    console.log(JSON.stringify({ motion: result }));
    const m5 = result.motion_from_5s;
    console.log(`moving ${w}x${h} screen over ${JSON.stringify(opt.link)}: from 5 s after the motion started ${m5.screen_fps} frames/s reached the viewer's screen `
      + `(the counter alone ${result.counter_alone.screen_fps}/s), counter latency median ${m5.latency_median_ms} ms p95 ${m5.latency_p95_ms} ms, never shown ${m5.never_shown}/${m5.values}; `
      + `on the cable ${m5.wire_kbps_median} kbit/s median, ${m5.wire_kbps_max} max against the cap of ${cap || 'none'} (${m5.seconds_over_cap}/${m5.seconds} s over it, retransmissions ${m5.rtx_share}% of it; within the cap from ${result.wire_within_cap_from_s ?? 'never'} s after the motion started); `
      + `rate asked of the encoder ${m5.target_kbps_median} kbit/s, QP ${m5.qp_median}; full width and QP <= ${SHARP_QP} again ${result.full_and_sharp_after_s ?? 'never'} s after the screen stood still; `
      + `the estimate (kbit/s) each second from the counter's start, the motion from second ${stillS}: ${result.estimate_kbps.map((x) => x ?? '-').join(' ')}`);
    await s.viewer.click('#btn-end', { noWaitAfter: true, timeout: 5000 }).catch(() => {});
    return result;
  } catch (e) {
    console.error(`host log:\n${pair.host.logFile().slice(-3000)}`);
    throw e;
  } finally {
    await wire?.stop().catch(() => {});
    await vprobe.stop();
    await probe.stop();
    await pair.stop();
    await rig.stop();
    await server.stop();
    await hostX.stop();
    await viewerX.stop();
  }
}

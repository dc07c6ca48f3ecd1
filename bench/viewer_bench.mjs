// The viewer side of a session between two real application instances
// (tests/app/harness.mjs pair mode, loopback signalling server), run by hand:
//
//   VXR_APP=build/vexlin-remote node bench/viewer_bench.mjs [runs=3]
//
// For a host screen of 1280x720 and of 1920x1080 and each run: the host's
// offer arriving at the host -> the first frame the viewer window shows
// (requestVideoFrameCallback), the latency of a colour change drawn on the
// host screen until a shown frame has it (median, p95), and the memory of
// the viewer instance during the session (PSS of its renderers, growth of
// the application process). Prints one JSON line per run and a summary.
import fs from 'node:fs';
import { startDisplay, startSignalServer, launchPair, xProbe, bridge, poll, sleep } from '../tests/app/harness.mjs';

const RUNS = Number(process.argv[2] ?? 3);
const PASSWORD = 'bench password 1';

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
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : null;
};
const mb = (b) => Math.round(b / 1048576);

// The last epoch time (s) of a log line matching re.
const logTime = (text, re) => {
  const lines = text.split('\n').filter((l) => re.test(l));
  const last = lines.at(-1);
  return last ? Number(last.split(' ')[0]) * 1000 : null;
};

async function oneSize(w, h) {
  const server = await startSignalServer();
  const hostX = await startDisplay({ wm: true, size: `${w}x${h}x24` });
  const viewerX = await startDisplay({ wm: true, size: '1920x1080x24' });
  const pair = await launchPair({ server, hostDisplay: hostX.display, viewerDisplay: viewerX.display });
  const probe = await xProbe(hostX.display);
  const results = [];
  try {
    await pair.hostMain.call('set_password', { password: PASSWORD });
    for (let run = 1; run <= RUNS; run += 1) {
      const appBefore = pss(pair.viewer.proc.pid);
      const known = new Set(pair.viewer.pages());
      await pair.viewerMain.call('open_viewer', { target: pair.hostId, password: PASSWORD });
      const viewer = await poll(() => pair.viewer.pages().find((p) => p.url().includes('/viewer.html?') && !known.has(p)), { what: 'the viewer window' });
      // The first shown frame, as the page's compositor reports it.
      await viewer.evaluate(() => {
        const b = { first: null, late: false, frames: [] };
        window.__bench = b;
        const v = document.querySelector('#video');
        const onFrame = () => {
          if (b.first === null) b.first = Date.now();
          v.requestVideoFrameCallback(onFrame);
        };
        if (v.videoWidth > 0) b.late = true;
        v.requestVideoFrameCallback(onFrame);
      });
      const first = await poll(() => viewer.evaluate(() => window.__bench.first), { timeout: 30000, what: 'the first frame' });
      const late = await viewer.evaluate(() => window.__bench.late);
      const offerAt = logTime(pair.host.logFile(), /vxr_core::host: sesja \S+: polaczenie od/);

      // Colour changes at 10 Hz sampled in every shown frame.
      await viewer.evaluate(([hw, hh]) => { window.__hostW = hw; window.__hostH = hh; }, [w, h]);
      await viewer.evaluate(() => {
        const b = window.__bench;
        const v = document.querySelector('#video');
        const c = document.createElement('canvas');
        const g = c.getContext('2d', { willReadFrequently: true });
        b.samples = [];
        const sample = () => {
          if (!b.stop) {
            c.width = 8; c.height = 8;
            // The middle of the rectangle (host 200, 200) in the picture.
            g.drawImage(v, Math.round(200 * v.videoWidth / window.__hostW), Math.round(200 * v.videoHeight / window.__hostH), 1, 1, 0, 0, 1, 1);
            const d = g.getImageData(0, 0, 1, 1).data;
            b.samples.push([Date.now(), d[0], d[1], d[2]]);
            v.requestVideoFrameCallback(sample);
          }
        };
        v.requestVideoFrameCallback(sample);
      });
      const colours = ['ff0000', '0000ff'];
      const changes = [];
      for (let i = 0; i < 40; i += 1) {
        await probe.rect('c', 100, 100, 200, 200, colours[i % 2]);
        changes.push([Date.now(), i % 2]);
        await sleep(100);
      }
      await sleep(300);
      const samples = await viewer.evaluate(() => { window.__bench.stop = true; return window.__bench.samples; });
      const latencies = [];
      for (const [t, which] of changes) {
        const want = which === 0 ? [255, 0, 0] : [0, 0, 255];
        const seen = samples.find(([ts, r, g, b]) => ts >= t && Math.abs(r - want[0]) < 60 && Math.abs(b - want[2]) < 60 && g < 60);
        if (seen) latencies.push(seen[0] - t);
      }
      await probe.unrect('c');

      const rend = renderers(pair.viewer.proc.pid).reduce((a, p) => a + pss(p), 0);
      const appDuring = pss(pair.viewer.proc.pid);
      const r = {
        size: `${w}x${h}`, run,
        offer_to_first_frame_ms: offerAt ? Math.round(first - offerAt) : null,
        first_frame_caught: !late,
        latency_median_ms: quantile(latencies, 0.5), latency_p95_ms: quantile(latencies, 0.95),
        changes_seen: `${latencies.length}/${changes.length}`,
        renderers_pss_mb: mb(rend), app_pss_growth_mb: mb(appDuring - appBefore), app_pss_mb: mb(appDuring),
      };
      console.log(JSON.stringify(r));
      results.push(r);
      await viewer.evaluate(() => document.querySelector('#btn-end').click()).catch(() => {});
      await poll(() => viewer.isClosed(), { timeout: 8000, what: 'the viewer window closed' }).catch(() => {});
      await sleep(1000);
    }
  } finally {
    await probe.stop();
    await pair.stop();
    await server.stop();
    await hostX.stop();
    await viewerX.stop();
  }
  return results;
}

const all = [...await oneSize(1280, 720), ...await oneSize(1920, 1080)];
for (const size of ['1280x720', '1920x1080']) {
  const rs = all.filter((r) => r.size === size);
  const med = (k) => quantile(rs.map((r) => r[k]).filter((x) => x !== null), 0.5);
  console.log(`${size}: offer->first frame ${med('offer_to_first_frame_ms')} ms, latency median ${med('latency_median_ms')} ms p95 ${med('latency_p95_ms')} ms, renderers ${med('renderers_pss_mb')} MB, app growth ${med('app_pss_growth_mb')} MB (medians of ${rs.length} runs)`);
}

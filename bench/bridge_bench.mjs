// The page bridge alone, in one real application instance (Xvfb, no peer):
// a viewer window's page writes a file through the receive commands and
// reads the copied file back through the send commands, as the viewer page
// does with a host's and its own files, with nothing else in the way:
//
//   VXR_APP=build/vexlin-remote node bench/bridge_bench.mjs [--mb 64] [--runs 3] [--body KiB,...]
//
// Writes: clipx_recv_begin, bodies of --body KiB (default 1024) with at most
// 4 unanswered, clipx_recv_file_end with the digest; reads: clipx_read of
// its 64 KiB pieces with at most 8 unanswered, then clipx_read_sha. Each
// line gives MB/s and the CPU time of the busiest threads of the application
// and its web engine processes during the run (ms per MiB), to tell which
// one limits.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, startSignalServer, launchApp, poll, stopAll, tempDir } from '../tests/app/harness.mjs';
import { hostDataDir, readyMainPage } from '../tests/app/fixtures.mjs';
import { threadTimes, busiest } from './threads.mjs';

const args = process.argv.slice(2);
const opt = { mb: 64, runs: 3, body: [1024] };
for (let i = 0; i < args.length; i += 1) {
  const a = args[i];
  if (a === '--mb') opt.mb = Number(args[++i]);
  else if (a === '--runs') opt.runs = Number(args[++i]);
  else if (a === '--body') opt.body = args[++i].split(',').map(Number);
  else { console.error(`unknown argument ${a}`); process.exit(2); }
}

const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
const total = Math.round(opt.mb * 1048576);
const x = await startDisplay({ wm: true });
const server = await startSignalServer(['--id', '123456789']);
const home = tempDir('vxr-bridge-bench-');
const offered = path.join(home, 'offered.bin');
fs.writeFileSync(offered, crypto.randomBytes(total));
const dataDir = hostDataDir({ device_key: '0123456789abcdef'.repeat(4), signal_url: server.url }, 'vxr-bridge-bench-data-');
const app = await launchApp({ display: x.display, home, dataDir, env: { VXR_DEMO_OFFER: offered } });
try {
  const main = await readyMainPage(app);
  await main.evaluate(() => import('/assets/ui.js').then((ui) => ui.HostBridge.openViewer('987654321')));
  const viewer = await app.page('/viewer.html?target=987654321');
  await poll(() => viewer.evaluate(() => document.readyState === 'complete'), { what: 'the viewer page' });
  await viewer.evaluate(() => import('/assets/ui.js').then((ui) => { window.__ui = ui; }));
  console.log(`bridge bench: ${opt.mb} MB, ${opt.runs} runs; load ${loadavg()}; application pid ${app.proc.pid}`);
  let id = 900;
  for (const kib of opt.body) {
    for (let run = 1; run <= opt.runs; run += 1) {
      id += 1;
      const before = threadTimes(app.proc.pid);
      const r = await viewer.evaluate(async ([n, body, offer]) => {
        const ui = window.__ui;
        const bytes = new Uint8Array(n);
        for (let at = 0; at < n; at += 65536) crypto.getRandomValues(bytes.subarray(at, Math.min(n, at + 65536)));
        const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
        await ui.invokeCommand('clipx_recv_begin', { id: offer, files: [{ i: 0, path: `bench-${offer}.bin`, size: n, dir: false }] });
        const start = performance.now();
        const inFlight = new Set();
        for (let at = 0; at < n; at += body) {
          while (inFlight.size >= 4) await Promise.race(inFlight);
          const p = ui.invokeCommand('clipx_recv_chunk', bytes.subarray(at, Math.min(n, at + body)), { args: { id: offer, i: 0 } });
          inFlight.add(p);
          p.finally(() => inFlight.delete(p));
        }
        await Promise.all(inFlight);
        await ui.invokeCommand('clipx_recv_file_end', { id: offer, i: 0, sha256: digest });
        const ms = performance.now() - start;
        await ui.invokeCommand('clipx_recv_cancel', { id: offer });
        return { ms };
      }, [total, kib * 1024, id]);
      const after = threadTimes(app.proc.pid);
      const mbps = Math.round((total / 1048576 / (r.ms / 1000)) * 10) / 10;
      console.log(JSON.stringify({ dir: 'write', body_kib: kib, run, load: loadavg(), mbps }));
      console.log(`  cpu ms/MiB: ${busiest(before, after, total / 1048576)}`);
    }
  }
  {
    const kib = 64;
    for (let run = 1; run <= opt.runs; run += 1) {
      const before = threadTimes(app.proc.pid);
      const r = await viewer.evaluate(async ([n, piece]) => {
        const ui = window.__ui;
        await ui.invokeCommand('clipx_files', {});
        const start = performance.now();
        const inFlight = [];
        let next = 0;
        let got = 0;
        while (got < n) {
          while (inFlight.length < 8 && next < n) {
            inFlight.push(ui.invokeCommand('clipx_read', { i: 0, offset: next }));
            next += piece;
          }
          const b = await inFlight.shift();
          got += b.byteLength;
          if (!b.byteLength) throw new Error(`short read at ${got}`);
        }
        const sha = await ui.invokeCommand('clipx_read_sha', { i: 0 });
        return { ms: performance.now() - start, sha };
      }, [total, kib * 1024]);
      const after = threadTimes(app.proc.pid);
      const want = crypto.createHash('sha256').update(fs.readFileSync(offered)).digest('hex');
      const mbps = Math.round((total / 1048576 / (r.ms / 1000)) * 10) / 10;
      console.log(JSON.stringify({ dir: 'read', piece_kib: kib, run, load: loadavg(), mbps, sha_ok: r.sha === want }));
      console.log(`  cpu ms/MiB: ${busiest(before, after, total / 1048576)}`);
    }
  }
} finally {
  await stopAll(app, server, x);
  fs.rmSync(home, { recursive: true, force: true });
  fs.rmSync(dataDir, { recursive: true, force: true });
}

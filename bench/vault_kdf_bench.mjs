// One account key derivation (Argon2id 64 MiB, t=3, p=1, then HKDF) timed in
// the application's own web engine (the main window of the real program
// under Xvfb), in node with the same page module, and libargon2 in C++ as the
// floor. Peak memory: the renderer's VmHWM before and after.
//   node bench/vault_kdf_bench.mjs            (after a build in build/)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDisplay, launchApp, poll, tempDir } from '../tests/app/harness.mjs';
import { deriveKeys } from '../web/assets/remember.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const KDF = { alg: 'argon2id', m: 65536, t: 3, p: 1, salt: 'AAECAwQFBgcICQoLDA0ODw' };
const RUNS = 3;

function rendererPeaks() {
  const out = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('QtWebEngineProcess') || !cmd.includes('--type=renderer')) continue;
      const hwm = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (hwm) out.set(pid, Number(hwm[1]));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const floor = JSON.parse(execFileSync(path.join(root, 'build/bench/vault_kdf_bench'), ['--benchmark_format=json']).toString());
const floorMs = floor.benchmarks[0].real_time;

const nodeMs = [];
for (let i = 0; i < RUNS; i++) {
  const t0 = performance.now();
  await deriveKeys('correct horse battery staple', KDF);
  nodeMs.push(performance.now() - t0);
}

const x = await startDisplay();
const app = await launchApp({ display: x.display, dataDir: tempDir('vxr-bench-data-') });
let engineMs = [];
let peakKb = null;
try {
  const main = await app.page('vxr://localhost/index.html');
  await poll(() => main.evaluate(() => document.body.dataset.ready === '1'), { what: 'the main page started' });
  const before = rendererPeaks();
  engineMs = await main.evaluate(async ([kdf, runs]) => {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      await window.vxrMain.deriveKeys('correct horse battery staple', kdf);
      times.push(performance.now() - t0);
    }
    return times;
  }, [KDF, RUNS]);
  const after = rendererPeaks();
  const grown = [...after].map(([pid, kb]) => [kb, kb - (before.get(pid) ?? kb)]).sort((a, b) => b[1] - a[1])[0];
  peakKb = grown ?? null;
} finally {
  await app.stop();
  await x.stop();
}

const f = (ms) => `${(ms / 1000).toFixed(2)} s`;
console.log(`libargon2 (C++):            ${f(floorMs)}`);
console.log(`node ${process.version}:           ${f(median(nodeMs))} (median of ${RUNS})`);
console.log(`application web engine:     ${f(median(engineMs))} (median of ${RUNS}), ${(median(engineMs) / floorMs).toFixed(2)}x libargon2`);
if (peakKb) console.log(`renderer peak memory:       ${(peakKb[0] / 1024).toFixed(0)} MiB (grew ${(peakKb[1] / 1024).toFixed(0)} MiB during the runs)`);

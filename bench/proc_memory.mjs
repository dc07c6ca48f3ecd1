// Memory of the application's process tree, from /proc, for the benches that
// drive the real application: proportional and resident sizes of the
// application and its web engine processes, sampled over a transfer.
import fs from 'node:fs';
import { BLOB_CHUNK, READ_SPAN } from '../web/assets/viewer/clip_data.js';

export const mb = (b) => Math.round(b / 1048576);

export const pss = (pid) => {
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
export const renderers = (pid) => descendants(pid).filter((p) => {
  try { return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('--type=renderer'); } catch { return false; }
});
// The smaps_rollup figures of the application and each of its web engine
// processes, summed by kind (app, renderer, gpu-process, utility, zygote...).
const ROLLUP = ['Pss', 'Pss_Anon', 'Pss_File', 'Pss_Shmem'];
const rollup = (pid) => {
  const out = {};
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    for (const k of ROLLUP) out[k] = Number(text.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0) * 1024;
  } catch { /* gone */ }
  return out;
};
export const memoryByKind = (pid) => {
  const kinds = { app: { ...rollup(pid), n: 1 } };
  for (const p of descendants(pid)) {
    let kind = 'other';
    try { kind = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').match(/--type=([\w-]+)/)?.[1] ?? 'other'; } catch { continue; }
    const r = rollup(p);
    const k = (kinds[kind] ??= { n: 0 });
    k.n += 1;
    for (const f of ROLLUP) k[f] = (k[f] ?? 0) + (r[f] ?? 0);
  }
  return kinds;
};
// Growth in MB per kind and figure, with the number of processes then.
export const memoryGrowth = (before, during) => Object.fromEntries(Object.entries(during).map(([kind, d]) => [kind,
  { n: d.n, ...Object.fromEntries(ROLLUP.map((f) => [f.toLowerCase(), mb((d[f] ?? 0) - (before[kind]?.[f] ?? 0))])) }]));
// Resident memory of an instance: its application process and its web
// engine renderers (summed), in bytes.
const statusKb = (pid, key) => {
  try { return Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0) * 1024; } catch { return 0; }
};
const vmRss = (pid) => statusKb(pid, 'VmRSS');
export const instanceRss = (pid) => ({ app: vmRss(pid), renderers: renderers(pid).reduce((a, p) => a + vmRss(p), 0),
  renderers_anon: renderers(pid).reduce((a, p) => a + statusKb(p, 'RssAnon'), 0), renderers_shmem: renderers(pid).reduce((a, p) => a + statusKb(p, 'RssShmem'), 0) });
// The web engine's debugger keeps the bodies of a page's requests while a
// client (this bench's) watches its network, up to 100 MB, base64-encoded:
// each full raw read of a file to send (READ_SPAN pieces of BLOB_CHUNK) becomes one
// mapping of this size in the renderer. No debugger watches outside the
// bench, so the product's own growth is the renderers' less these.
const KEPT_READ_KB = Math.ceil((Math.ceil((READ_SPAN * BLOB_CHUNK) / 3) * 4) / 4096) * 4;
export function debuggerKept(pid) {
  let kb = 0;
  for (const p of renderers(pid)) {
    let text = '';
    try { text = fs.readFileSync(`/proc/${p}/smaps`, 'utf8'); } catch { continue; }
    let size = 0;
    let name = '';
    for (const l of text.split('\n')) {
      const m = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(l);
      if (m) { size = (parseInt(m[2], 16) - parseInt(m[1], 16)) / 1024; name = m[3]; continue; }
      const r = /^Rss:\s+(\d+) kB/.exec(l);
      if (r && size === KEPT_READ_KB && name === '') kb += Number(r[1]);
    }
  }
  return kb * 1024;
}
// Samples both instances every second until stopped: [{at, host, viewer}].
export function rssSampler(pair) {
  const samples = [];
  const take = () => samples.push({ at: Date.now(), host: instanceRss(pair.host.proc.pid), viewer: instanceRss(pair.viewer.proc.pid) });
  take();
  const timer = setInterval(take, 1000);
  return { samples, stop: () => { clearInterval(timer); take(); return samples; } };
}
// Growth in MB of each process over the first sample: its peak, and from the
// sample a quarter into the transfer to the last (what grows with the file).
export function rssGrowth(samples) {
  const out = {};
  const quarter = samples[Math.min(samples.length - 1, Math.floor(samples.length / 4))];
  for (const who of ['host', 'viewer']) for (const kind of ['app', 'renderers']) {
    const v = samples.map((x) => x[who][kind]);
    out[`${who}_${kind}`] = { peak_growth_mb: mb(Math.max(...v) - v[0]), late_growth_mb: mb(v.at(-1) - quarter[who][kind]), start_mb: mb(v[0]) };
  }
  return out;
}

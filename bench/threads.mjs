// CPU time per thread of a process tree, from /proc, for the benches that
// drive the real application: which thread limits a transfer.
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';

const TICK = 1000 / Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// Every thread of `pid` and its descendants: "process pid/thread" -> CPU ms,
// the process's first thread named "main" (the GUI thread of the
// application, a web engine process's main thread), the others by their
// names (threads of one process with the same name added up).
export function threadTimes(pid) {
  const out = new Map();
  const walk = (p) => {
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${p}/task`); } catch { return; }
    const proc = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    for (const t of tasks) {
      try {
        const stat = fs.readFileSync(`/proc/${p}/task/${t}/stat`, 'utf8');
        const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const key = `${proc} ${p}/${t === String(p) ? 'main' : comm}`;
        out.set(key, (out.get(key) ?? 0) + (Number(rest[11]) + Number(rest[12])) * TICK);
      } catch { /* gone */ }
      try {
        for (const c of fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean)) walk(c);
      } catch { /* gone */ }
    }
  };
  walk(pid);
  return out;
}

// The five threads that used the most CPU between two readings, in ms per
// MiB moved.
export function busiest(before, after, mib) {
  return [...after].map(([k, v]) => [k, v - (before.get(k) ?? 0)]).filter(([, v]) => v > 0)
    .sort((a, b) => b[1] - a[1]).slice(0, 5).map(([k, v]) => `${k} ${(v / mib).toFixed(1)}`).join(', ');
}


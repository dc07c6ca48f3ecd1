// A load beside the measured part of a bench: N busy processes at normal
// priority, so that figures taken on a machine doing other work can be
// compared between runs and machines. Each figure is printed with N and the
// 1-minute load average at its time (the average lags: a load just started
// shows in it only after tens of seconds).
//
// The processes die with the bench: a parent-death signal where setpriv
// exists (a bench killed outright), and every one is killed on exit,
// SIGINT, SIGTERM or an error that ends the bench.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';

export const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

// Whether the kernel schedules by session groups (autogroup): the load runs
// in the bench's session, which an application started without a terminal
// leaves, so the figures of two machines compare only with this alike.
export const schedGroups = () => {
  try { return fs.readFileSync('/proc/sys/kernel/sched_autogroup_enabled', 'utf8').trim() === '1' ? 'autogroup on' : 'autogroup off'; } catch { return 'autogroup unknown'; }
};

const running = new Set();
const stopAll = () => {
  for (const p of running) {
    try { p.kill('SIGKILL'); } catch { /* gone */ }
  }
  running.clear();
};
let hooked = false;
const hook = () => {
  if (hooked) return;
  hooked = true;
  process.on('exit', stopAll);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      stopAll();
      process.exit(128 + ({ SIGINT: 2, SIGTERM: 15, SIGHUP: 1 })[sig]);
    });
  }
};
const setpriv = spawnSync('setpriv', ['--help'], { stdio: 'ignore' }).status === 0;

// Starts `n` busy processes (none for 0); `stop()` ends them and waits.
export function startLoad(n) {
  hook();
  const procs = [];
  for (let i = 0; i < n; i += 1) {
    const busy = [process.execPath, '-e', 'for (;;) {}'];
    const p = setpriv ? spawn('setpriv', ['--pdeathsig', 'KILL', '--', ...busy], { stdio: 'ignore' })
      : spawn(busy[0], busy.slice(1), { stdio: 'ignore' });
    running.add(p);
    procs.push(p);
  }
  return {
    n,
    async stop() {
      await Promise.all(procs.map((p) => new Promise((resolve) => {
        running.delete(p);
        if (p.exitCode !== null || p.signalCode !== null) { resolve(); return; }
        p.once('exit', resolve);
        p.kill('SIGKILL');
      })));
    },
  };
}

// Runs `fn` with `n` busy processes beside it, stopping them after (also
// when it throws).
export async function withLoad(n, fn) {
  const load = startLoad(n);
  try {
    return await fn();
  } finally {
    await load.stop();
  }
}

// The text beside a figure: "load 4 (loadavg 4.52)".
export const loadText = (n) => `load ${n} (loadavg ${loadavg()})`;

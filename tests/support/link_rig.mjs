// Two computers on one machine: a host and a viewer network namespace, each
// with a tap interface on its own vde_switch, the two switches joined by a
// wirefilter cable (delay, jitter, rate cap) and nftables in each namespace
// for loss and cuts. Needs root, vde2 and nftables. Signalling and remote
// debugging cross over between the namespaces and this one through unix
// sockets (relays below), never over the shaped cable.
//
//   const rig = await startRig({ delay: 20, jitter: 2, loss: 1, cap: 2000 });
//   rig.host.exec('prog', args)         // spawn inside the host namespace
//   await rig.host.reach(port)          // a port in the namespace that leads to 127.0.0.1:port here
//   await rig.host.expose(port)         // a port here that leads to 127.0.0.1:port in the namespace
//   await rig.cut(true); await rig.shape({ delay: 50 }); await rig.stop();
//
// By hand (the namespaces stay up until Ctrl-C; commands on standard input:
// "cut", "mend", "delay MS", "jitter MS", "loss PCT", "cap KBIT"):
//
//   node tests/support/link_rig.mjs [--delay MS] [--jitter MS] [--loss PCT] [--cap KBIT]
//
// delay is one way (the round trip is twice it), jitter a uniform variation
// of it, loss the share of packets dropped in each direction, cap the rate in
// kbit/s each way (0: none).
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(import.meta.url);
const TAP = 'vxr0';
export const HOST_ADDR = '10.77.0.1';
export const VIEWER_ADDR = '10.77.0.2';

const run = (cmd, args, input) => execFileSync(cmd, args, { input, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] }).toString();

async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await fn()) return;
    } catch { /* not yet */ }
    if (Date.now() > end) throw new Error(`link rig: ${what} did not happen`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** Whether this machine can make the rig (root, vde2, nftables, a tun device). */
export function rigAvailable() {
  if (process.getuid?.() !== 0) return 'needs root';
  for (const tool of ['vde_switch', 'wirefilter', 'nft', 'ip']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      return `needs ${tool}`;
    }
  }
  return fs.existsSync('/dev/net/tun') ? true : 'needs /dev/net/tun';
}

// Pipes every connection of `server` to a new connection made by `dial`.
function relayServer(server, dial) {
  server.on('connection', (a) => {
    const b = dial();
    a.pipe(b).pipe(a);
    const end = () => { a.destroy(); b.destroy(); };
    a.on('error', end).on('close', end);
    b.on('error', end).on('close', end);
  });
  return server;
}

// The namespace's side of a relay, run as `link_rig.mjs relay ...` inside it.
async function relayMain([mode, a, b]) {
  if (mode === 'tcp-to-unix') {
    const s = relayServer(net.createServer(), () => net.connect(a));
    s.listen(0, '127.0.0.1', () => console.log(`port ${s.address().port}`));
  } else {
    const s = relayServer(net.createServer(), () => net.connect(Number(b), '127.0.0.1'));
    s.listen(a, () => console.log('ready'));
  }
}

function firstLine(proc) {
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.slice(0, out.indexOf('\n')));
    });
    proc.once('exit', () => reject(new Error('link rig: relay ended')));
  });
}

function nftRules({ loss = 0, cut = false }) {
  const rules = [];
  if (cut) rules.push(`oifname "${TAP}" drop`);
  else if (loss > 0) rules.push(`oifname "${TAP}" numgen random mod 100000 < ${Math.round(loss * 1000)} drop`);
  return `table inet vxrrig\ndelete table inet vxrrig\ntable inet vxrrig {\n  chain out {\n    type filter hook output priority 0; policy accept;\n${rules.map((r) => `    ${r}\n`).join('')}  }\n}\n`;
}

// wirefilter's values for the shape (each direction alike)
function wireValues({ delay = 0, jitter = 0, cap = 0 }) {
  const bytes = Math.round((cap * 1000) / 8);
  return {
    delay: jitter > 0 ? `${delay}+${jitter}U` : String(delay),
    band: String(bytes),
    // a bottleneck's queue of a quarter second, not an endless one
    chanbufsize: String(bytes > 0 ? Math.max(16384, Math.round(bytes / 4)) : 0),
  };
}

// One management command to wirefilter through its socket.
function manage(sock, line) {
  return new Promise((resolve, reject) => {
    const c = net.connect(sock);
    let out = '';
    c.on('data', (d) => {
      out += d;
      if (/\n\d{4} [^\n]*\n/.test(out.slice(out.indexOf(line)))) c.end();
    });
    c.on('connect', () => c.write(`${line}\n`));
    c.on('close', () => resolve(out));
    c.on('error', reject);
    setTimeout(() => c.end(), 1000);
  });
}

/** Brings the two namespaces and their cable up; `stop()` takes all of it down. */
export async function startRig(shape = {}) {
  const tag = crypto.randomBytes(3).toString('hex');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-rig-'));
  const procs = [];
  const servers = [];
  let current = { delay: 0, jitter: 0, loss: 0, cap: 0, ...shape };
  let cutNow = false;
  const keep = (p) => { procs.push(p); p.on('error', () => {}); return p; };
  const sides = [];
  const stop = async () => {
    for (const s of servers) s.close();
    for (const p of procs.reverse()) if (p.exitCode === null && p.signalCode === null) p.kill('SIGTERM');
    for (const s of sides) {
      try { run('ip', ['netns', 'del', s.name]); } catch { /* gone */ }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    for (const [role, addr] of [['host', HOST_ADDR], ['viewer', VIEWER_ADDR]]) {
      const name = `vxr-${role[0]}-${tag}`;
      run('ip', ['netns', 'add', name]);
      const side = { role, name, addr, sw: path.join(dir, `sw-${role}`) };
      sides.push(side);
      run('ip', ['-n', name, 'link', 'set', 'lo', 'up']);
      keep(spawn('ip', ['netns', 'exec', name, 'vde_switch', '-s', side.sw, '-t', TAP], { stdio: ['pipe', 'ignore', 'ignore'] }));
      await until(() => run('ip', ['-n', name, 'link', 'show', TAP]).includes(TAP) && fs.existsSync(path.join(side.sw, 'ctl')), `${role}'s switch`);
      run('ip', ['-n', name, 'addr', 'add', `${addr}/24`, 'dev', TAP]);
      run('ip', ['-n', name, 'link', 'set', TAP, 'up']);
      run('ip', ['netns', 'exec', name, 'nft', '-f', '-'], nftRules(current));
    }
    const w = wireValues(current);
    const mgmt = path.join(dir, 'wire');
    keep(spawn('wirefilter', ['-v', `${sides[0].sw}:${sides[1].sw}`, '-M', mgmt, '-d', w.delay, ...(current.cap > 0 ? ['-b', w.band, '-c', w.chanbufsize] : [])],
      { stdio: ['pipe', 'ignore', 'ignore'] }));
    await until(() => fs.existsSync(mgmt), 'the cable');
    // a refused connection across the cable: the two see each other
    const probe = `require('net').connect(9, '${HOST_ADDR}').on('error', (e) => process.exit(e.code === 'ECONNREFUSED' ? 0 : 1)); setTimeout(() => process.exit(1), 1000)`;
    await until(() => { run('ip', ['netns', 'exec', sides[1].name, process.execPath, '-e', probe]); return true; }, 'a connection across', 15000);
  } catch (e) {
    await stop();
    throw e;
  }
  const mgmt = path.join(dir, 'wire');
  const makeSide = (s) => ({
    name: s.name,
    addr: s.addr,
    /** `cmd` run inside this namespace (spawn's options). */
    exec: (cmd, args = [], options = {}) => spawn('ip', ['netns', 'exec', s.name, cmd, ...args], options),
    /** A port on 127.0.0.1 in this namespace that leads to 127.0.0.1:`port` here. */
    async reach(port) {
      const sock = path.join(dir, `reach-${s.role}-${port}`);
      const server = relayServer(net.createServer(), () => net.connect(port, '127.0.0.1'));
      servers.push(server);
      await new Promise((r) => server.listen(sock, r));
      const p = keep(spawn('ip', ['netns', 'exec', s.name, process.execPath, here, 'relay', 'tcp-to-unix', sock], { stdio: ['ignore', 'pipe', 'ignore'] }));
      return Number((await firstLine(p)).split(' ')[1]);
    },
    /** A port on 127.0.0.1 here that leads to 127.0.0.1:`port` in this namespace. */
    async expose(port) {
      const sock = path.join(dir, `expose-${s.role}-${port}`);
      const p = keep(spawn('ip', ['netns', 'exec', s.name, process.execPath, here, 'relay', 'unix-to-tcp', sock, String(port)], { stdio: ['ignore', 'pipe', 'ignore'] }));
      await firstLine(p);
      const server = relayServer(net.createServer(), () => net.connect(sock));
      servers.push(server);
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      return server.address().port;
    },
  });
  const nft = () => {
    for (const s of sides) run('ip', ['netns', 'exec', s.name, 'nft', '-f', '-'], nftRules({ loss: current.loss, cut: cutNow }));
  };
  return {
    host: makeSide(sides[0]),
    viewer: makeSide(sides[1]),
    shapeNow: () => ({ ...current, cut: cutNow }),
    /** Every packet between the two dropped (true) or let through again. */
    async cut(on) {
      cutNow = on;
      nft();
    },
    /** Changes delay, jitter, loss or cap on the running cable. */
    async shape(change) {
      current = { ...current, ...change };
      nft();
      const w = wireValues(current);
      await manage(mgmt, `delay ${w.delay}`);
      await manage(mgmt, `bandwidth ${w.band}`);
      await manage(mgmt, `chanbufsize ${w.chanbufsize}`);
    },
    stop,
  };
}

function parseShape(argv) {
  const shape = {};
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i].replace(/^--/, '');
    if (!['delay', 'jitter', 'loss', 'cap'].includes(k) || !Number.isFinite(Number(argv[i + 1]))) {
      throw new Error('usage: link_rig.mjs [--delay MS] [--jitter MS] [--loss PCT] [--cap KBIT]');
    }
    shape[k] = Number(argv[i + 1]);
  }
  return shape;
}

async function main(argv) {
  const rig = await startRig(parseShape(argv));
  console.log(`link rig up: host namespace ${rig.host.name} (${HOST_ADDR}), viewer namespace ${rig.viewer.name} (${VIEWER_ADDR}), ${JSON.stringify(rig.shapeNow())}`);
  console.log(`  run inside: ip netns exec ${rig.host.name} <command>; commands here: cut, mend, delay MS, jitter MS, loss PCT, cap KBIT; Ctrl-C ends`);
  const end = () => rig.stop().then(() => process.exit(0));
  process.on('SIGINT', end).on('SIGTERM', end);
  process.stdin.setEncoding('utf8');
  let buf = '';
  // one command after another, in the order typed
  let chain = Promise.resolve();
  const command = async (line) => {
    const [cmd, value] = line.trim().split(/\s+/);
    try {
      if (cmd === 'cut' || cmd === 'mend') await rig.cut(cmd === 'cut');
      else if (['delay', 'jitter', 'loss', 'cap'].includes(cmd)) await rig.shape({ [cmd]: Number(value) });
      else if (cmd) throw new Error(`unknown command ${cmd}`);
      console.log(JSON.stringify(rig.shapeNow()));
    } catch (e) {
      console.log(String(e.message ?? e));
    }
  };
  process.stdin.on('data', (d) => {
    buf += d;
    for (let i = buf.indexOf('\n'); i >= 0; i = buf.indexOf('\n')) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      chain = chain.then(() => command(line));
    }
  });
  process.stdin.on('end', () => chain.then(end));
}

if (process.argv[1] === here) {
  const argv = process.argv.slice(2);
  (argv[0] === 'relay' ? relayMain(argv.slice(1)) : main(argv)).catch((e) => {
    console.error(e.message ?? e);
    process.exit(1);
  });
}

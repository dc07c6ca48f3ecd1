// What a namespace of the link rig puts on the cable, counted by tcpdump on
// its side of it: bytes per second in all, and of RTP by payload type (the
// header's second byte is in the clear under SRTP; RTCP's types 192-223 and
// what is not RTP, STUN, DTLS and the data channels in it, count as "other").
//
//   const wire = await wireCounter(rig.host, rig.host.addr);
//   ... wire.second(epochMs) -> { total, pt: { 123: bytes, ... }, other }
//   await wire.stop();
//
// Frame lengths are what went into the cable, Ethernet header included.
import { spawnSync } from 'node:child_process';

export function wireAvailable() {
  return spawnSync('sh', ['-c', 'command -v tcpdump'], { stdio: 'ignore' }).status === 0;
}

export async function wireCounter(side, addr) {
  const p = side.exec('tcpdump', ['-i', 'vxr0', '-U', '-n', '-s', '64', '-w', '-', 'src', 'host', addr], { stdio: ['ignore', 'pipe', 'pipe'] });
  const seconds = new Map();
  let buf = Buffer.alloc(0);
  let header = false;
  let ready;
  const started = new Promise((r) => { ready = r; });
  p.stderr.on('data', (d) => { if (String(d).includes('listening')) ready(); });
  const add = (at, len, frame) => {
    const s = Math.floor(at / 1000);
    let e = seconds.get(s);
    if (!e) seconds.set(s, (e = { total: 0, pt: {}, other: 0 }));
    e.total += len;
    // Ethernet, IPv4, UDP, then the payload's first two bytes
    if (frame.length < 14 + 20 || frame.readUInt16BE(12) !== 0x0800 || frame[14 + 9] !== 17) { e.other += len; return; }
    const off = 14 + (frame[14] & 15) * 4 + 8;
    if (frame.length < off + 2 || (frame[off] & 0xc0) !== 0x80 || (frame[off + 1] >= 192 && frame[off + 1] <= 223)) { e.other += len; return; }
    const pt = frame[off + 1] & 0x7f;
    e.pt[pt] = (e.pt[pt] ?? 0) + len;
  };
  p.stdout.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (!header) {
      if (buf.length < 24) return;
      buf = buf.subarray(24);
      header = true;
    }
    while (buf.length >= 16) {
      const incl = buf.readUInt32LE(8);
      if (buf.length < 16 + incl) break;
      add(buf.readUInt32LE(0) * 1000 + buf.readUInt32LE(4) / 1000, buf.readUInt32LE(12), buf.subarray(16, 16 + incl));
      buf = buf.subarray(16 + incl);
    }
  });
  await Promise.race([started, new Promise((r) => setTimeout(r, 3000))]);
  return {
    /** The counts of the whole second that holds `at` (epoch ms). */
    second: (at) => seconds.get(Math.floor(at / 1000)) ?? { total: 0, pt: {}, other: 0 },
    async stop() {
      p.kill('SIGTERM');
      await new Promise((r) => (p.exitCode !== null ? r() : p.once('exit', r)));
    },
  };
}

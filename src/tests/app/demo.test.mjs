// scripts/demo.sh as the README gives it, on a machine with no DISPLAY:
// both instances start on Xvfbs of their own, the second connects to the
// first through VXR_DEMO_CONNECT, and the screenshots it prints show the
// host's session window and a viewer window with the host's picture; once
// it ends, nothing it started is left running.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir } from '../../../tests/app/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const build = process.env.VXR_APP ? path.dirname(process.env.VXR_APP) : path.join(root, 'build');

// A PNG as {width, height, rgb} through netpbm's pngtopnm (binary PPM).
function readPng(file) {
  const ppm = execFileSync('pngtopnm', [file], { maxBuffer: 64 << 20 });
  const header = ppm.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  assert.ok(header, `${file} is not an RGB picture`);
  const [whole, w, h] = header;
  return { width: Number(w), height: Number(h), rgb: ppm.subarray(whole.length) };
}

// Shares of non-black pixels and of pixels near `colour` in a box.
function shares({ width, rgb }, { x0, y0, x1, y1 }, colour) {
  let all = 0, lit = 0, like = 0;
  for (let y = y0; y < y1; y += 2) {
    for (let x = x0; x < x1; x += 2) {
      const i = (y * width + x) * 3;
      const [r, g, b] = [rgb[i], rgb[i + 1], rgb[i + 2]];
      all += 1;
      if (r + g + b > 60) lit += 1;
      if (Math.abs(r - colour[0]) < 40 && Math.abs(g - colour[1]) < 40 && Math.abs(b - colour[2]) < 40) like += 1;
    }
  }
  return { lit: lit / all, like: like / all };
}

test('demo.sh without DISPLAY: both instances, the connection, screenshots with the host\'s picture', async () => {
  const shots = tempDir('vxr-demo-shots-');
  const env = { ...process.env, VXR_BUILD_DIR: build, VXR_DEMO_SHOTS: shots, VXR_DEMO_SECONDS: '0' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn('bash', [path.join(root, 'scripts/demo.sh')], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const code = await new Promise((resolve) => proc.once('exit', resolve));
  assert.equal(code, 0, out);
  const displays = out.match(/demo: host on (:\d+), viewer on (:\d+) \(Xvfb\)/)?.slice(1);
  assert.ok(displays, out);
  // No X server of the demo holds its display any more, and no process has
  // either display or the demo's data folders in its environment.
  const work = out.match(/demo: logs: (\S+)\/host\/logs\/vxr\.log/)?.[1];
  assert.ok(work, out);
  const alive = (pid) => { try { return fs.statSync(`/proc/${pid}`).isDirectory(); } catch { return false; } };
  const cwdOf = (pid) => { try { return fs.readlinkSync(`/proc/${pid}/cwd`); } catch { return null; } };
  const left = () => {
    const found = [];
    for (const d of displays) {
      const lock = `/tmp/.X${d.slice(1)}-lock`;
      const pid = fs.existsSync(lock) ? Number(fs.readFileSync(lock, 'utf8').trim()) : 0;
      if (pid && alive(pid) && cwdOf(pid) === root) found.push(`X server ${pid} on ${d}`);
    }
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      let environ;
      try { environ = fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0'); } catch { continue; }
      // (another program may take a freed display number at once: only
      // what runs in the demo's folder counts)
      const own = environ.some((e) => e.startsWith(`VXR_DATA_DIR=${work}/`))
        || (cwdOf(pid) === root && environ.some((e) => displays.some((d) => e === `DISPLAY=${d}`)));
      if (own) {
        found.push(`${pid} ${fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').replace(/\0/g, ' ')}`);
      }
    }
    return found;
  };
  let still = [];
  for (let i = 0; i < 50 && (still = left()).length; i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(still, [], 'processes the demo left running');
  assert.match(out, /demo: the viewer is connected/);
  const printed = Object.fromEntries([...out.matchAll(/^demo: screenshot (\S+): (\S+)$/gm)].map((m) => [m[1], m[2]]));
  assert.deepEqual(Object.keys(printed).sort(), ['host-screen', 'session-window', 'viewer-screen', 'viewer-window']);
  for (const file of Object.values(printed)) assert.ok(file.startsWith(shots) && fs.statSync(file).size > 0, file);

  // The host's desktop is painted #2f6fb0; the viewer window's stage (below
  // its toolbar) must show it, that is the host's picture, not black.
  const blue = [0x2f, 0x6f, 0xb0];
  const host = readPng(printed['host-screen']);
  assert.ok(shares(host, { x0: 0, y0: 0, x1: host.width, y1: host.height }, blue).like > 0.2, 'the host desktop colour');
  const win = readPng(printed['viewer-window']);
  assert.ok(win.width > 400 && win.height > 300, `viewer window ${win.width}x${win.height}`);
  const stage = shares(win, { x0: 0, y0: 80, x1: win.width, y1: win.height }, blue);
  assert.ok(stage.lit > 0.5, `the video area is mostly black (${stage.lit})`);
  assert.ok(stage.like > 0.1, `the host's desktop is not in the video area (${stage.like})`);

  // The session window: a window, not the screen, with its light panel.
  const session = readPng(printed['session-window']);
  assert.ok(session.width < host.width && session.height < host.height, `session window ${session.width}x${session.height}`);
  assert.ok(shares(session, { x0: 0, y0: 0, x1: session.width, y1: session.height }, [255, 255, 255]).lit > 0.5);
});

// Set-up shared by the application tests: the loopback signalling server,
// a data folder with its config.json, a host that is online and the browser
// viewer of tests/viewer behind its line driver.
//
//   const server = await signalServer();             // or signalServer(['--id', '111111111'])
//   const dataDir = hostDataDir({ signal_url: server.url });
//   const app = await launchApp({ display, dataDir });
//   const main = await bridge(await app.page('vxr://localhost/index.html'));
//   const { id } = await hostOnline(main);
//   const viewer = await browserViewer();
//   await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: id, id: '555000111', name: 'V' })})`);
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { test as nodeTest, before as nodeBefore, after as nodeAfter } from 'node:test';
import { poll, sleep, tempDir } from './harness.mjs';

// The loopback signalling server (startSignalServer of the harness).
export { startSignalServer as signalServer, SIGNAL_SERVER } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const DRIVER = path.join(root, 'tests/viewer/driver.mjs');

// The device key of test hosts (64 hex digits), never shown by any page.
export const HOST_KEY = 'fedcba9876543210'.repeat(4);

// A fresh data folder whose config.json holds a device key, the name "Desk"
// and no ID yet, with `fields` over them (signal_url above all).
export function hostDataDir(fields = {}, prefix = 'vxr-data-') {
  const dataDir = tempDir(prefix);
  fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
    device_id: null, device_key: HOST_KEY, name: 'Desk', ...fields,
  }));
  return dataDir;
}

export const readConfig = (dataDir) => JSON.parse(fs.readFileSync(path.join(dataDir, 'config.json'), 'utf8'));

// The keychain service of a test instance, under which its secrets stand in
// the Secret Service: the data directory's bytes hashed as
// h = h * 1099511628211 + byte (mod 2^64).
export function keychainService(dataDir) {
  let h = 0n;
  for (const byte of Buffer.from(dataDir)) h = (h * 1099511628211n + BigInt(byte)) & 0xffffffffffffffffn;
  return `app.vexlin.remote.test-${h.toString(16).padStart(16, '0')}`;
}

// The main window's page of `app` once the page has started.
export async function readyMainPage(app, what = 'the main page started') {
  const page = await app.page('vxr://localhost/index.html');
  await poll(() => page.evaluate(() => document.body.dataset.ready === '1'), { what });
  return page;
}

// Waits until the host of the main page's instance is online; its status.
export function hostOnline(main, timeout = 30000) {
  return poll(async () => {
    const s = await main.call('get_status');
    return s.state === 'online' && s;
  }, { timeout, what: 'the host online' });
}

// The browser viewer of tests/viewer (session.html) behind its line driver.
export async function browserViewer() {
  const proc = spawn(process.execPath, [DRIVER, 'session.html'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const waiting = new Map();
  let next = 1;
  let readyResolve;
  const ready = new Promise((r) => { readyResolve = r; });
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.ready) readyResolve();
    if (m.id && waiting.has(m.id)) {
      waiting.get(m.id)(m);
      waiting.delete(m.id);
    }
  });
  await ready;
  const evaluate = (expr) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, (m) => (m.error ? reject(new Error(m.error)) : resolve(m.result)));
    proc.stdin.write(JSON.stringify({ id, eval: expr }) + '\n');
  });
  return {
    evaluate,
    stderr: () => stderr,
    until: (expr, what, timeout = 20000) => poll(() => evaluate(expr), { timeout, what: `${what}\n${stderr.slice(-2000)}` }),
    async stop() {
      if (proc.exitCode !== null) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.stdin.write(JSON.stringify({ quit: true }) + '\n');
      await Promise.race([gone, sleep(5000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
    },
  };
}

// The X pointer's position on the root window of `display`, through libX11.
export function pointerAt(display) {
  const script = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(sys.argv[1].encode())
if not d: sys.exit(1)
w = ctypes.c_ulong(); c = ctypes.c_ulong(); rx = ctypes.c_int(); ry = ctypes.c_int(); wx = ctypes.c_int(); wy = ctypes.c_int(); m = ctypes.c_uint()
x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
x.XQueryPointer(d, x.XDefaultRootWindow(d), ctypes.byref(w), ctypes.byref(c), ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(m))
print(rx.value, ry.value)
`;
  const out = execFileSync('/usr/bin/python3', ['-c', script, display]).toString().trim().split(' ').map(Number);
  return { x: out[0], y: out[1] };
}

// The most a clipboard read takes: texts up to a million characters (3 MB).
const CLIP_READ_MAX = 16 * 1024 * 1024;

// Until the X CLIPBOARD of `display` gives `value` (text or bytes) as
// `type`: an owner just started takes a moment to take the clipboard (more
// under load), and a window focused before that would see the old content.
export async function clipboardHolds(display, value, type = 'UTF8_STRING') {
  const want = Buffer.from(value);
  const env = { ...process.env, DISPLAY: display };
  await poll(() => {
    try {
      return execFileSync('xclip', ['-selection', 'clipboard', '-t', type, '-o'], { env, timeout: 3000, maxBuffer: CLIP_READ_MAX, stdio: ['ignore', 'pipe', 'ignore'] }).equals(want);
    } catch { return false; }
  }, { what: `${type} of ${want.length} B on the clipboard of ${display}` });
}

// The X CLIPBOARD of `display` through xclip: read() its text (null when
// empty; or of a target such as 'text/uri-list'), readBytes(target),
// write(text[, type]) owns it until another owner comes (resolved once the
// clipboard gives it).
export function xClipboard(display) {
  const env = { ...process.env, DISPLAY: display };
  const this_read = (type) => {
    try {
      return execFileSync('xclip', ['-selection', 'clipboard', ...(type ? ['-t', type] : []), '-o'],
        { env, timeout: 3000, maxBuffer: CLIP_READ_MAX, stdio: ['ignore', 'pipe', 'ignore'] });
    } catch { return null; }
  };
  return {
    read: (type = null) => {
      const bytes = this_read(type);
      return bytes === null ? null : bytes.toString();
    },
    // The raw bytes of one target (e.g. 'image/png'), null when not offered.
    readBytes: (type) => this_read(type),
    // `type` names the one target offered (e.g. 'text/uri-list'); text by default.
    write: (text, type = null) => {
      const p = spawn('xclip', ['-selection', 'clipboard', ...(type ? ['-t', type] : []), '-i'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
      p.stdin.end(text);
      return clipboardHolds(display, text, type ?? 'UTF8_STRING');
    },
  };
}

// Screen points (as fractions of the screen) that lie outside every window
// the window manager shows, with a margin for the frames: remote input over
// the application's own windows is held back by the host, on purpose.
export function pointsOutsideWindows(display, count = 2) {
  const run = (args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: display } }).toString();
  const root = run(['xwininfo', '-root']);
  const W = Number(root.match(/Width: (\d+)/)[1]);
  const H = Number(root.match(/Height: (\d+)/)[1]);
  const ids = run(['xprop', '-root', '_NET_CLIENT_LIST']).match(/0x[0-9a-f]+/gi) ?? [];
  const rects = ids.map((id) => {
    const info = run(['xwininfo', '-id', id]);
    const n = (k) => Number(info.match(new RegExp(`${k}:\\s+(-?\\d+)`))[1]);
    return { x: n('Absolute upper-left X') - 40, y: n('Absolute upper-left Y') - 60, w: n('Width') + 80, h: n('Height') + 100 };
  });
  const out = [];
  for (let gy = 1; gy < 20 && out.length < count; gy++) {
    for (let gx = 1; gx < 20 && out.length < count; gx++) {
      const px = Math.round((W * gx) / 20), py = Math.round((H * gy) / 20);
      if (rects.some((r) => px >= r.x && px < r.x + r.w && py >= r.y && py < r.y + r.h)) continue;
      if (out.some((p) => Math.abs(p.px - px) < W / 6 && Math.abs(p.py - py) < H / 6)) continue;
      out.push({ fx: gx / 20, fy: gy / 20, px, py });
    }
  }
  if (out.length < count) throw new Error(`no ${count} free points outside ${JSON.stringify(rects)}`);
  return out;
}

// Runs the calling test program again inside a network namespace of its own
// whose only interface is loopback (everything the program starts — X
// server, signalling server, application, viewer — then lives there and
// nothing reaches another machine). Returns true in the outer process, which
// must then define no tests: the inner one reports to the same test runner.
// Where namespaces cannot be made (no privilege), the program runs as it is.
export function reexecInLoopbackNamespace(metaUrl) {
  if (process.env.VXR_IN_LOOPBACK_NETNS === '1') return false;
  if (spawnSync('unshare', ['-n', 'true']).status !== 0) {
    process.stderr.write('no network namespace here: running on the machine\'s own interfaces\n');
    return false;
  }
  const r = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"',
    process.execPath, ...process.execArgv, fileURLToPath(metaUrl)], {
    stdio: 'inherit', env: { ...process.env, VXR_IN_LOOPBACK_NETNS: '1' },
  });
  process.exitCode = r.status ?? 1;
  return true;
}

// test, before and after for a program run in a loopback namespace of its
// own: node:test's in the inner process, and in the outer one (which only
// started the inner one, whose tests report to the same runner) ones that
// define nothing.
//
//   const { test, before, after } = loopbackTests(import.meta.url);
export function loopbackTests(metaUrl) {
  if (!reexecInLoopbackNamespace(metaUrl)) return { test: nodeTest, before: nodeBefore, after: nodeAfter };
  const none = () => {};
  return { test: none, before: none, after: none };
}

// The centre of the shown window titled `title`, as pointsOutsideWindows gives points.
export function windowCenter(display, title) {
  const run = (args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: display } }).toString();
  const root = run(['xwininfo', '-root']);
  const W = Number(root.match(/Width: (\d+)/)[1]);
  const H = Number(root.match(/Height: (\d+)/)[1]);
  const info = run(['xwininfo', '-name', title]);
  const n = (k) => Number(info.match(new RegExp(`${k}:\\s+(-?\\d+)`))[1]);
  const px = n('Absolute upper-left X') + Math.floor(n('Width') / 2);
  const py = n('Absolute upper-left Y') + Math.floor(n('Height') / 2);
  return { fx: px / W, fy: py / H, px, py };
}

// A PNG (8-bit RGBA) of w x h pixels, `colour(x, y)` giving each [r, g, b, a].
function rgbaPng(w, h, colour) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 6;  // 8-bit RGBA
  const rows = [];
  for (let y = 0; y < h; y++) {
    const row = [0];
    for (let x = 0; x < w; x++) row.push(...colour(x, y));
    rows.push(Buffer.from(row));
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

// A PNG of w x h pixels of one colour [r, g, b, a].
export function solidPng(w, h, rgba) {
  return rgbaPng(w, h, () => rgba);
}

// Width and height from a PNG's header, null when the bytes are no PNG.
export function pngSize(bytes) {
  if (!bytes || bytes.length < 24 || bytes.readUInt32BE(0) !== 0x89504e47) return null;
  return { w: bytes.readUInt32BE(16), h: bytes.readUInt32BE(20) };
}

// The pixels of an 8-bit, non-interlaced PNG (grey, RGB, grey+alpha or
// RGBA) as RGBA rows: { w, h, at(x, y) -> [r, g, b, a] }; null for any other.
export function pngPixels(bytes) {
  const size = pngSize(bytes);
  if (!size) return null;
  const { w, h } = size;
  let at = 8;
  let type = -1;
  const idat = [];
  while (at + 8 <= bytes.length) {
    const len = bytes.readUInt32BE(at);
    const kind = bytes.toString('ascii', at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + len);
    if (kind === 'IHDR') {
      if (data[8] !== 8 || data[12] !== 0) return null;
      type = data[9];
    } else if (kind === 'IDAT') idat.push(data);
    at += 12 + len;
  }
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[type];
  if (!channels) return null;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = w * channels;
  const out = Buffer.alloc(stride * h);
  const paeth = (a, b, c) => {
    const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
  };
  for (let y = 0; y < h; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      out[y * stride + x] = (v + pred) & 0xff;
    }
  }
  return {
    w, h,
    at(x, y) {
      const p = out.subarray(y * stride + x * channels, y * stride + (x + 1) * channels);
      if (channels === 1) return [p[0], p[0], p[0], 255];
      if (channels === 2) return [p[0], p[0], p[0], p[1]];
      if (channels === 3) return [p[0], p[1], p[2], 255];
      return [p[0], p[1], p[2], p[3]];
    },
  };
}

// A PNG of w x h pixels in four quadrants of the colours [tl, tr, bl, br]
// (each [r, g, b, a]): a picture turned, mirrored or with swapped channels
// shows it.
export function quadrantPng(w, h, colours) {
  return rgbaPng(w, h, (x, y) => colours[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)]);
}

// The core host of tests/support (vxr-test-host) on `display`, registered
// with the signalling server at `url`: `id` and its identity key `pub`,
// every event it reported (`events`), `next(pred)` the first event not yet
// taken that matches, `send(command)` one command line (accept, reject,
// end, answer_file, copy_files, copy_text), `log()` its log file. With a
// `password` it admits viewers that prove it without asking; `program` is
// another build's host program, `pid` its process.
import { APP } from './harness.mjs';

export const TEST_HOST = path.join(path.dirname(APP), 'tests/vxr-test-host');

// `dataDir`: the data folder of an earlier core host, to start again on it.
export async function coreHost({ url, display, name = 'Core host', password = null, program = TEST_HOST, dataDir = tempDir('vxr-core-host-') }) {
  const args = ['--signal', url, '--display', display, '--data', dataDir, '--name', name];
  if (password !== null) args.push('--password', password);
  const proc = spawn(program, args,
    { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, XDG_RUNTIME_DIR: dataDir } });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const events = [];
  const taken = new Set();
  readline.createInterface({ input: proc.stdout }).on('line', (l) => events.push(JSON.parse(l)));
  const log = () => {
    const f = path.join(dataDir, 'logs', 'vxr.log');
    return `${stderr}${fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : ''}`;
  };
  const next = (pred, what, timeout = 20000) => poll(() => {
    const i = events.findIndex((e, k) => !taken.has(k) && pred(e));
    if (i < 0) return null;
    taken.add(i);
    return events[i];
  }, { timeout, what: `${what}\nhost log:\n${log().slice(-3000)}` });
  const ready = await next((e) => e.event === 'ready', 'the core host started');
  const { id } = await next((e) => e.event === 'registered', 'the core host registered');
  return {
    id, pub: ready.pub, dataDir, events, next, log, pid: proc.pid,
    // Ends the process at once, as a crash would.
    async kill() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGKILL');
      await gone;
    },
    send: (command) => proc.stdin.write(`${JSON.stringify(command)}\n`),
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.stdin.end();
      await Promise.race([gone, sleep(12000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
    },
  };
}

// ---- viewer windows: the shown picture, the stage, the clipboard ----

// `viewer` below is the page of a viewer window; a host screen point (hx, hy)
// maps to the picture by the scale of the screen shown, given as its `width`
// or, where monitors of one width differ in height, its `height` in pixels.
const pictureScale = (screen) => [screen.width ?? 0, screen.height ?? 0];

// The colour [r, g, b] of the shown picture at a host screen point, null
// before the first frame. Only that pixel is drawn: a whole 1080p frame read
// back every poll costs the loaded machine more than the wait itself.
export function pictureAt(viewer, hx, hy, screen) {
  return viewer.evaluate(([px, py, w, h]) => {
    const v = document.querySelector('#video');
    if (!v || !v.videoWidth) return null;
    const s = w ? v.videoWidth / w : v.videoHeight / h;
    const c = document.createElement('canvas');
    c.width = 1;
    c.height = 1;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, Math.round(px * s), Math.round(py * s), 1, 1, 0, 0, 1, 1);
    const d = g.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [hx, hy, ...pictureScale(screen)]);
}

// Frames the viewer window has shown: their count and when the last one came
// (page time, ms), kept by a frame callback on the video from the first call.
function framesShown(viewer) {
  return viewer.evaluate(() => {
    const v = document.querySelector('#video');
    if (!v) return null;
    if (!window.__vxrFrames || window.__vxrFrames.video !== v) {
      const log = { video: v, count: 0, last: null };
      const step = () => {
        log.count += 1;
        log.last = performance.now();
        v.requestVideoFrameCallback(step);
      };
      v.requestVideoFrameCallback(step);
      window.__vxrFrames = log;
    }
    const log = window.__vxrFrames;
    return { count: log.count, ago: log.last === null ? null : Math.round(performance.now() - log.last) };
  });
}

const near = (rgb, want, within) => !!rgb && rgb.every((c, i) => Math.abs(c - want[i]) < within);

// Waits until the picture at host point (hx, hy) shows `colour` (each channel
// within `within`), that is for the frame that brings it. The limit only
// stops a hang; a failure says what the point showed and how many frames
// came meanwhile, the last how long ago, so a picture that never changed is
// told from a machine too slow to bring it.
export async function untilPicture(viewer, hx, hy, screen, colour, { what = `rgb(${colour}) at (${hx}, ${hy})`, within = 48, timeout = 60000, extra = () => '' } = {}) {
  const before = await framesShown(viewer).catch(() => null);
  let seen = null;
  try {
    return await poll(async () => near(seen = await pictureAt(viewer, hx, hy, screen), colour, within), { timeout, interval: 100, what });
  } catch (e) {
    const now = await framesShown(viewer).catch(() => null);
    const frames = now ? `${now.count - (before?.count ?? 0)} frames shown during the wait, the last ${now.ago === null ? 'never' : `${now.ago} ms ago`}` : 'no video element';
    throw new Error(`timed out after ${timeout} ms waiting for ${what}: the point shows ${seen ? `rgb(${seen})` : 'no picture'}; ${frames}${extra()}`);
  }
}

// Where a host screen point lies on the viewer's stage, in page pixels.
export function stagePoint(viewer, hx, hy, screen) {
  return viewer.evaluate(([px, py, w, h]) => {
    const v = document.querySelector('#video');
    const r = v.getBoundingClientRect();
    const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const ox = r.left + (r.width - v.videoWidth * s) / 2;
    const oy = r.top + (r.height - v.videoHeight * s) / 2;
    const k = w ? v.videoWidth / w : v.videoHeight / h;
    return { x: ox + px * k * s, y: oy + py * k * s };
  }, [hx, hy, ...pictureScale(screen)]);
}

// The viewer window focused again, as when the user comes back to it from
// the main window (`main`, the page of the same instance's main window): the
// page then offers what the viewer's clipboard holds.
export async function refocus(viewer, main) {
  await main.bringToFront();
  await viewer.bringToFront();
  await viewer.evaluate(() => window.dispatchEvent(new Event('focus')));
}

// A window of `app` whose address contains `part` and that is not in `seen`
// (a closed window's page may linger in the list for a moment); added to it.
export async function newWindow(app, part, seen, what = `a window ${part}`) {
  const page = await poll(() => app.pages().find((p) => p.url().includes(part) && !seen.has(p)), { timeout: 20000, what });
  seen.add(page);
  return page;
}

// The local paths of a text/uri-list (null or empty: none).
export const uriPaths = (list) => (list ?? '').split(/\r?\n/).filter((l) => l && !l.startsWith('#'))
  .map((u) => decodeURIComponent(new URL(u).pathname));

// ---- releases: installed trees, signed packages, the fake release server ----

// An installed tree as the updater finds it: bin/vexlin-remote (a copy of
// `program`) and share/vexlin-remote/VERSION with `version`.
export function installTree(dir, program, version) {
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'share', 'vexlin-remote'), { recursive: true });
  fs.copyFileSync(program, path.join(dir, 'bin', 'vexlin-remote'));
  fs.chmodSync(path.join(dir, 'bin', 'vexlin-remote'), 0o755);
  fs.writeFileSync(path.join(dir, 'share', 'vexlin-remote', 'VERSION'), `${version}\n`);
}

// `program` as release `version`, packed and signed by the minisign tool in
// `dir`: the tree in dir/tree, the package dir/srv/p.tar.gz, a fresh key pair
// dir/k.pub and dir/k.sec and the package's signature dir/p.minisig (the
// legacy form with `legacy`, else the prehashed one). Gives the folder to
// serve, the package's path and, in base64 as the updater takes them, the
// public key and the signature.
export function signedPackage(dir, program, version, { legacy = false } = {}) {
  const tree = path.join(dir, 'tree');
  installTree(tree, program, version);
  const srv = path.join(dir, 'srv');
  fs.mkdirSync(srv, { recursive: true });
  const file = path.join(srv, 'p.tar.gz');
  execFileSync('tar', ['-C', tree, '-czf', file, 'bin', 'share']);
  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'k.pub'), '-s', path.join(dir, 'k.sec')]);
  execFileSync('minisign', ['-S', ...(legacy ? ['-l'] : []), '-s', path.join(dir, 'k.sec'),
    '-m', file, '-x', path.join(dir, 'p.minisig')]);
  const b64 = (f) => fs.readFileSync(f).toString('base64');
  return { srv, file, key: b64(path.join(dir, 'k.pub')), signature: b64(path.join(dir, 'p.minisig')) };
}

// The fake release server of tests/support (VXR_RELEASE_SERVER) serving
// `folder`: its `port`, reload() to serve what the folder holds now, stop().
export async function releaseServer(folder) {
  const proc = spawn(process.env.VXR_RELEASE_SERVER, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const next = () => new Promise((resolve) => lines.once('line', resolve));
  const line = await next();
  return {
    port: Number(line.split(' ')[1]),
    reload: async () => {
      const done = next();
      proc.stdin.write('reload\n');
      await done;
    },
    stop: () => proc.stdin.end(),
  };
}

// Harness for tests of the real application: vexlin-remote under Xvfb
// (optionally with Openbox), with a private HOME and XDG folders, its own
// VXR_DATA_DIR unless asked otherwise, Qt WebEngine's remote debugging on
// 127.0.0.1 and playwright-core connected over CDP through a small proxy.
//
// Pages run under the production content-security policy, which blocks
// eval-based helpers such as waitForFunction: poll with evaluate instead
// (`poll`, `pollPage`).
//
//   const x = await startDisplay({ wm: true });
//   const app = await launchApp({ display: x.display });
//   const main = await app.page('/index.html');
//   const b = await bridge(main);
//   await b.call('get_status', {});          // -> answer, or throws CommandError
//   await app.stop();  await x.stop();
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startCdpProxy } from './cdp_proxy.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
export const APP = process.env.VXR_APP ?? path.resolve(here, '../../build/vexlin-remote');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function poll(fn, { timeout = 30000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(interval);
  }
}

export function tempDir(prefix = 'vxr-app-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

function whenExited(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) resolve({ code: proc.exitCode, signal: proc.signalCode });
    else proc.once('exit', (code, signal) => resolve({ code, signal }));
  });
}

// The first line a starting server prints on its standard output (a display
// number, a bus address), trimmed; `failure()` is thrown when it exits first.
function firstLine(proc, failure) {
  return new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    proc.once('exit', () => reject(failure()));
  });
}

// Ends what a test started, one after another in the order given: anything
// with a stop() or a close(); what was never started (undefined) is passed over.
export async function stopAll(...parts) {
  for (const p of parts) {
    if (p) await (p.stop ? p.stop() : p.close());
  }
}

// Whether this program runs in the network namespace of its own that it
// entered (fixtures.mjs, reexecInLoopbackNamespace). A server picking its
// number there sees only that namespace's abstract sockets, so it takes a
// number a server outside may have, and ending it unlinks that server's
// socket file in the shared /tmp/.X11-unix (the only way in for the link
// rig's instances). Inside one, the X servers listen on the abstract socket
// only, which is how their clients here connect.
function inPrivateNetns() {
  return process.env.VXR_IN_LOOPBACK_NETNS === '1';
}

function listenArgs() {
  return inPrivateNetns() ? ['-nolisten', 'tcp', '-nolisten', 'unix'] : ['-nolisten', 'tcp'];
}

// Openbox on `display`, once it manages the screen: its start-up command
// runs after the screen is taken, the key bindings grabbed and the windows
// there managed, and says so on the output it shares with openbox.
async function startWindowManager(display, config = null) {
  const ready = 'vxr-wm-ready';
  const openbox = spawn('openbox', ['--sm-disable', ...(config ? ['--config-file', config] : []), '--startup', `echo ${ready}`],
    { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((resolve, reject) => {
    let out = '';
    const seen = (d) => {
      out += d;
      if (out.split('\n').includes(ready)) {
        openbox.stdout.off('data', seen);
        openbox.stdout.resume();
        resolve();
      }
    };
    openbox.stdout.on('data', seen);
    openbox.once('exit', () => reject(new Error(`openbox did not start on ${display}`)));
  });
  return openbox;
}

// One X server (and window manager) per test program. `wmConfig`: an
// Openbox configuration file instead of the system's.
export async function startDisplay({ wm = false, size = '1280x800x24', wmConfig = null } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', size, ...listenArgs(), '-noreset'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const num = await firstLine(xvfb, () => new Error('Xvfb did not start'));
  const display = `:${num}`;
  const openbox = wm ? await startWindowManager(display, wmConfig) : null;
  return {
    display,
    async stop() {
      for (const p of [openbox, xvfb]) {
        if (p && p.exitCode === null) {
          p.kill('SIGTERM');
          await whenExited(p);
        }
      }
    },
  };
}

// A private dbus-daemon for one test program's session bus, in `env`.
async function sessionBus(env = process.env) {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await firstLine(bus, () => new Error('dbus-daemon did not start'));
  return { bus, address };
}

// A private session bus with python3-dbusmock's notification daemon (the
// system's python, which has the Debian package, whatever python3 PATH finds).
export async function startNotificationBus() {
  const dir = tempDir('vxr-bus-');
  const { bus, address } = await sessionBus();
  const logFile = path.join(dir, 'notify.log');
  const mock = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--template', 'notification_daemon', '-l', logFile], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: 'ignore',
  });
  // Ready once it owns the notification service's name on the bus.
  const owned = () => {
    try {
      return execFileSync('dbus-send', ['--session', '--print-reply=literal', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.Notifications'],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['ignore', 'pipe', 'ignore'] }).toString().includes('true');
    } catch { return false; }
  };
  await poll(() => mock.exitCode !== null || (fs.existsSync(logFile) && owned()), { what: 'dbusmock' });
  return {
    address,
    log: () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : ''),
    async stop() {
      for (const p of [mock, bus]) {
        if (p.exitCode === null) {
          p.kill('SIGTERM');
          await whenExited(p);
        }
      }
    },
  };
}

// A private session bus with a Secret Service of its own: gnome-keyring with
// a fresh, unlocked keyring in a throw-away home.
export async function startKeyringBus() {
  const home = tempDir('vxr-keyring-');
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'share'),
    XDG_CONFIG_HOME: path.join(home, 'config'), XDG_RUNTIME_DIR: path.join(home, 'run') };
  fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  const { bus, address } = await sessionBus(env);
  env.DBUS_SESSION_BUS_ADDRESS = address;
  execFileSync('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { input: 'test', env, stdio: ['pipe', 'ignore', 'ignore'] });
  return {
    address,
    // The keyring as another program sees it.
    lookup: (service, account) => {
      try {
        return execFileSync('secret-tool', ['lookup', 'server', service, 'user', account], { env }).toString();
      } catch { return null; }
    },
    async stop() {
      if (bus.exitCode !== null) return;
      const gone = new Promise((r) => bus.once('exit', r));
      bus.kill('SIGTERM');
      await gone;
    },
  };
}

export class CommandError extends Error {
  constructor(text) {
    super(typeof text === 'string' ? text : JSON.stringify(text));
    this.text = text;
  }
}

// Starts one instance. dataDir: a path, undefined (a fresh one) or null (no
// VXR_DATA_DIR: a normal instance with its single-instance guard).
// `netns`: a side of tests/support/link_rig.mjs to run the instance in (its
// remote debugging is reached through the side's relay).
export async function launchApp({ display, dataDir, home, env = {}, args = [], bus = null, opener = false, app: program = APP, netns = null } = {}) {
  home ??= tempDir('vxr-home-');
  if (dataDir === undefined) dataDir = tempDir('vxr-data-');
  const runtimeDir = path.join(home, 'run');
  fs.mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  const port = await freePort();
  const binDir = path.join(home, 'bin');
  const openerLog = path.join(home, 'opened.log');
  if (opener) {
    // A recording opener: every address it is given is appended to a file.
    fs.mkdirSync(binDir, { recursive: true });
    fs.writeFileSync(path.join(binDir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openerLog}'\n`, { mode: 0o755 });
  }
  const childEnv = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    ...(opener ? { VXR_DEMO_OPENER: path.join(binDir, 'xdg-open') } : {}),
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: runtimeDir,
    DISPLAY: display,
    LANG: 'C.UTF-8',
    VXR_LOG: 'debug',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    DBUS_SESSION_BUS_ADDRESS: bus?.address ?? 'unix:path=/nonexistent',
    ...(dataDir !== null ? { VXR_DATA_DIR: dataDir } : {}),
    ...env,
  };
  for (const [k, v] of Object.entries(childEnv)) if (v === undefined) delete childEnv[k];
  const proc = netns ? netns.exec(program, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(program, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const debugPort = netns ? await netns.expose(port) : port;
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = whenExited(proc);
  const app = {
    proc, port, home, dataDir, env: childEnv, exited,
    output: () => output,
    opened: () => (fs.existsSync(openerLog) ? fs.readFileSync(openerLog, 'utf8').split('\n').filter(Boolean) : []),
    logFile: () => {
      const f = dataDir !== null ? path.join(dataDir, 'logs', 'vxr.log') : path.join(home, '.local/state/Vexlin Remote/vxr.log');
      return fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : '';
    },
    browser: null,
    proxy: null,
    async connect() {
      if (this.browser) return this.browser;
      await poll(async () => (await fetch(`http://127.0.0.1:${debugPort}/json/version`)).ok, {
        timeout: 30000, what: `remote debugging of ${program}\n${output}`,
      });
      this.proxy = await startCdpProxy(debugPort);
      this.browser = await chromium.connectOverCDP(this.proxy.url, { timeout: 15000 });
      return this.browser;
    },
    pages() {
      return this.browser ? this.browser.contexts().flatMap((c) => c.pages()) : [];
    },
    // The first page whose address contains `part`; waits for it.
    async page(part, timeout = 20000) {
      await this.connect();
      return poll(() => this.pages().find((p) => p.url().includes(part)), { timeout, what: `a page ${part}` });
    },
    async disconnect() {
      const b = this.browser;
      this.browser = null;
      if (b) await Promise.race([b.close().catch(() => {}), sleep(2000)]);
      if (this.proxy) await this.proxy.close();
      this.proxy = null;
    },
    // Ends the process: by its own exit path when it has already begun,
    // else SIGTERM, then SIGKILL after a grace period.
    async stop(grace = 8000) {
      await this.disconnect();
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        const done = await Promise.race([exited, sleep(grace).then(() => null)]);
        if (!done) proc.kill('SIGKILL');
      }
      return exited;
    },
  };
  return app;
}

// The page side of the bridge inside one page, as a test drives it: loads
// Qt's channel script, connects to the "bridge" object and keeps every event.
// (The pages themselves use the page library, web/assets/ui.js.)
export async function bridge(page) {
  await page.evaluate(() => {
    if (window.__vxrTest) return window.__vxrTest.ready;
    // Call ids far above the page's own (which count from 1): every client
    // of the page hears every answer, and takes the one with its id.
    const t = { next: 1 << 30, pending: new Map(), events: [] };
    window.__vxrTest = t;
    // A QWebChannel client takes the transport's one onmessage for itself,
    // and the page's own client may come before or after this one: every
    // client on the transport hears every message, and this one numbers its
    // calls far above the page's so no answer is taken for another's.
    const transport = qt.webChannelTransport;
    const clients = typeof transport.onmessage === 'function' ? [transport.onmessage] : [];
    const deliver = (message) => {
      for (const c of clients) {
        try { c(message); } catch { /* an answer for the other client */ }
      }
    };
    Object.defineProperty(transport, 'onmessage', {
      configurable: true, get: () => deliver, set: (c) => { clients.push(c); },
    });
    t.ready = new Promise((resolve, reject) => {
      const s = document.createElement('script');
      s.src = '/qwebchannel.js';
      s.onerror = () => reject(new Error('qwebchannel.js did not load'));
      s.onload = () => new QWebChannel(transport, (ch) => {
        ch.execId = 1 << 30;
        t.obj = ch.objects.bridge;
        t.obj.answered.connect((id, reply) => {
          const p = t.pending.get(id);
          if (!p) return;
          t.pending.delete(id);
          t.settle(JSON.parse(reply)).then(p);
        });
        t.obj.event.connect((name, payload) => t.events.push({ name, payload: JSON.parse(payload) }));
        resolve(t.obj.label);
      });
      document.head.append(s);
    });
    // A result of bytes ({"raw": id}, beside fields or not) fetched over the
    // raw route as the page library does, as base64: {bytes} alone, else
    // the fields with the bytes as their "body". Each fetch asks for the
    // window's token anew, which starts the window's order at 0.
    t.settle = async (r) => {
      if (!('raw' in r) || 'err' in r) return r;
      const token = await t.send('raw.token', '{}');
      if (!('ok' in token)) return token;
      const got = await new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.open('GET', `/raw/${token.ok}/result?call=${r.raw}&n=0`);
        x.responseType = 'arraybuffer';
        x.onload = () => resolve({ type: x.getResponseHeader('content-type'), bytes: new Uint8Array(x.response ?? new ArrayBuffer(0)) });
        x.onerror = () => resolve({ type: null, bytes: new Uint8Array(0) });
        x.send();
      });
      if (got.type !== 'application/octet-stream') return { err: new TextDecoder().decode(got.bytes) || 'read_error' };
      let text = '';
      for (let k = 0; k < got.bytes.length; k += 0x8000) text += String.fromCharCode(...got.bytes.subarray(k, k + 0x8000));
      const base64 = btoa(text);
      return 'ok' in r ? { ok: { ...r.ok, body: base64 } } : { bytes: base64 };
    };
    t.send = (name, args) => new Promise((resolve) => {
      const id = t.next++;
      t.pending.set(id, resolve);
      t.obj.invoke(id, name, args);
    });
    // Raw bodies this client holds for the native side to take, beside the
    // page's own: its taker goes in front of the page library's once that
    // has set its own (its module may run after this script).
    t.held = new Map();
    t.taker = new Promise((resolve) => {
      const wrap = () => {
        const pageTake = window.__vxrTakeBody;
        if (!pageTake) {
          setTimeout(wrap, 10);
          return;
        }
        Object.defineProperty(window, '__vxrTakeBody', {
          configurable: true,
          value: (id) => {
            if (!t.held.has(id)) return pageTake(id);
            const body = t.held.get(id);
            t.held.delete(id);
            return body;
          },
        });
        resolve();
      };
      wrap();
    });
    t.sendRaw = async (name, headers, base64) => {
      await t.taker;
      return new Promise((resolve) => {
        const id = t.next++;
        t.pending.set(id, resolve);
        if (typeof base64 === 'string') t.held.set(id, Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)));
        else if (base64 !== null) t.held.set(id, base64.value);
        t.obj.invoke_held(id, name, headers);
      });
    };
    // Sends without waiting for the answer (for calls that end the page).
    t.fire = (name, args) => t.obj.invoke(0, name, args);
    return t.ready;
  });
  const label = await page.evaluate(() => window.__vxrTest.ready);
  const unwrap = (r) => {
    if ('err' in r) throw new CommandError(r.err);
    if ('bytes' in r) return { bytes: r.bytes };
    return r.ok;
  };
  const send = async (name, argsJson) =>
    unwrap(await page.evaluate(([n, a]) => window.__vxrTest.send(n, a), [name, argsJson]));
  return {
    label,
    page,
    call: (command, args = {}) => send(command, typeof args === 'string' ? args : JSON.stringify(args)),
    // A raw body (base64; null: the page holds none; {value}: the page holds
    // that value) with the named arguments beside it; a result of bytes
    // comes back as {bytes: base64}. `headers` (the arguments) may be a JSON
    // text (to send one that is not an object).
    raw: async (command, base64, headers = {}) => unwrap(await page.evaluate(([n, h, b]) => window.__vxrTest.sendRaw(n, h, b),
      [command, typeof headers === 'string' ? headers : JSON.stringify(headers), base64])),
    // The shell's own operations ("window.set_title", "http.fetch", ...).
    op: (name, args = {}) => send(name, JSON.stringify(args)),
    // The page may be gone before evaluate returns; that is the point of firing.
    fire: (name, args = {}) => page.evaluate(([n, a]) => { window.__vxrTest.fire(n, a); }, [name, JSON.stringify(args)])
      .catch((e) => { if (!/closed/.test(String(e?.message))) throw e; }),
    // The failure text of a call (throws when the call succeeds).
    async error(command, args = {}) {
      try {
        const v = await this.call(command, args);
        throw new Error(`${command} succeeded with ${JSON.stringify(v)}`);
      } catch (e) {
        if (e instanceof CommandError) return e.text;
        throw e;
      }
    },
    events: () => page.evaluate(() => window.__vxrTest.events),
  };
}

// ---- pair mode: a host and a viewer instance ------------------------------
//
//   const server = await startSignalServer();
//   const hostX = await startXorg({ wm: true, monitors: 2 });   // or startDisplay
//   const viewerX = await startDisplay({ wm: true });
//   const pair = await launchPair({ server, hostDisplay: hostX.display, viewerDisplay: viewerX.display });
//   pair.host / pair.viewer (launchApp's instances), pair.hostMain / pair.viewerMain
//   (bridges of the main windows), pair.hostId / pair.viewerId;  await pair.stop();

const BUILD = path.dirname(APP);
export const SIGNAL_SERVER = process.env.VXR_SIGNAL_SERVER ?? path.join(BUILD, 'tests/vxr-test-signal-server');
export const X_PROBE = path.join(BUILD, 'tests/vxr-test-x-probe');

// The loopback signalling server of tests/support; `url`
// (ws://127.0.0.1:<port>/ws) once it listens, `stop()` to end it. `args` go
// to the server (e.g. ['--id', '111111111'] for the ID it hands out).
export async function startSignalServer(args = []) {
  const proc = spawn(SIGNAL_SERVER, args, { stdio: ['pipe', 'pipe', 'ignore'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening (\S+)/);
      if (m) resolve(m[1]);
    });
    proc.once('exit', () => reject(new Error('signalling server did not start')));
  });
  return {
    url: `${url}/ws`,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      await whenExited(proc);
    },
  };
}

// Xorg with the dummy video driver: a real server whose screen can be
// split into monitors (xrandr --setmonitor) and whose modes can change.
// Needs root (no setuid wrapper is used); `available()` says whether it can run.
const XORG_CONF = `Section "ServerFlags"
  Option "DontVTSwitch" "true"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "2560x1080" 230.76 2560 2728 3000 3440 1080 1083 1093 1120
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 1080
    Modes "2560x1080" "1920x1080" "1280x720"
  EndSubSection
EndSection
`;

export function xorgAvailable() {
  return process.getuid?.() === 0 && fs.existsSync('/usr/lib/xorg/modules/drivers/dummy_drv.so');
}

function xrandr(display, args) {
  return new Promise((resolve, reject) => {
    const p = spawn('xrandr', args, { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { out += d; });
    p.once('exit', (code) => (code === 0 ? resolve(out) : reject(new Error(`xrandr ${args.join(' ')}: ${out}`))));
  });
}

export async function startXorg({ wm = false, monitors = 2 } = {}) {
  const dir = tempDir('vxr-xorg-');
  fs.writeFileSync(path.join(dir, 'xorg.conf'), XORG_CONF);
  fs.mkdirSync(path.join(dir, 'conf.d'));
  const xorg = spawn('Xorg', ['-config', path.join(dir, 'xorg.conf'), '-configdir', path.join(dir, 'conf.d'),
    '-logfile', path.join(dir, 'Xorg.log'), '-displayfd', '1', ...listenArgs(), '-noreset',
    '-novtswitch', '-sharevts'], { stdio: ['ignore', 'pipe', 'ignore'], cwd: dir });
  const num = await firstLine(xorg, () => new Error(`Xorg did not start:\n${fs.existsSync(path.join(dir, 'Xorg.log')) ? fs.readFileSync(path.join(dir, 'Xorg.log'), 'utf8').slice(-2000) : ''}`));
  const display = `:${num}`;
  // Two monitors side by side on the one output, 1280x1080 and 1280x720
  // (top-aligned), so a switch between them changes the picture's size.
  // Such a monitor is part of an output and has no modes of its own; joined
  // again, the output is one monitor whose mode can change.
  const split = async () => {
    await xrandr(display, ['--setmonitor', 'VXR-LEFT', '1280/338x1080/286+0+0', 'DUMMY0']);
    await xrandr(display, ['--setmonitor', 'VXR-RIGHT', '1280/338x720/190+1280+0', 'none']);
  };
  const join = async () => {
    await xrandr(display, ['--delmonitor', 'VXR-LEFT']);
    await xrandr(display, ['--delmonitor', 'VXR-RIGHT']);
  };
  if (monitors === 2) await split();
  const openbox = wm ? await startWindowManager(display) : null;
  return {
    display,
    xorg: true,
    log: () => fs.readFileSync(path.join(dir, 'Xorg.log'), 'utf8'),
    monitors: () => xrandr(display, ['--listmonitors']),
    split,
    join,
    mode: async () => (await xrandr(display, ['--current'])).match(/current (\d+) x (\d+)/)?.slice(1).map(Number),
    async stop() {
      for (const p of [openbox, xorg]) {
        if (p && p.exitCode === null) {
          p.kill('SIGTERM');
          await whenExited(p);
        }
      }
    },
  };
}

// The X probe of tests/support on one display (rectangles, a test window's
// events, the pointer).
export async function xProbe(display) {
  const proc = spawn(X_PROBE, [], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  const waiting = [];
  let buf = '';
  let readyResolve;
  const ready = new Promise((r) => { readyResolve = r; });
  proc.stdout.on('data', (d) => {
    buf += d;
    for (let nl; (nl = buf.indexOf('\n')) >= 0;) {
      const m = JSON.parse(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
      if (m.ready) readyResolve();
      else if (m.event) events.push(m);
      else waiting.shift()?.(m);
    }
  });
  await ready;
  const ask = (line) => new Promise((resolve) => { waiting.push(resolve); proc.stdin.write(`${line}\n`); });
  return {
    events,
    rect: (id, x, y, w, h, colour) => ask(`rect ${id} ${x} ${y} ${w} ${h} ${colour}`),
    unrect: (id) => ask(`unrect ${id}`),
    window: (x, y, w, h) => ask(`window ${x} ${y} ${w} ${h}`),
    // A frame counter over the top fifth of a w x h screen; answers {counter, at}.
    counter: (value, w, h) => ask(`counter ${value} ${w} ${h}`),
    // The whole screen under the counter changing: a gradient moved by 8
    // pixels a phase; unmotion takes it away.
    motion: (phase, w, h) => ask(`motion ${phase} ${w} ${h}`),
    unmotion: () => ask('unmotion'),
    // Where the client area of the window whose title holds `text` is on the screen.
    origin: async (text) => (await ask(`origin ${text}`)).origin,
    // The counter shown in a w x h picture at x, y of this screen: {read: value|null, at}.
    read: (x, y, w, h) => ask(`read ${x} ${y} ${w} ${h}`),
    pointer: async () => (await ask('pointer')).pointer,
    sync: () => ask('sync'),
    // The keycodes down now.
    keys: async () => (await ask('keys')).keys,
    // The windows that took the CLIPBOARD since the probe started, in order
    // (up to now on the server).
    owners: async () => (await ask('owners')).owners,
    // Iconifies the managed windows whose title holds `text`; answers {iconified: n}.
    iconify: (text) => ask(`iconify ${text}`),
    // Reads a counter off the screen where a picture of a counted screen
    // shows (x, y, w x h): each value as it appears, {event: 'shown', value,
    // at}, in `events`; unwatch answers {watched: reads}.
    watch: (x, y, w, h) => ask(`watch ${x} ${y} ${w} ${h}`),
    unwatch: () => ask('unwatch'),
    // The counter from `first` up on the probe's own cadence, a value every
    // `ms`: each as {event: 'drawn', value, at} in `events`.
    count: (first, w, h, ms) => ask(`count ${first} ${w} ${h} ${ms}`),
    uncount: () => ask('uncount'),
    async stop() {
      if (proc.exitCode !== null) return;
      proc.stdin.end();
      await Promise.race([whenExited(proc), sleep(2000)]);
      if (proc.exitCode === null) proc.kill('SIGKILL');
    },
  };
}

// Two instances on their own displays and data folders, both with the
// server's address, both online. The host's main window is left in the
// background of its display; the viewer connects through its own.
// `rig`: a tests/support/link_rig.mjs rig whose two namespaces the instances
// run in, the signalling server reached through its relays.
export async function launchPair({ server, hostDisplay, viewerDisplay, hostEnv = {}, viewerEnv = {}, hostApp = APP, names = ['Host desk', 'Viewer desk'], rig = null }) {
  const one = async (display, name, env, opener, program = APP, netns = null) => {
    const dataDir = tempDir('vxr-pair-');
    const url = new URL(server.url);
    if (netns) url.port = String(await netns.reach(Number(url.port)));
    fs.writeFileSync(path.join(dataDir, 'config.json'), JSON.stringify({
      device_id: null, device_key: crypto.randomBytes(32).toString('hex'), name, signal_url: url.href,
    }));
    const app = await launchApp({ display, dataDir, env, opener, app: program, netns });
    const main = await bridge(await app.page('vxr://localhost/index.html'));
    const status = await poll(async () => {
      const s = await main.call('get_status');
      return s.state === 'online' && s;
    }, { timeout: 30000, what: `${name} online\n${app.logFile().slice(-2000)}` });
    return { app, main, id: status.id };
  };
  const [h, v] = await Promise.all([
    one(hostDisplay, names[0], hostEnv, false, hostApp, rig?.host),
    one(viewerDisplay, names[1], viewerEnv, true, APP, rig?.viewer),
  ]);
  return {
    host: h.app, viewer: v.app, hostMain: h.main, viewerMain: v.main, hostId: h.id, viewerId: v.id,
    async stop() {
      await Promise.all([h.app.stop(), v.app.stop()]);
    },
  };
}

// Drives headless Debian chromium as the viewer for a test program. The test
// talks to it over stdin/stdout, one JSON object per line:
//   in:  {"signal": data}            relayed to the page (vxr.signal)
//        {"id": n, "eval": "expr"}    evaluated in the page (promises awaited)
//        {"id": n, "reload": true}    reloads the page and waits for its load
//        {"quit": true}
//   out: {"ready": true}             page loaded
//        {"signal": data}            the page's signalling data
//        {"id": n, "result": v} | {"id": n, "error": "text"}
// Page console lines go to stderr.
//
// With a page name as the first argument the page is served over HTTP from
// 127.0.0.1 (ES modules do not load from file://) together with the page
// crypto module (/assets/) and its @noble packages (/noble/); without one
// viewer.html is opened from its file. The product's own viewer page is
// served too, bundled as the application gets it, under /page/.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-chromium-'));
const servedPage = process.argv[2];

// URL prefix -> folder, the first that has the file. A request outside these
// folders, or for a file that does not exist, is answered 404; a module path without ".js" (the bare
// subpaths of @noble) is tried with it.
const web = path.resolve(here, '../../web');
const pageDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-page-'));
const roots = [
  ['/page/', pageDir],
  ['/assets/', path.join(pageDir, 'assets')],
  ['/noble/', path.join(web, 'node_modules/@noble')],
  ['/assets/', path.join(web, 'assets')],
  ['/', here],
];
const types = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.json': 'application/json' };

function resolveFile(urlPath) {
  for (const [prefix, dir] of roots.filter(([p]) => urlPath.startsWith(p))) {
    const file = path.resolve(dir, '.' + path.posix.normalize('/' + urlPath.slice(prefix.length)));
    if (file !== dir && !file.startsWith(dir + path.sep)) return null;
    for (const candidate of [file, file + '.js']) {
      try {
        if (fs.statSync(candidate).isFile()) return candidate;
      } catch {}
    }
  }
  return null;
}

async function serve() {
  const server = http.createServer((req, res) => {
    let urlPath;
    try {
      urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    } catch {
      urlPath = '';
    }
    const file = req.method === 'GET' && urlPath ? resolveFile(urlPath) : null;
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve, reject) => server.once('error', reject).listen(0, '127.0.0.1', resolve));
  return server;
}

// The real viewer page: its HTML and style sheets as they are, its script
// bundled with the crypto module split off and the source tree's version and
// the values shared with the native side (web/shared.mjs) put in.
async function bundlePage() {
  const { build } = await import(pathToFileURL(path.join(web, 'node_modules/esbuild/lib/main.js')).href);
  const { sourceVersion, versionDefine } = await import(pathToFileURL(path.join(web, 'version.mjs')).href);
  const { sharedDefine } = await import(pathToFileURL(path.join(web, 'shared.mjs')).href);
  fs.mkdirSync(path.join(pageDir, 'assets'));
  for (const f of ['ui.css']) fs.copyFileSync(path.join(web, 'assets', f), path.join(pageDir, 'assets', f));
  fs.copyFileSync(path.join(web, 'viewer.html'), path.join(pageDir, 'viewer.html'));
  await build({
    entryPoints: [path.join(web, 'assets/viewer.js'), path.join(web, 'assets/viewer.css')], outdir: path.join(pageDir, 'assets'), entryNames: '[name]',
    bundle: true, splitting: true, format: 'esm', target: 'chrome102', logLevel: 'warning',
    define: { ...versionDefine(sourceVersion()), ...sharedDefine() },
  });
}
if (servedPage) await bundlePage();

const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.VXR_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required',
  ],
});
// Every peer connection a page makes, newest last, so that a test can read
// the browser's own view of the route (window.vxrPeers), also of a page that
// keeps its connection to itself; and the text messages of each data channel
// it opens, both ways, as the browser carried them
// (pc.vxrChannels[label] = { in: [...], out: [...] }).
await context.addInitScript(() => {
  const Native = window.RTCPeerConnection;
  if (!Native) return;
  const made = [];
  Object.defineProperty(window, 'vxrPeers', { value: made });
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      Object.defineProperty(this, 'vxrChannels', { value: {} });
      made.push(this);
    }
    createDataChannel(label, ...rest) {
      const ch = super.createDataChannel(label, ...rest);
      const seen = { in: [], out: [] };
      this.vxrChannels[label] = seen;
      ch.addEventListener('message', (e) => { if (typeof e.data === 'string') seen.in.push(e.data); });
      const send = ch.send.bind(ch);
      ch.send = (data) => {
        send(data);
        if (typeof data === 'string') seen.out.push(data);
      };
      return ch;
    }
  };
});
let closing = false;
async function quit(code) {
  if (closing) return;
  closing = true;
  await context.close().catch(() => {});
  fs.rmSync(userDataDir, { recursive: true, force: true });
  fs.rmSync(pageDir, { recursive: true, force: true });
  process.exit(code);
}

try {
  const page = context.pages()[0] || (await context.newPage());
  page.on('console', (m) => process.stderr.write(`[page] ${m.text()}\n`));
  page.on('pageerror', (e) => process.stderr.write(`[page error] ${e}\n`));
  await page.exposeFunction('vxrSignalOut', (data) => out({ signal: data }));
  let url = pathToFileURL(path.join(here, 'viewer.html')).href;
  if (servedPage) {
    const server = await serve();
    url = `http://127.0.0.1:${server.address().port}/${servedPage}`;
    // The pages' clipboard is the browser's own (headless chromium keeps it
    // in memory, apart from any X display), which a page may read and write
    // only with these permissions.
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  }
  await page.goto(url, { waitUntil: 'load' });
  out({ ready: true });

  const lines = readline.createInterface({ input: process.stdin });
  let chain = Promise.resolve();  // one page call at a time, in arrival order
  lines.on('line', (line) => {
    if (!line.trim()) return;
    const msg = JSON.parse(line);
    if (msg.quit) { chain = chain.then(() => quit(0)); return; }
    chain = chain.then(async () => {
      if (msg.signal !== undefined) {
        await page.evaluate((d) => window.vxr.signal(d), msg.signal);
      } else if (msg.reload) {
        try {
          await page.reload({ waitUntil: 'load' });
          out({ id: msg.id, result: true });
        } catch (e) {
          out({ id: msg.id, error: String(e && e.message || e) });
        }
      } else if (msg.eval !== undefined) {
        try {
          const result = await page.evaluate(`(async () => (${msg.eval}))()`);
          out({ id: msg.id, result: result === undefined ? null : result });
        } catch (e) {
          out({ id: msg.id, error: String(e && e.message || e) });
        }
      }
    }).catch((e) => process.stderr.write(`[driver] ${e}\n`));
  });
  lines.on('close', () => { chain.then(() => quit(0)); });
} catch (e) {
  process.stderr.write(`[driver] ${e && e.stack || e}\n`);
  await quit(1);
}

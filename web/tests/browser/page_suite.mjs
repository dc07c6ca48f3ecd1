// What the page suites share: a static server on 127.0.0.1 for one page of
// web/ and its assets (the scripts optionally from an esbuild bundle, made as
// the application's build makes it) and one headless Debian chromium.
//
//   const suite = await openPageSuite({ page: 'index.html', entries: ['assets/main.js'] });
//   const page = await (await suite.browser.newContext()).newPage();
//   await page.goto(`${suite.origin}/index.html`);
//   await suite.close();
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

export const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const BROWSER_ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'];

// Headless Debian chromium (VXR_CHROMIUM overrides where it is), with `args`
// after the common ones.
export function launchBrowser(args = []) {
  return chromium.launch({
    executablePath: process.env.VXR_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [...BROWSER_ARGS, ...args],
  });
}

// `entries` (paths below web/) bundled into a fresh folder as the pages get
// them: one bundle per entry, shared modules split off.
async function bundleEntries(entries) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-pages-'));
  await build({
    entryPoints: entries.map((e) => path.join(web, e)),
    outdir: dir, entryNames: '[name]', bundle: true, splitting: true, format: 'esm', target: 'chrome102', logLevel: 'warning',
  });
  return dir;
}

// Serves web/<page> and web/assets/ (any .js from `bundle` when there is one)
// to GET; `route(req, res, url)` sees every request first and returns true
// when it has answered it.
function servePage({ page, bundle, route }) {
  const s = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (route?.(req, res, url)) return;
    const urlPath = decodeURIComponent(url.pathname);
    let file = path.resolve(web, '.' + path.posix.normalize(urlPath));
    if (bundle && urlPath.endsWith('.js')) file = path.join(bundle, path.basename(urlPath));
    const inside = file.startsWith(path.join(web, 'assets') + path.sep) || file === path.join(web, page) ||
      (bundle !== null && file.startsWith(bundle + path.sep));
    if (req.method !== 'GET' || !inside || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => s.listen(0, '127.0.0.1', () => resolve(s)));
}

// The page server and the browser of one suite. `entries` empty: the page's
// own modules as they are in web/assets. `origin` is http://127.0.0.1:<port>,
// `bundle` the bundle's folder (null without entries); `close()` ends both
// and removes the bundle.
export async function openPageSuite({ page, entries = [], route = null, browserArgs = [] }) {
  const bundle = entries.length ? await bundleEntries(entries) : null;
  let server = null;
  let browser = null;
  const close = async () => {
    await browser?.close();
    server?.close();
    if (bundle) fs.rmSync(bundle, { recursive: true, force: true });
  };
  try {
    server = await servePage({ page, bundle, route });
    browser = await launchBrowser(browserArgs);
  } catch (e) {
    await close();
    throw e;
  }
  return { origin: `http://127.0.0.1:${server.address().port}`, browser, bundle, close };
}

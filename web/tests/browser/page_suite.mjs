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
import { TEXTS } from '../../assets/texts.js';
import { sharedDefine } from '../../shared.mjs';
import { sourceVersion, versionDefine } from '../../version.mjs';

export const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// The English text of `key` with its {name} parameters filled from `params`
// (a parameter not given stays as it is).
export const en = (key, params = {}) =>
  TEXTS.en[key].replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) => (name in params ? String(params[name]) : m));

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
// them: one bundle per entry, shared modules split off, `version` put in as
// the build puts its own.
async function bundleEntries(entries, version) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-pages-'));
  await build({
    entryPoints: entries.map((e) => path.join(web, e)),
    outdir: dir, entryNames: '[name]', bundle: true, splitting: true, format: 'esm', target: 'chrome102', logLevel: 'warning',
    define: { ...versionDefine(version), ...sharedDefine() },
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
// own modules as they are in web/assets. `version` is the build's version the
// bundle gets (the source tree's by default). `origin` is
// http://127.0.0.1:<port>, `bundle` the bundle's folder (null without
// entries); `close()` ends both and removes the bundle.
export async function openPageSuite({ page, entries = [], route = null, browserArgs = [], version = sourceVersion() }) {
  const bundle = entries.length ? await bundleEntries(entries, version) : null;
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

// A browser context in UTC and en-US whose clock stands paused at `now` (it
// started a second before): the page's timers run when a test runs them.
export async function pausedContext(browser, now, options = {}) {
  const context = await browser.newContext({ timezoneId: 'UTC', locale: 'en-US', ...options });
  await context.clock.install({ time: now.getTime() - 1000 });
  await context.clock.pauseAt(now);
  return context;
}

// The script MockHost answers from, for addInitScript (it runs in the page
// before the page's modules): every command of `commands` is recorded in
// window.vxrCalls and answered from window.vxrAnswers ({value} or {error}; a
// list is used up one item a call; with `secrets` there, secret_get answers
// by name from it). `storage` goes to localStorage first.
export function mockHostScript({ commands, answers, storage = {} }) {
  for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  window.vxrCalls = [];
  window.vxrAnswers = answers;
  window.vxrMockScript = {};
  for (const command of commands) {
    window.vxrMockScript[command] = (args) => {
      window.vxrCalls.push([command, JSON.parse(JSON.stringify(args))]);
      if (command === 'secret_get' && window.vxrAnswers.secrets) {
        return Object.prototype.hasOwnProperty.call(window.vxrAnswers.secrets, args.name) ? window.vxrAnswers.secrets[args.name] : null;
      }
      let a = window.vxrAnswers[command];
      if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
      if (a === undefined) return null;
      if (Object.prototype.hasOwnProperty.call(a, 'error')) throw a.error;
      return a.value;
    };
  }
}

// Polls `fn(arg)` in the page from here, every `every` ms of real time (the
// page's own timers may stand on a paused clock), until it is true; throws
// after `ms`. An evaluate that fails (the page still loading) counts as false.
export async function untilPage(page, fn, { arg = undefined, ms = 5000, every = 20 } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    if (await page.evaluate(fn, arg).catch(() => false)) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// What a test sees of a page answered by mockHostScript: texts and
// visibility of a selector, the calls of one command, a host event sent to
// the page, the page clock run on, a condition polled from here (the page's
// own timers are on the paused clock), the context closed.
export function pageDriver(page, context) {
  return {
    page,
    context,
    text: (sel) => page.locator(sel).innerText(),
    visible: (sel) => page.locator(sel).isVisible(),
    calls: (command) => page.evaluate((c) => window.vxrCalls.filter(([n]) => n === c).map(([, a]) => a), command),
    emit: (payload) => page.evaluate((p) => window.dispatchEvent(new CustomEvent('vxr-host-event', { detail: p })), payload),
    run: (ms) => context.clock.runFor(ms),
    until: (fn, ms = 5000, arg = undefined) => untilPage(page, fn, { arg, ms }),
    close: () => context.close(),
  };
}

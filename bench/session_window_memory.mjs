// The host's session window through one long session, run by hand as root:
//
//   VXR_APP=build/vexlin-remote node bench/session_window_memory.mjs [--minutes 15] [--every 10] [--steps-per-s N [--step-how H]] [--iconify]
//
// Two instances of the application on displays of their own; the viewer asks
// for a session, the host's user accepts it in the session window, and the
// session then runs with nothing else going on (the viewer's window open on
// the picture, the host's screen still but for the session window's live
// dot). Every --every seconds the session window's renderer (the web engine
// process that appeared with that window) is read: its private memory
// (Private_Clean + Private_Dirty of smaps_rollup) and its anonymous part,
// and the page's script heap and DOM counters. Printed: one line per
// reading, then the size after the first minute, the growth from there to
// the end, the slope of a least-squares line through the readings after the
// first minute, in MB an hour, and the size once a full collection of the
// page's heaps has run.
// --steps-per-s N steps the live dot N times a second from the bench (beside
// the page's own steps), to tell whether the growth follows the window's
// repaints, and --step-how says how: attr (its data-step from one interval
// timer; the default), timeout (its data-step from a timer for each step, as
// the page steps it), opacity, transform, colour (its style set directly);
// --iconify minimises the session window (its page rests the dot).
import fs from 'node:fs';
import { TEXTS } from '../web/assets/texts.js';
import { launchPair, poll, sleep, startDisplay, startSignalServer, xProbe } from '../tests/app/harness.mjs';
import { renderers } from './proc_memory.mjs';

const args = process.argv.slice(2);
const opt = { minutes: 15, every: 10, steps: 0, how: 'attr', iconify: false };
for (let i = 0; i < args.length; i += 1) {
  const a = args[i];
  if (a === '--minutes') opt.minutes = Number(args[++i]);
  else if (a === '--every') opt.every = Number(args[++i]);
  else if (a === '--steps-per-s') opt.steps = Number(args[++i]);
  else if (a === '--step-how') opt.how = args[++i];
  else if (a === '--iconify') opt.iconify = true;
  else opt.bad = true;
}
if (opt.bad || !(opt.minutes >= 2) || !(opt.every >= 1) || !(opt.steps >= 0) || !['attr', 'timeout', 'opacity', 'transform', 'colour'].includes(opt.how)) {
  console.error('usage: session_window_memory.mjs [--minutes M>=2] [--every S] [--steps-per-s N [--step-how attr|timeout|opacity|transform|colour]] [--iconify]');
  process.exit(2);
}

const en = TEXTS.en;
const mb = (b) => Math.round(b / 1048576 * 10) / 10;
const rollup = (pid) => {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (k) => Number(text.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0) * 1024;
  return { priv: kb('Private_Clean') + kb('Private_Dirty'), anon: kb('Anonymous'), rss: kb('Rss') };
};
const text = (page, sel) => page.evaluate((q) => document.querySelector(q)?.textContent ?? null, sel);
const shown = (page, sel) => page.evaluate((q) => { const e = document.querySelector(q); return !!e && !e.hidden && e.offsetParent !== null; }, sel);

// Least squares: MB an hour of ys (bytes) over ts (ms).
function slope(ts, ys) {
  const n = ts.length;
  const mt = ts.reduce((a, t) => a + t, 0) / n;
  const my = ys.reduce((a, y) => a + y, 0) / n;
  let num = 0, den = 0;
  for (let k = 0; k < n; k += 1) {
    num += (ts[k] - mt) * (ys[k] - my);
    den += (ts[k] - mt) ** 2;
  }
  return den ? Math.round((num / den) * 3600000 / 1048576 * 10) / 10 : null;
}

const server = await startSignalServer();
const hostX = await startDisplay({ wm: true, size: '1280x720x24' });
const viewerX = await startDisplay({ wm: true, size: '1280x720x24' });
const pair = await launchPair({ server, hostDisplay: hostX.display, viewerDisplay: viewerX.display });
const probe = await xProbe(hostX.display);
let cdp = null;
try {
  const before = new Set(renderers(pair.host.proc.pid));
  const knownSessions = new Set(pair.host.pages());
  await pair.viewerMain.call('open_viewer', { target: pair.hostId });
  const win = await poll(() => pair.host.pages().find((p) => p.url().includes('/accept.html?session=') && !knownSessions.has(p)), { timeout: 20000, what: 'the session window' });
  await poll(() => shown(win, '#incoming'), { what: 'the request' });
  if (await shown(win, '#scam')) {
    await poll(async () => !/\(\d\)$/.test(await text(win, '#accept')), { timeout: 10000, what: 'the countdown' });
    await win.click('#scam-ok');
  }
  await win.click('#accept');
  await poll(() => shown(win, '#active'), { timeout: 20000, what: 'the host\'s active pane' });
  const fresh = await poll(() => renderers(pair.host.proc.pid).filter((p) => !before.has(p)), { what: 'the session window\'s renderer' });
  if (fresh.length !== 1) throw new Error(`the session window brought ${fresh.length} renderers (${fresh.join(', ')})`);
  const pid = fresh[0];
  if (opt.iconify) console.log(`iconified: ${JSON.stringify(await probe.iconify(en['active.window']))}`);
  if (opt.steps > 0) {
    await win.evaluate(([every, how]) => {
      const dot = document.querySelector('.live');
      const step = {
        attr: (k) => { dot.dataset.step = String(k % 3); },
        opacity: (k) => { dot.style.opacity = String(1 - (k % 3) * 0.3); },
        transform: (k) => { dot.style.transform = `scale(${1 - (k % 3) * 0.1})`; },
        colour: (k) => { dot.style.background = ['#c00', '#a00', '#800'][k % 3]; },
      }[how];
      let k = 0;
      if (how === 'timeout') {
        // a timer of its own for each step, as the page steps it
        const tick = () => { k += 1; dot.dataset.step = String(k % 3); setTimeout(tick, every); };
        setTimeout(tick, every);
      } else setInterval(() => { k += 1; step(k); }, every);
    }, [Math.max(1, Math.round(1000 / opt.steps)), opt.how]);
  }
  cdp = await win.context().newCDPSession(win);
  await cdp.send('Performance.enable');
  console.log(`session window renderer ${pid}; ${opt.minutes} min, a reading every ${opt.every} s`
    + `${opt.steps ? `, the bench steps the dot ${opt.steps}/s (${opt.how})` : ''}${opt.iconify ? ', window iconified' : ''}`);
  const start = Date.now();
  const rows = [];
  while (Date.now() - start <= opt.minutes * 60000) {
    const m = rollup(pid);
    const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value]));
    const row = { s: Math.round((Date.now() - start) / 1000), private_mb: mb(m.priv), anon_mb: mb(m.anon), rss_mb: mb(m.rss),
      heap_mb: mb(metrics.JSHeapUsedSize ?? 0), nodes: metrics.Nodes, listeners: metrics.JSEventListeners, layouts: metrics.LayoutCount, recalcs: metrics.RecalcStyleCount, at: Date.now(), priv: m.priv };
    rows.push(row);
    console.log(JSON.stringify({ ...row, at: undefined, priv: undefined }));
    await sleep(opt.every * 1000);
  }
  const late = rows.filter((r) => r.at - start >= 60000);
  const first = late[0];
  const last = rows.at(-1);
  // What of it a full collection of the page's heaps (script and DOM) gives
  // back: garbage not yet collected, not memory held.
  await cdp.send('HeapProfiler.collectGarbage');
  await sleep(2000);
  const collected = rollup(pid).priv;
  console.log(`session window renderer: ${first.private_mb} MB private after the first minute, ${last.private_mb} MB after ${Math.round(last.s / 60)} min `
    + `(growth ${mb(last.priv - first.priv)} MB; slope ${slope(late.map((r) => r.at), late.map((r) => r.priv))} MB an hour; after a full collection ${mb(collected)} MB); `
    + `script heap ${first.heap_mb} -> ${last.heap_mb} MB, nodes ${first.nodes} -> ${last.nodes}, listeners ${first.listeners} -> ${last.listeners}`);
} finally {
  await cdp?.detach().catch(() => {});
  await probe.stop();
  await pair.stop();
  await server.stop();
  await hostX.stop();
  await viewerX.stop();
}

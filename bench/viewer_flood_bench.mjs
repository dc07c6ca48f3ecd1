// The viewer page under a host that floods it, run by hand (needs web/'s npm
// packages and Debian chromium):
//
//   node bench/viewer_flood_bench.mjs [--messages 100000] [--length 40] [--message JSON] [--profile FILE]
//
// The viewer page in headless chromium, connected to a host peer page (the
// browser suites' fixture), gets --messages chat lines of --length characters
// on "control" as fast as the host page can send them (with --message, that
// many copies of the given message and a chat line after them). Printed: how long the
// flood took to be shown, the page's longest stall meanwhile (a 10-ms timer
// in the page, a round trip from here every 20 ms, and a key press every 20 ms
// until the page's handler had it: the input the browser takes before other
// tasks, as a user's key press during the flood; and the longest gap between
// the page's own animation frames, how long its window drew nothing new), and
// the page's memory
// before and after (JS heap in use, DOM nodes, and the RSS of the browser's
// renderer processes), with the load average beside. --profile writes the
// page's CPU profile of the flood (Chrome DevTools' .cpuprofile format).
import { test } from 'node:test';
import os from 'node:os';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { withSession, connected } from '../web/tests/browser/viewer_page/fixture.mjs';

const args = process.argv.slice(2);
const opt = { messages: 100000, length: 40, message: null, profile: null };
for (let i = 0; i < args.length; i += 1) {
  if (args[i] === '--messages') opt.messages = Number(args[++i]);
  else if (args[i] === '--length') opt.length = Number(args[++i]);
  else if (args[i] === '--message') opt.message = JSON.parse(args[++i]);
  else if (args[i] === '--profile') opt.profile = args[++i];
  else {
    console.error('usage: viewer_flood_bench.mjs [--messages N] [--length CHARS] [--message JSON] [--profile FILE.cpuprofile]');
    process.exit(2);
  }
}

// RSS in MB of this program's chromium renderers (its descendants with --type=renderer)
function rendererRss() {
  const rows = execFileSync('ps', ['-eo', 'pid=,ppid=,rss=,args='], { encoding: 'utf8' }).trim().split('\n')
    .map((l) => l.trim().match(/^(\d+)\s+(\d+)\s+(\d+)\s+(.*)$/)).filter(Boolean)
    .map(([, pid, ppid, rss, cmd]) => ({ pid: Number(pid), ppid: Number(ppid), rss: Number(rss), cmd }));
  const mine = new Set([process.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const r of rows) if (!mine.has(r.pid) && mine.has(r.ppid)) { mine.add(r.pid); grew = true; }
  }
  return rows.filter((r) => mine.has(r.pid) && r.cmd.includes('--type=renderer')).reduce((a, r) => a + r.rss, 0) / 1024;
}

async function metrics(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics: m } = await cdp.send('Performance.getMetrics');
  const get = (name) => m.find((x) => x.name === name)?.value ?? 0;
  return { heapMb: get('JSHeapUsedSize') / 1048576, nodes: get('Nodes'), rendererMb: rendererRss() };
}

const mb = (x) => x.toFixed(1);

test(`a flood of ${opt.messages} ${opt.message ? JSON.stringify(opt.message) : 'chat lines'}`, () => withSession({}, async (w) => {
  await connected(w, { input: true });
  await w.context.clock.resume();
  const cdp = await w.context.newCDPSession(w.page);
  await cdp.send('Performance.enable');
  const before = await metrics(cdp);
  await w.page.evaluate(() => {
    window.__stall = 0;
    let last = performance.now();
    setInterval(() => {
      const now = performance.now();
      window.__stall = Math.max(window.__stall, now - last - 10);
      last = now;
    }, 10);
    // the page's own frames: how long the window went without drawing one
    window.__frameGap = 0;
    let lastFrame = performance.now();
    const frame = (now) => {
      window.__frameGap = Math.max(window.__frameGap, now - lastFrame);
      lastFrame = now;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  if (opt.profile) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  const last = `${opt.messages - 1} `.padEnd(opt.length, 'x');
  let roundTrip = 0;
  // Shift alone: the page sends it to the host as a key, the chat field does not have the focus
  let keyDelay = 0;
  let keys = 0;
  let flooding = true;
  const key = async (type) => {
    const t = Date.now();
    await cdp.send('Input.dispatchKeyEvent', { type, code: 'ShiftLeft', key: 'Shift', windowsVirtualKeyCode: 16 });
    keyDelay = Math.max(keyDelay, Date.now() - t);
  };
  const presses = (async () => {
    while (flooding) {
      await key('rawKeyDown');
      await key('keyUp');
      keys += 1;
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  const start = Date.now();
  if (opt.message) await w.host.evaluate(([m, n, l]) => { window.hostPeer.flood(m, n, l); }, [opt.message, opt.messages, last]);
  else await w.host.evaluate(([n, len]) => { window.hostPeer.chatFlood(n, len); }, [opt.messages, opt.length]);
  for (;;) {
    const t = Date.now();
    const done = await w.page.evaluate((l) => document.getElementById('chat-log').lastElementChild?.textContent === l, last);
    roundTrip = Math.max(roundTrip, Date.now() - t);
    if (done) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  const took = Date.now() - start;
  flooding = false;
  await presses;
  const stall = await w.page.evaluate(() => window.__stall);
  const frameGap = await w.page.evaluate(() => window.__frameGap);
  if (opt.profile) {
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(opt.profile, JSON.stringify(profile));
  }
  const after = await metrics(cdp);
  const lines = await w.page.evaluate(() => document.querySelectorAll('#chat-log .msg').length);
  const what = opt.message ? `x ${JSON.stringify(opt.message)} taken` : ` lines of ${opt.length} chars shown`;
  const logLines = await w.page.evaluate(() => window.vxrCalls.filter(([n]) => n === 'debug_log').length);
  console.log(`flood: ${opt.messages}${what} in ${took} ms; log lines ${logLines}; chat lines kept ${lines}; `
    + `longest stall: page timer ${Math.round(stall)} ms, frame ${Math.round(frameGap)} ms, round trip ${roundTrip} ms, key press ${keyDelay} ms (${keys} pressed); `
    + `JS heap ${mb(before.heapMb)} -> ${mb(after.heapMb)} MB, DOM nodes ${before.nodes} -> ${after.nodes}, `
    + `renderers' RSS ${mb(before.rendererMb)} -> ${mb(after.rendererMb)} MB; load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
}));

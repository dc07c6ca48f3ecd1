// The look of the viewer window and the session window as a user meets them:
// each view in every language at the sizes the windows allow, measured in the
// page. No view scrolls sideways, no element sticks out of its container or
// the window, no button's text takes two lines, IDs stay on one line, and
// the dialog's primary action is inside the window without scrolling.
//
// One instance hosts (a browser viewer asks it, so its session window opens)
// and views the core host of tests/support (with an unattended password: the
// wrong-password view, a session, its end and a changed host key). Language
// and size change inside the windows. With VXR_SHOTS=<dir> every measured
// view is also written there as <view>-<w>x<h>-<lang>.png.
//
// Everything runs in a network namespace of its own whose only interface is
// loopback.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { TEXTS } from '../../../web/assets/texts.js';
import { startDisplay, launchApp, bridge, poll, tempDir } from '../../../tests/app/harness.mjs';
import {
  signalServer, hostDataDir, hostOnline, coreHost, browserViewer, xClipboard, loopbackTests, refocus, newWindow,
} from '../../../tests/app/fixtures.mjs';

const { test, before, after } = loopbackTests(import.meta.url);

const LANGS = ['pl', 'en', 'de', 'uk'];
const VIEWER_SIZES = [[480, 320], [760, 560], [1280, 800]];
const SESSION_SIZES = [[420, 560], [440, 680]];
const PASSWORD = 'hasło do układu';
const SHOTS = process.env.VXR_SHOTS || null;
const en = TEXTS.en;
const trIn = (lang, key) => TEXTS[lang]?.[key] ?? en[key];

let x, hostX, server, host, app, main;

before(async () => {
  x = await startDisplay({ wm: true, size: '1600x1000x24' });
  hostX = await startDisplay({ size: '1280x720x24' });
  server = await signalServer();
  host = await coreHost({ url: server.url, display: hostX.display, name: 'Layout host', password: PASSWORD });
  const home = tempDir('vxr-home-');
  fs.mkdirSync(path.join(home, 'Downloads'));
  app = await launchApp({ display: x.display, home, dataDir: hostDataDir({ signal_url: server.url }, 'vxr-layout-') });
  main = await bridge(await app.page('vxr://localhost/index.html'));
  await hostOnline(main);
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await app?.stop();
  await host?.stop();
  await server?.stop();
  await hostX?.stop();
  await x?.stop();
});

const context = () => `\nhost log:\n${host.log().slice(-2000)}\napp log:\n${app.logFile().slice(-2500)}`;
const text = (page, sel) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const shown = (page, sel) => page.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
}, sel);

// What breaks the rules in the page as it stands: a list of texts, empty when
// none. `primary`: selectors of actions that must be whole inside the window
// and their scrolling boxes, not covered; `ids`: selectors whose text must
// take one line.
function measure({ primary = [], ids = [] }) {
  const faults = [];
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const name = (e) => {
    const cls = typeof e.className === 'string' && e.className ? `.${e.className.trim().split(/\s+/).join('.')}` : '';
    return `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}${cls}`;
  };
  const where = (e) => {
    const parts = [];
    for (let n = e; n && n !== document.body && parts.length < 3; n = n.parentElement) parts.unshift(name(n));
    return parts.join(' > ');
  };
  const visible = (e) => {
    const r = e.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    const cs = getComputedStyle(e);
    return cs.visibility !== 'hidden' && cs.opacity !== '0';
  };
  // Lines of the text inside e: distinct line boxes of its text nodes.
  const lines = (e) => {
    const tops = [];
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (!t.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      for (const r of range.getClientRects()) {
        if (r.width < 1) continue;
        if (!tops.some((top) => Math.abs(top - r.top) < r.height / 2)) tops.push(r.top);
      }
    }
    return tops.length;
  };
  const root = document.scrollingElement ?? document.documentElement;
  if (root.scrollWidth > vw + 1 || document.body.scrollWidth > document.body.clientWidth + 1) {
    faults.push(`the window scrolls sideways (${Math.max(root.scrollWidth, document.body.scrollWidth)} of ${vw})`);
  }
  for (const e of document.body.querySelectorAll('*')) {
    if (e.closest('svg, select, video, #toast') || !visible(e)) continue;
    const r = e.getBoundingClientRect();
    const cs = getComputedStyle(e);
    if (r.left < -1 || r.right > vw + 1) {
      // reported once, at the outermost element that leaves
      const p = e.parentElement.getBoundingClientRect();
      if (e.parentElement === document.body || !(p.left < -1 || p.right > vw + 1)) {
        faults.push(`${where(e)} leaves the window (${Math.round(r.left)}..${Math.round(r.right)} of ${vw})`);
      }
      continue;
    }
    const parent = e.parentElement;
    const pcs = getComputedStyle(parent);
    if (!['absolute', 'fixed'].includes(cs.position) && parent !== document.body && pcs.display !== 'contents') {
      const p = parent.getBoundingClientRect();
      if (r.left < p.left - 1 || r.right > p.right + 1) {
        faults.push(`${where(e)} is wider than its container (${Math.round(r.width)} in ${Math.round(p.width)})`);
        continue;
      }
    }
    if (['auto', 'scroll'].includes(cs.overflowX) && e.scrollWidth > e.clientWidth + 1) {
      faults.push(`${where(e)} scrolls sideways (${e.scrollWidth} of ${e.clientWidth})`);
    }
    const ownText = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (ownText && cs.overflowX === 'visible' && cs.display !== 'inline' && e.scrollWidth > e.clientWidth + 1) {
      faults.push(`${where(e)}: its text runs out (${e.scrollWidth} in ${e.clientWidth}): "${e.textContent.slice(0, 60)}"`);
    }
    if (e.tagName === 'BUTTON' && lines(e) > 1) faults.push(`${where(e)}: "${e.textContent.trim()}" takes ${lines(e)} lines`);
  }
  for (const sel of ids) {
    const e = document.querySelector(sel);
    if (e && visible(e) && lines(e) > 1) faults.push(`${sel}: "${e.textContent.trim()}" takes ${lines(e)} lines`);
  }
  for (const sel of primary) {
    const e = document.querySelector(sel);
    if (!e || !visible(e)) {
      faults.push(`${sel} is not shown`);
      continue;
    }
    const r = e.getBoundingClientRect();
    let box = { left: 0, top: 0, right: vw, bottom: vh };
    for (let n = e.parentElement; n && n !== document.documentElement; n = n.parentElement) {
      const ncs = getComputedStyle(n);
      if (n.scrollHeight > n.clientHeight + 1 && ['auto', 'scroll', 'hidden'].includes(ncs.overflowY)) {
        const b = n.getBoundingClientRect();
        box = { left: Math.max(box.left, b.left), top: Math.max(box.top, b.top), right: Math.min(box.right, b.right), bottom: Math.min(box.bottom, b.bottom) };
      }
    }
    if (r.left < box.left - 1 || r.top < box.top - 1 || r.right > box.right + 1 || r.bottom > box.bottom + 1) {
      faults.push(`${sel} is not inside the window without scrolling (${Math.round(r.top)}..${Math.round(r.bottom)} of ${Math.round(box.top)}..${Math.round(box.bottom)})`);
      continue;
    }
    // its middle and its four corners (a disabled button takes no pointer:
    // there the point finds what holds it)
    const points = [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 4, r.top + 4], [r.right - 4, r.top + 4],
      [r.left + 4, r.bottom - 4], [r.right - 4, r.bottom - 4]];
    for (const [px, py] of points) {
      const hit = document.elementFromPoint(px, py);
      const holds = hit && getComputedStyle(e).pointerEvents === 'none' && hit.contains(e);
      if (!hit || !(hit === e || e.contains(hit) || holds)) {
        faults.push(`${sel} is covered by ${hit ? where(hit) : 'nothing'}`);
        break;
      }
    }
  }
  return faults;
}

// The page's language, as a change made in another window brings it.
async function setLang(page, lang) {
  await page.evaluate((l) => {
    localStorage.setItem('vxr.lang', l);
    window.dispatchEvent(new StorageEvent('storage', { key: 'vxr.lang', newValue: l }));
  }, lang);
  await poll(() => page.evaluate((l) => document.documentElement.lang === l, lang), { what: `the page in ${lang}` });
}

async function setSize(win, [w, h]) {
  await win.op('window.set_size', { width: w, height: h });
  let seen = null;
  await poll(async () => {
    seen = await win.page.evaluate(() => [innerWidth, innerHeight]);
    return seen[0] === w && seen[1] === h;
  }, { what: `the window at ${w}x${h}` }).catch((e) => { throw new Error(`${e.message}: it is ${seen}`); });
}

const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Each size, then each language: `prepare` (may bring the view back), the
// measurement and the screenshot; the faults of all of them, each named.
async function sweep(win, view, sizes, rules, prepare = async () => {}) {
  const faults = [];
  for (const size of sizes) {
    await setSize(win, size);
    for (const lang of LANGS) {
      await setLang(win.page, lang);
      await prepare(lang);
      await settled(win.page);
      const found = await win.page.evaluate(measure, rules);
      if (SHOTS) await win.page.screenshot({ path: path.join(SHOTS, `${view}-${size.join('x')}-${lang}.png`) });
      for (const f of found) faults.push(`${view} ${size.join('x')} ${lang}: ${f}`);
    }
  }
  return faults;
}

test('the session window: a request with a message and the warning, then a session with chat and a transfer', async () => {
  const viewer = await browserViewer();
  try {
    const message = 'Dzień dobry, tu serwis: proszę o dostęp, żeby sprawdzić drukarkę w biurze na drugim piętrze.';
    await viewer.evaluate(`vxr.connect(${JSON.stringify({ url: server.url, target: (await main.call('get_status')).id, id: '555000111', name: 'Katarzyna Wiśniewska-Zielińska', message })})`);
    const page = await newWindow(app, '/accept.html?session=', new Set(), `the session window${context()}`);
    await poll(() => shown(page, '#incoming'), { what: 'the incoming pane' });
    const win = await bridge(page);
    assert.equal(await shown(page, '#message'), true, 'the message is shown');
    assert.equal(await shown(page, '#scam'), true, 'the warning is shown');
    // what is granted and the box that unlocks Accept, in sight beside it
    const choices = ['#profile-view', '#profile-full', '#box-input', '#box-clipboard', '#box-files', '#box-files_from_host', '#scam-ok'];
    const faults = await sweep(win, 'session-request', SESSION_SIZES, { primary: ['#accept', '#reject', ...choices], ids: ['#ident'] });

    await poll(async () => !/\(\d\)$/.test(await text(page, '#accept')), { timeout: 10000, what: 'the countdown' });
    await page.click('#scam-ok');
    await page.click('#profile-full');
    await page.click('#accept');
    await poll(() => shown(page, '#active'), { what: 'the active pane' });
    await viewer.until(`vxr.state.phase === 'connected'`, 'the viewer let in');
    await viewer.evaluate(`vxr.send({ t: 'chat', text: 'Widzę już ekran, dziękuję. Zaczynam od ustawień drukarki.' })`);
    await poll(() => shown(page, '.chat-line.in'), { what: 'the chat line' });
    const name = 'Sprawozdanie_kwartalne_dzialu_ksiegowosci_2026_wersja_ostateczna_poprawiona.pdf';
    // a file on its way that stays there: its first part sent, the rest not
    const size = 2500000;
    await viewer.evaluate(`vxr.send(${JSON.stringify({ t: 'files_offer', id: 41, files: [{ i: 0, path: name, size, dir: false }] })})`);
    await viewer.until(`vxr.of('files_get').some((m) => m.id === 41)`, 'the host asks for the files');
    await viewer.evaluate(`vxr.sendBin(${JSON.stringify(JSON.stringify({ t: 'blob', id: 9, kind: 'file', size, offer: 41, i: 0 }))})`);
    await viewer.evaluate(`vxr.sendBin({ b64: ${JSON.stringify(crypto.randomBytes(64 * 1024).toString('base64'))} })`);
    await poll(() => shown(page, '#transfers .transfer button'), { what: `the running transfer's row${context()}` });
    faults.push(...await sweep(win, 'session-active', SESSION_SIZES, { primary: ['#chat-input', '#chat-form button', '#end'] }));
    assert.deepEqual(faults, []);
  } finally {
    await viewer.stop();
  }
});

test('the viewer window: the session\'s toolbar, its menu, report and transfer card, its end, a wrong password and a changed host key', async () => {
  const seen = new Set();
  assert.equal(await main.call('open_viewer', { target: host.id }), null);
  const viewer = await newWindow(app, `/viewer.html?target=${host.id}`, seen, `a viewer window${context()}`);
  const win = await bridge(viewer);
  const state = () => text(viewer, '#tb-state');
  const untilState = (key, timeout = 30000) => poll(async () => (await state()) === trIn(
    await viewer.evaluate(() => document.documentElement.lang), key), { timeout, what: `the viewer showing ${key}${context()}` });
  const faults = [];

  // the host's user lets it in, files both ways allowed
  const incoming = await host.next((e) => e.event === 'incoming', `the host asked${context()}`);
  await untilState('st.waiting');
  host.send({ cmd: 'accept', session: incoming.session, perm: { input: true, clipboard: true, files: true, files_from_host: true } });
  await untilState('st.connected', 60000);
  const started = await host.next((e) => e.event === 'started', 'the session started');
  await poll(() => viewer.evaluate(() => document.querySelector('#video').videoWidth > 0), { timeout: 30000, what: `video${context()}` });
  await poll(() => viewer.evaluate(() => !document.querySelector('#btn-quality').disabled), { what: 'the quality button' });
  faults.push(...await sweep(win, 'viewer-toolbar', VIEWER_SIZES, { primary: ['#btn-end', '#btn-fs', '#btn-quality'], ids: ['#tb-id'] }));
  // this host (X11) has no Ctrl+Alt+Del: the button says so by not being there
  if (await shown(viewer, '#btn-cad')) faults.push('viewer-toolbar: Ctrl+Alt+Del is shown for a host without it');

  const openQuality = async () => {
    if (!(await shown(viewer, '#quality-pop'))) await viewer.click('#btn-quality');
    await poll(() => shown(viewer, '#quality-pop'), { what: 'the quality menu' });
  };
  faults.push(...await sweep(win, 'viewer-quality', VIEWER_SIZES, { primary: ['#quality-pop'] }, openQuality));
  await viewer.mouse.click(5, await viewer.evaluate(() => innerHeight - 5));
  await poll(async () => !(await shown(viewer, '#quality-pop')), { what: 'the quality menu closed' });

  // the connection report stays where it can be read
  await viewer.click('#btn-conn-diag');
  const reportShown = () => viewer.evaluate(() => [...document.querySelectorAll('body *')].some((e) => e.id !== 'toast'
    && !e.closest('#toast') && e.offsetParent !== null && e.children.length === 0 && /wysłane wejście: mm=/.test(e.textContent)));
  const lang = () => viewer.evaluate(() => document.documentElement.lang);
  await poll(async () => (await text(viewer, '#toast')) === trIn(await lang(), 'viewer.diag_copied'), { what: 'the report copied' });
  await poll(async () => !(await viewer.evaluate(() => document.querySelector('#toast').classList.contains('show'))), { what: 'the toast gone' });
  if (!(await reportShown())) faults.push('viewer-report: the connection report is not shown once the toast has gone');
  else faults.push(...await sweep(win, 'viewer-report', VIEWER_SIZES, {}));
  await viewer.evaluate(() => document.querySelector('#conn-report-close')?.click());

  // a transfer card with a long file name: a file copied on this desktop goes
  // to the host; its row shows while it runs and 15 s after
  const clip = xClipboard(x.display);
  let n = 0;
  const transferRow = async () => {
    if (await viewer.evaluate(() => document.querySelector('#xfer-panel .xfer-row') !== null && !document.querySelector('#xfer-panel').hidden)) return;
    const file = path.join(app.home, `Sprawozdanie_kwartalne_dzialu_ksiegowosci_2026_wersja_ostateczna_${n++}.pdf`);
    fs.writeFileSync(file, crypto.randomBytes(200 * 1024));
    await clip.write(`${pathToFileURL(file).href}\n`, 'text/uri-list');
    await refocus(viewer, main.page);
    await poll(() => shown(viewer, '#xfer-panel .xfer-row'), { timeout: 30000, what: `the transfer card${context()}` });
  };
  faults.push(...await sweep(win, 'viewer-transfer', VIEWER_SIZES, {}, transferRow));

  // the host ends the session: Disconnect has nothing to end
  host.send({ cmd: 'end', session: started.session });
  await untilState('st.disconnected');
  faults.push(...await sweep(win, 'viewer-ended', VIEWER_SIZES, { primary: ['#ov-retry', '#ov-close'] }));
  if (await viewer.evaluate(() => !document.querySelector('#btn-end').disabled)) faults.push('viewer-ended: Disconnect is still active');

  // a typed password that is wrong: its error once, one primary action
  assert.equal(await main.call('open_viewer', { target: host.id, password: 'not the password' }), null);
  await untilState('st.rejected', 60000);
  await viewer.fill('#pw', 'not the password either');
  await viewer.press('#pw', 'Enter');
  await untilState('st.rejected', 60000);
  faults.push(...await sweep(win, 'viewer-wrong-password', VIEWER_SIZES, { primary: ['#pw-form button[type=submit]', '#pw'] }, async (lang) => {
    const card = await viewer.evaluate((wrong) => {
      const seen = (e) => e.offsetParent !== null && !e.hidden;
      const card = document.querySelector('#ov-card');
      return {
        said: [...card.querySelectorAll('h2, p, div, label')].filter((e) => seen(e) && e.children.length === 0 && e.textContent.trim() === wrong).length,
        primaries: [...card.querySelectorAll('button.primary')].filter(seen).length,
      };
    }, trIn(lang, 'ov.bad_pw'));
    if (card.said !== 1) faults.push(`viewer-wrong-password ${lang}: "${trIn(lang, 'ov.bad_pw')}" is shown ${card.said} times`);
    if (card.primaries !== 1) faults.push(`viewer-wrong-password ${lang}: ${card.primaries} primary buttons`);
  }));

  // a changed host key: the way on is a button, Close beside it
  assert.equal(await win.call('host_repin', { target: host.id, key: crypto.randomBytes(32).toString('base64url') }), null);
  // beside the password form its Connect is the way on
  await viewer.fill('#pw', 'not the password either');
  await viewer.press('#pw', 'Enter');
  await poll(async () => (await viewer.evaluate(() => document.querySelector('#ov-card').classList.contains('alarm'))), { timeout: 60000, what: `the host-key warning${context()}` });
  faults.push(...await sweep(win, 'viewer-host-key', VIEWER_SIZES, { primary: ['#ov-reinstalled', '#ov-close'] }, async (lang) => {
    const look = await viewer.evaluate(() => {
      const b = document.querySelector('#ov-reinstalled').getBoundingClientRect();
      const c = document.querySelector('#ov-close').getBoundingClientRect();
      const cs = getComputedStyle(document.querySelector('#ov-reinstalled'));
      const clear = (v) => v === 'transparent' || v === 'rgba(0, 0, 0, 0)';
      return {
        button: !clear(cs.backgroundColor) || (parseFloat(cs.borderTopWidth) > 0 && !clear(cs.borderTopColor)),
        aligned: Math.abs((b.top + b.bottom) / 2 - (c.top + c.bottom) / 2) < 3 || Math.abs((b.left + b.right) / 2 - (c.left + c.right) / 2) < 3,
      };
    });
    if (!look.button) faults.push(`viewer-host-key ${lang}: "I know it was reinstalled" does not look like a button`);
    if (!look.aligned) faults.push(`viewer-host-key ${lang}: Close is not aligned with the way on`);
  }));

  assert.deepEqual(faults, []);
});

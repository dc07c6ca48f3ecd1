// The main window's views as a user meets them, measured in the page of the
// real application at its default size (920x640) and its minimum (720x520)
// in all four languages: nothing scrolls sideways, no element leaves its
// container, no button text takes two lines, no placeholder is cut, an ID
// stays on one line, and the primary action of an open form is inside the
// window without scrolling. One instance for everything: the window is
// resized and the language switched in it. With VXR_SHOTS set, every view is
// also written there as <view>-<width>x<height>-<language>.png.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, startSignalServer, startKeyringBus, launchApp, bridge, poll, freePort, stopAll } from '../../../tests/app/harness.mjs';
import { hostDataDir, readyMainPage } from '../../../tests/app/fixtures.mjs';
import { startAccountService } from '../../../tests/support/account_service.mjs';
import { TEXTS } from '../../../web/assets/texts.js';

const SIZES = [[920, 640], [720, 520]];
const LANGUAGES = ['pl', 'en', 'de', 'uk'];
const OWN_ID = '100000001';
const LONG_NAME = 'Konstantynopolitańczykiewiczówna';
const LONG_EMAIL = 'aleksandra.konstantynopolitanczykiewiczowna@przedsiebiorstwo-przykladowe.example.com';
const PASSWORD = 'correct horse 1';
const SHOTS = process.env.VXR_SHOTS || null;

// Everything the page shows that breaks the layout rules, as lines of text.
// Runs in the page.
function layoutFaults() {
  const faults = [];
  const label = (e) => {
    if (e.id) return `#${e.id}`;
    const cls = typeof e.className === 'string' && e.className.trim() ? `.${e.className.trim().split(/\s+/).join('.')}` : '';
    return `${e.tagName.toLowerCase()}${cls}`;
  };
  const where = (e) => {
    const parts = [];
    for (let n = e; n && n !== document.body && parts.length < 4; n = n.parentElement) parts.unshift(label(n));
    const text = (e.textContent ?? '').trim().slice(0, 30);
    return `${parts.join(' > ')}${text ? ` "${text}"` : ''}`;
  };
  const shown = (e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
  };
  const lines = (rects) => new Set([...rects].filter((r) => r.width > 0).map((r) => Math.round(r.bottom))).size;
  const clipOf = (e) => {
    for (let n = e; n; n = n.parentElement) {
      if (getComputedStyle(n).overflowX !== 'visible') return n;
    }
    return document.documentElement;
  };

  for (const s of [document.scrollingElement, document.getElementById('main')]) {
    if (s.scrollWidth > s.clientWidth + 1) faults.push(`${label(s)} scrolls sideways (${s.scrollWidth} > ${s.clientWidth})`);
  }
  const canvas = document.createElement('canvas').getContext('2d');
  for (const e of document.querySelectorAll('body *')) {
    if (e.closest('svg, #toast, [hidden]') || !shown(e)) continue;
    const cs = getComputedStyle(e);
    const tag = e.tagName.toLowerCase();
    // the nearest block-level ancestor is the box it has to stay in
    let box = e.parentElement;
    while (box && box !== document.body && ['inline', 'contents'].includes(getComputedStyle(box).display)) box = box.parentElement;
    if (box && box !== document.body && !['absolute', 'fixed'].includes(cs.position)) {
      const r = e.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      if (r.left < b.left - 1 || r.right > b.right + 1) {
        faults.push(`${where(e)} leaves its container (${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(b.left)}..${Math.round(b.right)})`);
      }
    }
    if (!['input', 'textarea', 'select'].includes(tag) && cs.display !== 'inline' && cs.overflowX === 'visible'
        && e.clientWidth > 0 && e.scrollWidth > e.clientWidth + 1) {
      faults.push(`${where(e)} overflows its own box (${e.scrollWidth} > ${e.clientWidth})`);
    }
    if (tag === 'button' && (e.textContent ?? '').trim()) {
      const range = document.createRange();
      range.selectNodeContents(e);
      if (lines(range.getClientRects()) > 1) faults.push(`${where(e)}: button text on ${lines(range.getClientRects())} lines`);
      if (e.scrollWidth > e.clientWidth + 1) faults.push(`${where(e)}: button text cut`);
    }
    if (tag === 'input' && e.placeholder && !e.value) {
      canvas.font = cs.font;
      const room = e.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const need = canvas.measureText(e.placeholder).width;
      if (need > room + 1) faults.push(`${where(e)}: placeholder "${e.placeholder}" cut (${Math.round(need)} > ${Math.round(room)})`);
    }
  }
  // A label stands above its field, check boxes are drawn as switches, and
  // cards keep apart.
  for (const l of document.querySelectorAll('#main label[for]')) {
    const field = document.getElementById(l.htmlFor);
    if (!field || l.closest('[hidden]') || !shown(l) || !shown(field)) continue;
    const lr = l.getBoundingClientRect();
    const fr = field.getBoundingClientRect();
    if (fr.top < lr.bottom - 1) faults.push(`${where(l)}: label beside its field #${field.id}, not above it`);
  }
  for (const c of document.querySelectorAll('#main input[type=checkbox]')) {
    if (c.closest('[hidden]') || !shown(c)) continue;
    if (getComputedStyle(c).appearance !== 'none') faults.push(`${where(c)}: a raw check box`);
  }
  const cards = [...document.querySelectorAll('#main .card')].filter((c) => !c.closest('[hidden]') && shown(c));
  for (const a of cards) {
    for (const c of cards) {
      if (a === c || a.contains(c) || c.contains(a)) continue;
      const ra = a.getBoundingClientRect();
      const rc = c.getBoundingClientRect();
      const apart = rc.top >= ra.bottom + 6 || rc.bottom <= ra.top - 6 || rc.left >= ra.right + 6 || rc.right <= ra.left - 6;
      if (!apart && ra.top <= rc.top) faults.push(`${where(a)} and ${where(c)} touch`);
    }
  }
  // IDs ("100 000 001") on one line and not clipped.
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const host = t.parentElement;
    if (!host || host.closest('svg, #toast, [hidden], script, style') || !shown(host)) continue;
    for (const m of t.data.matchAll(/\b\d{3} \d{3} \d{3}\b/g)) {
      const range = document.createRange();
      range.setStart(t, m.index);
      range.setEnd(t, m.index + m[0].length);
      const n = lines(range.getClientRects());
      if (n > 1) faults.push(`${where(host)}: ID ${m[0]} on ${n} lines`);
      const r = range.getBoundingClientRect();
      const c = clipOf(host).getBoundingClientRect();
      if (r.right > c.right + 1 || r.left < c.left - 1) faults.push(`${where(host)}: ID ${m[0]} cut`);
    }
  }
  // The primary action of an open form is inside the window as it stands.
  for (const form of document.querySelectorAll('#main form')) {
    if (form.closest('[hidden]') || !shown(form)) continue;
    const action = form.querySelector('button[type=submit], button.primary');
    if (!action || !shown(action)) continue;
    const r = action.getBoundingClientRect();
    if (r.bottom > window.innerHeight || r.top < 0 || r.right > window.innerWidth) {
      faults.push(`${where(action)}: the primary action of #${form.id} is outside the window (bottom ${Math.round(r.bottom)} of ${window.innerHeight})`);
    }
  }
  return faults;
}

let x, server, svc, keyring, app, main, b, dataDir;
const faultsSeen = [];

const visible = (sel) => main.evaluate((s) => {
  const e = document.querySelector(s);
  return !!e && !e.closest('[hidden]');
}, sel);

async function setLanguage(lang) {
  await main.evaluate((l) => {
    const select = document.getElementById('set-lang');
    select.value = l;
    select.dispatchEvent(new Event('change'));
  }, lang);
  await poll(() => main.evaluate((l) => document.documentElement.lang === l, lang), { what: `the page in ${lang}` });
}

async function setSize(w, h) {
  await b.op('window.set_size', { width: w, height: h });
  await poll(() => main.evaluate(([ww, hh]) => window.innerWidth === ww && window.innerHeight === hh, [w, h]),
    { what: `the window at ${w}x${h}` });
}

// Measures the view as it stands at every size and language. The shots of
// `alsoShow` show that part scrolled into view as well.
async function measureView(view, { alsoShow = null } = {}) {
  const faults = [];
  for (const [w, h] of SIZES) {
    await setSize(w, h);
    for (const lang of LANGUAGES) {
      await setLanguage(lang);
      await main.evaluate(() => { document.getElementById('main').scrollTop = 0; });
      // two frames: the redraw of the language switch is laid out
      await main.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      if (SHOTS) await main.screenshot({ path: path.join(SHOTS, `${view}-${w}x${h}-${lang}.png`) });
      for (const f of await main.evaluate(layoutFaults)) faults.push(`${view} ${w}x${h} ${lang}: ${f}`);
      if (SHOTS && alsoShow) {
        await main.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'end' }), alsoShow);
        await main.screenshot({ path: path.join(SHOTS, `${view}-end-${w}x${h}-${lang}.png`) });
      }
    }
  }
  faultsSeen.push(...faults);
  return faults;
}

before(async () => {
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
  x = await startDisplay({ wm: true });
  server = await startSignalServer(['--id', OWN_ID]);
  svc = await startAccountService();
  keyring = await startKeyringBus();
  // First run: no ID yet, and a server address nothing answers at.
  dataDir = hostDataDir({ signal_url: `ws://127.0.0.1:${await freePort()}/ws` }, 'vxr-layout-data-');
  app = await launchApp({ display: x.display, dataDir, bus: keyring, env: { VXR_DEMO_API_BASE: svc.base } });
  main = await readyMainPage(app);
  await main.evaluate((base) => localStorage.setItem('vxr.api', base), svc.base);
  await main.reload();
  await poll(() => main.evaluate(() => document.body.dataset.ready === '1'), { what: 'the main page restarted' });
  b = await bridge(main);
});

after(async () => {
  await stopAll(app, server, svc, keyring, x);
  if (faultsSeen.length) console.log(faultsSeen.join('\n'));
});

describe('main window layout at 920x640 and 720x520 in pl, en, de and uk', () => {
  test('first run with the server out of reach: the home card says what is wrong and what to do', async () => {
    await poll(() => main.evaluate(() => document.getElementById('server-dot').className === 'dot bad'), { what: 'the server line offline' });
    const faults = await measureView('first-run');
    await setLanguage('en');
    // No ID to give away: no copy button, no hint to give it, and the card
    // names the server setting.
    assert.equal(await visible('#copy-id'), false, 'a copy button without an ID');
    const card = await main.evaluate(() => document.querySelector('#view-home .card').innerText);
    assert.doesNotMatch(card, new RegExp(TEXTS.en['home.id_hint'].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.ok(card.includes(TEXTS.en['conn.server']), `the card leads to the server setting: ${card}`);
    // Connect says why it cannot, instead of opening a viewer window that can.
    await main.fill('#remote-id', '987654321');
    await main.click('#connect-form button[type=submit]');
    await poll(async () => (await main.textContent('#connect-error')) === TEXTS.en['e.no_id'], { what: 'the reason in the connect box' });
    assert.equal(app.pages().some((p) => p.url().includes('viewer.html')), false, 'a viewer window opened');
    await main.fill('#remote-id', '');
    assert.deepEqual(faults, []);
  });

  test('home with a long favourite name and recents', async () => {
    await b.call('set_config', { patch: { signal_url: server.url } });
    await poll(async () => (await main.textContent('#my-id')) === '100 000 001', { what: 'registered' });
    await main.evaluate(([name]) => {
      const now = Date.now();
      localStorage.setItem('vxr.favorites', JSON.stringify([
        { id: '111111111', at: now, label: name }, { id: '222333444', at: now },
      ]));
      localStorage.setItem('vxr.recent', JSON.stringify([
        { id: '111111111', at: now }, { id: '555666777', at: now - 86400000 * 3 }, { id: '888999000', at: now },
      ]));
      window.dispatchEvent(new StorageEvent('storage'));
    }, [LONG_NAME]);
    await poll(async () => (await main.evaluate(() => document.querySelectorAll('#recent-list li').length)) === 3, { what: 'the recents drawn' });
    const faults = await measureView('home', { alsoShow: '#recent-list' });
    // the long name keeps room for more than a word or two at each size
    for (const [w, h] of SIZES) {
      await setSize(w, h);
      const room = await main.evaluate(() => document.querySelector('#fav-list .tile .id').clientWidth);
      if (room < 240) faults.push(`home ${w}x${h}: a favourite's name gets ${room} px`);
    }
    assert.deepEqual(faults, []);
  });

  test('the account: sign-in, register and the two-factor step', async () => {
    await main.click('[data-view="account"]');
    const signIn = await measureView('signin');
    await main.click('#acc-switch');
    const register = await measureView('register');
    await main.click('#acc-switch');
    await main.fill('#acc-email', 'ala@example.com');
    await main.fill('#acc-pw', PASSWORD);
    svc.script('POST /auth/login', { status: 401, body: { error: 'totp_required' } });
    await main.click('#acc-submit');
    await poll(() => visible('#acc-totp'), { timeout: 60000, what: 'the code field' });
    const twoFactor = await measureView('twofactor');
    await setLanguage('en');
    const row = await main.evaluate(() => document.getElementById('acc-totp-row').innerText);
    assert.ok(row.includes(TEXTS.en['acc.twofa']), `no line saying a code is needed: ${row}`);
    assert.deepEqual([...signIn, ...register, ...twoFactor], []);
  });

  test('the account signed in with a long e-mail', async () => {
    await main.click('#acc-switch');
    await main.fill('#acc-email', LONG_EMAIL);
    await main.fill('#acc-pw', PASSWORD);
    await main.fill('#acc-pw2', PASSWORD);
    await main.click('#acc-submit');
    await poll(() => visible('#acc-panel'), { timeout: 90000, what: `signed in\n${app.output().slice(-2000)}` });
    await poll(async () => (await main.evaluate(() => document.querySelectorAll('#acc-devices li').length)) > 0, { what: 'the devices listed' });
    assert.deepEqual(await measureView('account', { alsoShow: '#acc-panel' }), []);
  });

  test('the address book with groups, its form and a long name', async () => {
    await main.evaluate(async ([name]) => {
      const a = window.vxrMain.state.account;
      localStorage.setItem('vxr.groups', JSON.stringify(['Biuro', 'Dom']));
      await a.saveEntry({ device_id: '111111111', alias: name, tags: ['grp:Biuro', 'serwer'], notes: '' });
      await a.saveEntry({ device_id: '222333444', alias: 'Laptop', tags: ['grp:Dom'], notes: '' });
      await a.saveEntry({ device_id: '555666777', alias: '', tags: [], notes: '' });
    }, [LONG_NAME]);
    await main.click('[data-view="book"]');
    await poll(async () => (await main.evaluate(() => document.querySelectorAll('#ab-list li').length)) === 3, { what: 'the book listed' });
    await main.click('#ab-groups li[data-name="Biuro"]');
    const list = await measureView('book');
    const marked = await main.evaluate(() => {
      const on = document.querySelector('#ab-groups li[data-name="Biuro"]');
      const off = document.querySelector('#ab-groups li[data-kind="all"]');
      return getComputedStyle(on).backgroundColor !== getComputedStyle(off).backgroundColor
        && getComputedStyle(on).listStyleType === 'none';
    });
    assert.ok(marked, 'the selected group is marked and the groups are no bulleted list');
    await setLanguage('en');
    await main.click('#ab-list li .edit');
    await poll(() => visible('#ab-form'), { what: 'the entry form' });
    const form = await measureView('book-form', { alsoShow: '#ab-form' });
    // the open form's choices follow the language too
    const choice = () => main.evaluate(() => document.querySelector('#ab-quality option[value=""]').textContent);
    assert.equal(await choice(), TEXTS.uk['q.default']);
    await setLanguage('de');
    assert.equal(await choice(), TEXTS.de['q.default']);
    await main.click('#ab-cancel');
    assert.deepEqual([...list, ...form], []);
  });

  test('settings cards with About', async () => {
    await main.click('[data-view="settings"]');
    await main.evaluate(() => { for (const d of document.querySelectorAll('#view-settings details')) d.open = true; });
    assert.deepEqual(await measureView('settings', { alsoShow: '#about-card' }), []);
  });
});

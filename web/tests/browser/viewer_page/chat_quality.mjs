// The viewer page: chat, diagnostics and notices; host features, the quality
// request, displays, the popover and the network indicator.
// (fixture.mjs has the page server, browser and signalling server they share.)
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { en } from '../page_suite.mjs';
import {
  SESSION, sockets, open, withPage, withSession, connected, hostInput, hostSend, BUILD_VERSION,
} from './fixture.mjs';

describe('chat, diagnostics and notices', () => {
  test('chat: badge while closed, opening clears it; remote text stays text; a closed channel keeps the line', () => withSession({}, async (w) => {
    await connected(w, { input: true });
    for (const text of ['one', '<b>two</b>', 'three']) await w.host.evaluate((t) => window.hostPeer.send({ t: 'chat', text: t }), text);
    await w.untilShown(() => document.getElementById('chat-badge').textContent === '3');
    assert.equal(await w.visible('#chat-badge'), true);
    await w.page.click('#btn-chat');
    assert.equal(await w.visible('#chat-badge'), false);
    assert.equal(await w.page.evaluate(() => document.activeElement.id), 'chat-input');
    assert.equal(await w.page.getAttribute('#chat-input', 'placeholder'), en('chat.ph_short'));
    assert.deepEqual(await w.page.locator('#chat-log .msg').evaluateAll((l) => l.map((n) => [n.className, n.textContent])),
      [['msg in', 'one'], ['msg in', '<b>two</b>'], ['msg in', 'three']]);
    assert.equal(await w.page.locator('#chat-log b').count(), 0);
    // blanks only: nothing
    await w.page.fill('#chat-input', '   ');
    await w.page.keyboard.press('Enter');
    await w.page.fill('#chat-input', '  hello  ');
    await w.page.click('#chat-panel button[type=submit]');
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'chat'));
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'chat'), [{ t: 'chat', text: 'hello' }]);
    assert.equal(await w.page.inputValue('#chat-input'), '');
    assert.equal(await w.page.locator('#chat-log .msg.out').textContent(), 'hello');
    // a message while open does not count
    await w.host.evaluate(() => window.hostPeer.send({ t: 'chat', text: 'four' }));
    await w.untilShown(() => document.querySelectorAll('#chat-log .msg').length === 5);
    assert.equal(await w.visible('#chat-badge'), false);
    await w.page.click('#chat-panel .side-head button');
    assert.equal(await w.visible('#chat-panel'), false);
    assert.equal(await w.page.evaluate(() => document.activeElement.id), 'stage');
    // the session ends with the panel open: the line stays in the field, the
    // log stays, and Chat opens nothing more
    await w.page.click('#btn-chat');
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    assert.equal(await w.page.locator('#btn-chat').isDisabled(), true);
    await w.page.fill('#chat-input', 'late');
    await w.page.keyboard.press('Enter');
    assert.equal(await w.page.inputValue('#chat-input'), 'late');
    assert.equal(await w.page.locator('#chat-log .msg').count(), 5);
  }));

  test('diagnostics: request, loading, report, copy, refresh', () => withSession({}, async (w) => {
    await connected(w, { input: false });
    await w.page.click('#btn-chat');
    await w.page.click('#btn-diag');
    assert.equal(await w.visible('#chat-panel'), false);
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'diag'));
    assert.equal(await w.text('#diag-body'), en('diag.loading'));
    assert.equal(await w.page.locator('#diag-copy').isDisabled(), true);
    await w.host.evaluate(() => window.hostPeer.send({ t: 'diag_report', data: { os: { name: 'Linux<i>' }, battery: null, errors: [] } }));
    await w.until(() => !document.getElementById('diag-copy').disabled);
    assert.deepEqual(await w.page.locator('#diag-body h4').allTextContents(), [en('diag.system'), en('diag.battery'), en('diag.errors')]);
    assert.deepEqual(await w.page.locator('#diag-body .diag-row').allTextContents(), ['Linux<i>', en('diag.no_battery'), en('diag.none')]);
    await w.page.click('#diag-copy');
    await w.until(() => window.vxrCalls.some(([c]) => c === 'clip_write'));
    const [{ text }] = await w.calls('clip_write');
    const lines = text.split('\n');
    assert.match(lines[0], /^Orvane - 123 456 789 - 12\/15\/2026, /);
    assert.deepEqual(lines.slice(1), ['', en('diag.system'), '  Linux<i>', '', en('diag.battery'), `  ${en('diag.no_battery')}`, '',
      en('diag.errors'), `  ${en('diag.none')}`, '']);
    await w.until((t) => document.getElementById('toast').textContent === t, en('diag.copied'));
    // closing and opening keeps the report; refresh asks again
    await w.page.click('#diag-close');
    await w.page.click('#btn-diag');
    assert.equal((await w.hostGot()).filter((m) => m.t === 'diag').length, 1);
    await w.page.click('#diag-refresh');
    await w.host.waitForFunction(() => window.hostPeer.got.filter((m) => m.t === 'diag').length === 2);
    assert.equal(await w.page.locator('#diag-copy').isDisabled(), true);
  }));

  test('connection report and the session limit', () => withSession({}, async (w) => {
    await connected(w, { input: true, clipboard: false });
    await w.host.evaluate(() => {
      window.hostPeer.send({ t: 'caps', features: ['clip', 'files'] });
      window.hostPeer.send({ t: 'host_state', state: 'locked' });
      window.hostPeer.send({ t: 'input_blocked', reason: 'elevated' });
      window.hostPeer.send({ t: 'session_limit', left_secs: 90.7 });
    });
    await w.until((t) => document.getElementById('limit-note').textContent === t, en('viewer.limit', { s: 90 }));
    await w.page.keyboard.press('KeyC');
    await hostInput(w, 2);
    await w.page.click('#btn-conn-diag');
    await w.until(() => window.vxrCalls.some(([c]) => c === 'clip_write'));
    const [{ text }] = await w.calls('clip_write');
    const lines = text.split('\n');
    assert.equal(lines.length, 6);
    assert.match(lines[0], /^Orvane \S+ - 123 456 789 - 2026-12-15T12:00:\d\d\.\d{3}Z$/);
    assert.ok(lines[0].startsWith(`Orvane ${BUILD_VERSION} - `), 'the build\'s version');
    assert.equal(lines[1], 'stan: connected, uprawnienia: mysz true, schowek false');
    assert.equal(lines[2], 'caps: clip,files');
    assert.match(lines[3], /^stan hosta: locked, ostatnia blokada wejścia: elevated \d/);
    assert.equal(lines[4], 'wysłane wejście: mm=0 mb=0 wh=0 kd=1 ku=1');
    assert.match(lines[5], /^trasa: rtt \d+ ms$/);
    await w.until((t) => document.getElementById('toast').textContent === t, en('viewer.diag_copied'));
    assert.ok((await w.logs()).includes(`diagnostyka połączenia:\n${text}`));
    // the countdown, also past the end of the session
    await w.run(1000);
    assert.equal(await w.text('#limit-note'), en('viewer.limit', { s: 89 }));
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    await w.run(88000);
    assert.equal(await w.text('#limit-note'), en('viewer.limit', { s: 1 }));
    await w.run(1000);
    assert.equal(await w.visible('#limit-note'), false);
  }));
});

describe('host features, quality request, displays and size matching', () => {
  test('the quality mode of the URL, else the stored one', () => withPage('12345', {}, async (w) => {
    const got = await w.page.evaluate(async () => {
      const m = await import('/assets/viewer.js');
      return [['speed', null], ['nope', 'best'], [null, 'junk'], [null, null]].map(([q, s]) => m.startQuality(q, s).mode)
        .concat([m.qualityMessage({ mode: 'auto', maxFps: 30, maxKbps: 5000, scale: 0.5 }), m.qualityMessage({ mode: 'best', maxFps: null, maxKbps: null, scale: null })]);
    });
    assert.deepEqual(got, ['speed', 'best', 'auto', 'auto', { t: 'quality', mode: 'auto', max_fps: 30, max_bitrate: 5000000, scale: 0.5 }, { t: 'quality', mode: 'best' }]);
  }));

  test('connect sends the request; caps decide diagnostics and displays; the list; the resize loop limit', () => withSession({}, async (w) => {
    await connected(w, { input: true });
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'quality'));
    assert.deepEqual((await w.hostGot()).find((m) => m.t === 'quality'), { t: 'quality', mode: 'auto' });
    // no caps within 1.5 s: diagnostics stays usable
    await w.run(1500);
    assert.equal(await w.page.locator('#btn-diag').isDisabled(), false);
    const send = (m) => w.host.evaluate((x) => window.hostPeer.send(x), m);
    await send({ t: 'caps', features: ['resize', 'displays'] });
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'displays'));
    assert.equal(await w.page.locator('#btn-diag').isDisabled(), true);
    assert.equal(await w.page.getAttribute('#btn-diag', 'title'), en('q.needs_host'));
    assert.ok((await w.logs()).includes('caps: resize,displays'));
    await send({ t: 'displays', screens: [{ id: 0, w: 1920, h: 1080, name: 'Left' }, { id: 1, w: 1280, h: 1024, name: 'Right' }], active: 1, all_supported: true });
    await w.until(() => !document.getElementById('screen-select').hidden);
    assert.deepEqual(await w.page.locator('#screen-select option').evaluateAll((l) => l.map((o) => [o.value, o.textContent, o.selected])),
      [['0', 'Left (1920×1080)', false], ['1', 'Right (1280×1024)', true], ['all', en('viewer.all_displays'), false]]);
    await w.page.selectOption('#screen-select', 'all');
    await w.page.selectOption('#screen-select', '0');
    await w.host.waitForFunction(() => window.hostPeer.got.filter((m) => m.t === 'select_display').length === 2);
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'select_display'), [{ t: 'select_display', all: true }, { t: 'select_display', id: 0 }]);
    // one request 500 ms after the last trigger; a loop of sizes turns matching off
    await w.run(500);
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'resize_request'));
    // The stage's resize is seen at the next rendering, on real time: an
    // observer made after the page's hears of it after the page's own.
    await w.page.evaluate(() => {
      window.__stageSeen = 0;
      new ResizeObserver(() => { window.__stageSeen += 1; }).observe(document.getElementById('stage'));
    });
    await w.page.waitForFunction(() => window.__stageSeen >= 1);
    for (const [k, width] of [900, 800, 700, 600].entries()) {
      await w.page.setViewportSize({ width, height: 600 });
      await w.page.waitForFunction((n) => window.__stageSeen >= n, k + 2);
      await w.run(600);
    }
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'resize_request' && m.restore));
    const sizes = (await w.hostGot()).filter((m) => m.t === 'resize_request');
    assert.equal(sizes.length, 5, JSON.stringify(sizes));
    assert.deepEqual(sizes.at(-1), { t: 'resize_request', restore: true });
    assert.ok(sizes.slice(0, 4).every((m) => m.w > 0 && m.h > 0));
    assert.ok((await w.logs()).includes('resize: pętla zmian rozmiaru, dopasowanie wyłączone na tę sesję'));
    // a host that kept its size: the hint once
    await send({ t: 'resize', w: 5000, h: 2000, original_w: 5000, original_h: 2000, changed: false });
    await w.until((t) => document.getElementById('toast').textContent === t, en('viewer.try_actual'));
  }));
});

describe('quality popover, view and network indicator', () => {
  const hostSend = (w, m) => w.host.evaluate((x) => window.hostPeer.send(x), m);
  const qualities = async (w) => (await w.hostGot()).filter((m) => m.t === 'quality');
  const untilQualities = (w, n) => w.host.waitForFunction((k) => window.hostPeer.got.filter((m) => m.t === 'quality').length >= k, n);
  const disabled = (w, sel) => w.page.locator(sel).isDisabled();

  test('the popover: opens and closes, disabled until the host takes requests, modes, sliders, Reset', () => withSession({}, async (w) => {
    assert.equal(await disabled(w, '#btn-quality'), true, 'nothing to shape before a connection');
    await connected(w, { input: true });
    await untilQualities(w, 1);
    assert.equal(await disabled(w, '#btn-quality'), false);
    await w.page.click('#btn-quality');
    assert.equal(await w.visible('#quality-pop'), true);
    assert.deepEqual(await w.page.locator('#q-modes label').allTextContents(), ['q.auto', 'q.best', 'q.balanced', 'q.speed'].map((k) => en(k)));
    assert.equal(await w.text('#q-adv summary'), en('q.advanced'));
    assert.equal(await w.text('#q-fitres-row'), en('q.fit_remote'));
    assert.deepEqual(await w.page.locator('.q-views > *').allTextContents(), [en('q.view'), en('q.fit'), en('q.actual')]);
    // a host that has said nothing about quality
    assert.equal(await w.visible('#q-hint'), true);
    assert.equal(await w.text('#q-hint'), en('q.needs_host'));
    assert.equal(await w.page.getAttribute('#q-modes', 'title'), en('q.needs_host'));
    assert.equal(await w.page.getAttribute('#q-adv', 'title'), en('q.needs_host'));
    assert.equal(await disabled(w, '#q-mode-speed'), true);
    assert.equal(await disabled(w, '#q-kbps'), true);
    assert.equal(await disabled(w, '#q-reset'), true);
    assert.equal(await w.page.isChecked('#q-mode-auto'), true);
    // no limits: each slider at its maximum, labelled as unlimited
    assert.deepEqual(await w.page.evaluate(() => ['q-fps', 'q-kbps', 'q-scale'].map((id) => document.getElementById(id).value)), ['60', '20000', '1']);
    assert.deepEqual(await w.page.locator('.q-slider .muted').allTextContents(), [en('q.no_limit'), en('q.no_limit'), en('q.no_limit')]);
    // a click inside keeps it, one outside closes it
    await w.page.click('#q-adv summary');
    assert.equal(await w.visible('#quality-pop'), true);
    await w.page.mouse.click(5, 300);
    assert.equal(await w.visible('#quality-pop'), false);
    await w.page.click('#btn-quality');

    await hostSend(w, { t: 'caps', features: ['quality', 'resize'] });
    await w.until(() => !document.getElementById('q-mode-speed').disabled);
    assert.equal(await w.visible('#q-hint'), false);
    assert.equal(await w.page.getAttribute('#q-modes', 'title'), null);
    await w.page.check('#q-mode-speed');
    await untilQualities(w, 2);
    // moving shows the value, releasing sends it
    await w.page.fill('#q-kbps', '5000');
    assert.equal(await w.text('#q-kbps-v'), '5 Mb/s');
    await w.page.fill('#q-fps', '30');
    await w.page.fill('#q-scale', '0.5');
    assert.equal(await w.text('#q-fps-v'), '30 fps');
    assert.equal(await w.text('#q-scale-v'), '50%');
    await w.page.fill('#q-kbps', '2500');
    assert.equal(await w.text('#q-kbps-v'), '2.5 Mb/s');
    await untilQualities(w, 6);
    assert.deepEqual((await qualities(w)).slice(0, 3), [
      { t: 'quality', mode: 'auto' }, { t: 'quality', mode: 'speed' }, { t: 'quality', mode: 'speed', max_bitrate: 5000000 }]);
    assert.deepEqual((await qualities(w))[5], { t: 'quality', mode: 'speed', max_fps: 30, max_bitrate: 2500000, scale: 0.5 });
    await w.page.click('#q-reset');
    await untilQualities(w, 7);
    assert.deepEqual((await qualities(w))[6], { t: 'quality', mode: 'speed' });
    assert.equal(await w.text('#q-kbps-v'), en('q.no_limit'));
    assert.equal(await w.visible('#quality-pop'), true);

    // the session ends: back to unsupported, the menu closed and its button off
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    assert.equal(await disabled(w, '#q-mode-speed'), true);
    assert.equal(await w.page.evaluate(() => document.getElementById('q-hint').hidden), false);
    assert.equal(await w.visible('#quality-pop'), false);
    assert.equal(await w.page.locator('#btn-quality').isDisabled(), true);
  }));

  test('the size switch: on by default, off sends restore at once and is kept; disabled without resize or input', async () => {
    await withSession({}, async (w) => {
      await connected(w, { input: true });
      await hostSend(w, { t: 'caps', features: ['quality', 'resize'] });
      await w.until(() => !document.getElementById('q-fitres').disabled);
      assert.equal(await w.page.isChecked('#q-fitres'), true);
      await w.run(500);
      await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'resize_request'));
      await w.page.click('#btn-quality');
      await w.page.uncheck('#q-fitres');
      await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'resize_request' && m.restore));
      const sizes = (await w.hostGot()).filter((m) => m.t === 'resize_request');
      assert.equal(sizes.length, 2, JSON.stringify(sizes));
      assert.ok(sizes[0].w > 0 && sizes[0].h > 0);
      assert.equal(await w.page.evaluate(() => localStorage.getItem('vxr.fitRemote')), '0');
      // on again: the size is asked for at once
      await w.page.check('#q-fitres');
      await w.host.waitForFunction(() => window.hostPeer.got.filter((m) => m.t === 'resize_request').length === 3);
      assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'resize_request')[2], sizes[0]);
      assert.equal(await w.page.evaluate(() => localStorage.getItem('vxr.fitRemote')), '1');
      // a host without resize
      await hostSend(w, { t: 'caps', features: ['quality'] });
      await w.until(() => document.getElementById('q-fitres').disabled);
      assert.equal(await w.page.getAttribute('#q-fitres-row', 'title'), en('q.needs_host'));
    });
    // stored off, and a viewer without input
    await withSession({ storage: { 'vxr.fitRemote': '0' } }, async (w) => {
      await connected(w, { input: false });
      await hostSend(w, { t: 'caps', features: ['quality', 'resize'] });
      await w.until(() => document.getElementById('q-fitres').disabled);
      assert.equal(await w.page.isChecked('#q-fitres'), false);
      assert.equal(await w.page.getAttribute('#q-fitres-row', 'title'), en('viewer.view_only'));
      await w.run(600);
      assert.equal((await w.hostGot()).filter((m) => m.t === 'resize_request').length, 0);
    });
  });

  test('actual size at device pixel ratio 2: one video pixel per device pixel, the stage scrolls; the view is kept', () => withSession({
    context: { deviceScaleFactor: 2, viewport: { width: 1000, height: 700 } },
  }, async (w) => {
    await connected(w, { input: true }, [2560, 1600]);
    await w.page.click('#btn-quality');
    assert.equal(await w.page.getAttribute('#q-fit', 'aria-checked'), 'true');
    await w.page.click('#q-actual');
    assert.equal(await w.page.getAttribute('#q-actual', 'aria-checked'), 'true');
    assert.equal(await w.page.getAttribute('#q-fit', 'aria-checked'), 'false');
    const got = await w.page.evaluate(() => {
      const s = document.getElementById('stage');
      const r = document.getElementById('video').getBoundingClientRect();
      return { actual: s.classList.contains('actual'), w: r.width, h: r.height, scrolls: s.scrollWidth > s.clientWidth && s.scrollHeight > s.clientHeight,
        stored: localStorage.getItem('vxr.view') };
    });
    assert.deepEqual(got, { actual: true, w: 1280, h: 800, scrolls: true, stored: 'actual' });
    // a new picture size is followed
    await w.page.evaluate(() => {
      const v = document.getElementById('video');
      Object.defineProperty(v, 'videoWidth', { value: 800 });
      Object.defineProperty(v, 'videoHeight', { value: 600 });
      v.dispatchEvent(new Event('resize'));
    });
    assert.equal(await w.page.evaluate(() => document.getElementById('video').style.width), '400px');
    await w.page.click('#q-fit');
    assert.deepEqual(await w.page.evaluate(() => [document.getElementById('stage').classList.contains('actual'), document.getElementById('video').style.width,
      localStorage.getItem('vxr.view')]), [false, '', 'fit']);
  }));

  test('the stored view starts the page; anything but "actual" is fit', async () => {
    for (const [stored, actual] of [['actual', true], ['Actual', false]]) {
      await withPage('12345', { storage: { 'vxr.view': stored } }, async (w) => {
        assert.equal(await w.page.evaluate(() => document.getElementById('stage').classList.contains('actual')), actual);
      });
    }
  });

  test('the indicator: the host\'s grade wins, the tooltip prefers the host\'s figures; hidden when the session ends', () => withSession({}, async (w) => {
    await connected(w, { input: true });
    assert.equal(await w.visible('#net'), false);
    await hostSend(w, { t: 'displays', screens: [{ id: 0, w: 2560, h: 1440, name: 'Main' }], active: 0 });
    await hostSend(w, {
      t: 'stats', quality: 'poor', fps: 29.6, bitrate: 2500000, w: 1920, h: 1080, rtt_ms: 12, loss: 0.0123, codec: 'H264',
      encoder: 'x264', enc_ms: 3.25, lat_ms: 5.5, captured_total: 100, sent_total: 98,
    });
    // the host's stats alone mark the host as taking requests
    await w.until(() => !document.getElementById('q-mode-best').disabled);
    assert.equal(await w.visible('#net'), false, 'shown only once the local figures exist');
    await w.run(1000);
    await w.until(() => !document.getElementById('net').hidden);
    assert.equal(await w.page.getAttribute('#net', 'class'), 'net bad');
    const lines = await w.page.evaluate(() => [...document.getElementById('net-tip').children].map((e) => e.textContent));
    assert.deepEqual(lines, [
      `${en('net.desc_direct')}, ${en('net.q_bad')}`,
      '30 fps · 2.5 Mb/s',
      `${en('net.res')}: ${en('net.res_of', { stream: '1920×1080', source: '2560×1440' })}`,
      `${en('net.ping')}: 12 ms`,
      `${en('net.loss')}: 1.2%`,
      `${en('net.codec')}: H264`,
      `${en('net.encoder')}: x264, 3.3 ms`,
      `${en('net.host_lat')}: 5.5 ms`,
      `${en('net.frames')}: ${en('net.f_captured')} 100 · ${en('net.f_sent')} 98`,
    ]);
    await hostSend(w, { t: 'stats', quality: 'good', fps: 30 });
    await w.until(() => document.getElementById('net').className === 'net good');
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    assert.equal(await w.visible('#net'), false);
  }));

  test('grade and tooltip from the local figures alone', () => withPage('12345', {}, async (w) => {
    const got = await w.page.evaluate(async () => {
      const m = await import('/assets/viewer.js');
      const local = { fps: 24, mbps: 1.26, width: 1280, height: 720, rttMs: 40, lossPct: 0.5, codec: 'VP8', decoder: 'libvpx', relay: true, framesReceived: 10, framesDecoded: 9 };
      return {
        grades: [[{ quality: 'poor' }, local], [{ quality: 'fair' }, local], [null, local], [{ quality: null }, { rttMs: 300 }], [null, {}]].map(([h, l]) => m.netGrade(h, l)),
        sum: m.netSummary(null, local, { w: 1280, h: 720 }),
        unknown: m.netSummary(null, {}, null),
      };
    });
    assert.deepEqual(got.grades, ['bad', 'fair', 'good', 'bad', 'unknown']);
    assert.deepEqual(got.sum, {
      grade: 'good',
      title: `${en('net.desc_relay')}, ${en('net.q_good')}`,
      line: '24 fps · 1.3 Mb/s',
      rows: [['net.res', '1280×720'], ['net.ping', '40 ms'], ['net.loss', '0.5%'], ['net.codec', 'VP8'], ['net.decoder', 'libvpx'],
        ['net.frames', `${en('net.f_received')} 10 · ${en('net.f_decoded')} 9`]],
    });
    assert.deepEqual(got.unknown, { grade: 'unknown', title: `${en('net.desc_direct')}, ${en('net.q_fair')}`, line: '', rows: [] });
  }));
});

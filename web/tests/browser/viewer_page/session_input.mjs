// The viewer page: a session with a host peer: pinning and keys, and input.
// (fixture.mjs has the page server, browser and signalling server they share.)
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { publicKeyText } from '../../../assets/crypto.js';
import { en } from '../page_suite.mjs';
import {
  SESSION, setSocketScript, sockets, identity, open, frames, HOST_PUB, OTHER_SEED, withSession, connected, hostInput,
} from './fixture.mjs';

describe('session', () => {
  test('signed answer: first pin, hello, auth_ok connects; the session outlives its socket', () => withSession({}, async (w) => {
    await w.host.waitForFunction(() => window.hostPeer.controlOpen(), null, { timeout: 15000 });
    await w.host.waitForFunction(() => window.hostPeer.got.length > 0);
    assert.deepEqual((await w.hostGot())[0], { t: 'hello', pake: false, name: 'Laptop', features: ['clip_text'] });
    const offer = frames('signal').find((m) => m.data?.sdp);
    assert.equal(offer.data.dtls_sig.v, 1);
    assert.match(offer.data.dtls_sig.fp, /^sha-256 [0-9A-F:]+$/);
    const pins = await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.hostKeys')));
    assert.deepEqual(pins, { 123456789: HOST_PUB });
    await w.host.evaluate(() => window.hostPeer.send({ t: 'auth_ok', perm: { input: false, clipboard: true, files: true }, screens: [] }));
    await w.untilState('st.connected');
    assert.equal(await w.visible('#overlay'), false);
    assert.equal(await w.visible('#tb-view-only'), true);
    assert.ok((await w.logs()).includes('auth_ok: mysz false, schowek true, pliki true, PAKE false'));

    // the signalling socket goes; the session stays up and sends no pings
    sockets[0].ws.terminate();
    await w.until(() => window.vxrCalls.some(([c, a]) => c === 'debug_log' && a.msg.startsWith('sygnalizacja: gniazdo zamknięte')));
    await w.run(30000);
    assert.equal(await w.state(), en('st.connected'));
    assert.equal(frames('ping').length, 0);
  }));

  for (const variant of ['signal_lost', 'updating']) {
    test(`after a connection, ${variant} opens the 120-s reconnect window, attempts every 3 s`, () => withSession({}, async (w) => {
      await w.host.waitForFunction(() => window.hostPeer.controlOpen(), null, { timeout: 15000 });
      await w.host.evaluate(() => window.hostPeer.send({ t: 'auth_ok', perm: { input: true }, screens: [] }));
      await w.untilState('st.connected');
      if (variant === 'updating') {
        await w.host.evaluate(() => window.hostPeer.send({ t: 'updating' }));
        await w.until(() => window.vxrCalls.some(([c, a]) => c === 'debug_log' && a.msg === 'host zapowiedział aktualizację'));
        sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
      } else {
        sockets[0].send({ t: 'bye', session: SESSION, reason: 'signal_lost' });
      }
      const [st, ov] = variant === 'updating' ? ['st.updating', 'ov.updating'] : ['st.reconnecting', 'ov.reconnecting'];
      await w.untilState(st);
      assert.equal(await w.text('#ov-title'), en(ov));
      assert.equal(await w.text('#ov-text'), en('ov.retry_left', { s: 120 }));
      assert.equal(await w.visible('#ov-actions'), false);
      const reason = variant === 'updating' ? 'closed' : 'signal_lost';
      assert.ok((await w.logs()).includes(`ponawianie po: {"s":"ended","reason":"${reason}"}`));
      assert.equal(sockets.length, 1);
      await w.run(2900);
      assert.equal(sockets.length, 1);
      // the next attempt's socket is lost at once, before any session
      setSocketScript((peer) => { peer.onFrame = () => peer.ws.terminate(); });
      await w.run(100);
      await w.server(() => sockets.length === 2 && sockets[1].closed);
      assert.ok((await w.logs()).includes('łączę z 123456789 (ponowienie)'));
      await w.until((t) => document.getElementById('ov-text').textContent === t, en('ov.retry_left', { s: 117 }));
      assert.equal(await w.state(), en(st));
      await w.run(3000);
      await w.server(() => sockets.length === 3);
    }));
  }

  test('a changed host key: identity with the box, two clicks repin and reconnect', () => withSession({
    storage: { 'vxr.hostKeys': JSON.stringify({ 123456789: publicKeyText(new Uint8Array(OTHER_SEED)) }) },
  }, async (w) => {
    await w.untilState('id.changed');
    assert.equal(await w.page.locator('#ov-card').getAttribute('class'), 'ov-card card alarm');
    assert.equal(await w.visible('#ov-identity'), true);
    assert.equal(await w.visible('#ov-retry'), false);
    assert.equal(await w.visible('#ov-close'), true);
    await w.server(() => frames('bye').length === 1);
    assert.equal(frames('bye')[0].reason, 'closed');
    const button = w.page.locator('#ov-reinstalled');
    assert.equal(await button.textContent(), en('id.reinstalled', { alias: '123456789' }));
    await button.click();
    assert.equal(await button.textContent(), en('id.reinstalled_confirm', { alias: '123456789' }));
    assert.equal(sockets.length, 1);
    await button.click();
    await w.server(() => sockets.length === 2);
    const pins = await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.hostKeys')));
    assert.deepEqual(pins, { 123456789: HOST_PUB });
    await w.untilState('st.connecting');
  }));

  test('an answer signed with another key: bad signature', () => withSession({ peer: { seed: OTHER_SEED } }, async (w) => {
    await w.untilState('id.bad');
    assert.equal(await w.visible('#ov-retry'), true);
    assert.equal(await w.page.evaluate(() => localStorage.getItem('vxr.hostKeys')), null);
  }));
});

describe('input', () => {
  test('clicks, drags, wheel and keys reach the host; the letterbox sends nothing', () => withSession({}, async (w) => {
    const { pic } = await connected(w, { input: true, clipboard: true });
    assert.equal(await w.page.locator('#stage').getAttribute('class'), 'stage input');
    assert.equal(await w.visible('#tb-view-only'), false);
    const midY = pic.y + pic.h / 2;
    // the black bar left of the picture
    await w.page.mouse.click(pic.x - 20, midY);
    await w.run(50);
    // the picture's left edge
    await w.page.mouse.move(pic.x, midY);
    await w.page.mouse.down();
    await w.page.mouse.up();
    let got = await hostInput(w, 4);
    assert.deepEqual(got.slice(0, 4), [
      { t: 'mm', x: 0, y: 0.5 }, { t: 'mb', b: 0, d: true }, { t: 'mm', x: 0, y: 0.5 }, { t: 'mb', b: 0, d: false }]);
    await w.run(50);
    // a drag out of the picture stays clamped to its edge, the release too
    let base = (await hostInput(w)).length;
    await w.page.mouse.move(pic.x + pic.w / 2, midY);
    await w.page.mouse.down({ button: 'right' });
    await w.page.mouse.move(pic.x - 100, pic.y - 50);
    await w.run(50);
    await w.page.mouse.up({ button: 'right' });
    got = (await hostInput(w, base + 5)).slice(base);
    assert.deepEqual(got.filter((m) => m.t === 'mb'), [{ t: 'mb', b: 2, d: true }, { t: 'mb', b: 2, d: false }]);
    assert.deepEqual(got.at(-2), { t: 'mm', x: 0, y: 0 });
    assert.ok(got.some((m, i) => m.t === 'mm' && i > 1 && m.x === 0 && m.y === 0 && got[i + 1]?.t !== 'mb'), JSON.stringify(got));
    await w.run(50);
    // a fast move: one mm per frame, the newest position
    base = (await hostInput(w)).length;
    for (const f of [0.1, 0.2, 0.3, 0.4]) await w.page.mouse.move(pic.x + pic.w * f, pic.y + pic.h * 0.25);
    await w.run(20);
    got = (await hostInput(w, base + 1)).slice(base);
    await w.run(50);
    got = (await hostInput(w)).slice(base);
    assert.deepEqual(got, [{ t: 'mm', x: 0.4, y: 0.25 }]);
    // the wheel: pixels as they are, lines times 40
    base = got.length + base;
    await w.page.mouse.wheel(0, 120);
    await w.page.evaluate(() => {
      const stage = document.getElementById('stage');
      stage.dispatchEvent(new WheelEvent('wheel', { deltaY: 3, deltaMode: 1, bubbles: true, cancelable: true }));
      stage.dispatchEvent(new WheelEvent('wheel', { deltaY: 0.2, deltaMode: 0, bubbles: true, cancelable: true }));
    });
    got = (await hostInput(w, base + 2)).slice(base);
    assert.deepEqual(got, [{ t: 'wh', dx: 0, dy: 120 }, { t: 'wh', dx: 0, dy: 120 }]);
    // keys with their modifiers; leaving the window releases what is held
    base += 2;
    await w.page.keyboard.down('Shift');
    await w.page.keyboard.press('KeyA');
    await w.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    got = (await hostInput(w, base + 4)).slice(base);
    assert.deepEqual(got, [
      { t: 'kd', code: 'ShiftLeft', mods: ['Shift'] }, { t: 'kd', code: 'KeyA', mods: ['Shift'] }, { t: 'ku', code: 'KeyA', mods: ['Shift'] },
      { t: 'ku', code: 'ShiftLeft', mods: [] }]);
    // the key's own release later is sent as every keyup is; it reaches the
    // host before anything that follows
    await w.page.keyboard.up('Shift');
    assert.deepEqual((await hostInput(w, base + 5)).slice(base + 4), [{ t: 'ku', code: 'ShiftLeft', mods: [] }]);
    // typing in the chat line sends no keys
    base = (await hostInput(w)).length;
    await w.page.click('#btn-chat');
    await w.page.keyboard.type('hi');
    await w.page.keyboard.press('Enter');
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'chat'));
    assert.deepEqual((await hostInput(w)).slice(base), []);
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'chat'), [{ t: 'chat', text: 'hi' }]);
    // the counters line, once, and again only when it changed
    await w.run(10000);
    await w.run(10000);
    const lines = (await w.logs()).filter((l) => l.startsWith('wysłane wejście: '));
    assert.equal(lines.length, 1);
    const sent = await hostInput(w);
    const count = (t) => sent.filter((m) => m.t === t).length;
    assert.equal(lines[0], `wysłane wejście: mm=${count('mm')} mb=${count('mb')} wh=${count('wh')} kd=${count('kd')} ku=${count('ku')}`);
  }));

  test('a press on the file chip over the picture is the chip\'s: it downloads, the host gets no click', () => withSession({}, async (w) => {
    // a picture of the stage's own shape, so the chip lies over it
    const stage = await w.page.evaluate(() => {
      const r = document.getElementById('video').getBoundingClientRect();
      return [Math.round(r.width), Math.round(r.height)];
    });
    const { pic } = await connected(w, { input: true, clipboard: true, files: true }, stage);
    await w.host.evaluate((m) => window.hostPeer.send(m), { t: 'files_offer', id: 4, files: [], total: 5000, needs_approval: true });
    await w.until(() => !document.getElementById('xfer-chip').hidden);
    const chip = await w.page.evaluate(() => {
      const r = document.getElementById('xfer-chip-save').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    assert.ok(chip.x > pic.x && chip.x < pic.x + pic.w && chip.y > pic.y && chip.y < pic.y + pic.h, JSON.stringify({ chip, pic }));
    const before = (await hostInput(w)).length;
    await w.page.click('#xfer-chip-save');
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'files_get' && m.id === 4));
    assert.equal(await w.visible('#xfer-chip'), false);
    await w.run(50);
    assert.deepEqual((await hostInput(w)).slice(before).filter((m) => m.t === 'mb'), []);
  }));

  test('a wheel over the open transfer panel is the panel\'s; over the picture it is the host\'s', () => withSession({}, async (w) => {
    // a picture of the stage's own shape, so the panel lies over it
    const stage = await w.page.evaluate(() => {
      const r = document.getElementById('video').getBoundingClientRect();
      return [Math.round(r.width), Math.round(r.height)];
    });
    const { pic } = await connected(w, { input: true, clipboard: true, files: true }, stage);
    await w.host.evaluate((m) => window.hostPeer.send(m),
      { t: 'xfer', id: 7, dir: 'to_host', state: 'progress', files: [['/x/a.txt', 2000000]], total: 2000000, done: 500000 });
    await w.until(() => document.getElementById('xfer-panel').checkVisibility());
    const panel = await w.page.evaluate(() => {
      const r = document.getElementById('xfer-panel').getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    assert.ok(panel.x > pic.x && panel.x < pic.x + pic.w && panel.y > pic.y && panel.y < pic.y + pic.h, JSON.stringify({ panel, pic }));
    const wheels = async () => (await hostInput(w)).filter((m) => m.t === 'wh');
    // the page leaves the wheel to the panel (its scrolling is not cancelled)
    const prevented = await w.page.evaluate(() => {
      const e = new WheelEvent('wheel', { deltaY: 100, bubbles: true, cancelable: true });
      document.querySelector('#xfer-panel .xfer-name').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, false);
    await w.page.mouse.move(panel.x, panel.y);
    await w.page.mouse.wheel(0, 80);
    await w.run(50);
    assert.deepEqual(await wheels(), []);
    // the picture's left half, away from the panel and the notes
    await w.page.mouse.move(pic.x + pic.w * 0.3, pic.y + pic.h * 0.5);
    await w.page.mouse.wheel(0, 120);
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'wh'));
    await w.run(50);
    assert.deepEqual(await wheels(), [{ t: 'wh', dx: 0, dy: 120 }]);
  }));

  test('a drag cut by leaving the window releases its button', () => withSession({}, async (w) => {
    const { pic } = await connected(w, { input: true });
    await w.page.mouse.move(pic.x + 10, pic.y + 10);
    await w.page.mouse.down();
    await w.page.evaluate(() => window.dispatchEvent(new Event('blur')));
    const got = await hostInput(w, 3);
    assert.deepEqual(got.filter((m) => m.t === 'mb'), [{ t: 'mb', b: 0, d: true }, { t: 'mb', b: 0, d: false }]);
    // the later pointer-up has nothing left to release
    await w.page.mouse.up();
    await w.page.keyboard.press('KeyQ');
    const after = await hostInput(w, 5);
    assert.deepEqual(after.filter((m) => m.t === 'mb').length, 2);
    assert.deepEqual(after.at(-1), { t: 'ku', code: 'KeyQ', mods: [] });
  }));

  test('view only: a click focuses the stage, nothing is sent, the wheel does not scroll; perm opens input', () => withSession({}, async (w) => {
    const { pic } = await connected(w, { input: false, clipboard: true });
    assert.equal(await w.visible('#tb-view-only'), true);
    assert.equal(await w.text('#tb-view-only'), en('viewer.view_only_why'));
    assert.equal(await w.page.locator('#btn-diag').isDisabled(), false);
    await w.page.evaluate(() => document.getElementById('btn-fs').focus());
    await w.page.mouse.click(pic.x + 20, pic.y + 20);
    assert.equal(await w.page.evaluate(() => document.activeElement.id), 'stage');
    const prevented = await w.page.evaluate(() => {
      const e = new WheelEvent('wheel', { deltaY: 100, bubbles: true, cancelable: true });
      document.getElementById('stage').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
    await w.page.keyboard.press('KeyB');
    await w.run(100);
    assert.deepEqual(await hostInput(w), []);
    await w.host.evaluate(() => window.hostPeer.send({ t: 'perm', perm: { input: true, clipboard: false } }));
    await w.until(() => !document.getElementById('tb-view-only').checkVisibility());
    assert.ok((await w.logs()).includes('uprawnienia zmienione: mysz true, schowek false'));
    await w.page.keyboard.press('KeyB');
    assert.deepEqual(await hostInput(w, 2), [{ t: 'kd', code: 'KeyB', mods: [] }, { t: 'ku', code: 'KeyB', mods: [] }]);
  }));

  test('blocked input, host state, Ctrl+Alt+Del and picture failures', () => withSession({}, async (w) => {
    await connected(w, { input: true });
    const send = (m) => w.host.evaluate((x) => window.hostPeer.send(x), m);
    // only a host that reports the key gets the button
    assert.equal(await w.visible('#btn-cad'), false);
    const cases = [
      [{ t: 'input_blocked', reason: 'elevated' }, async () => assert.equal(await w.text('#toast'), en('viewer.input_elevated'))],
      [{ t: 'input_blocked', reason: 'own_window' }, async () => assert.equal(await w.text('#toast'), en('viewer.input_blocked'))],
      [{ t: 'host_state', state: 'display_off', cad: true }, async () => {
        assert.equal(await w.text('#host-state'), en('hs.display_off'));
        assert.equal(await w.visible('#btn-cad'), true);
        assert.equal(await w.page.locator('#btn-cad').isDisabled(), false);
      }],
      [{ t: 'host_state', state: 'strange' }, async () => {
        assert.equal(await w.text('#host-state'), 'hs.strange');
        assert.equal(await w.visible('#btn-cad'), false);
      }],
      [{ t: 'host_state', state: 'normal' }, async () => assert.equal(await w.visible('#host-state'), false)],
      [{ t: 'error', code: 'capture_failed' }, async () => assert.equal(await w.text('#host-error'), en('e.capture_failed'))],
      [{ t: 'stats', fps: 0 }, async () => assert.equal(await w.visible('#host-error'), true)],
      [{ t: 'error', code: 'encode_failed' }, async () => assert.equal(await w.text('#host-error'), en('e.encode_failed'))],
      [{ t: 'stats', fps: 1 }, async () => assert.equal(await w.visible('#host-error'), false)],
    ];
    for (const [msg, check] of cases) {
      await send(msg);
      await send({ t: 'chat', text: 'marker' });
      await w.untilShown((n) => document.querySelectorAll('#chat-log .msg').length >= n, cases.indexOf(cases.find((c) => c[0] === msg)) + 1);
      await check();
    }
    const logs = await w.logs();
    assert.ok(logs.includes('wejście zablokowane na hoście: elevated'));
    assert.ok(logs.includes('stan hosta: display_off, cad true'));
  }));
});

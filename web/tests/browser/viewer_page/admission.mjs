// The viewer page: admission inside the application: a bye before the
// refusal's reason, remembering a typed password, own-device hints.
// (fixture.mjs has the page server, browser and signalling server they share.)
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { TEXTS } from '../../../assets/texts.js';
import { en } from '../page_suite.mjs';
import { shot } from '../keyboard.mjs';
import {
  NOW, SESSION, sockets, open, withPage, frames, withSession, hostSaw, hostSend, admitWithPassword, typePassword, secrets,
} from './fixture.mjs';

// ---- a refusal whose bye overtakes its reason ----

// The host sends its reason on "control" and its bye through the signalling
// server; a busy machine can deliver the bye first. The page then waits for
// the reason, for "control" to close, or 5 s at most.
describe('a bye before the refusal\'s reason', () => {
  const cases = [
    { name: 'the lock-out after a bye rejected', bye: 'rejected', then: 'locked', title: 'ov.locked', text: 'ov.locked_text' },
    // typed: the title says it, and the error line does not say it again
    { name: 'a wrong password after a bye rejected', bye: 'rejected', then: 'bad_password', title: 'ov.bad_pw', error: '' },
    { name: 'the request\'s timeout after a bye timeout', bye: 'timeout', then: 'timeout', title: 'ov.timeout', text: 'ov.timeout_text' },
    { name: '"control" closing without a reason', bye: 'rejected', then: 'close', title: 'ov.rejected', text: 'ov.rejected_text' },
    { name: 'no reason and "control" left open', bye: 'rejected', then: 'nothing', title: 'ov.rejected', text: 'ov.rejected_text' },
    { name: 'a bye timeout and nothing else', bye: 'timeout', then: 'nothing', state: 'st.disconnected', title: 'ov.ended' },
  ];
  for (const c of cases) {
    test(c.name, () => withSession({}, async (w) => {
      await hostSaw(w, 'hello');
      await hostSend(w, { t: 'waiting' });
      await w.untilState('st.waiting');
      if (c.then === 'bad_password') {
        await typePassword(w, 'wrong one');
        await hostSaw(w, 'hello', 2);
      }
      const socket = sockets[sockets.length - 1];
      socket.send({ t: 'bye', session: SESSION, reason: c.bye });
      await w.until(() => window.vxrCalls.some(([n, a]) => n === 'debug_log' && a.msg.endsWith('czekam na powód')));
      await w.run(4900);
      assert.equal(await w.state(), en(c.then === 'bad_password' ? 'st.connecting' : 'st.waiting'), 'the bye alone ends nothing yet');
      if (c.then === 'close') await w.host.evaluate(() => window.hostPeer.closeControl());
      else if (c.then === 'nothing') await w.run(100);
      else await hostSend(w, { t: 'auth_denied', reason: c.then });
      await w.untilState(c.state ?? 'st.rejected');
      assert.equal(await w.text('#ov-title'), en(c.title));
      if (c.text) assert.equal(await w.text('#ov-text'), en(c.text));
      if (c.error !== undefined) assert.equal(await w.text('#pw-error'), c.error && en(c.error));
      // beside the password form its Connect is the way on
      assert.equal(await w.visible('#ov-retry'), c.then !== 'bad_password');
      assert.equal(frames('bye', sockets.indexOf(socket)).length, 0, 'no bye back for the host\'s own');
    }));
  }
});

describe('remembering a typed password (inside the application)', () => {
  test('a password typed at the prompt that admits is offered; Remember keeps it in the keychain', () => withSession({ app: {} }, async (w) => {
    await hostSaw(w, 'hello');
    assert.deepEqual((await w.hostGot())[0], { t: 'hello', pake: false, name: 'Laptop', features: ['clip_text'] });
    await hostSend(w, { t: 'waiting' });
    await w.untilState('st.waiting');
    await typePassword(w, 'typed secret');
    await admitWithPassword(w, 2);
    const [respond] = await w.calls('pake_respond');
    assert.equal(respond.password, 'typed secret');
    assert.deepEqual(await w.calls('pake_confirmed'), [{ session: SESSION, confirm: 'HOSTCONFIRM' }]);

    assert.equal(await w.visible('#remember-bar'), true);
    assert.equal(await w.text('#remember-q'), en('pw.remember_q', { id: '123 456 789' }));
    assert.deepEqual(await w.page.locator('#remember-bar button').allTextContents(), [en('pw.remember'), en('pw.not_now'), en('pw.never')]);
    assert.deepEqual(await w.calls('secret_set'), []);
    await w.page.locator('#remember-yes').click();
    assert.equal(await w.visible('#remember-bar'), false);
    // the press was the bar's: nothing of it reached the remote computer
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'mb'), []);
    await w.until(() => document.getElementById('toast').classList.contains('show'));
    assert.equal(await w.text('#toast'), en('pw.saved'));
    assert.equal((await secrets(w)).pw_123456789, 'typed secret');
    // the connection is one of the recent computers now
    const recent = await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.recent')));
    assert.deepEqual(recent, [{ id: '123456789', at: NOW.getTime() }]);
  }));

  test('a wrong remembered password, then a typed one: update is asked; Never is kept and not asked again', () => withSession({
    app: { secrets: { pw_123456789: 'old secret' } },
  }, async (w) => {
    // the keychain's password goes to the first exchange
    await hostSaw(w, 'hello');
    await hostSend(w, { t: 'pake', msg: 'HOSTMSG', salt: 'SALT' });
    await hostSaw(w, 'pake');
    assert.equal((await w.calls('pake_respond'))[0].password, 'old secret');
    await hostSend(w, { t: 'auth_denied', reason: 'bad_password' });
    await w.untilState('st.rejected');
    assert.equal(await w.text('#pw-error'), en('pw.saved_wrong'));

    await typePassword(w, 'new secret');
    await admitWithPassword(w, 2);
    assert.equal(await w.visible('#remember-bar'), true);
    assert.equal(await w.text('#remember-q'), en('pw.update_q', { id: '123 456 789' }));
    await w.page.locator('#remember-never').click();
    assert.equal(await w.visible('#remember-bar'), false);
    assert.deepEqual(await w.page.evaluate(() => JSON.parse(localStorage.getItem('vxr.pwNever'))), ['123456789']);

    // the session ends; Retry admits with the same typed password and asks nothing
    sockets[1].send({ t: 'bye', session: SESSION, reason: 'replaced' });
    await w.untilState('st.disconnected');
    await w.page.locator('#ov-retry').click();
    await admitWithPassword(w, 3);
    assert.equal((await w.calls('pake_respond'))[2].password, 'new secret');
    assert.equal(await w.visible('#remember-bar'), false);
    assert.deepEqual(await w.calls('secret_set'), []);
    assert.equal((await secrets(w)).pw_123456789, 'old secret');
  }));

  test('a typed password the host never checked (its user let the viewer in) is not offered', () => withSession({ app: {} }, async (w) => {
    await hostSaw(w, 'hello');
    await hostSend(w, { t: 'waiting' });
    await w.untilState('st.waiting');
    await typePassword(w, 'typed secret');
    await hostSaw(w, 'hello', 2);
    assert.equal((await w.hostGot()).filter((m) => m.t === 'hello')[1].pake, true);
    // no exchange: the host's user accepted by hand
    await hostSend(w, { t: 'auth_ok', perm: { input: true }, screens: [] });
    await w.untilState('st.connected');
    assert.deepEqual(await w.calls('pake_respond'), []);
    assert.equal(await w.visible('#remember-bar'), false);
  }));

  test('the bar asks once per window: after "Not now" the reconnects do not ask again', () => withSession({ app: {} }, async (w) => {
    await hostSaw(w, 'hello');
    await hostSend(w, { t: 'waiting' });
    await w.untilState('st.waiting');
    await typePassword(w, 'typed secret');
    await admitWithPassword(w, 2);
    assert.equal(await w.visible('#remember-bar'), true);
    await w.page.locator('#remember-no').click();
    assert.equal(await w.visible('#remember-bar'), false);
    // the signalling server lost the host; the page reconnects with the same password
    for (const n of [3, 4]) {
      sockets[sockets.length - 1].send({ t: 'bye', session: SESSION, reason: 'signal_lost' });
      await w.untilState('st.reconnecting');
      await w.run(3000);
      await admitWithPassword(w, n);
      assert.equal((await w.calls('pake_respond'))[n - 2].password, 'typed secret');
      assert.equal(await w.visible('#remember-bar'), false, `connection ${n}`);
    }
    assert.deepEqual(await w.calls('secret_set'), []);
  }));

  for (const c of [
    { name: 'admitted without a password', secrets: {}, password: null },
    { name: 'admitted with the remembered password', secrets: { pw_123456789: 'old secret' }, password: 'old secret' },
    { name: 'admitted with the password the opener handed over', secrets: {}, password: 'handed', handed: true },
  ]) {
    test(`${c.name}: nothing is offered`, () => withSession({
      app: { secrets: c.secrets },
      answers: c.handed ? { take_viewer_password: { value: 'handed' } } : {},
    }, async (w) => {
      if (c.password === null) {
        await hostSaw(w, 'hello');
        assert.equal((await w.hostGot())[0].pake, false);
        await hostSend(w, { t: 'auth_ok', perm: { input: true }, screens: [] });
        await w.untilState('st.connected');
      } else {
        await admitWithPassword(w, 1);
        assert.equal((await w.calls('pake_respond'))[0].password, c.password);
      }
      assert.equal(await w.visible('#remember-bar'), false);
      assert.deepEqual(await w.calls('secret_set'), []);
      // a handed-over password wins over the keychain, which is not asked
      if (c.handed) assert.deepEqual(await w.calls('secret_get'), []);
    }));
  }
});

describe('own-device hints', () => {
  test('what the account says of a waiting target', () => withPage('12345', {}, async (w) => {
    const HOST = '123456789';
    const OWN = '555666777';
    const cases = [
      ['not an account device', { totp_enabled: true }, [{ id: OWN }], OWN, null],
      ['no devices list', { totp_enabled: true }, null, OWN, null],
      ['no two-factor', { totp_enabled: false }, [{ id: HOST }, { id: OWN }], OWN, 'no_2fa'],
      ['two-factor not exactly true', { totp_enabled: 'yes' }, [{ id: HOST }, { id: OWN }], OWN, 'no_2fa'],
      ['this computer not on the account', { totp_enabled: true }, [{ id: HOST }, null], OWN, 'this_not_pinned'],
      ['no own ID', { totp_enabled: true }, [{ id: HOST }, { id: OWN }], null, 'this_not_pinned'],
      ['host not trusted for its owner', { totp_enabled: true }, [{ id: HOST, trusted_for_owner: false }, { id: OWN }], OWN, 'repin'],
      ['this computer not trusted', { totp_enabled: true }, [{ id: HOST, trusted_for_owner: true }, { id: OWN, trusted_for_owner: false }], OWN, 'repin'],
      ['all in order', { totp_enabled: true }, [{ id: HOST, trusted_for_owner: true }, { id: OWN }], OWN, 'host_setting'],
    ];
    const got = await w.page.evaluate(async ([list, target]) => {
      const m = await import('/assets/viewer.js');
      return list.map(([, account, devices, ownId]) => m.ownDeviceResult({ account, devices, target, ownId }));
    }, [cases, HOST]);
    cases.forEach(([name, , , , want], i) => assert.equal(got[i], want, name));
  }));

  test('inside the application the waiting overlay says why an own computer waits; the host\'s reason comes later and wins', () => withSession({
    app: {
      secrets: { account: JSON.stringify({ token: 'TOKEN', email: 'me@example.org' }) },
      http: {
        'GET /api/account': { body: { email: 'me@example.org', totp_enabled: false } },
        'GET /api/devices': { body: { devices: [{ id: '123456789', trusted_for_owner: true }, { id: '555666777' }] } },
      },
    },
  }, async (w) => {
    await hostSaw(w, 'hello');
    await hostSend(w, { t: 'waiting' });
    await w.untilState('st.waiting');
    await w.until((t) => document.getElementById('ov-text').textContent === t, en('own.no_2fa'));
    assert.ok((await w.logs()).includes('czekam na akceptację: powód no_2fa'));
    const asked = await w.calls('http.fetch');
    assert.deepEqual(asked.map((r) => `${r.method} ${new URL(r.url).pathname}`).sort(), ['GET /api/account', 'GET /api/devices']);
    assert.ok(asked.every((r) => r.headers.authorization === 'Bearer TOKEN'));

    await hostSend(w, { t: 'waiting', reason: 'own_devices_off' });
    await w.until((t) => document.getElementById('ov-text').textContent === t, en('own.own_devices_off'));
    assert.ok((await w.logs()).includes('czekam na akceptację: powód od hosta own_devices_off'));
    // the account is asked once per page
    assert.equal((await w.calls('http.fetch')).length, 2);
  }));

  test('signed out: the waiting overlay keeps its own text and the account service is not asked', () => withSession({ app: {} }, async (w) => {
    await hostSaw(w, 'hello');
    await hostSend(w, { t: 'waiting' });
    await w.untilState('st.waiting');
    await w.until(() => window.vxrCalls.some(([c, a]) => c === 'secret_get' && a.name === 'account'));
    assert.equal(await w.text('#ov-text'), en('ov.waiting_text'));
    assert.deepEqual(await w.calls('http.fetch'), []);
  }));
});

// ---- the states a user meets: passwords, the lock-out, the end ----

describe('the states a user meets', () => {
  const LANGS = ['en', 'pl', 'uk', 'de'];
  const tr = (lang, key, params = {}) => TEXTS[lang][key].replace(/\{(\w+)\}/g, (_, k) => String(params[k]));
  const untilStateIn = (w, lang, key) => w.until((t) => document.getElementById('tb-state').textContent === t, tr(lang, key));
  // the page closes its window as the key goes down
  const closesOnEscape = (w) => Promise.all([w.page.waitForEvent('close', { timeout: 5000 }), w.page.keyboard.press('Escape').catch(() => {})]);
  const SESSION_TOOLS = ['#btn-quality', '#btn-diag', '#btn-conn-diag', '#btn-chat', '#btn-fs'];
  const enabledTools = (w) => w.page.evaluate((ids) => ids.filter((id) => !document.querySelector(id).disabled), SESSION_TOOLS);
  const look = (w) => w.page.evaluate(() => {
    const shown = (id) => document.getElementById(id).getClientRects().length > 0;
    return {
      title: document.getElementById('ov-title').textContent,
      error: document.getElementById('pw-error').textContent,
      claim: shown('pw-q'),
      retry: shown('ov-retry'),
      primaries: [...document.querySelectorAll('#ov-card button.primary')].filter((b) => b.getClientRects().length > 0).map((b) => b.id || b.type),
    };
  });

  for (const lang of LANGS) {
    test(`waiting, two wrong passwords and the lock-out, each its own view (${lang})`, () => withSession({ storage: { 'vxr.lang': lang } }, async (w) => {
      await hostSaw(w, 'hello');
      await hostSend(w, { t: 'waiting' });
      await untilStateIn(w, lang, 'st.waiting');
      // nothing says yet that this host has a password
      assert.equal((await look(w)).claim, false, 'the waiting view claims a password');
      await shot(w.page, `viewer-waiting-${lang}`);

      const refused = async (n, reason) => {
        await typePassword(w, `attempt ${n}`);
        await hostSaw(w, 'hello', n + 1);
        await hostSend(w, { t: 'auth_denied', reason });
        await untilStateIn(w, lang, 'st.rejected');
      };
      await refused(1, 'bad_password');
      assert.deepEqual(await look(w), { title: tr(lang, 'ov.bad_pw'), error: '', claim: true, retry: false, primaries: ['submit'] });
      await refused(2, 'bad_password');
      // the second refusal changes what the view says
      assert.deepEqual(await look(w), { title: tr(lang, 'ov.bad_pw'), error: tr(lang, 'ov.bad_pw_again'), claim: true, retry: false, primaries: ['submit'] });
      await shot(w.page, `viewer-wrong-password-again-${lang}`);
      await refused(3, 'locked');
      const locked = await look(w);
      assert.equal(locked.title, tr(lang, 'ov.locked'));
      assert.deepEqual(locked.primaries, [], 'no primary "Try again" during the lock-out');
      assert.deepEqual(await enabledTools(w), [], 'the session\'s tools after the refusal');
      await shot(w.page, `viewer-locked-${lang}`);
      // Escape closes the window, as Close does
      await closesOnEscape(w);
    }));

    test(`a cut shows at once, bars and all; the end says why and leaves no session tools (${lang})`, () => withSession({ storage: { 'vxr.lang': lang } }, async (w) => {
      await w.host.waitForFunction(() => window.hostPeer.controlOpen(), null, { timeout: 15000 });
      await hostSend(w, { t: 'auth_ok', perm: { input: false, clipboard: false, files: false }, screens: [] });
      await untilStateIn(w, lang, 'st.connected');
      await hostSend(w, { t: 'caps', features: ['quality', 'stats'] });
      await hostSend(w, { t: 'stats', fps: 30, quality: 'good', rtt_ms: 20 });
      await w.until(() => !document.getElementById('btn-quality').disabled);
      assert.equal(await w.state(), tr(lang, 'st.connected'));
      // the host's statistics stop: the picture is marked interrupted within 3 s
      await w.run(3000);
      await untilStateIn(w, lang, 'st.interrupted');
      assert.equal(await w.page.getAttribute('#st-dot', 'class'), 'dot warn');
      if (await w.visible('#net')) assert.match(await w.page.getAttribute('#net', 'class'), /\bbad\b/);
      await hostSend(w, { t: 'stats', fps: 30, quality: 'good', rtt_ms: 20 });
      await untilStateIn(w, lang, 'st.connected');

      // a view-only session: Escape closes the quality menu
      await w.page.locator('#btn-quality').click();
      assert.equal(await w.visible('#quality-pop'), true);
      await w.page.keyboard.press('Escape');
      assert.equal(await w.visible('#quality-pop'), false);

      sockets[sockets.length - 1].send({ t: 'bye', session: SESSION, reason: 'closed' });
      await untilStateIn(w, lang, 'st.disconnected');
      assert.equal(await w.text('#ov-title'), tr(lang, 'ov.ended'));
      assert.equal(await w.text('#ov-text'), tr(lang, 'ov.ended_closed'));
      assert.deepEqual(await enabledTools(w), []);
      await shot(w.page, `viewer-ended-${lang}`);
    }));
  }

  test('"Unknown ID": no session tools, Escape closes the window', () => withPage(null, {}, async (w) => {
    await w.untilState('e.not_found');
    assert.deepEqual(await enabledTools(w), []);
    await closesOnEscape(w);
  }));
});

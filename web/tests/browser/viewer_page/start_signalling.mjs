// The viewer page: start-up, targets and signalling; the control-message
// reader and the page functions of input and reports.
// (fixture.mjs has the page server, browser and signalling server they share.)
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { en, web } from '../page_suite.mjs';
import {
  NOW, SESSION, sockets, standardServer, identity, withPage, frames, connected, BUILD_VERSION,
} from './fixture.mjs';

describe('texts and markup', () => {
  test('the page never writes markup', () => {
    // the entry module and every module of its folder
    const folder = path.join(web, 'assets/viewer');
    const modules = ['assets/viewer.js', ...(fs.existsSync(folder)
      ? fs.readdirSync(folder, { recursive: true }).filter((f) => f.endsWith('.js')).map((f) => path.join('assets/viewer', f)) : [])];
    for (const file of modules) {
      const source = fs.readFileSync(path.join(web, file), 'utf8');
      assert.doesNotMatch(source, /innerHTML|outerHTML|insertAdjacentHTML|document\.write/, file);
    }
    const html = fs.readFileSync(path.join(web, 'viewer.html'), 'utf8');
    assert.doesNotMatch(html, /\sstyle=/);
  });
});

describe('start-up and targets', () => {
  test('an ID with dashes connects to its digits and shows them in groups', () => withPage('123-456-789', {}, async (w) => {
    await w.server(() => frames('connect').length === 1);
    const [reg] = frames('register_viewer');
    assert.deepEqual(Object.keys(reg), ['t', 'v', 'id', 'key', 'name', 'app', 'os', 'pub']);
    assert.match(reg.pub, /^[A-Za-z0-9_-]{43}$/);
    // the version the page was built with, not one written in its sources
    assert.deepEqual(reg, { t: 'register_viewer', v: 1, id: '555666777', key: 'DEVKEY', name: 'Laptop', app: BUILD_VERSION, os: 'web', pub: reg.pub });
    // the browser's key is kept for the next load
    assert.match(await w.page.evaluate(() => localStorage.getItem('vxr.viewerKey')), /^[A-Za-z0-9_-]{43}$/);
    assert.deepEqual(frames('connect')[0], { t: 'connect', target: '123456789' });
    assert.equal(await w.text('#tb-id'), '123 456 789');
    assert.equal(await w.page.title(), en('viewer.window', { id: '123 456 789' }));
    await w.untilState('st.connecting');
    assert.equal(await w.text('#ov-title'), en('ov.connecting', { id: '123 456 789' }));
    assert.equal(await w.text('#ov-text'), en('ov.e2e'));
    assert.equal(await w.visible('#ov-spin'), true);
    assert.equal(await w.visible('#ov-actions'), false);
    // the offer for the session, with its video and two channels
    await w.server(() => frames('signal').some((m) => m.data?.sdp));
    const offer = frames('signal').find((m) => m.data?.sdp);
    assert.equal(offer.session, SESSION);
    assert.equal(offer.data.sdp.type, 'offer');
    assert.match(offer.data.sdp.sdp, /m=video/);
    assert.match(offer.data.sdp.sdp, /a=recvonly/);
    assert.match(offer.data.sdp.sdp, /m=application/);
    assert.ok((await w.logs()).includes('łączę z 123456789'));
  }));

  test('an alias is connected in lower case with its suffix, the start message once', () => withPage('Office', {
    answers: { take_viewer_message: { value: 'hello there' } },
  }, async (w) => {
    await w.server(() => frames('connect').length === 1);
    assert.deepEqual(frames('connect')[0], { t: 'connect', target: 'office@qv', message: 'hello there' });
    assert.equal(await w.text('#tb-id'), 'office@qv');
  }));

  for (const target of ['12345', null]) {
    test(`target ${target}: not found without a socket`, () => withPage(target, {}, async (w) => {
      await w.untilState('e.not_found');
      assert.equal(await w.text('#ov-title'), en('e.not_found'));
      assert.equal(await w.text('#ov-text'), en('e.not_found_d'));
      assert.equal(await w.visible('#ov-retry'), true);
      assert.equal(await w.visible('#ov-close'), true);
      await w.run(1000);
      assert.equal(sockets.length, 0);
    }));
  }

  test('without an ID the browser registers first, saves the ID and uses it', () => withPage('123456789', {
    answers: { viewer_identity: { value: identity({ id: null }) } },
    socket: (peer) => {
      peer.onFrame = (m) => {
        if (m.t === 'register') peer.send({ t: 'registered', id: '999888777' });
        else if (m.t === 'register_viewer') peer.send({ t: 'registered_viewer' });
      };
    },
  }, async (w) => {
    await w.server(() => sockets.length === 2 && frames('register_viewer', 1).length === 1);
    const [reg] = frames('register', 0);
    assert.deepEqual(Object.keys(reg), ['t', 'v', 'id', 'key', 'name', 'os', 'app', 'pub']);
    assert.equal(reg.id, null);
    assert.equal(reg.app, BUILD_VERSION);
    await w.server(() => sockets[0].closed);
    assert.equal(frames('register_viewer', 1)[0].id, '999888777');
    assert.deepEqual(await w.calls('save_viewer_id'), [{ id: '999888777' }]);
    await w.server(() => frames('connect', 1).length === 1);
  }));

  test('a registration refused by the server shows its error', () => withPage('123456789', {
    answers: { viewer_identity: { value: identity({ id: null }) } },
    socket: (peer) => { peer.onFrame = () => peer.send({ t: 'error', code: 'rate_limited' }); },
  }, async (w) => {
    await w.untilState('e.rate_limited');
    assert.equal(await w.text('#ov-text'), en('e.rate_limited_d'));
  }));

  test('viewer_identity failing shows the failure with Retry and Close', () => withPage('123456789', {
    answers: { viewer_identity: { error: 'keychain locked' } },
  }, async (w) => {
    await w.untilState('e.generic');
    assert.equal(await w.text('#ov-text'), 'keychain locked');
    assert.equal(await w.visible('#ov-retry'), true);
  }));
});

describe('signalling', () => {
  const errors = [
    { code: 'offline', title: 'e.offline', text: en('e.offline_d'), retry: true },
    { code: 'bad_request', title: 'e.bad_request', text: en('e.bad_request_d'), retry: true },
    { code: 'strange', msg: '<b>odd</b>', title: 'e.generic', text: '<b>odd</b>', retry: true },
    { code: undefined, msg: 'boom', title: 'e.generic', text: 'boom', retry: true },
    { code: 'update_required', title: 'e.update_required', text: en('e.update_required_d'), retry: false },
  ];
  for (const c of errors) {
    test(`server error ${c.code}`, () => withPage('123456789', {
      socket: (peer) => {
        peer.onFrame = (m) => {
          if (m.t === 'register_viewer') peer.send({ t: 'error', ...(c.code ? { code: c.code } : {}), ...(c.msg ? { msg: c.msg } : {}) });
        };
      },
    }, async (w) => {
      await w.untilState(c.title);
      assert.equal(await w.text('#ov-title'), en(c.title));
      assert.equal(await w.text('#ov-text'), c.text);
      assert.equal(await w.visible('#ov-retry'), c.retry);
      assert.equal(await w.page.locator('#st-dot').getAttribute('class'), 'dot bad');
      assert.equal(await w.page.locator('#ov-text b').count(), 0);
    }));
  }

  const byes = [
    { reason: 'rejected', state: 'st.rejected', title: en('ov.rejected'), text: en('ov.rejected_text') },
    { reason: 'failed', state: 'e.ice', title: en('e.ice'), text: en('e.ice_d') },
    { reason: 'replaced', state: 'st.disconnected', title: en('ov.replaced_title'), text: en('ov.replaced') },
    // a bye without a reason: the host ended it
    { reason: undefined, state: 'st.disconnected', title: en('ov.ended'), text: en('ov.ended_closed') },
  ];
  for (const b of byes) {
    test(`bye ${b.reason}`, () => withPage('123456789', {
      socket: standardServer({
        then: (peer) => {
          // a bye for another session is ignored, then the session's own
          peer.send({ t: 'bye', session: 'other', reason: 'rejected' });
          peer.send({ t: 'bye', session: SESSION, ...(b.reason ? { reason: b.reason } : {}) });
        },
      }),
    }, async (w) => {
      await w.untilState(b.state);
      assert.equal(await w.text('#ov-title'), b.title);
      assert.equal(await w.text('#ov-text'), b.text);
      assert.equal(await w.visible('#ov-retry'), true);
      await w.server(() => sockets[0].closed);
      assert.equal(frames('bye').length, 0, 'no bye back for the host\'s own');
    }));
  }

  test('a host ID other than the target: identity, bye closed, no offer', () => withPage('123456789', {
    socket: standardServer({ connecting: { session: SESSION, host_pub: 'K', host_id: '111222333' } }),
  }, async (w) => {
    await w.untilState('id.bad');
    await w.server(() => frames('bye').length === 1);
    assert.deepEqual(frames('bye')[0], { t: 'bye', session: SESSION, reason: 'closed' });
    assert.equal(frames('signal').length, 0);
    assert.equal(await w.text('#ov-title'), en('id.bad'));
    assert.equal(await w.page.locator('#ov-card').getAttribute('class'), 'ov-card card alarm');
    assert.equal(await w.visible('#ov-retry'), true);
    assert.equal(await w.visible('#ov-identity'), false);
  }));

  test('a host ID that is not 9 digits counts as absent', () => withPage('123456789', {
    socket: standardServer({ connecting: { session: SESSION, host_id: '12345' } }),
  }, async (w) => {
    await w.untilState('st.connecting');
    await w.server(() => frames('signal').length >= 1);
  }));

  test('frames are handled in order; junk is ignored; ping answered, pings every 25 s', () => withPage('123456789', {
    socket: (peer) => {
      peer.onFrame = (m) => {
        if (m.t === 'register_viewer') {
          peer.send('not json');
          peer.send({ t: 'whatever' });
          peer.send({ t: 'ping' });
          peer.send({ t: 'registered_viewer' });
        } else if (m.t === 'connect') {
          peer.send({ t: 'connecting', session: SESSION });
          // the host's first candidate: the attempt is the host's to end
          peer.send({ t: 'signal', session: SESSION, data: { candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0', sdpMLineIndex: 0 } } });
        }
      };
    },
  }, async (w) => {
    await w.untilState('st.connecting');
    assert.deepEqual(sockets[0].frames.map((m) => m.t).slice(0, 3), ['register_viewer', 'pong', 'connect']);
    assert.equal(frames('ping').length, 0);
    await w.run(25000);
    await w.server(() => frames('ping').length === 1);
    await w.run(25000);
    await w.server(() => frames('ping').length === 2);
    const logs = await w.logs();
    assert.ok(logs.includes('sygnalizacja: połączono, rejestruję podgląd'));
    assert.ok(logs.includes('sygnalizacja: whatever'));
    assert.ok(!logs.some((l) => l === 'sygnalizacja: ping'));
  }));

  // A request the host never took (lost, or dropped by a host that holds its
  // session id for another viewer) leaves the offer unanswered: the attempt
  // ends on its own with the connection error, and says no bye that could
  // end another viewer's session.
  test('an offer the host never answers ends the attempt after 30 s', () => withPage('123456789', {}, async (w) => {
    await w.untilState('st.connecting');
    await w.server(() => frames('signal').some((m) => m.data?.sdp));
    await w.run(29000);
    assert.equal(await w.state(), en('st.connecting'));
    await w.run(1000);
    await w.untilState('e.ice');
    assert.equal(await w.text('#ov-title'), en('e.ice'));
    assert.equal(await w.visible('#ov-retry'), true);
    await w.server(() => sockets[0].closed);
    assert.equal(frames('bye').length, 0);
  }));

  test('a socket lost before the first connection shows the network error at once', () => withPage('123456789', {
    socket: standardServer({ then: (peer) => setTimeout(() => peer.ws.terminate(), 50) }),
  }, async (w) => {
    await w.untilState('e.network');
    assert.equal(await w.text('#ov-text'), en('e.network_d'));
    assert.equal(await w.visible('#ov-retry'), true);
    assert.ok((await w.logs()).some((l) => /^sygnalizacja: gniazdo zamknięte \(\d+\)$/.test(l)));
    // Retry opens a new socket and connects again
    const before = sockets.length;
    await w.page.locator('#ov-retry').click();
    await w.server(() => sockets.length === before + 1 && frames('connect', before).length === 1);
    assert.ok((await w.logs()).includes('Połącz ponownie (przycisk)'));
  }));

  test('update_available reaches the page as its DOM event', () => withPage('123456789', {
    socket: standardServer({ then: (peer) => peer.send({ t: 'update_available', version: '0.2.0' }) }),
  }, async (w) => {
    await w.until(() => (window.vxrCalls.some(([c, a]) => c === 'debug_log' && a.msg === 'sygnalizacja: update_available')));
  }));

  test('Disconnect sends bye closed and closes the window', () => withPage('123456789', {}, async (w) => {
    await w.untilState('st.connecting');
    // The click may lose its answer with the window it closes.
    await w.page.locator('#btn-end').click().catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
    await w.server(() => frames('bye').length === 1);
    assert.deepEqual(frames('bye')[0], { t: 'bye', session: SESSION, reason: 'closed' });
    await w.server(() => w.closed());
  }));
});

describe('control-message reader', () => {
  test('normalises what the host sends and drops the rest', () => withPage('12345', {}, async (w) => {
    const cases = [
      ['not json', null],
      ['{"x":1}', null],
      ['{"t":"nope"}', null],
      ['{"t":"waiting"}', { t: 'waiting', reason: null }],
      ['{"t":"auth_ok","perm":{"input":1,"clipboard":true},"screens":[{"id":0,"w":"x"},{"id":"a"},5],"active":"2","pake_confirm":"c"}',
        { t: 'auth_ok', perm: { input: false, clipboard: true, files: false, audio: false }, screens: [{ id: 0, w: 0, h: 0, name: '#1' }], active: 0, pakeConfirm: 'c' }],
      ['{"t":"pake","msg":"m"}', null],
      ['{"t":"auth_denied"}', { t: 'auth_denied', reason: 'rejected' }],
      ['{"t":"clip","text":5}', null],
      ['{"t":"chat","text":"<b>x</b>"}', { t: 'chat', text: '<b>x</b>' }],
      ['{"t":"error"}', { t: 'error', code: '', msg: '' }],
      ['{"t":"host_state","cad":"yes"}', { t: 'host_state', state: 'normal', cad: false }],
      ['{"t":"input_blocked"}', { t: 'input_blocked', reason: 'own_window' }],
      ['{"t":"session_limit","left_secs":-3.5}', { t: 'session_limit', leftSecs: 0 }],
      ['{"t":"session_limit","left_secs":"9"}', null],
      ['{"t":"session_limit","left_secs":61.9}', { t: 'session_limit', leftSecs: 61 }],
      ['{"t":"resize","w":800,"original_w":1920,"changed":1}', { t: 'resize', w: 800, h: 0, originalW: 1920, originalH: 0, changed: false }],
      ['{"t":"caps","features":["a",1,"b"]}', { t: 'caps', features: ['a', 'b'] }],
      ['{"t":"displays","screens":[{"id":1,"w":10,"h":20,"name":"Left"}],"all":true}',
        { t: 'displays', screens: [{ id: 1, w: 10, h: 20, name: 'Left' }], active: null, all: true, allSupported: false }],
      ['{"t":"diag_report","data":[1]}', null],
    ];
    const got = await w.page.evaluate(async (list) => {
      const mod = await import('/assets/viewer.js');
      return list.map(([text]) => mod.readControl(text));
    }, cases);
    cases.forEach(([text, want], i) => assert.deepEqual(got[i], want, text));
    const stats = await w.page.evaluate(async () => (await import('/assets/viewer.js')).readControl(
      '{"t":"stats","fps":30,"quality":"bad","route":"relay","bitrate":"x","codec":5,"encoder":"x264","sent_total":12}'));
    assert.deepEqual(stats, {
      t: 'stats', fps: 30, cap_fps: null, bitrate: null, target_bitrate: null, max_fps: null, w: null, h: null, rtt_ms: null,
      loss: null, enc_ms: null, lat_ms: null, captured_total: null, sent_total: 12, encoder: 'x264', codec: null, mode: null, quality: null,
    });
  }));
});

describe('input mapping and reports (page functions)', () => {
  test('picture, positions, wheel and modifiers', () => withPage('12345', {}, async (w) => {
    const got = await w.page.evaluate(async () => {
      const m = await import('/assets/viewer.js');
      // a 1000x500 element showing a 400x400 picture: bars of 250 left and right
      const pic = m.pictureRect({ x: 0, y: 100, width: 1000, height: 500 }, 400, 400);
      const tall = m.pictureRect({ x: 10, y: 0, width: 300, height: 600 }, 1920, 1080);
      const bare = m.pictureRect({ x: 5, y: 6, width: 70, height: 80 }, 0, 0);
      const points = [[249, 350, false], [250, 350, false], [750, 600, false], [751, 350, false], [100, 50, true], [900, 700, true],
        [500.3333, 350, false]].map(([x, y, c]) => m.mapPoint(pic, x, y, c));
      const wheel = [[0, 3, 1], [0, 0.2, 0], [-1.6, 2, 0], [0, 1, 2], [0.4, -0.4, 0], [1, 1, 7]]
        .map(([dx, dy, mode]) => m.wheelMessage({ deltaX: dx, deltaY: dy, deltaMode: mode }));
      const mods = m.modsOf({ metaKey: true, shiftKey: true, altKey: false, ctrlKey: true });
      const states = (on) => (name) => on.includes(name);
      const locks = [['CapsLock'], ['AltGraph'], ['CapsLock', 'AltGraph', 'NumLock']].map((on) => m.modsOf(
        new KeyboardEvent('keydown', { code: 'KeyA', shiftKey: true, modifierCapsLock: on.includes('CapsLock'),
          modifierAltGraph: on.includes('AltGraph'), modifierNumLock: on.includes('NumLock') })));
      return { pic, tall, bare, zero: m.mapPoint({ x: 0, y: 0, w: 0, h: 10 }, 0, 0, true), points, wheel, mods, locks,
        plain: m.modsOf({ shiftKey: true, getModifierState: states(['CapsLock']) }) };
    });
    assert.deepEqual(got.pic, { x: 250, y: 100, w: 500, h: 500 });
    assert.deepEqual(got.tall, { x: 10, y: 215.625, w: 300, h: 168.75 });
    assert.deepEqual(got.bare, { x: 5, y: 6, w: 70, h: 80 });
    assert.equal(got.zero, null);
    assert.deepEqual(got.points, [null, { x: 0, y: 0.5 }, { x: 1, y: 1 }, null, { x: 0, y: 0 }, { x: 1, y: 1 }, { x: 0.5007, y: 0.5 }]);
    assert.deepEqual(got.wheel, [{ t: 'wh', dx: 0, dy: 120 }, null, { t: 'wh', dx: -2, dy: 2 }, { t: 'wh', dx: 0, dy: 800 }, null, { t: 'wh', dx: 1, dy: 1 }]);
    assert.deepEqual(got.mods, ['Shift', 'Control', 'Meta']);
    // the lock and AltGr as the event's states name them; Num Lock is not sent
    assert.deepEqual(got.locks, [['Shift', 'CapsLock'], ['Shift', 'AltGraph'], ['Shift', 'CapsLock', 'AltGraph']]);
    assert.deepEqual(got.plain, ['Shift', 'CapsLock']);
  }));

  test('diagnostics sections, sizes and uptime', () => withPage('12345', {}, async (w) => {
    const got = await w.page.evaluate(async () => {
      const m = await import('/assets/viewer.js');
      const sizes = [499500000000, 4200000000, 999, 0, 12345678901234567, undefined, 'x'].map((b) => m.sizeText(b, 'en'));
      const plSize = m.sizeText(4200000000, 'pl');
      const uptimes = [93784, 7380, 59, 86400].map(m.uptimeText);
      const errors = Array.from({ length: 12 }, (_, i) => ({ ts: 1765800000 + i, source: 'kernel', msg: i === 0 ? 'x'.repeat(200) : `e${i}` }));
      const full = m.diagSections({
        os: { name: 'Linux', version: 'Debian 12', arch: 'x86_64', host: 'box' },
        uptime_s: 93784,
        cpu: { brand: 'Ryzen', cores: 8, usage_pct: 12.6 },
        memory: { total: 16000000000, used: 8000000000 },
        disks: [{ mount: '/', fs: 'ext4', kind: 'unknown', free: 499500000000, total: 1000000000000 }, { name: 'Data', fs: 'xfs', kind: 'ssd', free: 4200000000 }],
        smart: [{ device: '/dev/sda' }, { model: 'Samsung', status: 'PASSED' }],
        battery: { percent: 80, charging: true, cycles: 12, condition: 'Normal' },
        temps: Array.from({ length: 10 }, (_, i) => ({ label: `t${i}`, c: 40.6 })),
        errors: [{ source: 'app', kind: 'crash' }, { ts: 0, source: 'x', msg: '  ' }, ...errors],
      }, 'en');
      const empty = m.diagSections({ battery: null, cpu: { cores: 0 }, memory: { total: 0 }, disks: [], os: 'bad' }, 'en');
      return { sizes, plSize, uptimes, full, empty, text: m.diagText(empty, '123 456 789', 'NOW') };
    });
    assert.deepEqual(got.sizes, ['500 GB', '4.2 GB', '999 B', '0.0 B', '12,346 TB', '-', '-']);
    assert.equal(got.plSize, '4,2 GB');
    assert.deepEqual(got.uptimes, ['1 d 2 h', '2 h 3 min', '0 min', '1 d 0 h']);
    const rows = Object.fromEntries(got.full.map((s) => [s.head, s.rows]));
    assert.deepEqual(got.full.map((s) => s.head), ['diag.system', 'diag.cpu', 'diag.memory', 'diag.disks', 'diag.smart', 'diag.battery', 'diag.temps', 'diag.errors']);
    assert.deepEqual(rows['diag.system'], ['Debian 12, x86_64', 'box', en('diag.uptime', { d: '1 d 2 h' })]);
    assert.deepEqual(rows['diag.cpu'], ['Ryzen, 8C/8T, 13%']);
    assert.deepEqual(rows['diag.memory'], [en('diag.used', { used: '8.0 GB', total: '16 GB' })]);
    assert.deepEqual(rows['diag.disks'], [`/ (ext4): ${en('diag.free', { free: '500 GB', total: '1.0 TB' })}`,
      `Data (xfs, ssd): ${en('diag.free', { free: '4.2 GB', total: '-' })}`]);
    assert.deepEqual(rows['diag.smart'], ['/dev/sda: -', 'Samsung: PASSED']);
    assert.deepEqual(rows['diag.battery'], [`80%, ${en('diag.charging')}, ${en('diag.cycles', { n: 12 })}, Normal`]);
    assert.equal(rows['diag.temps'].length, 8);
    assert.equal(rows['diag.temps'][0], 't0: 41 °C');
    assert.equal(rows['diag.errors'].length, 10);
    assert.equal(rows['diag.errors'][0], 'app: crash');
    assert.match(rows['diag.errors'][1], /^1\/1\/1970.* x:$/);
    assert.match(rows['diag.errors'][2], new RegExp(` kernel: ${'x'.repeat(160)}$`));
    // a bare report: the system section has no rows and goes; battery and errors stay
    assert.deepEqual(got.empty, [{ head: 'diag.battery', rows: [en('diag.no_battery')] }, { head: 'diag.errors', rows: [en('diag.none')] }]);
    assert.equal(got.text, ['Orvane - 123 456 789 - NOW', '', en('diag.battery'), `  ${en('diag.no_battery')}`, '', en('diag.errors'), `  ${en('diag.none')}`, ''].join('\n'));
  }));
});

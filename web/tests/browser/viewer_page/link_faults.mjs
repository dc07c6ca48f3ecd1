// The viewer page against a host that misbehaves and a link that drops: a
// second admission, oversized and endless messages, channels that close or
// fail, a peer connection that goes "disconnected".
// (fixture.mjs has the page server, browser and signalling server they share.)
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { en } from '../page_suite.mjs';
import { SESSION, sockets, withSession, connected, hostSaw, hostSend } from './fixture.mjs';

// The page's peer connections and data channels, so a test can play the
// browser's side of a link that drops, and the count of messages on
// "control" (counted before the page's handler runs, in the same event).
// Runs before the page's modules.
function recordPeers() {
  window.__pcs = [];
  window.__channels = [];
  window.__controlIn = 0;
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__pcs.push(this);
    }
    createDataChannel(...args) {
      const channel = super.createDataChannel(...args);
      window.__channels.push(channel);
      if (channel.label === 'control') channel.addEventListener('message', () => { window.__controlIn += 1; });
      return channel;
    }
  };
}

// The page's peer connection reports `state` ("connected" again: its real state).
const peerState = (w, state) => w.page.evaluate((s) => {
  const pc = window.__pcs.at(-1);
  if (s === 'connected') delete pc.connectionState;
  else Object.defineProperty(pc, 'connectionState', { get: () => s, configurable: true });
  pc.dispatchEvent(new Event('connectionstatechange'));
}, state);

const logged = (w, pattern) => w.until((p) => window.vxrCalls.some(([n, a]) => n === 'debug_log' && new RegExp(p).test(a.msg)), pattern.source);
const chatLines = (w) => w.page.locator('#chat-log .msg').allTextContents();
// a line the host sends last: everything before it has been taken in
const marker = async (w, text) => {
  await hostSend(w, { t: 'chat', text });
  await w.untilShown((t) => document.getElementById('chat-log').lastElementChild?.textContent === t, text);
};

describe('the host after admission', () => {
  test('auth_ok again is ignored with a log line; permissions change only by "perm"', () => withSession({}, async (w) => {
    await connected(w, { input: true, clipboard: true });
    assert.equal(await w.visible('#tb-view-only'), false);
    await hostSend(w, { t: 'auth_ok' });
    await hostSend(w, { t: 'auth_ok', perm: { input: false }, screens: [{ id: 7, w: 10, h: 10 }] });
    await marker(w, 'after');
    assert.equal(await w.state(), en('st.connected'));
    assert.equal(await w.visible('#tb-view-only'), false, 'still allowed to use mouse and keyboard');
    const logs = await w.logs();
    assert.equal(logs.filter((l) => l === 'auth_ok po przyjęciu - pomijam').length, 2);
    assert.equal(logs.filter((l) => l.startsWith('auth_ok:')).length, 1, 'one admission');
    await hostSend(w, { t: 'perm', perm: { input: false } });
    await w.until(() => !document.getElementById('tb-view-only').hidden);
  }));
});

describe('bounds against the host', () => {
  test('oversized messages on both channels are refused and the session goes on; chat lines are cut and kept to the last 500', () => withSession({
    init: recordPeers,
  }, async (w) => {
    await connected(w, { input: true });
    // over 64 KiB: in characters, and in UTF-8 bytes only (30,000 three-byte characters)
    await hostSend(w, { t: 'chat', text: 'a'.repeat(70000) });
    await hostSend(w, { t: 'chat', text: '€'.repeat(30000) });
    await w.host.evaluate(() => window.hostPeer.sendBin(70000));
    await logged(w, /^clip-bin: odrzucona wiadomość 70000 B/);
    await logged(w, /^control: odrzucona wiadomość 90\d{3} B .*odrzuconych 2$/);
    // just under the limit goes through, cut for display
    const long = `${'é'.repeat(3000)}${'b'.repeat(2000)}`;
    await hostSend(w, { t: 'chat', text: long });
    await marker(w, 'small');
    assert.deepEqual(await chatLines(w), [`${long.slice(0, 4000)}…`, 'small']);
    assert.equal(await w.state(), en('st.connected'));

    await w.host.evaluate(() => window.hostPeer.chatFlood(600));
    await w.untilShown(() => document.getElementById('chat-log').lastElementChild?.textContent === '599 xxxx');
    const lines = await chatLines(w);
    assert.equal(lines.length, 500);
    assert.equal(lines[0], '100 xxxx');
    assert.equal(await w.text('#chat-badge'), '602');
    assert.equal(await w.page.evaluate(() => window.__channels.every((c) => c.readyState === 'open')), true);
  }));
});

describe('a host that floods the chat', () => {
  test('a burst of lines is shown in one update on the next frame, building only the lines kept, logging nothing', () => withSession({
    init: recordPeers,
  }, async (w) => {
    await connected(w, { input: true });
    await marker(w, 'before');
    await w.page.evaluate(() => {
      window.__updates = { calls: 0, added: 0, removed: 0 };
      new MutationObserver((records) => {
        window.__updates.calls += 1;
        for (const r of records) {
          window.__updates.added += r.addedNodes.length;
          window.__updates.removed += r.removedNodes.length;
        }
      }).observe(document.getElementById('chat-log'), { childList: true });
    });
    const logs = (await w.logs()).length;
    const updates = () => w.page.evaluate(() => window.__updates);
    const burst = async (count, seen) => {
      await w.host.evaluate((n) => window.hostPeer.chatFlood(n), count);
      await w.until((n) => window.__controlIn >= n, seen);
    };
    const seen = await w.page.evaluate(() => window.__controlIn);

    // 2,000 lines taken in: none built before the frame, then the newest 500 at once
    await burst(2000, seen + 2000);
    assert.deepEqual(await updates(), { calls: 0, added: 0, removed: 0 });
    await w.run(16);
    assert.deepEqual(await updates(), { calls: 1, added: 500, removed: 1 });
    let lines = await chatLines(w);
    assert.equal(lines.length, 500);
    assert.deepEqual([lines[0], lines[499]], ['1500 xxx', '1999 xxx']);

    // a burst under the kept count: its lines added, as many of the oldest dropped
    await burst(10, seen + 2010);
    assert.equal((await updates()).calls, 1);
    await w.run(16);
    assert.deepEqual(await updates(), { calls: 2, added: 510, removed: 11 });
    lines = await chatLines(w);
    assert.equal(lines.length, 500);
    assert.deepEqual([lines[0], lines[489], lines[490], lines[499]], ['1510 xxx', '1999 xxx', '0 xxxxxx', '9 xxxxxx']);
    assert.equal(await w.text('#chat-badge'), '2011');
    assert.equal((await w.logs()).length, logs, 'no log line for a chat line');
  }));
});

describe('a host that repeats a message', () => {
  test('each kind logs its first ten lines in 10 s, then the count of the rest once the 10 s are over; the notice shows once', () => withSession({
    init: recordPeers,
  }, async (w) => {
    await connected(w, { input: true });
    await w.page.evaluate(() => {
      window.__toasts = 0;
      new MutationObserver((records) => { window.__toasts += records.length; }).observe(document.getElementById('toast'), { childList: true });
    });
    await w.host.evaluate(() => {
      window.hostPeer.flood({ t: 'host_state', state: 'display_off', cad: false }, 1000, 'one');
      window.hostPeer.flood({ t: 'input_blocked', reason: 'own_window' }, 1000, 'two');
      window.hostPeer.flood({ t: 'auth_ok', perm: { input: true } }, 30, 'three');
    });
    await marker(w, 'three');
    const count = async (line) => (await w.logs()).filter((l) => l === line).length;
    assert.equal(await count('stan hosta: display_off, cad false'), 10);
    assert.equal(await count('wejście zablokowane na hoście: own_window'), 10);
    // the admission's line is one of the ten of its kind
    assert.equal(await count('auth_ok po przyjęciu - pomijam'), 9);
    assert.equal(await w.text('#toast'), en('viewer.input_blocked'));
    assert.equal(await w.page.evaluate(() => window.__toasts), 1, 'the notice is written once');
    assert.equal((await w.logs()).filter((l) => /pominięto/.test(l)).length, 0);
    await w.run(10000);
    const skipped = (await w.logs()).filter((l) => /pominięto/.test(l)).sort();
    assert.deepEqual(skipped, [
      'auth_ok: pominięto 21 kolejnych wierszy dziennika z 10 s',
      'host_state: pominięto 990 kolejnych wierszy dziennika z 10 s',
      'input_blocked: pominięto 990 kolejnych wierszy dziennika z 10 s',
    ]);
    // a new 10 s: logged again
    await hostSend(w, { t: 'host_state', state: 'normal' });
    await marker(w, 'four');
    assert.equal(await count('stan hosta: normal, cad false'), 1);
    assert.equal(await w.state(), en('st.connected'));
  }));

  test('the same display list and the same stats again leave the list and the network tip as they are, and set one timer', () => withSession({}, async (w) => {
    await connected(w, { input: true });
    const displays = { t: 'displays', screens: [{ id: 0, w: 1920, h: 1080, name: 'A' }, { id: 1, w: 800, h: 600, name: 'B' }], active: 1, all_supported: true };
    const stats = { t: 'stats', quality: 'good', fps: 30, bitrate: 2000000, w: 1920, h: 1080, rtt_ms: 12 };
    await hostSend(w, displays);
    await hostSend(w, stats);
    await w.run(1000);
    await w.until(() => !document.getElementById('net').hidden && document.getElementById('screen-select').options.length === 3);
    await w.page.evaluate(() => {
      window.__built = { list: 0, tip: 0, timers: 0 };
      const setTimer = window.setTimeout;
      window.setTimeout = (...args) => {
        window.__built.timers += 1;
        return setTimer(...args);
      };
      new MutationObserver((r) => { window.__built.list += r.length; }).observe(document.getElementById('screen-select'), { childList: true, subtree: true });
      new MutationObserver((r) => { window.__built.tip += r.length; }).observe(document.getElementById('net-tip'), { childList: true, subtree: true, characterData: true });
    });
    await w.host.evaluate(([d, st]) => {
      window.hostPeer.flood(d, 300, 'lists');
      window.hostPeer.flood(st, 300, 'figures');
    }, [displays, stats]);
    await marker(w, 'figures');
    // (the resize that follows a display list waits on one timer however many lists come)
    assert.deepEqual(await w.page.evaluate(() => window.__built), { list: 0, tip: 0, timers: 1 });
    assert.equal(await w.page.inputValue('#screen-select'), '1');
    // the viewer picked another display, the host answered with the same list: it shows the host's choice again
    await w.page.evaluate(() => {
      const select = document.getElementById('screen-select');
      select.value = '0';
    });
    await hostSend(w, displays);
    await marker(w, 'again');
    assert.equal(await w.page.inputValue('#screen-select'), '1');
    // other figures: a new tip
    await hostSend(w, { ...stats, rtt_ms: 99 });
    await w.until(() => document.getElementById('net-tip').textContent.includes('99 ms'));
  }));
});

describe('a host that repeats what the page shows', () => {
  // `timers`: set however many come (the count of log lines left out; the
  // count-down's new deadline, the page clock having moved since the first)
  const cases = [
    { name: 'waiting again: the waiting overlay', msg: { t: 'waiting', reason: 'trust_blocked' }, watch: '#overlay', state: 'st.waiting', timers: 1 },
    { name: 'the same report: the diagnostics panel', open: '#btn-diag', msg: { t: 'diag_report', data: { os: { name: 'Linux' }, battery: null, errors: [] } }, watch: '#diag-panel', state: 'st.connected', timers: 0 },
    { name: 'the same time limit: the count-down', msg: { t: 'session_limit', left_secs: 90 }, watch: '#limit-note', state: 'st.connected', timers: 1 },
  ];
  for (const c of cases) {
    test(`${c.name} is left as it is`, () => withSession({ init: recordPeers }, async (w) => {
      await connected(w, { input: true });
      if (c.open) await w.page.click(c.open);
      await hostSend(w, c.msg);
      await marker(w, 'first');
      await w.page.evaluate((sel) => {
        window.__changes = { dom: 0, timers: 0 };
        new MutationObserver((r) => { window.__changes.dom += r.length; })
          .observe(document.querySelector(sel), { childList: true, subtree: true, characterData: true, attributes: true });
        for (const name of ['setTimeout', 'setInterval']) {
          const set = window[name];
          window[name] = (...args) => {
            window.__changes.timers += 1;
            return set(...args);
          };
        }
      }, c.watch);
      const seen = await w.page.evaluate(() => window.__controlIn);
      await w.host.evaluate((m) => window.hostPeer.flood(m, 300, 'last'), c.msg);
      // all taken in, the page clock not run
      await w.until((n) => window.__controlIn >= n, seen + 301);
      assert.deepEqual(await w.page.evaluate(() => window.__changes), { dom: 0, timers: c.timers });
      assert.equal(await w.state(), en(c.state));
    }));
  }
});

describe('a link that drops', () => {
  test('while the peer connection is "disconnected" the picture is marked interrupted; back, it is not; 5 s of it reconnects', () => withSession({
    init: recordPeers,
  }, async (w) => {
    await connected(w, { input: true });
    await peerState(w, 'disconnected');
    await w.untilState('st.interrupted');
    assert.equal(await w.page.getAttribute('#st-dot', 'class'), 'dot warn');
    assert.equal(await w.visible('#overlay'), true);
    assert.equal(await w.text('#ov-title'), en('st.interrupted'));
    assert.equal(await w.visible('#ov-actions'), false);
    // a language change renders the state again: still interrupted
    await w.page.evaluate(() => window.dispatchEvent(new Event('vxr-lang')));
    assert.equal(await w.state(), en('st.interrupted'));
    await peerState(w, 'connected');
    await w.untilState('st.connected');
    assert.equal(await w.visible('#overlay'), false);
    assert.equal(await w.page.getAttribute('#st-dot', 'class'), 'dot ok');

    await peerState(w, 'disconnected');
    await w.untilState('st.interrupted');
    await w.run(5000);
    await w.untilState('st.reconnecting');
    assert.equal(await w.text('#ov-title'), en('ov.reconnecting'));
  }));

  const cases = [
    { name: '"control" closes under a session: it reconnects', label: 'control', then: 'st.reconnecting', title: 'ov.reconnecting' },
    { name: '"clip-bin" closes under a session: it reconnects', label: 'clip-bin', then: 'st.reconnecting', title: 'ov.reconnecting' },
    { name: '"control" closes and the host\'s bye follows: the bye says how it ended', label: 'control', bye: 'closed', then: 'st.disconnected', title: 'ov.ended' },
    { name: '"control" closes before admission: the attempt fails', label: 'control', waiting: true, then: 'e.ice', title: 'e.ice', retry: true },
  ];
  for (const c of cases) {
    test(c.name, () => withSession({}, async (w) => {
      if (c.waiting) {
        await hostSaw(w, 'hello');
        await hostSend(w, { t: 'waiting' });
        await w.untilState('st.waiting');
      } else {
        await connected(w, { input: true });
      }
      await w.host.evaluate((l) => window.hostPeer.closeChannel(l), c.label);
      await logged(w, new RegExp(`^${c.label}: kanał zamknięty`));
      // the picture marked while the host's bye may still come
      if (!c.waiting) assert.equal(await w.state(), en('st.interrupted'));
      if (c.bye) sockets[0].send({ t: 'bye', session: SESSION, reason: c.bye });
      else await w.run(3000);
      await w.untilState(c.then);
      assert.equal(await w.text('#ov-title'), en(c.title));
      if (c.retry) assert.equal(await w.visible('#ov-retry'), true);
    }));
  }

  test('an error on a channel that stays open ends nothing', () => withSession({ init: recordPeers }, async (w) => {
    await connected(w, { input: true });
    await w.page.evaluate(() => {
      const error = new RTCError({ errorDetail: 'data-channel-failure' }, 'test');
      for (const c of window.__channels) c.dispatchEvent(new RTCErrorEvent('error', { error }));
    });
    await logged(w, /^clip-bin: błąd kanału: data-channel-failure$/);
    await w.run(6000);
    await marker(w, 'still here');
    assert.equal(await w.state(), en('st.connected'));
  }));
});

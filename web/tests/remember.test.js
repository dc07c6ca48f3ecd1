// The pages' memory of other computers, over an in-memory local storage.
import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

class MemoryStorage {
  constructor() { this.map = new Map(); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}
globalThis.localStorage = new MemoryStorage();
const r = await import('../assets/remember.js');

beforeEach(() => { globalThis.localStorage = new MemoryStorage(); });

describe('stored lists', () => {
  test('unreadable values read as empty lists; only entries with a string id survive', () => {
    const cases = [
      [null, []],
      ['not json', []],
      ['{"id":"123456789"}', []],
      ['[{"id":"123456789","at":1},"x",null,{"id":5},[1],{"at":2}]', [{ id: '123456789', at: 1 }]],
    ];
    for (const [stored, expected] of cases) {
      globalThis.localStorage = new MemoryStorage();
      if (stored !== null) localStorage.setItem('vxr.recent', stored);
      assert.deepEqual(r.recentList(), expected, String(stored));
    }
  });

  test('addRecent puts the target first, once, at most 12', () => {
    for (let i = 0; i < 14; i++) r.addRecent(`10000000${i % 10}${i >= 10 ? 'x' : ''}`, i);
    r.addRecent('100000003', 99);
    const list = r.recentList();
    assert.equal(list.length, 12);
    assert.deepEqual(list[0], { id: '100000003', at: 99 });
    assert.equal(list.filter((e) => e.id === '100000003').length, 1);
    r.removeRecent('100000003');
    assert.equal(r.recentList().some((e) => e.id === '100000003'), false);
  });

  test('favourites: toggle, label, replace an ID', () => {
    r.toggleFavorite('111111111', 1);
    r.toggleFavorite('222222222', 2);
    r.setFavoriteLabel('111111111', '  Mum ');
    assert.deepEqual(r.favoriteList(), [{ id: '111111111', at: 1, label: 'Mum' }, { id: '222222222', at: 2 }]);
    r.setFavoriteLabel('111111111', '   ');
    assert.deepEqual(r.favoriteList()[0], { id: '111111111', at: 1 });
    r.toggleFavorite('222222222');
    assert.equal(r.isFavorite('222222222'), false);
    r.addRecent('111111111', 5);
    r.addRecent('333333333', 6);
    r.replaceComputerId('111111111', '333333333');
    assert.deepEqual(r.recentList().map((e) => e.id), ['333333333'], 'the new ID already listed: old entries go');
    assert.deepEqual(r.favoriteList(), [{ id: '333333333', at: 1 }], 'otherwise the entry keeps its time');
  });

  test('a full storage reaches the caller of the list writes only', () => {
    globalThis.localStorage = { getItem: () => null, setItem: () => { throw new Error('full'); } };
    assert.throws(() => r.addRecent('123456789'));
    assert.doesNotThrow(() => r.dismissSuggestion('123456789'));
    assert.doesNotThrow(() => r.neverRememberPassword('123456789'));
    assert.doesNotThrow(() => r.setDefaultQuality('best'));
  });
});

describe('stale recent entries', () => {
  const now = 10_000_000_000_000;
  const H720 = 720 * 3600 * 1000;
  test('hidden only when older than 720 h and not seen within them', () => {
    const cases = [
      [now - H720, undefined, false],
      [now - H720 - 1, undefined, true],
      [now - H720 - 1, { online: null }, true],
      [now - H720 - 1, { online: true }, false],
      [now - H720 - 1, { online: false, lastSeen: null }, true],
      [now - H720 - 1, { online: false, lastSeen: (now - H720 + 1000) / 1000 }, false],
      [now - H720 - 1, { online: false, lastSeen: (now - H720 - 1000) / 1000 }, true],
    ];
    for (const [at, presence, hidden] of cases) {
      assert.equal(r.isStaleRecent({ id: '123456789', at }, presence, now), hidden, JSON.stringify([at - now, presence]));
    }
  });
});

describe('quality', () => {
  test('default quality: stored mode, else auto, also when storage throws', () => {
    assert.equal(r.defaultQuality(), 'auto');
    r.setDefaultQuality('speed');
    assert.equal(r.defaultQuality(), 'speed');
    localStorage.setItem('vxr.quality', 'fast');
    assert.equal(r.defaultQuality(), 'auto');
    globalThis.localStorage = { getItem: () => { throw new Error('denied'); } };
    assert.equal(r.defaultQuality(), 'auto');
    assert.deepEqual([...r.qualityModes], ['auto', 'best', 'balanced', 'speed']);
    assert.equal(r.isQualityMode('best'), true);
    assert.equal(r.isQualityMode(['best']), false);
  });
});

describe('password secret names', () => {
  test('IDs keep pw_ and nine digits; aliases stay distinct and valid names', () => {
    assert.equal(r.passwordSecretName('123456789'), 'pw_123456789');
    const names = ['office.pc@qv', 'office-pc@qv', 'office_pc@qv'].map(r.passwordSecretName);
    assert.deepEqual(names, ['pw_office_dpc_aqv', 'pw_office_hpc_aqv', 'pw_office_upc_aqv']);
    const longest = r.passwordSecretName(`a${'.'.repeat(24)}@qv`);
    assert.equal(Buffer.byteLength(longest), 56);
    assert.ok(Buffer.byteLength(longest) <= 56, longest);
    for (const n of [...names, longest]) assert.match(n, /^[A-Za-z0-9_]{1,64}$/);
  });

  test('the never-remember list', () => {
    assert.equal(r.isNeverRemember('123456789'), false);
    r.neverRememberPassword('123456789');
    r.neverRememberPassword('123456789');
    assert.equal(r.isNeverRemember('123456789'), true);
    assert.equal(localStorage.getItem('vxr.pwNever'), '["123456789"]');
  });
});

describe('connection statistics', () => {
  // A report as RTCPeerConnection.getStats gives it: a Map of entries by id.
  function report({ bytes = 0, frames = 0, lost = 0, recv = 0, fps, pairBy = 'transport', localType = 'host', video = true } = {}) {
    const entries = [
      { id: 'IT', type: 'inbound-rtp', kind: video ? 'video' : 'audio', bytesReceived: bytes, framesDecoded: frames, framesReceived: frames + 1,
        packetsLost: lost, packetsReceived: recv, frameWidth: 1920, frameHeight: 1080, decoderImplementation: 'libvpx',
        codecId: 'C1', ...(fps === undefined ? {} : { framesPerSecond: fps }) },
      { id: 'C1', type: 'codec', mimeType: 'video/VP8' },
      { id: 'P0', type: 'candidate-pair', state: 'failed', localCandidateId: 'L0', currentRoundTripTime: 0.9 },
      { id: 'P1', type: 'candidate-pair', state: 'succeeded', nominated: true, localCandidateId: 'L1', currentRoundTripTime: 0.0424 },
      { id: 'L0', type: 'local-candidate', candidateType: 'host' },
      { id: 'L1', type: 'local-candidate', candidateType: localType },
    ];
    if (pairBy === 'transport') entries.push({ id: 'T', type: 'transport', selectedCandidatePairId: 'P1' });
    return new Map(entries.map((e) => [e.id, e]));
  }

  test('rates between two samples; counters going backwards give 0', () => {
    const cases = [
      // [first, second, ms apart, expected fps, mbps, lossPct]
      [{}, { bytes: 1_250_000, frames: 60, lost: 1, recv: 99 }, 2000, 30, 5, 1],
      [{ bytes: 5000, frames: 100, lost: 10, recv: 1000 }, { bytes: 1000, frames: 40, lost: 2, recv: 1000 }, 1000, 0, 0, 0],
      [{ lost: 3, recv: 10 }, { lost: 3, recv: 10 }, 1000, 0, 0, 0],
      [{}, { bytes: 123_456, frames: 7, lost: 1, recv: 2 }, 1000, 7, 0.99, 33.3],
    ];
    for (const [a, b, dt, fps, mbps, lossPct] of cases) {
      const s = new r.StatsSampler();
      const first = s.update(report(a), 1000);
      assert.equal(first.fps, null);
      assert.equal(first.lossPct, null);
      const f = s.update(report(b), 1000 + dt);
      assert.deepEqual([f.fps, f.mbps, f.lossPct], [fps, mbps, lossPct], JSON.stringify([a, b]));
    }
  });

  test('figures of the stream, the pair and the codec', () => {
    const cases = [
      [{ pairBy: 'transport' }, { rttMs: 42, relay: false }],
      [{ pairBy: 'nominated' }, { rttMs: 42, relay: false }],
      [{ pairBy: 'transport', localType: 'relay' }, { rttMs: 42, relay: true }],
      [{ pairBy: 'nominated', localType: 'relay' }, { rttMs: 42, relay: true }],
    ];
    for (const [opts, want] of cases) {
      const f = new r.StatsSampler().update(report(opts), 5);
      assert.deepEqual({ rttMs: f.rttMs, relay: f.relay }, want, JSON.stringify(opts));
      assert.deepEqual([f.width, f.height, f.decoder, f.codec, f.framesDecoded, f.framesReceived], [1920, 1080, 'libvpx', 'VP8', 0, 1]);
    }
    const empty = new r.StatsSampler().update(new Map(), 5);
    assert.deepEqual(empty, {
      fps: null, mbps: null, width: null, height: null, rttMs: null, lossPct: null, decoder: null, codec: null,
      relay: false, framesReceived: null, framesDecoded: null,
    });
  });

  test('equal timestamps give no rates; framesPerSecond stands in for fps', () => {
    const s = new r.StatsSampler();
    s.update(report({ frames: 10 }), 1000);
    const same = s.update(report({ frames: 40, bytes: 9999 }), 1000);
    assert.deepEqual([same.fps, same.mbps, same.lossPct], [null, null, null]);
    const withFps = s.update(report({ frames: 70, fps: 24.6 }), 1000);
    assert.equal(withFps.fps, 25);
    // the computed rate wins over the reported one
    assert.equal(s.update(report({ frames: 100, fps: 24.6 }), 2000).fps, 30);
  });

  test('a report without inbound video keeps the previous sample', () => {
    const s = new r.StatsSampler();
    s.update(report({ frames: 0 }), 1000);
    const audio = s.update(report({ frames: 500, video: false }), 1500);
    assert.equal(audio.fps, null);
    assert.equal(audio.rttMs, 42);
    assert.equal(s.update(report({ frames: 20 }), 2000).fps, 20);
  });

  test('connection grade at its bounds', () => {
    const cases = [
      [{ rttMs: null, fps: null }, 'unknown'],
      [{}, 'unknown'],
      [{ rttMs: 120, fps: null, lossPct: null }, 'fair'],
      [{ rttMs: 20, fps: 60, lossPct: 0.5 }, 'good'],
      [{ rttMs: 100, fps: 18, lossPct: 1 }, 'good'],
      [{ rttMs: 101, fps: 30, lossPct: 0 }, 'fair'],
      [{ rttMs: 250, fps: 30, lossPct: 0 }, 'fair'],
      [{ rttMs: 251, fps: 30, lossPct: 0 }, 'bad'],
      [{ rttMs: 10, fps: 30, lossPct: 1.1 }, 'fair'],
      [{ rttMs: 10, fps: 30, lossPct: 5 }, 'fair'],
      [{ rttMs: 10, fps: 30, lossPct: 5.1 }, 'bad'],
      [{ rttMs: 10, fps: 17, lossPct: 0 }, 'fair'],
      [{ rttMs: 10, fps: 8, lossPct: 0 }, 'fair'],
      [{ rttMs: 10, fps: 7, lossPct: 0 }, 'bad'],
      [{ rttMs: null, fps: 60, lossPct: null }, 'good'],
      [{ rttMs: null, fps: 0 }, 'bad'],
    ];
    for (const [figures, grade] of cases) assert.equal(r.connectionGrade(figures), grade, JSON.stringify(figures));
  });
});

describe('remembering a password', () => {
  test('stored under the target\'s own secret name and read back', async () => {
    await r.rememberPassword('office.pc@qv', 'pa ss');
    await r.rememberPassword('123456789', 'x');
    assert.equal(await r.rememberedPassword('office.pc@qv'), 'pa ss');
    assert.equal(await r.rememberedPassword('office-pc@qv'), null);
    assert.equal(await r.rememberedPassword('123456789'), 'x');
  });
});

describe('requests to the account service', () => {
  test('a service that accepts and never answers is a transport failure after 30 s, not a hang', { timeout: 10000 }, async (t) => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const realFetch = globalThis.fetch;
    let aborted = false;
    globalThis.fetch = (url, { signal }) => new Promise((_, reject) => {
      signal.addEventListener('abort', () => { aborted = true; reject(new Error('aborted')); });
    });
    try {
      let outcome = null;
      const p = r.apiRequest('POST', 'http://127.0.0.1:1/presence', { body: '{}' })
        .then((v) => { outcome = v; }, (e) => { outcome = e; });
      t.mock.timers.tick(r.REQUEST_TIMEOUT_MS - 1);
      await Promise.resolve();
      assert.equal(outcome, null, 'still waiting 1 ms before the limit');
      t.mock.timers.tick(1);
      await p;
      assert.equal(aborted, true);
      assert.ok(outcome instanceof r.TransportError, String(outcome));
      assert.equal(r.REQUEST_TIMEOUT_MS, 30000);
    } finally {
      globalThis.fetch = realFetch;
    }
  });

  test('an answer of any status is an answer; a failure to send is a transport failure', async () => {
    const realFetch = globalThis.fetch;
    try {
      for (const status of [200, 429, 500]) {
        globalThis.fetch = async () => new Response('{"x":1}', { status });
        assert.deepEqual(await r.apiRequest('GET', 'http://127.0.0.1:1/aliases/check'), { status, body: '{"x":1}' });
      }
      globalThis.fetch = async () => { throw new TypeError('connection refused'); };
      await assert.rejects(r.apiRequest('GET', 'http://127.0.0.1:1/aliases/check'), r.TransportError);
    } finally {
      globalThis.fetch = realFetch;
    }
  });
});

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

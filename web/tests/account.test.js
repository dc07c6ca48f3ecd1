// The account client against the loopback account service of tests/support,
// with an in-memory keychain: requests, the address book, the in-page service. Every sign-in derives its keys
// at the real cost, so the account tests are split over files that run apart.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  AccountApi, AccountSession, ApiError, MemoryAccountApi, createAccountSession, rememberPasswordInBook, b64urlDecode, b64urlEncode,
} from '../assets/remember.js';
import {
  svc, refusedA, refusedB, useAccountService, memoryStore, session, stored, code, registered,
} from './account_fixture.mjs';

useAccountService();

describe('requests and their failures', () => {
  const api = () => new AccountApi(svc.base, { primary: svc.base, fallback: svc.base });

  test('scripted answers map to the error keys', async () => {
    const rows = [
      [{ status: 500, body: { error: 'rate_limited' } }, 'err.rate_limited'],
      [{ status: 500, body: '<html>down</html>' }, 'err.api_unavailable'],
      [{ status: 502 }, 'err.api_unavailable'],
      [{ status: 404 }, 'err.api_unavailable'],
      [{ status: 404, body: { error: 'not_found' } }, 'err.not_found'],
      [{ status: 404, body: {} }, 'err.unknown'],
      [{ status: 401 }, 'err.unknown'],
      [{ status: 400, body: '<html>' }, 'err.unknown'],
      [{ status: 500, body: { error: 42 } }, 'err.unknown'],
      [{ status: 500, body: { error: 'something_new' } }, 'err.unknown'],
      [{ status: 401, body: { error: 'invalid_credentials' } }, 'err.bad_credentials'],
      [{ status: 401, body: { error: 'totp_required' } }, 'totp_required'],
      [{ status: 401, body: { error: 'invalid_totp' } }, 'err.totp'],
      [{ status: 403, body: { error: 'account_blocked' } }, 'err.account_blocked'],
      [{ status: 403, body: { error: 'email_not_verified' } }, 'err.email_not_verified'],
      [{ status: 400, body: { error: 'invalid_device_proof' } }, 'err.device_proof'],
      [{ status: 429, body: { error: 'rate_limited' } }, 'err.rate_limited'],
      [{ status: 409, body: { error: 'version_conflict' } }, 'err.conflict'],
      [{ status: 428, body: { error: 'precondition_required' } }, 'err.conflict'],
      [{ status: 409, body: { error: 'conflict' } }, 'err.conflict'],
      [{ status: 409, body: { error: 'device_online' } }, 'err.device_online'],
      [{ status: 401, body: { error: 'unauthorized' } }, 'err.session_expired'],
      [{ status: 401, body: { error: 'invalid_token' } }, 'err.session_expired'],
      [{ status: 400, body: { error: 'bad_request' } }, 'err.unknown'],
      [{ status: 400, body: { error: 'toString' } }, 'err.unknown'],
    ];
    for (const [answer, expected] of rows) {
      svc.script('GET /devices', answer);
      await assert.rejects(api().devices('t'), (e) => code(e) === expected, `${JSON.stringify(answer)} → ${expected}`);
    }
  });

  test('204 is an empty result; a 2xx answer that is not the expected JSON is a plain error', async () => {
    svc.script('POST /account/2fa/setup', { status: 204, body: '<html>never read</html>' });
    assert.equal(await api().request('POST', '/account/2fa/setup', { token: 't', body: {} }), null);
    for (const answer of [{ status: 200, body: '<html>' }, { status: 200, body: { nope: 1 } }, { status: 200, body: [] }]) {
      svc.script('GET /devices', answer);
      await assert.rejects(api().devices('t'), (e) => !(e instanceof ApiError), JSON.stringify(answer));
    }
  });

  test('the primary base refused: exactly one request at the fallback, whose answer counts', async () => {
    const a = new AccountApi(refusedA, { primary: refusedA, fallback: svc.base });
    const kdf = await a.prelogin('x@example.com');
    assert.equal(kdf.m, 65536);
    assert.equal(svc.count('POST /auth/prelogin'), 1);
    svc.script('GET /devices', { status: 500, body: { error: 'rate_limited' } });
    await assert.rejects(a.devices('t'), (e) => code(e) === 'err.rate_limited');
    assert.equal(svc.count('GET /devices'), 1);
  });

  test('an HTTP error from the primary is never retried; both refused and another base refused give err.network', async () => {
    const primaryUp = new AccountApi(svc.base, { primary: svc.base, fallback: svc.base });
    svc.script('GET /devices', { status: 503 });
    await assert.rejects(primaryUp.devices('t'), (e) => code(e) === 'err.api_unavailable');
    assert.equal(svc.count('GET /devices'), 1);
    svc.clearLog();
    await assert.rejects(new AccountApi(refusedA, { primary: refusedA, fallback: refusedB }).devices('t'),
      (e) => code(e) === 'err.network');
    await assert.rejects(new AccountApi(refusedB, { primary: refusedA, fallback: svc.base }).devices('t'),
      (e) => code(e) === 'err.network');
    assert.equal(svc.requests.length, 0);
  });

  test('an update sends if-match with the version as an entity tag; ids in paths are URL-encoded', async () => {
    svc.script('PUT /addressbook/a%2Fb', { status: 200, body: { id: 'a/b', version: 8 } });
    await api().updateEntry('tok', 'a/b', 7, { id: 'a/b', device_id: '123456789', alias: '', tags: [], notes: '', vault_blob: null });
    const put = svc.last('PUT /addressbook/a%2Fb');
    assert.equal(put.headers['if-match'], '"7"');
    assert.equal(put.headers.authorization, 'Bearer tok');
    assert.equal(put.body.id, undefined);
  });
});

describe('address book operations', () => {
  test('listing opens secrets, marks broken ones, drops deleted entries and sorts by alias or ID', async () => {
    const { sess } = await registered();
    const a = await sess.saveEntry({ device_id: '222222222', alias: 'zeta', tags: ['grp:Work', 'x'], notes: 'n', password: 'pw1', quality: 'best' });
    await sess.saveEntry({ device_id: '111111111', alias: '', tags: [], notes: '' });
    const c = await sess.saveEntry({ device_id: '333333333', alias: 'Alpha', password: 'pw3' });
    await sess.saveEntry({ device_id: '444444444', alias: 'gone' }).then((e) => sess.deleteEntry(e.id));
    const u = [...svc.users.values()][0];
    u.entries.get(c.id).device_id = '999999999'; // the secret no longer matches the entry
    const list = await sess.book();
    assert.deepEqual(list.map((e) => e.alias || e.device_id), ['111111111', 'Alpha', 'zeta']);
    const zeta = list.find((e) => e.id === a.id);
    assert.equal(zeta.password, 'pw1');
    assert.equal(zeta.quality, 'best');
    assert.equal(zeta.broken, undefined);
    assert.equal(list.find((e) => e.id === c.id).broken, true);
    assert.equal(list[0].blob, null);
  });

  test('saving: keepBlob keeps the stored blob, neither secret gives null, a locked session cannot seal, a stale version conflicts', async () => {
    const { sess, store } = await registered();
    const e = await sess.saveEntry({ device_id: '123456789', alias: 'pc', tags: [], notes: '', password: 'secret' });
    const [read] = await sess.book();
    const locked = new AccountSession(sess.api, { store: memoryStore(JSON.stringify({ token: stored(store).token, email: sess.email })), trustedStore: memoryStore() });
    await locked.restore();
    const [lockedRead] = await locked.book();
    assert.equal(lockedRead.password, undefined);
    const kept = await locked.saveEntry({ ...lockedRead, alias: 'renamed' }, true);
    assert.equal(kept.vault_blob, read.blob);
    await assert.rejects(locked.saveEntry({ ...lockedRead, version: kept.version, password: 'new' }),
      (err) => code(err) === 'err.vault_locked');
    await assert.rejects(sess.saveEntry({ ...read, alias: 'stale' }), (err) => code(err) === 'err.conflict');
    assert.equal(svc.last(`PUT /addressbook/${e.id}`).headers['if-match'], `"${read.version}"`);
    const cleared = await sess.saveEntry({ ...read, version: kept.version, password: undefined, quality: '' });
    assert.equal(cleared.vault_blob, null);
  });
});

describe('in-page test service', () => {
  test('register, two-factor with its fixed code and secret, trusted tokens, entries', async () => {
    const api = new MemoryAccountApi();
    const s = new AccountSession(api, { store: memoryStore(), trustedStore: memoryStore() });
    const kdf = await api.prelogin('nobody@example.com');
    assert.equal(b64urlEncode(b64urlDecode(kdf.salt)), 'Tq3vXw8LpN2rKd6yHs0mBQ');
    await s.register(' Ola@Example.com', 'long password');
    const setup = await s.call((t) => api.totpSetup(t, s.key));
    assert.equal(setup.secret, 'QMRN4TLXW6ZUVAKF');
    assert.equal(setup.otpauth_uri, 'otpauth://totp/Vexlin%20Remote:ola%40example.com?secret=QMRN4TLXW6ZUVAKF&issuer=Vexlin%20Remote');
    await assert.rejects(s.call((t) => api.totpEnable(t, '111111')), (e) => code(e) === 'err.totp');
    await s.call((t) => api.totpEnable(t, '482915'));
    const other = new AccountSession(api, { store: memoryStore(), trustedStore: memoryStore() });
    await assert.rejects(other.login('ola@example.com', 'long password'), (e) => code(e) === 'totp_required');
    await other.login('ola@example.com', 'long password', '482915', true);
    await other.logout();
    await other.login('ola@example.com', 'long password');
    assert.equal((await other.call((t) => api.trustedDevices(t))).length, 1);
    const e = await other.saveEntry({ device_id: '123456789', alias: 'a', password: 'p' });
    await assert.rejects(other.saveEntry({ ...e, version: 5, alias: 'b' }), (err) => code(err) === 'err.conflict');
    assert.equal((await other.book())[0].password, 'p');
    await assert.rejects(other.call((t) => api.reclaimDevice(t, '999999999', '123456789')), (err) => code(err) === 'err.not_found');
    await assert.rejects(api.devices('vxs_unknown'), (err) => code(err) === 'err.session_expired');
  });

  test('"vxr.api": memory only in a plain browser; another text is the base without fallback', () => {
    const values = new Map();
    globalThis.localStorage = { getItem: (k) => values.get(k) ?? null, setItem: (k, v) => values.set(k, v) };
    try {
      values.set('vxr.api', 'memory');
      assert.ok(createAccountSession({ inApp: false }).api instanceof MemoryAccountApi);
      const inApp = createAccountSession({ inApp: true }).api;
      assert.ok(inApp instanceof AccountApi);
      assert.equal(inApp.base, 'https://remote.vexlin.example/api');
      values.set('vxr.api', 'http://127.0.0.1:9/api/');
      assert.equal(createAccountSession().api.base, 'http://127.0.0.1:9/api');
      values.set('vxr.api', '');
      assert.equal(createAccountSession().api.base, 'https://remote.vexlin.example/api');
      assert.equal(createAccountSession().signedIn, false);
    } finally {
      delete globalThis.localStorage;
    }
  });
});

describe('remembered viewer passwords in the address book', () => {
  test('an ID updates its entry keeping the quality, or creates one; an alias or a locked session stays keychain-only', async () => {
    const { sess, store } = await registered();
    const made = () => new AccountSession(sess.api, { store, trustedStore: memoryStore() });
    await sess.saveEntry({ device_id: '123456789', alias: 'pc', tags: ['grp:Work'], notes: 'n', password: 'old', quality: 'best' });
    assert.equal(await rememberPasswordInBook('123456789', 'new', made), true);
    assert.equal(await rememberPasswordInBook('555666777', 'other', made), true);
    assert.equal(await rememberPasswordInBook('office@qv', 'x', made), false);
    const list = await sess.book();
    const pc = list.find((e) => e.device_id === '123456789');
    assert.deepEqual([pc.password, pc.quality, pc.alias, pc.tags], ['new', 'best', 'pc', ['grp:Work']]);
    const fresh = list.find((e) => e.device_id === '555666777');
    assert.deepEqual([fresh.password, fresh.alias, fresh.tags, fresh.notes], ['other', '', [], '']);
    const lockedStore = memoryStore(JSON.stringify({ token: stored(store).token, email: sess.email }));
    const before = svc.requests.length;
    assert.equal(await rememberPasswordInBook('123456789', 'locked', () => new AccountSession(sess.api, { store: lockedStore, trustedStore: memoryStore() })), false);
    assert.equal(svc.requests.length, before);
    svc.script('GET /addressbook', { status: 503 });
    assert.equal(await rememberPasswordInBook('123456789', 'offline', made), false);
  });
});

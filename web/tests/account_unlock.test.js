// The account client against the loopback account service of tests/support,
// with an in-memory keychain: trusted tokens, the vault, signing out. Every sign-in derives its keys
// at the real cost, so the account tests are split over files that run apart.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  AccountApi, AccountSession, ApiError, deriveKeys, newKdf, wrapVaultKey,
} from '../assets/remember.js';
import { totpCode } from '../../tests/support/account_service.mjs';
import {
  svc, useAccountService, memoryStore, session, stored, code, registered,
} from './account_fixture.mjs';

useAccountService();

describe('account session flows: the vault and signing out', () => {
  test('a trusted token the service refuses is deleted and the code is asked for', async () => {
    const { sess, email, password } = await registered();
    const setup = await sess.call((t) => sess.api.totpSetup(t, sess.key));
    await sess.call((t) => sess.api.totpEnable(t, totpCode(setup.secret)));
    const s = session();
    s.trustedStore.value = JSON.stringify({ [email]: 'tdt_revoked', 'other@example.com': 'tdt_keep' });
    await assert.rejects(s.sess.login(email, password), (e) => code(e) === 'totp_required');
    assert.equal(svc.last('POST /auth/login').body.trusted_device_token, 'tdt_revoked');
    assert.deepEqual(stored(s.trustedStore), { 'other@example.com': 'tdt_keep' });
  });

  test('a vault key that does not unwrap leaves the session signed in, locked, with err.vault', async () => {
    const { email, password } = await registered();
    const u = svc.users.get(email);
    const { vaultKey: otherKek } = await deriveKeys('another password', newKdf());
    u.vault_key_wrapped = wrapVaultKey(otherKek, new Uint8Array(32));
    const s = session();
    await assert.rejects(s.sess.login(email, password), (e) => code(e) === 'err.vault');
    assert.ok(s.sess.signedIn);
    assert.equal(s.sess.unlocked, false);
    assert.deepEqual(Object.keys(stored(s.store)).sort(), ['email', 'token']);
  });

  test('unlock: a wrong password is err.vault and sends nothing; the right one unlocks and persists', async () => {
    const { store, password } = await registered();
    store.value = JSON.stringify({ token: stored(store).token, email: stored(store).email });
    const s = new AccountSession(new AccountApi(svc.base), { store, trustedStore: memoryStore() });
    await s.restore();
    assert.ok(s.signedIn && !s.unlocked);
    assert.throws(() => s.key, (e) => code(e) === 'err.vault_locked');
    svc.clearLog();
    await assert.rejects(s.unlock('wrong password'), (e) => code(e) === 'err.vault');
    assert.ok(svc.requests.every((r) => !JSON.stringify(r.body ?? '').includes('wrong password')));
    await assert.rejects(s.unlock(''), (e) => !(e instanceof ApiError));
    store.failWrites = true;
    await assert.rejects(s.unlock(password), (e) => code(e) === 'err.vault');
    store.failWrites = false;
    await s.unlock(password);
    assert.ok(s.unlocked);
    assert.ok(stored(store).dataKey);
  });

  test('signed out: every operation is err.session_expired; a refused token forgets the session, 401 without body keeps it', async () => {
    const s = session();
    await assert.rejects(s.sess.book(), (e) => code(e) === 'err.session_expired');
    await assert.rejects(s.sess.call((t) => s.sess.api.devices(t)), (e) => code(e) === 'err.session_expired');
    assert.equal(await s.sess.refresh(), null);

    const { sess, store } = await registered();
    svc.script('GET /devices', { status: 401 });
    await assert.rejects(sess.call((t) => sess.api.devices(t)), (e) => code(e) === 'err.unknown');
    assert.ok(sess.signedIn && store.value);
    svc.script('GET /devices', { status: 401, body: { error: 'invalid_token' } });
    await assert.rejects(sess.call((t) => sess.api.devices(t)), (e) => code(e) === 'err.session_expired');
    assert.equal(sess.signedIn, false);
    assert.equal(sess.dataKey, null);
    await new Promise((r) => setTimeout(r, 10));
    assert.equal(store.value, null);
  });

  test('sign-out posts logout, forgets the session even when logout fails', async () => {
    const { sess, store } = await registered();
    svc.script('POST /auth/logout', { status: 500 });
    await sess.logout();
    assert.equal(svc.count('POST /auth/logout'), 1);
    assert.equal(sess.signedIn, false);
    await new Promise((r) => setTimeout(r, 10));
    assert.equal(store.value, null);
  });

  test('hostile kdf parameters at prelogin are refused before anything is derived or sent', async () => {
    const { email } = await registered();
    svc.script('POST /auth/prelogin', { status: 200, body: { kdf: { alg: 'argon2id', m: 8, t: 1, p: 1, salt: 'AAECAwQFBgcICQoLDA0ODw' } } });
    svc.clearLog();
    await assert.rejects(session().sess.login(email, 'whatever pw'), (e) => !(e instanceof ApiError));
    assert.equal(svc.count('POST /auth/login'), 0);
  });
});

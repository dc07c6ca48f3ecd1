// The account client against the loopback account service of tests/support,
// with an in-memory keychain: registration, restore and two-factor sign-in. Every sign-in derives its keys
// at the real cost, so the account tests are split over files that run apart.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  AccountApi, AccountSession, b64urlDecode,
} from '../assets/remember.js';
import { totpCode } from '../../tests/support/account_service.mjs';
import {
  svc, useAccountService, memoryStore, session, stored, code, registered,
} from './account_fixture.mjs';

useAccountService();

describe('account session flows: signing in', () => {
  test('registration trims and lower-cases the address, signs in unlocked and stores the keys', async () => {
    const { sess, store } = session();
    await sess.register('  Ala.Kot@Example.COM ', '0123456789');
    assert.ok(svc.users.has('ala.kot@example.com'));
    assert.equal(svc.last('POST /auth/register').body.vault_key_wrapped.length, 98);
    assert.equal(sess.email, 'ala.kot@example.com');
    assert.ok(sess.unlocked);
    const s = stored(store);
    assert.deepEqual(Object.keys(s).sort(), ['authKey', 'dataKey', 'email', 'token']);
    assert.equal(b64urlDecode(s.dataKey).length, 32);
    assert.equal(s.authKey, svc.users.get('ala.kot@example.com').authKey);
  });

  test('registration refusals before any request', async () => {
    const rows = [
      ['ala@example.com', '012345678', 'err.password_weak'],
      ['ala@example', '0123456789', 'err.email'],
      ['a la@example.com', '0123456789', 'err.email'],
      ['@example.com', '0123456789', 'err.email'],
    ];
    for (const [email, pw, expected] of rows) {
      await assert.rejects(session().sess.register(email, pw), (e) => code(e) === expected, `${email} ${pw}`);
    }
    assert.equal(svc.requests.length, 0);
  });

  test('registering an existing address with another password: err.register_login', async () => {
    await registered('ala@example.com', 'first password');
    await assert.rejects(session().sess.register('ala@example.com', 'second password'), (e) => code(e) === 'err.register_login');
  });

  test('restore and persist: a stored session comes back unlocked; a damaged one is signed out', async () => {
    const { store } = await registered();
    const again = new AccountSession(new AccountApi(svc.base), { store, trustedStore: memoryStore() });
    await again.restore();
    assert.ok(again.signedIn && again.unlocked);
    assert.equal((await again.book()).length, 0);
    for (const value of ['not json', '[]', '{"email":"x"}', null]) {
      const s = new AccountSession(new AccountApi(svc.base), { store: memoryStore(value), trustedStore: memoryStore() });
      await s.restore();
      assert.equal(s.signedIn, false, String(value));
    }
    const failing = new AccountSession(new AccountApi(svc.base), {
      store: { get: async () => { throw new Error('no keychain'); }, set: async () => {}, del: async () => {} },
      trustedStore: memoryStore(),
    });
    await failing.restore();
    assert.equal(failing.signedIn, false);
  });

  test('two-factor: totp_required, then a code with remember stores the token, the next sign-in sends it and no code', async () => {
    const { sess, email, password } = await registered();
    const setup = await sess.call((t) => sess.api.totpSetup(t, sess.key));
    await sess.call((t) => sess.api.totpEnable(t, totpCode(setup.secret)));

    const second = session();
    second.sess.deviceName = 'office';
    second.sess.deviceId = '123456789';
    await assert.rejects(second.sess.login(email, password), (e) => code(e) === 'totp_required');
    assert.equal(svc.last('POST /auth/login').body.remember_device, undefined);
    await assert.rejects(second.sess.login(email, password, '000000'), (e) => code(e) === 'err.totp');
    await second.sess.login(email, password, ` ${totpCode(setup.secret)} `, true);
    const sent = svc.last('POST /auth/login').body;
    assert.equal(sent.remember_device, true);
    assert.equal(sent.device_name, 'office');
    assert.equal(sent.device_id, '123456789');
    const trusted = stored(second.trustedStore);
    assert.match(trusted[email], /^tdt_/);

    await second.sess.logout();
    assert.deepEqual(stored(second.trustedStore), trusted);
    await second.sess.login(email, password);
    const third = svc.last('POST /auth/login').body;
    assert.equal(third.trusted_device_token, trusted[email]);
    assert.equal(third.totp, undefined);
    assert.ok(second.sess.unlocked);

    // without remember: no token asked for
    const fourth = session();
    await fourth.sess.login(email, password, totpCode(setup.secret), false);
    assert.equal(svc.last('POST /auth/login').body.remember_device, undefined);
    assert.equal(fourth.trustedStore.value, null);
  });
});

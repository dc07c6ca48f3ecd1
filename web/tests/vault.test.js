// The page vault against the vectors of the C++ reference (libargon2,
// OpenSSL HKDF, libsodium).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  AUTH_LABEL, KEK_LABEL, VAULT_KEY_AAD, ENTRY_AAD,
  b64urlEncode, b64urlDecode, newKdf, deriveKeys, sealBlob, openBlob,
  wrapVaultKey, unwrapVaultKey, sealEntrySecret, openEntrySecret, KdfError,
} from '../assets/remember.js';

const here = path.dirname(new URL(import.meta.url).pathname);
const vectors = JSON.parse(fs.readFileSync(
  process.env.VXR_VAULT_VECTORS ?? path.join(here, '../../tests/vectors/vault.json'), 'utf8'));
const hex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex');

describe('vault against the reference vectors', () => {
  test('the four labels are the reference labels, of 11, 16, 16 and 18 bytes', () => {
    assert.deepEqual(vectors.labels, { auth: AUTH_LABEL, kek: KEK_LABEL, vault_key_aad: VAULT_KEY_AAD, entry_aad: ENTRY_AAD });
    assert.deepEqual([AUTH_LABEL, KEK_LABEL, VAULT_KEY_AAD, ENTRY_AAD].map((l) => l.length), [11, 16, 16, 18]);
  });

  test('the lenient decoder reads the test service salt with its unused bits; the encoder writes canonical text', () => {
    for (const v of vectors.derive) assert.equal(toHex(b64urlDecode(v.kdf.salt)), v.salt_hex);
    assert.equal(toHex(b64urlDecode('Tq3vXw8LpN2rKd6yHs0mBe')), '4eadef5f0f0ba4ddab29deb21ecd2605');
    assert.equal(toHex(b64urlDecode('Tq3vXw8LpN2rKd6yHs0mBe==')), '4eadef5f0f0ba4ddab29deb21ecd2605');
    assert.equal(b64urlEncode(hex('4eadef5f0f0ba4ddab29deb21ecd2605')), 'Tq3vXw8LpN2rKd6yHs0mBQ');
    for (const bad of ['abc*', 'a', 'ab+c', 'ab/c']) assert.throws(() => b64urlDecode(bad), /bad_format/, bad);
    for (let n = 0; n < 8; n++) {
      const b = Uint8Array.from({ length: n }, (_, i) => 250 - i);
      assert.deepEqual(b64urlDecode(b64urlEncode(b)), b);
      assert.ok(!b64urlEncode(b).includes('='));
    }
  });

  test('derivation gives the reference auth key and key-encryption key; decomposed spelling derives the same', async () => {
    for (const v of vectors.derive) {
      const spellings = [v.password, v.password_decomposed].filter((p) => p !== undefined);
      for (const pw of spellings) {
        const k = await deriveKeys(pw, v.kdf);
        assert.equal(k.authKey, v.auth_key);
        assert.equal(k.authKey.length, 43);
        assert.equal(toHex(k.vaultKey), v.kek_hex);
      }
      if (v.password_decomposed) assert.notEqual(v.password_decomposed, v.password);
    }
  });

  test('wrapping with a fixed nonce gives the reference blob of 98 characters, and unwraps', () => {
    const w = vectors.wrap;
    const wrapped = wrapVaultKey(hex(w.kek_hex), hex(w.vault_key_hex), hex(w.nonce_hex));
    assert.equal(wrapped, w.wrapped);
    assert.equal(wrapped.length, 98);
    assert.equal(toHex(unwrapVaultKey(hex(w.kek_hex), w.wrapped)), w.vault_key_hex);
  });

  test('an entry secret seals to the reference blob, opens only for its own device ID and key', () => {
    const e = vectors.entry;
    const key = hex(e.vault_key_hex);
    assert.equal(sealEntrySecret(key, e.device_id, e.secret, hex(e.nonce_hex)), e.blob);
    assert.deepEqual(openEntrySecret(key, e.device_id, e.blob), e.secret);
    assert.throws(() => openEntrySecret(key, '987654321', e.blob));
    const wrong = hex(e.vault_key_hex); wrong[0] ^= 1;
    assert.throws(() => openEntrySecret(wrong, e.device_id, e.blob));
  });

  test('every altered byte of a blob fails the open', () => {
    const w = vectors.wrap;
    const bytes = b64urlDecode(w.wrapped);
    for (let i = 0; i < bytes.length; i++) {
      const changed = Uint8Array.from(bytes); changed[i] ^= 0x01;
      assert.throws(() => unwrapVaultKey(hex(w.kek_hex), b64urlEncode(changed)), undefined, `byte ${i}`);
    }
  });

  test('refusals with a sound tag are "bad_format"', () => {
    for (const c of vectors.bad_format) {
      const key = hex(c.key_hex);
      const run = c.op === 'unwrap' ? () => unwrapVaultKey(key, c.blob) : () => openBlob(key, c.blob, c.aad);
      assert.throws(run, { message: 'bad_format' }, c.name);
    }
  });

  test('a 41-byte blob opens to the empty plaintext', () => {
    const c = vectors.empty;
    assert.equal(b64urlDecode(c.blob).length, 41);
    assert.equal(openBlob(hex(c.key_hex), c.blob, c.aad).length, 0);
  });
});

describe('vault behaviour', () => {
  test('two seals of one plaintext differ and both open', () => {
    const key = Uint8Array.from({ length: 32 }, (_, i) => i);
    const a = sealEntrySecret(key, '123456789', { password: 'x' });
    const b = sealEntrySecret(key, '123456789', { password: 'x' });
    assert.notEqual(a, b);
    assert.deepEqual(openEntrySecret(key, '123456789', a), { password: 'x' });
    assert.deepEqual(openEntrySecret(key, '123456789', b), { password: 'x' });
    assert.deepEqual(openEntrySecret(key, '123456789', sealEntrySecret(key, '123456789', { quality: 'speed' })), { quality: 'speed' });
  });

  test('a new kdf has our parameters and 16 fresh salt bytes', () => {
    const a = newKdf();
    const b = newKdf();
    assert.deepEqual({ ...a, salt: undefined }, { alg: 'argon2id', m: 65536, t: 3, p: 1, salt: undefined });
    assert.equal(b64urlDecode(a.salt).length, 16);
    assert.notEqual(a.salt, b.salt);
  });

  test('kdf parameters outside the bounds are refused as plain errors of their own kind', async () => {
    const salt = 'AAECAwQFBgcICQoLDA0ODw';
    const cases = [
      ['m below', { m: 65535, t: 3, p: 1, salt }],
      ['m hostile small', { m: 8, t: 1, p: 1, salt }],
      ['m above', { m: 262145, t: 3, p: 1, salt }],
      ['m gigabytes', { m: 4194304, t: 3, p: 1, salt }],
      ['t below', { m: 65536, t: 2, p: 1, salt }],
      ['t above', { m: 65536, t: 11, p: 1, salt }],
      ['p below', { m: 65536, t: 3, p: 0, salt }],
      ['p above', { m: 65536, t: 3, p: 5, salt }],
      ['m not a number', { m: '65536', t: 3, p: 1, salt }],
      ['t fractional', { m: 65536, t: 3.5, p: 1, salt }],
      ['salt of 15 bytes', { m: 65536, t: 3, p: 1, salt: 'AAECAwQFBgcICQoLDA0O' }],
      ['salt of 17 bytes', { m: 65536, t: 3, p: 1, salt: 'AAECAwQFBgcICQoLDA0ODxA' }],
      ['salt unreadable', { m: 65536, t: 3, p: 1, salt: '!!!!' }],
      ['no kdf', null],
    ];
    for (const [name, kdf] of cases) {
      await assert.rejects(deriveKeys('long enough password', kdf), (e) => e instanceof KdfError && !String(e.message).startsWith('err.'), name);
    }
    await assert.rejects(deriveKeys('', { m: 65536, t: 3, p: 1, salt }));
  });
});

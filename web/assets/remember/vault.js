// The vault: account keys and sealed address-book secrets.
//
// The account password never leaves this computer. Argon2id turns it into a
// master key; HKDF splits that into the auth key (the only password-derived
// value the service sees) and a key-encryption key that wraps the random
// vault key. Every ciphertext is one blob: version 1, a 24-byte nonce, then
// the XChaCha20-Poly1305 ciphertext with its tag, as unpadded base64url.
import { argon2idAsync } from '@noble/hashes/argon2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { randomBytes } from '@noble/hashes/utils.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';
import { canonicalBase64url, decodeBase64url, encodeBase64url } from '../base64.js';

export const AUTH_LABEL = 'vxr-auth-v1';
export const KEK_LABEL = 'vxr-vault-kek-v1';
export const VAULT_KEY_AAD = 'vxr-vault-key-v1';
export const ENTRY_AAD = 'vxr-vault-entry-v1';
export const BLOB_VERSION = 1;
const NONCE_LEN = 24;
const TAG_LEN = 16;
const MIN_BLOB = 1 + NONCE_LEN + TAG_LEN;

export const DEFAULT_KDF = Object.freeze({ alg: 'argon2id', m: 65536, t: 3, p: 1 });
// The kdf object comes from an unauthenticated answer: parameters far below
// ours would hand out a cheap-to-guess auth key, far above would exhaust the page.
export const KDF_BOUNDS = Object.freeze({ m: [65536, 262144], t: [3, 10], p: [1, 4], saltLen: 16 });

/** Unpadded base64url text of the bytes. */
export const b64urlEncode = encodeBase64url;

/**
 * The bytes of a base64url text the service hands back, read as RFC 4648
 * allows: trailing "=" optional and the unused low bits of the last
 * character ignored (stored salts carry such bits). Any other character, or
 * a length no encoder writes, is refused as "bad_format".
 */
export function b64urlDecode(text) {
  try {
    return decodeBase64url(canonicalBase64url(text));
  } catch {
    throw new Error('bad_format');
  }
}

function utf8(text) {
  return new TextEncoder().encode(String(text));
}

function inRange(v, [lo, hi]) {
  return Number.isInteger(v) && v >= lo && v <= hi;
}

/** A new kdf object for a registration: our parameters and 16 fresh salt bytes. */
export function newKdf() {
  return { ...DEFAULT_KDF, salt: b64urlEncode(randomBytes(16)) };
}

/**
 * A kdf object refused: its message says what was wrong with it (for the
 * log); a page shows "err.kdf".
 */
export class KdfError extends Error {
  constructor(message) {
    super(message);
    this.name = 'KdfError';
  }
}

/** The salt bytes of a kdf object whose parameters are within our bounds; throws a KdfError otherwise. */
export function checkKdf(kdf) {
  if (!kdf || typeof kdf !== 'object') throw new KdfError('kdf parameters missing');
  const { m, t, p } = kdf;
  if (!inRange(m, KDF_BOUNDS.m) || !inRange(t, KDF_BOUNDS.t) || !inRange(p, KDF_BOUNDS.p)) {
    throw new KdfError(`kdf parameters out of bounds (m=${m}, t=${t}, p=${p})`);
  }
  let salt;
  try {
    salt = b64urlDecode(kdf.salt);
  } catch {
    throw new KdfError('kdf salt unreadable');
  }
  if (salt.length !== KDF_BOUNDS.saltLen) throw new KdfError(`kdf salt of ${salt.length} bytes`);
  return salt;
}

/**
 * The auth key (base64url) and the key-encryption key (32 bytes, named
 * vaultKey) of a password under a kdf object. The caller overwrites
 * vaultKey once it has unwrapped or wrapped with it.
 */
export async function deriveKeys(password, kdf) {
  const salt = checkKdf(kdf);
  const pw = utf8(String(password ?? '').normalize('NFC'));
  if (pw.length === 0) throw new Error('empty password');
  const master = await argon2idAsync(pw, salt, { m: kdf.m, t: kdf.t, p: kdf.p, dkLen: 32, version: 0x13 });
  try {
    const auth = hkdf(sha256, master, undefined, utf8(AUTH_LABEL), 32);
    const authKey = b64urlEncode(auth);
    auth.fill(0);
    return { authKey, vaultKey: hkdf(sha256, master, undefined, utf8(KEK_LABEL), 32) };
  } finally {
    master.fill(0);
    pw.fill(0);
  }
}

export function sealBlob(key, plaintext, aad, nonce = randomBytes(NONCE_LEN)) {
  const sealed = xchacha20poly1305(key, nonce, utf8(aad)).encrypt(plaintext);
  const blob = new Uint8Array(1 + NONCE_LEN + sealed.length);
  blob[0] = BLOB_VERSION;
  blob.set(nonce, 1);
  blob.set(sealed, 1 + NONCE_LEN);
  return b64urlEncode(blob);
}

export function openBlob(key, text, aad) {
  const blob = b64urlDecode(text);
  if (blob.length < MIN_BLOB || blob[0] !== BLOB_VERSION) throw new Error('bad_format');
  const nonce = blob.subarray(1, 1 + NONCE_LEN);
  return xchacha20poly1305(key, nonce, utf8(aad)).decrypt(blob.subarray(1 + NONCE_LEN));
}

export function wrapVaultKey(kek, vaultKey, nonce) {
  return sealBlob(kek, vaultKey, VAULT_KEY_AAD, nonce);
}

export function unwrapVaultKey(kek, wrapped) {
  const key = openBlob(kek, wrapped, VAULT_KEY_AAD);
  if (key.length !== 32) {
    key.fill(0);
    throw new Error('bad_format');
  }
  return key;
}

function entryAad(deviceId) {
  return `${ENTRY_AAD}:${deviceId}`;
}

/** The sealed {password, quality} of one computer, bound to its device ID. */
export function sealEntrySecret(vaultKey, deviceId, secret, nonce) {
  const value = {};
  if (secret?.password !== undefined && secret?.password !== null) value.password = secret.password;
  if (secret?.quality !== undefined && secret?.quality !== null) value.quality = secret.quality;
  return sealBlob(vaultKey, utf8(JSON.stringify(value)), entryAad(deviceId), nonce);
}

export function openEntrySecret(vaultKey, deviceId, blob) {
  const plain = openBlob(vaultKey, blob, entryAad(deviceId));
  const value = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(plain));
  plain.fill(0);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new Error('bad_format');
  return value;
}

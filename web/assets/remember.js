// What the pages remember about other computers: the recent and favourite
// computers, dismissed suggestions, the default image quality and the names
// of remembered viewer passwords. Every window of the application shares
// this local storage, so a viewer window's write reaches the main window
// through the storage event.
import { HostBridge, isApp, invokeCommand } from './ui.js';
import { argon2idAsync } from '@noble/hashes/argon2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { randomBytes } from '@noble/hashes/utils.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';

export const RECENT_KEY = 'vxr.recent';
export const FAVORITES_KEY = 'vxr.favorites';
export const DISMISSED_KEY = 'vxr.suggestDismissed';
export const QUALITY_KEY = 'vxr.quality';
export const PW_NEVER_KEY = 'vxr.pwNever';
export const RECENT_MAX = 12;
export const STALE_MS = 720 * 3600 * 1000;

export const qualityModes = Object.freeze(['auto', 'best', 'balanced', 'speed']);
export const defaultQualityRequest = Object.freeze({ mode: 'auto', maxFps: null, maxKbps: null, scale: null });
export const qualityLimits = Object.freeze({
  fps: Object.freeze({ min: 5, max: 60, step: 5 }),
  kbps: Object.freeze({ min: 300, max: 20000, step: 100 }),
  scale: Object.freeze({ min: 0.25, max: 1, step: 0.05 }),
});

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readArray(key) {
  let value;
  try {
    value = JSON.parse(storage()?.getItem(key) ?? '[]');
  } catch {
    return [];
  }
  return Array.isArray(value) ? value : [];
}

function readEntries(key) {
  return readArray(key).filter((e) => e !== null && typeof e === 'object' && !Array.isArray(e) && typeof e.id === 'string');
}

// Writes of the two computer lists are not guarded: a full storage reaches the caller.
function writeEntries(key, list) {
  const ls = storage();
  if (!ls) throw new Error('storage unavailable');
  ls.setItem(key, JSON.stringify(list));
}

function appendQuietly(key, target) {
  try {
    const list = readArray(key).filter((t) => typeof t === 'string');
    if (list.includes(target)) return;
    list.push(target);
    storage()?.setItem(key, JSON.stringify(list));
  } catch {
    // a preference that could not be stored is asked again next time
  }
}

export function recentList() {
  return readEntries(RECENT_KEY);
}

export function addRecent(target, now = Date.now()) {
  const list = recentList().filter((e) => e.id !== target);
  list.unshift({ id: target, at: now });
  writeEntries(RECENT_KEY, list.slice(0, RECENT_MAX));
}

export function removeRecent(target) {
  writeEntries(RECENT_KEY, recentList().filter((e) => e.id !== target));
}

export function favoriteList() {
  return readEntries(FAVORITES_KEY);
}

export function isFavorite(target) {
  return favoriteList().some((e) => e.id === target);
}

export function toggleFavorite(target, now = Date.now()) {
  const list = favoriteList();
  if (list.some((e) => e.id === target)) writeEntries(FAVORITES_KEY, list.filter((e) => e.id !== target));
  else writeEntries(FAVORITES_KEY, [...list, { id: target, at: now }]);
}

export function setFavoriteLabel(target, text) {
  const label = String(text ?? '').trim();
  writeEntries(FAVORITES_KEY, favoriteList().map((e) => {
    if (e.id !== target) return e;
    const { label: _old, ...rest } = e;
    return label ? { ...rest, label } : rest;
  }));
}

export function replaceComputerId(oldTarget, newId) {
  for (const key of [RECENT_KEY, FAVORITES_KEY]) {
    const list = readEntries(key);
    const next = list.some((e) => e.id === newId)
      ? list.filter((e) => e.id !== oldTarget)
      : list.map((e) => (e.id === oldTarget ? { ...e, id: newId } : e));
    writeEntries(key, next);
  }
}

export function dismissedSuggestions() {
  return readArray(DISMISSED_KEY).filter((t) => typeof t === 'string');
}

export function dismissSuggestion(target) {
  appendQuietly(DISMISSED_KEY, target);
}

/**
 * Whether a recent entry is hidden from the home view: older than 720 hours
 * and not seen online within them either.
 */
export function isStaleRecent(entry, presence, now = Date.now()) {
  if (!(now - entry.at > STALE_MS)) return false;
  if (!presence || presence.online === null || presence.online === undefined) return true;
  if (presence.online) return false;
  return (presence.lastSeen ?? 0) * 1000 < now - STALE_MS;
}

export function isQualityMode(value) {
  return typeof value === 'string' && qualityModes.includes(value);
}

export function defaultQuality() {
  try {
    const stored = storage()?.getItem(QUALITY_KEY);
    return isQualityMode(stored) ? stored : 'auto';
  } catch {
    return 'auto';
  }
}

export function setDefaultQuality(mode) {
  try {
    storage()?.setItem(QUALITY_KEY, mode);
  } catch {
    // the default stays as it was
  }
}

const ALIAS_ESCAPES = { '.': 'd', '-': 'h', _: 'u', '@': 'a' };

/**
 * The keychain name of a target's remembered password: "pw_" and the nine
 * digits of an ID; for an alias every character outside A-Z, a-z, 0-9
 * written as "_" and a letter, so that office.pc@qv and office-pc@qv never
 * share a password.
 */
export function passwordSecretName(target) {
  const t = String(target ?? '');
  if (/^[0-9]{9}$/.test(t)) return `pw_${t}`;
  let out = 'pw_';
  for (const ch of t) {
    if (/[A-Za-z0-9]/.test(ch)) out += ch;
    else out += `_${ALIAS_ESCAPES[ch] ?? 'x'}`;
  }
  return out;
}

export async function rememberedPassword(target) {
  try {
    const value = await HostBridge.secretGet(passwordSecretName(target));
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

export function isNeverRemember(target) {
  try {
    return readArray(PW_NEVER_KEY).includes(target);
  } catch {
    return false;
  }
}

export function neverRememberPassword(target) {
  appendQuietly(PW_NEVER_KEY, target);
}

// ---- requests to the account service ----

export const REQUEST_TIMEOUT_MS = 30000;
export const PRIMARY_API_BASE = 'https://api.remote.vexlin.example';
const API_KEY = 'vxr.api';

/** The base URL for presence and the alias calls: "vxr.api" unless unset or "memory". */
export function apiBase() {
  try {
    const v = storage()?.getItem(API_KEY);
    if (v && v !== 'memory') return v.replace(/\/+$/, '');
  } catch {
    // fall through to the built-in base
  }
  return PRIMARY_API_BASE;
}

/** A request that never reached an answer (refused, unreachable, no answer in time). */
export class TransportError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TransportError';
  }
}

function utf8ToBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function base64ToUtf8(b64) {
  const s = atob(b64 || '');
  const bytes = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

/**
 * One HTTP exchange: resolves with {status, body} (body as text) for every
 * answer, rejects with a TransportError when none came within 30 s.
 * Inside the application the native side makes the request; in a browser
 * fetch does.
 */
export async function apiRequest(method, url, { body = null, headers = {} } = {}) {
  if (isApp) {
    let r;
    try {
      r = await invokeCommand('http.fetch', {
        url, method, headers, timeout_ms: REQUEST_TIMEOUT_MS, body: body === null ? '' : utf8ToBase64(body),
      });
    } catch (e) {
      throw new TransportError(String(e?.message ?? e));
    }
    return { status: Number(r?.status) || 0, body: base64ToUtf8(r?.body) };
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = await fetch(url, { method, headers, body: body ?? undefined, signal: abort.signal });
    return { status: res.status, body: await res.text() };
  } catch (e) {
    throw new TransportError(String(e?.message ?? e));
  } finally {
    clearTimeout(timer);
  }
}

// ---- vault: account keys and sealed address-book secrets ----
//
// The account password never leaves this computer. Argon2id turns it into a
// master key; HKDF splits that into the auth key (the only password-derived
// value the service sees) and a key-encryption key that wraps the random
// vault key. Every ciphertext is one blob: version 1, a 24-byte nonce, then
// the XChaCha20-Poly1305 ciphertext with its tag, as unpadded base64url.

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

const B64URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const B64URL_INDEX = new Map([...B64URL].map((c, i) => [c, i]));

/** Unpadded base64url text of the bytes. */
export function b64urlEncode(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    const chars = Math.min(4, Math.ceil(((bytes.length - i) * 8) / 6));
    for (let k = 0; k < chars; k++) out += B64URL[(n >> (18 - 6 * k)) & 63];
  }
  return out;
}

/**
 * base64url as RFC 4648 reads it: trailing "=" optional, and the unused low
 * bits of the last character ignored (stored salts carry such bits). Any
 * other character, or a length no encoder writes, is refused.
 */
export function b64urlDecode(text) {
  const s = String(text ?? '').replace(/=+$/, '');
  if (s.length % 4 === 1) throw new Error('bad_format');
  const out = new Uint8Array(Math.floor((s.length * 6) / 8));
  let acc = 0;
  let bits = 0;
  let o = 0;
  for (const c of s) {
    const v = B64URL_INDEX.get(c);
    if (v === undefined) throw new Error('bad_format');
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (o < out.length) out[o++] = (acc >> bits) & 0xff;
    }
  }
  return out;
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

/** The salt bytes of a kdf object whose parameters are within our bounds; throws otherwise. */
export function checkKdf(kdf) {
  if (!kdf || typeof kdf !== 'object') throw new Error('kdf parameters missing');
  const { m, t, p } = kdf;
  if (!inRange(m, KDF_BOUNDS.m) || !inRange(t, KDF_BOUNDS.t) || !inRange(p, KDF_BOUNDS.p)) {
    throw new Error(`kdf parameters out of bounds (m=${m}, t=${t}, p=${p})`);
  }
  let salt;
  try {
    salt = b64urlDecode(kdf.salt);
  } catch {
    throw new Error('kdf salt unreadable');
  }
  if (salt.length !== KDF_BOUNDS.saltLen) throw new Error(`kdf salt of ${salt.length} bytes`);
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

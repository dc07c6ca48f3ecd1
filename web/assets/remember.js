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

/**
 * Remembers a viewer password in the keychain, and for a computer ID also in
 * the account's address book when the stored session is unlocked. Only a
 * failure to store the keychain copy fails the call.
 */
export async function rememberPassword(target, password) {
  await HostBridge.secretSet(passwordSecretName(target), password);
  await rememberPasswordInBook(target, password);
}

// ---- connection statistics of a viewer window ----

function reportEntries(report) {
  if (!report) return [];
  if (typeof report.values === 'function') return Array.from(report.values());
  if (Array.isArray(report)) return report;
  return Object.values(report);
}

function reportGet(report, entries, id) {
  if (id === undefined || id === null) return null;
  if (typeof report?.get === 'function') return report.get(id) ?? null;
  return entries.find((e) => e?.id === id) ?? null;
}

const numberOr = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const numberOrNull = (v) => numberOr(v, null);

/**
 * Turns successive WebRTC statistics reports into the figures of the network
 * indicator. Rates are taken between this report and the previous one.
 */
export class StatsSampler {
  constructor() {
    this.previous = null;
  }

  update(report, now = Date.now()) {
    const entries = reportEntries(report);
    const stream = entries.find((e) => e?.type === 'inbound-rtp' && (e.kind === 'video' || e.mediaType === 'video')) ?? null;
    const transport = entries.find((e) => e?.type === 'transport' && e.selectedCandidatePairId);
    let pair = transport ? reportGet(report, entries, transport.selectedCandidatePairId) : null;
    if (!pair) {
      pair = entries.find((e) => e?.type === 'candidate-pair'
        && (e.selected === true || (e.nominated === true && e.state === 'succeeded'))) ?? null;
    }
    const local = pair ? reportGet(report, entries, pair.localCandidateId) : null;
    const codec = stream ? reportGet(report, entries, stream.codecId) : null;
    const rtt = numberOrNull(pair?.currentRoundTripTime);
    const mime = typeof codec?.mimeType === 'string' ? codec.mimeType : null;
    const figures = {
      fps: null,
      mbps: null,
      width: numberOrNull(stream?.frameWidth),
      height: numberOrNull(stream?.frameHeight),
      rttMs: rtt === null ? null : Math.round(rtt * 1000),
      lossPct: null,
      decoder: typeof stream?.decoderImplementation === 'string' ? stream.decoderImplementation : null,
      codec: mime === null ? null : mime.replace(/^video\//i, ''),
      relay: local?.candidateType === 'relay',
      framesReceived: numberOrNull(stream?.framesReceived),
      framesDecoded: numberOrNull(stream?.framesDecoded),
    };
    if (!stream) return figures;
    const sample = {
      t: now,
      bytes: numberOr(stream.bytesReceived, 0),
      frames: numberOr(stream.framesDecoded, 0),
      lost: numberOr(stream.packetsLost, 0),
      recv: numberOr(stream.packetsReceived, 0),
    };
    const prev = this.previous;
    if (prev && now > prev.t) {
      const d = (now - prev.t) / 1000;
      figures.fps = Math.max(0, Math.round((sample.frames - prev.frames) / d));
      figures.mbps = Math.max(0, Math.round(((sample.bytes - prev.bytes) * 8) / d / 10000) / 100);
      const lost = sample.lost - prev.lost;
      const total = lost + (sample.recv - prev.recv);
      figures.lossPct = total > 0 ? Math.round((Math.max(0, lost) / total) * 1000) / 10 : 0;
    }
    if (figures.fps === null && typeof stream.framesPerSecond === 'number' && Number.isFinite(stream.framesPerSecond)) {
      figures.fps = Math.round(stream.framesPerSecond);
    }
    this.previous = sample;
    return figures;
  }
}

/** "good", "fair", "bad" or "unknown" for the figures of a `StatsSampler`. */
export function connectionGrade(figures) {
  const f = figures ?? {};
  const hasRtt = typeof f.rttMs === 'number';
  const hasFps = typeof f.fps === 'number';
  if (!hasRtt && !hasFps) return 'unknown';
  const rtt = hasRtt ? f.rttMs : 0;
  const loss = typeof f.lossPct === 'number' ? f.lossPct : 0;
  const fps = hasFps ? f.fps : 30;
  if (rtt > 250 || loss > 5 || fps < 8) return 'bad';
  if (rtt > 100 || loss > 1 || fps < 18) return 'fair';
  return 'good';
}

// ---- requests to the account service ----

export const REQUEST_TIMEOUT_MS = 30000;
export const PRIMARY_API_BASE = 'https://remote.vexlin.example/api';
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

// ---- account service client ----

export const FALLBACK_API_BASE = 'https://fallback.vexlin.example/remote/api';
export const ACCOUNT_SECRET = 'account';
export const TRUSTED_SECRET = 'trusted';

/** An account error; its code (also its message) is a text key, or the bare "totp_required". */
export class ApiError extends Error {
  constructor(code) {
    super(code);
    this.name = 'ApiError';
    this.code = code;
  }
}

const SERVICE_ERRORS = Object.freeze({
  invalid_credentials: 'err.bad_credentials',
  totp_required: 'totp_required',
  invalid_totp: 'err.totp',
  account_blocked: 'err.account_blocked',
  email_not_verified: 'err.email_not_verified',
  invalid_device_proof: 'err.device_proof',
  rate_limited: 'err.rate_limited',
  version_conflict: 'err.conflict',
  precondition_required: 'err.conflict',
  conflict: 'err.conflict',
  device_online: 'err.device_online',
  not_found: 'err.not_found',
  unauthorized: 'err.session_expired',
  invalid_token: 'err.session_expired',
  bad_request: 'err.unknown',
});

function trimBase(base) {
  return String(base).replace(/\/+$/, '');
}

const enc = encodeURIComponent;

function requireObject(value, what) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error(`the account service answered ${what} without the expected JSON`);
  }
  return value;
}

function requireArray(value, member) {
  const list = requireObject(value, member)[member];
  if (!Array.isArray(list)) throw new Error(`the account service answered without ${member}`);
  return list;
}

/** The HTTP client of the account service; one request per method. */
export class AccountApi {
  constructor(base = PRIMARY_API_BASE, { primary = PRIMARY_API_BASE, fallback = FALLBACK_API_BASE } = {}) {
    this.base = trimBase(base);
    this.primary = trimBase(primary);
    this.fallback = trimBase(fallback);
  }

  async request(method, path, { body, token, headers = {} } = {}) {
    const h = {};
    if (body !== undefined) h['content-type'] = 'application/json';
    if (token) h.authorization = `Bearer ${token}`;
    Object.assign(h, headers);
    const text = body === undefined ? null : JSON.stringify(body);
    let answer;
    try {
      answer = await apiRequest(method, this.base + path, { body: text, headers: h });
    } catch (e) {
      if (!(e instanceof TransportError)) throw e;
      if (this.base !== this.primary) throw new ApiError('err.network');
      try {
        answer = await apiRequest(method, this.fallback + path, { body: text, headers: h });
      } catch (e2) {
        if (e2 instanceof TransportError) throw new ApiError('err.network');
        throw e2;
      }
    }
    if (answer.status === 204) return null;
    let parsed = null;
    let parses = false;
    try {
      parsed = JSON.parse(answer.body);
      parses = true;
    } catch {
      parsed = null;
    }
    if (answer.status >= 200 && answer.status < 300) return parsed;
    const code = parses && typeof parsed?.error === 'string' ? parsed.error : '';
    const mapped = Object.hasOwn(SERVICE_ERRORS, code) ? SERVICE_ERRORS[code] : null;
    if (mapped) throw new ApiError(mapped);
    if (!parses && (answer.status === 404 || answer.status >= 500)) throw new ApiError('err.api_unavailable');
    throw new ApiError('err.unknown');
  }

  async prelogin(email) {
    return requireObject(await this.request('POST', '/auth/prelogin', { body: { email } }), 'prelogin').kdf;
  }

  async register(email, authKey, kdf, wrapped) {
    await this.request('POST', '/auth/register', { body: { email, auth_key: authKey, kdf, vault_key_wrapped: wrapped } });
  }

  async login(email, authKey, options = {}) {
    const body = { email, auth_key: authKey };
    if (options.totp) body.totp = options.totp;
    if (options.deviceName) body.device_name = options.deviceName;
    if (options.deviceId) body.device_id = options.deviceId;
    if (options.rememberDevice) body.remember_device = true;
    if (options.trustedToken) body.trusted_device_token = options.trustedToken;
    const r = requireObject(await this.request('POST', '/auth/login', { body }), 'login');
    if (typeof r.token !== 'string' || !r.token) throw new Error('the account service answered login without a token');
    requireObject(r.account, 'login');
    return r;
  }

  async trustedDevices(token) {
    return requireArray(await this.request('GET', '/account/trusted-devices', { token }), 'trusted_devices');
  }

  async revokeTrusted(token, id) {
    await this.request('DELETE', `/account/trusted-devices/${enc(id)}`, { token });
  }

  async logout(token) {
    try {
      await this.request('POST', '/auth/logout', { token });
    } catch {
      // the session is forgotten here either way
    }
  }

  async account(token) {
    return requireObject(await this.request('GET', '/account', { token }), 'account');
  }

  async totpSetup(token, authKey) {
    return requireObject(await this.request('POST', '/account/2fa/setup', { token, body: { auth_key: authKey } }), '2fa setup');
  }

  async totpEnable(token, code) {
    await this.request('POST', '/account/2fa/enable', { token, body: { code } });
  }

  async totpDisable(token, authKey, code) {
    await this.request('POST', '/account/2fa/disable', { token, body: { auth_key: authKey, totp: code } });
  }

  async devices(token) {
    return requireArray(await this.request('GET', '/devices', { token }), 'devices');
  }

  async addDevice(token, deviceId, deviceKey) {
    await this.request('POST', '/devices', { token, body: { device_id: deviceId, device_key: deviceKey } });
  }

  async removeDevice(token, deviceId) {
    await this.request('DELETE', `/devices/${enc(deviceId)}`, { token });
  }

  async reclaimDevice(token, oldId, currentId, deviceKey) {
    return this.request('POST', `/devices/${enc(oldId)}/reclaim`, { token, body: { temp_id: currentId, device_key: deviceKey } });
  }

  async entries(token) {
    return requireArray(await this.request('GET', '/addressbook', { token }), 'entries').filter((e) => e?.deleted !== true);
  }

  async createEntry(token, entry) {
    return this.request('POST', '/addressbook', { token, body: entry });
  }

  async updateEntry(token, id, version, entry) {
    const { id: _id, ...body } = entry;
    return this.request('PUT', `/addressbook/${enc(id)}`, { token, body, headers: { 'if-match': `"${version}"` } });
  }

  async deleteEntry(token, id) {
    await this.request('DELETE', `/addressbook/${enc(id)}`, { token });
  }
}

// The in-page stand-in for the account service, for trying the pages in a
// plain browser. Its fixed code, secret and salt exist only here.
const MEMORY_CODE = '482915';
const MEMORY_TOTP_SECRET = 'QMRN4TLXW6ZUVAKF';
const MEMORY_SALT = 'Tq3vXw8LpN2rKd6yHs0mBe';
const PRODUCT_NAME = 'Vexlin Remote';
const DAY_S = 86400;

const nowS = () => Math.floor(Date.now() / 1000);
const uuid = () => globalThis.crypto.randomUUID();
const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

export class MemoryAccountApi {
  constructor() {
    this.users = new Map();
    this.tokens = new Map();
    this.trusted = new Map();
  }

  user(token) {
    const email = this.tokens.get(token);
    const u = email ? this.users.get(email) : null;
    if (!u) throw new ApiError('err.session_expired');
    return u;
  }

  async prelogin(email) {
    const u = this.users.get(normalizeEmail(email));
    return clone(u ? u.account.kdf : { ...DEFAULT_KDF, salt: MEMORY_SALT });
  }

  async register(email, authKey, kdf, wrapped) {
    const key = normalizeEmail(email);
    if (this.users.has(key)) return;
    this.users.set(key, {
      authKey,
      account: { email: key, totp_enabled: false, kdf: clone(kdf), vault_key_wrapped: wrapped },
      devices: [],
      entries: new Map(),
    });
  }

  async login(email, authKey, options = {}) {
    const key = normalizeEmail(email);
    const u = this.users.get(key);
    if (!u || u.authKey !== authKey) throw new ApiError('err.bad_credentials');
    const extra = {};
    const t = options.trustedToken ? this.trusted.get(options.trustedToken) : null;
    if (u.account.totp_enabled && !(t && t.email === key)) {
      if (!options.totp) throw new ApiError('totp_required');
      if (options.totp !== MEMORY_CODE) throw new ApiError('err.totp');
      if (options.rememberDevice) {
        const token = `vxt_${uuid()}`;
        const now = nowS();
        const record = { id: uuid(), name: options.deviceName ?? '', created_at: now, last_used: now, expires_at: now + 30 * DAY_S };
        this.trusted.set(token, { email: key, record });
        extra.trusted_device_token = token;
        extra.trusted_device_expires_at = record.expires_at;
      }
    }
    const token = `vxs_${uuid()}`;
    this.tokens.set(token, key);
    return { token, account: clone(u.account), ...extra };
  }

  async trustedDevices(token) {
    const email = this.user(token).account.email;
    return [...this.trusted.values()].filter((t) => t.email === email).map((t) => clone(t.record));
  }

  async revokeTrusted(token, id) {
    const email = this.user(token).account.email;
    const hit = [...this.trusted.entries()].find(([, t]) => t.email === email && t.record.id === id);
    if (!hit) throw new ApiError('err.not_found');
    this.trusted.delete(hit[0]);
  }

  async logout(token) {
    this.tokens.delete(token);
  }

  async account(token) {
    return clone(this.user(token).account);
  }

  async totpSetup(token, authKey) {
    const u = this.user(token);
    if (u.authKey !== authKey) throw new ApiError('err.bad_credentials');
    const label = `${enc(PRODUCT_NAME)}:${enc(u.account.email)}`;
    return {
      secret: MEMORY_TOTP_SECRET,
      otpauth_uri: `otpauth://totp/${label}?secret=${MEMORY_TOTP_SECRET}&issuer=${enc(PRODUCT_NAME)}`,
    };
  }

  async totpEnable(token, code) {
    const u = this.user(token);
    if (code !== MEMORY_CODE) throw new ApiError('err.totp');
    u.account.totp_enabled = true;
  }

  async totpDisable(token, authKey, code) {
    const u = this.user(token);
    if (u.authKey !== authKey) throw new ApiError('err.bad_credentials');
    if (code !== MEMORY_CODE) throw new ApiError('err.totp');
    u.account.totp_enabled = false;
  }

  async devices(token) {
    return clone(this.user(token).devices);
  }

  async addDevice(token, deviceId) {
    const u = this.user(token);
    if (!u.devices.some((d) => d.id === deviceId)) u.devices.push({ id: deviceId, name: '', os: 'macos', online: true });
  }

  async removeDevice(token, deviceId) {
    const u = this.user(token);
    u.devices = u.devices.filter((d) => d.id !== deviceId);
  }

  async reclaimDevice(token, oldId, currentId) {
    const u = this.user(token);
    const old = u.devices.find((d) => d.id === oldId);
    if (!old) throw new ApiError('err.not_found');
    if (old.online) throw new ApiError('err.device_online');
    u.devices = u.devices.filter((d) => d.id !== currentId);
    old.online = true;
    return { id: oldId };
  }

  async entries(token) {
    return [...this.user(token).entries.values()].map(clone);
  }

  async createEntry(token, entry) {
    const u = this.user(token);
    const stored = { ...clone(entry), id: entry.id ?? uuid(), version: 1, deleted: false };
    u.entries.set(stored.id, stored);
    return clone(stored);
  }

  async updateEntry(token, id, version, entry) {
    const u = this.user(token);
    const old = u.entries.get(id);
    if (!old) throw new ApiError('err.not_found');
    if (old.version !== version) throw new ApiError('err.conflict');
    const { id: _id, ...body } = clone(entry);
    const stored = { ...old, ...body, id, version: old.version + 1 };
    u.entries.set(id, stored);
    return clone(stored);
  }

  async deleteEntry(token, id) {
    const u = this.user(token);
    if (!u.entries.delete(id)) throw new ApiError('err.not_found');
  }
}

export function normalizeEmail(text) {
  return String(text ?? '').trim().toLowerCase();
}

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function keychainStore(name) {
  return {
    get: () => HostBridge.secretGet(name),
    set: (value) => HostBridge.secretSet(name, value),
    del: () => HostBridge.secretDel(name),
  };
}

async function readJsonSecret(store) {
  try {
    const text = await store.get();
    if (typeof text !== 'string' || !text) return null;
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function wipe(bytes) {
  if (bytes instanceof Uint8Array) bytes.fill(0);
}

/** Sort key of an address-book entry: its alias, or its device ID. */
function entryDisplayKey(e) {
  return e.alias || e.device_id || '';
}

/** The account of one page: its token, its keys while unlocked, and the requests made with them. */
export class AccountSession {
  constructor(api, { store = keychainStore(ACCOUNT_SECRET), trustedStore = keychainStore(TRUSTED_SECRET) } = {}) {
    this.api = api;
    this.store = store;
    this.trustedStore = trustedStore;
    this.s = null;
    this.authKey = null;
    this.dataKey = null;
    this.user = null;
    this.deviceName = '';
    this.deviceId = null;
  }

  get signedIn() { return this.s !== null; }

  get email() { return this.s?.email ?? ''; }

  get token() {
    if (!this.s) throw new ApiError('err.session_expired');
    return this.s.token;
  }

  get unlocked() { return this.dataKey !== null && this.authKey !== null; }

  get key() {
    if (this.authKey === null) throw new ApiError('err.vault_locked');
    return this.authKey;
  }

  async restore() {
    const v = await readJsonSecret(this.store);
    if (!v || typeof v.token !== 'string' || !v.token) return;
    this.s = { token: v.token, email: typeof v.email === 'string' ? v.email : '' };
    if (typeof v.dataKey === 'string' && typeof v.authKey === 'string') {
      try {
        const key = b64urlDecode(v.dataKey);
        if (key.length === 32) {
          this.dataKey = key;
          this.authKey = v.authKey;
        }
      } catch {
        // a damaged stored key leaves the session locked
      }
    }
  }

  async persist() {
    if (!this.s) return;
    const value = { token: this.s.token, email: this.s.email };
    if (this.unlocked) {
      value.dataKey = b64urlEncode(this.dataKey);
      value.authKey = this.authKey;
    }
    await this.store.set(JSON.stringify(value));
  }

  forget() {
    this.s = null;
    this.user = null;
    this.authKey = null;
    wipe(this.dataKey);
    this.dataKey = null;
    Promise.resolve().then(() => this.store.del()).catch(() => {});
  }

  async call(operation) {
    try {
      return await operation(this.token);
    } catch (e) {
      if (e instanceof ApiError && e.code === 'err.session_expired') this.forget();
      throw e;
    }
  }

  async register(email, password) {
    const address = normalizeEmail(email);
    if (!EMAIL_PATTERN.test(address)) throw new ApiError('err.email');
    if (String(password ?? '').length < 10) throw new ApiError('err.password_weak');
    const kdf = newKdf();
    const { authKey, vaultKey: kek } = await deriveKeys(password, kdf);
    const vaultKey = randomBytes(32);
    let wrapped;
    try {
      wrapped = wrapVaultKey(kek, vaultKey);
    } finally {
      wipe(kek);
      wipe(vaultKey);
    }
    await this.api.register(address, authKey, kdf, wrapped);
    try {
      await this.login(address, password, '', false);
    } catch (e) {
      if (e instanceof ApiError && e.code === 'err.bad_credentials') throw new ApiError('err.register_login');
      throw e;
    }
  }

  async trustedTokens() {
    return (await readJsonSecret(this.trustedStore)) ?? {};
  }

  async writeTrusted(map) {
    try {
      await this.trustedStore.set(JSON.stringify(map));
    } catch {
      // without it the next sign-in asks for the code again
    }
  }

  async login(email, password, code = '', remember = true) {
    const address = normalizeEmail(email);
    if (!EMAIL_PATTERN.test(address)) throw new ApiError('err.email');
    const kdf = await this.api.prelogin(address);
    const { authKey, vaultKey: kek } = await deriveKeys(password, kdf);
    try {
      const trusted = await this.trustedTokens();
      const trustedToken = typeof trusted[address] === 'string' ? trusted[address] : '';
      const totp = String(code ?? '').trim();
      let answer;
      try {
        answer = await this.api.login(address, authKey, {
          totp,
          rememberDevice: Boolean(totp) && remember,
          deviceName: this.deviceName,
          deviceId: this.deviceId,
          trustedToken,
        });
      } catch (e) {
        if (e instanceof ApiError && e.code === 'totp_required' && trustedToken) {
          delete trusted[address];
          await this.writeTrusted(trusted);
        }
        throw e;
      }
      if (typeof answer.trusted_device_token === 'string' && answer.trusted_device_token) {
        await this.writeTrusted({ ...(await this.trustedTokens()), [address]: answer.trusted_device_token });
      }
      this.s = { token: answer.token, email: address };
      this.user = answer.account;
      this.authKey = authKey;
      wipe(this.dataKey);
      this.dataKey = null;
      let failure = null;
      try {
        this.dataKey = unwrapVaultKey(kek, answer.account.vault_key_wrapped);
      } catch {
        failure = new ApiError('err.vault');
      }
      await this.persist();
      if (failure) throw failure;
    } finally {
      wipe(kek);
    }
  }

  async unlock(password) {
    const user = await this.call((t) => this.api.account(t));
    const { authKey, vaultKey: kek } = await deriveKeys(password, user.kdf);
    let key;
    try {
      key = unwrapVaultKey(kek, user.vault_key_wrapped);
    } catch {
      throw new ApiError('err.vault');
    } finally {
      wipe(kek);
    }
    wipe(this.dataKey);
    this.dataKey = key;
    this.authKey = authKey;
    this.user = user;
    try {
      await this.persist();
    } catch {
      throw new ApiError('err.vault');
    }
  }

  async refresh() {
    if (!this.signedIn) return null;
    this.user = await this.call((t) => this.api.account(t));
    return this.user;
  }

  async logout() {
    if (this.signedIn) await this.api.logout(this.s.token).catch(() => {});
    this.forget();
  }

  // ---- address book ----

  async book() {
    const list = await this.call((t) => this.api.entries(t));
    const out = list.map((e) => {
      const entry = {
        id: e.id,
        version: e.version,
        device_id: e.device_id,
        alias: typeof e.alias === 'string' ? e.alias : '',
        tags: Array.isArray(e.tags) ? e.tags.filter((x) => typeof x === 'string') : [],
        notes: typeof e.notes === 'string' ? e.notes : '',
        blob: typeof e.vault_blob === 'string' ? e.vault_blob : null,
      };
      if (entry.blob && this.dataKey) {
        try {
          const secret = openEntrySecret(this.dataKey, entry.device_id, entry.blob);
          if (typeof secret.password === 'string') entry.password = secret.password;
          if (typeof secret.quality === 'string') entry.quality = secret.quality;
        } catch {
          entry.broken = true;
        }
      }
      return entry;
    });
    return out.sort((a, b) => entryDisplayKey(a).localeCompare(entryDisplayKey(b)));
  }

  async saveEntry(entry, keepBlob = false) {
    let blob = null;
    if (keepBlob) {
      blob = entry.blob ?? null;
    } else if (entry.password || entry.quality) {
      if (!this.dataKey) throw new ApiError('err.vault_locked');
      const secret = {};
      if (entry.password) secret.password = entry.password;
      if (entry.quality) secret.quality = entry.quality;
      blob = sealEntrySecret(this.dataKey, entry.device_id, secret);
    }
    const body = {
      device_id: entry.device_id, alias: entry.alias ?? '', tags: entry.tags ?? [], notes: entry.notes ?? '', vault_blob: blob,
    };
    if (entry.id && entry.version !== undefined && entry.version !== null) {
      return this.call((t) => this.api.updateEntry(t, entry.id, entry.version, body));
    }
    return this.call((t) => this.api.createEntry(t, body));
  }

  async deleteEntry(id) {
    return this.call((t) => this.api.deleteEntry(t, id));
  }
}

function storedApiChoice() {
  try {
    return storage()?.getItem(API_KEY) ?? '';
  } catch {
    return '';
  }
}

/**
 * A signed-out account session over the service "vxr.api" names. The
 * in-page test service is for a plain browser only: inside the application
 * "memory" counts as unset.
 */
export function createAccountSession({ inApp = isApp } = {}) {
  const choice = storedApiChoice();
  if (choice === 'memory' && !inApp) return new AccountSession(new MemoryAccountApi());
  if (choice && choice !== 'memory') return new AccountSession(new AccountApi(choice));
  return new AccountSession(new AccountApi(PRIMARY_API_BASE));
}

/**
 * The account side of remembering a viewer password: for a 9-digit ID and an
 * unlocked stored session, the address-book entry of that computer gets the
 * new password (its quality kept), or a new entry is made. Any failure here
 * (locked, offline, a version conflict) leaves only the keychain copy.
 */
export async function rememberPasswordInBook(target, password, makeSession = createAccountSession) {
  if (!/^[0-9]{9}$/.test(String(target ?? ''))) return false;
  let session = null;
  try {
    session = makeSession();
    await session.restore();
    if (!session.signedIn || !session.unlocked) return false;
    const entry = (await session.book()).find((e) => e.device_id === target);
    if (entry) await session.saveEntry({ ...entry, password });
    else await session.saveEntry({ device_id: target, alias: '', tags: [], notes: '', password });
    return true;
  } catch {
    return false;
  } finally {
    // this session's copy of the vault key is not needed any more
    wipe(session?.dataKey);
  }
}

// The page's cryptography: the DTLS fingerprint list of an SDP, the SDP
// attestation (sign and check) and the viewer's half of the password exchange
// for pages running in a plain browser. Pure JavaScript on @noble (no
// WebAssembly, so the pages' content-security policy holds).
//
// Texts, labels and encodings are those of the host: base64url without
// padding, refused on input when padded or non-canonical.
import { ed25519 } from '@noble/curves/ed25519';
import { sha256 } from '@noble/hashes/sha2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { argon2dAsync, argon2iAsync, argon2idAsync } from '@noble/hashes/argon2.js';
import { utf8ToBytes } from '@noble/hashes/utils.js';
import * as spake2 from './spake2.js';
import { decodeBase64url, encodeBase64url } from './base64.js';

// Fixed texts shared with every host; changing one breaks every peer.
export const DTLS_LABEL = 'vxr-dtls-attest-v1';
export const PAKE_LABEL = 'vxr-pake-confirm-v1';
export const VIEWER_ID_PREFIX = 'vxr-viewer';
export const HOST_ID_PREFIX = 'vxr-host';

// ---- base64url ----

// The host's spelling: unpadded, read strictly ("base64url: invalid encoding").
export const b64urlEncode = encodeBase64url;
export const b64urlDecode = decodeBase64url;

// ---- fingerprint list ----

// Unicode White_Space, as the host trims (String.prototype.trim differs: it
// strips U+FEFF and keeps U+0085).
const WS = '\\t\\n\\v\\f\\r \\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000';
const TRIM = new RegExp(`^[${WS}]+|[${WS}]+$`, 'g');
const trim = (s) => s.replace(TRIM, '');
const asciiLower = (s) => s.replace(/[A-Z]+/g, (c) => c.toLowerCase());
const asciiUpper = (s) => s.replace(/[a-z]+/g, (c) => c.toUpperCase());

// Byte order of the UTF-8 forms, which is code-point order (JS compares
// UTF-16 units, which differs above U+FFFF).
function compareCodePoints(a, b) {
  const ia = a[Symbol.iterator](), ib = b[Symbol.iterator]();
  for (;;) {
    const ca = ia.next(), cb = ib.next();
    if (ca.done || cb.done) return (ca.done ? 0 : 1) - (cb.done ? 0 : 1);
    const d = ca.value.codePointAt(0) - cb.value.codePointAt(0);
    if (d !== 0) return d;
  }
}

function normaliseEntry(value) {
  value = trim(value);
  const space = value.indexOf(' ');
  if (space < 0) return null;
  return `${asciiLower(value.slice(0, space))} ${asciiUpper(trim(value.slice(space + 1)))}`;
}

function joinSorted(entries) {
  return [...new Set(entries)].sort(compareCodePoints).join(',');
}

/** The normalised DTLS fingerprint list of an SDP ("" when it has none). */
export function fingerprints(sdp) {
  const prefix = 'a=fingerprint:';
  const entries = [];
  for (const raw of sdp.split('\n')) {
    const line = trim(raw);
    if (!line.startsWith(prefix)) continue;
    const e = normaliseEntry(line.slice(prefix.length));
    if (e !== null) entries.push(e);
  }
  return joinSorted(entries);
}

function normaliseList(list) {
  return joinSorted(list.split(',').map(normaliseEntry).filter((e) => e !== null));
}

// ---- SDP attestation ----

const attestationText = (session, role, fp) => utf8ToBytes(`${DTLS_LABEL}|${session}|${role}|${fp}`);

/** The attestation {fp, sig, v: 1} of `sdp` with the 32-byte Ed25519 seed. */
export function signSdp(seed, session, role, sdp) {
  const fp = fingerprints(sdp);
  const sig = ed25519.sign(attestationText(session, role, fp), seed);
  return { fp, sig: b64urlEncode(sig), v: 1 };
}

/** base64url of the public key of a 32-byte seed (43 characters). */
export function publicKeyText(seed) {
  return b64urlEncode(ed25519.getPublicKey(seed));
}

/**
 * Whether `attestation` proves `sdp` for the key text, session and role of the
 * sender. Same checks as the host: the SDP has fingerprints, the claimed fp
 * normalises to them, key and signature decode to 32 and 64 bytes and the
 * signature verifies over fp exactly as received.
 */
export function checkSdp(keyText, session, role, attestation, sdp) {
  if (attestation === null || typeof attestation !== 'object' || Array.isArray(attestation)) return false;
  const expected = fingerprints(sdp);
  const fp = attestation.fp;
  if (expected === '' || typeof fp !== 'string' || normaliseList(fp) !== expected) return false;
  try {
    const key = b64urlDecode(keyText);
    const sig = typeof attestation.sig === 'string' ? b64urlDecode(attestation.sig) : null;
    if (key.length !== 32 || sig === null || sig.length !== 64) return false;
    // libsodium, on the host, refuses small-order R as well as small-order keys.
    if (ed25519.Point.fromBytes(sig.subarray(0, 32), false).isSmallOrder()) return false;
    return ed25519.verify(sig, attestationText(session, role, fp), key, { zip215: false });
  } catch {
    return false;
  }
}

// ---- password exchange, viewer half ----

const LIMITS = { m: 262144, i: 16, p: 8, lenMin: 16, lenMax: 64 };
const ARGON2 = { argon2d: argon2dAsync, argon2i: argon2iAsync, argon2id: argon2idAsync };
// session → shared key of the exchange awaiting the host's confirmation
const pending = new Map();

const isU32 = (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff;
const own = (o, name) => (Object.prototype.hasOwnProperty.call(o, name) ? o[name] : undefined);

function tagBytes(key, role, session) {
  return hmac(sha256, key, utf8ToBytes(`${PAKE_LABEL}|${role}|${session}`));
}

function partyIds(viewerList, hostList) {
  return [utf8ToBytes(`${VIEWER_ID_PREFIX}|${viewerList}`), utf8ToBytes(`${HOST_ID_PREFIX}|${hostList}`)];
}

function equalConstantTime(a, b) {
  if (a.length !== b.length) return false;
  let d = 0;
  for (let i = 0; i < a.length; i++) d |= a[i] ^ b[i];
  return d === 0;
}

/**
 * The viewer's half of the password exchange. Resolves to the reply as JSON
 * text {"confirm","msg","t":"pake"} and keeps the shared key for
 * `pake_confirmed`; rejects with the host's texts for a bad offer ("unsupported
 * algorithm", "pake: brak <member>", "pake: parametry poza limitem", ...).
 * Asynchronous because Argon2 may take seconds; the page stays responsive.
 */
export async function pake_respond(session, password, offerJson, viewerFingerprints, hostFingerprints) {
  let offer;
  try {
    offer = JSON.parse(offerJson);
  } catch (e) {
    throw new Error(`pake: ${e.message}`);
  }
  if (offer === null || typeof offer !== 'object' || Array.isArray(offer)) offer = {};

  const alg = own(offer, 'alg');
  if (typeof alg !== 'string' || !Object.hasOwn(ARGON2, alg)) throw new Error('unsupported algorithm');
  const num = {};
  for (const name of ['m', 'i', 'p', 'len']) {
    num[name] = own(offer, name);
    if (!isU32(num[name])) throw new Error(`pake: brak ${name}`);
  }
  const { m, i, p, len } = num;
  if (m > LIMITS.m || i > LIMITS.i || p > LIMITS.p || len < LIMITS.lenMin || len > LIMITS.lenMax)
    throw new Error('pake: parametry poza limitem');
  const ver = own(offer, 'ver');
  if (!isU32(ver)) throw new Error('pake: brak ver');
  if (ver !== 0x10 && ver !== 0x13) throw new Error('invalid version');
  const text = (name) => (typeof own(offer, name) === 'string' ? own(offer, name) : '');
  const salt = b64urlDecode(text('salt'));
  const hostMsg = b64urlDecode(text('msg'));
  // The reference Argon2's checks and texts, in its order.
  if (m < 8 || m < 8 * p) throw new Error('Memory cost is too small');
  if (p < 1) throw new Error('Too few lanes');
  if (i < 1) throw new Error('Time cost is too small');
  if (salt.length < 8) throw new Error('Salt is too short');

  const secret = await ARGON2[alg](utf8ToBytes(password), salt, { t: i, m, p, dkLen: len, version: ver });
  const [idA, idB] = partyIds(viewerFingerprints, hostFingerprints);
  let side;
  try {
    side = spake2.start(spake2.SIDE_A, secret, idA, idB);
  } catch {
    throw new Error('pake: CorruptMessage');
  } finally {
    secret.fill(0);
  }
  const result = side.finish(hostMsg);
  if (result.error) throw new Error(`pake: ${result.error}`);
  pending.set(session, result.key);
  return JSON.stringify({
    confirm: b64urlEncode(tagBytes(result.key, 'viewer', session)),
    msg: b64urlEncode(side.message),
    t: 'pake',
  });
}

/**
 * True when `confirm` is the host's confirmation of this session's exchange.
 * The exchange is used up by the call, so a second call answers false.
 */
export function pake_confirmed(session, confirm) {
  const key = pending.get(session);
  if (key === undefined) return false;
  pending.delete(session);
  let ok = false;
  try {
    const received = b64urlDecode(confirm);
    ok = received.length === 32 && equalConstantTime(received, tagBytes(key, 'host', session));
  } catch {
    ok = false;
  }
  key.fill(0);
  return ok;
}

// SPAKE2 over the prime-order group of edwards25519, the core of the viewer's
// half of the password exchange (crypto.js). Side A is the viewer, side B the
// host; a message is the side byte ("A" or "B") and the compressed element.
// Must agree bit for bit with the host's implementation.
import { ed25519 } from '@noble/curves/ed25519';
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { randomBytes, hexToBytes, concatBytes, utf8ToBytes } from '@noble/hashes/utils.js';

const Point = ed25519.Point;
const L = ed25519.CURVE.n;

export const M = Point.fromHex(
  hexToBytes('15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312'));
export const N = Point.fromHex(
  hexToBytes('f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3'));

export const SIDE_A = 0x41;
export const SIDE_B = 0x42;

function bigEndianToBigInt(bytes) {
  let n = 0n;
  for (const b of bytes) n = (n << 8n) | BigInt(b);
  return n;
}

function littleEndianToBigInt(bytes) {
  let n = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(bytes[i]);
  return n;
}

/** w: HKDF-SHA-256 (empty salt, info "SPAKE2 pw", 48 bytes), big-endian, mod L. */
export function passwordScalar(password) {
  const okm = hkdf(sha256, password, undefined, utf8ToBytes('SPAKE2 pw'), 48);
  return bigEndianToBigInt(okm) % L;
}

/** A scalar from 64 random bytes, reduced mod L (read little-endian, as the host does). */
export function randomScalar() {
  return littleEndianToBigInt(randomBytes(64)) % L;
}

/** Compressed encoding of a scalar-times-point; throws on a zero scalar. */
function element(secret, w, blind) {
  return Point.BASE.multiply(secret).add(blind.multiply(w));
}

/**
 * Starts one side. `secret` (a bigint in [1, L)) may be fixed for reproducible
 * tests. Returns { message: Uint8Array(33), finish(peerMessage) } where finish
 * gives { key } or { error: "WrongLength" | "BadSide" | "CorruptMessage" }.
 */
export function start(side, password, idA, idB, secret = randomScalar()) {
  const w = passwordScalar(password);
  // Hashed now: the caller may wipe the password as soon as this returns.
  const transcriptStart = concatBytes(sha256(password), sha256(idA), sha256(idB));
  const own = element(secret, w, side === SIDE_A ? M : N);
  const ownBytes = own.toBytes();
  const message = concatBytes(new Uint8Array([side]), ownBytes);
  const peerSide = side === SIDE_A ? SIDE_B : SIDE_A;
  return {
    message,
    finish(peerMessage) {
      if (peerMessage.length !== 33) return { error: 'WrongLength' };
      if (peerMessage[0] !== peerSide) return { error: 'BadSide' };
      const theirBytes = peerMessage.subarray(1);
      let k;
      try {
        // Strict decoding; refuse points the host's group operations refuse:
        // small order, outside the prime-order subgroup, a zero result.
        const theirs = Point.fromBytes(theirBytes, false);
        if (theirs.isSmallOrder() || !theirs.isTorsionFree()) return { error: 'CorruptMessage' };
        const unblinded = theirs.subtract((peerSide === SIDE_A ? M : N).multiply(w));
        if (unblinded.is0()) return { error: 'CorruptMessage' };
        k = unblinded.multiply(secret);
        if (k.is0()) return { error: 'CorruptMessage' };
      } catch {
        return { error: 'CorruptMessage' };
      }
      const x = side === SIDE_A ? ownBytes : theirBytes;
      const y = side === SIDE_A ? theirBytes : ownBytes;
      const key = sha256(concatBytes(transcriptStart, x, y, k.toBytes()));
      return { key };
    },
  };
}

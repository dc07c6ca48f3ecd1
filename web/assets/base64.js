// base64 for the pages: one set of rules over two alphabets. The standard
// alphabet with "=" padding carries raw bytes over the bridge and HTTP
// bodies, as the native side writes them; the url-safe alphabet without
// padding carries keys, signatures, exchange messages and vault blobs, as
// the host writes them.
//
// The readers are strict, as libsodium is on the host: a character outside
// the alphabet, a length no encoder writes, padding anywhere but at the end
// (or, in the url-safe form, at all) and unused low bits that are not zero
// are refused, so one byte string has exactly one accepted text.

const STANDARD = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const URL_SAFE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const PAD = 61; // "="

const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
const latin1 = new TextDecoder('latin1');
const asciiEncoder = new TextEncoder();

// Two output characters (12 bits of input) per table step, written as ASCII
// bytes and read as one string: bodies of a MiB go several times faster than
// through btoa and a string built a character at a time.
function pairTable(alphabet) {
  const pairs = new Uint16Array(4096);
  for (let i = 0; i < 4096; i++) {
    const a = alphabet.charCodeAt(i >> 6);
    const b = alphabet.charCodeAt(i & 63);
    pairs[i] = LITTLE_ENDIAN ? a | (b << 8) : (a << 8) | b;
  }
  return pairs;
}

// The value of each ASCII character in the alphabet, -1 outside it.
function digitTable(alphabet) {
  const digits = new Int8Array(128).fill(-1);
  for (let i = 0; i < 64; i++) digits[alphabet.charCodeAt(i)] = i;
  return digits;
}

const CODECS = Object.freeze({
  standard: Object.freeze({ alphabet: STANDARD, pairs: pairTable(STANDARD), digits: digitTable(STANDARD), padded: true, name: 'base64' }),
  url: Object.freeze({ alphabet: URL_SAFE, pairs: pairTable(URL_SAFE), digits: digitTable(URL_SAFE), padded: false, name: 'base64url' }),
});

function encode(codec, bytes) {
  const n = bytes.length;
  const whole = n - (n % 3);
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  const pairs = new Uint16Array(out.buffer, 0, out.length >> 1);
  let j = 0;
  for (let i = 0; i < whole; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    pairs[j++] = codec.pairs[v >> 12];
    pairs[j++] = codec.pairs[v & 4095];
  }
  let end = out.length;
  if (n > whole) {
    const two = n - whole === 2;
    const v = (bytes[whole] << 16) | (two ? bytes[whole + 1] << 8 : 0);
    let k = 2 * j;
    out[k++] = codec.alphabet.charCodeAt(v >> 18);
    out[k++] = codec.alphabet.charCodeAt((v >> 12) & 63);
    out[k++] = two ? codec.alphabet.charCodeAt((v >> 6) & 63) : PAD;
    out[k] = PAD;
    if (!codec.padded) end -= two ? 1 : 2;
  }
  return latin1.decode(out.subarray(0, end));
}

function decode(codec, text) {
  const fail = () => { throw new Error(`${codec.name}: invalid encoding`); };
  if (typeof text !== 'string') fail();
  let end = text.length;
  if (codec.padded) {
    if (end % 4 !== 0) fail();
    if (end > 0 && text.charCodeAt(end - 1) === PAD) end -= text.charCodeAt(end - 2) === PAD ? 2 : 1;
  } else if (end % 4 === 1) {
    fail();
  }
  // The characters as bytes, one each only when every one is ASCII (a
  // character that takes more bytes leaves some unread); then four at a time,
  // each through the table: a character at a time with a bit accumulator
  // took the page ~28 ms per MiB read.
  const chars = new Uint8Array(end);
  if (asciiEncoder.encodeInto(end === text.length ? text : text.slice(0, end), chars).read !== end) fail();
  const digits = codec.digits;
  const whole = end - (end % 4);
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  let o = 0;
  for (let i = 0; i < whole; i += 4) {
    const a = digits[chars[i]], b = digits[chars[i + 1]], c = digits[chars[i + 2]], d = digits[chars[i + 3]];
    if ((a | b | c | d) < 0) fail();
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = v >> 16;
    out[o++] = (v >> 8) & 255;
    out[o++] = v & 255;
  }
  // The last two or three characters: one or two bytes, the unused low bits
  // zero.
  const rest = end - whole;
  if (rest) {
    let v = 0;
    for (let i = whole; i < end; i++) {
      const x = digits[chars[i]];
      if (x < 0) fail();
      v = (v << 6) | x;
    }
    const spare = rest === 2 ? 4 : 2;
    if (v & ((1 << spare) - 1)) fail();
    v >>= spare;
    if (rest === 3) out[o++] = v >> 8;
    out[o] = v & 255;
  }
  return out;
}

/** Standard base64 of the bytes, "=" padded. */
export function encodeBase64(bytes) {
  return encode(CODECS.standard, bytes);
}

/** The bytes of a standard, padded base64 text; throws "base64: invalid encoding". */
export function decodeBase64(text) {
  return decode(CODECS.standard, text);
}

/** Unpadded base64url of the bytes. */
export function encodeBase64url(bytes) {
  return encode(CODECS.url, bytes);
}

/** The bytes of an unpadded base64url text; throws "base64url: invalid encoding". */
export function decodeBase64url(text) {
  return decode(CODECS.url, text);
}

/**
 * The canonical spelling of a base64url text that may carry "=" padding or
 * unused low bits that are set, as RFC 4648 readers accept and other clients
 * write: the padding dropped, those bits cleared. Anything else is left as
 * it is, for decodeBase64url to refuse.
 */
export function canonicalBase64url(text) {
  const s = String(text ?? '').replace(/=+$/, '');
  const spare = [0, 0, 4, 2][s.length % 4];
  if (!spare) return s;
  const c = s.charCodeAt(s.length - 1);
  const v = c < 128 ? CODECS.url.digits[c] : -1;
  if (v < 0) return s;
  return s.slice(0, -1) + URL_SAFE[v & ~((1 << spare) - 1)];
}

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder();

/** Standard base64 of the UTF-8 bytes of a text. */
export function utf8ToBase64(text) {
  return encodeBase64(utf8Encoder.encode(text));
}

/** The text whose UTF-8 bytes a standard base64 text holds (invalid UTF-8 as U+FFFD). */
export function base64ToUtf8(text) {
  return utf8Decoder.decode(decodeBase64(text));
}

// The limits, waits and byte helpers of the clipboard and file exchange.
import { MAX_MESSAGE_BYTES } from '../shared.js';

export const CLIP_TEXT_LIMIT = 1000000;
// A blob's bytes go in pieces of one channel message each.
export const BLOB_CHUNK = MAX_MESSAGE_BYTES;
export const SEND_HIGH = 4 * BLOB_CHUNK;
// Pieces of a file being read through the bridge ahead of the channel, and
// chunks of a received file handed to it before the first is written: each
// bridge call is a round trip through the application, so one at a time
// leaves the channel idle most of the time.
export const READ_AHEAD = 8;
// Pieces of a file read at once where the page reads raw (see readAhead).
export const READ_SPAN = 16;
export const WRITE_AHEAD = 4;
// Received file bytes go to the native side in bodies of up to this many
// bytes (several channel messages each), so that fewer calls carry them.
export const WRITE_BODY = 16 * BLOB_CHUNK;
// A received file's row shows its progress at most this often (and at the
// file's end): redrawn for each 64 KiB piece, the transfer panel took a tenth
// of the page's time in a fast transfer.
export const PROGRESS_MS = 100;
// Received file bytes the page holds while their writes wait, at most: a host
// that sends faster than this computer writes ends the receive there.
export const UNWRITTEN_LIMIT = 64 * 1024 * 1024;
// A picture is held in memory until its end: one larger than this is refused
// at its announcement.
export const IMAGE_LIMIT = 20971520;
export const ANSWER_WAIT_MS = 20000;
// The host waits this long for its user's answer to a download, then
// refuses it; the page waits longer, so that the refusal arrives first.
export const HOST_APPROVAL_MS = 60000;
export const APPROVAL_WAIT_MS = HOST_APPROVAL_MS + 15000;
export const ARRIVAL_WAIT_MS = 30000;
export const HOOK_AUTOGET_MS = 500;
export const ACTIVE_STATES = new Set(['requesting', 'start', 'progress']);

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// The chunks joined into one array of `bytes` bytes.
export function concat(chunks, bytes) {
  const out = new Uint8Array(bytes);
  let at = 0;
  for (const c of chunks) { out.set(c, at); at += c.length; }
  return out;
}

export function toBytes(v) {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  return new Uint8Array(0);
}

// The most an offer may hold, as the native side takes it.
export const OFFER_ENTRIES = 10000;
export const OFFER_BYTES = 4294967296;

// Why an offer's list (sizes of its files, folders left out) cannot be
// received, or null: sizes that are no byte count, or more than is taken.
export function offerProblem(sizes) {
  if (!sizes.every((n) => Number.isSafeInteger(n) && n >= 0)) return 'bad_offer';
  if (sizes.length > OFFER_ENTRIES) return 'bad_offer';
  return sizes.reduce((a, n) => a + n, 0) > OFFER_BYTES ? 'too_large' : null;
}

export const count = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

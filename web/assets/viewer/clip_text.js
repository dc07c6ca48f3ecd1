// Clipboard texts longer than one channel message: they travel as a "text"
// blob on "clip-bin" in pieces, as pictures do, between peers that both say
// they take them (the host's caps feature, this page's hello); a text that
// fits goes as "clip" on "control" as ever. A text that cannot be carried is
// told to the user, once per text, and changes nothing else.
import { errorMessage } from './common.js';
import { BLOB_CHUNK, CLIP_TEXT_LIMIT, sha256Hex, concat } from './clip_data.js';
import { MAX_MESSAGE_BYTES } from './channels.js';

export const TEXT_FEATURE = 'clip_text';
// The most bytes a text of CLIP_TEXT_LIMIT UTF-16 units takes in UTF-8.
export const TEXT_BLOB_LIMIT = 3 * CLIP_TEXT_LIMIT;

const encoder = new TextEncoder();

// Whether {t:"clip", text} fits in one channel message.
export function clipFits(text) {
  const json = JSON.stringify({ t: 'clip', text });
  return json.length * 3 <= MAX_MESSAGE_BYTES || (json.length <= MAX_MESSAGE_BYTES && encoder.encode(json).length <= MAX_MESSAGE_BYTES);
}

/**
 * The page's side of texts: `bridge` is the ClipBridge (its bindings, its
 * outgoing blob queue, its last text).
 */
export class ClipText {
  constructor(bridge) {
    this.bridge = bridge;
    // the last text that could not be carried (told once per session)
    this.untold = null;
    // the host's texts: how many arrived, and the writes in their order
    this.arrived = 0;
    this.plain = 0;
    // the long text on its way to the host, if any
    this.sending = Promise.resolve();
    this.landing = Promise.resolve();
  }

  // Sends the copied `text` (not empty, not the last text) one way or the
  // other, or tells why it cannot go.
  async send(text) {
    const b = this.bridge.b;
    if (text === this.untold) return;
    if (text.length > CLIP_TEXT_LIMIT) return this.refuse(text, 'xfer.text_too_long');
    if (clipFits(text)) {
      // after a long text still on its way, so the host ends with this one
      await this.sending;
      if (b.sendControl({ t: 'clip', text })) this.bridge.lastText = text;
      return;
    }
    const blobs = b.canTextBlobs?.();
    // The host has not named its features yet: the next focus tries again.
    if (blobs === null) return;
    if (!blobs) return this.refuse(text, 'xfer.text_not_sent');
    const bytes = encoder.encode(text);
    const id = this.bridge.outgoing.nextId++;
    const before = this.bridge.lastText;
    this.bridge.lastText = text;
    const sending = sha256Hex(bytes).then((hash) => this.bridge.outgoing.sendOne(async (ch) => {
      ch.send(JSON.stringify({ t: 'blob', id, kind: 'text', size: bytes.length }));
      for (let at = 0; at < bytes.length; at += BLOB_CHUNK) {
        if (!(await this.bridge.outgoing.window(ch))) return false;
        ch.send(bytes.subarray(at, at + BLOB_CHUNK));
      }
      ch.send(JSON.stringify({ t: 'blob_end', id, sha256: hash }));
      return true;
    })).catch(() => false);
    this.sending = sending;
    const sent = await sending;
    if (sent) {
      this.bridge.log(`schowek: tekst ${bytes.length} B do hosta (w kawałkach)`);
      return;
    }
    if (this.bridge.lastText === text) this.bridge.lastText = before;
    this.refuse(text, 'xfer.text_not_sent');
  }

  refuse(text, key) {
    this.untold = text;
    this.bridge.log(`schowek: tekst ${text.length} znaków nie wysłany (${key})`);
    this.bridge.notify(key);
  }

  // A text from the host lands on this clipboard in the order it arrived,
  // whether as "clip" or as a blob (checked first, so it may take longer):
  // `text` or a promise of it (null: nothing to write). A "clip" is the last
  // text at once (the bridge sets it); a blob becomes it as it lands, unless
  // a "clip" came after it.
  land(text) {
    const seq = ++this.arrived;
    if (typeof text === 'string') this.plain = seq;
    const generation = this.bridge.generation;
    const step = async () => {
      const t = await text;
      if (t === null || generation !== this.bridge.generation) return;
      if (seq >= this.plain) this.bridge.lastText = t;
      await this.bridge.call('clip_write', { text: t })
        .catch((e) => this.bridge.log(`schowek: zapis tekstu od hosta - błąd: ${errorMessage(e)}`));
    };
    const run = this.landing.then(step);
    this.landing = run.catch(() => {});
    return run;
  }

  // The end of a "text" blob from the host: its text when its digest
  // matches and it is UTF-8, not empty.
  landBlob(blob, sha) {
    const check = async () => {
      const bytes = concat(blob.chunks, blob.got);
      if ((await sha256Hex(bytes)) !== sha.toLowerCase()) {
        this.bridge.log('schowek: tekst od hosta - zła suma kontrolna');
        return null;
      }
      try {
        return new TextDecoder('utf-8', { fatal: true }).decode(bytes) || null;
      } catch (e) {
        this.bridge.log(`schowek: tekst od hosta nie jest UTF-8: ${errorMessage(e)}`);
        return null;
      }
    };
    return this.land(check());
  }
}

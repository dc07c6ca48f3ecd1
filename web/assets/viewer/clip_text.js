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
    // the last text that could not be carried (told once)
    this.untold = null;
  }

  // Sends the copied `text` (not empty, not the last text) one way or the
  // other, or tells why it cannot go.
  async send(text) {
    const b = this.bridge.b;
    if (text === this.untold) return;
    if (text.length > CLIP_TEXT_LIMIT) return this.refuse(text, 'xfer.text_too_long');
    if (clipFits(text)) {
      if (b.sendControl({ t: 'clip', text })) this.bridge.lastText = text;
      return;
    }
    if (!b.canTextBlobs?.()) return this.refuse(text, 'xfer.text_not_sent');
    const bytes = encoder.encode(text);
    const hash = await sha256Hex(bytes);
    const id = this.bridge.outgoing.nextId++;
    const before = this.bridge.lastText;
    this.bridge.lastText = text;
    const sent = await this.bridge.outgoing.sendOne(async (ch) => {
      ch.send(JSON.stringify({ t: 'blob', id, kind: 'text', size: bytes.length }));
      for (let at = 0; at < bytes.length; at += BLOB_CHUNK) {
        if (!(await this.bridge.outgoing.window(ch))) return false;
        ch.send(bytes.subarray(at, at + BLOB_CHUNK));
      }
      ch.send(JSON.stringify({ t: 'blob_end', id, sha256: hash }));
      return true;
    }).catch(() => false);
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

  // The end of a "text" blob from the host: on this clipboard when its
  // digest matches and it is text.
  async finish(blob, sha) {
    const bytes = concat(blob.chunks, blob.got);
    if ((await sha256Hex(bytes)) !== sha.toLowerCase()) {
      this.bridge.log('schowek: tekst od hosta - zła suma kontrolna');
      return;
    }
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch (e) {
      this.bridge.log(`schowek: tekst od hosta nie jest UTF-8: ${errorMessage(e)}`);
      return;
    }
    this.bridge.receiveText(text);
  }
}

// The clipboard and file exchange of a viewer page: its bindings, transfer
// list and text clipboard here; what it sends, what arrives on "clip-bin",
// the host's offers, each download of one and long texts have their own
// owner (clip_send.js, clip_receive.js, clip_offers.js, clip_download.js,
// clip_text.js), which alone writes its state.
import { Outgoing } from './clip_send.js';
import { Incoming } from './clip_receive.js';
import { HostOffers } from './clip_offers.js';
import { ReceiveQueue } from './clip_download.js';
import { ClipText } from './clip_text.js';

/**
 * The clipboard and file exchange of the page, for the life of the page:
 * text over "control", pictures and files over "clip-bin". `b` binds it to the
 * page: sendControl, channel, canText, canTextBlobs (the host takes long
 * texts on "clip-bin"; null while it has not said), canImages,
 * canFilesToHost, onChange,
 * log, notify (a text key to tell the user), call (a native command), read
 * (optional: pieces of an offered file, raw), stats (optional: the
 * connection's statistics report, whose round trip paces the files sent
 * where the host gives none: see hostRtt), now.
 */
export class ClipBridge {
  constructor(b) {
    this.b = b;
    // The transfer list: "dir:id" -> item, in insertion order.
    this.items = new Map();
    this.lastText = null;
    // the test hooks of clipx_demo ({offer, autoget}), or null
    this.hooks = null;
    // Counts the sessions: what one began is not carried into the next.
    this.generation = 0;
    this.outgoing = new Outgoing(this);
    // The host's offers make the downloads, the stream feeds them.
    const queue = new ReceiveQueue();
    const offers = new HostOffers(this, queue);
    this.offers = offers;
    this.incoming = new Incoming(this, queue, (offer) => offers.downloadOf(offer));
    this.text = new ClipText(this);
  }

  log(line) { try { this.b.log?.(line); } catch { /* logging only */ } }

  now() { return this.b.now ? this.b.now() : Date.now(); }

  // Tells the user something in words: `key` of the text table.
  notify(key) { try { this.b.notify?.(key); } catch { /* telling only */ } }

  changed() { try { this.b.onChange?.(this); } catch { /* rendering only */ } }

  call(command, args, options) { return Promise.resolve().then(() => this.b.call(command, args, options)); }

  // Whether pieces of a file can be read several at once (the page's own
  // read, raw bytes outside the bridge).
  readsSpans() { return Boolean(this.b.read); }

  // `count` pieces of offered file `i` from `offset` in one answer: through
  // the page's own read where it has one, else (one piece) clipx_read.
  readPieces(i, offset, count) {
    return this.b.read ? Promise.resolve().then(() => this.b.read(i, offset, count)) : this.call('clipx_read', { i, offset });
  }

  setItem(dir, id, patch) {
    const key = `${dir}:${id}`;
    const old = this.items.get(key) ?? { id, dir, files: [], needsApproval: false, total: 0, done: 0, state: 'offer', toasted: false };
    const next = { ...old, ...patch, at: this.now() };
    // A host that sends more than it announced is not shown past its total.
    next.done = Math.min(next.done, next.total);
    this.items.set(key, next);
    this.changed();
  }

  item(dir, id) { return this.items.get(`${dir}:${id}`) ?? null; }

  // A new offer under an id replaces what was listed under it.
  dropItem(dir, id) { this.items.delete(`${dir}:${id}`); }

  // The finished download's toast was shown.
  markToasted(it) { it.toasted = true; }

  setHooks(hooks) { this.hooks = hooks; }

  // True once for a test hook that is set; it is used up then.
  takeHook(name) {
    if (!this.hooks?.[name]) return false;
    this.hooks = { ...this.hooks, [name]: false };
    return true;
  }

  // -- text --

  async sendText() {
    if (!this.b.canText()) return;
    let text = null;
    try { text = await this.call('clip_read'); } catch { text = null; }
    if (typeof text !== 'string' || text === '' || text === this.lastText) return;
    await this.text.send(text);
  }

  // An empty text is no copy, as on the host: this clipboard keeps its own.
  receiveText(text) {
    if (text === '') return;
    this.lastText = text;
    this.text.land(text);
  }

  // -- transfer messages on control, frames on clip-bin, the page's actions --

  onControl(m) {
    switch (m.t) {
      case 'xfer': this.offers.onXfer(m); break;
      case 'files_offer': this.offers.onOffer(m); break;
      case 'files_get': if (typeof m.id === 'number') this.outgoing.streamOffer(m.id).catch(() => {}); break;
      case 'files_done': this.offers.onDone(m.id).catch(() => {}); break;
      case 'files_cancel': this.offers.onCancel(m); break;
      default: break;
    }
  }

  onBin(data) { this.incoming.onBin(data); }

  // The round trip (ms) of the host's stats message, which paces the files
  // sent to it.
  hostRtt(rtt) { this.outgoing.hostRtt(rtt); }

  sync() { return this.outgoing.sync(); }

  download(id) { return this.offers.download(id); }

  cancel(dir, id) { this.offers.cancel(dir, id); }

  // The end of a client: receives still open are cancelled so no partial
  // folder stays behind; the last picture and file list are kept.
  reset() {
    this.generation += 1;
    this.text.untold = null;
    this.incoming.reset();
    this.offers.reset();
    this.outgoing.reset();
    this.items.clear();
    this.changed();
  }
}

// The clipboard and file exchange of a viewer page: its state and text
// clipboard here, its sending, receiving and transfer messages in
// clip_send.js, clip_receive.js and clip_offers.js.
import { errorMessage } from './common.js';
import { CLIP_TEXT_LIMIT, ACTIVE_STATES } from './clip_data.js';
import { sending } from './clip_send.js';
import { receiving } from './clip_receive.js';
import { offers } from './clip_offers.js';

/**
 * The clipboard and file exchange of the page, for the life of the page:
 * text over "control", pictures and files over "clip-bin". `b` binds it to the
 * page: sendControl, channel, canText, canImages, canFilesToHost, onChange,
 * log, notify (a text key to tell the user), call (a native command), now.
 */
export class ClipBridge {
  constructor(b) {
    this.b = b;
    this.items = new Map();
    this.nextId = 1;
    this.lastText = null;
    this.lastImage = '';
    this.lastFiles = '';
    this.ownOffer = null;
    this.receiving = null;
    this.hostOffers = new Map();
    this.chain = Promise.resolve();
    this.hooks = null;
    this.waits = new Map();
    this.recvErrors = new Map();
    this.outgoing = Promise.resolve();
    // Chunk writes handed to the native side and not yet answered, oldest
    // first, and the writes queued and not yet answered.
    this.writes = [];
    this.backlog = 0;
    // Received file bytes not yet written: held, queued or being written.
    this.unwritten = 0;
    // Counts the sessions: what one queued is not written into the next.
    this.generation = 0;
    // Downloads of offers whose names the host withheld until its user
    // agreed (offer id -> the late receive, see lateReceive).
    this.lateOffers = new Map();
    // Host offers being received: offer id -> {ended: its file blobs that
    // ended, wake: the waiting files_done's wake-up}.
    this.arriving = new Map();
  }

  log(line) { try { this.b.log?.(line); } catch { /* logging only */ } }

  now() { return this.b.now ? this.b.now() : Date.now(); }

  // Tells the user something in words: `key` of the text table.
  notify(key) { try { this.b.notify?.(key); } catch { /* telling only */ } }

  changed() { try { this.b.onChange?.(this); } catch { /* rendering only */ } }

  call(command, args, options) { return Promise.resolve().then(() => this.b.call(command, args, options)); }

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

  // -- text --

  async sendText() {
    if (!this.b.canText()) return;
    let text = null;
    try { text = await this.call('clip_read'); } catch { text = null; }
    if (typeof text !== 'string' || text === '' || text === this.lastText || text.length > CLIP_TEXT_LIMIT) return;
    if (this.b.sendControl({ t: 'clip', text })) this.lastText = text;
  }

  receiveText(text) {
    this.lastText = text;
    this.call('clip_write', { text }).catch((e) => this.log(`schowek: zapis tekstu od hosta - błąd: ${errorMessage(e)}`));
  }

  // -- transfer messages on control --

  onControl(m) {
    switch (m.t) {
      case 'xfer': this.onXfer(m); break;
      case 'files_offer': this.onOffer(m); break;
      case 'files_get': if (typeof m.id === 'number') this.streamOffer(m.id).catch(() => {}); break;
      case 'files_done': this.onDone(m.id).catch(() => {}); break;
      case 'files_cancel': this.onCancel(m); break;
      default: break;
    }
  }

  // The end of a client: receives still open are cancelled so no partial
  // folder stays behind; the last picture and file list are kept.
  reset() {
    this.generation += 1;
    this.dropHeld(this.receiving);
    for (const it of this.items.values()) {
      if (it.dir === 'from_host' && (ACTIVE_STATES.has(it.state) || it.settled)) this.call('clipx_recv_cancel', { id: it.id }).catch(() => {});
    }
    for (const t of this.waits.values()) clearTimeout(t);
    this.waits.clear();
    this.items.clear();
    this.hostOffers.clear();
    for (const id of [...this.lateOffers.keys()]) this.dropLate(id);
    for (const a of this.arriving.values()) a.wake?.();
    this.arriving.clear();
    this.ownOffer = null;
    this.receiving = null;
    this.recvErrors.clear();
    this.changed();
  }
}

// One object, one state: the methods of each side are defined in its own file.
Object.assign(ClipBridge.prototype, sending, receiving, offers);

// The bridge's sending side: the own clipboard's files or picture offered to
// the host, and an offer's files streamed when the host asks for them.
import { errorMessage } from './common.js';
import {
  BLOB_CHUNK, SEND_HIGH, READ_AHEAD, READ_SPAN, sha256Hex, toBytes, count,
} from './clip_data.js';
import { FilePace, freshRtt } from './clip_pace.js';

// How often the connection's round trip is looked at while a file goes
// (where the host gives none): a report is cheap, and a new round trip seen
// late is a queue cut late.
const RTT_EVERY_MS = 100;

// The reason a stream ends with when the copied files changed under it.
export const CHANGED = 'changed';

/**
 * What this page sends to the host, for the life of the page: its own offer
 * (the copied files the host may fetch), the last file list offered and the
 * last picture sent or received, the ids it numbers its offers and blobs
 * with, and the queue that keeps one outgoing blob at a time.
 */
export class Outgoing {
  constructor(bridge) {
    this.bridge = bridge;
    // {id, files: the OfferItem list of clipx_files} or null
    this.own = null;
    // shared by the ids of own offers and of sent blobs
    this.nextId = 1;
    // the signature of the last file list offered ("path:size|...")
    this.lastFiles = '';
    // lower-case hex SHA-256 of the last picture sent or received
    this.lastImage = '';
    this.queue = Promise.resolve();
    // the files' rate limit, for the life of the page: what it learnt of the
    // path's round trip holds over the next transfer
    this.pace = new FilePace();
    // the host's last round trip (ms), or null: none given
    this.lastHostRtt = null;
  }

  has(id) { return this.own?.id === id; }

  // The host ended the own offer `id` (or the user did): it is not streamed.
  forget(id) {
    if (this.own?.id === id) this.own = null;
  }

  // A picture that is on this clipboard now (received from the host): not
  // sent back.
  knowImage(hash) { this.lastImage = hash; }

  // The end of a session: the last picture and file list stay, so that an
  // unchanged clipboard is not offered again after a reconnect.
  reset() {
    this.own = null;
    this.lastHostRtt = null;
  }

  async sync() {
    const generation = this.bridge.generation;
    if (this.bridge.b.canFilesToHost()) {
      let list = [];
      try {
        const got = await this.bridge.call('clipx_files');
        list = Array.isArray(got) ? got.filter((e) => e && typeof e === 'object') : [];
      } catch (e) {
        list = [];
        this.bridge.log(`pliki: odczyt schowka nieudany: ${errorMessage(e)}`);
      }
      // what was copied is offered to the session that asked
      if (generation !== this.bridge.generation) return;
      if (!list.length) this.bridge.log('pliki: schowek bez plików');
      const signature = list.map((e) => `${e.path}:${e.size}`).join('|');
      if (list.length && signature !== this.lastFiles) {
        this.lastFiles = signature;
        const id = this.nextId++;
        this.own = { id, files: list };
        const files = list.map((e) => (e.dir ? { i: e.i, path: e.path, dir: true } : { i: e.i, path: e.path, size: count(e.size) }));
        const sent = this.bridge.b.sendControl({ t: 'files_offer', id, files });
        this.bridge.log(`pliki: oferta ${id} do hosta (${list.length} pozycji)${sent ? '' : ' NIE wysłana (kanał zamknięty)'}`);
        return;
      }
    }
    if (!this.bridge.b.canImages()) return;
    let bytes;
    try { bytes = toBytes(await this.bridge.call('clipx_image_get')); } catch { return; }
    if (!bytes.length) return;
    const hash = await sha256Hex(bytes);
    if (hash === this.lastImage || generation !== this.bridge.generation) return;
    this.lastImage = hash;
    const id = this.nextId++;
    this.bridge.log(`schowek: obraz ${bytes.length} B do hosta`);
    await this.sendOne(async (ch) => {
      ch.send(JSON.stringify({ t: 'blob', id, kind: 'image', size: bytes.length }));
      for (let at = 0; at < bytes.length; at += BLOB_CHUNK) {
        if (!(await this.window(ch))) return;
        ch.send(bytes.subarray(at, at + BLOB_CHUNK));
      }
      ch.send(JSON.stringify({ t: 'blob_end', id, sha256: hash }));
      return true;
    });
  }

  // One outgoing blob at a time: frames of two blobs would mix on the
  // channel. A job has ended when the last byte it handed to the channel has
  // left it; gives true when the job said it sent everything and the channel
  // is still open then.
  sendOne(job) {
    const run = this.queue.then(async () => {
      const ch = this.bridge.b.channel();
      if (ch?.readyState !== 'open') return false;
      const whole = await job(ch);
      return (await this.buffered(ch, 0)) && whole === true;
    });
    this.queue = run.catch(() => {});
    return run;
  }

  // The host's round trip of its stats message (from this end's receiver
  // reports, which cross the same queue as the file), once a second all
  // session long: it keeps the pace's base current between transfers and is
  // what paces them. A value the same as the last is no new report.
  hostRtt(rtt) {
    if (!(rtt > 0) || rtt === this.lastHostRtt) return;
    this.lastHostRtt = rtt;
    this.observe(rtt);
  }

  observe(rtt) {
    const decision = this.pace.observeRtt(this.bridge.now(), rtt, this.bridge.b.channel()?.bufferedAmount ?? 0);
    if (decision === 'cut' || decision === 'lift' || decision === 'ramp') {
      const rate = this.pace.rate === null ? 'bez limitu' : `${Math.round(this.pace.rate / 1024)} KiB/s`;
      this.bridge.log(`pliki: tempo ${rate} (rtt ${Math.round(rtt)} ms, bazowy ${Math.round(this.pace.baseRtt())} ms)`);
    }
  }

  // Where the host gives no round trip, feeds the pace the connection's own
  // (only with its checks, seconds apart) until stopped (the function it
  // resolves to); resolves once the first report is read, so a transfer
  // starts knowing the path's.
  async watchRtt() {
    let seen = 0;
    let busy = false;
    const look = async () => {
      if (busy || this.lastHostRtt !== null || !this.bridge.b.stats) return;
      busy = true;
      try {
        const got = freshRtt(await this.bridge.b.stats(), seen);
        if (got) {
          seen = got.seen;
          this.observe(got.rtt);
        }
      } catch { /* no report this time */ } finally {
        busy = false;
      }
    };
    await look();
    const timer = setInterval(look, RTT_EVERY_MS);
    return () => clearInterval(timer);
  }

  // Sends `chunk` in the pieces and at the rate the pace allows, each within
  // the channel's window; `still()` is checked before each piece and after
  // each wait (it throws when the stream must stop).
  async sendPaced(ch, chunk, still) {
    for (let at = 0; at < chunk.length;) {
      const n = this.pace.piece(chunk.length - at);
      const wait = this.pace.waitBefore(this.bridge.now(), n);
      if (wait > 0) await new Promise((resolve) => { setTimeout(resolve, wait); });
      still();
      if (!(await this.window(ch))) throw new Error('no_channel');
      still();
      ch.send(chunk.subarray(at, at + n));
      this.pace.sent(this.bridge.now(), n);
      at += n;
    }
  }

  // Waits until the channel takes another chunk; false when it closed.
  window(ch) {
    return ch.bufferedAmount < SEND_HIGH ? Promise.resolve(ch.readyState === 'open') : this.buffered(ch, BLOB_CHUNK);
  }

  // Waits until at most `low` bytes wait in the channel's buffer; false when
  // it closed.
  async buffered(ch, low) {
    while (ch.readyState === 'open' && ch.bufferedAmount > low) {
      ch.bufferedAmountLowThreshold = low;
      await new Promise((resolve) => {
        const done = () => {
          ch.removeEventListener('bufferedamountlow', done);
          ch.removeEventListener('close', done);
          resolve();
        };
        ch.addEventListener('bufferedamountlow', done);
        ch.addEventListener('close', done);
      });
    }
    return ch.readyState === 'open';
  }

  // The pieces of file `i` (of `size` bytes) in order, read through the bridge
  // with up to READ_AHEAD pieces unanswered (the piece awaited among them),
  // so that sending a piece overlaps reading the next ones; where the page
  // reads raw, READ_SPAN pieces per read and two reads in flight. The native
  // side reads them in the order asked. A failed read rejects its own
  // pieces; the reads still in flight when the stream stops are dropped.
  readAhead(i, size) {
    const inFlight = [];
    let next = 0;
    const span = this.bridge.readsSpans() ? READ_SPAN : 1;
    const limit = Math.max(READ_AHEAD, 2 * span);
    const fill = () => {
      while (inFlight.length + span <= limit && next < size) {
        const n = Math.min(span, Math.ceil((size - next) / BLOB_CHUNK));
        const read = this.bridge.readPieces(i, next, n).then(toBytes);
        for (let k = 0; k < n; k++) {
          const piece = read.then((b) => b.subarray(k * BLOB_CHUNK, (k + 1) * BLOB_CHUNK));
          piece.catch(() => {});
          inFlight.push(piece);
        }
        next += n * BLOB_CHUNK;
      }
    };
    return {
      next: () => {
        fill();
        return inFlight.shift() ?? Promise.resolve(new Uint8Array(0));
      },
    };
  }

  async streamOffer(id) {
    const offer = this.own;
    if (!offer || offer.id !== id) return;
    this.bridge.log(`pliki: host pobiera naszą ofertę ${id} (${offer.files.length} pozycji)`);
    const generation = this.bridge.generation;
    const stopWatch = await this.watchRtt();
    const sent = await this.sendOne(async (ch) => {
      for (const entry of offer.files) {
        if (entry.dir) continue;
        if (this.own !== offer || ch.readyState !== 'open') return false;
        const blob = this.nextId++;
        const size = count(entry.size);
        this.pace.begin();
        ch.send(JSON.stringify({ t: 'blob', id: blob, kind: 'file', size, offer: id, i: entry.i }));
        const pieces = this.readAhead(entry.i, size);
        try {
          for (let offset = 0; offset < size;) {
            const chunk = await pieces.next();
            // Every piece but the last is whole: a shorter one means the file
            // changed while it was read, and the reads after it are misplaced.
            if (chunk.length !== Math.min(BLOB_CHUNK, size - offset)) throw new Error('read_error');
            // Checked again after each wait: the copied files may have
            // changed (a new offer) while the channel was full.
            await this.sendPaced(ch, chunk, () => {
              if (this.own !== offer) throw new Error(CHANGED);
            });
            offset += chunk.length;
          }
          const sha = await this.bridge.call('clipx_read_sha', { i: entry.i });
          ch.send(JSON.stringify({ t: 'blob_end', id: blob, sha256: sha }));
          this.bridge.log(`pliki: wysłano ${entry.path} (${size} B, sha256 ${String(sha).slice(0, 12)}...)`);
        } catch (e) {
          // the session ended: its channel and offer are gone with it
          if (generation !== this.bridge.generation) return false;
          // the host drops the blob, and the transfer ends as failed
          const text = errorMessage(e);
          this.bridge.log(`pliki: wysyłanie oferty ${id} przerwane: ${text}`);
          if (ch.readyState === 'open') ch.send(JSON.stringify({ t: 'blob_abort', id: blob }));
          this.bridge.b.sendControl({ t: 'files_cancel', id });
          if (this.own === offer) this.own = null;
          // the host ended it first (its user cancelled, which also withdrew
          // the offer under this stream): the host's word stands
          const it = this.bridge.item('to_host', id);
          if (it?.state !== 'cancelled' && it?.state !== 'error') this.bridge.setItem('to_host', id, { state: 'error', reason: text });
          return false;
        }
      }
      return true;
    }).finally(stopWatch);
    if (sent) this.bridge.log(`pliki: oferta ${id} wysłana w całości`);
  }
}

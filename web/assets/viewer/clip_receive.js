// The bridge's receiving side on "clip-bin": the host's picture held until
// its end, a file's bytes handed to the native side in bodies as they come.
import { errorMessage } from './common.js';
import {
  WRITE_AHEAD, WRITE_BODY, PROGRESS_MS, IMAGE_LIMIT, UNWRITTEN_LIMIT, sha256Hex, concat, toBytes, count,
} from './clip_data.js';
import { TEXT_BLOB_LIMIT } from './clip_text.js';

// The reason a receive ends with when its writes fall too far behind.
export const WRITE_LAG = 'write_lag';

/**
 * What arrives on "clip-bin" for one page: the blob being received, the
 * chain of native calls it makes, the writes handed over and not answered,
 * the bytes not yet written, and the first failure of each offer's receive.
 */
export class Incoming {
  constructor(bridge) {
    this.bridge = bridge;
    // the blob being received, or null
    this.receiving = null;
    // runs the receive-side native calls one after another in arrival order
    this.chain = Promise.resolve();
    // Chunk writes handed to the native side and not yet answered, oldest
    // first, and the writes queued and not yet answered.
    this.writes = [];
    this.backlog = 0;
    // Received file bytes not yet written: held, queued or being written.
    this.unwritten = 0;
    // offer id -> the first failure of its receive
    this.errors = new Map();
  }

  failed(offer) { return this.errors.has(offer); }

  error(offer) { return this.errors.get(offer); }

  // A new receive of the offer: an earlier one's failure is not its own.
  clearError(offer) { this.errors.delete(offer); }

  queue(step) {
    const run = this.chain.then(step);
    this.chain = run.catch(() => {});
    return run;
  }

  // Queues the write of what file blob `blob` brought since its last write,
  // in one body. When the last write queued is answered, what the blob being
  // received gathered meanwhile goes at once.
  hand(blob) {
    if (!blob.heldBytes || typeof blob.offer !== 'number') return;
    const body = concat(blob.held, blob.heldBytes);
    blob.held = [];
    blob.heldBytes = 0;
    const offer = blob.offer;
    const names = this.bridge.offers.named(offer);
    const generation = this.bridge.generation;
    this.backlog += 1;
    const done = () => {
      this.backlog -= 1;
      this.unwritten -= body.length;
      const now = this.receiving;
      if (!this.backlog && now?.heldBytes) this.hand(now);
    };
    this.queue(async () => {
      try { await names(); } catch (e) { this.fail(offer, e); done(); return; }
      await this.write(() => {
        // One failed write fails the offer: what follows is not written; nor
        // is what a session that has ended left queued.
        if (this.errors.has(offer) || generation !== this.bridge.generation) {
          done();
          return null;
        }
        return this.bridge.call('clipx_recv_chunk', body, { headers: { 'x-id': String(offer), 'x-i': String(blob.i) } })
          .catch((e) => this.fail(offer, e)).finally(done);
      });
    });
  }

  // Hands a chunk's write (`issue` makes the call, or gives null for none;
  // its promise never rejects) to the native side, which writes them in the
  // order given. The receive chain goes on without its answer; with
  // WRITE_AHEAD writes unanswered it first waits for one of them.
  async write(issue) {
    while (this.writes.length >= WRITE_AHEAD) await Promise.race(this.writes);
    const written = issue();
    if (!written) return;
    this.writes.push(written);
    written.finally(() => {
      const at = this.writes.indexOf(written);
      if (at >= 0) this.writes.splice(at, 1);
    });
  }

  // Until every chunk handed over so far is written (or failed).
  async written() {
    while (this.writes.length) await Promise.allSettled(this.writes.slice());
  }

  // The bytes of file blob `blob` that were not handed on are let go.
  dropHeld(blob) {
    if (!blob) return;
    this.unwritten -= blob.heldBytes;
    blob.held = [];
    blob.heldBytes = 0;
  }

  // The host sends faster than this computer writes: past UNWRITTEN_LIMIT
  // bytes waiting for their writes the receive ends, rather than the page
  // holding whatever arrives. The host is asked to stop; the writes already
  // handed over end first, then the partial files go as with any failed
  // receive.
  overrun(blob) {
    const offer = blob.offer;
    this.bridge.log(`pliki: odbiór oferty ${offer} przerwany - zapis nie nadąża (${this.unwritten} B czeka)`);
    this.dropHeld(blob);
    this.showProgress(blob);
    this.receiving = null;
    this.fail(offer, new Error(WRITE_LAG));
    this.bridge.b.sendControl({ t: 'files_cancel', id: offer });
    this.bridge.offers.abandon(offer, WRITE_LAG);
    const generation = this.bridge.generation;
    this.queue(async () => {
      await this.written();
      if (generation === this.bridge.generation) await this.bridge.call('clipx_recv_cancel', { id: offer }).catch(() => {});
    });
  }

  // The first failure of a receive is its reason: what fails after it
  // follows from it (a file whose write failed fails its digest check too).
  fail(offer, e) {
    if (this.errors.has(offer)) return;
    const text = errorMessage(e);
    this.errors.set(offer, text);
    this.bridge.log(`pliki: błąd odbioru oferty ${offer}: ${text}`);
  }

  onBin(data) {
    if (typeof data === 'string') {
      let m;
      try { m = JSON.parse(data); } catch { return; }
      if (!m || typeof m !== 'object') return;
      if (m.t === 'blob') {
        // a new blob ends the one before it
        if (this.receiving) {
          this.showProgress(this.receiving);
          this.dropHeld(this.receiving);
          this.receiving = null;
        }
        const size = count(m.size);
        if (m.kind === 'image' && size > IMAGE_LIMIT) {
          this.bridge.log(`schowek: obraz od hosta za duży (${size} B) - pominięty`);
          this.bridge.notify('xfer.image_too_large');
          return;
        }
        if (m.kind === 'text' && size > TEXT_BLOB_LIMIT) return;
        const i = m.kind === 'file' ? this.bridge.offers.indexOf(m.offer, m.i) : m.i;
        this.receiving = { id: m.id, kind: m.kind, size, offer: m.offer, i, chunks: [], got: 0, held: [], heldBytes: 0, unshown: 0, shownAt: -Infinity };
      } else if (m.t === 'blob_end' && this.receiving && m.id === this.receiving.id) {
        const blob = this.receiving;
        this.receiving = null;
        if (blob.kind === 'text') {
          this.bridge.text.landBlob(blob, String(m.sha256 ?? ''));
          return;
        }
        this.showProgress(blob);
        if (blob.kind === 'file') this.hand(blob);
        const names = this.bridge.offers.named(blob.offer);
        const generation = this.bridge.generation;
        this.queue(() => this.finish(blob, String(m.sha256 ?? ''), names, generation));
        if (blob.kind === 'file') this.bridge.offers.arrived(blob.offer, true);
      } else if (m.t === 'blob_abort' && this.receiving && m.id === this.receiving.id) {
        this.showProgress(this.receiving);
        this.dropHeld(this.receiving);
        this.receiving = null;
      }
      return;
    }
    const blob = this.receiving;
    if (!blob) return;
    const chunk = toBytes(data);
    blob.got += chunk.length;
    if (blob.got > blob.size) {
      this.showProgress(blob);
      this.dropHeld(blob);
      this.receiving = null;
      if (blob.kind === 'file') this.bridge.offers.arrived(blob.offer, true);
      return;
    }
    if (blob.kind === 'file' && typeof blob.offer === 'number') {
      const offer = blob.offer;
      // nothing more of a failed receive is written, so nothing of it is kept
      if (this.errors.has(offer)) {
        this.bridge.offers.arrived(offer, false);
        return;
      }
      if (this.unwritten + chunk.length > UNWRITTEN_LIMIT) {
        this.overrun(blob);
        return;
      }
      blob.held.push(chunk);
      blob.heldBytes += chunk.length;
      this.unwritten += chunk.length;
      // At once while the native side keeps up; while writes wait, the
      // bytes gather into bodies of WRITE_BODY.
      if (!this.backlog || blob.heldBytes >= WRITE_BODY) this.hand(blob);
      blob.unshown += chunk.length;
      if (this.bridge.now() - blob.shownAt >= PROGRESS_MS) this.showProgress(blob);
      this.bridge.offers.arrived(offer, false);
    } else if (blob.kind === 'image' || blob.kind === 'text') {
      blob.chunks.push(chunk.slice());
    }
  }

  // The end of a session: what the blob being received held goes; writes
  // already handed over end by themselves and write nothing more.
  reset() {
    this.dropHeld(this.receiving);
    this.receiving = null;
    this.errors.clear();
  }

  // Adds what file blob `blob` brought since its row last showed it.
  showProgress(blob) {
    if (blob.kind !== 'file' || typeof blob.offer !== 'number' || !blob.unshown) return;
    const it = this.bridge.item('from_host', blob.offer);
    if (it) this.bridge.setItem('from_host', blob.offer, { done: it.done + blob.unshown });
    blob.unshown = 0;
    blob.shownAt = this.bridge.now();
  }

  // The end of a blob of session `generation`: nothing of it reaches the
  // clipboard or the files once that session has ended.
  async finish(blob, sha, names, generation) {
    if (generation !== this.bridge.generation) return;
    if (blob.kind === 'image') {
      const bytes = concat(blob.chunks, blob.got);
      const hash = await sha256Hex(bytes);
      if (generation !== this.bridge.generation) return;
      if (hash !== sha.toLowerCase()) {
        this.bridge.log('schowek: obraz od hosta - zła suma kontrolna');
        this.bridge.notify('xfer.image_refused');
        return;
      }
      this.bridge.outgoing.knowImage(hash);
      try {
        await this.bridge.call('clipx_image_set', bytes);
      } catch (e) {
        this.bridge.log(`schowek: obraz od hosta - błąd zapisu: ${errorMessage(e)}`);
        this.bridge.notify('xfer.image_refused');
        return;
      }
      this.bridge.log(`schowek: obraz ${bytes.length} B od hosta`);
    } else if (blob.kind === 'file' && typeof blob.offer === 'number') {
      await this.written();
      await names()
        .then(() => (generation === this.bridge.generation ? this.bridge.call('clipx_recv_file_end', { id: blob.offer, i: blob.i, sha256: sha }) : null))
        .catch((e) => this.fail(blob.offer, e));
    }
  }
}

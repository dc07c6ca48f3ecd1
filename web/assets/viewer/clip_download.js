// One download of a host's offer: its entries, the names that come late, the
// file blobs it receives and their writes, the waits for the host's answer,
// its native receive calls and its first failure. The host offers
// (clip_offers.js) make them; the incoming stream (clip_receive.js) feeds
// them the blobs of their offer.
import { errorMessage } from './common.js';
import {
  WRITE_AHEAD, WRITE_BODY, PROGRESS_MS, UNWRITTEN_LIMIT, ANSWER_WAIT_MS, APPROVAL_WAIT_MS, ARRIVAL_WAIT_MS,
  concat, count, offerProblem,
} from './clip_data.js';
import { refusalOf } from './clip_names.js';

// The reason a receive ends with when its writes fall too far behind.
export const WRITE_LAG = 'write_lag';

/**
 * What every receive of the page shares: the chain that runs the
 * receive-side native calls one after another in arrival order, the chunk
 * writes handed to the native side and not answered (oldest first), the
 * writes queued and not answered, the received file bytes not yet written
 * (held, queued or being written), and the file blob being received.
 */
export class ReceiveQueue {
  constructor() {
    this.chain = Promise.resolve();
    this.writes = [];
    this.backlog = 0;
    this.unwritten = 0;
    this.receiving = null;
  }

  queue(step) {
    const run = this.chain.then(step);
    this.chain = run.catch(() => {});
    return run;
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
}

/** The download of host offer `id`; `bridge` keeps the transfer list and sends. */
export class Download {
  constructor(bridge, queue, id) {
    this.bridge = bridge;
    this.queue = queue;
    this.id = id;
    // the host's entries of the offer
    this.entries = null;
    // the timer of a download request that waits for its answer
    this.wait = null;
    // the receive whose names the host withheld until its user agreed, see
    // lateReceive
    this.late = null;
    // its file blobs that ended, and the waiting files_done's wake-up
    this.ended = 0;
    this.wake = null;
    // the first failure of its receive
    this.failure = null;
  }

  get failed() { return this.failure !== null; }

  // A native command of this download, through the page's binding.
  call(command, args, options) { return Promise.resolve().then(() => this.bridge.b.call(command, args, options)); }

  clearWait() {
    clearTimeout(this.wait);
    this.wait = null;
  }

  // The first failure of a receive is its reason: what fails after it
  // follows from it (a file whose write failed fails its digest check too).
  fail(e) {
    if (this.failed) return;
    const text = errorMessage(e);
    this.failure = text;
    this.bridge.log(`pliki: błąd odbioru oferty ${this.id}: ${text}`);
  }

  // -- the request and the host's answer --

  async start() {
    const { bridge, id } = this;
    const entries = this.entries;
    const it = bridge.item('from_host', id);
    if (!entries || !it) return;
    // A new receive of the offer: an earlier one's failure is not its own.
    this.failure = null;
    const problem = offerProblem(entries.filter((e) => e.dir !== true).map((e) => e.size ?? 0));
    if (problem) {
      bridge.log(`pliki: oferta hosta ${id} nie do przyjęcia (${problem})`);
      bridge.setItem('from_host', id, { state: 'error', reason: problem, ended: true });
      return;
    }
    if (entries.length) {
      const generation = bridge.generation;
      try {
        await this.call('clipx_recv_begin', {
          id, files: entries.map((e) => ({ i: e.i, path: e.path, size: count(e.size), dir: e.dir === true })),
        });
      } catch (e) {
        if (generation !== bridge.generation) return;
        const text = errorMessage(e);
        bridge.log(`pliki: nie można przygotować folderu dla oferty ${id}: ${text}`);
        bridge.setItem('from_host', id, { state: 'error', reason: text, ended: true, ...refusalOf(entries.map((x) => String(x.path ?? '')), text) });
        return;
      }
      // The session ended while the folder was made.
      if (generation !== bridge.generation) {
        this.cancelNative();
        return;
      }
    } else {
      this.lateReceive();
    }
    if (bridge.b.sendControl({ t: 'files_get', id })) {
      bridge.log(`pliki: żądanie pobrania oferty ${id} wysłane`);
    } else {
      bridge.log(`pliki: żądanie pobrania oferty ${id} NIE wysłane (kanał zamknięty)`);
      bridge.setItem('from_host', id, { state: 'error', reason: 'no_channel', ended: true });
      this.dropLate();
      return;
    }
    bridge.setItem('from_host', id, { state: 'requesting', done: 0, reason: null, refusedName: null, ended: false, settled: false });
    this.awaitAnswer(it.needsApproval ? APPROVAL_WAIT_MS : ANSWER_WAIT_MS);
  }

  // Ends a download that stays "requesting" for `ms` as unanswered.
  awaitAnswer(ms) {
    this.clearWait();
    this.wait = setTimeout(() => {
      this.wait = null;
      const now = this.bridge.item('from_host', this.id);
      if (now?.state !== 'requesting') return;
      this.bridge.log(`pliki: brak odpowiedzi hosta na pobranie oferty ${this.id}`);
      this.dropLate();
      this.cancelNative();
      this.bridge.setItem('from_host', this.id, { state: 'error', reason: now.needsApproval ? 'timeout' : 'no_answer', ended: true });
    }, ms);
  }

  cancelNative() { this.call('clipx_recv_cancel', { id: this.id }).catch(() => {}); }

  // -- names that come late --

  // A download of an offer that came without names (the host's user had to
  // agree first) has nothing to prepare when it is asked for. Its files are
  // named by the host's "start" report, folders left out, in the order the
  // host sends them, so its blobs are numbered in arrival order; the report
  // travels on the other channel and may come after the first blob, so the
  // receive chain waits for the names (`ready` gives null, or the error that
  // ends the receive).
  lateReceive() {
    let settle;
    const ready = new Promise((r) => { settle = r; });
    const late = {
      next: 0, of: new Map(), begun: false, files: 0, ready,
      settle: (err) => { settle(err); },
      index: (i) => {
        if (!late.of.has(i)) late.of.set(i, late.next++);
        return late.of.get(i);
      },
    };
    this.late?.settle(new Error('cancelled'));
    this.late = late;
  }

  beginLate(files) {
    const { bridge, id } = this;
    const late = this.late;
    if (!late || late.begun) return;
    late.begun = true;
    late.files = files.length;
    if (!files.length) {
      late.settle(new Error('unknown_offer'));
      return;
    }
    const problem = offerProblem(files.map(([, size]) => size));
    if (problem) {
      late.settle(new Error(problem));
      return;
    }
    this.call('clipx_recv_begin', { id, files: files.map(([path, size], i) => ({ i, path, size, dir: false })) })
      .then(() => {
        if (this.late === late) {
          late.settle(null);
          return;
        }
        // Ended while its folder was being made.
        late.settle(new Error('cancelled'));
        this.cancelNative();
      }, (e) => {
        bridge.log(`pliki: nie można przygotować folderu dla oferty ${id}: ${errorMessage(e)}`);
        late.settle(e);
      });
  }

  // A step of the receive chain: waits for the names of a late receive (as
  // it stood when the step was queued) and throws what ended it.
  named() {
    const late = this.late;
    if (!late) return () => Promise.resolve();
    return async () => {
      const err = await late.ready;
      if (err) throw err;
    };
  }

  dropLate() {
    this.late?.settle(new Error('cancelled'));
    this.late = null;
  }

  // -- its file blobs --

  // A file blob of the offer begins: what the stream feeds it (bytes, end,
  // drop, overflow). It is received under the host's index, or for a late
  // receive under its place in arrival order.
  blob(m) {
    const i = this.late ? this.late.index(m.i) : m.i;
    const blob = new FileBlob(this, i, count(m.size));
    this.queue.receiving = blob;
    return blob;
  }

  // A piece or the end of one of its file blobs arrived.
  arrived(ended) {
    // the host is sending: its answer came
    this.clearWait();
    if (ended) this.ended += 1;
    this.wake?.();
  }

  // files_done travels on "control" and may overtake the last blobs on
  // "clip-bin": waits until every file of the offer has ended, while its
  // pieces keep coming (30 s without one ends the wait) and the transfer
  // has not ended otherwise.
  async allArrived() {
    const late = this.late;
    const entries = this.entries ?? [];
    const expected = late ? late.files : entries.filter((e) => e && !e.dir).length;
    for (;;) {
      const it = this.bridge.item('from_host', this.id);
      if (this.ended >= expected || !it || it.state === 'cancelled' || it.state === 'error') return;
      const moved = await new Promise((resolve) => {
        const timer = setTimeout(() => { this.wake = null; resolve(false); }, ARRIVAL_WAIT_MS);
        this.wake = () => { clearTimeout(timer); this.wake = null; resolve(true); };
      });
      if (!moved) return;
    }
  }

  // -- its end --

  // Each wait is checked against the session it began in: a download that
  // finishes after its session ended is neither saved nor shown (the end of
  // the session has cancelled it).
  async done() {
    const { bridge, id } = this;
    const generation = bridge.generation;
    this.clearWait();
    await this.allArrived();
    if (generation !== bridge.generation) return;
    // Files done without a report naming them: nothing can be received.
    const late = this.late;
    if (late && !late.begun) {
      this.fail(new Error('unknown_offer'));
      late.settle(new Error('unknown_offer'));
    }
    await this.queue.chain;
    await this.queue.written();
    if (generation !== bridge.generation) return;
    if (this.late === late) this.late = null;
    this.ended = 0;
    this.wake = null;
    const it = bridge.item('from_host', id);
    // Nothing asked for, or ended already (its cancel has removed what came).
    if (!it || it.ended || it.state === 'error' || it.state === 'cancelled') return;
    if (this.failed) {
      bridge.setItem('from_host', id, { state: 'error', reason: this.failure, ended: true });
      await this.call('clipx_recv_cancel', { id }).catch(() => {});
      return;
    }
    try {
      const folder = await this.call('clipx_recv_done', { id });
      if (generation !== bridge.generation) return;
      bridge.setItem('from_host', id, { state: 'done', done: it.total, folder: typeof folder === 'string' ? folder : null, ended: true });
      bridge.log(`pliki: oferta hosta ${id} odebrana`);
    } catch (e) {
      if (generation !== bridge.generation) return;
      bridge.log(`pliki: oferta hosta ${id} nie zapisana: ${errorMessage(e)}`);
      bridge.setItem('from_host', id, { state: 'error', reason: errorMessage(e), ended: true });
    }
  }

  // The host ended the download (files_cancel).
  hostCancelled() {
    this.clearWait();
    this.dropLate();
    this.wake?.();
    this.cancelNative();
  }

  // The user ended it.
  cancel() {
    this.dropLate();
    this.cancelNative();
  }

  // The page ends the download itself with `reason` (its native receive is
  // ended by the caller); the host's later reports keep it.
  abandon(reason) {
    this.clearWait();
    this.dropLate();
    this.bridge.setItem('from_host', this.id, { state: 'error', reason, settled: true, ended: true });
    this.wake?.();
  }

  // The end of a session.
  reset() {
    clearTimeout(this.wait);
    this.dropLate();
    this.wake?.();
  }
}

/**
 * One file blob of a download as it arrives: the bytes held for its next
 * write, and those not yet shown in its row.
 */
class FileBlob {
  constructor(download, i, size) {
    this.download = download;
    this.i = i;
    this.size = size;
    this.held = [];
    this.heldBytes = 0;
    this.unshown = 0;
    this.shownAt = -Infinity;
  }

  get bridge() { return this.download.bridge; }

  get queue() { return this.download.queue; }

  // A piece of the blob; false when the receive ends here (the page cannot
  // keep up with it).
  bytes(chunk) {
    const d = this.download;
    const q = this.queue;
    // nothing more of a failed receive is written, so nothing of it is kept
    if (d.failed) {
      d.arrived(false);
      return true;
    }
    if (q.unwritten + chunk.length > UNWRITTEN_LIMIT) {
      this.overrun();
      return false;
    }
    this.held.push(chunk);
    this.heldBytes += chunk.length;
    q.unwritten += chunk.length;
    // At once while the native side keeps up; while writes wait, the
    // bytes gather into bodies of WRITE_BODY.
    if (!q.backlog || this.heldBytes >= WRITE_BODY) this.hand();
    this.unshown += chunk.length;
    if (this.bridge.now() - this.shownAt >= PROGRESS_MS) this.showProgress();
    d.arrived(false);
    return true;
  }

  // The host's end of the blob, with the digest it sent.
  end(sha) {
    const d = this.download;
    this.leave();
    this.showProgress();
    this.hand();
    const names = d.named();
    const generation = this.bridge.generation;
    this.queue.queue(() => this.finish(sha, names, generation));
    d.arrived(true);
  }

  // The blob ends without its end (another began, or the host aborted it):
  // what it held goes.
  drop() {
    this.leave();
    this.showProgress();
    this.dropHeld();
  }

  // More came than the blob announced: it ends there.
  overflow() {
    this.drop();
    this.download.arrived(true);
  }

  // No longer the blob being received.
  leave() {
    if (this.queue.receiving === this) this.queue.receiving = null;
  }

  // Queues the write of what the blob brought since its last write, in one
  // body. When the last write queued is answered, what the blob being
  // received gathered meanwhile goes at once.
  hand() {
    if (!this.heldBytes) return;
    const d = this.download;
    const q = this.queue;
    const body = concat(this.held, this.heldBytes);
    this.held = [];
    this.heldBytes = 0;
    const names = d.named();
    const generation = this.bridge.generation;
    q.backlog += 1;
    const done = () => {
      q.backlog -= 1;
      q.unwritten -= body.length;
      const now = q.receiving;
      if (!q.backlog && now?.heldBytes) now.hand();
    };
    q.queue(async () => {
      try { await names(); } catch (e) { d.fail(e); done(); return; }
      await q.write(() => {
        // One failed write fails the offer: what follows is not written; nor
        // is what a session that has ended left queued.
        if (d.failed || generation !== this.bridge.generation) {
          done();
          return null;
        }
        return this.download.call('clipx_recv_chunk', body, { args: { id: d.id, i: this.i } })
          .catch((e) => d.fail(e)).finally(done);
      });
    });
  }

  // The bytes not handed on are let go.
  dropHeld() {
    this.queue.unwritten -= this.heldBytes;
    this.held = [];
    this.heldBytes = 0;
  }

  // The host sends faster than this computer writes: past UNWRITTEN_LIMIT
  // bytes waiting for their writes the receive ends, rather than the page
  // holding whatever arrives. The host is asked to stop; the writes already
  // handed over end first, then the partial files go as with any failed
  // receive.
  overrun() {
    const d = this.download;
    const q = this.queue;
    this.bridge.log(`pliki: odbiór oferty ${d.id} przerwany - zapis nie nadąża (${q.unwritten} B czeka)`);
    this.dropHeld();
    this.showProgress();
    this.leave();
    d.fail(new Error(WRITE_LAG));
    this.bridge.b.sendControl({ t: 'files_cancel', id: d.id });
    d.abandon(WRITE_LAG);
    const generation = this.bridge.generation;
    q.queue(async () => {
      await q.written();
      if (generation === this.bridge.generation) await this.download.call('clipx_recv_cancel', { id: d.id }).catch(() => {});
    });
  }

  // Adds what the blob brought since its row last showed it.
  showProgress() {
    if (!this.unshown) return;
    const id = this.download.id;
    const it = this.bridge.item('from_host', id);
    if (it) this.bridge.setItem('from_host', id, { done: it.done + this.unshown });
    this.unshown = 0;
    this.shownAt = this.bridge.now();
  }

  // The end of the blob in session `generation`: nothing of it reaches the
  // files once that session has ended.
  async finish(sha, names, generation) {
    if (generation !== this.bridge.generation) return;
    const d = this.download;
    await this.queue.written();
    await names()
      .then(() => (generation === this.bridge.generation ? this.download.call('clipx_recv_file_end', { id: d.id, i: this.i, sha256: sha }) : null))
      .catch((e) => d.fail(e));
  }
}

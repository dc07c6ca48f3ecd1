// The bridge's transfer messages on "control": the host's offers, their
// download, progress reports, the end and cancellation of a transfer.
import { errorMessage } from './common.js';
import {
  ANSWER_WAIT_MS, APPROVAL_WAIT_MS, ARRIVAL_WAIT_MS, HOOK_AUTOGET_MS, ACTIVE_STATES, count, offerProblem,
} from './clip_data.js';
import { ownRefusal, refusalOf } from './clip_names.js';

// The host numbers its own offers and names the viewer's by the viewer's
// numbers, so one id can stand for a transfer each way, and files_cancel
// carries no direction. A few reasons come only from the host's answer to a
// download, a few only from its refusal or failure of the viewer's offer;
// the host's own cancel and a withdrawn permission end whatever it has under
// the id; any other reason ("no_permission", "timeout", and codes not known
// here) is about the viewer's offer when the viewer has one of that number.
const DOWNLOAD_REASONS = new Set(['unknown_offer', 'denied_by_host', 'read_error']);
const UPLOAD_REASONS = new Set(['bad_offer', 'bad_path', 'name_too_long', 'too_large', 'write_error', 'checksum']);
const EVERY_REASONS = new Set(['cancelled_by_host', 'revoked']);

/**
 * The host's offers and their download, for one page: the offers' entries,
 * the waits for the host's answers, the downloads whose names come late, the
 * file blobs that have ended per offer. Reads and reports through `bridge`.
 */
export class HostOffers {
  constructor(bridge) {
    this.bridge = bridge;
    // offer id -> the host's entries of that offer
    this.entries = new Map();
    // offer id -> timer of a download request that waits for its answer
    this.waits = new Map();
    // Downloads of offers whose names the host withheld until its user
    // agreed (offer id -> the late receive, see lateReceive).
    this.late = new Map();
    // Host offers being received: offer id -> {ended: its file blobs that
    // ended, wake: the waiting files_done's wake-up}.
    this.arriving = new Map();
  }

  clearWait(id) {
    clearTimeout(this.waits.get(id));
    this.waits.delete(id);
  }

  onXfer(m) {
    const dir = m.dir === 'to_host' ? 'to_host' : 'from_host';
    const id = m.id;
    const stored = this.bridge.item(dir, id);
    const state = String(m.state ?? '');
    if (!(state === 'progress' && stored?.state === 'progress')) {
      this.bridge.log(`pliki: xfer ${dir} ${id} ${state} (${count(m.done)}/${count(m.total)} B)`);
    }
    // A transfer's first failure stays what its row says, and a receive the
    // page ended itself keeps its word: the host's later reports (its "done"
    // after the page found a failure, its report of a cancel it was asked
    // for) come after.
    if (stored && (stored.ended || stored.state === 'error')) return;
    // The host asks its user also about an offer that named its files: from
    // here the download waits as long as the host does.
    if (dir === 'from_host' && state === 'awaiting_host') {
      if (stored?.state === 'requesting') {
        this.bridge.setItem(dir, id, { state: 'requesting', needsApproval: true });
        this.awaitAnswer(id, APPROVAL_WAIT_MS);
      }
      return;
    }
    if (dir === 'from_host') this.clearWait(id);
    // The host names the files in its first report only; an empty list in a
    // later one keeps the names already known.
    const files = Array.isArray(m.files) && m.files.length ? m.files.map((f) => (Array.isArray(f) ? [String(f[0] ?? ''), count(f[1])] : [String(f?.path ?? ''), count(f?.size)]))
      : (stored?.files ?? []);
    if (dir === 'from_host' && state === 'start') this.beginLate(id, files);
    // The host's "done" of a download says that everything was sent; the
    // download is done once the page has saved it (files_done).
    if (dir === 'from_host' && state === 'done') {
      this.bridge.setItem(dir, id, { files, total: count(m.total), done: count(m.total), state: 'progress' });
      return;
    }
    this.bridge.setItem(dir, id, { files, total: count(m.total), done: count(m.done), state });
  }

  onOffer(m) {
    if (typeof m.id !== 'number') return;
    const entries = Array.isArray(m.files) ? m.files.filter((e) => e && typeof e === 'object') : [];
    const needsApproval = m.needs_approval === true;
    this.entries.set(m.id, entries);
    if (this.bridge.takeHook('autoget')) {
      setTimeout(() => this.download(m.id).catch(() => {}), HOOK_AUTOGET_MS);
    }
    this.bridge.log(`pliki: host ma w schowku ofertę ${m.id} (${entries.length} pozycji, ${count(m.total)} B${needsApproval ? ', wymaga zgody' : ''})`);
    this.bridge.dropItem('from_host', m.id);
    this.bridge.setItem('from_host', m.id, {
      files: entries.filter((e) => !e.dir).map((e) => [String(e.path ?? ''), count(e.size)]),
      needsApproval, total: count(m.total), done: 0, state: 'offer',
    });
  }

  // A download of an offer that came without names (the host's user had to
  // agree first) has nothing to prepare when it is asked for. Its files are
  // named by the host's "start" report, folders left out, in the order the
  // host sends them, so its blobs are numbered in arrival order; the report
  // travels on the other channel and may come after the first blob, so the
  // receive chain waits for the names (`ready` gives null, or the error that
  // ends the receive).
  lateReceive(id) {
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
    this.late.get(id)?.settle(new Error('cancelled'));
    this.late.set(id, late);
  }

  beginLate(id, files) {
    const late = this.late.get(id);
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
    this.bridge.call('clipx_recv_begin', { id, files: files.map(([path, size], i) => ({ i, path, size, dir: false })) })
      .then(() => {
        if (this.late.get(id) === late) {
          late.settle(null);
          return;
        }
        // Ended while its folder was being made.
        late.settle(new Error('cancelled'));
        this.bridge.call('clipx_recv_cancel', { id }).catch(() => {});
      }, (e) => {
        this.bridge.log(`pliki: nie można przygotować folderu dla oferty ${id}: ${errorMessage(e)}`);
        late.settle(e);
      });
  }

  // A step of the receive chain for `offer`: waits for the names of a late
  // receive (as it stood when the step was queued) and throws what ended it.
  named(offer) {
    const late = this.late.get(offer);
    if (!late) return () => Promise.resolve();
    return async () => {
      const err = await late.ready;
      if (err) throw err;
    };
  }

  dropLate(id) {
    this.late.get(id)?.settle(new Error('cancelled'));
    this.late.delete(id);
  }

  // A piece or the end of one of an offer's file blobs arrived.
  arrived(offer, ended) {
    if (typeof offer !== 'number') return;
    // the host is sending: its answer came
    this.clearWait(offer);
    const a = this.arriving.get(offer) ?? { ended: 0, wake: null };
    if (ended) a.ended += 1;
    this.arriving.set(offer, a);
    a.wake?.();
  }

  // files_done travels on "control" and may overtake the last blobs on
  // "clip-bin": waits until every file of the offer has ended, while its
  // pieces keep coming (30 s without one ends the wait) and the transfer
  // has not ended otherwise.
  async allArrived(id) {
    const late = this.late.get(id);
    const entries = this.entries.get(id) ?? [];
    const expected = late ? late.files : entries.filter((e) => e && !e.dir).length;
    for (;;) {
      const a = this.arriving.get(id) ?? { ended: 0, wake: null };
      this.arriving.set(id, a);
      const it = this.bridge.item('from_host', id);
      if (a.ended >= expected || !it || it.state === 'cancelled' || it.state === 'error') return;
      const moved = await new Promise((resolve) => {
        const timer = setTimeout(() => { a.wake = null; resolve(false); }, ARRIVAL_WAIT_MS);
        a.wake = () => { clearTimeout(timer); a.wake = null; resolve(true); };
      });
      if (!moved) return;
    }
  }

  // Each wait is checked against the session it began in: a download that
  // finishes after its session ended is neither saved nor shown (the end of
  // the session has cancelled it).
  async onDone(id) {
    const generation = this.bridge.generation;
    this.clearWait(id);
    await this.allArrived(id);
    if (generation !== this.bridge.generation) return;
    // Files done without a report naming them: nothing can be received.
    const late = this.late.get(id);
    if (late && !late.begun) {
      this.bridge.incoming.fail(id, new Error('unknown_offer'));
      late.settle(new Error('unknown_offer'));
    }
    await this.bridge.incoming.chain;
    await this.bridge.incoming.written();
    if (generation !== this.bridge.generation) return;
    if (this.late.get(id) === late) this.late.delete(id);
    this.arriving.delete(id);
    const it = this.bridge.item('from_host', id);
    // Nothing asked for, or ended already (its cancel has removed what came).
    if (!it || it.ended || it.state === 'error' || it.state === 'cancelled') return;
    if (this.bridge.incoming.failed(id)) {
      this.bridge.setItem('from_host', id, { state: 'error', reason: this.bridge.incoming.error(id), ended: true });
      await this.bridge.call('clipx_recv_cancel', { id }).catch(() => {});
      return;
    }
    try {
      const folder = await this.bridge.call('clipx_recv_done', { id });
      if (generation !== this.bridge.generation) return;
      this.bridge.setItem('from_host', id, { state: 'done', done: it.total, folder: typeof folder === 'string' ? folder : null, ended: true });
      this.bridge.log(`pliki: oferta hosta ${id} odebrana`);
    } catch (e) {
      if (generation !== this.bridge.generation) return;
      this.bridge.log(`pliki: oferta hosta ${id} nie zapisana: ${errorMessage(e)}`);
      this.bridge.setItem('from_host', id, { state: 'error', reason: errorMessage(e), ended: true });
    }
  }

  cancelDirs(id, reason) {
    if (DOWNLOAD_REASONS.has(reason)) return ['from_host'];
    if (UPLOAD_REASONS.has(reason)) return ['to_host'];
    const own = this.bridge.outgoing.has(id) || ACTIVE_STATES.has(this.bridge.item('to_host', id)?.state);
    if (!EVERY_REASONS.has(reason)) return [own ? 'to_host' : 'from_host'];
    const dirs = own ? ['to_host'] : [];
    if (this.bridge.item('from_host', id) || !dirs.length) dirs.push('from_host');
    return dirs;
  }

  onCancel(m) {
    const id = m.id;
    const reason = m.reason === undefined || m.reason === null ? null : String(m.reason);
    for (const dir of this.cancelDirs(id, reason)) {
      if (dir === 'from_host') this.clearWait(id);
      const it = this.bridge.item(dir, id);
      if (!(it?.ended || it?.state === 'error')) {
        if (reason === null || reason === 'cancelled') this.bridge.setItem(dir, id, { state: 'cancelled' });
        else this.bridge.setItem(dir, id, { state: 'error', reason, ...(dir === 'to_host' ? ownRefusal(this.bridge, id, reason) : {}) });
      }
      if (dir === 'to_host') {
        this.bridge.outgoing.forget(id);
      } else {
        this.dropLate(id);
        this.arriving.get(id)?.wake?.();
        this.bridge.call('clipx_recv_cancel', { id }).catch(() => {});
      }
    }
    this.bridge.log(`pliki: transfer ${id} przerwany (${reason ?? '?'})`);
  }

  async download(id) {
    const entries = this.entries.get(id);
    const it = this.bridge.item('from_host', id);
    if (!entries || !it) return;
    // A new receive of the offer: an earlier one's failure is not its own.
    this.bridge.incoming.clearError(id);
    const problem = offerProblem(entries.filter((e) => e.dir !== true).map((e) => e.size ?? 0));
    if (problem) {
      this.bridge.log(`pliki: oferta hosta ${id} nie do przyjęcia (${problem})`);
      this.bridge.setItem('from_host', id, { state: 'error', reason: problem, ended: true });
      return;
    }
    if (entries.length) {
      const generation = this.bridge.generation;
      try {
        await this.bridge.call('clipx_recv_begin', {
          id, files: entries.map((e) => ({ i: e.i, path: e.path, size: count(e.size), dir: e.dir === true })),
        });
      } catch (e) {
        if (generation !== this.bridge.generation) return;
        const text = errorMessage(e);
        this.bridge.log(`pliki: nie można przygotować folderu dla oferty ${id}: ${text}`);
        this.bridge.setItem('from_host', id, { state: 'error', reason: text, ended: true, ...refusalOf(entries.map((x) => String(x.path ?? '')), text) });
        return;
      }
      // The session ended while the folder was made.
      if (generation !== this.bridge.generation) {
        this.bridge.call('clipx_recv_cancel', { id }).catch(() => {});
        return;
      }
    } else {
      this.lateReceive(id);
    }
    if (this.bridge.b.sendControl({ t: 'files_get', id })) {
      this.bridge.log(`pliki: żądanie pobrania oferty ${id} wysłane`);
    } else {
      this.bridge.log(`pliki: żądanie pobrania oferty ${id} NIE wysłane (kanał zamknięty)`);
      this.bridge.setItem('from_host', id, { state: 'error', reason: 'no_channel', ended: true });
      this.dropLate(id);
      return;
    }
    this.bridge.setItem('from_host', id, { state: 'requesting', done: 0, reason: null, refusedName: null, ended: false, settled: false });
    this.awaitAnswer(id, it.needsApproval ? APPROVAL_WAIT_MS : ANSWER_WAIT_MS);
  }

  // Ends a download that stays "requesting" for `ms` as unanswered.
  awaitAnswer(id, ms) {
    this.clearWait(id);
    this.waits.set(id, setTimeout(() => {
      this.waits.delete(id);
      const now = this.bridge.item('from_host', id);
      if (now?.state !== 'requesting') return;
      this.bridge.log(`pliki: brak odpowiedzi hosta na pobranie oferty ${id}`);
      this.dropLate(id);
      this.bridge.call('clipx_recv_cancel', { id }).catch(() => {});
      this.bridge.setItem('from_host', id, { state: 'error', reason: now.needsApproval ? 'timeout' : 'no_answer', ended: true });
    }, ms));
  }

  cancel(dir, id) {
    this.bridge.b.sendControl({ t: 'files_cancel', id });
    if (dir === 'to_host') this.bridge.outgoing.forget(id);
    if (dir === 'from_host') {
      this.dropLate(id);
      this.bridge.call('clipx_recv_cancel', { id }).catch(() => {});
    }
    this.bridge.setItem(dir, id, { state: 'cancelled', ended: true });
    if (dir === 'from_host') this.arriving.get(id)?.wake?.();
  }

  // The index a file blob of `offer` is received under: the host's own, or
  // for a late receive its place in arrival order.
  indexOf(offer, i) {
    const late = this.late.get(offer);
    return late ? late.index(i) : i;
  }

  // The page ends the download of `offer` itself with `reason` (its native
  // receive is ended by the caller); the host's later reports keep it.
  abandon(offer, reason) {
    this.clearWait(offer);
    this.dropLate(offer);
    this.bridge.setItem('from_host', offer, { state: 'error', reason, settled: true, ended: true });
    this.arriving.get(offer)?.wake?.();
  }

  // The end of a session: downloads still open are cancelled, so that no
  // partial folder stays behind.
  reset() {
    for (const it of this.bridge.items.values()) {
      if (it.dir === 'from_host' && (ACTIVE_STATES.has(it.state) || it.settled)) this.bridge.call('clipx_recv_cancel', { id: it.id }).catch(() => {});
    }
    for (const t of this.waits.values()) clearTimeout(t);
    this.waits.clear();
    this.entries.clear();
    for (const id of [...this.late.keys()]) this.dropLate(id);
    for (const a of this.arriving.values()) a.wake?.();
    this.arriving.clear();
  }
}

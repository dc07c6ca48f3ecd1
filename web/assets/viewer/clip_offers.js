// The bridge's transfer messages on "control": the host's offers, their
// download, progress reports, the end and cancellation of a transfer. Each
// download is an object of its own (clip_download.js).
import {
  APPROVAL_WAIT_MS, HOOK_AUTOGET_MS, ACTIVE_STATES, count,
} from './clip_data.js';
import { Download } from './clip_download.js';
import { ownRefusal } from './clip_names.js';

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
 * The host's offers, for one page: each offer's download (made with the
 * offer, or with the first word of one the page never saw), which owns its
 * entries, receive and native calls. Reports through `bridge`; the
 * downloads share `queue`, the receive chain of the page.
 */
export class HostOffers {
  constructor(bridge, queue) {
    this.bridge = bridge;
    this.queue = queue;
    // offer id -> its download
    this.downloads = new Map();
  }

  // The download of offer `id`, made when the page has none.
  downloadOf(id) {
    let d = this.downloads.get(id);
    if (!d) {
      d = new Download(this.bridge, this.queue, id);
      this.downloads.set(id, d);
    }
    return d;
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
        this.downloadOf(id).awaitAnswer(APPROVAL_WAIT_MS);
      }
      return;
    }
    if (dir === 'from_host') this.downloads.get(id)?.clearWait();
    // The host names the files in its first report only; an empty list in a
    // later one keeps the names already known.
    const files = Array.isArray(m.files) && m.files.length ? m.files.map((f) => (Array.isArray(f) ? [String(f[0] ?? ''), count(f[1])] : [String(f?.path ?? ''), count(f?.size)]))
      : (stored?.files ?? []);
    if (dir === 'from_host' && state === 'start') this.downloads.get(id)?.beginLate(files);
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
    this.downloadOf(m.id).entries = entries;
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

  onDone(id) { return this.downloadOf(id).done(); }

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
      if (dir === 'from_host') this.downloads.get(id)?.clearWait();
      const it = this.bridge.item(dir, id);
      if (!(it?.ended || it?.state === 'error')) {
        if (reason === null || reason === 'cancelled') this.bridge.setItem(dir, id, { state: 'cancelled' });
        else this.bridge.setItem(dir, id, { state: 'error', reason, ...(dir === 'to_host' ? ownRefusal(this.bridge, id, reason) : {}) });
      }
      if (dir === 'to_host') this.bridge.outgoing.forget(id);
      else this.downloadOf(id).hostCancelled();
    }
    this.bridge.log(`pliki: transfer ${id} przerwany (${reason ?? '?'})`);
  }

  download(id) { return this.downloads.get(id)?.start() ?? Promise.resolve(); }

  cancel(dir, id) {
    this.bridge.b.sendControl({ t: 'files_cancel', id });
    if (dir === 'to_host') this.bridge.outgoing.forget(id);
    if (dir === 'from_host') this.downloadOf(id).cancel();
    this.bridge.setItem(dir, id, { state: 'cancelled', ended: true });
    if (dir === 'from_host') this.downloads.get(id)?.wake?.();
  }

  // The end of a session: downloads still open are cancelled, so that no
  // partial folder stays behind.
  reset() {
    for (const it of this.bridge.items.values()) {
      if (it.dir === 'from_host' && (ACTIVE_STATES.has(it.state) || it.settled)) this.bridge.call('clipx_recv_cancel', { id: it.id }).catch(() => {});
    }
    for (const d of this.downloads.values()) d.reset();
    this.downloads.clear();
  }
}

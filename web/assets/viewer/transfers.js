// The page's clipboard bridge, bound to the current client, and its display:
// the chip of a host's offer and the transfer panel.
import { isApp, invokeCommand, tr, el, toast } from '../ui.js';
import { readRaw } from '../page_bytes.js';
import { icon } from '../icons.js';
import { $, log, errorMessage } from './common.js';
import { shared } from './state.js';
import { ClipBridge } from './clip_bridge.js';
import { ACTIVE_STATES } from './clip_data.js';
import { WRITE_LAG } from './clip_receive.js';
import { CHANGED } from './clip_send.js';
import { TEXT_FEATURE } from './clip_text.js';
import { refusedText } from '../file_names.js';

const CHIP_MS = 10000;
const FINISHED_MS = 15000;
const PANEL_ROWS = 4;
const LIST_REFRESH_MS = 5000;
const HOOK_OFFER_MS = 1500;
const FINISHED_STATES = new Set(['done', 'error', 'cancelled']);
// Every reason a transfer can end with, from the host, the native side or
// the page, in words; any other (a code this page does not know, a passed-on
// system or bridge text) is a failure in general, its text in the log.
const REASON_KEYS = {
  denied: 'xfer.err_denied', denied_by_host: 'xfer.err_denied', no_permission: 'xfer.err_denied', timeout: 'xfer.err_timeout',
  no_answer: 'xfer.err_no_answer', revoked: 'xfer.err_revoked', cancelled_by_host: 'xfer.err_host_cancel',
  checksum: 'xfer.err_checksum', too_large: 'xfer.err_too_large', no_channel: 'xfer.err_no_channel',
  [WRITE_LAG]: 'xfer.err_write_lag', unknown_offer: 'xfer.err_unknown_offer', read_error: 'xfer.err_read',
  write_error: 'xfer.err_write', bad_path: 'xfer.err_names', bad_name: 'xfer.err_names', name_too_long: 'xfer.err_name_too_long', bad_offer: 'xfer.err_bad_offer',
  incomplete: 'xfer.err_incomplete', [CHANGED]: 'xfer.err_changed', cancelled: 'xfer.cancelled',
};

export function reasonText(reason) {
  const key = Object.prototype.hasOwnProperty.call(REASON_KEYS, reason) ? REASON_KEYS[reason] : 'xfer.err_failed';
  return tr(key);
}

// A path's last name.
const lastName = (p) => String(p ?? '').split(/[\\/]/).filter(Boolean).pop() ?? String(p ?? '');

export function xferSize(total) {
  if (total >= 1e9) return `${(total / 1e9).toFixed(1)} GB`;
  if (total >= 1e6) return `${(total / 1e6).toFixed(1)} MB`;
  return `${Math.ceil(total / 1000)} kB`;
}

const state = { chipShown: null, chipTimer: null, panelClosed: false };

// `count` pieces of an offered file in one raw response.
const readPieces = (i, offset, count) => readRaw('clipx_read', { i, offset, count });

export const clip = new ClipBridge({
  sendControl: (m) => shared.client?.sendControl(m) ?? false,
  channel: () => shared.client?.binChannel() ?? null,
  canText: () => Boolean(shared.client?.isAuthed() && shared.perm.clipboard),
  // null until the host has named its features
  canTextBlobs: () => (shared.features === null ? null : shared.features.includes(TEXT_FEATURE) && shared.client?.binChannel()?.readyState === 'open'),
  canImages: () => isApp && Boolean(shared.client?.isAuthed()) && shared.perm.clipboard && (shared.features ?? []).includes('clip_image'),
  canFilesToHost: () => isApp && Boolean(shared.client?.isAuthed()) && shared.perm.files && (shared.features ?? []).includes('files'),
  onChange: () => renderTransfers(),
  log,
  notify: (key) => toast(tr(key)),
  call: invokeCommand,
  read: isApp ? readPieces : null,
  stats: () => shared.client?.stats() ?? Promise.resolve(null),
});

function renderChip() {
  const offers = [...clip.items.values()].filter((it) => it.dir === 'from_host' && it.state === 'offer');
  const it = offers.at(-1);
  if (!it || it.id === state.chipShown) return;
  state.chipShown = it.id;
  let text;
  if (!it.files.length) text = tr('xfer.chip_unknown');
  else if (it.files.length === 1) text = tr('xfer.chip_one', { name: lastName(it.files[0][0]) });
  else text = tr('xfer.chip_many', { n: it.files.length });
  if (it.needsApproval) text += ` ${tr('xfer.chip_approval')}`;
  const chip = $('xfer-chip');
  chip.querySelector('.xfer-chip-text').textContent = text;
  $('xfer-chip-save').textContent = tr('xfer.save_downloads');
  $('xfer-chip-save').onclick = () => {
    chip.hidden = true;
    clip.download(it.id).catch(() => {});
  };
  chip.hidden = false;
  clearTimeout(state.chipTimer);
  state.chipTimer = setTimeout(() => { chip.hidden = true; }, CHIP_MS);
}

export function rowStatus(it) {
  switch (it.state) {
    case 'requesting': return tr(it.needsApproval ? 'xfer.waiting_approval' : 'xfer.requesting');
    case 'done': return tr('xfer.done');
    case 'cancelled': return tr('xfer.cancelled');
    case 'error': return it.refusedName ? refusedText(tr, it.refusedName) : reasonText(it.reason);
    default: return `${it.total > 0 ? Math.min(100, Math.round((it.done / it.total) * 100)) : 0}%`;
  }
}

function renderTransfers() {
  renderChip();
  const now = Date.now();
  const shown = [...clip.items.values()].filter((it) => ACTIVE_STATES.has(it.state)
    || (FINISHED_STATES.has(it.state) && now - it.at < FINISHED_MS)).slice(-PANEL_ROWS);
  const panel = $('xfer-panel');
  if (!shown.length) {
    panel.hidden = true;
    panel.replaceChildren();
    state.panelClosed = false;
  } else {
    // the running transfer names the panel, else the last one shown (an
    // upload that has just ended does not turn it into a download)
    const lead = shown.find((it) => ACTIVE_STATES.has(it.state)) ?? shown.at(-1);
    const close = el('button', { type: 'button', className: 'ghost small icon xfer-close' }, icon('close'));
    close.setAttribute('aria-label', tr('ov.close'));
    close.onclick = () => { state.panelClosed = true; panel.hidden = true; };
    const rows = shown.map((it) => {
      const name = it.files.length === 1 ? lastName(it.files[0][0]) : tr('xfer.files', { n: it.files.length });
      const row = el('div', { className: `xfer-row${it.state === 'error' ? ' err' : ''}` },
        el('div', { className: 'xfer-name', textContent: `${name} · ${xferSize(it.total)}` }),
        el('div', { className: 'xfer-state small muted', textContent: rowStatus(it) }));
      if (it.state === 'start' || it.state === 'progress') {
        row.append(el('progress', { max: 1, value: it.total > 0 ? Math.min(1, it.done / it.total) : 0 }));
      }
      if (ACTIVE_STATES.has(it.state)) {
        const b = el('button', { type: 'button', className: 'small xfer-cancel', textContent: tr('common.cancel') });
        b.onclick = () => clip.cancel(it.dir, it.id);
        row.append(b);
      }
      if (it.state === 'done' && it.folder) {
        const b = el('button', { type: 'button', className: 'small xfer-show', textContent: tr('xfer.show') });
        b.onclick = () => { invokeCommand('clipx_reveal', { dir: it.folder }).catch(() => {}); };
        row.append(b);
      }
      return row;
    });
    panel.replaceChildren(el('div', { className: 'side-head' },
      el('h4', { textContent: tr(lead?.dir === 'to_host' ? 'xfer.title_to' : 'xfer.title_from') }), close), ...rows);
    panel.hidden = state.panelClosed;
    state.panelClosed = false;
  }
  const ready = [...clip.items.values()].find((it) => it.dir === 'from_host' && it.state === 'done' && !it.toasted);
  if (ready) {
    clip.markToasted(ready);
    toast(tr('xfer.ready_paste'));
  }
}

export function setupClip() {
  window.addEventListener('focus', () => {
    clip.sendText().then(() => clip.sync()).catch((e) => log(`schowek: ${errorMessage(e)}`));
  });
  setInterval(() => renderTransfers(), LIST_REFRESH_MS);
  invokeCommand('clipx_demo').then((h) => {
    if (h && typeof h === 'object') clip.setHooks({ offer: h.offer === true, autoget: h.autoget === true });
  }).catch(() => {});
}

// The test hook that offers the copied files once the host named its features.
export function clipHostCaps() {
  if (clip.takeHook('offer')) {
    setTimeout(() => clip.sync().catch(() => {}), HOOK_OFFER_MS);
  }
}

/** The end of a client: its transfers and the chip go. */
export function resetTransfers() {
  clip.reset();
  $('xfer-chip').hidden = true;
  state.chipShown = null;
}

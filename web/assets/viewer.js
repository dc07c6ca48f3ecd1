// The viewer window: the whole viewing side of a remote session. One page
// views one target for the life of the window and may connect to it several
// times (retry, reconnect, reopen), each time with a new ViewerClient.
//
// The same page runs in a plain browser, where MockHost answers the native
// commands. Everything the remote side chose reaches the page as text only.
import {
  qs, HostBridge, tr, closeWindow, applyTexts, setWindowTitle, isApp, parseTarget, displayTarget,
  formatId, listenEvent, invokeCommand, el, toast, toggleFullscreen, currentLanguage,
} from './ui.js';
import {
  qualityModes, defaultQualityRequest, qualityLimits, QUALITY_KEY, StatsSampler, connectionGrade,
  addRecent, rememberedPassword, isNeverRemember, neverRememberPassword, rememberPassword, createAccountSession,
} from './remember.js';

export const APP_VERSION = '0.1.12';
const PING_MS = 25000;
const RECONNECT_WINDOW_MS = 120000;
const RECONNECT_DELAY_MS = 3000;
const DISCONNECTED_MS = 5000;
// A refusal's reason comes on "control", the host's bye through the
// signalling server a moment later; on a busy machine the bye can overtake
// it. A bye that ends an attempt not yet admitted waits this long at most for
// the reason (or for "control" to close) before it is taken as the end.
const REFUSAL_WAIT_MS = 5000;

const KNOWN_CODES = new Set([
  'offline', 'not_found', 'rate_limited', 'bad_request', 'network', 'ice', 'no_id', 'pake_unsupported',
  'pake_failed', 'legacy_password',
]);
const END_STATES = new Set(['ended', 'error', 'denied', 'identity']);
const IDENTITY_KEYS = { key_changed: 'id.changed', alias_changed: 'id.alias', bad_signature: 'id.bad' };
const ID_PATTERN = /^[0-9]{9}$/;

const $ = (id) => document.getElementById(id);

function errorMessage(e) {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && typeof e.message === 'string') return e.message;
  return String(e);
}

/** One line into the application's log; its failures do not matter. */
export function log(line) {
  try {
    HostBridge.debugLog(String(line)).catch(() => {});
  } catch {
    // logging never breaks the page
  }
}

function osName() {
  if (!isApp) return 'web';
  return /Windows/.test(navigator.userAgent) ? 'windows' : 'linux';
}

// The host's STUN server (the same one the host uses); left out with relay-only.
export const STUN_URL = 'stun:stun.l.google.com:19302';

let cryptoLoading = null;
/** The page's crypto module, loaded once; a failed load is tried again next time. */
function cryptoLib() {
  cryptoLoading ??= import('./crypto.js').catch((e) => {
    cryptoLoading = null;
    throw e;
  });
  return cryptoLoading;
}

function readStored(name) {
  try {
    const v = JSON.parse(localStorage.getItem(name));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

function writeStored(name, key, value) {
  try {
    const o = readStored(name);
    o[key] = value;
    localStorage.setItem(name, JSON.stringify(o));
  } catch {
    // storage refused: the pin lasts as long as nothing
  }
}

/** Host pins, alias pins, offer signing and the password exchange in a plain browser. */
export function browserTrust() {
  let seed = null;
  const viewerKey = async () => {
    if (seed) return seed;
    const lib = await cryptoLib();
    try {
      const text = localStorage.getItem('vxr.viewerKey');
      if (text) {
        const bytes = lib.b64urlDecode(text);
        if (bytes.length === 32) seed = bytes;
      }
    } catch {
      // unreadable: a new key
    }
    if (!seed) {
      seed = crypto.getRandomValues(new Uint8Array(32));
      try { localStorage.setItem('vxr.viewerKey', lib.b64urlEncode(seed)); } catch { /* kept in memory */ }
    }
    return seed;
  };
  return {
    async viewerPub() {
      const lib = await cryptoLib();
      return lib.publicKeyText(await viewerKey());
    },
    async signOffer(session, sdp) {
      const lib = await cryptoLib();
      return lib.signSdp(await viewerKey(), session, 'viewer', sdp);
    },
    async verify({ target, session, answer, sig, serverPub }) {
      const lib = await cryptoLib();
      const pinned = typeof readStored('vxr.hostKeys')[target] === 'string' ? readStored('vxr.hostKeys')[target] : null;
      if (pinned && serverPub && pinned !== serverPub) return { result: 'key_changed', key: serverPub };
      const key = pinned ?? serverPub;
      if (!key) return { result: 'legacy' };
      if (!lib.checkSdp(key, session, 'host', sig ?? null, answer)) return { result: 'bad_signature' };
      if (!pinned) writeStored('vxr.hostKeys', target, serverPub);
      return { result: 'ok', first: !pinned };
    },
    async repin(target, key) { writeStored('vxr.hostKeys', target, key); },
    async aliasCheck(alias, id) {
      const pinned = readStored('vxr.hostAliases')[alias];
      if (pinned === id) return 'same';
      if (typeof pinned === 'string') return 'changed';
      writeStored('vxr.hostAliases', alias, id);
      return 'first';
    },
    async aliasPin(alias, id) { writeStored('vxr.hostAliases', alias, id); },
    async pakeRespond({ session, password, host, fpOffer, fpAnswer }) {
      let lib;
      try {
        lib = await cryptoLib();
      } catch (e) {
        throw new Error(`pake_unsupported: ${errorMessage(e)}`);
      }
      return JSON.parse(await lib.pake_respond(session, password, JSON.stringify(host), fpOffer, fpAnswer));
    },
    async pakeConfirmed(session, confirm) {
      const lib = await cryptoLib();
      return lib.pake_confirmed(session, confirm);
    },
  };
}

/** The same operations on the application's native commands. */
export function appTrust() {
  const call = (command, args) => invokeCommand(command, args);
  return {
    viewerPub: () => call('viewer_pub'),
    signOffer: (session, sdp) => call('sign_offer', { session, sdp }),
    verify: ({ target, session, answer, sig, serverPub }) =>
      call('host_verify', { target, session, answer, sig: sig ?? null, serverPub: serverPub ?? null }),
    repin: (target, key) => call('host_repin', { target, key }),
    aliasCheck: (alias, id) => call('alias_check', { alias, id }),
    aliasPin: (alias, id) => call('alias_pin', { alias, id }),
    pakeRespond: (args) => call('pake_respond', args),
    pakeConfirmed: (session, confirm) => call('pake_confirmed', { session, confirm }),
  };
}

// The fingerprint list of an SDP, as the attestation writes it.
export function sdpFingerprints(sdp) {
  const seen = new Set();
  for (const raw of String(sdp ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line.startsWith('a=fingerprint:')) continue;
    const rest = line.slice('a=fingerprint:'.length).trim();
    const gap = rest.indexOf(' ');
    if (gap < 0) continue;
    seen.add(`${rest.slice(0, gap).toLowerCase()} ${rest.slice(gap + 1).trim().toUpperCase()}`);
  }
  return [...seen].sort().join(',');
}

const finiteOr = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const textOr = (v, d) => (typeof v === 'string' ? v : d);

function readPerm(perm) {
  const p = perm && typeof perm === 'object' ? perm : {};
  return { input: p.input === true, clipboard: p.clipboard === true, files: p.files === true, audio: p.audio === true };
}

function readScreens(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e === 'object' && typeof e.id === 'number' && Number.isFinite(e.id))
    .map((e) => ({ id: e.id, w: finiteOr(e.w, 0), h: finiteOr(e.h, 0), name: textOr(e.name, `#${e.id + 1}`) }));
}

// The host's statistics: number fields and text fields (a value of the other
// kind, or a number that is not finite, reads as none).
const STATS_NUMBERS = ['fps', 'cap_fps', 'bitrate', 'target_bitrate', 'max_fps', 'w', 'h', 'rtt_ms', 'loss', 'enc_ms', 'lat_ms', 'captured_total', 'sent_total'];
const STATS_TEXTS = ['encoder', 'codec', 'mode'];

/** A host control message, normalised; null when the page drops it. */
export function readControl(text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (!m || typeof m !== 'object' || Array.isArray(m) || typeof m.t !== 'string') return null;
  switch (m.t) {
    case 'waiting': return { t: 'waiting', reason: textOr(m.reason, null) };
    case 'auth_ok':
      return { t: 'auth_ok', perm: readPerm(m.perm), screens: readScreens(m.screens), active: finiteOr(m.active, 0), pakeConfirm: textOr(m.pake_confirm, null) };
    case 'pake': return typeof m.msg === 'string' && typeof m.salt === 'string' ? m : null;
    case 'auth_denied': return { t: 'auth_denied', reason: m.reason === undefined || m.reason === null ? 'rejected' : String(m.reason) };
    case 'perm': return { t: 'perm', perm: readPerm(m.perm) };
    case 'clip':
    case 'chat': return typeof m.text === 'string' ? { t: m.t, text: m.text } : null;
    case 'stats': {
      const out = { t: 'stats' };
      for (const k of STATS_NUMBERS) out[k] = finiteOr(m[k], null);
      for (const k of STATS_TEXTS) out[k] = textOr(m[k], null);
      out.quality = ['good', 'fair', 'poor'].includes(m.quality) ? m.quality : null;
      return out;
    }
    case 'error': return { t: 'error', code: textOr(m.code, ''), msg: textOr(m.msg, '') };
    case 'updating': return { t: 'updating' };
    case 'host_state': return { t: 'host_state', state: m.state === undefined || m.state === null ? 'normal' : String(m.state), cad: m.cad === true };
    case 'input_blocked': return { t: 'input_blocked', reason: m.reason === undefined || m.reason === null ? 'own_window' : String(m.reason) };
    case 'session_limit':
      return typeof m.left_secs === 'number' && Number.isFinite(m.left_secs) ? { t: 'session_limit', leftSecs: Math.max(0, Math.floor(m.left_secs)) } : null;
    case 'resize':
      return { t: 'resize', w: finiteOr(m.w, 0), h: finiteOr(m.h, 0), originalW: finiteOr(m.original_w, 0), originalH: finiteOr(m.original_h, 0), changed: m.changed === true };
    case 'caps': return { t: 'caps', features: Array.isArray(m.features) ? m.features.filter((f) => typeof f === 'string') : [] };
    case 'displays':
      return { t: 'displays', screens: readScreens(m.screens), active: finiteOr(m.active, null), all: m.all === true, allSupported: m.all_supported === true };
    case 'diag_report': return m.data && typeof m.data === 'object' && !Array.isArray(m.data) ? { t: 'diag_report', data: m.data } : null;
    default: return null;
  }
}

// ---- input mapping ----

const WHEEL_FACTORS = [1, 40, 800];
const INPUT_LOG_MS = 10000;
const MOD_FLAGS = [['shiftKey', 'Shift'], ['ctrlKey', 'Control'], ['altKey', 'Alt'], ['metaKey', 'Meta']];

/** The remote picture inside the video element as drawn letterboxed. */
export function pictureRect(box, vw, vh) {
  const { x, y, width: w, height: h } = box;
  if (!(w > 0 && h > 0 && vw > 0 && vh > 0)) return { x, y, w, h };
  const scale = Math.min(w / vw, h / vh);
  const pw = vw * scale;
  const ph = vh * scale;
  return { x: x + (w - pw) / 2, y: y + (h - ph) / 2, w: pw, h: ph };
}

const round4 = (v) => Math.round(v * 10000) / 10000;

/** A page position as fractions of the picture; null outside it (unless clamped). */
export function mapPoint(pic, cx, cy, clamp) {
  if (!(pic.w > 0 && pic.h > 0)) return null;
  const fx = (cx - pic.x) / pic.w;
  const fy = (cy - pic.y) / pic.h;
  if (!clamp && (fx < 0 || fx > 1 || fy < 0 || fy > 1)) return null;
  const c = (v) => round4(Math.min(1, Math.max(0, v)));
  return { x: c(fx), y: c(fy) };
}

/** The wheel message for an event, or null when it moves nothing. */
export function wheelMessage(e) {
  const f = WHEEL_FACTORS[e.deltaMode] ?? 1;
  const dx = Math.round(e.deltaX * f) + 0;
  const dy = Math.round(e.deltaY * f) + 0;
  if (dx === 0 && dy === 0) return null;
  return { t: 'wh', dx, dy };
}

export function modsOf(e) {
  return MOD_FLAGS.filter(([flag]) => e[flag]).map(([, name]) => name);
}

// ---- diagnostics report ----

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function sizeText(bytes, lang = currentLanguage()) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '-';
  let v = bytes;
  let unit = 0;
  while (v >= 1000 && unit < SIZE_UNITS.length - 1) {
    v /= 1000;
    unit += 1;
  }
  const digits = v < 10 ? 1 : 0;
  const text = new Intl.NumberFormat(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
  return `${text} ${SIZE_UNITS[unit]}`;
}

export function uptimeText(secs) {
  const d = Math.floor(secs / 86400);
  const h = Math.floor((secs % 86400) / 3600);
  const m = Math.floor((secs % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null);
const list = (v) => (Array.isArray(v) ? v.map(obj).filter(Boolean) : []);
const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const joinParts = (parts, sep) => parts.filter((p) => p !== '' && p !== null && p !== undefined).join(sep);

/** The report's sections: [{head: text key, rows: [text]}], rows never empty. */
export function diagSections(data, lang = currentLanguage()) {
  const r = obj(data) ?? {};
  const out = [];
  const add = (head, rows) => out.push({ head, rows: rows.map((x) => String(x).trim() === '' ? '' : x).filter((x) => x !== '') });
  const os = obj(r.os) ?? {};
  const uptime = num(r.uptime_s);
  add('diag.system', [
    joinParts([str(os.version) || str(os.name), str(os.arch)], ', '),
    str(os.host),
    uptime !== null ? tr('diag.uptime', { d: uptimeText(uptime) }) : '',
  ]);
  const cpu = obj(r.cpu);
  if (cpu) {
    const cores = num(cpu.cores);
    const threads = num(cpu.threads) ?? cores;
    const usage = num(cpu.usage_pct);
    add('diag.cpu', [joinParts([
      str(cpu.brand),
      cores ? `${cores}C/${threads}T` : '',
      usage !== null ? `${usage.toFixed(0)}%` : '',
    ], ', ')]);
  }
  const mem = obj(r.memory);
  if (mem && num(mem.total)) add('diag.memory', [tr('diag.used', { used: sizeText(num(mem.used), lang), total: sizeText(num(mem.total), lang) })]);
  const disks = list(r.disks);
  if (disks.length) {
    add('diag.disks', disks.map((d) => {
      const kind = str(d.kind) === 'unknown' ? '' : str(d.kind);
      const inner = joinParts([str(d.fs), kind], ', ');
      const name = str(d.name) || str(d.mount);
      return `${name}${inner ? ` (${inner})` : ''}: ${tr('diag.free', { free: sizeText(num(d.free), lang), total: sizeText(num(d.total), lang) })}`;
    }));
  }
  const smart = list(r.smart);
  if (smart.length) add('diag.smart', smart.map((d) => `${str(d.model) || str(d.device)}: ${str(d.status) || '-'}`));
  const bat = obj(r.battery);
  if (bat) {
    const pct = num(bat.percent);
    add('diag.battery', [joinParts([
      pct !== null ? `${pct}%` : '',
      bat.charging === true ? tr('diag.charging') : '',
      num(bat.cycles) !== null ? tr('diag.cycles', { n: num(bat.cycles) }) : '',
      str(bat.condition),
      str(bat.max_capacity),
    ], ', ')]);
  } else {
    add('diag.battery', [tr('diag.no_battery')]);
  }
  const temps = list(r.temps);
  if (temps.length) {
    add('diag.temps', temps.slice(0, 8).map((t) => {
      const c = num(t.c);
      return `${str(t.label)}: ${c !== null ? c.toFixed(0) : ''} °C`;
    }));
  }
  const errors = list(r.errors);
  const errorRows = errors.slice(0, 10).map((e) => {
    const ts = num(e.ts);
    const when = ts !== null ? new Date(ts * 1000).toLocaleString(lang) : '';
    const text = (str(e.msg) || str(e.kind)).slice(0, 160);
    return `${when} ${str(e.source)}: ${text}`.trim();
  });
  add('diag.errors', errorRows.length ? errorRows : [tr('diag.none')]);
  return out.filter((sec) => sec.rows.length > 0);
}

/** The report as copied: header line, then each section with indented rows. */
export function diagText(sections, id, time) {
  const lines = [`Orvane - ${id} - ${time}`, ''];
  for (const sec of sections) {
    lines.push(tr(sec.head));
    for (const row of sec.rows) lines.push(`  ${row}`);
    lines.push('');
  }
  return lines.join('\n');
}

/** The route of the nominated, succeeded candidate pair of a statistics report. */
export function routeOf(report) {
  let route = null;
  report?.forEach?.((e) => {
    if (e.type === 'candidate-pair' && e.nominated && e.state === 'succeeded') {
      const rtt = typeof e.currentRoundTripTime === 'number' ? Math.round(e.currentRoundTripTime * 1000) : 0;
      route = `rtt ${rtt} ms`;
    }
  });
  return route;
}

// ---- clipboard and files ----

export const CLIP_TEXT_LIMIT = 1000000;
const BLOB_CHUNK = 65536;
const SEND_HIGH = 4 * BLOB_CHUNK;
// Pieces of a file being read through the bridge ahead of the channel, and
// chunks of a received file handed to it before the first is written: each
// bridge call is a round trip through the application, so one at a time
// leaves the channel idle most of the time.
export const READ_AHEAD = 8;
export const WRITE_AHEAD = 4;
// Received file bytes go to the native side in bodies of up to this many
// bytes (several channel messages each), so that fewer calls carry them.
export const WRITE_BODY = 16 * BLOB_CHUNK;
// A received file's row shows its progress at most this often (and at the
// file's end): redrawn for each 64 KiB piece, the transfer panel took a tenth
// of the page's time in a fast transfer.
export const PROGRESS_MS = 100;
// A picture is held in memory until its end: one larger than this is refused
// at its announcement.
export const IMAGE_LIMIT = 20971520;
const ANSWER_WAIT_MS = 20000;
const APPROVAL_WAIT_MS = 75000;
const ARRIVAL_WAIT_MS = 30000;
const CHIP_MS = 10000;
const FINISHED_MS = 15000;
const PANEL_ROWS = 4;
const LIST_REFRESH_MS = 5000;
const HOOK_OFFER_MS = 1500;
const HOOK_AUTOGET_MS = 500;
const ACTIVE_STATES = new Set(['requesting', 'start', 'progress']);
const FINISHED_STATES = new Set(['done', 'error', 'cancelled']);
const REASON_KEYS = {
  denied: 'xfer.err_denied', denied_by_host: 'xfer.err_denied', no_permission: 'xfer.err_denied', timeout: 'xfer.err_timeout',
  no_answer: 'xfer.err_no_answer', revoked: 'xfer.err_revoked', cancelled_by_host: 'xfer.err_host_cancel',
  checksum: 'xfer.err_checksum', too_large: 'xfer.err_too_large', no_channel: 'xfer.err_no_channel',
};

export function reasonText(reason) {
  const key = REASON_KEYS[reason];
  return key ? tr(key) : tr('xfer.err_generic', { reason: String(reason ?? '') });
}

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
}

// The chunks joined into one array of `bytes` bytes.
function concat(chunks, bytes) {
  const out = new Uint8Array(bytes);
  let at = 0;
  for (const c of chunks) { out.set(c, at); at += c.length; }
  return out;
}

function toBytes(v) {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  return new Uint8Array(0);
}

const lastName = (p) => String(p ?? '').split(/[\\/]/).filter(Boolean).pop() ?? String(p ?? '');
const count = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

export function xferSize(total) {
  if (total >= 1e9) return `${(total / 1e9).toFixed(1)} GB`;
  if (total >= 1e6) return `${(total / 1e6).toFixed(1)} MB`;
  return `${Math.ceil(total / 1000)} kB`;
}

/**
 * The clipboard and file exchange of the page, for the life of the page:
 * text over "control", pictures and files over "clip-bin". `b` binds it to the
 * page: sendControl, channel, canText, canImages, canFilesToHost, onChange,
 * log, call (a native command), now.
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
    this.errorLogged = new Set();
    this.outgoing = Promise.resolve();
    // Chunk writes handed to the native side and not yet answered, oldest
    // first, and the writes queued and not yet answered.
    this.writes = [];
    this.backlog = 0;
    // Downloads of offers whose names the host withheld until its user
    // agreed (offer id -> the late receive, see lateReceive).
    this.lateOffers = new Map();
    // Host offers being received: offer id -> {ended: its file blobs that
    // ended, wake: the waiting files_done's wake-up}.
    this.arriving = new Map();
  }

  log(line) { try { this.b.log?.(line); } catch { /* logging only */ } }

  now() { return this.b.now ? this.b.now() : Date.now(); }

  changed() { try { this.b.onChange?.(this); } catch { /* rendering only */ } }

  call(command, args, options) { return Promise.resolve().then(() => this.b.call(command, args, options)); }

  setItem(dir, id, patch) {
    const key = `${dir}:${id}`;
    const old = this.items.get(key) ?? { id, dir, files: [], needsApproval: false, total: 0, done: 0, state: 'offer', toasted: false };
    this.items.set(key, { ...old, ...patch, at: this.now() });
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

  // -- own pasteboard to the host --

  async sync() {
    if (this.b.canFilesToHost()) {
      let list = [];
      try {
        const got = await this.call('clipx_files');
        list = Array.isArray(got) ? got.filter((e) => e && typeof e === 'object') : [];
      } catch (e) {
        list = [];
        this.log(`pliki: odczyt schowka nieudany: ${errorMessage(e)}`);
      }
      if (!list.length) this.log('pliki: schowek bez plików');
      const signature = list.map((e) => `${e.path}:${e.size}`).join('|');
      if (list.length && signature !== this.lastFiles) {
        this.lastFiles = signature;
        const id = this.nextId++;
        this.ownOffer = { id, files: list };
        const files = list.map((e) => (e.dir ? { i: e.i, path: e.path, dir: true } : { i: e.i, path: e.path, size: count(e.size) }));
        const sent = this.b.sendControl({ t: 'files_offer', id, files });
        this.log(`pliki: oferta ${id} do hosta (${list.length} pozycji)${sent ? '' : ' NIE wysłana (kanał zamknięty)'}`);
        return;
      }
    }
    if (!this.b.canImages()) return;
    let bytes;
    try { bytes = toBytes(await this.call('clipx_image_get')); } catch { return; }
    if (!bytes.length) return;
    const hash = await sha256Hex(bytes);
    if (hash === this.lastImage) return;
    this.lastImage = hash;
    const id = this.nextId++;
    this.log(`schowek: obraz ${bytes.length} B do hosta`);
    await this.sendOne(async (ch) => {
      ch.send(JSON.stringify({ t: 'blob', id, kind: 'image', size: bytes.length }));
      for (let at = 0; at < bytes.length; at += BLOB_CHUNK) {
        if (!(await this.window(ch))) return;
        ch.send(bytes.subarray(at, at + BLOB_CHUNK));
      }
      ch.send(JSON.stringify({ t: 'blob_end', id, sha256: hash }));
    });
  }

  // One outgoing blob at a time: frames of two blobs would mix on the channel.
  sendOne(job) {
    const run = this.outgoing.then(async () => {
      const ch = this.b.channel();
      if (ch?.readyState !== 'open') return;
      await job(ch);
    });
    this.outgoing = run.catch(() => {});
    return run;
  }

  // Waits until the channel takes another chunk; false when it closed.
  async window(ch) {
    while (ch.readyState === 'open' && ch.bufferedAmount >= SEND_HIGH) {
      ch.bufferedAmountLowThreshold = BLOB_CHUNK;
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
  // with up to READ_AHEAD reads unanswered (the piece awaited among them), so
  // that sending a piece overlaps reading the next ones; the native side
  // reads them in the order asked. A failed read rejects its own piece; the
  // reads still in flight when the stream stops are dropped.
  readAhead(i, size) {
    const inFlight = [];
    let next = 0;
    const fill = () => {
      while (inFlight.length < READ_AHEAD && next < size) {
        const piece = this.call('clipx_read', { i, offset: next }).then(toBytes);
        piece.catch(() => {});
        inFlight.push(piece);
        next += BLOB_CHUNK;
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
    const offer = this.ownOffer;
    if (!offer || offer.id !== id) return;
    this.log(`pliki: host pobiera naszą ofertę ${id} (${offer.files.length} pozycji)`);
    await this.sendOne(async (ch) => {
      for (const entry of offer.files) {
        if (entry.dir) continue;
        if (this.ownOffer !== offer || ch.readyState !== 'open') return;
        const blob = this.nextId++;
        const size = count(entry.size);
        ch.send(JSON.stringify({ t: 'blob', id: blob, kind: 'file', size, offer: id, i: entry.i }));
        const pieces = this.readAhead(entry.i, size);
        try {
          for (let offset = 0; offset < size;) {
            const chunk = await pieces.next();
            // Every piece but the last is whole: a shorter one means the file
            // changed while it was read, and the reads after it are misplaced.
            if (chunk.length !== Math.min(BLOB_CHUNK, size - offset)) throw new Error('read_error');
            // Checked again after the window wait: the copied files may
            // have changed (a new offer) while the channel was full.
            if (this.ownOffer !== offer || !(await this.window(ch)) || this.ownOffer !== offer) throw new Error('offer changed');
            ch.send(chunk);
            offset += chunk.length;
          }
          const sha = await this.call('clipx_read_sha', { i: entry.i });
          ch.send(JSON.stringify({ t: 'blob_end', id: blob, sha256: sha }));
          this.log(`pliki: wysłano ${entry.path} (${size} B, sha256 ${String(sha).slice(0, 12)}...)`);
        } catch (e) {
          // the host drops the blob, and the transfer ends as failed
          const text = errorMessage(e);
          this.log(`pliki: wysyłanie oferty ${id} przerwane: ${text}`);
          if (ch.readyState === 'open') ch.send(JSON.stringify({ t: 'blob_abort', id: blob }));
          this.b.sendControl({ t: 'files_cancel', id });
          if (this.ownOffer === offer) this.ownOffer = null;
          this.setItem('to_host', id, { state: 'error', reason: text });
          return;
        }
      }
    });
  }

  // -- receiving on clip-bin --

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
    const names = this.named(offer);
    this.backlog += 1;
    const done = () => {
      this.backlog -= 1;
      const now = this.receiving;
      if (!this.backlog && now?.heldBytes) this.hand(now);
    };
    this.queue(async () => {
      try { await names(); } catch (e) { this.recvError(offer, e); done(); return; }
      await this.write(() => {
        // One failed write fails the offer: what follows is not written.
        if (this.recvErrors.has(offer)) {
          done();
          return null;
        }
        return this.call('clipx_recv_chunk', body, { headers: { 'x-id': String(offer), 'x-i': String(blob.i) } })
          .catch((e) => this.recvError(offer, e)).finally(done);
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

  recvError(offer, e) {
    const text = errorMessage(e);
    this.recvErrors.set(offer, text);
    if (!this.errorLogged.has(offer)) {
      this.errorLogged.add(offer);
      this.log(`pliki: błąd odbioru oferty ${offer}: ${text}`);
    }
  }

  onBin(data) {
    if (typeof data === 'string') {
      let m;
      try { m = JSON.parse(data); } catch { return; }
      if (!m || typeof m !== 'object') return;
      if (m.t === 'blob') {
        const size = count(m.size);
        if (m.kind === 'image' && size > IMAGE_LIMIT) {
          this.log(`schowek: obraz od hosta za duży (${size} B) - pominięty`);
          this.receiving = null;
          return;
        }
        const late = m.kind === 'file' ? this.lateOffers.get(m.offer) : null;
        const i = late ? late.index(m.i) : m.i;
        if (this.receiving) this.showProgress(this.receiving);
        this.receiving = { id: m.id, kind: m.kind, size, offer: m.offer, i, chunks: [], got: 0, held: [], heldBytes: 0, unshown: 0, shownAt: -Infinity };
      } else if (m.t === 'blob_end' && this.receiving && m.id === this.receiving.id) {
        const blob = this.receiving;
        this.receiving = null;
        this.showProgress(blob);
        if (blob.kind === 'file') this.hand(blob);
        const names = this.named(blob.offer);
        this.queue(() => this.finish(blob, String(m.sha256 ?? ''), names));
        if (blob.kind === 'file') this.arrived(blob.offer, true);
      } else if (m.t === 'blob_abort' && this.receiving && m.id === this.receiving.id) {
        this.showProgress(this.receiving);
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
      this.receiving = null;
      if (blob.kind === 'file') this.arrived(blob.offer, true);
      return;
    }
    if (blob.kind === 'file' && typeof blob.offer === 'number') {
      const offer = blob.offer;
      blob.held.push(chunk);
      blob.heldBytes += chunk.length;
      // At once while the native side keeps up; while writes wait, the
      // bytes gather into bodies of WRITE_BODY.
      if (!this.backlog || blob.heldBytes >= WRITE_BODY) this.hand(blob);
      blob.unshown += chunk.length;
      if (this.now() - blob.shownAt >= PROGRESS_MS) this.showProgress(blob);
      this.arrived(offer, false);
    } else if (blob.kind === 'image') {
      blob.chunks.push(chunk.slice());
    }
  }

  // Adds what file blob `blob` brought since its row last showed it.
  showProgress(blob) {
    if (blob.kind !== 'file' || typeof blob.offer !== 'number' || !blob.unshown) return;
    const it = this.item('from_host', blob.offer);
    if (it) this.setItem('from_host', blob.offer, { done: it.done + blob.unshown });
    blob.unshown = 0;
    blob.shownAt = this.now();
  }

  async finish(blob, sha, names = () => Promise.resolve()) {
    if (blob.kind === 'image') {
      const bytes = concat(blob.chunks, blob.got);
      const hash = await sha256Hex(bytes);
      if (hash !== sha.toLowerCase()) {
        this.log('schowek: obraz od hosta - zła suma kontrolna');
        return;
      }
      this.lastImage = hash;
      await this.call('clipx_image_set', bytes).catch((e) => this.log(`schowek: obraz od hosta - błąd zapisu: ${errorMessage(e)}`));
      this.log(`schowek: obraz ${bytes.length} B od hosta`);
    } else if (blob.kind === 'file' && typeof blob.offer === 'number') {
      await this.written();
      await names()
        .then(() => this.call('clipx_recv_file_end', { id: blob.offer, i: blob.i, sha256: sha }))
        .catch((e) => this.recvError(blob.offer, e));
    }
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

  clearWait(id) {
    clearTimeout(this.waits.get(id));
    this.waits.delete(id);
  }

  onXfer(m) {
    const dir = m.dir === 'to_host' ? 'to_host' : 'from_host';
    const id = m.id;
    const stored = this.item(dir, id);
    const state = String(m.state ?? '');
    if (!(state === 'progress' && stored?.state === 'progress')) {
      this.log(`pliki: xfer ${dir} ${id} ${state} (${count(m.done)}/${count(m.total)} B)`);
    }
    if (dir === 'from_host' && state === 'awaiting_host') {
      if (stored) this.setItem(dir, id, { state: 'requesting', needsApproval: true });
      return;
    }
    if (dir === 'from_host') this.clearWait(id);
    // The host names the files in its first report only; an empty list in a
    // later one keeps the names already known.
    const files = Array.isArray(m.files) && m.files.length ? m.files.map((f) => (Array.isArray(f) ? [String(f[0] ?? ''), count(f[1])] : [String(f?.path ?? ''), count(f?.size)]))
      : (stored?.files ?? []);
    if (dir === 'from_host' && state === 'start') this.beginLate(id, files);
    this.setItem(dir, id, { files, total: count(m.total), done: count(m.done), state });
  }

  onOffer(m) {
    if (typeof m.id !== 'number') return;
    const entries = Array.isArray(m.files) ? m.files.filter((e) => e && typeof e === 'object') : [];
    const needsApproval = m.needs_approval === true;
    this.hostOffers.set(m.id, entries);
    if (this.hooks?.autoget) {
      this.hooks.autoget = false;
      setTimeout(() => this.download(m.id).catch(() => {}), HOOK_AUTOGET_MS);
    }
    this.log(`pliki: host ma w schowku ofertę ${m.id} (${entries.length} pozycji, ${count(m.total)} B${needsApproval ? ', wymaga zgody' : ''})`);
    this.items.delete(`from_host:${m.id}`);
    this.setItem('from_host', m.id, {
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
    this.lateOffers.get(id)?.settle(new Error('cancelled'));
    this.lateOffers.set(id, late);
  }

  beginLate(id, files) {
    const late = this.lateOffers.get(id);
    if (!late || late.begun) return;
    late.begun = true;
    late.files = files.length;
    if (!files.length) {
      late.settle(new Error('unknown_offer'));
      return;
    }
    this.call('clipx_recv_begin', { id, files: files.map(([path, size], i) => ({ i, path, size, dir: false })) })
      .then(() => {
        if (this.lateOffers.get(id) === late) {
          late.settle(null);
          return;
        }
        // Ended while its folder was being made.
        late.settle(new Error('cancelled'));
        this.call('clipx_recv_cancel', { id }).catch(() => {});
      }, (e) => {
        this.log(`pliki: nie można przygotować folderu dla oferty ${id}: ${errorMessage(e)}`);
        late.settle(e);
      });
  }

  // A step of the receive chain for `offer`: waits for the names of a late
  // receive (as it stood when the step was queued) and throws what ended it.
  named(offer) {
    const late = this.lateOffers.get(offer);
    if (!late) return () => Promise.resolve();
    return async () => {
      const err = await late.ready;
      if (err) throw err;
    };
  }

  dropLate(id) {
    this.lateOffers.get(id)?.settle(new Error('cancelled'));
    this.lateOffers.delete(id);
  }

  // A piece or the end of one of an offer's file blobs arrived.
  arrived(offer, ended) {
    if (typeof offer !== 'number') return;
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
    const late = this.lateOffers.get(id);
    const entries = this.hostOffers.get(id) ?? [];
    const expected = late ? late.files : entries.filter((e) => e && !e.dir).length;
    for (;;) {
      const a = this.arriving.get(id) ?? { ended: 0, wake: null };
      this.arriving.set(id, a);
      const it = this.item('from_host', id);
      if (a.ended >= expected || !it || it.state === 'cancelled' || it.state === 'error') return;
      const moved = await new Promise((resolve) => {
        const timer = setTimeout(() => { a.wake = null; resolve(false); }, ARRIVAL_WAIT_MS);
        a.wake = () => { clearTimeout(timer); a.wake = null; resolve(true); };
      });
      if (!moved) return;
    }
  }

  async onDone(id) {
    await this.allArrived(id);
    // Files done without a report naming them: nothing can be received.
    const late = this.lateOffers.get(id);
    if (late && !late.begun) {
      this.recvError(id, new Error('unknown_offer'));
      late.settle(new Error('unknown_offer'));
    }
    await this.chain;
    await this.written();
    if (this.lateOffers.get(id) === late) this.lateOffers.delete(id);
    this.arriving.delete(id);
    const it = this.item('from_host', id);
    if (this.recvErrors.has(id)) {
      this.setItem('from_host', id, { state: 'error', reason: this.recvErrors.get(id) });
      await this.call('clipx_recv_cancel', { id }).catch(() => {});
      return;
    }
    try {
      const folder = await this.call('clipx_recv_done', { id });
      this.setItem('from_host', id, { state: 'done', done: it?.total ?? 0, folder: typeof folder === 'string' ? folder : null });
      this.log(`pliki: oferta hosta ${id} odebrana`);
    } catch (e) {
      this.setItem('from_host', id, { state: 'error', reason: errorMessage(e) });
    }
  }

  onCancel(m) {
    const id = m.id;
    const dir = this.ownOffer?.id === id ? 'to_host' : 'from_host';
    this.clearWait(id);
    const reason = m.reason === undefined || m.reason === null ? null : String(m.reason);
    if (reason === null || reason === 'cancelled') this.setItem(dir, id, { state: 'cancelled' });
    else this.setItem(dir, id, { state: 'error', reason });
    if (this.ownOffer?.id === id) this.ownOffer = null;
    if (dir === 'from_host') {
      this.dropLate(id);
      this.arriving.get(id)?.wake?.();
    }
    this.call('clipx_recv_cancel', { id }).catch(() => {});
    this.log(`pliki: transfer ${id} przerwany (${reason ?? '?'})`);
  }

  async download(id) {
    const entries = this.hostOffers.get(id);
    const it = this.item('from_host', id);
    if (!entries || !it) return;
    // A new receive of the offer: an earlier one's failure is not its own.
    this.recvErrors.delete(id);
    this.errorLogged.delete(id);
    if (entries.length) {
      try {
        await this.call('clipx_recv_begin', {
          id, files: entries.map((e) => ({ i: e.i, path: e.path, size: count(e.size), dir: e.dir === true })),
        });
      } catch (e) {
        const text = errorMessage(e);
        this.log(`pliki: nie można przygotować folderu dla oferty ${id}: ${text}`);
        this.setItem('from_host', id, { state: 'error', reason: text });
        return;
      }
    } else {
      this.lateReceive(id);
    }
    if (this.b.sendControl({ t: 'files_get', id })) {
      this.log(`pliki: żądanie pobrania oferty ${id} wysłane`);
    } else {
      this.log(`pliki: żądanie pobrania oferty ${id} NIE wysłane (kanał zamknięty)`);
      this.setItem('from_host', id, { state: 'error', reason: 'no_channel' });
      this.dropLate(id);
      return;
    }
    this.setItem('from_host', id, { state: 'requesting' });
    this.clearWait(id);
    this.waits.set(id, setTimeout(() => {
      this.waits.delete(id);
      const now = this.item('from_host', id);
      if (now?.state !== 'requesting') return;
      this.log(`pliki: brak odpowiedzi hosta na pobranie oferty ${id}`);
      this.dropLate(id);
      this.setItem('from_host', id, { state: 'error', reason: now.needsApproval ? 'timeout' : 'no_answer' });
    }, it.needsApproval ? APPROVAL_WAIT_MS : ANSWER_WAIT_MS));
  }

  cancel(dir, id) {
    this.b.sendControl({ t: 'files_cancel', id });
    if (dir === 'to_host' && this.ownOffer?.id === id) this.ownOffer = null;
    if (dir === 'from_host') {
      this.dropLate(id);
      this.call('clipx_recv_cancel', { id }).catch(() => {});
    }
    this.setItem(dir, id, { state: 'cancelled' });
    if (dir === 'from_host') this.arriving.get(id)?.wake?.();
  }

  // The end of a client: receives still open are cancelled so no partial
  // folder stays behind; the last picture and file list are kept.
  reset() {
    for (const it of this.items.values()) {
      if (it.dir === 'from_host' && ACTIVE_STATES.has(it.state)) this.call('clipx_recv_cancel', { id: it.id }).catch(() => {});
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
    this.errorLogged.clear();
    this.changed();
  }
}

/**
 * One connection attempt: the signalling socket, then the peer connection.
 * It reports signaling -> connecting -> (waiting) -> connected and ends in
 * exactly one of denied, error, ended or identity; after that it is silent.
 */
export class ViewerClient {
  constructor(options) {
    this.o = options;
    this.id = options.id ?? null;
    this.closed = false;
    this.session = null;
    this.ws = null;
    this.regWs = null;
    this.pingTimer = null;
    this.frames = Promise.resolve();
    this.turn = null;
    this.hostKey = null;
    this.hostId = null;
    this.pinName = null;
    this.pc = null;
    this.control = null;
    this.clipBin = null;
    this.authed = false;
    this.pendingCandidates = [];
    this.remoteSet = false;
    this.disconnectTimer = null;
    this.sentCounts = {};
    this.fpOffer = '';
    this.fpAnswer = '';
    this.signed = false;
    this.legacy = false;
    this.pakeSent = false;
    this.controlQueue = Promise.resolve();
    this.byeReason = null;
    this.refusalTimer = null;
  }

  hand(msg) {
    try {
      this.o.host?.(msg, this);
    } catch {
      // the page's handler failing does not end the session
    }
  }

  report(state) {
    try {
      this.o.state?.(state);
    } catch {
      // a failing renderer must not stop the client
    }
  }

  log(line) {
    try {
      this.o.log?.(line);
    } catch {
      // nothing to do
    }
  }

  start() {
    this.report({ s: 'signaling' });
    if (!this.id) {
      this.register();
      return;
    }
    this.openSignal();
  }

  async publicKey() {
    try {
      const pub = await this.o.trust?.viewerPub?.();
      return typeof pub === 'string' && pub ? pub : null;
    } catch {
      return null;
    }
  }

  // Browser mode without an ID: a separate socket obtains one, then the
  // client starts again with it.
  register() {
    let ws;
    try {
      ws = new WebSocket(this.o.signalUrl);
    } catch {
      this.fail('network');
      return;
    }
    this.regWs = ws;
    const done = () => {
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      try { ws.close(); } catch { /* already closed */ }
      if (this.regWs === ws) this.regWs = null;
    };
    ws.onopen = async () => {
      const pub = await this.publicKey();
      if (this.closed || ws.readyState !== WebSocket.OPEN) return;
      const msg = { t: 'register', v: 1, id: null, key: this.o.key, name: this.o.name, os: osName(), app: APP_VERSION };
      if (pub) msg.pub = pub;
      ws.send(JSON.stringify(msg));
    };
    ws.onmessage = (e) => {
      let m;
      try { m = JSON.parse(e.data); } catch { return; }
      if (!m || typeof m !== 'object') return;
      if (m.t === 'registered' && typeof m.id === 'string') {
        done();
        this.id = m.id;
        try { this.o.onRegistered?.(m.id); } catch { /* the ID is kept for this client anyway */ }
        if (!this.closed) this.openSignal();
      } else if (m.t === 'error') {
        done();
        this.fail(typeof m.code === 'string' ? m.code : 'error', typeof m.msg === 'string' ? m.msg : undefined);
      }
    };
    ws.onerror = () => { done(); this.fail('network'); };
    ws.onclose = () => { done(); this.fail('network'); };
  }

  openSignal() {
    let ws;
    try {
      ws = new WebSocket(this.o.signalUrl);
    } catch {
      this.fail('network');
      return;
    }
    this.ws = ws;
    ws.onopen = async () => {
      this.log('sygnalizacja: połączono, rejestruję podgląd');
      const pub = await this.publicKey();
      if (this.closed) return;
      const msg = {
        t: 'register_viewer', v: 1, id: this.id, key: this.o.key, name: this.o.name, app: APP_VERSION, os: osName(),
      };
      if (pub) msg.pub = pub;
      this.send(msg);
      clearInterval(this.pingTimer);
      this.pingTimer = setInterval(() => this.send({ t: 'ping' }), PING_MS);
    };
    // Frames are handled one after another, each to its end.
    ws.onmessage = (e) => {
      this.frames = this.frames.then(() => this.handle(e.data)).catch(() => {});
    };
    ws.onerror = () => {
      this.log('sygnalizacja: błąd gniazda');
      if (!this.session) this.fail('network');
    };
    ws.onclose = (e) => {
      this.log(`sygnalizacja: gniazdo zamknięte (${e.code})`);
      clearInterval(this.pingTimer);
      this.pingTimer = null;
      if (!this.closed && !this.peerConnected()) this.fail('network');
    };
  }

  // The host sends "auth_denied" with its reason before such a bye; until it
  // arrives, "control" closes or the wait runs out, nothing else of this
  // attempt counts.
  awaitRefusal(reason) {
    if (this.byeReason !== null) return;
    this.byeReason = reason;
    this.log(`sygnalizacja: bye ${reason} przed powodem odmowy - czekam na powód`);
    // after the messages "control" has already taken in
    const end = () => { this.controlQueue = this.controlQueue.then(() => this.byeEnd(reason)); };
    this.control.addEventListener('close', end);
    this.refusalTimer = setTimeout(end, REFUSAL_WAIT_MS);
  }

  byeEnd(reason) {
    if (this.closed) return;
    this.closed = true;
    this.teardown();
    if (reason === 'rejected') this.report({ s: 'denied', reason: 'rejected' });
    else if (reason === 'failed') this.report({ s: 'error', code: 'ice' });
    else this.report({ s: 'ended', reason });
  }

  peerConnected() {
    return this.pc?.connectionState === 'connected';
  }

  send(msg) {
    if (this.ws?.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }

  async handle(data) {
    if (this.closed) return;
    let m;
    try {
      m = JSON.parse(data);
    } catch {
      return;
    }
    if (!m || typeof m !== 'object' || Array.isArray(m)) return;
    const t = m.t;
    if (t !== 'signal' && t !== 'ping') {
      this.log(`sygnalizacja: ${t}${m.code !== undefined && m.code !== null ? ` ${m.code}` : ''}`);
    }
    switch (t) {
      case 'registered_viewer':
        this.turn = m.turn && typeof m.turn === 'object' ? m.turn : null;
        {
          const msg = { t: 'connect', target: this.o.target };
          if (typeof this.o.message === 'string' && this.o.message !== '') msg.message = this.o.message;
          this.send(msg);
        }
        break;
      case 'connecting':
        await this.onConnecting(m);
        break;
      case 'signal':
        if (this.session !== null && m.session === this.session) await this.onSignal(m.data);
        break;
      case 'bye':
        if (this.session !== null && m.session === this.session && !this.closed) {
          const reason = typeof m.reason === 'string' ? m.reason : 'closed';
          if ((reason === 'rejected' || reason === 'timeout') && !this.authed && this.control?.readyState === 'open') {
            this.awaitRefusal(reason);
          } else {
            this.byeEnd(reason);
          }
        }
        break;
      case 'error':
        this.fail(typeof m.code === 'string' ? m.code : 'error', typeof m.msg === 'string' ? m.msg : undefined);
        break;
      case 'ping':
        this.send({ t: 'pong' });
        break;
      case 'update_available':
        window.dispatchEvent(new CustomEvent('vxr-update-available', { detail: m.version }));
        break;
      default:
        break;
    }
  }

  async onConnecting(m) {
    this.session = typeof m.session === 'string' ? m.session : null;
    this.hostKey = typeof m.host_pub === 'string' ? m.host_pub : null;
    this.hostId = typeof m.host_id === 'string' && ID_PATTERN.test(m.host_id) ? m.host_id : null;
    const target = this.o.target;
    if (ID_PATTERN.test(target)) {
      this.pinName = target;
      if (this.hostId !== null && this.hostId !== target) {
        this.identityFail('bad_signature', null);
        return;
      }
    } else {
      this.pinName = this.hostId ?? target;
      if (this.hostId !== null && this.o.trust?.aliasCheck) {
        const answer = await this.o.trust.aliasCheck(target, this.hostId);
        if (this.closed) return;
        if (answer === 'changed') {
          this.identityFail('alias_changed', this.hostId);
          return;
        }
      }
    }
    this.report({ s: 'connecting' });
    await this.offer();
  }

  iceServers() {
    const servers = [];
    const turn = this.turn;
    if (turn && Array.isArray(turn.urls) && turn.urls.length) {
      servers.push({ urls: turn.urls.map(String), username: String(turn.username ?? ''), credential: String(turn.credential ?? '') });
    }
    if (!this.o.forceRelay) servers.push({ urls: STUN_URL });
    return servers;
  }

  // The receive-only peer connection with its two channels, and the offer.
  async offer() {
    const pc = new RTCPeerConnection({
      iceServers: this.iceServers(),
      iceTransportPolicy: this.o.forceRelay ? 'relay' : 'all',
      bundlePolicy: 'max-bundle',
    });
    this.pc = pc;
    const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
    try {
      const codecs = RTCRtpReceiver.getCapabilities?.('video')?.codecs;
      if (codecs?.length && transceiver.setCodecPreferences) {
        const rank = (c) => {
          if (String(c.mimeType).toLowerCase() !== 'video/h264') return 2;
          return /packetization-mode=1/i.test(c.sdpFmtpLine ?? '') ? 0 : 1;
        };
        transceiver.setCodecPreferences(codecs.map((c, i) => [c, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([c]) => c));
      }
    } catch {
      // the browser's own order then
    }
    this.control = pc.createDataChannel('control', { ordered: true });
    this.clipBin = pc.createDataChannel('clip-bin', { ordered: true });
    this.clipBin.binaryType = 'arraybuffer';
    this.control.onopen = () => this.onControlOpen();
    this.control.onmessage = (e) => {
      this.controlQueue = this.controlQueue.then(() => this.onControl(e.data)).catch(() => {});
    };
    this.clipBin.onmessage = (e) => { if (!this.closed) this.o.bin?.(e); };
    pc.ontrack = (e) => {
      if (this.closed) return;
      try {
        if ('jitterBufferTarget' in e.receiver) e.receiver.jitterBufferTarget = 0;
        if ('playoutDelayHint' in e.receiver) e.receiver.playoutDelayHint = 0;
      } catch {
        // hints only
      }
      this.o.stream?.(e.streams[0] ?? new MediaStream([e.track]));
    };
    pc.onicecandidate = (e) => {
      if (!e.candidate || this.closed) return;
      const c = e.candidate;
      this.send({
        t: 'signal',
        session: this.session,
        data: { candidate: { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex, usernameFragment: c.usernameFragment } },
      });
    };
    pc.onconnectionstatechange = () => {
      if (this.closed) return;
      const s = pc.connectionState;
      if (s === 'connected') this.dtlsCheck().catch(() => {});
      if (s === 'failed') this.fail('ice');
      clearTimeout(this.disconnectTimer);
      this.disconnectTimer = null;
      if (s === 'disconnected') {
        this.disconnectTimer = setTimeout(() => {
          if (!this.closed && pc.connectionState === 'disconnected') this.fail('ice');
        }, DISCONNECTED_MS);
      }
    };
    const desc = await pc.createOffer();
    if (this.closed) return;
    await pc.setLocalDescription(desc);
    if (this.closed) return;
    const sdp = pc.localDescription.sdp;
    let attestation = null;
    if (this.session !== null && sdp) {
      try {
        attestation = await this.o.trust.signOffer(this.session, sdp);
      } catch {
        attestation = null;
      }
      if (this.closed) return;
    }
    const data = { sdp: { type: 'offer', sdp } };
    if (attestation) data.dtls_sig = attestation;
    this.send({ t: 'signal', session: this.session, data });
  }

  // The certificate the peer really used must be one the signed answer named.
  async dtlsCheck() {
    if (!this.signed) return;
    const report = await this.pc.getStats();
    let certId = null;
    report.forEach((e) => { if (e.type === 'transport' && e.remoteCertificateId) certId = e.remoteCertificateId; });
    const cert = certId ? report.get(certId) : null;
    if (!cert?.fingerprint || !cert.fingerprintAlgorithm) return;
    const fp = `${String(cert.fingerprintAlgorithm).toLowerCase()} ${String(cert.fingerprint).toUpperCase()}`;
    if (!this.fpAnswer.split(',').includes(fp)) this.identityFail('bad_signature', null);
  }

  onControlOpen() {
    if (this.closed) return;
    const name = this.o.name ?? null;
    if (this.legacy && this.o.password && this.o.passwordManual) {
      this.fail('legacy_password');
      return;
    }
    if (this.legacy) this.sendControl({ t: 'hello', password: null, name });
    else this.sendControl({ t: 'hello', pake: Boolean(this.o.password), name });
  }

  async onControl(data) {
    if (this.closed) return;
    if (this.byeReason !== null) {
      // the host has ended the session: only its reason still counts
      const m = readControl(typeof data === 'string' ? data : '');
      if (m?.t === 'auth_denied') this.onDenied(m);
      return;
    }
    if (typeof data === 'string' && /"t":"(xfer|files_)/.test(data)) {
      let m;
      try { m = JSON.parse(data); } catch { return; }
      this.o.raw?.(m);
      return;
    }
    const m = readControl(typeof data === 'string' ? data : '');
    if (!m) return;
    switch (m.t) {
      case 'waiting':
        this.report({ s: 'waiting' });
        this.hand(m);
        break;
      case 'pake':
        await this.onPake(m);
        break;
      case 'auth_ok':
        await this.onAuthOk(m);
        break;
      case 'auth_denied':
        this.onDenied(m);
        break;
      default:
        this.hand(m);
    }
  }

  onDenied(m) {
    this.closed = true;
    this.teardown();
    this.report({ s: 'denied', reason: m.reason });
    this.hand(m);
  }

  async onPake(offer) {
    if (!this.o.password || this.pakeSent || this.session === null || !this.signed) return;
    this.pakeSent = true;
    try {
      const reply = await this.o.trust.pakeRespond({
        session: this.session, password: this.o.password, host: offer, fpOffer: this.fpOffer, fpAnswer: this.fpAnswer,
      });
      if (this.closed) return;
      if (this.control?.readyState === 'open') this.control.send(JSON.stringify(reply));
    } catch (e) {
      const text = errorMessage(e);
      this.fail(text.includes('pake_unsupported') ? 'pake_unsupported' : 'pake_failed', text);
    }
  }

  async onAuthOk(m) {
    if (this.pakeSent) {
      if (!m.pakeConfirm || this.session === null) {
        this.identityFail('bad_signature', null);
        return;
      }
      let ok = false;
      try {
        ok = await this.o.trust.pakeConfirmed(this.session, m.pakeConfirm);
      } catch {
        ok = false;
      }
      if (this.closed) return;
      if (ok !== true) {
        this.identityFail('bad_signature', null);
        return;
      }
    }
    if (this.closed) return;
    this.authed = true;
    this.report({ s: 'connected' });
    this.hand({ ...m, pakeConfirmed: this.pakeSent });
  }

  async onSignal(data) {
    if (!data || typeof data !== 'object' || !this.pc) return;
    if (data.sdp && data.sdp.type === 'answer' && typeof data.sdp.sdp === 'string') {
      const answer = data.sdp.sdp;
      this.fpOffer = sdpFingerprints(this.pc.localDescription?.sdp);
      this.fpAnswer = sdpFingerprints(answer);
      const check = await this.o.trust.verify({
        target: this.pinName ?? this.o.target, session: this.session, answer, sig: data.dtls_sig ?? null, serverPub: this.hostKey,
      });
      if (this.closed) return;
      const result = check?.result;
      if (result === 'key_changed') {
        this.identityFail('key_changed', check.key ?? this.hostKey);
        return;
      }
      if (result === 'legacy') {
        this.legacy = true;
        this.o.legacy?.();
      } else if (result === 'ok') {
        this.signed = true;
      } else {
        this.identityFail('bad_signature', null);
        return;
      }
      await this.pc.setRemoteDescription({ type: 'answer', sdp: answer });
      if (this.closed) return;
      this.remoteSet = true;
      const pending = this.pendingCandidates;
      this.pendingCandidates = [];
      for (const c of pending) await this.pc.addIceCandidate(c).catch(() => {});
    } else if (data.candidate && typeof data.candidate === 'object') {
      if (this.remoteSet) await this.pc.addIceCandidate(data.candidate).catch(() => {});
      else this.pendingCandidates.push(data.candidate);
    }
  }

  close(reason = 'closed') {
    if (this.closed) return;
    this.closed = true;
    if (this.session !== null) this.send({ t: 'bye', session: this.session, reason });
    this.teardown();
    this.report({ s: 'ended', reason });
  }

  fail(code, msg) {
    if (this.closed) return;
    // the session is over already; its bye says how
    if (this.byeReason !== null) {
      this.byeEnd(this.byeReason);
      return;
    }
    this.closed = true;
    this.teardown();
    const state = { s: 'error', code };
    if (msg !== undefined) state.msg = msg;
    this.report(state);
  }

  identityFail(reason, key) {
    if (this.closed) return;
    this.closed = true;
    if (this.session !== null) this.send({ t: 'bye', session: this.session, reason: 'closed' });
    this.teardown();
    const target = reason === 'alias_changed' ? this.o.target : (this.pinName ?? this.o.target);
    this.report({ s: 'identity', reason, key: key ?? null, target });
  }

  teardown() {
    clearInterval(this.pingTimer);
    this.pingTimer = null;
    clearTimeout(this.disconnectTimer);
    this.disconnectTimer = null;
    clearTimeout(this.refusalTimer);
    this.refusalTimer = null;
    this.authed = false;
    for (const thing of [this.clipBin, this.control, this.pc]) {
      try { thing?.close(); } catch { /* already closed */ }
    }
    for (const ws of [this.ws, this.regWs]) {
      if (!ws) continue;
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      try { ws.close(); } catch { /* already closed */ }
    }
  }

  sendControl(msg) {
    if (this.control?.readyState !== 'open') return false;
    this.control.send(JSON.stringify(msg));
    const t = String(msg?.t ?? '');
    this.sentCounts[t] = (this.sentCounts[t] ?? 0) + 1;
    return true;
  }

  async stats() {
    try {
      return this.pc ? await this.pc.getStats() : null;
    } catch {
      return null;
    }
  }

  binChannel() { return this.clipBin; }

  isAuthed() { return this.authed; }

  sent() { return { ...this.sentCounts }; }
}

// ---- the page ----

const params = new URLSearchParams(window.location.search);
const pageTrust = isApp ? appTrust() : browserTrust();

const page = {
  target: parseTarget(params.get('target') ?? '') ?? '',
  client: null,
  current: null,
  wasConnected: false,
  userEnded: false,
  hostUpdating: false,
  deadline: 0,
  timer: null,
  startPassword: Promise.resolve(null),
  retryPassword: null,
  typedPassword: null,
  startMessage: Promise.resolve(null),
  firstConnect: true,
  connectSeq: 0,
  hint: null,
  hintAsked: false,
  admittedPw: null,
  rememberKey: null,
  rememberPw: null,
  retryHookFired: false,
  identityKey: null,
  identityTarget: null,
  identityAlias: false,
  identityConfirm: false,
  reconnectForm: null,
  perm: { input: false, clipboard: false, files: false, audio: false },
  pendingMove: null,
  heldKeys: new Map(),
  heldButtons: new Set(),
  lastInputLog: null,
  chatUnread: 0,
  diagReport: null,
  record: { auth: null, caps: null, hostState: null, lastBlock: null },
  limitDeadline: 0,
  limitTimer: null,
  fullscreen: false,
  features: null,
  featureTimer: null,
  quality: null,
  view: 'fit',
  supported: false,
  hostStats: null,
  source: null,
  sampler: null,
  local: null,
  statsTimer: null,
  fitRemote: true,
  resizeActive: false,
  resizeLast: null,
  resizeTimes: [],
  resizeTimer: null,
  hintShown: false,
  chipShown: null,
  chipTimer: null,
  panelClosed: false,
};

function setStatus(key, dot) {
  $('tb-state').textContent = tr(key);
  $('st-dot').className = dot ? `dot ${dot}` : 'dot';
}

function showOverlay({ title = '', text = '', spin = false, pw = false, identity = false, actions = false, retry = true, alarm = false }) {
  $('overlay').hidden = false;
  $('ov-card').classList.toggle('alarm', alarm);
  $('ov-spin').hidden = !spin;
  $('ov-title').textContent = title;
  $('ov-text').textContent = text;
  $('pw-form').hidden = !pw;
  $('ov-identity').hidden = !identity;
  $('ov-actions').hidden = !actions;
  $('ov-retry').hidden = !retry;
}

function clearVideo() {
  const v = $('video');
  if (v) v.srcObject = null;
}

function identityButton() {
  const b = $('ov-reinstalled');
  const alias = page.identityTarget ?? page.target;
  if (page.identityConfirm) {
    b.textContent = tr(page.identityAlias ? 'id.alias_ok_confirm' : 'id.reinstalled_confirm', { alias });
    b.className = 'danger small';
  } else {
    b.textContent = tr(page.identityAlias ? 'id.alias_ok' : 'id.reinstalled', { alias });
    b.className = 'ghost small';
  }
}

function render(st, first) {
  const id = displayTarget(page.target);
  if (first && st.s !== 'connected') {
    $('host-error').hidden = true;
    qualityStopped();
  }
  switch (st.s) {
    case 'signaling':
      setStatus('st.signaling', 'warn');
      showOverlay({ title: tr('ov.connecting', { id }), spin: true });
      break;
    case 'connecting':
      setStatus('st.connecting', 'warn');
      showOverlay({ title: tr('ov.connecting', { id }), text: tr('ov.e2e'), spin: true });
      break;
    case 'waiting':
      setStatus('st.waiting', 'warn');
      showOverlay({ title: tr('ov.waiting'), text: page.hint ? tr(page.hint) : tr('ov.waiting_text'), spin: true, pw: true });
      if (first) lookUpOwnDevice();
      break;
    case 'connected':
      setStatus('st.connected', 'ok');
      $('overlay').hidden = true;
      if (first) {
        offerRemember();
        saveRecent();
        $('stage').focus();
        // after the permissions of the auth_ok that brought this state
        queueMicrotask(() => clip.sendText().catch(() => {}));
        qualityConnected();
      }
      break;
    case 'denied':
      setStatus('st.rejected', 'bad');
      if (st.reason === 'bad_password') {
        showOverlay({ title: tr('ov.bad_pw'), pw: true, actions: true });
        if (first) $('pw-error').textContent = tr(st.manual ? 'ov.bad_pw' : 'pw.saved_wrong');
      } else {
        const [title, text] = st.reason === 'timeout' ? ['ov.timeout', 'ov.timeout_text']
          : st.reason === 'locked' ? ['ov.locked', 'ov.locked_text'] : ['ov.rejected', 'ov.rejected_text'];
        showOverlay({ title: tr(title), text: tr(text), actions: true });
      }
      break;
    case 'error':
      if (st.code === 'update_required') {
        setStatus('e.update_required', 'bad');
        showOverlay({ title: tr('e.update_required'), text: tr('e.update_required_d') });
        if (isApp) invokeCommand('update_check_now').catch(() => {});
      } else if (KNOWN_CODES.has(st.code)) {
        setStatus(`e.${st.code}`, 'bad');
        showOverlay({ title: tr(`e.${st.code}`), text: tr(`e.${st.code}_d`), actions: true });
      } else {
        setStatus('e.generic', 'bad');
        showOverlay({ title: tr('e.generic'), text: typeof st.msg === 'string' ? st.msg : '', actions: true });
      }
      break;
    case 'identity': {
      const key = IDENTITY_KEYS[st.reason] ?? 'id.bad';
      setStatus(key, 'bad');
      if (first) {
        clearVideo();
        page.identityKey = st.key ?? null;
        page.identityTarget = st.target ?? null;
        page.identityAlias = st.reason === 'alias_changed';
        page.identityConfirm = false;
      }
      const withBox = st.reason !== 'bad_signature' && st.key;
      showOverlay({
        title: tr(key),
        text: tr(`${key}_d`, { alias: st.target ?? '', id: formatId(st.key ?? '') }),
        identity: Boolean(withBox),
        actions: true,
        retry: !withBox,
        alarm: true,
      });
      identityButton();
      break;
    }
    case 'ended':
    default:
      setStatus('st.disconnected', '');
      if (first) clearVideo();
      if (st.reason === 'replaced') showOverlay({ title: tr('ov.replaced_title'), text: tr('ov.replaced'), actions: true });
      else showOverlay({ title: tr('ov.ended'), actions: true });
      break;
  }
}

// ---- remembering a typed password ----

function rememberQuestion() {
  $('remember-q').textContent = tr(page.rememberKey, { id: displayTarget(page.target) ?? page.target });
}

function hideRememberBar() {
  $('remember-bar').hidden = true;
  page.rememberKey = null;
  page.rememberPw = null;
}

// After a connection admitted with a password the user typed: offers to
// remember it, or to replace the one handed over at start, unless the user
// said never for this computer.
function offerRemember() {
  const typed = page.admittedPw;
  page.admittedPw = null;
  if (!isApp || !typed || !page.target || isNeverRemember(page.target)) return;
  const seq = page.connectSeq;
  page.startPassword.then((start) => {
    if (start === typed || seq !== page.connectSeq) return;
    page.rememberKey = start ? 'pw.update_q' : 'pw.remember_q';
    page.rememberPw = typed;
    rememberQuestion();
    $('remember-bar').hidden = false;
  }).catch(() => {});
}

function setupRemember() {
  $('remember-yes').addEventListener('click', () => {
    const password = page.rememberPw;
    hideRememberBar();
    if (!password) return;
    rememberPassword(page.target, password)
      .then(() => toast(tr('pw.saved')))
      .catch((e) => log(`zapamiętanie hasła - błąd: ${errorMessage(e)}`));
  });
  $('remember-no').addEventListener('click', () => hideRememberBar());
  $('remember-never').addEventListener('click', () => {
    neverRememberPassword(page.target);
    hideRememberBar();
  });
}

function saveRecent() {
  try {
    addRecent(page.target);
  } catch {
    // a full storage only costs the home view this entry
  }
}

// ---- why an own computer still asks for approval ----

/**
 * What the account says about a target that waits for approval: null when
 * the target is not one of the account's devices, else "no_2fa",
 * "this_not_pinned", "repin" or "host_setting".
 */
export function ownDeviceResult({ account, devices, target, ownId }) {
  const list = Array.isArray(devices) ? devices.filter((d) => d !== null && typeof d === 'object') : [];
  const host = list.find((d) => d.id === target);
  if (!host) return null;
  if (account?.totp_enabled !== true) return 'no_2fa';
  const mine = ownId ? list.find((d) => d.id === ownId) : null;
  if (!mine) return 'this_not_pinned';
  if (host.trusted_for_owner === false || mine.trusted_for_owner === false) return 'repin';
  return 'host_setting';
}

function setHint(key) {
  page.hint = key;
  if (page.current?.s === 'waiting') $('ov-text').textContent = tr(key);
}

// Once per page, inside the application: asks the account whether the target
// is one of the user's own computers and why it still waits. Every failure
// leaves the hint as it is.
function lookUpOwnDevice() {
  if (!isApp || page.hintAsked) return;
  page.hintAsked = true;
  (async () => {
    const ident = await HostBridge.viewerIdentity();
    const session = createAccountSession();
    try {
      await session.restore();
      if (!session.signedIn) return;
      const [account, devices] = await Promise.all([session.refresh(), session.call((t) => session.api.devices(t))]);
      const result = ownDeviceResult({ account, devices, target: page.target, ownId: ident?.id || null });
      if (!result) return;
      log(`czekam na akceptację: powód ${result}`);
      setHint(`own.${result}`);
    } finally {
      // the vault key of the stored session is not needed here
      session.dataKey?.fill?.(0);
    }
  })().catch(() => {});
}

function qualifiesForReconnect(st) {
  if (!page.wasConnected || page.userEnded) return false;
  if (page.hostUpdating && (st.s === 'ended' || st.s === 'error')) return true;
  if (st.s === 'ended' && (st.reason === 'updating' || st.reason === 'signal_lost')) return true;
  return st.s === 'error' && ['ice', 'network', 'offline'].includes(st.code);
}

function renderReconnect() {
  const updating = page.reconnectForm === 'updating';
  const left = Math.max(0, Math.ceil((page.deadline - Date.now()) / 1000));
  setStatus(updating ? 'st.updating' : 'st.reconnecting', 'warn');
  showOverlay({ title: tr(updating ? 'ov.updating' : 'ov.reconnecting'), text: tr('ov.retry_left', { s: left }), spin: true });
}

function scheduleReconnect(updating) {
  if (!page.deadline) page.deadline = Date.now() + RECONNECT_WINDOW_MS;
  page.reconnectForm = updating ? 'updating' : 'plain';
  page.current = null;
  renderReconnect();
  clearTimeout(page.timer);
  page.timer = setTimeout(() => {
    page.timer = null;
    connect(null, true).catch((e) => log(`Połącz ponownie - błąd: ${errorMessage(e)}`));
  }, RECONNECT_DELAY_MS);
}

function runRetryHook() {
  if (!isApp || page.retryHookFired) return;
  invokeCommand('demo_retry').then((answer) => {
    log(`TEST: demo_retry=${answer}`);
    if (answer === true && !page.retryHookFired) {
      page.retryHookFired = true;
      queueMicrotask(() => $('ov-retry').click());
    }
  }).catch(() => {});
}

export function handleState(st) {
  if (st.s === 'connected') {
    page.wasConnected = true;
    page.deadline = 0;
    page.hostUpdating = false;
    page.reconnectForm = null;
  }
  const isEnd = st.s === 'ended' || st.s === 'error';
  if (page.deadline && Date.now() < page.deadline && isEnd) {
    scheduleReconnect(page.hostUpdating);
    return;
  }
  if (!page.deadline && qualifiesForReconnect(st)) {
    log(`ponawianie po: ${JSON.stringify(st)}`);
    scheduleReconnect(page.hostUpdating || (st.s === 'ended' && st.reason === 'updating'));
    return;
  }
  if (page.deadline && (st.s === 'signaling' || st.s === 'connecting')) return;
  if (END_STATES.has(st.s)) {
    log(`koniec sesji: ${JSON.stringify(st)}`);
    try {
      resetTransfers();
    } catch (e) {
      log(`koniec sesji - sprzątanie: ${errorMessage(e)}`);
    }
    runRetryHook();
  }
  page.current = st;
  render(st, true);
}

function resetTransfers() {
  clip.reset();
  $('xfer-chip').hidden = true;
  page.chipShown = null;
}

/** Starts a new attempt; the old client is closed first. */
export async function connect(password = null, retry = false) {
  if (!retry) {
    page.deadline = 0;
    page.reconnectForm = null;
    clearTimeout(page.timer);
    page.timer = null;
  }
  page.userEnded = false;
  if (password) page.retryPassword = password;
  const seq = ++page.connectSeq;
  const old = page.client;
  page.client = null;
  old?.close('closed');
  $('legacy-note').hidden = true;
  let ident;
  try {
    ident = await HostBridge.viewerIdentity();
  } catch (e) {
    if (seq === page.connectSeq) handleState({ s: 'error', code: 'error', msg: errorMessage(e) });
    return;
  }
  if (seq !== page.connectSeq) return;
  log(`łączę z ${page.target}${retry ? ' (ponowienie)' : ''}`);
  $('pw-error').textContent = '';
  if (isApp && !ident?.id) {
    handleState({ s: 'error', code: 'no_id' });
    return;
  }
  const pw = password || page.retryPassword || (await page.startPassword) || null;
  const message = page.firstConnect ? await page.startMessage : null;
  page.firstConnect = false;
  if (seq !== page.connectSeq) return;
  const passwordManual = page.typedPassword !== null && page.typedPassword === pw;
  const client = new ViewerClient({
    signalUrl: ident?.signal_url,
    id: ident?.id || null,
    key: ident?.key ?? null,
    name: ident?.name ?? null,
    target: page.target,
    forceRelay: Boolean(ident?.force_relay),
    trust: pageTrust,
    password: pw,
    passwordManual,
    message: typeof message === 'string' ? message : null,
    onRegistered: (newId) => { HostBridge.saveViewerId(newId).catch(() => {}); },
    state: (st) => {
      // the password a connection was admitted with, when the user typed it
      if (st.s === 'connected') page.admittedPw = passwordManual ? pw : null;
      handleState(passwordManual && st.s === 'denied' ? { ...st, manual: true } : st);
    },
    stream: (stream) => {
      const v = $('video');
      v.srcObject = stream;
      v.play?.()?.catch?.((e) => log(`play: ${errorMessage(e)}`));
    },
    host: (m) => onHostMessage(m),
    raw: (m) => clip.onControl(m),
    bin: (e) => clip.onBin(e.data),
    legacy: () => { $('legacy-note').hidden = false; },
    log,
  });
  page.client = client;
  client.start();
}

// Host messages the connection hands to the page.
function onHostMessage(m) {
  switch (m.t) {
    case 'waiting':
      if (m.reason === 'own_devices_off' || m.reason === 'trust_blocked') {
        log(`czekam na akceptację: powód od hosta ${m.reason}`);
        setHint(`own.${m.reason}`);
      }
      break;
    case 'auth_ok':
      log(`auth_ok: mysz ${m.perm.input}, schowek ${m.perm.clipboard}, pliki ${m.perm.files}, PAKE ${m.pakeConfirmed === true}`);
      page.record.auth = `mysz ${m.perm.input}, schowek ${m.perm.clipboard}`;
      applyPerm(m.perm);
      fillScreens(m.screens, m.active, false, false);
      page.features = null;
      clearTimeout(page.featureTimer);
      page.featureTimer = setTimeout(() => {
        page.featureTimer = null;
        if (page.features === null) setFeatures(['diag', 'clip', 'chat']);
      }, FEATURE_FALLBACK_MS);
      break;
    case 'perm':
      log(`uprawnienia zmienione: mysz ${m.perm.input}, schowek ${m.perm.clipboard}`);
      applyPerm(m.perm);
      break;
    case 'input_blocked':
      log(`wejście zablokowane na hoście: ${m.reason}`);
      page.record.lastBlock = `${m.reason} ${new Date().toLocaleTimeString(currentLanguage())}`;
      toast(tr(m.reason === 'elevated' ? 'viewer.input_elevated' : 'viewer.input_blocked'));
      break;
    case 'caps':
      log(`caps: ${m.features.join(',')}`);
      if (clip.hooks?.offer) {
        clip.hooks.offer = false;
        setTimeout(() => clip.sync().catch(() => {}), HOOK_OFFER_MS);
      }
      page.record.caps = m.features.join(',');
      clearTimeout(page.featureTimer);
      page.featureTimer = null;
      setFeatures(m.features);
      break;
    case 'displays':
      fillScreens(m.screens, m.active, m.all, m.allSupported);
      scheduleResize();
      break;
    case 'resize':
      log(`resize: ${m.w}x${m.h} z ${m.originalW}x${m.originalH}, zmieniono=${m.changed}`);
      if (!m.changed && !page.hintShown && $('stage').clientWidth * devicePixelRatio < 0.9 * m.w) {
        page.hintShown = true;
        toast(tr('viewer.try_actual'));
      }
      break;
    case 'clip':
      clip.receiveText(m.text);
      break;
    case 'chat':
      addChat('in', m.text);
      break;
    case 'diag_report':
      page.diagReport = m.data;
      renderDiag();
      break;
    case 'session_limit':
      startLimit(m.leftSecs);
      break;
    case 'host_state':
      log(`stan hosta: ${m.state}, cad ${m.cad}`);
      page.record.hostState = m.state;
      $('host-state').hidden = m.state === 'normal';
      if (m.state !== 'normal') $('host-state').textContent = tr(`hs.${m.state}`);
      $('btn-cad').hidden = !m.cad;
      break;
    case 'error':
      $('host-error').textContent = tr(m.code === 'encode_failed' ? 'e.encode_failed' : 'e.capture_failed');
      $('host-error').hidden = false;
      break;
    case 'stats':
      if (m.fps !== null && m.fps > 0) $('host-error').hidden = true;
      qualityHostStats(m);
      break;
    case 'updating':
      page.hostUpdating = true;
      log('host zapowiedział aktualizację');
      break;
    default:
      break;
  }
}

// ---- input ----

function inputOpen() {
  return Boolean(page.client?.isAuthed() && page.perm.input);
}

function sendInput(msg) {
  return page.client?.sendControl(msg) ?? false;
}

function applyPerm(perm) {
  page.perm = perm;
  $('btn-diag').disabled = false;
  $('tb-view-only').hidden = perm.input;
  $('stage').classList.toggle('input', perm.input);
  renderFitSwitch();
}

function currentPicture() {
  const v = $('video');
  return pictureRect(v.getBoundingClientRect(), v.videoWidth, v.videoHeight);
}

function releaseButtons() {
  for (const b of page.heldButtons) sendInput({ t: 'mb', b, d: false });
  page.heldButtons.clear();
}

function setupInput() {
  const stage = $('stage');
  stage.addEventListener('pointermove', (e) => {
    if (!inputOpen()) return;
    const pos = mapPoint(currentPicture(), e.clientX, e.clientY, stage.hasPointerCapture?.(e.pointerId) === true);
    if (!pos) return;
    const wasPending = page.pendingMove !== null;
    page.pendingMove = pos;
    if (wasPending) return;
    requestAnimationFrame(() => {
      const p = page.pendingMove;
      page.pendingMove = null;
      if (p) sendInput({ t: 'mm', x: p.x, y: p.y });
    });
  });
  // A press or a wheel is input only on the picture itself: the notes, the
  // file chip and panel, the remember bar and the overlay lie over it and keep
  // their own clicks and scrolling (a captured pointer would take the click
  // away from them, and the remote computer would get a click or a scroll
  // nobody meant for it).
  const onPicture = (e) => e.target === stage || e.target === $('video');
  stage.addEventListener('pointerdown', (e) => {
    if (!onPicture(e)) return;
    stage.focus();
    if (!inputOpen()) return;
    if (e.button < 0 || e.button > 2) return;
    const pos = mapPoint(currentPicture(), e.clientX, e.clientY, false);
    if (!pos) return;
    e.preventDefault();
    try { stage.setPointerCapture(e.pointerId); } catch { /* the pointer went already */ }
    sendInput({ t: 'mm', x: pos.x, y: pos.y });
    sendInput({ t: 'mb', b: e.button, d: true });
    page.heldButtons.add(e.button);
  });
  // Only a button pressed on the picture is released: a click in the
  // letterbox sends nothing at all.
  stage.addEventListener('pointerup', (e) => {
    if (!inputOpen() || !page.heldButtons.has(e.button)) return;
    const pos = mapPoint(currentPicture(), e.clientX, e.clientY, true);
    if (pos) sendInput({ t: 'mm', x: pos.x, y: pos.y });
    sendInput({ t: 'mb', b: e.button, d: false });
    page.heldButtons.delete(e.button);
  });
  // a drag cut short (the window lost the pointer) releases its buttons
  stage.addEventListener('lostpointercapture', () => releaseButtons());
  stage.addEventListener('contextmenu', (e) => e.preventDefault());
  stage.addEventListener('wheel', (e) => {
    if (!onPicture(e)) return;
    e.preventDefault();
    if (!inputOpen()) return;
    const msg = wheelMessage(e);
    if (msg) sendInput(msg);
  }, { passive: false });
  const formField = (e) => e.target instanceof HTMLInputElement || e.target instanceof HTMLTextAreaElement || e.target instanceof HTMLSelectElement;
  window.addEventListener('keydown', (e) => {
    if (formField(e) || !inputOpen()) return;
    e.preventDefault();
    if (!e.code || e.code === 'Unidentified') return;
    page.heldKeys.set(e.code, e);
    sendInput({ t: 'kd', code: e.code, mods: modsOf(e) });
  });
  window.addEventListener('keyup', (e) => {
    if (formField(e) || !inputOpen()) return;
    e.preventDefault();
    if (!e.code || e.code === 'Unidentified') return;
    page.heldKeys.delete(e.code);
    sendInput({ t: 'ku', code: e.code, mods: modsOf(e) });
  });
  window.addEventListener('blur', () => {
    for (const code of page.heldKeys.keys()) sendInput({ t: 'ku', code, mods: [] });
    page.heldKeys.clear();
    releaseButtons();
  });
  $('btn-cad').addEventListener('click', () => sendInput({ t: 'cad' }));
  setInterval(() => {
    if (!page.client?.isAuthed()) return;
    const n = page.client.sent();
    const text = `wysłane wejście: ${['mm', 'mb', 'wh', 'kd', 'ku'].map((t) => `${t}=${n[t] ?? 0}`).join(' ')}`;
    if (text !== page.lastInputLog) {
      page.lastInputLog = text;
      log(text);
    }
  }, INPUT_LOG_MS);
}

// ---- chat ----

function addChat(direction, text) {
  const box = $('chat-log');
  box.append(el('div', { className: `msg ${direction}`, textContent: text }));
  box.scrollTop = box.scrollHeight;
  if (direction === 'in' && $('chat-panel').hidden) {
    page.chatUnread += 1;
    $('chat-badge').textContent = String(page.chatUnread);
    $('chat-badge').hidden = false;
  }
}

function showChat(open) {
  $('chat-panel').hidden = !open;
  if (open) {
    $('diag-panel').hidden = true;
    page.chatUnread = 0;
    $('chat-badge').hidden = true;
    $('chat-input').focus();
  } else {
    $('stage').focus();
  }
}

function setupChat() {
  const input = el('input', { id: 'chat-input', type: 'text', autocomplete: 'off' });
  input.dataset.i18nPlaceholder = 'chat.ph_short';
  const send = el('button', { type: 'submit', className: 'primary' });
  send.dataset.i18n = 'chat.send';
  const close = el('button', { type: 'button', id: 'chat-close', className: 'ghost small', textContent: '×' });
  close.dataset.i18nAria = 'chat.close';
  const title = el('h3', {});
  title.dataset.i18n = 'chat.title';
  const form = el('form', { id: 'chat-form', className: 'chat-form' }, input, send);
  $('chat-panel').append(el('div', { className: 'side-head' }, title, close), el('div', { id: 'chat-log', className: 'chat-log selectable' }), form);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const text = input.value.trim();
    if (!text) return;
    if (sendInput({ t: 'chat', text })) {
      addChat('out', text);
      input.value = '';
    }
  });
  close.addEventListener('click', () => showChat(false));
  $('btn-chat').addEventListener('click', () => showChat($('chat-panel').hidden));
}

// ---- diagnostics ----

function requestDiag() {
  if (!sendInput({ t: 'diag' })) return;
  page.diagReport = null;
  $('diag-copy').disabled = true;
  $('diag-body').replaceChildren(el('div', { className: 'spinner' }), el('p', { className: 'muted', textContent: tr('diag.loading') }));
}

function renderDiag() {
  if (page.diagReport === null) return;
  const body = $('diag-body');
  body.replaceChildren(...diagSections(page.diagReport).map((sec) => el('section', { className: 'diag-sec' },
    el('h4', { textContent: tr(sec.head) }),
    ...sec.rows.map((row) => el('div', { className: 'diag-row selectable', textContent: row })))));
  $('diag-copy').disabled = false;
}

function showDiag(open) {
  $('diag-panel').hidden = !open;
  if (open) {
    $('chat-panel').hidden = true;
    if (page.diagReport === null) requestDiag();
  } else {
    $('stage').focus();
  }
}

function writeClip(text) {
  return HostBridge.clipWrite(text);
}

function setupDiag() {
  const title = el('h3', {});
  title.dataset.i18n = 'viewer.diag';
  const close = el('button', { type: 'button', id: 'diag-close', className: 'ghost small', textContent: '×' });
  close.dataset.i18nAria = 'diag.close';
  const copy = el('button', { type: 'button', id: 'diag-copy', disabled: true });
  copy.dataset.i18n = 'diag.copy';
  const refresh = el('button', { type: 'button', id: 'diag-refresh' });
  refresh.dataset.i18n = 'diag.refresh';
  $('diag-panel').append(el('div', { className: 'side-head' }, title, close), el('div', { className: 'row' }, copy, refresh), el('div', { id: 'diag-body' }));
  close.addEventListener('click', () => showDiag(false));
  refresh.addEventListener('click', () => requestDiag());
  $('btn-diag').addEventListener('click', () => showDiag($('diag-panel').hidden));
  copy.addEventListener('click', () => {
    if (page.diagReport === null) return;
    const text = diagText(diagSections(page.diagReport), displayTarget(page.target), new Date().toLocaleString(currentLanguage()));
    Promise.resolve().then(() => writeClip(text)).then(() => toast(tr('diag.copied')), () => {});
  });
  $('btn-conn-diag').addEventListener('click', () => connectionReport().catch((e) => log(`diagnostyka połączenia - błąd: ${errorMessage(e)}`)));
}

async function connectionReport() {
  const client = page.client;
  const route = client ? routeOf(await client.stats()) : null;
  const n = client?.sent() ?? {};
  const rec = page.record;
  const text = [
    `Orvane ${APP_VERSION} - ${displayTarget(page.target)} - ${new Date().toISOString()}`,
    `stan: ${page.current?.s ?? '?'}, uprawnienia: ${rec.auth ?? '-'}`,
    `caps: ${rec.caps ?? '-'}`,
    `stan hosta: ${rec.hostState ?? 'normal'}, ostatnia blokada wejścia: ${rec.lastBlock ?? '-'}`,
    `wysłane wejście: ${['mm', 'mb', 'wh', 'kd', 'ku'].map((t) => `${t}=${n[t] ?? 0}`).join(' ')}`,
    `trasa: ${route ?? '-'}`,
  ].join('\n');
  try {
    await writeClip(text);
  } catch {
    await navigator.clipboard?.writeText(text).catch(() => {});
  }
  log(`diagnostyka połączenia:\n${text}`);
  toast(tr('viewer.diag_copied'));
}

// ---- session limit and full screen ----

function limitTick() {
  const s = Math.max(0, Math.ceil((page.limitDeadline - Date.now()) / 1000));
  const note = $('limit-note');
  if (s <= 0) {
    note.hidden = true;
    clearInterval(page.limitTimer);
    page.limitTimer = null;
    return;
  }
  note.textContent = tr('viewer.limit', { s });
  note.hidden = false;
}

function startLimit(leftSecs) {
  page.limitDeadline = Date.now() + leftSecs * 1000;
  clearInterval(page.limitTimer);
  page.limitTimer = setInterval(limitTick, 1000);
  limitTick();
}

function fullscreenLabel() {
  $('btn-fs').textContent = tr(page.fullscreen ? 'viewer.exit_fullscreen' : 'viewer.fullscreen');
}

function setupFullscreen() {
  $('btn-fs').addEventListener('click', () => {
    toggleFullscreen().then((on) => {
      page.fullscreen = on === true;
      fullscreenLabel();
    }).catch((e) => log(`pełny ekran: ${errorMessage(e)}`));
  });
}

// ---- the transfer display ----

const clip = new ClipBridge({
  sendControl: (m) => page.client?.sendControl(m) ?? false,
  channel: () => page.client?.binChannel() ?? null,
  canText: () => Boolean(page.client?.isAuthed() && page.perm.clipboard),
  canImages: () => isApp && Boolean(page.client?.isAuthed()) && page.perm.clipboard && (page.features ?? []).includes('clip_image'),
  canFilesToHost: () => isApp && Boolean(page.client?.isAuthed()) && page.perm.files && (page.features ?? []).includes('files'),
  onChange: () => renderTransfers(),
  log,
  call: (command, args, options) => invokeCommand(command, args, options),
});

function renderChip() {
  const offers = [...clip.items.values()].filter((it) => it.dir === 'from_host' && it.state === 'offer');
  const it = offers.at(-1);
  if (!it || it.id === page.chipShown) return;
  page.chipShown = it.id;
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
  clearTimeout(page.chipTimer);
  page.chipTimer = setTimeout(() => { chip.hidden = true; }, CHIP_MS);
}

function rowStatus(it) {
  switch (it.state) {
    case 'requesting': return tr(it.needsApproval ? 'xfer.waiting_approval' : 'xfer.requesting');
    case 'done': return tr('xfer.done');
    case 'cancelled': return tr('xfer.cancelled');
    case 'error': return reasonText(it.reason);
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
    page.panelClosed = false;
  } else {
    const lead = shown.find((it) => ACTIVE_STATES.has(it.state));
    const close = el('button', { type: 'button', className: 'ghost small xfer-close', textContent: '×' });
    close.setAttribute('aria-label', tr('ov.close'));
    close.onclick = () => { page.panelClosed = true; panel.hidden = true; };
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
    panel.hidden = page.panelClosed;
    page.panelClosed = false;
  }
  const ready = [...clip.items.values()].find((it) => it.dir === 'from_host' && it.state === 'done' && !it.toasted);
  if (ready) {
    ready.toasted = true;
    toast(tr('xfer.ready_paste'));
  }
}

function setupClip() {
  window.addEventListener('focus', () => {
    clip.sendText().then(() => clip.sync()).catch((e) => log(`schowek: ${errorMessage(e)}`));
  });
  setInterval(() => renderTransfers(), LIST_REFRESH_MS);
  invokeCommand('clipx_demo').then((h) => {
    if (h && typeof h === 'object') clip.hooks = { offer: h.offer === true, autoget: h.autoget === true };
  }).catch(() => {});
}

// ---- host features, quality request, displays and resolution matching ----

const FEATURE_FALLBACK_MS = 1500;
const RESIZE_DELAY_MS = 500;
const RESIZE_WINDOW_MS = 10000;
const RESIZE_MAX = 4;

function storedText(key) {
  try { return localStorage.getItem(key); } catch { return null; }
}

function storeText(key, value) {
  try { localStorage.setItem(key, value); } catch { /* kept for this page only */ }
}

/** The window's quality request: the URL's mode when it is one, else the stored default. */
export function startQuality(q, stored) {
  const mode = qualityModes.includes(q) ? q : qualityModes.includes(stored) ? stored : defaultQualityRequest.mode;
  return { ...defaultQualityRequest, mode };
}

export function qualityMessage(req) {
  const m = { t: 'quality', mode: req.mode };
  if (req.maxFps != null) m.max_fps = req.maxFps;
  if (req.maxKbps != null) m.max_bitrate = req.maxKbps * 1000;
  if (req.scale != null) m.scale = req.scale;
  return m;
}

function setFeatures(list) {
  page.features = list;
  setSupported(list.includes('quality'));
  const diag = $('btn-diag');
  diag.disabled = !list.includes('diag');
  diag.title = diag.disabled ? tr('q.needs_host') : '';
  if (list.includes('displays')) sendInput({ t: 'displays' });
  renderFitSwitch();
  page.resizeActive = false;
  scheduleResize();
}

function fillScreens(screens, active, all, allSupported) {
  const select = $('screen-select');
  const options = screens.map((sc) => {
    const o = el('option', { value: String(sc.id), textContent: `${sc.name} (${sc.w}×${sc.h})` });
    o.selected = !all && sc.id === active;
    return o;
  });
  if (allSupported && screens.length > 1) {
    const o = el('option', { value: 'all', textContent: tr('viewer.all_displays') });
    o.selected = all;
    options.push(o);
  }
  select.replaceChildren(...options);
  select.hidden = screens.length < 2;
  const shown = all ? null : screens.find((sc) => sc.id === active);
  page.source = shown ? { w: shown.w, h: shown.h } : null;
}

function resizeAllowed() {
  return (page.features ?? []).includes('resize') && page.perm.input && Boolean(page.client?.isAuthed());
}

function scheduleResize() {
  clearTimeout(page.resizeTimer);
  page.resizeTimer = setTimeout(() => {
    page.resizeTimer = null;
    resizeStep();
  }, RESIZE_DELAY_MS);
}

function resizeStep() {
  if (!resizeAllowed()) return;
  if (!page.fitRemote) {
    if (page.resizeActive) sendInput({ t: 'resize_request', restore: true });
    page.resizeActive = false;
    return;
  }
  const stage = $('stage');
  const w = Math.round(stage.clientWidth * devicePixelRatio);
  const h = Math.round(stage.clientHeight * devicePixelRatio);
  const key = `${w}x${h}`;
  if (page.resizeActive && key === page.resizeLast) return;
  const now = Date.now();
  page.resizeTimes = page.resizeTimes.filter((t) => now - t < RESIZE_WINDOW_MS);
  page.resizeTimes.push(now);
  if (page.resizeTimes.length > RESIZE_MAX) {
    log('resize: pętla zmian rozmiaru, dopasowanie wyłączone na tę sesję');
    page.fitRemote = false;
    renderFitSwitch();
    sendInput({ t: 'resize_request', restore: true });
    page.resizeActive = false;
    return;
  }
  sendInput({ t: 'resize_request', w, h });
  page.resizeLast = key;
  page.resizeActive = true;
}

function setupView() {
  page.quality = startQuality(params.get('q'), storedText(QUALITY_KEY));
  page.fitRemote = params.get('fit') === '0' ? false : storedText('vxr.fitRemote') !== '0';
  $('screen-select').addEventListener('change', (e) => {
    const v = e.target.value;
    if (v === 'all') sendInput({ t: 'select_display', all: true });
    else if ((page.features ?? []).includes('displays')) sendInput({ t: 'select_display', id: Number(v) });
    else sendInput({ t: 'screen', id: Number(v) });
  });
  new ResizeObserver(() => scheduleResize()).observe($('stage'));
  page.view = storedText(VIEW_KEY) === 'actual' ? 'actual' : 'fit';
  buildQualityPopover();
  $('video').addEventListener('resize', () => applyView());
  watchPixelRatio();
  applyView();
}

// ---- quality popover, view and network indicator ----

const VIEW_KEY = 'vxr.view';
const FIT_KEY = 'vxr.fitRemote';
const STATS_PERIOD_MS = 1000;
const SLIDERS = [
  { field: 'maxFps', id: 'q-fps', key: 'q.max_fps', limits: qualityLimits.fps, label: (v) => `${v} fps` },
  { field: 'maxKbps', id: 'q-kbps', key: 'q.max_bitrate', limits: qualityLimits.kbps, label: (v) => `${oneDecimal(v / 1000)} Mb/s` },
  { field: 'scale', id: 'q-scale', key: 'q.scale', limits: qualityLimits.scale, label: (v) => `${Math.round(v * 100)}%` },
];

const oneDecimal = (x) => String(Math.round(x * 10) / 10);

// A node whose text follows the language.
function keyed(node, key) {
  node.dataset.i18n = key;
  node.textContent = tr(key);
  return node;
}
const known = (v) => v !== null && v !== undefined;

function sendQuality() {
  sendInput(qualityMessage(page.quality));
}

function buildQualityPopover() {
  const pop = $('quality-pop');
  const modes = el('div', { id: 'q-modes', className: 'q-modes' });
  modes.setAttribute('role', 'radiogroup');
  for (const mode of qualityModes) {
    const input = el('input', { type: 'radio', name: 'q-mode', value: mode, id: `q-mode-${mode}` });
    input.addEventListener('change', () => {
      if (!input.checked) return;
      page.quality = { ...page.quality, mode };
      renderQuality();
      sendQuality();
    });
    modes.append(el('label', { className: 'q-mode' }, input, keyed(el('span'), `q.${mode}`)));
  }
  const adv = el('details', { id: 'q-adv', className: 'q-adv' }, keyed(el('summary'), 'q.advanced'));
  for (const sl of SLIDERS) {
    const input = el('input', { type: 'range', id: sl.id, min: String(sl.limits.min), max: String(sl.limits.max), step: String(sl.limits.step) });
    input.addEventListener('input', () => {
      page.quality = { ...page.quality, [sl.field]: Number(input.value) };
      renderQuality();
    });
    input.addEventListener('change', () => sendQuality());
    adv.append(el('label', { className: 'q-slider' },
      keyed(el('span'), sl.key), input, el('span', { id: `${sl.id}-v`, className: 'muted small' })));
  }
  const reset = keyed(el('button', { type: 'button', id: 'q-reset' }), 'q.reset');
  reset.addEventListener('click', () => {
    page.quality = { ...page.quality, maxFps: null, maxKbps: null, scale: null };
    renderQuality();
    sendQuality();
  });
  adv.append(reset);
  const fit = el('input', { type: 'checkbox', id: 'q-fitres' });
  fit.addEventListener('change', () => {
    page.fitRemote = fit.checked;
    page.resizeTimes = [];
    storeText(FIT_KEY, fit.checked ? '1' : '0');
    resizeStep();
  });
  const fitRow = el('label', { id: 'q-fitres-row', className: 'q-fitres' }, fit, keyed(el('span'), 'q.fit_remote'));
  const views = el('div', { className: 'q-views row' }, keyed(el('span', { className: 'muted' }), 'q.view'));
  for (const view of ['fit', 'actual']) {
    const b = keyed(el('button', { type: 'button', id: `q-${view}` }), `q.${view}`);
    b.setAttribute('role', 'radio');
    b.addEventListener('click', () => {
      page.view = view;
      storeText(VIEW_KEY, view);
      applyView();
    });
    views.append(b);
  }
  pop.replaceChildren(keyed(el('div', { id: 'q-hint', className: 'note small' }), 'q.needs_host'), modes, adv, fitRow, views);

  const button = $('btn-quality');
  button.disabled = true;
  button.addEventListener('click', (e) => {
    e.stopPropagation();
    pop.hidden = !pop.hidden;
  });
  document.addEventListener('click', (e) => {
    if (!pop.hidden && !pop.contains(e.target)) pop.hidden = true;
  });
  renderQuality();
}

function renderQuality() {
  const pop = $('quality-pop');
  if (!pop.firstChild) return;
  for (const node of pop.querySelectorAll('[data-i18n]')) node.textContent = tr(node.dataset.i18n);
  const q = page.quality;
  const off = !page.supported;
  for (const input of pop.querySelectorAll('input[name="q-mode"]')) {
    input.checked = input.value === q.mode;
    input.disabled = off;
  }
  for (const sl of SLIDERS) {
    const input = $(sl.id);
    const value = q[sl.field];
    input.value = String(known(value) ? value : sl.limits.max);
    input.disabled = off;
    $(`${sl.id}-v`).textContent = known(value) ? sl.label(value) : tr('q.no_limit');
  }
  $('q-reset').disabled = off;
  for (const id of ['q-modes', 'q-adv']) {
    if (off) $(id).title = tr('q.needs_host');
    else $(id).removeAttribute('title');
  }
  $('q-hint').hidden = !off;
  for (const view of ['fit', 'actual']) $(`q-${view}`).setAttribute('aria-checked', String(page.view === view));
  renderFitSwitch();
}

function renderFitSwitch() {
  const fit = $('q-fitres');
  if (!fit) return;
  const resize = (page.features ?? []).includes('resize');
  fit.checked = page.fitRemote;
  fit.disabled = !resize || !page.perm.input;
  const row = $('q-fitres-row');
  if (fit.disabled) row.title = tr(resize ? 'viewer.view_only' : 'q.needs_host');
  else row.removeAttribute('title');
}

function setSupported(on) {
  if (page.supported === on) return;
  page.supported = on;
  renderQuality();
}

/** One video pixel per device pixel in the actual view; the stage's own fit otherwise. */
function applyView() {
  const v = $('video');
  $('stage').classList.toggle('actual', page.view === 'actual');
  for (const k of ['width', 'height', 'maxWidth', 'maxHeight']) v.style[k] = '';
  if (page.view === 'actual' && v.videoWidth && v.videoHeight) {
    v.style.width = `${v.videoWidth / devicePixelRatio}px`;
    v.style.height = `${v.videoHeight / devicePixelRatio}px`;
  }
  renderQuality();
}

function watchPixelRatio() {
  const query = matchMedia(`(resolution: ${devicePixelRatio}dppx)`);
  query.addEventListener('change', () => {
    applyView();
    watchPixelRatio();
  }, { once: true });
}

function qualityConnected() {
  $('btn-quality').disabled = false;
  sendQuality();
  clearInterval(page.statsTimer);
  page.sampler = new StatsSampler();
  const client = page.client;
  page.statsTimer = setInterval(() => {
    client?.stats().then((report) => {
      if (!report || client !== page.client || !page.sampler) return;
      let figures;
      try {
        figures = page.sampler.update(report);
      } catch {
        return;
      }
      page.local = figures;
      renderNet();
    }).catch(() => {});
  }, STATS_PERIOD_MS);
}

function qualityStopped() {
  clearInterval(page.statsTimer);
  page.statsTimer = null;
  page.sampler = null;
  page.local = null;
  page.hostStats = null;
  page.source = null;
  page.supported = false;
  renderQuality();
  $('net').hidden = true;
}

function qualityHostStats(m) {
  page.hostStats = m;
  setSupported(true);
  renderNet();
}

/** The indicator's grade: the host's word when it gave one, else the local figures'. */
export function netGrade(host, local) {
  const q = host?.quality;
  if (q) return q === 'poor' ? 'bad' : q;
  return connectionGrade(local);
}

/**
 * The tooltip's content from the host's last stats and the local figures:
 * { title, line, rows: [[labelKey, value]] }, the host's value first where both have one.
 */
export function netSummary(host, local, source) {
  const h = host ?? {};
  const l = local ?? {};
  const grade = netGrade(host, local);
  const title = `${tr(l.relay ? 'net.desc_relay' : 'net.desc_direct')}, ${tr(grade === 'good' ? 'net.q_good' : grade === 'bad' ? 'net.q_bad' : 'net.q_fair')}`;
  const fps = known(h.fps) ? Math.round(h.fps) : l.fps;
  const mbps = known(h.bitrate) ? h.bitrate / 1000000 : l.mbps;
  const line = [known(fps) ? `${fps} fps` : null, known(mbps) ? `${oneDecimal(mbps)} Mb/s` : null].filter(Boolean).join(' · ');
  const size = known(h.w) && known(h.h) ? [h.w, h.h] : known(l.width) && known(l.height) ? [l.width, l.height] : null;
  const rtt = known(h.rtt_ms) ? h.rtt_ms : l.rttMs;
  const loss = known(h.loss) ? Math.round(h.loss * 1000) / 10 : l.lossPct;
  const codec = h.codec ?? l.codec;
  const rows = [];
  if (size) {
    const stream = `${size[0]}×${size[1]}`;
    const differs = source && (source.w !== size[0] || source.h !== size[1]);
    rows.push(['net.res', differs ? tr('net.res_of', { stream, source: `${source.w}×${source.h}` }) : stream]);
  }
  if (known(rtt)) rows.push(['net.ping', `${Math.round(rtt)} ms`]);
  if (known(loss)) rows.push(['net.loss', `${loss}%`]);
  if (codec) rows.push(['net.codec', codec]);
  if (h.encoder) rows.push(['net.encoder', known(h.enc_ms) ? `${h.encoder}, ${oneDecimal(h.enc_ms)} ms` : h.encoder]);
  if (known(h.lat_ms)) rows.push(['net.host_lat', `${oneDecimal(h.lat_ms)} ms`]);
  if (l.decoder) rows.push(['net.decoder', l.decoder]);
  const frames = [['net.f_captured', h.captured_total], ['net.f_sent', h.sent_total], ['net.f_received', l.framesReceived], ['net.f_decoded', l.framesDecoded]]
    .filter(([, n]) => known(n)).map(([k, n]) => `${tr(k)} ${n}`);
  if (frames.length) rows.push(['net.frames', frames.join(' · ')]);
  return { grade, title, line, rows };
}

function renderNet() {
  if (!page.local) return;
  const net = $('net');
  const sum = netSummary(page.hostStats, page.local, page.source);
  net.hidden = false;
  net.className = `net ${sum.grade}`;
  const tip = $('net-tip');
  const parts = [el('b', { textContent: sum.title })];
  if (sum.line) parts.push(el('div', { className: 'muted', textContent: sum.line }));
  for (const [key, value] of sum.rows) {
    parts.push(el('div', {}, el('span', { className: 'muted', textContent: `${tr(key)}: ` }), el('b', { textContent: value })));
  }
  tip.replaceChildren(...parts);
}

function takeOnce(call) {
  try {
    return Promise.resolve(call()).then((v) => (typeof v === 'string' && v ? v : null), () => null);
  } catch {
    return Promise.resolve(null);
  }
}

function start() {
  page.startPassword = takeOnce(() => HostBridge.takeViewerPassword())
    .then((pw) => pw ?? (isApp && page.target ? takeOnce(() => rememberedPassword(page.target)) : null))
    .then((pw) => {
      if (pw && !page.retryPassword) page.retryPassword = pw;
      return pw;
    });
  page.startMessage = takeOnce(() => HostBridge.takeViewerMessage());
  setupInput();
  setupChat();
  setupDiag();
  setupFullscreen();
  setupClip();
  setupView();
  setupRemember();
  applyTexts();
  const shown = displayTarget(page.target) ?? '';
  $('tb-id').textContent = shown;
  setWindowTitle(tr('viewer.window', { id: shown }));

  $('ov-retry').addEventListener('click', () => {
    log('Połącz ponownie (przycisk)');
    connect().catch((e) => log(`Połącz ponownie - błąd: ${errorMessage(e)}`));
  });
  $('ov-close').addEventListener('click', () => closeWindow());
  $('btn-end').addEventListener('click', () => {
    page.userEnded = true;
    clearTimeout(page.timer);
    page.timer = null;
    page.client?.close('closed');
    closeWindow();
  });
  $('pw-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const value = $('pw').value;
    if (!value) return;
    $('pw-error').textContent = '';
    page.typedPassword = value;
    connect(value).catch(() => {});
  });
  $('ov-reinstalled').addEventListener('click', () => {
    if (!page.identityConfirm) {
      page.identityConfirm = true;
      identityButton();
      return;
    }
    if (page.identityKey === null) return;
    const key = page.identityKey;
    const target = page.identityTarget ?? page.target;
    page.identityKey = null;
    const pin = page.identityAlias ? pageTrust.aliasPin(target, key) : pageTrust.repin(target, key);
    Promise.resolve(pin).catch(() => {}).then(() => connect()).catch(() => {});
  });
  window.addEventListener('pagehide', () => page.client?.close('closed'));
  window.addEventListener('vxr-update-available', () => {
    if (isApp) invokeCommand('update_check_now').catch(() => {});
  });
  window.addEventListener('vxr-lang', () => {
    setWindowTitle(tr('viewer.window', { id: shown }));
    renderDiag();
    fullscreenLabel();
    renderQuality();
    renderNet();
    if (page.current) render(page.current, false);
    else if (page.reconnectForm) renderReconnect();
    if (page.rememberKey) rememberQuestion();
  });
  if (isApp) {
    listenEvent('viewer-reopen', () => {
      const st = page.current?.s;
      if (page.client && !END_STATES.has(st)) return;
      takeOnce(() => HostBridge.takeViewerPassword()).then((pw) => {
        log('ponowne Połącz do tego okna');
        return connect(pw);
      }).catch((e) => log(`ponowne Połącz - błąd: ${errorMessage(e)}`));
    }).catch(() => {});
  }

  if (page.target) connect().catch(() => {});
  else handleState({ s: 'error', code: 'not_found' });
}

start();

// The viewer window: the whole viewing side of a remote session. One page
// views one target for the life of the window and may connect to it several
// times (retry, reconnect, reopen), each time with a new ViewerClient.
//
// The same page runs in a plain browser, where MockHost answers the native
// commands. Everything the remote side chose reaches the page as text only.
import {
  qs, HostBridge, tr, closeWindow, applyTexts, setWindowTitle, isApp, parseTarget, displayTarget,
  formatId, listenEvent, invokeCommand,
} from './ui.js';

export const APP_VERSION = '0.1.12';
const PING_MS = 25000;
const RECONNECT_WINDOW_MS = 120000;
const RECONNECT_DELAY_MS = 3000;
const DISCONNECTED_MS = 5000;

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
      const pub = await this.o.trust?.publicKey?.();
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
          this.closed = true;
          this.teardown();
          if (m.reason === 'rejected') this.report({ s: 'denied', reason: 'rejected' });
          else if (m.reason === 'failed') this.report({ s: 'error', code: 'ice' });
          else this.report({ s: 'ended', reason: typeof m.reason === 'string' ? m.reason : 'closed' });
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
    return servers;
  }

  // The receive-only peer connection with its two channels, and the offer.
  async offer() {
    const pc = new RTCPeerConnection({
      iceServers: this.iceServers(),
      iceTransportPolicy: this.o.forceRelay ? 'relay' : 'all',
    });
    this.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    this.control = pc.createDataChannel('control');
    this.clipBin = pc.createDataChannel('clip-bin');
    this.clipBin.binaryType = 'arraybuffer';
    pc.ontrack = (e) => {
      if (!this.closed) this.o.stream?.(e.streams[0] ?? new MediaStream([e.track]));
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
    this.send({ t: 'signal', session: this.session, data: { sdp: { type: 'offer', sdp: pc.localDescription.sdp } } });
  }

  async onSignal(data) {
    if (!data || typeof data !== 'object' || !this.pc) return;
    if (data.sdp && data.sdp.type === 'answer' && typeof data.sdp.sdp === 'string') {
      await this.pc.setRemoteDescription({ type: 'answer', sdp: data.sdp.sdp });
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
  retryHookFired: false,
  identityKey: null,
  identityTarget: null,
  identityAlias: false,
  identityConfirm: false,
  reconnectForm: null,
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
  if (first && st.s !== 'connected') $('host-error').hidden = true;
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
      break;
    case 'connected':
      setStatus('st.connected', 'ok');
      $('overlay').hidden = true;
      if (first) $('stage').focus();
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
  $('xfer-chip').hidden = true;
  $('xfer-panel').replaceChildren();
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
    trust: null,
    password: pw,
    passwordManual,
    message: typeof message === 'string' ? message : null,
    onRegistered: (newId) => { HostBridge.saveViewerId(newId).catch(() => {}); },
    state: (st) => handleState(passwordManual && st.s === 'denied' ? { ...st, manual: true } : st),
    stream: (stream) => {
      const v = $('video');
      v.srcObject = stream;
      v.play?.()?.catch?.((e) => log(`play: ${errorMessage(e)}`));
    },
    log,
  });
  page.client = client;
  client.start();
}

function takeOnce(call) {
  try {
    return Promise.resolve(call()).then((v) => (typeof v === 'string' && v ? v : null), () => null);
  } catch {
    return Promise.resolve(null);
  }
}

function start() {
  page.startPassword = takeOnce(() => HostBridge.takeViewerPassword()).then((pw) => {
    if (pw && !page.retryPassword) page.retryPassword = pw;
    return pw;
  });
  page.startMessage = takeOnce(() => HostBridge.takeViewerMessage());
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
    page.identityKey = null;
    connect().catch(() => {});
  });
  window.addEventListener('pagehide', () => page.client?.close('closed'));
  window.addEventListener('vxr-update-available', () => {
    if (isApp) invokeCommand('update_check_now').catch(() => {});
  });
  window.addEventListener('vxr-lang', () => {
    setWindowTitle(tr('viewer.window', { id: shown }));
    if (page.current) render(page.current, false);
    else if (page.reconnectForm) renderReconnect();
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

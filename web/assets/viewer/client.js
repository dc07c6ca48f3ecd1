// The viewer's client of one connection attempt: signalling, the peer
// connection (its "control" and "clip-bin" channels in channels.js), the
// password exchange.
import { isApp } from '../ui.js';
import { STUN_URL } from '../shared.js';
import { APP_VERSION, errorMessage, HostLogLimit } from './common.js';
import { sdpFingerprints } from './trust.js';
import { readControl } from './control.js';
import { ClientChannels } from './channels.js';
import { TEXT_FEATURE } from './clip_text.js';

const PING_MS = 25000;
const DISCONNECTED_MS = 5000;
// A refusal's reason comes on "control", the host's bye through the
// signalling server a moment later; on a busy machine the bye can overtake
// it. A bye that ends an attempt not yet admitted waits this long at most for
// the reason (or for "control" to close) before it is taken as the end.
const REFUSAL_WAIT_MS = 5000;
// How long an offer waits for the host's first word on it. A host that
// holds the session answers within moments (and ends an attempt that never
// says hello after 30 s); one that never got the request, or dropped it,
// says nothing at all, and the attempt must not wait for ever.
const SETUP_MS = 30000;
const ID_PATTERN = /^[0-9]{9}$/;

function osName() {
  if (!isApp) return 'web';
  return /Windows/.test(navigator.userAgent) ? 'windows' : 'linux';
}

// The host's STUN server is left out with relay-only.
export { STUN_URL };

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
    // the state last reported to the page
    this.reported = null;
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
    this.authed = false;
    this.pendingCandidates = [];
    this.remoteSet = false;
    this.disconnectTimer = null;
    this.fpOffer = '';
    this.fpAnswer = '';
    this.signed = false;
    this.legacy = false;
    this.pakeSent = false;
    this.byeReason = null;
    this.refusalTimer = null;
    this.setupTimer = null;
    // the lines the host's messages cause, this attempt's own counts
    this.hostLog = new HostLogLimit((line) => this.log(line));
    this.channels = new ClientChannels({
      live: () => !this.closed,
      byeWaits: () => this.byeReason !== null,
      opened: () => this.onControlOpen(),
      message: (data) => this.onControl(data),
      bin: (e) => this.o.bin?.(e),
      interrupted: (on) => this.markInterrupted(on),
      lost: (label) => this.fail('ice', `${label} closed`),
      log: (line) => this.log(line),
    });
  }

  hand(msg) {
    try {
      this.o.host?.(msg, this);
    } catch {
      // the page's handler failing does not end the session
    }
  }

  report(state) {
    this.reported = state.s;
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
    const ws = this.openSocket();
    if (!ws) return;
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

  // A socket to the signalling server; null, with the attempt failed, when
  // the browser refuses the URL.
  openSocket() {
    try {
      return new WebSocket(this.o.signalUrl);
    } catch {
      this.fail('network');
      return null;
    }
  }

  openSignal() {
    const ws = this.openSocket();
    if (!ws) return;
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
    const end = () => this.channels.take(() => this.byeEnd(reason));
    this.channels.control.addEventListener('close', end);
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
        if (this.session !== null && m.session === this.session) {
          clearTimeout(this.setupTimer);
          await this.onSignal(m.data);
        }
        break;
      case 'bye':
        if (this.session !== null && m.session === this.session && !this.closed) {
          const reason = typeof m.reason === 'string' ? m.reason : 'closed';
          if ((reason === 'rejected' || reason === 'timeout') && !this.authed && this.channels.controlOpen()) {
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
    this.setupTimer = setTimeout(() => this.fail('ice', 'host nie odpowiada na ofertę'), SETUP_MS);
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
    this.channels.open(pc);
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
      // a dead channel keeps its mark until the session ends
      if (!this.channels.awaitingBye()) this.markInterrupted(s === 'disconnected');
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

  markInterrupted(on) {
    try {
      this.o.interrupted?.(on);
    } catch {
      // only the page's mark
    }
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
    else this.sendControl({ t: 'hello', pake: Boolean(this.o.password), name, features: [TEXT_FEATURE] });
  }

  // One control message; a promise when its handling waits.
  onControl(data) {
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
        // again: the page shows it already (a host may repeat it without end)
        if (this.reported !== 'waiting') this.report({ s: 'waiting' });
        this.hand(m);
        break;
      case 'pake':
        return this.onPake(m);
      case 'auth_ok':
        // admission happens once; later permissions come only by "perm"
        if (!this.authed) return this.onAuthOk(m);
        this.hostLog.line('auth_ok', 'auth_ok po przyjęciu - pomijam');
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
      // not counted among the messages sent
      if (this.channels.controlOpen()) this.channels.control.send(JSON.stringify(reply));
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
    clearTimeout(this.setupTimer);
    this.setupTimer = null;
    this.authed = false;
    this.channels.close();
    try { this.pc?.close(); } catch { /* already closed */ }
    for (const ws of [this.ws, this.regWs]) {
      if (!ws) continue;
      ws.onopen = ws.onmessage = ws.onerror = ws.onclose = null;
      try { ws.close(); } catch { /* already closed */ }
    }
  }

  sendControl(msg) { return this.channels.send(msg); }

  async stats() {
    try {
      return this.pc ? await this.pc.getStats() : null;
    } catch {
      return null;
    }
  }

  binChannel() { return this.channels.clipBin; }

  isAuthed() { return this.authed; }

  /** Whether the host admitted this attempt by checking its password (a confirmed exchange). */
  passwordChecked() { return this.authed && this.pakeSent; }

  sent() { return this.channels.sent(); }
}

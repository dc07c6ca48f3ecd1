// The host's half of a session for the viewer page's tests, run in a second
// page of the same browser: answers the viewer's offer with a signed answer,
// accepts the viewer's channels and records what arrives on "control".
import { signSdp } from '../../../assets/crypto.js';

const state = { pc: null, control: null, channels: {}, got: [], bin: [] };

window.hostPeer = {
  got: state.got,
  // what arrives on "clip-bin": text frames as objects, binary ones as {bytes}
  bin: state.bin,
  async answer(session, offerSdp, seedB64) {
    const seed = Uint8Array.from(atob(seedB64), (c) => c.charCodeAt(0));
    const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
    state.pc = pc;
    pc.ondatachannel = (e) => {
      state.channels[e.channel.label] = e.channel;
      if (e.channel.label === 'clip-bin') {
        e.channel.binaryType = 'arraybuffer';
        e.channel.onmessage = (m) => state.bin.push(typeof m.data === 'string' ? JSON.parse(m.data) : { bytes: new Uint8Array(m.data) });
      }
      if (e.channel.label !== 'control') return;
      state.control = e.channel;
      e.channel.onmessage = (m) => state.got.push(JSON.parse(m.data));
    };
    await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') resolve();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
    });
    const sdp = pc.localDescription.sdp;
    return { sdp, sig: signSdp(seed, session, 'host', sdp) };
  },
  addCandidate: (c) => state.pc?.addIceCandidate(c).catch(() => {}),
  send: (msg) => state.control?.send(JSON.stringify(msg)),
  controlOpen: () => state.control?.readyState === 'open',
  closeControl: () => state.control?.close(),
  closeChannel: (label) => state.channels[label]?.close(),
  // `count` messages of `bytes` bytes each on "clip-bin"
  sendBin: (bytes, count = 1) => {
    for (let i = 0; i < count; i += 1) state.channels['clip-bin']?.send(new Uint8Array(bytes));
  },
  // The text of the "text" blobs received whole, in order (null for one whose
  // digest does not match).
  async binTexts() {
    const out = [];
    let blob = null;
    for (const f of state.bin) {
      if (f.t === 'blob') blob = { kind: f.kind, size: f.size, parts: [], pieces: [] };
      else if (f.bytes && blob) { blob.parts.push(f.bytes); blob.pieces.push(f.bytes.length); }
      else if (f.t === 'blob_end' && blob) {
        const all = new Uint8Array(blob.parts.reduce((a, p) => a + p.length, 0));
        let at = 0;
        for (const p of blob.parts) { all.set(p, at); at += p.length; }
        const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', all))].map((b) => b.toString(16).padStart(2, '0')).join('');
        out.push({ kind: blob.kind, size: blob.size, maxPiece: Math.max(0, ...blob.pieces), text: hex === f.sha256 ? new TextDecoder().decode(all) : null });
        blob = null;
      }
    }
    return out;
  },
  // `text` as a "text" blob on "clip-bin", in pieces of 64 KiB
  async sendTextBlob(id, text) {
    const ch = state.channels['clip-bin'];
    const bytes = new TextEncoder().encode(text);
    const hex = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
    ch.send(JSON.stringify({ t: 'blob', id, kind: 'text', size: bytes.length }));
    for (let at = 0; at < bytes.length; at += 65536) ch.send(bytes.slice(at, at + 65536));
    ch.send(JSON.stringify({ t: 'blob_end', id, sha256: hex }));
  },
  // `count` copies of one message, then the chat line `last`
  flood: (msg, count, last) => {
    const text = JSON.stringify(msg);
    for (let i = 0; i < count; i += 1) state.control?.send(text);
    state.control?.send(JSON.stringify({ t: 'chat', text: last }));
  },
  // `count` chat lines of `length` characters (the last one has its number at the start)
  chatFlood: (count, length = 8) => {
    for (let i = 0; i < count; i += 1) state.control?.send(JSON.stringify({ t: 'chat', text: `${i} `.padEnd(length, 'x') }));
  },
};

// The host's half of a session for the viewer page's tests, run in a second
// page of the same browser: answers the viewer's offer with a signed answer,
// accepts the viewer's channels and records what arrives on "control".
import { signSdp } from '../../../assets/crypto.js';

const state = { pc: null, control: null, channels: {}, got: [] };

window.hostPeer = {
  got: state.got,
  async answer(session, offerSdp, seedB64) {
    const seed = Uint8Array.from(atob(seedB64), (c) => c.charCodeAt(0));
    const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
    state.pc = pc;
    pc.ondatachannel = (e) => {
      state.channels[e.channel.label] = e.channel;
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

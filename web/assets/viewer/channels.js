// The data channels of one connection attempt, "control" and "clip-bin":
// their opening on the peer connection, the bound on what they take in,
// the order control messages are taken in, what a channel closing under a
// live session means, and what the client sends on "control".

import { MAX_MESSAGE_BYTES } from '../shared.js';

// A channel the host closes on purpose goes with its bye, which may come a
// moment later through the signalling server (on a busy machine seconds
// later); without one by then the channel was lost.
const BYE_WAIT_MS = 3000;
// A message larger than the host's stack carries is a host gone wrong and is
// refused before it is read or kept.
export { MAX_MESSAGE_BYTES };

// The UTF-8 size of a message, exact only where it matters (a UTF-16 unit is
// at least one byte and at most three).
function messageBytes(data) {
  if (typeof data !== 'string') return data?.byteLength ?? data?.size ?? 0;
  if (data.length > MAX_MESSAGE_BYTES || data.length * 3 <= MAX_MESSAGE_BYTES) return data.length;
  return new TextEncoder().encode(data).length;
}

/**
 * The two channels of one client. `owner` is what the client gives them:
 * live() (its attempt has not ended), byeWaits() (the host's bye came and
 * waits for its reason), opened() ("control" is open), message(data) (one
 * control message, in order; a promise when its handling waits), bin(e) (a
 * "clip-bin" message), interrupted(on), lost(label) (a channel closed and no
 * bye followed it), log(line).
 */
export class ClientChannels {
  constructor(owner) {
    this.owner = owner;
    this.control = null;
    this.clipBin = null;
    this.sentCounts = {};
    // control messages not yet taken, and whether one being taken waits
    this.inbox = [];
    this.waits = false;
    this.byeTimer = null;
    this.refused = {};
  }

  open(pc) {
    this.control = pc.createDataChannel('control', { ordered: true });
    this.clipBin = pc.createDataChannel('clip-bin', { ordered: true });
    this.clipBin.binaryType = 'arraybuffer';
    this.control.onopen = () => this.owner.opened();
    this.control.onmessage = (e) => {
      // the event makes a new string each time its data is read
      const data = e.data;
      if (this.withinBounds('control', data)) this.take(data);
    };
    this.clipBin.onmessage = (e) => { if (this.owner.live() && this.withinBounds('clip-bin', e.data)) this.owner.bin(e); };
    for (const channel of [this.control, this.clipBin]) this.watch(channel);
  }

  // Whether a message is small enough to take; a refused one is logged (the
  // first ten of a channel, then the 100th, 1000th..., so a flood logs little).
  withinBounds(label, data) {
    const bytes = messageBytes(data);
    if (bytes <= MAX_MESSAGE_BYTES) return true;
    const n = (this.refused[label] ?? 0) + 1;
    this.refused[label] = n;
    if (n <= 10 || /^10+$/.test(String(n))) this.owner.log(`${label}: odrzucona wiadomość ${bytes} B (ponad ${MAX_MESSAGE_BYTES} B), odrzuconych ${n}`);
    return false;
  }

  // A channel that closes under a live session ends it: by the host's bye
  // when one follows, else as a lost connection (which the page reconnects
  // after a session it had). An error alone ends nothing.
  watch(channel) {
    const label = channel.label;
    channel.onerror = (e) => {
      if (this.owner.live()) this.owner.log(`${label}: błąd kanału: ${e?.error?.errorDetail ?? e?.error?.message ?? 'nieznany'}`);
    };
    channel.onclose = () => {
      if (!this.owner.live() || this.owner.byeWaits() || this.byeTimer !== null) return;
      this.owner.log(`${label}: kanał zamknięty - czekam na bye`);
      this.owner.interrupted(true);
      this.byeTimer = setTimeout(() => {
        this.byeTimer = null;
        this.owner.lost(label);
      }, BYE_WAIT_MS);
    };
  }

  /** Whether a channel closed and its bye is still awaited (the session is marked interrupted until it ends). */
  awaitingBye() { return this.byeTimer !== null; }

  // Control messages are taken strictly in order, each at once unless one
  // before it waits (the password exchange, its confirmation): no promise a
  // message, so a flood costs the page little. `item` is a message or a step
  // to run in its place.
  take(item) {
    this.inbox.push(item);
    this.drain();
  }

  drain() {
    if (this.waits) return;
    const queue = this.inbox;
    this.inbox = [];
    for (let i = 0; i < queue.length; i += 1) {
      let waits = null;
      try {
        waits = typeof queue[i] === 'function' ? queue[i]() : this.owner.message(queue[i]);
      } catch {
        waits = null;
      }
      if (waits) {
        this.waits = true;
        this.inbox = queue.slice(i + 1).concat(this.inbox);
        waits.catch(() => {}).then(() => {
          this.waits = false;
          this.drain();
        });
        return;
      }
    }
  }

  controlOpen() { return this.control?.readyState === 'open'; }

  /** Sends `msg` on "control", counted by its kind; false while it is not open or when it is over the limit. */
  send(msg) {
    if (!this.controlOpen()) return false;
    const data = JSON.stringify(msg);
    const t = String(msg?.t ?? '');
    // The engine closes a channel that is handed a larger message.
    const bytes = messageBytes(data);
    if (bytes > MAX_MESSAGE_BYTES) {
      this.owner.log(`control: wiadomość ${t} ${bytes} B ponad ${MAX_MESSAGE_BYTES} B - nie wysłana`);
      return false;
    }
    this.control.send(data);
    this.sentCounts[t] = (this.sentCounts[t] ?? 0) + 1;
    return true;
  }

  sent() { return { ...this.sentCounts }; }

  close() {
    clearTimeout(this.byeTimer);
    this.byeTimer = null;
    for (const channel of [this.clipBin, this.control]) {
      try { channel?.close(); } catch { /* already closed */ }
    }
  }
}

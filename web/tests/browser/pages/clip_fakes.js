// Fakes below the viewer's clipboard bridge for the page tests: a "clip-bin"
// channel that records what is sent and can hold its buffer full, and native
// commands answered from a table and recorded.
// With `buffering`, what is sent stays in the buffer until `leave` lets it go,
// as a channel's does, and each send records the amount it found buffered.
class FakeChannel extends EventTarget {
  constructor({ buffering = false } = {}) {
    super();
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.buffering = buffering;
    this.sent = [];
  }

  send(data) {
    const size = typeof data === 'string' ? data.length : data.byteLength;
    if (typeof data === 'string') this.sent.push({ ...JSON.parse(data), ...(this.buffering ? { buffered: this.bufferedAmount } : {}) });
    else this.sent.push({ bytes: data.byteLength, first: data[0], ...(this.buffering ? { buffered: this.bufferedAmount } : {}) });
    if (this.buffering) this.bufferedAmount += size;
  }

  drain() {
    this.bufferedAmount = 0;
    this.dispatchEvent(new Event('bufferedamountlow'));
  }

  // `n` bytes of the buffer leave; the low-water event as a channel fires it
  leave(n) {
    const before = this.bufferedAmount;
    this.bufferedAmount = Math.max(0, before - n);
    if (before > this.bufferedAmountLowThreshold && this.bufferedAmount <= this.bufferedAmountLowThreshold) {
      this.dispatchEvent(new Event('bufferedamountlow'));
    }
  }
}

window.clipFakes = {
  // a bridge on fakes; `answers` maps a command to a function of its arguments
  make(mod, { answers = {}, canText = true, canTextBlobs = false, canImages = true, canFiles = true, controlOpen = true, now, onChange, buffering = false, read } = {}) {
    const channel = new FakeChannel({ buffering });
    const control = [];
    const calls = [];
    const logs = [];
    const notices = [];
    const bridge = new mod.ClipBridge({
      sendControl: (m) => {
        if (!controlOpen) return false;
        control.push(JSON.parse(JSON.stringify(m)));
        return true;
      },
      channel: () => channel,
      canText: () => canText,
      canTextBlobs: () => canTextBlobs,
      canImages: () => canImages,
      canFilesToHost: () => canFiles,
      log: (line) => logs.push(line),
      notify: (key) => notices.push(key),
      ...(now ? { now } : {}),
      ...(onChange ? { onChange } : {}),
      ...(read ? { read } : {}),
      call: async (command, args, options) => {
        const shown = args instanceof Uint8Array ? { bytes: args.length, args: options?.args ?? null } : args;
        calls.push([command, shown === undefined ? null : JSON.parse(JSON.stringify(shown))]);
        const a = answers[command];
        if (!a) throw new Error(`${command} unavailable`);
        return a(args);
      },
    });
    return { bridge, channel, control, calls, logs, notices };
  },
  // a real turn of the event loop (the page's timers are on the test clock)
  async ticks(n = 5) {
    for (let k = 0; k < n; k++) {
      await new Promise((resolve) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => resolve();
        c.port2.postMessage(0);
      });
    }
  },
  bytes(n, fill = 7) {
    return new Uint8Array(n).fill(fill);
  },
};

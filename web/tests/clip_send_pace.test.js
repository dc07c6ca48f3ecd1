// The page's file sender under its pace, over an in-memory channel: what
// goes out while limited and while free.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { sharedGlobals } from '../shared.mjs';

globalThis.VXR_PAGE_VERSION = 'test';
Object.assign(globalThis, sharedGlobals());
const { ClipBridge } = await import('../assets/viewer/clip_bridge.js');
const { BLOB_CHUNK } = await import('../assets/viewer/clip_data.js');

// A channel whose buffer empties at once; it keeps what was sent.
class MemoryChannel extends EventTarget {
  constructor() {
    super();
    this.readyState = 'open';
    this.bufferedAmount = 0;
    this.bufferedAmountLowThreshold = 0;
    this.sent = [];
  }

  send(data) { this.sent.push(typeof data === 'string' ? JSON.parse(data) : Uint8Array.from(data)); }
}

function session(file, more = {}) {
  const ch = new MemoryChannel();
  const bridge = new ClipBridge({
    ...more,
    channel: () => ch,
    sendControl: () => true,
    canFilesToHost: () => true,
    read: async (i, offset, count) => file.subarray(offset, offset + count * BLOB_CHUNK),
    call: async (command) => (command === 'clipx_read_sha' ? 'ab'.repeat(32) : null),
  });
  bridge.outgoing.own = { id: 7, files: [{ i: 0, path: 'f', size: file.length }] };
  return { ch, bridge };
}

const pattern = (n) => Uint8Array.from({ length: n }, (_, k) => (k * 7 + 3) % 251);

describe('paced page sender', () => {
  test('while limited a file leaves in pieces of about 20 ms at the rate; free, in whole reads', async () => {
    const file = pattern(2 * BLOB_CHUNK + 1000);
    for (const [name, rate, largest] of [['limited to 200 KiB/s', 200 * 1024, 4096], ['free', null, BLOB_CHUNK]]) {
      const { ch, bridge } = session(file);
      bridge.outgoing.pace.rate = rate;
      await bridge.outgoing.streamOffer(7);
      const pieces = ch.sent.filter((m) => m instanceof Uint8Array);
      assert.equal(Math.max(...pieces.map((p) => p.length)), largest, name);
      assert.deepEqual(Buffer.concat(pieces), Buffer.from(file), name);
      assert.deepEqual(ch.sent.filter((m) => !(m instanceof Uint8Array)).map((m) => m.t), ['blob', 'blob_end'], name);
    }
  });

  test('a transfer starts at the start rate from the round trip known before it: the host\'s, else the connection\'s', async () => {
    const file = pattern(3 * 4096 + 10);
    const pair = (rtt) => async () => new Map([['P', { id: 'P', type: 'candidate-pair', nominated: true, state: 'succeeded', responsesReceived: 1, currentRoundTripTime: rtt }]]);
    const cases = [
      ['the host\'s round trip', [40], { stats: pair(0.09) }, 40, 4096],
      ['the connection\'s when the host gives none', [null], { stats: pair(0.09) }, 90, 4096],
      ['the host\'s lowest over the session: a near path starts low too', [7, 2, 6], { stats: pair(0.09) }, 2, 4096],
      ['none known: not held', [], {}, null, file.length],
    ];
    for (const [name, host, more, base, largest] of cases) {
      const { ch, bridge } = session(file, more);
      for (const rtt of host) bridge.hostRtt(rtt);
      await bridge.outgoing.streamOffer(7);
      const pieces = ch.sent.filter((m) => m instanceof Uint8Array);
      assert.equal(bridge.outgoing.pace.baseRtt(), base, name);
      assert.equal(Math.max(...pieces.map((p) => p.length)), largest, name);
      assert.deepEqual(Buffer.concat(pieces), Buffer.from(file), name);
    }
  });
});

// The log lines a host's messages cause, limited per kind: each client (one
// connection attempt) counts its own, so one page's attempts do not share
// their limits.
import { test, describe, mock, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { sharedGlobals } from '../shared.mjs';

globalThis.VXR_PAGE_VERSION = 'test';
Object.assign(globalThis, sharedGlobals());
const { ViewerClient } = await import('../assets/viewer/client.js');
const { LOG_BURST, LOG_WINDOW_MS } = await import('../assets/viewer/common.js');

// A data channel that is open at once and keeps what the page sent.
class FakeChannel {
  constructor(label) {
    this.label = label;
    this.readyState = 'open';
    this.sent = [];
  }

  send(data) { this.sent.push(data); }

  close() { this.readyState = 'closed'; }
}

// The browser's peer connection as far as the client's offer uses it.
class FakePeer {
  constructor() { this.channels = {}; }

  addTransceiver() { return {}; }

  createDataChannel(label) {
    this.channels[label] = new FakeChannel(label);
    return this.channels[label];
  }

  async createOffer() { return { type: 'offer', sdp: 'v=0' }; }

  async setLocalDescription(desc) { this.localDescription = desc; }

  close() {}
}

// The client's offer goes out on a signalling socket it does not have here.
globalThis.WebSocket ??= { OPEN: 1 };
globalThis.RTCPeerConnection = FakePeer;

// A client past its admission (no password: the host's auth_ok admits it),
// with its own log; `host(m)` is a message from the host on "control".
async function admitted() {
  const lines = [];
  const client = new ViewerClient({ target: '123456789', log: (line) => lines.push(line) });
  await client.offer();
  const control = client.pc.channels.control;
  const host = (m) => control.onmessage({ data: JSON.stringify(m) });
  control.onopen();
  host({ t: 'auth_ok', perm: { input: true, clipboard: true, files: true } });
  // the admission is taken to its end before the next message is
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(client.isAuthed(), true);
  return { client, lines, host };
}

const REPEAT = 'auth_ok po przyjęciu - pomijam';
const count = (lines, line) => lines.filter((l) => l === line).length;

describe('the host log limit', () => {
  afterEach(() => mock.timers.reset());

  test('two clients of one page count their lines apart: a flood to one leaves the other its own limit and count', async () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    const first = await admitted();
    const second = await admitted();
    for (let i = 0; i < LOG_BURST + 5; i += 1) first.host({ t: 'auth_ok' });
    for (let i = 0; i < 3; i += 1) second.host({ t: 'auth_ok' });
    assert.equal(count(first.lines, REPEAT), LOG_BURST);
    assert.equal(count(second.lines, REPEAT), 3, 'the second client is not held to the first one\'s count');

    for (let i = 0; i < LOG_BURST; i += 1) second.host({ t: 'auth_ok' });
    assert.equal(count(second.lines, REPEAT), LOG_BURST);
    mock.timers.tick(LOG_WINDOW_MS);
    const skipped = (lines) => lines.filter((l) => /pominięto/.test(l));
    assert.deepEqual(skipped(first.lines), [`auth_ok: pominięto 5 kolejnych wierszy dziennika z ${LOG_WINDOW_MS / 1000} s`]);
    assert.deepEqual(skipped(second.lines), [`auth_ok: pominięto 3 kolejnych wierszy dziennika z ${LOG_WINDOW_MS / 1000} s`]);
    first.client.close();
    second.client.close();
  });
});

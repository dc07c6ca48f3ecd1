// The viewer page: clipboard and files.
// (fixture.mjs has the page server, browser and signalling server they share.)
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { en } from '../page_suite.mjs';
import {
  SESSION, sockets, open, withSession, connected, withClip, hostSaw, hostSend,
} from './fixture.mjs';

describe('clipboard and files', () => {
  test('text: one clip per change, no echo, the size limit', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      let text = 'abc';
      const f = window.clipFakes.make(mod, { answers: { clip_read: () => text, clip_write: () => null } });
      await f.bridge.sendText();
      await f.bridge.sendText();
      f.bridge.receiveText('from host');
      text = 'from host';
      await f.bridge.sendText();
      text = 'x'.repeat(1000001);
      await f.bridge.sendText();
      // too long for one message, and this host takes no text in pieces:
      // told once, not sent
      text = 'y'.repeat(1000000);
      await f.bridge.sendText();
      await f.bridge.sendText();
      text = '';
      await f.bridge.sendText();
      // an empty text from the host is no copy either
      f.bridge.receiveText('');
      const off = window.clipFakes.make(mod, { canText: false, answers: { clip_read: () => 'no' } });
      await off.bridge.sendText();
      const failing = window.clipFakes.make(mod, {});
      await failing.bridge.sendText();
      return {
        sent: f.control.map((m) => m.text.length), first: f.control[0].text, writes: f.calls.filter(([c]) => c === 'clip_write'), off: off.calls.length,
        failing: failing.control.length, notices: f.notices, bin: f.channel.sent.length,
      };
    });
    assert.deepEqual(got.sent, [3]);
    assert.deepEqual(got.notices, ['xfer.text_too_long', 'xfer.text_not_sent']);
    assert.equal(got.bin, 0);
    assert.equal(got.first, 'abc');
    assert.deepEqual(got.writes, [['clip_write', { text: 'from host' }]]);
    assert.equal(got.off, 0);
    assert.equal(got.failing, 0);
  }));

  test('texts too long for one message go in pieces on "clip-bin" both ways; one that fits stays one "clip"; nothing over the message limit reaches "control"', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const utf8 = (t) => new TextEncoder().encode(t);
      let text = 'ж'.repeat(40000);  // 80,000 bytes
      const f = window.clipFakes.make(mod, { canTextBlobs: true, answers: { clip_read: () => text, clip_write: () => null } });
      await f.bridge.sendText();
      const long = f.channel.sent.slice();
      const longSha = await mod.sha256Hex(utf8(text));
      // the largest "clip" that fits ({"t":"clip","text":""} is 22 bytes)
      text = 'a'.repeat(65536 - 22);
      await f.bridge.sendText();
      text += 'b';
      await f.bridge.sendText();
      // from the host: whole and checked, then on this clipboard and not sent back
      const big = '漢'.repeat(30000);
      const bytes = utf8(big);
      const blob = async (id, data, sha) => {
        f.bridge.onBin(JSON.stringify({ t: 'blob', id, kind: 'text', size: data.length }));
        for (let at = 0; at < data.length; at += 65536) f.bridge.onBin(data.slice(at, at + 65536).buffer);
        f.bridge.onBin(JSON.stringify({ t: 'blob_end', id, sha256: sha ?? await mod.sha256Hex(data) }));
      };
      await blob(7, bytes);
      await blob(8, utf8('damaged'), '0'.repeat(64));
      await blob(9, new Uint8Array([0x61, 0xff]));
      await f.bridge.text.landing;
      text = big;
      await f.bridge.sendText();
      // texts land in the order they came, a short "clip" after a blob that
      // is still being checked included; the last text is the newest
      await blob(10, utf8('long one, '.repeat(7000)));
      f.bridge.receiveText('short one');
      await f.bridge.text.landing;
      const last = f.bridge.lastText;
      // "control" itself refuses a message over the limit
      const sentOnControl = [];
      const logs = [];
      const channels = new mod.ClientChannels({ log: (l) => logs.push(l) });
      channels.control = { readyState: 'open', send: (d) => sentOnControl.push(d.length) };
      const over = channels.send({ t: 'clip', text: 'ж'.repeat(40000) });
      const fits = channels.send({ t: 'clip', text: 'a'.repeat(65536 - 22) });
      return {
        long, longSha, control: f.control.map((m) => m.text.length), bin: f.channel.sent.slice(long.length),
        writes: f.calls.filter(([c]) => c === 'clip_write').map(([, a]) => a.text.length), notices: f.notices, over, fits, sentOnControl, logs, last,
      };
    });
    assert.deepEqual(got.long, [{ t: 'blob', id: 1, kind: 'text', size: 80000 }, { bytes: 65536, first: 0xd0 }, { bytes: 14464, first: 0xd0 },
      { t: 'blob_end', id: 1, sha256: got.longSha }]);
    assert.deepEqual(got.control, [65514]);
    assert.deepEqual(got.bin.map((m) => m.t ?? m.bytes), ['blob', 65515, 'blob_end']);
    assert.deepEqual(got.writes, [30000, 70000, 9]);
    assert.equal(got.last, 'short one');
    assert.deepEqual(got.notices, []);
    assert.deepEqual([got.over, got.fits, got.sentOnControl], [false, true, [65536]]);
    assert.deepEqual(got.logs, ['control: wiadomość clip 80022 B ponad 65536 B - nie wysłana']);
  }));

  test('a short text copied while a long one is on its way goes after it, so the host ends with the newest', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      let text = 'ж'.repeat(40000);
      const f = window.clipFakes.make(mod, { canTextBlobs: true, buffering: true, answers: { clip_read: () => text } });
      const long = f.bridge.sendText();
      await window.clipFakes.ticks();
      text = 'newer';
      const short = f.bridge.sendText();
      await window.clipFakes.ticks(20);
      const whileLong = { control: f.control.length, bin: f.channel.sent.map((m) => m.t ?? m.bytes) };
      f.channel.drain();
      await Promise.all([long, short]);
      return { whileLong, control: f.control.map((m) => m.text), last: f.bridge.lastText };
    });
    assert.deepEqual(got.whileLong, { control: 0, bin: ['blob', 65536, 14464, 'blob_end'] });
    assert.deepEqual(got.control, ['newer']);
    assert.equal(got.last, 'newer');
  }));

  test('files before pictures; 3 entries, one a folder, stream as 2 blobs in the send window', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const sizes = [70000, 0, 10];
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_files: () => [{ i: 0, path: '/h/a.bin', size: 70000 }, { i: 1, path: '/h/dir', size: 0, dir: true }, { i: 2, path: '/h/b.txt', size: 10 }],
          clipx_image_get: () => window.clipFakes.bytes(10),
          clipx_read: ({ i, offset }) => window.clipFakes.bytes(Math.min(65536, sizes[i] - offset), i + 1),
          clipx_read_sha: ({ i }) => `sha${i}`.padEnd(64, '0'),
        },
      });
      await f.bridge.sync();
      const offer = f.control.slice();
      // the same list again offers nothing, and now the picture goes
      await f.bridge.sync();
      const afterSame = f.channel.sent.slice();
      f.channel.sent.length = 0;
      // the buffer is full: the stream waits for it to drain
      f.channel.bufferedAmount = 4 * 65536;
      const streaming = f.bridge.outgoing.streamOffer(1);
      await window.clipFakes.ticks();
      const waited = f.channel.sent.slice();
      f.channel.drain();
      await streaming;
      await f.bridge.outgoing.streamOffer(99);
      return { offer, afterSame, waited, stream: f.channel.sent, logs: f.logs };
    });
    assert.deepEqual(got.offer, [{ t: 'files_offer', id: 1, files: [{ i: 0, path: '/h/a.bin', size: 70000 }, { i: 1, path: '/h/dir', dir: true }, { i: 2, path: '/h/b.txt', size: 10 }] }]);
    assert.equal(got.afterSame[0].t, 'blob');
    assert.equal(got.afterSame[0].kind, 'image');
    assert.deepEqual(got.waited, [{ t: 'blob', id: 3, kind: 'file', size: 70000, offer: 1, i: 0 }]);
    assert.deepEqual(got.stream, [
      { t: 'blob', id: 3, kind: 'file', size: 70000, offer: 1, i: 0 }, { bytes: 65536, first: 1 }, { bytes: 4464, first: 1 },
      { t: 'blob_end', id: 3, sha256: 'sha0'.padEnd(64, '0') },
      { t: 'blob', id: 4, kind: 'file', size: 10, offer: 1, i: 2 }, { bytes: 10, first: 3 }, { t: 'blob_end', id: 4, sha256: 'sha2'.padEnd(64, '0') }]);
    assert.ok(got.logs.includes('pliki: oferta 1 do hosta (3 pozycji)'));
    assert.ok(got.logs.includes('pliki: host pobiera naszą ofertę 1 (3 pozycji)'));
    assert.ok(got.logs.includes('pliki: wysłano /h/a.bin (70000 B, sha256 sha000000000...)'));
  }));

  test('with a read of its own (raw bytes outside the bridge) the pieces come through it, several at once, not through clipx_read; its failure ends the stream', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const reads = [];
      let fail = false;
      const f = window.clipFakes.make(mod, {
        read: async (i, offset, n) => {
          reads.push([i, offset, n]);
          if (fail) throw new Error('read_error');
          return window.clipFakes.bytes(Math.min(n * 65536, 70000 - offset), 4).buffer;
        },
        answers: { clipx_files: () => [{ i: 0, path: '/h/a.bin', size: 70000 }], clipx_read_sha: () => 'cd'.repeat(32) },
      });
      await f.bridge.sync();
      await f.bridge.outgoing.streamOffer(1);
      const whole = { reads: reads.splice(0), sent: f.channel.sent.splice(0), commands: f.calls.map(([c]) => c) };
      fail = true;
      f.bridge.outgoing.lastFiles = '';
      await f.bridge.sync();
      const second = f.control.at(-1).id;
      await f.bridge.outgoing.streamOffer(second);
      return { whole, failed: { sent: f.channel.sent.map((m) => m.t ?? m.bytes), item: f.bridge.item('to_host', second) } };
    });
    assert.deepEqual(got.whole.reads, [[0, 0, 2]], 'the whole file in one read');
    assert.deepEqual(got.whole.sent.map((m) => m.t ?? m.bytes), ['blob', 65536, 4464, 'blob_end']);
    assert.ok(!got.whole.commands.includes('clipx_read'));
    assert.deepEqual(got.failed.sent, ['blob', 'blob_abort']);
    assert.deepEqual([got.failed.item.state, got.failed.item.reason], ['error', 'read_error']);
  }));

  test('a stream that fails midway aborts its blob and cancels the offer', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      let reads = 0;
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_files: () => [{ i: 0, path: '/h/a.bin', size: 200000 }],
          clipx_read: () => {
            reads += 1;
            if (reads > 1) throw new Error('gone');
            return window.clipFakes.bytes(65536);
          },
        },
      });
      await f.bridge.sync();
      await f.bridge.outgoing.streamOffer(1);
      return { sent: f.channel.sent, control: f.control, item: f.bridge.item('to_host', 1) };
    });
    assert.deepEqual(got.sent, [{ t: 'blob', id: 2, kind: 'file', size: 200000, offer: 1, i: 0 }, { bytes: 65536, first: 7 }, { t: 'blob_abort', id: 2 }]);
    assert.deepEqual(got.control.at(-1), { t: 'files_cancel', id: 1 });
    assert.equal(got.item.state, 'error');
    assert.equal(got.item.reason, 'gone');
  }));

  test('an upload the host\'s user cancels mid-file reads as cancelled there, not as files that changed', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      let reads = 0;
      let release;
      const held = new Promise((r) => { release = r; });
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_files: () => [{ i: 0, path: '/h/a.bin', size: 200000 }],
          clipx_read: async () => {
            reads += 1;
            if (reads > 1) await held;
            return window.clipFakes.bytes(65536);
          },
          clipx_read_sha: () => 'SHA',
        },
      });
      await f.bridge.sync();
      const streaming = f.bridge.outgoing.streamOffer(1);
      while (reads < 2) await window.clipFakes.ticks(1);
      f.bridge.onControl({ t: 'files_cancel', id: 1, reason: 'cancelled_by_host' });
      release();
      await streaming;
      const it = f.bridge.item('to_host', 1);
      return [it.state, it.reason];
    });
    assert.deepEqual(got, ['error', 'cancelled_by_host']);
  }));

  test('sends keep a bounded amount in the channel\'s buffer, and a stream or picture has ended only when its last byte has left', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const K = 65536;
      const size = 40 * K + 5;
      const f = window.clipFakes.make(mod, {
        buffering: true,
        answers: {
          clipx_files: () => [{ i: 0, path: '/h/big.bin', size }],
          clipx_read: ({ offset }) => window.clipFakes.bytes(Math.min(K, size - offset)),
          clipx_read_sha: () => 'ab'.repeat(32),
          clipx_image_get: () => window.clipFakes.bytes(5 * K + 1, 3),
        },
      });
      const { bridge, channel } = f;
      await bridge.sync();
      let atEnd = null;
      const streaming = bridge.outgoing.streamOffer(1).then(() => { atEnd = channel.bufferedAmount; });
      // the link takes half a piece at a time, slower than the page reads
      for (let k = 0; k < 400 && atEnd === null; k++) {
        await window.clipFakes.ticks(2);
        channel.leave(K / 2);
      }
      await streaming;
      const stream = { sent: channel.sent.splice(0), atEnd, logs: f.logs.slice() };
      // a picture: its send ends once it has left
      let picAtEnd = null;
      const pic = bridge.sync().then(() => { picAtEnd = channel.bufferedAmount; });
      for (let k = 0; k < 100 && picAtEnd === null; k++) {
        await window.clipFakes.ticks(2);
        channel.leave(K / 2);
      }
      await pic;
      return { stream, picAtEnd, high: mod.SEND_HIGH, K, picture: channel.sent.filter((m) => m.t === 'blob').length };
    });
    const { K, high } = got;
    const pieces = got.stream.sent.filter((m) => m.bytes);
    assert.equal(pieces.reduce((a, m) => a + m.bytes, 0), 40 * K + 5);
    for (const m of pieces) assert.ok(m.buffered < high, `a piece was sent with ${m.buffered} B buffered`);
    assert.equal(got.stream.atEnd, 0, 'the stream ended with bytes still buffered');
    assert.ok(got.stream.logs.includes('pliki: oferta 1 wysłana w całości'));
    assert.equal(got.picture, 1);
    assert.equal(got.picAtEnd, 0, 'the picture\'s send ended with bytes still buffered');
  }));

  test('a file streams with its reads ahead: pieces in order whatever order the reads end in, a bounded number in flight, a short read or a new offer stops it', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const K = 65536;
      const sizes = { '/h/a.bin': 6 * K + 1000, '/h/b.bin': 5 * K, '/h/c.bin': 9 * K };
      let list = ['/h/a.bin'];
      let shortAt = -1;
      const reads = [];
      let most = 0;
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_files: () => list.map((path, i) => ({ i, path, size: sizes[path] })),
          clipx_read: ({ i, offset }) => new Promise((resolve) => {
            reads.push({ i, offset, resolve });
            most = Math.max(most, reads.length);
          }),
          clipx_read_sha: ({ i }) => `sha${i}`.padEnd(64, '0'),
        },
      });
      // answers the reads waiting now, the latest first; piece k of a file
      // is filled with k + 1
      const answer = () => {
        for (const r of reads.splice(0).reverse()) {
          const size = sizes[list[r.i]];
          const n = r.offset === shortAt ? 100 : Math.min(K, size - r.offset);
          r.resolve(window.clipFakes.bytes(n, r.offset / K + 1));
        }
      };
      const run = async (until) => {
        for (let k = 0; k < 40 && !until(); k++) {
          answer();
          await window.clipFakes.ticks();
        }
      };
      const result = () => ({ sent: f.channel.sent.splice(0), most: ((m) => { most = 0; return m; })(most) });

      // a whole file not a multiple of the piece size
      await f.bridge.sync();
      let streaming = f.bridge.outgoing.streamOffer(1);
      await run(() => f.channel.sent.some((m) => m.t === 'blob_end'));
      await streaming;
      const whole = result();

      // a read shorter than asked in the middle of the file
      list = ['/h/b.bin'];
      shortAt = 2 * K;
      await f.bridge.sync();
      const second = f.control.at(-1).id;
      streaming = f.bridge.outgoing.streamOffer(second);
      await run(() => f.channel.sent.some((m) => m.t === 'blob_abort'));
      await streaming;
      const short = { ...result(), control: f.control.at(-1), item: f.bridge.item('to_host', second), second };
      shortAt = -1;

      // the copied files change while the channel is full: nothing of the
      // old offer is sent and no more of it is read
      list = ['/h/c.bin'];
      await f.bridge.sync();
      const third = f.control.at(-1).id;
      f.channel.bufferedAmount = 4 * K;
      streaming = f.bridge.outgoing.streamOffer(third);
      await run(() => false);
      list = ['/h/a.bin', '/h/b.bin'];
      await f.bridge.sync();
      const readsBefore = f.calls.filter(([c]) => c === 'clipx_read').length;
      f.channel.drain();
      await run(() => f.channel.sent.some((m) => m.t === 'blob_abort'));
      await streaming;
      await run(() => false);
      const changed = { ...result(), control: f.control.find((m) => m.t === 'files_cancel' && m.id === third), third, newReads: f.calls.filter(([c]) => c === 'clipx_read').length - readsBefore };
      return { whole, short, changed, ahead: mod.READ_AHEAD };
    });
    const pieces = (sent) => sent.filter((m) => m.bytes).map((m) => [m.first, m.bytes]);
    assert.deepEqual(got.whole.sent[0], { t: 'blob', id: 2, kind: 'file', size: 6 * 65536 + 1000, offer: 1, i: 0 });
    assert.deepEqual(pieces(got.whole.sent), [[1, 65536], [2, 65536], [3, 65536], [4, 65536], [5, 65536], [6, 65536], [7, 1000]]);
    assert.deepEqual(got.whole.sent.at(-1), { t: 'blob_end', id: 2, sha256: 'sha0'.padEnd(64, '0') });
    assert.ok(got.whole.most > 1 && got.whole.most <= got.ahead, `reads in flight: ${got.whole.most}`);

    assert.deepEqual(pieces(got.short.sent), [[1, 65536], [2, 65536]], 'nothing of the piece read short or after it');
    assert.equal(got.short.sent.at(-1).t, 'blob_abort');
    assert.deepEqual(got.short.control, { t: 'files_cancel', id: got.short.second });
    assert.deepEqual([got.short.item.state, got.short.item.reason], ['error', 'read_error']);

    assert.deepEqual(pieces(got.changed.sent), []);
    assert.equal(got.changed.sent.at(-1).t, 'blob_abort');
    assert.deepEqual(got.changed.control, { t: 'files_cancel', id: got.changed.third });
    assert.equal(got.changed.newReads, 0);
  }));

  test('a received file\'s row shows its progress at most every PROGRESS_MS, and all of it at the file\'s end or abort', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const K = 65536;
      let clock = 1000;
      const shown = [];
      let bridge = null;
      const f = window.clipFakes.make(mod, {
        now: () => clock,
        onChange: () => { shown.push(bridge?.item('from_host', 7)?.done ?? null); },
        answers: {
          clipx_recv_begin: () => null, clipx_recv_file_end: () => null, clipx_recv_done: () => '/dl/Orvane/3', clipx_recv_cancel: () => null,
          clipx_recv_chunk: () => null,
        },
      });
      bridge = f.bridge;
      const cases = {};
      // [what, the clock's step between pieces, how the blob ends]
      for (const [what, step, end] of [['at one instant', 0, 'end'], ['a piece every 40 ms', 40, 'end'], ['a piece every 100 ms', 100, 'end'], ['aborted at one instant', 0, 'abort']]) {
        bridge.onControl({ t: 'files_offer', id: 7, files: [{ i: 0, path: 'f7', size: 10 * K }], total: 10 * K });
        await bridge.download(7);
        const blob = `b-${what}`;
        bridge.onBin(JSON.stringify({ t: 'blob', id: blob, kind: 'file', size: 10 * K, offer: 7, i: 0 }));
        shown.length = 0;
        for (let k = 0; k < 10; k++) {
          bridge.onBin(window.clipFakes.bytes(K, k).buffer);
          clock += step;
        }
        const before = shown.slice();
        bridge.onBin(JSON.stringify({ t: end === 'end' ? 'blob_end' : 'blob_abort', id: blob, sha256: 'ab' }));
        cases[what] = { before, last: bridge.item('from_host', 7).done };
        await window.clipFakes.ticks();
        await bridge.incoming.chain;
        bridge.reset();
        await window.clipFakes.ticks();
      }
      return { cases, K };
    });
    const K = got.K;
    assert.deepEqual(got.cases['at one instant'].before, [K], 'the first piece shows at once, the rest wait');
    assert.deepEqual(got.cases['a piece every 40 ms'].before, [K, 4 * K, 7 * K, 10 * K]);
    assert.deepEqual(got.cases['a piece every 100 ms'].before, [...Array(10).keys()].map((k) => (k + 1) * K));
    for (const [what, c] of Object.entries(got.cases)) assert.equal(c.last, 10 * K, `${what}: every byte received is shown at the end`);
  }));

  test('received chunks are handed on without waiting for each write: in order, gathered while writes wait, a bounded number unanswered, the file ended after its last write, a failed write stops the rest', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const K = 65536;
      const n = 100;
      const writes = [];
      let most = 0;
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_recv_begin: () => null, clipx_recv_file_end: () => null, clipx_recv_done: () => '/dl/Orvane/3', clipx_recv_cancel: () => null,
          clipx_recv_chunk: (body) => new Promise((resolve, reject) => {
            // piece k of the file is filled with k; a body is whole pieces
            writes.push({ pieces: [...Array(body.length / K).keys()].map((k) => body[k * K]), resolve, reject });
            most = Math.max(most, writes.length);
          }),
        },
      });
      const { bridge } = f;
      const receive = async (id, blob) => {
        bridge.onControl({ t: 'files_offer', id, files: [{ i: 0, path: `f${id}`, size: n * K }], total: n * K });
        await bridge.download(id);
        f.calls.length = 0;
        bridge.onBin(JSON.stringify({ t: 'blob', id: blob, kind: 'file', size: n * K, offer: id, i: 0 }));
        for (let k = 0; k < n; k++) bridge.onBin(window.clipFakes.bytes(K, k).buffer);
        bridge.onBin(JSON.stringify({ t: 'blob_end', id: blob, sha256: 'ab' }));
        bridge.onControl({ t: 'files_done', id });
        await window.clipFakes.ticks();
      };
      const names = () => f.calls.map(([c]) => (c === 'clipx_recv_chunk' ? 'chunk' : c));

      await receive(7, 1);
      const first = { unanswered: writes.length, calls: names() };
      const bodies = [];
      while (writes.length) {
        const wr = writes.shift();
        bodies.push(wr.pieces);
        wr.resolve(null);
        await window.clipFakes.ticks();
      }
      await bridge.incoming.chain;
      await window.clipFakes.ticks();
      const done = { bodies, most, calls: names(), item: bridge.item('from_host', 7) };

      // the fourth write fails: nothing after it is handed on
      await receive(8, 2);
      let k = 0;
      while (writes.length) {
        const wr = writes.shift();
        if (k++ === 3) wr.reject(new Error('disk full')); else wr.resolve(null);
        await window.clipFakes.ticks();
      }
      await bridge.incoming.chain;
      await window.clipFakes.ticks();
      const failed = { written: f.calls.filter(([c]) => c === 'clipx_recv_chunk').length, calls: names().filter((c) => c !== 'chunk'), item: bridge.item('from_host', 8) };
      return { first, done, failed, ahead: mod.WRITE_AHEAD, body: mod.WRITE_BODY / K };
    });
    assert.equal(got.first.unanswered, got.ahead, 'as many writes as allowed are handed on before the first answer');
    assert.deepEqual(got.first.calls, Array(got.ahead).fill('chunk'), 'the file is not ended while its writes are unanswered');
    assert.deepEqual(got.done.bodies.flat(), [...Array(100).keys()], 'every piece written once, in the order received');
    assert.ok(got.done.bodies.length < 100 && got.done.bodies.every((b) => b.length <= got.body), `bodies: ${JSON.stringify(got.done.bodies)}`);
    assert.equal(got.done.most, got.ahead);
    assert.deepEqual(got.done.calls, [...Array(got.done.bodies.length).fill('chunk'), 'clipx_recv_file_end', 'clipx_recv_done']);
    assert.equal(got.done.item.state, 'done');
    // the three answered before it freed their places for more; the writes
    // in flight when it failed were handed on already
    assert.equal(got.failed.written, 3 + got.ahead, 'nothing handed on after the failed write');
    assert.deepEqual(got.failed.calls.slice(-1), ['clipx_recv_cancel']);
    assert.deepEqual([got.failed.item.state, got.failed.item.reason], ['error', 'disk full']);
  }));

  test('pictures: sent once, not echoed, checksum, oversized and overlong blobs dropped; one blob at a time', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      let picture = window.clipFakes.bytes(100000, 9);
      const f = window.clipFakes.make(mod, {
        canFiles: false,
        answers: { clipx_image_get: () => picture, clipx_image_set: () => null },
      });
      await f.bridge.sync();
      await f.bridge.sync();
      const out = f.channel.sent.slice();
      f.channel.sent.length = 0;
      // a picture from the host
      const incoming = window.clipFakes.bytes(70000, 5);
      const hash = await mod.sha256Hex(incoming);
      const feed = async (id, bytes, sha, size = bytes.length) => {
        f.bridge.onBin(JSON.stringify({ t: 'blob', id, kind: 'image', size }));
        for (let at = 0; at < bytes.length; at += 65536) f.bridge.onBin(bytes.slice(at, at + 65536).buffer);
        f.bridge.onBin(JSON.stringify({ t: 'blob_end', id, sha256: sha }));
        await f.bridge.incoming.chain;
      };
      await feed(1, incoming, hash);
      await feed(2, incoming, '0'.repeat(64));
      await feed(3, window.clipFakes.bytes(10), await mod.sha256Hex(window.clipFakes.bytes(10)), 20971521);
      await feed(4, window.clipFakes.bytes(10), await mod.sha256Hex(window.clipFakes.bytes(10)), 5);
      const sets = f.calls.filter(([c]) => c === 'clipx_image_set');
      // the received picture is now on the pasteboard: not sent back
      picture = incoming;
      await f.bridge.sync();
      const echo = f.channel.sent.length;
      // a picture while a blob is still going waits for its end
      picture = window.clipFakes.bytes(300000, 1);
      f.channel.bufferedAmount = 4 * 65536;
      const first = f.bridge.sync();
      await window.clipFakes.ticks();
      picture = window.clipFakes.bytes(10, 2);
      const second = f.bridge.sync();
      await window.clipFakes.ticks();
      f.channel.drain();
      await first;
      await second;
      const order = f.channel.sent.map((m) => m.t ?? `bytes${m.first}`);
      return { out, sets, echo, order, logs: f.logs };
    });
    assert.deepEqual(got.out.map((m) => m.t ?? m.bytes), ['blob', 65536, 34464, 'blob_end']);
    assert.deepEqual(got.out[0], { t: 'blob', id: 1, kind: 'image', size: 100000 });
    assert.match(got.out[3].sha256, /^[0-9a-f]{64}$/);
    assert.deepEqual(got.sets, [['clipx_image_set', { bytes: 70000, args: null }]]);
    assert.equal(got.echo, 0);
    assert.deepEqual(got.order, ['blob', 'bytes1', 'bytes1', 'bytes1', 'bytes1', 'bytes1', 'blob_end', 'blob', 'bytes2', 'blob_end']);
    assert.ok(got.logs.includes('schowek: obraz 70000 B od hosta'));
    assert.ok(got.logs.includes('schowek: obraz od hosta - zła suma kontrolna'));
    assert.ok(got.logs.includes('schowek: obraz od hosta za duży (20971521 B) - pominięty'));
  }));

  test('an offer without names that the host\'s user allowed: named by the start report, its files received in order', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_recv_begin: () => null, clipx_recv_chunk: () => null, clipx_recv_file_end: () => null,
          clipx_recv_done: () => '/dl/Orvane/2', clipx_recv_cancel: () => null,
        },
      });
      const { bridge } = f;
      bridge.onControl({ t: 'files_offer', id: 5, files: [], total: 0, needs_approval: true });
      await bridge.download(5);
      bridge.onControl({ t: 'xfer', id: 5, dir: 'from_host', state: 'awaiting_host' });
      const before = f.calls.slice();
      // The host's offer was [folder d, d/a.txt, b.txt]: its blobs carry the
      // host's indices 1 and 2, its report names the two files, and the
      // first blob may come before the report (another channel).
      bridge.onBin(JSON.stringify({ t: 'blob', id: 7, kind: 'file', size: 3, offer: 5, i: 1 }));
      bridge.onBin(new Uint8Array([1, 2, 3]).buffer);
      await window.clipFakes.ticks();
      const early = f.calls.length - before.length;
      bridge.onControl({ t: 'xfer', id: 5, dir: 'from_host', state: 'start', files: [['d/a.txt', 3], ['b.txt', 0]], total: 3, done: 0 });
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 7, sha256: 'aa' }));
      bridge.onBin(JSON.stringify({ t: 'blob', id: 8, kind: 'file', size: 0, offer: 5, i: 2 }));
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 8, sha256: 'bb' }));
      bridge.onControl({ t: 'files_done', id: 5 });
      bridge.onControl({ t: 'xfer', id: 5, dir: 'from_host', state: 'done', files: [], total: 3, done: 3 });
      await window.clipFakes.ticks();
      await bridge.incoming.chain;
      await window.clipFakes.ticks();
      // a second offer in the same session is not renumbered
      bridge.onControl({ t: 'files_offer', id: 6, files: [{ i: 0, path: 'c.txt', size: 1 }], total: 1 });
      await bridge.download(6);
      bridge.onControl({ t: 'xfer', id: 6, dir: 'from_host', state: 'start', files: [['c.txt', 1]], total: 1, done: 0 });
      bridge.onBin(JSON.stringify({ t: 'blob', id: 9, kind: 'file', size: 1, offer: 6, i: 0 }));
      bridge.onBin(new Uint8Array([9]).buffer);
      // files_done overtakes the blob's end on the other channel: the
      // offer is finished only when its file has ended
      bridge.onControl({ t: 'files_done', id: 6 });
      await window.clipFakes.ticks();
      await bridge.incoming.chain;
      await window.clipFakes.ticks();
      const doneEarly = f.calls.some(([c, a]) => c === 'clipx_recv_done' && a.id === 6);
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 9, sha256: 'cc' }));
      await window.clipFakes.ticks();
      await bridge.incoming.chain;
      await window.clipFakes.ticks();
      // a cancelled download without names leaves nothing waiting
      bridge.onControl({ t: 'files_offer', id: 7, files: [], total: 0, needs_approval: true });
      await bridge.download(7);
      bridge.onBin(JSON.stringify({ t: 'blob', id: 10, kind: 'file', size: 2, offer: 7, i: 0 }));
      bridge.onBin(new Uint8Array([4, 5]).buffer);
      bridge.onControl({ t: 'files_cancel', id: 7, reason: 'cancelled_by_host' });
      await bridge.incoming.chain;
      // a blob that never ends: files_done gives up 30 s after the last piece
      bridge.onControl({ t: 'files_offer', id: 8, files: [{ i: 0, path: 'e.txt', size: 2 }], total: 2 });
      await bridge.download(8);
      bridge.onBin(JSON.stringify({ t: 'blob', id: 11, kind: 'file', size: 2, offer: 8, i: 0 }));
      bridge.onBin(new Uint8Array([1]).buffer);
      bridge.onControl({ t: 'files_done', id: 8 });
      await window.clipFakes.ticks();
      window.f = f;
      return { before, early, doneEarly, calls: f.calls.slice(before.length), item: bridge.item('from_host', 5), logs: f.logs };
    });
    assert.deepEqual(got.before, [], 'nothing to prepare before the names are known');
    assert.equal(got.early, 0, 'a chunk before the names waits for them');
    assert.equal(got.doneEarly, false, 'files_done waits for the last blob');
    assert.deepEqual(got.calls, [
      ['clipx_recv_begin', { id: 5, files: [{ i: 0, path: 'd/a.txt', size: 3, dir: false }, { i: 1, path: 'b.txt', size: 0, dir: false }] }],
      ['clipx_recv_chunk', { bytes: 3, args: { id: 5, i: 0 } }],
      ['clipx_recv_file_end', { id: 5, i: 0, sha256: 'aa' }],
      ['clipx_recv_file_end', { id: 5, i: 1, sha256: 'bb' }],
      ['clipx_recv_done', { id: 5 }],
      ['clipx_recv_begin', { id: 6, files: [{ i: 0, path: 'c.txt', size: 1, dir: false }] }],
      ['clipx_recv_chunk', { bytes: 1, args: { id: 6, i: 0 } }],
      ['clipx_recv_file_end', { id: 6, i: 0, sha256: 'cc' }],
      ['clipx_recv_done', { id: 6 }],
      ['clipx_recv_cancel', { id: 7 }],
      ['clipx_recv_begin', { id: 8, files: [{ i: 0, path: 'e.txt', size: 2, dir: false }] }],
      ['clipx_recv_chunk', { bytes: 1, args: { id: 8, i: 0 } }],
    ]);
    const doneAt = () => w.page.evaluate(() => window.f.calls.some(([c, a]) => c === 'clipx_recv_done' && a.id === 8));
    await w.run(29000);
    assert.equal(await doneAt(), false);
    await w.run(1500);
    await w.page.evaluate(() => window.clipFakes.ticks());
    assert.equal(await doneAt(), true, 'the wait ends 30 s after the last piece');
    assert.equal(got.item.state, 'done');
    assert.equal(got.item.folder, '/dl/Orvane/2');
    assert.deepEqual(got.item.files, [['d/a.txt', 3], ['b.txt', 0]]);
    assert.deepEqual(got.logs.filter((l) => l.startsWith('pliki: błąd odbioru')), ['pliki: błąd odbioru oferty 7: cancelled'], got.logs.join('\n'));
  }));

  test('host offers: download, waits of 20 and 75 s, cancel reasons, chunk failures, reset cancels open receives', () => withClip(async (w) => {
    const setup = () => w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      window.f = window.clipFakes.make(mod, {
        answers: {
          clipx_recv_begin: () => null, clipx_recv_cancel: () => null, clipx_recv_done: () => '/dl/Orvane/1',
          clipx_recv_chunk: (body) => { if (body.length === 3) throw new Error('disk full'); return null; },
          clipx_recv_file_end: () => null,
        },
      });
      window.mod = mod;
    });
    await setup();
    const state = (id) => w.page.evaluate((i) => window.f.bridge.item('from_host', i), id);
    await w.page.evaluate(async () => {
      const { bridge } = window.f;
      bridge.onControl({ t: 'files_offer', id: 5, files: [], total: 0, needs_approval: true });
      bridge.onControl({ t: 'files_offer', id: 6, files: [{ i: 0, path: 'a.txt', size: 4 }, { i: 1, path: 'd', dir: true }], total: 4 });
      await bridge.download(5);
      await bridge.download(6);
      bridge.onControl({ t: 'xfer', id: 5, dir: 'from_host', state: 'awaiting_host' });
    });
    assert.equal((await state(5)).state, 'requesting');
    assert.equal((await state(5)).needsApproval, true);
    await w.run(20000);
    assert.equal((await state(6)).state, 'error');
    assert.equal((await state(6)).reason, 'no_answer');
    assert.equal((await state(5)).state, 'requesting');
    await w.run(55000);
    assert.equal((await state(5)).reason, 'timeout');
    const first = await w.page.evaluate(() => ({ control: window.f.control, calls: window.f.calls, logs: window.f.logs }));
    assert.deepEqual(first.control, [{ t: 'files_get', id: 5 }, { t: 'files_get', id: 6 }]);
    // an offer without entries prepares no folder; one that got no answer
    // leaves none behind
    assert.deepEqual(first.calls, [['clipx_recv_begin', { id: 6, files: [{ i: 0, path: 'a.txt', size: 4, dir: false }, { i: 1, path: 'd', size: 0, dir: true }] }],
      ['clipx_recv_cancel', { id: 6 }], ['clipx_recv_cancel', { id: 5 }]]);
    assert.ok(first.logs.includes('pliki: host ma w schowku ofertę 5 (0 pozycji, 0 B, wymaga zgody)'));
    assert.ok(first.logs.includes('pliki: brak odpowiedzi hosta na pobranie oferty 6'));

    // a received file, a chunk write that fails, cancel reasons
    const got = await w.page.evaluate(async () => {
      const { bridge } = window.f;
      const offer = (id) => bridge.onControl({ t: 'files_offer', id, files: [{ i: 0, path: `f${id}`, size: 4 }], total: 4 });
      const feed = (id, blob, bytes) => {
        bridge.onBin(JSON.stringify({ t: 'blob', id: blob, kind: 'file', size: bytes, offer: id, i: 0 }));
        bridge.onBin(new Uint8Array(bytes).buffer);
        bridge.onBin(JSON.stringify({ t: 'blob_end', id: blob, sha256: 'ab' }));
      };
      offer(7);
      await bridge.download(7);
      bridge.onControl({ t: 'xfer', id: 7, dir: 'from_host', state: 'start', total: 4, done: 0 });
      feed(7, 1, 4);
      bridge.onControl({ t: 'files_done', id: 7 });
      offer(8);
      await bridge.download(8);
      feed(8, 2, 3);
      bridge.onControl({ t: 'files_done', id: 8 });
      await window.clipFakes.ticks();
      await bridge.incoming.chain;
      await window.clipFakes.ticks();
      for (const [id, reason] of [[9, 'revoked'], [10, undefined], [11, 'cancelled_by_host']]) {
        offer(id);
        bridge.onControl({ t: 'files_cancel', id, ...(reason ? { reason } : {}) });
      }
      const items = Object.fromEntries([7, 8, 9, 10, 11].map((id) => [id, bridge.item('from_host', id)]));
      const texts = [9, 10, 11].map((id) => (items[id].state === 'error' ? window.mod.reasonText(items[id].reason) : items[id].state));
      // an offer being received when the session ends is cancelled
      offer(12);
      await bridge.download(12);
      window.f.calls.length = 0;
      bridge.reset();
      await window.clipFakes.ticks();
      return { items, texts, calls: window.f.calls, left: bridge.items.size, logs: window.f.logs };
    });
    assert.equal(got.items[7].state, 'done');
    assert.equal(got.items[7].done, 4);
    assert.equal(got.items[7].folder, '/dl/Orvane/1');
    assert.equal(got.items[8].state, 'error');
    assert.equal(got.items[8].reason, 'disk full');
    assert.deepEqual(got.texts, [en('xfer.err_revoked'), 'cancelled', en('xfer.err_host_cancel')]);
    assert.deepEqual(got.calls, [['clipx_recv_cancel', { id: 12 }]]);
    assert.equal(got.left, 0);
    assert.ok(got.logs.includes('pliki: błąd odbioru oferty 8: disk full'));
    assert.ok(got.logs.includes('pliki: oferta hosta 7 odebrana'));
    assert.ok(got.logs.includes('pliki: transfer 10 przerwany (?)'));
  }));

  test('a host\'s files_cancel ends the transfer of its own direction: offers numbered alike, one each way', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      let list = [{ i: 0, path: '/h/mine.txt', size: 5 }];
      const f = window.clipFakes.make(mod, {
        answers: { clipx_files: () => list, clipx_recv_begin: () => null, clipx_recv_cancel: () => null },
      });
      const { bridge } = f;
      const snap = async (id) => {
        await window.clipFakes.ticks();
        return snapNow(id);
      };
      const snapNow = (id) => ({
        own: bridge.outgoing.own?.id ?? null,
        to: bridge.item('to_host', id) && [bridge.item('to_host', id).state, bridge.item('to_host', id).reason ?? null],
        from: bridge.item('from_host', id) && [bridge.item('from_host', id).state, bridge.item('from_host', id).reason ?? null],
        cancels: f.calls.filter(([c]) => c === 'clipx_recv_cancel').map(([, a]) => a.id),
      });
      const both = async (id) => {
        await bridge.sync();
        bridge.onControl({ t: 'files_offer', id, files: [{ i: 0, path: 'theirs.txt', size: 4 }], total: 4 });
        await bridge.download(id);
        f.calls.length = 0;
      };
      const steps = {};
      await both(1);
      steps.start = await snap(1);
      // the host cannot read its own file: its offer 1 ends, the viewer's stays
      bridge.onControl({ t: 'files_cancel', id: 1, reason: 'read_error' });
      steps.readError = await snap(1);
      f.calls.length = 0;
      // the host cannot take the viewer's offer 1: the receive is not touched
      bridge.onControl({ t: 'files_cancel', id: 1, reason: 'write_error' });
      steps.writeError = await snap(1);
      // the host's user cancels: the host ends whatever it has under that number
      list = [{ i: 0, path: '/h/other.txt', size: 6 }];
      await both(2);
      steps.before = await snap(2);
      bridge.onControl({ t: 'files_cancel', id: 2, reason: 'cancelled_by_host' });
      steps.hostCancel = await snap(2);
      return steps;
    });
    assert.deepEqual(got.start, { own: 1, to: null, from: ['requesting', null], cancels: [] });
    assert.deepEqual(got.readError, { own: 1, to: null, from: ['error', 'read_error'], cancels: [1] });
    assert.deepEqual(got.writeError, { own: null, to: ['error', 'write_error'], from: ['error', 'read_error'], cancels: [] });
    assert.deepEqual(got.before, { own: 2, to: null, from: ['requesting', null], cancels: [] });
    assert.deepEqual(got.hostCancel, { own: null, to: ['error', 'cancelled_by_host'], from: ['error', 'cancelled_by_host'], cancels: [2] });
  }));

  test('files_cancel with a reason either side may give goes to the viewer\'s offer of that number, else to the download', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      // [reason, the viewer has an offer of the number, the host has taken it, the download has started]
      const cases = [['no_permission', true, false, false], ['timeout', true, true, true], ['no_permission', false, false, false],
        ['timeout', false, false, true], ['bad_name', true, false, false]];
      const out = [];
      for (const [reason, mine, taken, started] of cases) {
        const f = window.clipFakes.make(mod, {
          answers: { clipx_files: () => [{ i: 0, path: '/h/mine.txt', size: 5 }], clipx_recv_begin: () => null, clipx_recv_cancel: () => null },
        });
        const { bridge } = f;
        if (mine) await bridge.sync();
        if (taken) bridge.onControl({ t: 'xfer', id: 1, dir: 'to_host', state: 'start', files: [['mine.txt', 5]], total: 5, done: 0 });
        bridge.onControl({ t: 'files_offer', id: 1, files: [{ i: 0, path: 'theirs.txt', size: 4 }], total: 4 });
        await bridge.download(1);
        if (started) bridge.onControl({ t: 'xfer', id: 1, dir: 'from_host', state: 'start', files: [['theirs.txt', 4]], total: 4, done: 0 });
        f.calls.length = 0;
        bridge.onControl({ t: 'files_cancel', id: 1, reason });
        await window.clipFakes.ticks();
        const it = (dir) => bridge.item(dir, 1) && [bridge.item(dir, 1).state, bridge.item(dir, 1).reason ?? null];
        out.push({
          reason, mine, own: bridge.outgoing.own?.id ?? null, to: it('to_host'), from: it('from_host'),
          cancels: f.calls.filter(([c]) => c === 'clipx_recv_cancel').map(([, a]) => a.id),
        });
      }
      return out;
    });
    const download = (started) => [started ? 'start' : 'requesting', null];
    assert.deepEqual(got, [
      { reason: 'no_permission', mine: true, own: null, to: ['error', 'no_permission'], from: download(false), cancels: [] },
      { reason: 'timeout', mine: true, own: null, to: ['error', 'timeout'], from: download(true), cancels: [] },
      { reason: 'no_permission', mine: false, own: null, to: null, from: ['error', 'no_permission'], cancels: [1] },
      { reason: 'timeout', mine: false, own: null, to: null, from: ['error', 'timeout'], cancels: [1] },
      { reason: 'bad_name', mine: true, own: null, to: ['error', 'bad_name'], from: download(false), cancels: [] },
    ]);
  }));

  test('a receive\'s first failure is what its row says: not replaced by a later failure, by the host\'s "done", or by a files_done that crossed a cancel; its bytes never pass the total', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const run = async (what, { chunk = () => null, fileEnd = () => null, done = () => '/dl/Orvane/1' }, script) => {
        const seen = [];
        let bridge = null;
        const f = window.clipFakes.make(mod, {
          onChange: () => {
            const it = bridge?.item('from_host', 4);
            if (it) seen.push([it.state, it.done, it.total]);
          },
          answers: { clipx_recv_begin: () => null, clipx_recv_cancel: () => null, clipx_recv_chunk: chunk, clipx_recv_file_end: fileEnd, clipx_recv_done: done },
        });
        bridge = f.bridge;
        bridge.onControl({ t: 'files_offer', id: 4, files: [{ i: 0, path: 'a.bin', size: 10 }], total: 10 });
        await bridge.download(4);
        bridge.onControl({ t: 'xfer', id: 4, dir: 'from_host', state: 'start', files: [['a.bin', 10]], total: 10, done: 0 });
        await script(bridge);
        for (let k = 0; k < 3; k++) {
          await window.clipFakes.ticks();
          await bridge.incoming.chain;
        }
        const it = bridge.item('from_host', 4);
        return {
          what, item: [it.state, it.reason ?? null], states: [...new Set(seen.map(([st]) => st))],
          over: seen.filter(([, d, t]) => d > t), calls: f.calls.map(([c]) => c).filter((c) => c !== 'clipx_recv_chunk' && c !== 'clipx_recv_begin'),
        };
      };
      const blob = (bridge, size, pieces) => {
        bridge.onBin(JSON.stringify({ t: 'blob', id: 9, kind: 'file', size, offer: 4, i: 0 }));
        for (const n of pieces) bridge.onBin(new Uint8Array(n).buffer);
        bridge.onBin(JSON.stringify({ t: 'blob_end', id: 9, sha256: 'ab' }));
      };
      const finished = (bridge) => {
        bridge.onControl({ t: 'files_done', id: 4 });
        bridge.onControl({ t: 'xfer', id: 4, dir: 'from_host', state: 'done', files: [], total: 10, done: 10 });
      };
      return [
        // a full disk: the file then fails its digest check as well
        await run('disk full', {
          chunk: () => { throw new Error('write_error'); },
          fileEnd: () => { throw new Error('checksum'); },
        }, async (bridge) => {
          blob(bridge, 10, [4, 6]);
          finished(bridge);
        }),
        // the page finds the offer incomplete after the host said it sent all
        await run('incomplete', { done: () => { throw new Error('incomplete'); } }, async (bridge) => {
          blob(bridge, 10, [10]);
          finished(bridge);
        }),
        // the user cancels while the host's files_done is on its way
        await run('cancel crossed', {}, async (bridge) => {
          blob(bridge, 10, [10]);
          bridge.cancel('from_host', 4);
          finished(bridge);
        }),
        // the host sends more than its offer announced
        await run('overlong', { chunk: () => { throw new Error('too_large'); } }, async (bridge) => {
          blob(bridge, 30, [10, 10, 10]);
          finished(bridge);
        }),
      ];
    });
    const by = Object.fromEntries(got.map((c) => [c.what, c]));
    assert.deepEqual(by['disk full'].item, ['error', 'write_error']);
    assert.deepEqual(by['disk full'].calls, ['clipx_recv_file_end', 'clipx_recv_cancel']);
    assert.deepEqual(by.incomplete.item, ['error', 'incomplete']);
    assert.deepEqual(by['cancel crossed'].item, ['cancelled', null]);
    assert.deepEqual(by['cancel crossed'].calls.filter((c) => c === 'clipx_recv_done'), [], 'nothing is saved after the cancel');
    assert.deepEqual(by.overlong.item, ['error', 'too_large']);
    for (const c of got) {
      assert.ok(!c.states.includes('done'), `${c.what}: never shown as done (${c.states})`);
      assert.deepEqual(c.over, [], `${c.what}: bytes past the total`);
    }
  }));

  test('a named offer the host\'s user must approve waits as long as the host asks its user, not the plain answer wait', () => withClip(async (w) => {
    await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      window.f = window.clipFakes.make(mod, { answers: { clipx_recv_begin: () => null, clipx_recv_cancel: () => null } });
      const { bridge } = window.f;
      for (const id of [3, 4]) {
        bridge.onControl({ t: 'files_offer', id, files: [{ i: 0, path: `f${id}.txt`, size: 5 }], total: 5 });
        await bridge.download(id);
        bridge.onControl({ t: 'xfer', id, dir: 'from_host', state: 'awaiting_host', total: 5, done: 0 });
      }
    });
    const state = (id) => w.page.evaluate((i) => [window.f.bridge.item('from_host', i).state, window.f.bridge.item('from_host', i).reason ?? null], id);
    await w.run(30000);
    assert.deepEqual(await state(3), ['requesting', null], 'still waiting after the plain answer wait');
    // the host's user allows offer 3 after 30 s
    await w.page.evaluate(() => window.f.bridge.onControl({ t: 'xfer', id: 3, dir: 'from_host', state: 'start', files: [['f3.txt', 5]], total: 5, done: 0 }));
    assert.deepEqual(await state(3), ['start', null]);
    await w.run(30000);
    assert.deepEqual(await state(4), ['requesting', null], 'the host refuses at 60 s; its refusal may still be on its way');
    await w.run(15000);
    assert.deepEqual(await state(4), ['error', 'timeout']);
    assert.deepEqual(await state(3), ['start', null]);
  }));

  test('nothing of an ended session reaches the next: a file, a download and a picture that end after it are neither saved nor shown; a refused picture announced mid-file lets go of the file\'s held bytes', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const K = 65536;
      const writes = [];
      const states = [];
      let bridge = null;
      const f = window.clipFakes.make(mod, {
        onChange: () => { const it = bridge?.item('from_host', 4); if (it) states.push(it.state); },
        answers: {
          clipx_recv_begin: () => null, clipx_recv_cancel: () => null, clipx_recv_file_end: () => null,
          clipx_recv_done: () => '/dl/Orvane/4', clipx_image_set: () => null,
          clipx_recv_chunk: () => new Promise((resolve) => writes.push(resolve)),
        },
      });
      bridge = f.bridge;
      const release = async () => {
        for (let k = 0; k < 10; k++) {
          while (writes.length) writes.shift()(null);
          await window.clipFakes.ticks();
        }
        await bridge.incoming.chain;
      };
      bridge.onControl({ t: 'files_offer', id: 4, files: [{ i: 0, path: 'a.bin', size: 10 }], total: 10 });
      await bridge.download(4);
      bridge.onControl({ t: 'xfer', id: 4, dir: 'from_host', state: 'start', files: [['a.bin', 10]], total: 10, done: 0 });
      bridge.onBin(JSON.stringify({ t: 'blob', id: 8, kind: 'file', size: 10, offer: 4, i: 0 }));
      bridge.onBin(new Uint8Array(10).buffer);
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 8, sha256: 'ab' }));
      const picture = new Uint8Array([1, 2, 3]);
      bridge.onBin(JSON.stringify({ t: 'blob', id: 9, kind: 'image', size: 3 }));
      bridge.onBin(picture.buffer);
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 9, sha256: await mod.sha256Hex(picture) }));
      bridge.onControl({ t: 'files_done', id: 4 });
      bridge.onControl({ t: 'xfer', id: 4, dir: 'from_host', state: 'done', files: [], total: 10, done: 10 });
      await window.clipFakes.ticks();
      // the session ends while the file's write is on its way; the next
      // session's host numbers its offers from 1 again and offers 4 as well
      bridge.reset();
      bridge.onControl({ t: 'files_offer', id: 4, files: [{ i: 0, path: 'b.bin', size: 20 }], total: 20 });
      f.calls.length = 0;
      states.length = 0;
      await release();
      const ended = {
        calls: f.calls.map(([c]) => c).filter((c) => c !== 'clipx_recv_chunk'), states: [...new Set(states)],
        items: [...bridge.items.values()].map((it) => [it.dir, it.id, it.state, it.files]),
      };

      // a picture too large to take, announced while a file's bytes wait
      // for their write
      bridge.onControl({ t: 'files_offer', id: 6, files: [{ i: 0, path: 'c.bin', size: 8 * K }], total: 8 * K });
      await bridge.download(6);
      bridge.onBin(JSON.stringify({ t: 'blob', id: 10, kind: 'file', size: 8 * K, offer: 6, i: 0 }));
      for (let k = 0; k < 4; k++) bridge.onBin(new Uint8Array(K).buffer);
      const held = bridge.incoming.unwritten;
      bridge.onBin(JSON.stringify({ t: 'blob', id: 11, kind: 'image', size: 21 * 1024 * 1024 }));
      await release();
      return { ended, held, unwritten: bridge.incoming.unwritten, K };
    });
    assert.deepEqual(got.ended.calls, ['clipx_recv_cancel'], 'the end of the session cancels the receive; no file ended, no offer saved, nothing put on the clipboard');
    assert.deepEqual(got.ended.states, []);
    assert.deepEqual(got.ended.items, [['from_host', 4, 'offer', [['b.bin', 20]]]], 'only the new session\'s offer, untouched');
    assert.ok(got.held > got.K, `${got.held} B held`);
    assert.equal(got.unwritten, 0);
  }));

  test('writes that lag behind the host: past the limit the receive ends with its reason, the host is asked to stop, the writes handed over end before the partial files go', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      const K = 65536;
      const writes = [];
      const written = [];
      const f = window.clipFakes.make(mod, {
        answers: {
          clipx_recv_begin: () => null, clipx_recv_cancel: () => null, clipx_recv_file_end: () => null, clipx_recv_done: () => '/dl/Orvane/4',
          // a disk that writes only when the test lets it
          clipx_recv_chunk: (body) => new Promise((resolve) => {
            writes.push(() => {
              for (let k = 0; k < body.length / K; k++) written.push(body[k * K]);
              resolve(null);
            });
          }),
        },
      });
      const { bridge } = f;
      const limit = mod.UNWRITTEN_LIMIT / K;
      const size = (limit + 100) * K;
      const receive = async (id, blob, pieces) => {
        bridge.onControl({ t: 'files_offer', id, files: [{ i: 0, path: `f${id}.bin`, size: pieces * K }], total: pieces * K });
        await bridge.download(id);
        bridge.onControl({ t: 'xfer', id, dir: 'from_host', state: 'start', total: pieces * K, done: 0 });
        bridge.onBin(JSON.stringify({ t: 'blob', id: blob, kind: 'file', size: pieces * K, offer: id, i: 0 }));
      };
      await receive(3, 1, limit + 100);
      f.calls.length = 0;
      let fed = 0;
      // piece k is filled with k (mod 256), each its own message; the host
      // goes on until the page says stop
      while (fed < limit + 100 && bridge.item('from_host', 3).state !== 'error') {
        bridge.onBin(new Uint8Array(K).fill(fed++ & 255).buffer);
        await window.clipFakes.ticks(1);
      }
      const ended = {
        fed, item: bridge.item('from_host', 3), text: mod.reasonText(bridge.item('from_host', 3).reason),
        control: f.control.slice(-1), unanswered: writes.length, calls: f.calls.map(([c]) => c),
      };
      // what the host had on its way still comes, and its report of the cancel
      for (let k = 0; k < 50; k++) bridge.onBin(new Uint8Array(K).buffer);
      bridge.onControl({ t: 'xfer', id: 3, dir: 'from_host', state: 'cancelled', total: size, done: fed * K });
      let handed = 0;
      while (writes.length) {
        handed++;
        writes.shift()();
        await window.clipFakes.ticks();
      }
      await bridge.incoming.chain;
      await window.clipFakes.ticks();
      const after = { handed, written: written.slice(), item: bridge.item('from_host', 3), calls: f.calls.map(([c]) => c), unwritten: bridge.incoming.unwritten };
      // the next receive starts from nothing held
      written.length = 0;
      f.calls.length = 0;
      await receive(4, 2, 8);
      for (let k = 0; k < 8; k++) bridge.onBin(new Uint8Array(K).fill(k).buffer);
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 2, sha256: 'ab' }));
      bridge.onControl({ t: 'files_done', id: 4 });
      for (let k = 0; k < 20 && bridge.item('from_host', 4).state !== 'done'; k++) {
        while (writes.length) writes.shift()();
        await window.clipFakes.ticks();
      }
      return { limit, ended, after, next: { written: written.slice(), item: bridge.item('from_host', 4) }, ahead: mod.WRITE_AHEAD };
    });
    assert.equal(got.ended.item.state, 'error', 'the receive ends');
    assert.equal(got.ended.item.reason, 'write_lag');
    assert.equal(got.ended.text, en('xfer.err_write_lag'));
    assert.ok(got.ended.fed <= got.limit + 1, `${got.ended.fed} pieces taken before the end, ${got.limit} fit`);
    assert.ok(got.ended.fed > got.limit - 32, `${got.ended.fed} pieces taken: the limit is what ends it`);
    assert.deepEqual(got.ended.control, [{ t: 'files_cancel', id: 3 }], 'the host is asked to stop');
    assert.equal(got.ended.unanswered, got.ahead);
    assert.ok(!got.ended.calls.includes('clipx_recv_cancel'), 'nothing is removed under the writes in flight');
    // the writes handed over are written whole and in order, nothing after them, then the partial files go
    assert.equal(got.after.handed, got.ahead);
    assert.deepEqual(got.after.written, [...Array(got.after.written.length).keys()].map((k) => k & 255));
    assert.deepEqual(got.after.calls.filter((c) => c !== 'clipx_recv_chunk'), ['clipx_recv_cancel']);
    assert.deepEqual([got.after.item.state, got.after.item.reason], ['error', 'write_lag'], 'the host\'s report keeps the reason');
    assert.equal(got.after.unwritten, 0);
    assert.deepEqual(got.next.written, [0, 1, 2, 3, 4, 5, 6, 7]);
    assert.equal(got.next.item.state, 'done');
  }));

  test('a refused file name is shown with the name and why, either way; the peers still hear only the code', () => withClip(async (w) => {
    const long = 'n'.repeat(256);
    const got = await w.page.evaluate(async (longName) => {
      const mod = await import('/assets/viewer.js');
      let list = [{ i: 0, path: 'spotkanie 10:30.txt', size: 1200 }, { i: 1, path: 'ok.txt', size: 5 }];
      const f = window.clipFakes.make(mod, {
        canImages: false,
        answers: {
          clipx_files: () => list, clipx_recv_cancel: () => null,
          clipx_recv_begin: ({ files }) => { if (files.some((e) => e.path.includes('\\'))) throw new Error('bad_path'); return null; },
        },
      });
      const rows = [];
      const row = (dir, id) => {
        const it = f.bridge.item(dir, id);
        rows.push({ files: it.files, total: it.total, state: it.state, reason: it.reason, status: mod.rowStatus(it) });
      };
      await f.bridge.sync();
      f.bridge.onControl({ t: 'files_cancel', id: 1, reason: 'bad_path' });
      row('to_host', 1);
      list = [{ i: 0, path: 'D', dir: true }, { i: 1, path: `D/${longName}`, size: 3 }];
      await f.bridge.sync();
      f.bridge.onControl({ t: 'files_cancel', id: 2, reason: 'name_too_long' });
      row('to_host', 2);
      // the host's own offer, refused here
      f.bridge.onControl({ t: 'files_offer', id: 5, files: [{ i: 0, path: 'a\\b.txt', size: 9 }], total: 9 });
      await f.bridge.download(5);
      row('from_host', 5);
      return { rows, control: f.control };
    }, long);
    assert.deepEqual(got.rows, [
      { files: [['spotkanie 10:30.txt', 1200], ['ok.txt', 5]], total: 1205, state: 'error', reason: 'bad_path', status: en('xfer.refused_char', { name: 'spotkanie 10:30.txt', c: ':' }) },
      { files: [[`D/${long}`, 3]], total: 3, state: 'error', reason: 'name_too_long', status: en('xfer.refused_long', { name: `D/${long}` }) },
      { files: [['a\\b.txt', 9]], total: 9, state: 'error', reason: 'bad_path', status: en('xfer.refused_char', { name: 'a\\b.txt', c: '\\' }) },
    ]);
    assert.deepEqual(got.control.map((m) => m.t), ['files_offer', 'files_offer']);
  }));

  test('sizes and reasons as the rows show them', () => withClip(async (w) => {
    const got = await w.page.evaluate(async () => {
      const mod = await import('/assets/viewer.js');
      return {
        sizes: [0, 1, 1000, 1001, 999999, 1000000, 2500000000].map(mod.xferSize),
        reasons: ['denied', 'denied_by_host', 'no_permission', 'timeout', 'no_answer', 'checksum', 'too_large', 'no_channel', '<b>odd</b>'].map(mod.reasonText),
      };
    });
    assert.deepEqual(got.sizes, ['0 kB', '1 kB', '1 kB', '2 kB', '1000 kB', '1.0 MB', '2.5 GB']);
    assert.deepEqual(got.reasons, [en('xfer.err_denied'), en('xfer.err_denied'), en('xfer.err_denied'), en('xfer.err_timeout'), en('xfer.err_no_answer'),
      en('xfer.err_checksum'), en('xfer.err_too_large'), en('xfer.err_no_channel'), en('xfer.err_failed')]);
  }));

  test('every reason a user can meet is told in words in each language, never as its code; an offer the native side cannot take and a refused picture are told too', () => withClip(async (w) => {
    const codes = {
      unknown_offer: 'xfer.err_unknown_offer', no_permission: 'xfer.err_denied', denied_by_host: 'xfer.err_denied', timeout: 'xfer.err_timeout',
      read_error: 'xfer.err_read', cancelled_by_host: 'xfer.err_host_cancel', revoked: 'xfer.err_revoked', bad_offer: 'xfer.err_bad_offer',
      bad_path: 'xfer.err_names', bad_name: 'xfer.err_names', name_too_long: 'xfer.err_name_too_long', too_large: 'xfer.err_too_large', write_error: 'xfer.err_write',
      checksum: 'xfer.err_checksum', no_answer: 'xfer.err_no_answer', no_channel: 'xfer.err_no_channel', write_lag: 'xfer.err_write_lag',
      incomplete: 'xfer.err_incomplete', changed: 'xfer.err_changed', cancelled: 'xfer.cancelled',
      // codes and texts this page does not know
      bad_body: 'xfer.err_failed', 'invalid args `files` for command `clipx_recv_begin`: expected an unsigned integer': 'xfer.err_failed',
      'No space left on device': 'xfer.err_failed', null: 'xfer.err_failed', constructor: 'xfer.err_failed',
    };
    const got = await w.page.evaluate(async (reasons) => {
      const mod = await import('/assets/viewer.js');
      // the language as another window sets it
      const setLang = (lang) => window.dispatchEvent(new StorageEvent('storage', { key: 'vxr.lang', newValue: lang }));
      const texts = {};
      for (const lang of ['en', 'pl', 'uk', 'de']) {
        setLang(lang);
        texts[lang] = Object.fromEntries(reasons.map((r) => [r, mod.reasonText(r === 'null' ? null : r)]));
      }
      setLang('en');
      const f = window.clipFakes.make(mod, {
        answers: { clipx_recv_begin: () => null, clipx_recv_cancel: () => null, clipx_image_set: () => { throw new Error('decode failed'); } },
      });
      const { bridge } = f;
      const offers = { 3: [{ i: 0, path: 'a', size: 1e30 }], 4: [{ i: 0, path: 'a', size: 1.5 }], 5: [{ i: 0, path: 'a', size: 2 ** 32 }, { i: 1, path: 'b', size: 1 }],
        6: [{ i: 0, path: 'a', size: 2 ** 32 }, { i: 1, path: 'd', dir: true }] };
      for (const [id, files] of Object.entries(offers)) {
        bridge.onControl({ t: 'files_offer', id: Number(id), files, total: 1 });
        await bridge.download(Number(id));
      }
      const picture = new Uint8Array([1, 2, 3]);
      bridge.onBin(JSON.stringify({ t: 'blob', id: 1, kind: 'image', size: 3 }));
      bridge.onBin(picture.buffer);
      bridge.onBin(JSON.stringify({ t: 'blob_end', id: 1, sha256: await mod.sha256Hex(picture) }));
      await bridge.incoming.chain;
      bridge.onBin(JSON.stringify({ t: 'blob', id: 2, kind: 'image', size: 20971521 }));
      const item = (id) => [bridge.item('from_host', id).state, bridge.item('from_host', id).reason ?? null];
      return {
        texts, items: [3, 4, 5, 6].map(item), begun: f.calls.filter(([c]) => c === 'clipx_recv_begin').map(([, a]) => a.id),
        asked: f.control.map((m) => m.id), notices: f.notices,
      };
    }, Object.keys(codes));
    const { TEXTS } = await import('../../../assets/texts.js');
    for (const [code, key] of Object.entries(codes)) {
      for (const lang of ['en', 'pl', 'uk', 'de']) {
        assert.equal(got.texts[lang][code], TEXTS[lang][key], `${lang} ${code}`);
        if (/[_ ]/.test(code)) assert.ok(!got.texts[lang][code].includes(code), `${lang} ${code} is shown as its code`);
      }
    }
    assert.deepEqual(got.items, [['error', 'bad_offer'], ['error', 'bad_offer'], ['error', 'too_large'], ['requesting', null]]);
    assert.deepEqual(got.begun, [6], 'only the offer the native side can take is prepared');
    assert.deepEqual(got.asked, [6]);
    assert.deepEqual(got.notices, ['xfer.image_refused', 'xfer.image_too_large']);
  }));

  test('in a session: a long copied text reaches a host that takes texts in pieces whole, one that does not is told and gets nothing, the host\'s long text lands, an empty one does not', () => withSession({
    answers: { clip_read: { value: 'first' }, clip_write: { value: null } },
  }, async (w) => {
    await connected(w, { input: true, clipboard: true });
    await hostSaw(w, 'clip');
    const copy = (text) => w.page.evaluate((t) => {
      window.vxrAnswers.clip_read = { value: t };
      window.dispatchEvent(new Event('focus'));
    }, text);
    // before the host names its features a long text waits for the next focus
    const reads = () => w.page.evaluate(() => window.vxrCalls.filter(([c]) => c === 'clip_read').length);
    const before = await reads();
    await copy('ж'.repeat(40000));
    await w.until((n) => window.vxrCalls.filter(([c]) => c === 'clip_read').length > n, before);
    assert.notEqual(await w.text('#toast'), en('xfer.text_not_sent'));
    await hostSend(w, { t: 'caps', features: ['clip'] });
    await copy('ж'.repeat(40000));
    await w.until((t) => document.getElementById('toast')?.textContent === t, en('xfer.text_not_sent'));
    await hostSend(w, { t: 'caps', features: ['clip', 'clip_text'] });
    const million = '漢'.repeat(1000000);
    await copy(million);
    await w.host.waitForFunction(() => window.hostPeer.bin.some((f) => f.t === 'blob_end'), null, { timeout: 20000 });
    const texts = await w.host.evaluate(() => window.hostPeer.binTexts());
    assert.deepEqual(texts.map(({ kind, size, maxPiece }) => ({ kind, size, maxPiece })), [{ kind: 'text', size: 3000000, maxPiece: 65536 }]);
    assert.ok(texts[0].text === million, 'the text arrived whole');
    await copy('short after');
    await hostSaw(w, 'clip', 2);
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'clip').map((m) => m.text), ['first', 'short after']);
    assert.equal(await w.host.evaluate(() => window.hostPeer.controlOpen()), true);
    // the host's side: a long text in pieces lands; an empty one is not written
    const cjk = '漢'.repeat(30000);
    await w.host.evaluate((t) => window.hostPeer.sendTextBlob(9, t), cjk);
    await w.until((n) => window.vxrCalls.some(([c, a]) => c === 'clip_write' && a.text.length === n), cjk.length, 20000);
    await hostSend(w, { t: 'clip', text: '' });
    await hostSend(w, { t: 'clip', text: 'marker' });
    await w.until(() => window.vxrCalls.some(([c, a]) => c === 'clip_write' && a.text === 'marker'), undefined, 20000);
    assert.deepEqual((await w.calls('clip_write')).map((a) => a.text.length), [cjk.length, 6]);
    assert.equal(await w.text('#tb-state'), en('st.connected'));
  }));

  test('a reconnect starts the transfers afresh: the partial receive is cancelled at the loss, the next session\'s offer 1 shows its chip', () => withSession({
    answers: { clipx_recv_begin: { value: null }, clipx_recv_cancel: { value: null } },
  }, async (w) => {
    const perm = { input: true, clipboard: true, files: true };
    await connected(w, perm);
    const offer = { t: 'files_offer', id: 1, files: [{ i: 0, path: 'big.bin', size: 5000000 }], total: 5000000 };
    await hostSend(w, offer);
    await w.until(() => !document.getElementById('xfer-chip').hidden);
    await w.page.click('#xfer-chip-save');
    await hostSaw(w, 'files_get');
    await hostSend(w, { t: 'xfer', id: 1, dir: 'from_host', state: 'start', files: [['big.bin', 5000000]], total: 5000000, done: 0 });
    await w.until(() => document.querySelector('#xfer-panel .xfer-cancel') !== null);
    assert.deepEqual(await w.calls('clipx_recv_cancel'), []);
    // the signalling server lost the host: the page reconnects by itself
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'signal_lost' });
    await w.untilState('st.reconnecting');
    assert.deepEqual(await w.calls('clipx_recv_cancel'), [{ id: 1 }], 'the partial download does not wait for the window to close');
    assert.equal(await w.visible('#xfer-panel'), false);
    await w.run(3000);
    await hostSaw(w, 'hello', 2);
    await hostSend(w, { t: 'auth_ok', perm, screens: [] });
    await w.untilState('st.connected');
    // the host numbers its offers from 1 again
    await hostSend(w, offer);
    await w.until(() => !document.getElementById('xfer-chip').hidden);
    assert.equal(await w.text('#xfer-chip .xfer-chip-text'), en('xfer.chip_one', { name: 'big.bin' }));
  }));

  test('chip and panel in a session: withheld names, approval wait, rows leave after 15 s, four rows at most', () => withSession({
    answers: { clipx_recv_begin: { value: null }, clip_read: { value: 'viewer text' }, clip_write: { value: null } },
  }, async (w) => {
    await connected(w, { input: true, clipboard: true, files: true });
    const send = (m) => w.host.evaluate((x) => window.hostPeer.send(x), m);
    // the first render of connected sends the clipboard text; the host's text is written
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'clip'));
    assert.deepEqual((await w.hostGot()).filter((m) => m.t === 'clip'), [{ t: 'clip', text: 'viewer text' }]);
    await send({ t: 'clip', text: 'host text' });
    await w.until(() => window.vxrCalls.some(([c, a]) => c === 'clip_write' && a.text === 'host text'));
    await send({ t: 'files_offer', id: 3, files: [], total: 5000, needs_approval: true });
    await w.until(() => !document.getElementById('xfer-chip').hidden);
    assert.equal(await w.text('#xfer-chip .xfer-chip-text'), `${en('xfer.chip_unknown')} ${en('xfer.chip_approval')}`);
    assert.equal(await w.text('#xfer-chip-save'), en('xfer.save_downloads'));
    await w.page.click('#xfer-chip-save');
    assert.equal(await w.visible('#xfer-chip'), false);
    await w.host.waitForFunction(() => window.hostPeer.got.some((m) => m.t === 'files_get'));
    await send({ t: 'xfer', id: 3, dir: 'from_host', state: 'awaiting_host' });
    await w.until((t) => document.querySelector('#xfer-panel .xfer-state')?.textContent === t, en('xfer.waiting_approval'));
    assert.equal(await w.text('#xfer-panel h4'), en('xfer.title_from'));
    assert.equal(await w.text('#xfer-panel .xfer-name'), `${en('xfer.files', { n: 0 })} · 5 kB`);
    assert.equal(await w.page.locator('#xfer-panel .xfer-cancel').count(), 1);
    await w.run(75000);
    assert.equal(await w.text('#xfer-panel .xfer-state'), en('xfer.err_timeout'));
    assert.equal(await w.page.locator('#xfer-panel .xfer-row.err').count(), 1);
    await w.run(15000);
    assert.equal(await w.visible('#xfer-panel'), false);
    // six transfers in progress: the last four are shown, with their share
    for (let id = 10; id < 16; id++) {
      await send({ t: 'xfer', id, dir: 'to_host', state: 'progress', files: [[`/x/f${id}.txt`, 2000000]], total: 2000000, done: 500000 });
    }
    await w.until(() => document.querySelectorAll('#xfer-panel .xfer-row').length === 4 &&
      document.querySelector('#xfer-panel .xfer-name').textContent.startsWith('f12.txt'));
    assert.equal(await w.text('#xfer-panel h4'), en('xfer.title_to'));
    assert.deepEqual(await w.page.locator('#xfer-panel .xfer-name').allTextContents(),
      ['f12.txt · 2.0 MB', 'f13.txt · 2.0 MB', 'f14.txt · 2.0 MB', 'f15.txt · 2.0 MB']);
    assert.deepEqual(await w.page.locator('#xfer-panel .xfer-state').allTextContents(), ['25%', '25%', '25%', '25%']);
    // the host names the files in "start" only; its later reports carry an
    // empty list, and the row keeps its name
    await send({ t: 'xfer', id: 15, dir: 'to_host', state: 'done', files: [], total: 2000000, done: 2000000 });
    await w.until((t) => document.querySelectorAll('#xfer-panel .xfer-state')[3]?.textContent === t, en('xfer.done'));
    assert.deepEqual(await w.page.locator('#xfer-panel .xfer-name').allTextContents(),
      ['f12.txt · 2.0 MB', 'f13.txt · 2.0 MB', 'f14.txt · 2.0 MB', 'f15.txt · 2.0 MB']);
    // all of them done: the panel still says which way they went
    for (const id of [12, 13, 14]) await send({ t: 'xfer', id, dir: 'to_host', state: 'done', files: [], total: 2000000, done: 2000000 });
    await w.until((t) => [...document.querySelectorAll('#xfer-panel .xfer-state')].every((e) => e.textContent === t), en('xfer.done'));
    assert.equal(await w.text('#xfer-panel h4'), en('xfer.title_to'));
    // the session ends: the list goes
    sockets[0].send({ t: 'bye', session: SESSION, reason: 'closed' });
    await w.untilState('st.disconnected');
    assert.equal(await w.visible('#xfer-panel'), false);
  }));
});

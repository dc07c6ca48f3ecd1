// The viewer's file pace: round-trip sequences into rate decisions, the base
// round trip's window, pacing, and where a fresh round trip is read.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { FilePace, freshRtt, MIN_RATE, MIN_PIECE, BUCKET_MS, BASE_BUCKETS } from '../assets/viewer/clip_pace.js';

const K = 1024;
const near = (a, b) => assert.ok(Math.abs(a - b) < 1e-6, `${a} != ${b}`);

// Each step is one second: [bytes sent during it, round trip at its end,
// decision, rate after it (null: no limit), bytes in the buffer then,
// whether a transfer begins before its bytes].
const CASES = [
  ['nothing sent: only the base moves', [[0, 40, 'idle', null], [0, 300, 'idle', null], [100 * K, 40, 'free', null]]],
  ['delay within the target costs nothing', [[0, 40, 'idle', null], [200 * K, 64, 'free', null], [200 * K, 41, 'free', null]]],
  ['delay over the target cuts what went out, once in the hold; far over it cuts deeper', [
    [0, 40, 'idle', null], [200 * K, 80, 'cut', 150 * K], [150 * K, 200, 'hold', 150 * K], [150 * K, 200, 'cut', 75 * K],
    [75 * K, 40, 'grow', 91 * K],
    // the cut is from the lower of the limit and what went out
    [30 * K, 90, 'cut', 22.5 * K]]],
  ['below the target the limit grows by the step, less the nearer the target', [
    [0, 40, 'idle', null],
    // a cut from 400 KiB/s sets the step to 5% of it: 20 KiB/s a second
    [400 * K, 80, 'cut', 300 * K], [300 * K, 40, 'grow', 320 * K], [320 * K, 52.5, 'grow', 330 * K], [330 * K, 65, 'grow', 330 * K]]],
  ['a slow cut grows by the smallest step', [[0, 40, 'idle', null], [100 * K, 80, 'cut', 75 * K], [75 * K, 40, 'grow', 91 * K]]],
  ['a limit far above what goes out is lifted once the delay is low', [
    [0, 40, 'idle', null], [200 * K, 80, 'cut', 150 * K],
    [50 * K, 55, 'grow', 150 * K + 16 * K * 0.4], // 15 ms: not low enough to lift
    [50 * K, 45, 'lift', null], [50 * K, 45, 'free', null]]],
  ['what the buffer kept did not go out: the cut is from what left it', [
    [0, 40, 'idle', null], [1024 * K, 80, 'cut', 192 * K, 768 * K], [150 * K, 120, 'hold', 192 * K, 512 * K],
    [100 * K, 120, 'cut', 0.75 * 192 * K, 256 * K]]],
  ['a sender held by its full buffer still samples: the cut is from what left the buffer', [
    [0, 40, 'idle', null], [1024 * K, 80, 'cut', 192 * K, 768 * K], [0, 200, 'hold', 192 * K, 700 * K],
    [0, 200, 'cut', 0.5 * 100 * K, 600 * K], [0, 40, 'grow', 50 * K + 16 * K, 500 * K],
    // an emptied buffer ends it: the next second with nothing sent is idle
    [0, 40, 'grow', 50 * K + 32 * K, 0], [0, 40, 'idle', 50 * K + 32 * K]]],
  ['the rate never falls below the floor', [[0, 40, 'idle', null], [20 * K, 500, 'cut', MIN_RATE], [10 * K, 500, 'hold', MIN_RATE], [10 * K, 500, 'cut', MIN_RATE]]],
  ['a transfer that finds no limit starts low and doubles while no queue shows; a queue ends the start', [
    [0, 40, 'idle', null], [64 * K, 40, 'ramp', 128 * K, 0, true], [128 * K, 50, 'ramp', 256 * K],
    // 15 ms: a queue begins; from here the step is 5% of the rate
    [256 * K, 55, 'grow', 256 * K + 16 * K * 0.4], [262 * K, 80, 'cut', 0.75 * 262 * K]]],
  ['a start that hits a queue at once is cut from what went out', [[0, 40, 'idle', null], [40 * K, 90, 'cut', 30 * K, 0, true]]],
  ['a start the sender does not use is lifted, but not on its first sample', [
    [0, 40, 'idle', null], [10 * K, 40, 'ramp', 128 * K, 0, true], [10 * K, 40, 'lift', null],
    // the next file of the same transfer goes on without a limit
    [100 * K, 40, 'free', null, 0, true]]],
  ['a new transfer keeps the limit the last one left', [
    [0, 40, 'idle', null], [200 * K, 80, 'cut', 150 * K], [0, 40, 'idle', 150 * K], [150 * K, 40, 'grow', 166 * K, 0, true]]],
  ['without any round trip known a transfer is not held', [[100 * K, 40, 'free', null, 0, true]]],
  ['on a near path a transfer starts low too and quadruples while no queue shows', [
    [0, 5, 'idle', null], [64 * K, 5, 'ramp', 256 * K, 0, true], [256 * K, 5, 'ramp', 1024 * K], [1024 * K, 40, 'cut', 768 * K]]],
  ['just over the near bound the start doubles', [[0, 5.5, 'idle', null], [64 * K, 6, 'ramp', 128 * K, 0, true]]],
  ['samples of no round trip are ignored', [[0, 40, 'idle', null], [200 * K, 0, 'idle', null], [200 * K, undefined, 'idle', null]]],
];

describe('file pace', () => {
  test('round-trip sequences give these rates', () => {
    for (const [name, steps] of CASES) {
      const p = new FilePace();
      let now = 1e6;
      steps.forEach(([bytes, rtt, decision, rate, buffered = 0, begins = false], k) => {
        const at = `${name}, step ${k}`;
        if (begins) p.begin();
        if (bytes) p.sent(now + 500, bytes);
        now += 1000;
        assert.equal(p.observeRtt(now, rtt, buffered), decision, at);
        if (rate === null) assert.equal(p.rate, null, at);
        else near(p.rate, rate);
      });
    }
  });

  test('the base is the lowest of the last two minutes, then a slower route is the base', () => {
    const p = new FilePace();
    const t0 = 1e6;
    p.observeRtt(t0, 40);
    const windowMs = BUCKET_MS * BASE_BUCKETS;
    for (let t = 1000; t <= windowMs + BUCKET_MS; t += 1000) {
      p.observeRtt(t0 + t, 100);
      assert.equal(p.baseRtt(), t >= windowMs ? 100 : 40, `at ${t} ms`);
    }
    const now = t0 + windowMs + BUCKET_MS + 1000;
    p.sent(now - 500, 100 * K);
    assert.equal(p.observeRtt(now, 110), 'free');
    p.observeRtt(now + 1000, 60);
    assert.equal(p.baseRtt(), 60);
  });

  test('while limited, pieces of about 20 ms leave at the rate', () => {
    const p = new FilePace();
    assert.equal(p.piece(65536), 65536);
    assert.equal(p.waitBefore(0, 65536), 0);
    let now = 1e6;
    p.observeRtt(now, 40);
    p.sent(now + 500, 400 * K);
    now += 1000;
    assert.equal(p.observeRtt(now, 80), 'cut');
    const piece = p.piece(65536);
    assert.equal(piece, Math.floor(p.rate * 0.02));
    assert.equal(p.piece(1000), 1000);
    // the cut holds the first for the queue it saw (40 ms), the last goes 19
    // pieces' time after it; later pieces again may go a burst early
    let at = now;
    for (let k = 0; k < 20; k += 1) at += p.waitBefore(at, piece);
    near(Math.round(at - now), Math.round(40 + (19 * piece * 1000) / p.rate));
    assert.equal(p.waitBefore(at + 1000, piece), 0);
    for (let k = 0; k < 10; k += 1) {
      p.sent(now + 500, 10 * K);
      now += 1000;
      p.observeRtt(now, 500);
    }
    assert.equal(p.rate, MIN_RATE);
    assert.equal(p.piece(65536), MIN_PIECE);
  });

  test('a round trip counts once per answered check of the selected pair', () => {
    const report = (pairs, selected) => new Map([
      ...pairs.map((p) => [p.id, { type: 'candidate-pair', ...p }]),
      ...(selected ? [['T', { id: 'T', type: 'transport', selectedCandidatePairId: selected }]] : []),
    ]);
    const a = { id: 'A', nominated: true, state: 'succeeded', responsesReceived: 3, currentRoundTripTime: 0.042 };
    const b = { id: 'B', nominated: false, state: 'succeeded', responsesReceived: 9, currentRoundTripTime: 0.3 };
    const cases = [
      ['the transport\'s pair', report([a, b], 'B'), 0, { rtt: 300, seen: 9 }],
      ['the nominated pair without a transport entry', report([b, a]), 0, { rtt: 42, seen: 3 }],
      ['no new answer since', report([a], 'A'), 3, null],
      ['no round trip yet', report([{ ...a, currentRoundTripTime: undefined }], 'A'), 0, null],
      ['no report', null, 0, null],
    ];
    for (const [name, r, seen, want] of cases) {
      const got = freshRtt(r, seen);
      if (want === null) assert.equal(got, null, name);
      else {
        near(got.rtt, want.rtt);
        assert.equal(got.seen, want.seen, name);
      }
    }
  });
});

// The vectors the host's pace meets too (core/tests/clip/pace_test.cpp).
describe('shared vectors', () => {
  const vectors = JSON.parse(readFileSync(new URL('../../tests/vectors/pace.json', import.meta.url), 'utf8'));
  test('there are some', () => assert.ok(vectors.scenarios.length > 0));
  for (const s of vectors.scenarios) {
    test(s.name, () => {
      const p = new FilePace();
      s.steps.forEach((step, k) => {
        const at = `step ${k}`;
        if (step.op === 'begin') p.begin();
        else if (step.op === 'sent') p.sent(step.at, step.bytes);
        else if (step.op === 'rtt') assert.equal(p.observeRtt(step.at, step.rtt, step.buffered ?? 0), step.decision, at);
        else if (step.op === 'wait') assert.ok(Math.abs(p.waitBefore(step.at, step.bytes) - step.wait_ms) < 1e-3, at);
        else if (step.op === 'piece') assert.equal(p.piece(step.largest), step.piece, at);
        else assert.fail(`unknown step ${step.op}`);
        for (const [key, got] of [['rate', p.rate], ['base', p.baseRtt()]]) {
          if (!(key in step)) continue;
          if (step[key] === null) assert.equal(got, null, `${at} ${key}`);
          else assert.ok(got !== null && Math.abs(got - step[key]) <= 1e-6 * Math.max(1, step[key]), `${at} ${key}: ${got}`);
        }
      });
    });
  }
});

// The file sender's delay-based rate limit, the page's twin of the host's
// (core/src/clip/pace.h). The channel's buffered amount bounds only this
// end's data-channel queue; SCTP below it still fills the narrowest queue on
// the path, and the picture waits behind the file. So the sender also holds
// a rate that keeps the queueing delay (the round trip over its lowest value
// of the last minutes) near a small target: a delay above it cuts the rate
// multiplicatively from what actually went out, a delay below it grows the
// rate additively (more the further below), and a limit that no longer binds
// is lifted, so an idle fast link costs nothing. A transfer that finds no
// limit starts at a modest rate and doubles it on each sample that shows no
// queue (as a slow start does) rather than handing the stack all it takes:
// the buffers below the channel's take a second or more of a slow link before
// any round trip shows it. Times in ms, rates in bytes/s.

export const TARGET_MS = 25;
const HEAVY_TARGETS = 4;
const CUT = 0.75;
const HEAVY_CUT = 0.5;
export const MIN_RATE = 16 * 1024;
const STEP_SHARE = 0.05;
const MIN_STEP = 16 * 1024;
// After a cut, further delay is not cut for this long: the queue takes
// time to drain.
const CUT_HOLD_MS = 2000;
const LIFT_ABOVE = 2;
export const BUCKET_MS = 20000;
export const BASE_BUCKETS = 6;
export const BURST_MS = 20;
export const MIN_PIECE = 4096;
// Where a transfer that finds no limit starts: 16 of the smallest pieces a
// second, below any link the picture is usable on.
export const START_RATE = 64 * 1024;
// While starting, a sample whose delay is at most this doubles the rate.
const RAMP_MS = TARGET_MS / 2;
// A base round trip at most this short is a near path (this machine, a LAN,
// or a slow cable close by): a ramp from START_RATE doubling once a sample
// would take many samples to reach a LAN's speed, so there it grows NEAR_RAMP
// times a sample. It still starts low: started without a limit, a slow near
// link took the whole file into the stacks' buffers (several MB below the
// channel's buffered amount) before the first sample, and the picture waited
// behind them for the whole transfer.
export const NEAR_MS = 5;
const NEAR_RAMP = 4;

export class FilePace {
  constructor() {
    this.buckets = [];   // [{start, min}], oldest first
    this.rate = null;    // bytes/s; null: no limit
    this.starting = false; // ramping from START_RATE, no queue seen yet
    this.active = false;   // something was sent in the last sample's interval
    this.step = MIN_STEP;
    this.sentSince = 0;
    this.buffered = 0;
    this.firstSent = null;
    this.lastSample = null;
    this.lastCut = null;
    this.nextSend = null;
  }

  // A transfer begins: without a limit, with nothing sent since the last
  // sample and a round trip known, it starts at START_RATE. Call before its
  // first piece.
  begin() {
    // Without a round trip there is no queue to see: the sender is not held.
    if (this.rate !== null || this.active || this.sentSince > 0 || this.baseRtt() === null) return;
    this.rate = START_RATE;
    this.starting = true;
    this.step = MIN_STEP;
    this.nextSend = null;
  }

  // `bytes` handed to the channel at `now`.
  sent(now, bytes) {
    this.firstSent ??= now;
    this.sentSince += bytes;
  }

  baseRtt() {
    return this.buckets.length ? Math.min(...this.buckets.map((b) => b.min)) : null;
  }

  noteBase(now, rtt) {
    const newest = this.buckets.at(-1);
    if (newest && now - newest.start < BUCKET_MS) {
      newest.min = Math.min(newest.min, rtt);
      return;
    }
    // A new bucket pushes out the oldest, and with it the lows it held: a
    // route that got slower becomes the base within the window.
    this.buckets.push({ start: now, min: rtt });
    if (this.buckets.length > BASE_BUCKETS) this.buckets.shift();
  }

  // A round-trip sample in ms: 'idle' (nothing sent since the one before, or
  // no sample), 'free', 'cut', 'hold' (a cut within CUT_HOLD_MS of the last),
  // 'grow', 'lift' or 'ramp' (starting, no queue: the limit doubled).
  // `buffered`: the bytes still waiting in this end's channel buffer; what
  // went out is what was sent less what it gained.
  observeRtt(now, rtt, buffered = 0) {
    if (!(rtt > 0)) return 'idle';
    this.noteBase(now, rtt);
    const since = this.lastSample ?? this.firstSent;
    this.lastSample = now;
    const sent = this.sentSince;
    const before = this.buffered;
    const bytes = Math.max(0, sent + before - buffered);
    this.sentSince = 0;
    this.buffered = buffered;
    this.firstSent = null;
    // Nothing handed over while bytes of ours waited in the buffer is a
    // sender held by the channel, not an idle one: what left the buffer is
    // what the path took, and a queue it shows still cuts.
    const busy = sent > 0 || before > 0;
    const first = !this.active;
    this.active = busy;
    if (!busy || since === null || now <= since) return 'idle';
    // A long gap between samples counts as two seconds: growth stays gradual
    // when the samples stall.
    const dt = Math.min((now - since) / 1000, 2);
    const wentOut = bytes / Math.max((now - since) / 1000, 0.001);
    const delay = rtt - this.baseRtt();
    if (delay > TARGET_MS) {
      if (this.lastCut !== null && now - this.lastCut < CUT_HOLD_MS) return 'hold';
      this.lastCut = now;
      this.starting = false;
      const from = this.rate === null ? wentOut : Math.min(this.rate, wentOut);
      this.rate = Math.max(MIN_RATE, from * (delay > HEAVY_TARGETS * TARGET_MS ? HEAVY_CUT : CUT));
      this.step = Math.max(MIN_STEP, from * STEP_SHARE);
      // Nothing more goes for as long as the queue seen takes the path to
      // send: at the cut rate it would drain slowly while the picture waits
      // behind it.
      this.nextSend = now + delay;
      return 'cut';
    }
    if (this.rate === null) return 'free';
    // The first sample of a transfer covers time before it began: what went
    // out then says nothing of whether the limit binds.
    if (!(this.starting && first) && this.rate > LIFT_ABOVE * wentOut && delay <= TARGET_MS / 2) {
      this.starting = false;
      this.rate = null;
      this.nextSend = null;
      return 'lift';
    }
    if (this.starting) {
      if (delay <= RAMP_MS) {
        this.rate *= this.baseRtt() <= NEAR_MS ? NEAR_RAMP : 2;
        return 'ramp';
      }
      // A queue begins: from here the limit grows additively.
      this.starting = false;
      this.step = Math.max(MIN_STEP, this.rate * STEP_SHARE);
    }
    this.rate += this.step * (1 - delay / TARGET_MS) * dt;
    return 'grow';
  }

  // How long (ms) to wait at `now` before sending `bytes`; counts them as
  // scheduled.
  waitBefore(now, bytes) {
    if (this.rate === null) {
      this.nextSend = null;
      return 0;
    }
    const at = Math.max(this.nextSend ?? now - BURST_MS, now - BURST_MS);
    this.nextSend = at + (1000 * bytes) / this.rate;
    return Math.max(0, at - now);
  }

  // The piece size to send in at most `largest` bytes: about BURST_MS at the
  // rate while limited, so the queue at the bottleneck takes no big burst.
  piece(largest) {
    if (this.rate === null) return largest;
    return Math.min(largest, Math.max(Math.min(MIN_PIECE, largest), Math.floor((this.rate * BURST_MS) / 1000)));
  }
}

// The round trip of a statistics report's selected candidate pair when it
// holds a measurement newer than `seen` (the pair's answered checks so far):
// { rtt (ms), seen }, or null.
export function freshRtt(report, seen) {
  const entries = report && typeof report.values === 'function' ? Array.from(report.values()) : [];
  const transport = entries.find((e) => e?.type === 'transport' && e.selectedCandidatePairId);
  const pair = entries.find((e) => e?.type === 'candidate-pair'
    && (transport ? e.id === transport.selectedCandidatePairId : e.nominated === true && e.state === 'succeeded'));
  const answered = pair?.responsesReceived;
  if (typeof answered !== 'number' || !(answered > seen) || typeof pair.currentRoundTripTime !== 'number') return null;
  return { rtt: pair.currentRoundTripTime * 1000, seen: answered };
}

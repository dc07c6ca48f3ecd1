// The connection statistics of a viewer window: WebRTC statistics reports
// turned into the network indicator's figures and grade.

function reportEntries(report) {
  if (!report) return [];
  if (typeof report.values === 'function') return Array.from(report.values());
  if (Array.isArray(report)) return report;
  return Object.values(report);
}

function reportGet(report, entries, id) {
  if (id === undefined || id === null) return null;
  if (typeof report?.get === 'function') return report.get(id) ?? null;
  return entries.find((e) => e?.id === id) ?? null;
}

const numberOr = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const numberOrNull = (v) => numberOr(v, null);

/**
 * Turns successive WebRTC statistics reports into the figures of the network
 * indicator. Rates are taken between this report and the previous one.
 */
export class StatsSampler {
  constructor() {
    this.previous = null;
  }

  update(report, now = Date.now()) {
    const entries = reportEntries(report);
    const stream = entries.find((e) => e?.type === 'inbound-rtp' && (e.kind === 'video' || e.mediaType === 'video')) ?? null;
    const transport = entries.find((e) => e?.type === 'transport' && e.selectedCandidatePairId);
    let pair = transport ? reportGet(report, entries, transport.selectedCandidatePairId) : null;
    if (!pair) {
      pair = entries.find((e) => e?.type === 'candidate-pair'
        && (e.selected === true || (e.nominated === true && e.state === 'succeeded'))) ?? null;
    }
    const local = pair ? reportGet(report, entries, pair.localCandidateId) : null;
    const codec = stream ? reportGet(report, entries, stream.codecId) : null;
    const rtt = numberOrNull(pair?.currentRoundTripTime);
    const mime = typeof codec?.mimeType === 'string' ? codec.mimeType : null;
    const figures = {
      fps: null,
      mbps: null,
      width: numberOrNull(stream?.frameWidth),
      height: numberOrNull(stream?.frameHeight),
      rttMs: rtt === null ? null : Math.round(rtt * 1000),
      lossPct: null,
      decoder: typeof stream?.decoderImplementation === 'string' ? stream.decoderImplementation : null,
      codec: mime === null ? null : mime.replace(/^video\//i, ''),
      relay: local?.candidateType === 'relay',
      framesReceived: numberOrNull(stream?.framesReceived),
      framesDecoded: numberOrNull(stream?.framesDecoded),
    };
    if (!stream) return figures;
    const sample = {
      t: now,
      bytes: numberOr(stream.bytesReceived, 0),
      frames: numberOr(stream.framesDecoded, 0),
      lost: numberOr(stream.packetsLost, 0),
      recv: numberOr(stream.packetsReceived, 0),
    };
    const prev = this.previous;
    if (prev && now > prev.t) {
      const d = (now - prev.t) / 1000;
      figures.fps = Math.max(0, Math.round((sample.frames - prev.frames) / d));
      figures.mbps = Math.max(0, Math.round(((sample.bytes - prev.bytes) * 8) / d / 10000) / 100);
      const lost = sample.lost - prev.lost;
      const total = lost + (sample.recv - prev.recv);
      figures.lossPct = total > 0 ? Math.round((Math.max(0, lost) / total) * 1000) / 10 : 0;
    }
    if (figures.fps === null && typeof stream.framesPerSecond === 'number' && Number.isFinite(stream.framesPerSecond)) {
      figures.fps = Math.round(stream.framesPerSecond);
    }
    this.previous = sample;
    return figures;
  }
}

/** "good", "fair", "bad" or "unknown" for the figures of a `StatsSampler`. */
export function connectionGrade(figures) {
  const f = figures ?? {};
  const hasRtt = typeof f.rttMs === 'number';
  const hasFps = typeof f.fps === 'number';
  if (!hasRtt && !hasFps) return 'unknown';
  const rtt = hasRtt ? f.rttMs : 0;
  const loss = typeof f.lossPct === 'number' ? f.lossPct : 0;
  const fps = hasFps ? f.fps : 30;
  if (rtt > 250 || loss > 5 || fps < 8) return 'bad';
  if (rtt > 100 || loss > 1 || fps < 18) return 'fair';
  return 'good';
}

// What every part of the viewer page uses: the version it reports, the
// element look-up, the text of a failure and the line into the log.
import { HostBridge } from '../ui.js';

// the build's version (see version.js)
export { APP_VERSION } from '../version.js';

export const $ = (id) => document.getElementById(id);

export function errorMessage(e) {
  if (typeof e === 'string') return e;
  if (e !== null && typeof e === 'object' && typeof e.message === 'string') return e.message;
  return String(e);
}

/** One line into the application's log; its failures do not matter. */
export function log(line) {
  try {
    HostBridge.debugLog(String(line)).catch(() => {});
  } catch {
    // logging never breaks the page
  }
}

// A host may repeat a message without end, and each log line is a call into
// the application: of the lines one kind of host message causes, the first
// LOG_BURST in a LOG_WINDOW_MS are written, the rest counted and the count
// written when that time is over. One limiter a client, made by it: a new
// attempt's lines do not wait out the counts of the one before.
export const LOG_BURST = 10;
export const LOG_WINDOW_MS = 10000;

export class HostLogLimit {
  /** Lines go to `sink`. */
  constructor(sink = log) {
    this.sink = sink;
    this.bursts = new Map();
  }

  /** A log line caused by a host message of kind `kind`. */
  line(kind, line) {
    const now = performance.now();
    let b = this.bursts.get(kind);
    if (!b || now - b.start >= LOG_WINDOW_MS) {
      b = { start: now, lines: 0, skipped: 0 };
      this.bursts.set(kind, b);
    }
    b.lines += 1;
    if (b.lines <= LOG_BURST) {
      this.sink(line);
      return;
    }
    b.skipped += 1;
    if (b.skipped === 1) {
      const burst = b;
      setTimeout(() => this.sink(`${kind}: pominięto ${burst.skipped} kolejnych wierszy dziennika z ${LOG_WINDOW_MS / 1000} s`), LOG_WINDOW_MS - (now - b.start));
    }
  }
}

/** The string a hand-over command gave, or null (also for its failure). */
export function takeOnce(call) {
  try {
    return Promise.resolve(call()).then((v) => (typeof v === 'string' && v ? v : null), () => null);
  } catch {
    return Promise.resolve(null);
  }
}

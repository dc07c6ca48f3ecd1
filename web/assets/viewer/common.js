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

/** The string a hand-over command gave, or null (also for its failure). */
export function takeOnce(call) {
  try {
    return Promise.resolve(call()).then((v) => (typeof v === 'string' && v ? v : null), () => null);
  } catch {
    return Promise.resolve(null);
  }
}

// What several parts of the viewer page read: the target, the current client
// and its last state, the host's permissions and features, and the number of
// the current attempt. Each part keeps the rest of its state to itself.
import { isApp, parseTarget } from '../ui.js';
import { appTrust, browserTrust } from './trust.js';

export const params = new URLSearchParams(window.location.search);
export const pageTrust = isApp ? appTrust() : browserTrust();

export const shared = {
  target: parseTarget(params.get('target') ?? '') ?? '',
  client: null,
  current: null,
  connectSeq: 0,
  perm: { input: false, clipboard: false, files: false, audio: false },
  features: null,
  // the current attempt's peer connection is "disconnected": the picture stands still
  interrupted: false,
};

/** A message to the host on "control"; false when it cannot go. */
export function sendInput(msg) {
  return shared.client?.sendControl(msg) ?? false;
}

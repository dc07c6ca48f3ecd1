// Why an own computer still asks for approval: the account's answer, or the
// host's reason, as the waiting overlay's hint.
import { isApp, tr, HostBridge } from '../ui.js';
import { createAccountSession } from '../remember.js';
import { $, log } from './common.js';
import { shared } from './state.js';

const state = { hint: null, hintAsked: false };

/** The text key of the hint, or null. */
export function hintKey() {
  return state.hint;
}

/**
 * What the account says about a target that waits for approval: null when
 * the target is not one of the account's devices, else "no_2fa",
 * "this_not_pinned", "repin" or "host_setting".
 */
export function ownDeviceResult({ account, devices, target, ownId }) {
  const list = Array.isArray(devices) ? devices.filter((d) => d !== null && typeof d === 'object') : [];
  const host = list.find((d) => d.id === target);
  if (!host) return null;
  if (account?.totp_enabled !== true) return 'no_2fa';
  const mine = ownId ? list.find((d) => d.id === ownId) : null;
  if (!mine) return 'this_not_pinned';
  if (host.trusted_for_owner === false || mine.trusted_for_owner === false) return 'repin';
  return 'host_setting';
}

export function setHint(key) {
  state.hint = key;
  if (shared.current?.s !== 'waiting') return;
  const text = tr(key);
  // the same reason again leaves the text (a host may repeat it without end)
  if ($('ov-text').textContent !== text) $('ov-text').textContent = text;
}

// Once per page, inside the application: asks the account whether the target
// is one of the user's own computers and why it still waits. Every failure
// leaves the hint as it is.
export function lookUpOwnDevice() {
  if (!isApp || state.hintAsked) return;
  state.hintAsked = true;
  (async () => {
    const ident = await HostBridge.viewerIdentity();
    const session = createAccountSession();
    try {
      await session.restore();
      if (!session.signedIn) return;
      const [account, devices] = await Promise.all([session.refresh(), session.call((t) => session.api.devices(t))]);
      const result = ownDeviceResult({ account, devices, target: shared.target, ownId: ident?.id || null });
      if (!result) return;
      log(`czekam na akceptację: powód ${result}`);
      setHint(`own.${result}`);
    } finally {
      // the vault key of the stored session is not needed here
      session.dataKey?.fill?.(0);
    }
  })().catch(() => {});
}

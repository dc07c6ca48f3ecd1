// The host's messages on "control", read into plain values: a field of the
// wrong kind reads as its default, an unknown message as none.

const finiteOr = (v, d) => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const textOr = (v, d) => (typeof v === 'string' ? v : d);

function readPerm(perm) {
  const p = perm && typeof perm === 'object' ? perm : {};
  return { input: p.input === true, clipboard: p.clipboard === true, files: p.files === true, audio: p.audio === true };
}

function readScreens(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e === 'object' && typeof e.id === 'number' && Number.isFinite(e.id))
    .map((e) => ({ id: e.id, w: finiteOr(e.w, 0), h: finiteOr(e.h, 0), name: textOr(e.name, `#${e.id + 1}`) }));
}

// The host's statistics: number fields and text fields (a value of the other
// kind, or a number that is not finite, reads as none).
const STATS_NUMBERS = ['fps', 'cap_fps', 'bitrate', 'target_bitrate', 'max_fps', 'w', 'h', 'rtt_ms', 'loss', 'enc_ms', 'lat_ms', 'captured_total', 'sent_total'];
const STATS_TEXTS = ['encoder', 'codec', 'mode'];

/** A host control message, normalised; null when the page drops it. */
export function readControl(text) {
  let m;
  try {
    m = JSON.parse(text);
  } catch {
    return null;
  }
  if (!m || typeof m !== 'object' || Array.isArray(m) || typeof m.t !== 'string') return null;
  switch (m.t) {
    case 'waiting': return { t: 'waiting', reason: textOr(m.reason, null) };
    case 'auth_ok':
      return { t: 'auth_ok', perm: readPerm(m.perm), screens: readScreens(m.screens), active: finiteOr(m.active, 0), pakeConfirm: textOr(m.pake_confirm, null) };
    case 'pake': return typeof m.msg === 'string' && typeof m.salt === 'string' ? m : null;
    case 'auth_denied': return { t: 'auth_denied', reason: m.reason === undefined || m.reason === null ? 'rejected' : String(m.reason) };
    case 'perm': return { t: 'perm', perm: readPerm(m.perm) };
    case 'clip':
    case 'chat': return typeof m.text === 'string' ? { t: m.t, text: m.text } : null;
    case 'stats': {
      const out = { t: 'stats' };
      for (const k of STATS_NUMBERS) out[k] = finiteOr(m[k], null);
      for (const k of STATS_TEXTS) out[k] = textOr(m[k], null);
      out.quality = ['good', 'fair', 'poor'].includes(m.quality) ? m.quality : null;
      return out;
    }
    case 'error': return { t: 'error', code: textOr(m.code, ''), msg: textOr(m.msg, '') };
    case 'updating': return { t: 'updating' };
    case 'host_state': return { t: 'host_state', state: m.state === undefined || m.state === null ? 'normal' : String(m.state), cad: m.cad === true };
    case 'input_blocked': return { t: 'input_blocked', reason: m.reason === undefined || m.reason === null ? 'own_window' : String(m.reason) };
    case 'session_limit':
      return typeof m.left_secs === 'number' && Number.isFinite(m.left_secs) ? { t: 'session_limit', leftSecs: Math.max(0, Math.floor(m.left_secs)) } : null;
    case 'resize':
      return { t: 'resize', w: finiteOr(m.w, 0), h: finiteOr(m.h, 0), originalW: finiteOr(m.original_w, 0), originalH: finiteOr(m.original_h, 0), changed: m.changed === true };
    case 'caps': return { t: 'caps', features: Array.isArray(m.features) ? m.features.filter((f) => typeof f === 'string') : [] };
    case 'displays':
      return { t: 'displays', screens: readScreens(m.screens), active: finiteOr(m.active, null), all: m.all === true, allSupported: m.all_supported === true };
    case 'diag_report': return m.data && typeof m.data === 'object' && !Array.isArray(m.data) ? { t: 'diag_report', data: m.data } : null;
    default: return null;
  }
}

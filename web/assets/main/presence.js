// Presence of the computers on screen: the views register their targets,
// one request asks for the union, and the views redraw from the answer.
import { el, tr, currentLanguage, HostBridge } from '../ui.js';
import { apiBase, apiRequest } from '../remember.js';
import { state } from './shell_state.js';

export const PRESENCE_MAX_TARGETS = 200;
export const PRESENCE_POLL_MS = 30000;

const presence = {
  lists: new Map(), // key → targets, in the order the keys were first registered
  current: [],
  timer: null,
  subscribers: new Set(),
};

function presenceRecord(result) {
  const merged = result.merged_into;
  return {
    online: typeof result.online === 'boolean' ? result.online : null,
    lastSeen: typeof result.last_seen === 'number' ? result.last_seen : null,
    alias: typeof result.alias === 'string' ? result.alias : null,
    mergedInto: typeof merged === 'string' && /^[0-9]{9}$/.test(merged) ? merged : null,
  };
}

async function pollPresence() {
  const targets = presence.current;
  if (!targets.length) return;
  try {
    const identity = await HostBridge.viewerIdentity();
    if (!identity?.id) return;
    const r = await apiRequest('POST', `${apiBase()}/presence`, {
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ targets, device_id: identity.id, device_key: identity.key }),
    });
    if (r.status < 200 || r.status > 299) return;
    const answer = JSON.parse(r.body);
    const results = Array.isArray(answer?.results) ? answer.results : [];
    const map = new Map();
    for (const result of results) {
      if (result && typeof result === 'object' && typeof result.target === 'string') map.set(result.target, presenceRecord(result));
    }
    state.presence = map;
  } catch {
    // presence stays as it was; tiles keep their last line
    return;
  }
  for (const callback of [...presence.subscribers]) {
    try {
      callback();
    } catch {
      // one view's failure does not keep the others from redrawing
    }
  }
}

/** Registers one view's targets ("home", "book"); polls at once when the union changes. */
export function watchPresence(key, targets) {
  presence.lists.set(key, Array.isArray(targets) ? targets.filter((t) => typeof t === 'string') : []);
  const union = [...new Set([...presence.lists.values()].flat())].slice(0, PRESENCE_MAX_TARGETS);
  if (presence.timer === null) presence.timer = setInterval(pollPresence, PRESENCE_POLL_MS);
  if (union.join(',') === presence.current.join(',')) return;
  presence.current = union;
  pollPresence();
}

export function presenceOf(target) {
  return state.presence.get(target);
}

/** Runs the callback after every successful presence answer; returns the unsubscribe. */
export function onPresenceChange(callback) {
  presence.subscribers.add(callback);
  return () => presence.subscribers.delete(callback);
}

export function presenceText(target) {
  const p = presenceOf(target);
  if (!p || p.online === null || p.online === undefined) return '';
  if (p.online) return tr('pres.online');
  if (!p.lastSeen) return tr('pres.offline');
  const d = new Date(p.lastSeen * 1000);
  const lang = currentLanguage();
  const when = d.toDateString() === new Date().toDateString()
    ? d.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' })
    : d.toLocaleDateString(lang);
  return tr('pres.offline_since', { when });
}

const SVG = 'http://www.w3.org/2000/svg';

export function presenceIcon(target) {
  const wrap = el('span', { className: 'screen-ico' });
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  const rect = document.createElementNS(SVG, 'rect');
  for (const [k, v] of Object.entries({ x: 3, y: 4, width: 18, height: 12, rx: 2 })) rect.setAttribute(k, String(v));
  const stand = document.createElementNS(SVG, 'path');
  stand.setAttribute('d', 'M8 20h8M12 16v4');
  svg.append(rect, stand);
  wrap.append(svg);
  const p = presenceOf(target);
  if (p && p.online !== null && p.online !== undefined) wrap.append(el('span', { className: `led ${p.online ? 'on' : 'off'}` }));
  return wrap;
}

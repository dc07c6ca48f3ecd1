// The main window: a side bar with the server line and the version button,
// and four views. The home view shows this computer's ID and alias, the
// alias editor, the connect box and the favourite and recent computers. The
// shell also owns the update overlay and raises desktop notifications for
// host events while the window is in the background.
//
// Everything that comes from outside (names, chat text, aliases, labels)
// goes into the page as text, never as markup.
import {
  qs, el, tr, toast, applyTexts, HostBridge, onHostEvent, listenEvent, invokeCommand, isApp,
  formatId, normalizeId, parseTarget, displayTarget, errorText, ALIAS_PATTERN, currentLanguage, windowHasFocus,
} from './ui.js';
import {
  recentList, removeRecent, favoriteList, isFavorite, toggleFavorite, setFavoriteLabel, replaceComputerId,
  dismissedSuggestions, dismissSuggestion, isStaleRecent, passwordSecretName, apiBase, apiRequest,
  deriveKeys,
} from './remember.js';
import { createSettings } from './settings.js';
import { APP_VERSION } from './version.js';
import { AccountView } from './main/account_view.js';
import { AddressBookView } from './main/book.js';
import { icon } from './icons.js';

export const CONNECT_GUARD_MS = 1000;
export const ALIAS_CHECK_DELAY_MS = 400;
export const UPDATE_FAILED_HIDE_MS = 5000;
const CHAT_NOTIFY_CHARS = 200;
const ALIAS_ERROR_CODES = ['alias_invalid', 'alias_taken', 'alias_reserved_word', 'alias_blocked', 'alias_change_limit'];

const isMac = typeof navigator !== 'undefined' && navigator.userAgent.includes('Mac');

const state = {
  config: null,
  status: { state: 'connecting' },
  alias: null,
  sessionNames: new Map(),
  missingPermissions: [],
  hostBlocker: null,
  lastConnect: 0,
  onShow: {},
  onlineHook: null,
  ownDevices: [],
  computerNames: new Map(),
  presence: new Map(),
};

// ---- account-service calls of the home view ----

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** Whether an alias is free: {available, reason}; fails with a text key. */
export async function checkAlias(name, deviceId) {
  let url = `${apiBase()}/aliases/check?name=${encodeURIComponent(name)}`;
  if (deviceId) url += `&device_id=${encodeURIComponent(deviceId)}`;
  const r = await apiRequest('GET', url);
  if (r.status < 200 || r.status > 299) throw (r.status === 429 ? 'err.rate_limited' : 'err.network');
  const answer = parseJson(r.body);
  if (!answer || typeof answer !== 'object') throw 'err.network';
  return answer;
}

/** Changes this computer's alias: resolves with {alias}; fails with a text key. */
export async function setAlias(deviceId, deviceKey, alias) {
  let r;
  try {
    r = await apiRequest('PUT', `${apiBase()}/devices/${encodeURIComponent(deviceId)}/alias`, {
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ device_key: deviceKey, alias }),
    });
  } catch {
    throw 'err.network';
  }
  if (r.status >= 200 && r.status <= 299) {
    const answer = parseJson(r.body);
    return { alias: typeof answer?.alias === 'string' ? answer.alias : alias };
  }
  const code = parseJson(r.body)?.error;
  if (ALIAS_ERROR_CODES.includes(code)) throw `alias.err_${code.slice('alias_'.length)}`;
  throw (r.status === 429 ? 'err.rate_limited' : 'err.unknown');
}

// ---- navigation ----

export function showView(name) {
  for (const section of document.querySelectorAll('section.view')) section.hidden = section.id !== `view-${name}`;
  for (const button of document.querySelectorAll('[data-view]')) button.classList.toggle('active', button.dataset.view === name);
  const hook = state.onShow[name];
  if (hook) hook();
}

document.addEventListener('click', (e) => {
  const target = e.target instanceof Element ? e.target.closest('[data-view],[data-goto]') : null;
  if (!target) return;
  showView(target.dataset.view ?? target.dataset.goto);
});

// ---- server line, own ID and alias ----

function drawSignalState() {
  const s = state.status;
  const dot = qs('#server-dot');
  const kind = s.state === 'online' ? 'ok' : s.state === 'offline' ? 'bad' : 'warn';
  dot.className = `dot ${kind}`;
  qs('#server-text').textContent = tr(s.state === 'online' ? 'server.online' : s.state === 'offline' ? 'server.offline' : 'server.connecting');
  if (s.state === 'online') {
    showOwnId(s.id);
    if (typeof s.alias === 'string' && s.alias) setCurrentAlias(s.alias);
    if (state.onlineHook) state.onlineHook();
  }
  drawAliasRow();
  drawIdState();
}

export function setSignalState(status) {
  state.status = status && typeof status === 'object' ? status : { state: 'connecting' };
  drawSignalState();
}

function showOwnId(id) {
  qs('#my-id').textContent = id ? formatId(id) : '--- --- ---';
  drawIdState();
}

function serverHost(url) {
  try {
    return new URL(String(url ?? '')).host;
  } catch {
    return '';
  }
}

// Without an ID there is nothing to copy or give away; once the server is
// known to be out of reach the card says so and leads to its address. The
// client cannot tell a missing internet connection from a server that does
// not answer, so the card names neither as the cause.
function drawIdState() {
  const hasId = Boolean(ownId());
  const unreachable = !hasId && state.status.state === 'offline';
  qs('#copy-id').hidden = !hasId;
  qs('#id-hint').hidden = !hasId;
  qs('#id-row').hidden = unreachable;
  qs('#no-id').hidden = !unreachable;
  const host = serverHost(state.config?.signal_url);
  qs('#no-id-server').textContent = host ? `${tr('e.network')}: ${host}` : tr('e.network');
}

qs('#no-id-fix').addEventListener('click', () => {
  showView('settings');
  qs('#adv-details').open = true;
  qs('#set-server').focus();
});

function setCurrentAlias(alias) {
  state.alias = alias || null;
  qs('#my-alias').textContent = state.alias ?? '';
  drawAliasRow();
}

// The alias row, with its button to the editor, shows while the editor is
// closed, once this computer has an ID (a computer without an alias needs the
// button the most); "or name@qv" only with an alias.
function drawAliasRow() {
  qs('#alias-shown').hidden = !state.alias;
  qs('#alias-row').hidden = !qs('#alias-form').hidden || (!state.alias && !ownId());
}

function ownId() {
  const id = state.config?.device_id;
  if (id) return id;
  return state.status.state === 'online' ? state.status.id ?? null : null;
}

qs('#copy-id').addEventListener('click', async () => {
  const id = String(state.config?.device_id ?? '').trim();
  if (!id) return;
  try {
    await HostBridge.clipWrite(formatId(id));
    toast(tr('home.copied'));
  } catch {
    // nothing copied, nothing said
  }
});

// ---- alias editor ----

let aliasTimer = null;
let aliasVerdict = null;

function aliasName(text) {
  let name = String(text ?? '').trim().toLowerCase();
  if (name.endsWith('@qv')) name = name.slice(0, -3);
  return name;
}

function setAliasState(key, verdict) {
  const line = qs('#alias-state');
  line.textContent = key ? tr(key) : '';
  line.className = verdict === false ? 'small error' : verdict === true ? 'small ok-text' : 'small muted';
  aliasVerdict = verdict;
  qs('#alias-save').disabled = verdict !== true;
}

qs('#alias-edit').addEventListener('click', () => {
  qs('#alias-input').value = state.alias ? state.alias.replace(/@qv$/, '') : '';
  qs('#alias-form').hidden = false;
  qs('#alias-row').hidden = true;
  setAliasState(null, null);
  qs('#alias-input').focus();
});

qs('#alias-input').addEventListener('input', () => {
  clearTimeout(aliasTimer);
  aliasTimer = null;
  const name = aliasName(qs('#alias-input').value);
  if (`${name}@qv` === state.alias) return setAliasState('alias.current', null);
  if (!ALIAS_PATTERN.test(name)) return setAliasState('alias.err_invalid', false);
  setAliasState('alias.checking', null);
  aliasTimer = setTimeout(async () => {
    aliasTimer = null;
    const id = state.status.state === 'online' ? state.status.id ?? null : null;
    let verdict;
    try {
      const answer = await checkAlias(name, id);
      verdict = answer.available
        ? ['alias.available', true]
        : [`alias.err_${answer.reason === 'reserved_word' ? 'reserved_word' : answer.reason || 'taken'}`, false];
    } catch (e) {
      // a request that got no answer says so in the user's language, as setAlias does
      verdict = [typeof e === 'string' ? e : 'err.network', false];
    }
    if (aliasName(qs('#alias-input').value) !== name) return;
    setAliasState(...verdict);
  }, ALIAS_CHECK_DELAY_MS);
});

qs('#alias-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  if (aliasVerdict !== true || state.status.state !== 'online') return;
  try {
    const identity = await HostBridge.viewerIdentity();
    const answer = await setAlias(state.status.id, identity?.key, qs('#alias-input').value.trim());
    qs('#alias-form').hidden = true;
    setCurrentAlias(answer.alias);
    toast(tr('alias.saved', { alias: answer.alias }));
  } catch (err) {
    setAliasState(typeof err === 'string' ? err : 'err.unknown', false);
  }
});

qs('#alias-cancel').addEventListener('click', () => {
  clearTimeout(aliasTimer);
  qs('#alias-form').hidden = true;
  setCurrentAlias(state.alias);
});

// ---- connect box ----

const remoteInput = qs('#remote-id');

function updateFavButton() {
  const id = normalizeId(remoteInput.value);
  const button = qs('#fav-add');
  button.hidden = !id;
  if (id) button.textContent = tr(isFavorite(id) ? 'home.fav_on' : 'home.fav_add');
}

remoteInput.addEventListener('input', () => {
  if (/^[0-9\s-]*$/.test(remoteInput.value)) {
    remoteInput.value = formatId(remoteInput.value.replace(/[^0-9]/g, '').slice(0, 9));
  }
  qs('#connect-error').textContent = '';
  updateFavButton();
});

qs('#fav-add').addEventListener('click', () => {
  const id = normalizeId(remoteInput.value);
  if (!id) return;
  toggleFavorite(id);
  updateFavButton();
  renderHome();
});

qs('#connect-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const target = parseTarget(remoteInput.value);
  const error = qs('#connect-error');
  if (!target) {
    error.textContent = tr('err.id_format');
    return;
  }
  if (target === state.config?.device_id || (state.alias && target === state.alias)) {
    error.textContent = tr('err.own_id');
    return;
  }
  connectTo(target);
});

/** Opens (or focuses) a viewer window for the target, at most once a second. */
export async function connectTo(target, password, quality) {
  // a viewer window could only say the same: the host side has no ID to connect from
  if (!ownId()) {
    qs('#connect-error').textContent = tr('e.no_id');
    return;
  }
  const now = Date.now();
  if (state.lastConnect && now - state.lastConnect < CONNECT_GUARD_MS) return;
  state.lastConnect = now;
  const box = qs('#connect-msg');
  const message = box.value.trim() || null;
  try {
    await HostBridge.openViewer(target, password ?? null, quality ?? null, message);
    box.value = '';
  } catch (err) {
    qs('#connect-error').textContent = errorText(err);
  }
}

// ---- presence of the computers on screen ----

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

// ---- home lists ----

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

function displayName(target, favourite) {
  if (favourite?.label) return favourite.label;
  return state.computerNames.get(target) || presenceOf(target)?.alias || null;
}

function connectionTime(at) {
  const d = new Date(at);
  const now = new Date();
  const lang = currentLanguage();
  if (d.toDateString() === now.toDateString()) {
    return tr('time.today', { time: d.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }) });
  }
  return d.toLocaleDateString(lang);
}

function iconButton(drawing, title, className, action) {
  const b = el('button', { type: 'button', className: `ghost icon ${className}`, title: tr(title) }, drawing);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    action(b);
  });
  return b;
}

/** One computer tile: kind "favourite", "suggestion" or "recent". */
function computerTile(kind, entry) {
  const target = entry.id;
  const fav = kind === 'favourite' ? entry : null;
  const name = displayName(target, fav);
  const li = el('li', { className: 'tile', title: tr('tile.connect') });
  li.dataset.target = target;
  li.dataset.kind = kind;
  const second = [];
  if (name) second.push(displayTarget(target));
  if (kind === 'favourite' && !entry.label) second.push(tr('tile.favorite'));
  if (kind === 'suggestion') second.push(tr('tile.my_computer'));
  if (kind === 'recent') second.push(connectionTime(entry.at));
  second.push(presenceText(target));
  const text = el('div', { className: 'text grow' },
    el('div', { className: 'id' }, name ?? displayTarget(target)),
    el('div', { className: 'small muted sub' }, second.filter(Boolean).join(' · ')));
  const merged = presenceOf(target)?.mergedInto;
  if (merged && merged !== target) {
    const replace = el('button', { type: 'button', className: 'small', textContent: tr('tile.replace') });
    replace.addEventListener('click', (e) => {
      e.stopPropagation();
      replaceComputerId(target, merged);
      renderHome();
    });
    text.append(el('div', { className: 'small warn-text' }, tr('tile.new_id', { id: formatId(merged) }), ' ', replace));
  }
  li.append(presenceIcon(target), text);

  const buttons = [];
  if (kind === 'favourite') {
    buttons.push(iconButton(icon('rename'), 'tile.rename', 'rename', () => {
      const input = el('input', { className: 'label-input', value: entry.label ?? '', placeholder: tr('tile.label_ph') });
      input.addEventListener('click', (e) => e.stopPropagation());
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          input.blur();
        }
      });
      input.addEventListener('blur', () => {
        setFavoriteLabel(target, input.value);
        renderHome();
      }, { once: true });
      text.replaceWith(input);
      input.focus();
    }));
  }
  const keySlot = el('span', { className: 'key-slot' });
  buttons.push(keySlot);
  HostBridge.secretGet(passwordSecretName(target)).then((secret) => {
    if (typeof secret !== 'string') return;
    keySlot.append(iconButton(icon('key'), 'pw.forget', 'key', async (b) => {
      try {
        await HostBridge.secretDel(passwordSecretName(target));
      } catch {
        return;
      }
      b.remove();
      toast(tr('pw.forgotten'));
    }));
  }, () => {});
  const favourite = kind === 'favourite';
  buttons.push(iconButton(icon('star', { filled: favourite }), favourite ? 'tile.fav_remove' : 'tile.fav_add',
    `star${favourite ? ' on' : ''}`, () => {
      toggleFavorite(target);
      renderHome();
    }));
  if (kind === 'favourite') {
    buttons.push(iconButton(icon('close'), 'tile.fav_remove', 'remove', () => {
      if (isFavorite(target)) toggleFavorite(target);
      renderHome();
    }));
  } else if (kind === 'suggestion') {
    buttons.push(iconButton(icon('close'), 'tile.dismiss', 'remove', () => {
      dismissSuggestion(target);
      renderHome();
    }));
  } else {
    buttons.push(iconButton(icon('close'), 'tile.remove', 'remove', () => {
      removeRecent(target);
      renderHome();
    }));
  }
  li.append(...buttons);
  li.addEventListener('click', () => connectTo(target));
  return li;
}

export function renderHome() {
  const own = ownId();
  const favourites = favoriteList().filter((e) => e.id !== own);
  const recents = recentList().filter((e) => e.id !== own && !isStaleRecent(e, presenceOf(e.id)));
  let suggestions = [];
  if (!favourites.length) {
    const dismissed = dismissedSuggestions();
    suggestions = state.ownDevices.filter((t) => t !== own && !dismissed.includes(t)).map((id) => ({ id }));
  }
  watchPresence('home', [...favourites.map((e) => e.id), ...recents.map((e) => e.id)]);
  qs('#fav-list').replaceChildren(...favourites.map((e) => computerTile('favourite', e)),
    ...suggestions.map((e) => computerTile('suggestion', e)));
  qs('#recent-list').replaceChildren(...recents.map((e) => computerTile('recent', e)));
  qs('#fav-empty').hidden = favourites.length + suggestions.length > 0;
  qs('#recent-empty').hidden = recents.length > 0;
}

window.addEventListener('storage', () => {
  if (!state.config) return;
  renderHome();
  updateFavButton();
});

// ---- permission banner ----

// What keeps the host from serving anyone, as it says in its
// "permission_missing" events (again every second while it holds); it takes
// the banner's place, and nothing in the settings fixes it.
const HOST_BLOCKERS = { wayland: 'perm.wayland', webrtc: 'perm.webrtc' };

function drawPermissions() {
  const banner = qs('#perm-banner');
  const blocker = HOST_BLOCKERS[state.hostBlocker];
  banner.hidden = !blocker && state.missingPermissions.length === 0;
  banner.querySelector('button').hidden = Boolean(blocker);
  if (blocker) {
    qs('#perm-banner-text').textContent = tr(blocker);
    return;
  }
  const names = state.missingPermissions.map((k) => tr(k === 'screen_recording' ? 'perm.screen' : 'perm.ax'));
  qs('#perm-banner-text').textContent = tr('perm.banner', { list: names.join(', ') });
}

function setHostBlocker(kind) {
  if (state.hostBlocker === kind) return;
  state.hostBlocker = kind;
  drawPermissions();
}

function addMissingPermission(kind) {
  if (Object.hasOwn(HOST_BLOCKERS, kind)) {
    setHostBlocker(kind);
    return;
  }
  if (kind !== 'screen_recording' && kind !== 'accessibility') return;
  if (!state.missingPermissions.includes(kind)) state.missingPermissions.push(kind);
  drawPermissions();
}

// ---- version button ----

function aboutInfo() {
  return settings?.about.info ?? { version: APP_VERSION, built: '', target: '', os: navigator.userAgent, signed_by: null };
}

/** The text the version button copies: version, build date, target, system and signer. */
export function versionCopyText(info) {
  let text = `Orvane ${info.version} (build ${info.built || '-'}, ${info.target || 'web'}) - ${info.os}`;
  if (info.signed_by) text += `, ${info.signed_by}`;
  return text;
}

function drawVersion() {
  qs('#app-version').textContent = tr('about.version_short', { v: aboutInfo().version });
}

let settings = null;

qs('#app-version').addEventListener('click', async () => {
  const text = versionCopyText(aboutInfo());
  try {
    await HostBridge.clipWrite(text);
  } catch {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // nothing else to try
    }
  }
  toast(tr('about.copied'));
});

// ---- update overlay ----

let overlayTimer = null;

// While the overlay shows, nothing behind it takes a click or the keyboard.
function showOverlay(shown) {
  qs('#update-overlay').hidden = !shown;
  for (const part of document.querySelectorAll('nav.sidebar, section.view')) part.inert = shown;
}

/** Draws the overlay for one "update-state" payload. */
export function drawUpdateState(payload) {
  const p = payload ?? {};
  showOverlay(true);
  qs('#upd-title').textContent = tr('upd.title', { v: p.version ?? '' });
  const bar = qs('#upd-progress');
  bar.hidden = p.phase !== 'downloading' && p.phase !== 'installing';
  clearTimeout(overlayTimer);
  overlayTimer = null;
  let text;
  if (p.phase === 'countdown') {
    text = tr('upd.countdown', { s: p.s });
  } else if (p.phase === 'downloading') {
    const progress = Math.min(1, Math.max(0, Number(p.progress) || 0));
    bar.value = progress;
    text = tr('upd.downloading', { p: Math.round(progress * 100) });
  } else if (p.phase === 'installing') {
    bar.value = 1;
    text = tr('upd.installing');
  } else {
    text = tr('upd.failed');
    overlayTimer = setTimeout(() => {
      overlayTimer = null;
      showOverlay(false);
    }, UPDATE_FAILED_HIDE_MS);
  }
  qs('#upd-text').textContent = text;
}

function sendUpdateNotice() {
  if (!isApp) return;
  invokeCommand('set_update_notice', { text: tr('upd.remote_notice', { s: '{s}' }) }).catch(() => {});
}

// ---- desktop notifications ----

// Asked of the shell once per page; a refusal holds for the page's life.
let notifyAllowed = null;

function notificationPermission() {
  if (notifyAllowed === null) {
    notifyAllowed = invokeCommand('notification.permission', {}).then((answer) => answer === 'granted', () => false);
  }
  return notifyAllowed;
}

async function notifyDesktop(title, body) {
  if (!isApp || (await windowHasFocus())) return;
  if (!(await notificationPermission())) return;
  try {
    await invokeCommand('notification.notify', { title: String(title), body: String(body) });
  } catch {
    // a missing notification server is no reason to bother the user
  }
}

// The host names a transfer's files in its first reports only ([path, size]
// pairs); its later ones, "done" among them, carry an empty list. The names
// are kept per transfer until it ends.
const transferFiles = new Map();

/**
 * The notification of a host's "transfer" event, [title, body], or null for
 * one that does not notify; `name` is the session's viewer.
 */
export function transferNotice(ev, name) {
  const key = `${ev.session}:${ev.direction}:${ev.id}`;
  const listed = Array.isArray(ev.files) ? ev.files.filter((f) => Array.isArray(f) || (f && typeof f === 'object')) : [];
  if (listed.length) transferFiles.set(key, listed);
  const files = transferFiles.get(key) ?? [];
  if (['done', 'error', 'cancelled', 'denied'].includes(ev.state)) transferFiles.delete(key);
  let body = '';
  if (files.length === 1) body = String((Array.isArray(files[0]) ? files[0][0] : files[0].path) ?? '');
  else if (files.length) body = tr('xfer.files', { n: files.length });
  if (ev.state === 'request' && ev.direction === 'from_host') return [tr('notif.file_request', { name }), body];
  if (ev.state === 'done' && ev.kind === 'files') return [tr(ev.direction === 'to_host' ? 'notif.files_in' : 'notif.files_out', { name }), body];
  return null;
}

function notifyHostEvent(ev) {
  const name = () => state.sessionNames.get(ev.session) ?? '';
  switch (ev.type) {
    case 'incoming_request':
      state.sessionNames.set(ev.session, ev.from_name ?? '');
      notifyDesktop(tr('notif.incoming', { name: ev.from_name ?? '' }), tr('notif.incoming_body'));
      break;
    case 'session_started':
      state.sessionNames.set(ev.session, ev.from_name ?? '');
      notifyDesktop(tr('notif.started', { name: ev.from_name ?? '' }), tr('notif.started_body'));
      break;
    case 'session_ended': {
      const n = name();
      state.sessionNames.delete(ev.session);
      for (const key of [...transferFiles.keys()]) if (key.startsWith(`${ev.session}:`)) transferFiles.delete(key);
      if (ev.reason !== 'rejected') notifyDesktop(tr('notif.ended'), n);
      break;
    }
    case 'chat':
      notifyDesktop(tr('notif.chat', { name: name() }), Array.from(String(ev.text ?? '')).slice(0, CHAT_NOTIFY_CHARS).join(''));
      break;
    case 'transfer': {
      const notice = transferNotice(ev, name());
      if (notice) notifyDesktop(...notice);
      break;
    }
    default:
  }
}

// ---- start ----

function redrawAll() {
  if (!state.config) return;
  drawSignalState();
  renderHome();
  updateFavButton();
  drawPermissions();
  settings.redraw();
  sendUpdateNotice();
}

async function start() {
  if (!isMac) qs('#osperm-card').hidden = true;
  settings = createSettings({ state, drawPermissions, drawVersion });
  onPresenceChange(renderHome);
  state.onShow.settings = () => settings.refreshPermissions();
  try {
    state.config = await HostBridge.getConfig();
  } catch {
    state.config = {};
  }
  if (!state.config || typeof state.config !== 'object') state.config = {};
  window.addEventListener('vxr-lang', redrawAll);
  applyTexts();
  showOwnId(state.config.device_id);
  qs('#my-name').textContent = state.config.name ?? '';
  await onHostEvent((ev) => {
    if (!ev || typeof ev !== 'object') return;
    if (ev.type === 'registered') {
      state.config.device_id = ev.id;
      setSignalState({ state: 'online', id: ev.id });
    } else if (ev.type === 'signal_disconnected') {
      setSignalState({ state: 'offline', retry_in_secs: ev.retry_in_secs });
    } else if (ev.type === 'permission_missing') {
      addMissingPermission(ev.kind);
    } else {
      // A viewer got as far as a session: the host's WebRTC stack is there now.
      if (state.hostBlocker === 'webrtc' && (ev.type === 'incoming_request' || ev.type === 'session_started')) setHostBlocker(null);
      notifyHostEvent(ev);
    }
  });
  try {
    setSignalState(await HostBridge.getStatus());
  } catch {
    // stays "connecting" until the first event
  }
  if (isMac) settings.refreshPermissions();
  if (isApp) {
    listenEvent('update-state', (payload) => drawUpdateState(payload)).catch(() => {});
    listenEvent('update-status', (payload) => {
      if (payload?.state === 'updating') notifyDesktop(tr('notif.update', { v: payload.version ?? '' }), tr('notif.update_body'));
    }).catch(() => {});
  }
  settings.startAbout();
  await startAccount();
  document.body.dataset.ready = '1';
}

// ---- account: the account view, the address book and the own devices ----

async function startAccount() {
  const accountView = AccountView({ deviceId: ownId, deviceName: () => state.config?.name ?? '', show: showView });
  state.account = accountView.account;
  state.onlineHook = () => { accountView.ensureDevice(); };
  state.onShow.account = () => accountView.render();
  const book = AddressBookView(accountView.account, {
    connect: connectTo,
    show: showView,
    presence: { of: presenceOf, text: presenceText, icon: presenceIcon, watch: watchPresence, subscribe: onPresenceChange },
  });
  state.onShow.book = () => book.render();
  await accountView.ready;
  accountView.ensureDevice();
  loadOwnDevices(accountView.account);
}

/** The account's other computers and their names (and, unlocked, the book's aliases), once per start. */
async function loadOwnDevices(account) {
  if (!account.signedIn) return;
  try {
    const own = ownId();
    const devices = await account.call((t) => account.api.devices(t));
    const names = new Map();
    const ids = [];
    for (const d of devices) {
      if (typeof d?.id !== 'string' || d.id === own) continue;
      ids.push(d.id);
      if (typeof d.name === 'string' && d.name) names.set(d.id, d.name);
    }
    if (account.unlocked) {
      for (const e of await account.book()) if (e.alias) names.set(e.device_id, e.alias);
    }
    state.ownDevices = ids;
    state.computerNames = names;
    renderHome();
  } catch {
    // suggestions and names stay empty until the next start
  }
}

// Hooks for the tests and the other views.
window.vxrMain = { showView, connectTo, drawUpdateState, state, deriveKeys, watchPresence, presenceOf, onPresenceChange };

start();

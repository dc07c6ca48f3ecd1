// What the pages remember about other computers: the recent and favourite
// computers, dismissed suggestions, the default image quality and the names
// of remembered viewer passwords. Every window of the application shares
// this local storage, so a viewer window's write reaches the main window
// through the storage event.
import { HostBridge, isApp, invokeCommand } from './ui.js';

export const RECENT_KEY = 'vxr.recent';
export const FAVORITES_KEY = 'vxr.favorites';
export const DISMISSED_KEY = 'vxr.suggestDismissed';
export const QUALITY_KEY = 'vxr.quality';
export const PW_NEVER_KEY = 'vxr.pwNever';
export const RECENT_MAX = 12;
export const STALE_MS = 720 * 3600 * 1000;

export const qualityModes = Object.freeze(['auto', 'best', 'balanced', 'speed']);
export const defaultQualityRequest = Object.freeze({ mode: 'auto', maxFps: null, maxKbps: null, scale: null });
export const qualityLimits = Object.freeze({
  fps: Object.freeze({ min: 5, max: 60, step: 5 }),
  kbps: Object.freeze({ min: 300, max: 20000, step: 100 }),
  scale: Object.freeze({ min: 0.25, max: 1, step: 0.05 }),
});

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readArray(key) {
  let value;
  try {
    value = JSON.parse(storage()?.getItem(key) ?? '[]');
  } catch {
    return [];
  }
  return Array.isArray(value) ? value : [];
}

function readEntries(key) {
  return readArray(key).filter((e) => e !== null && typeof e === 'object' && !Array.isArray(e) && typeof e.id === 'string');
}

// Writes of the two computer lists are not guarded: a full storage reaches the caller.
function writeEntries(key, list) {
  const ls = storage();
  if (!ls) throw new Error('storage unavailable');
  ls.setItem(key, JSON.stringify(list));
}

function appendQuietly(key, target) {
  try {
    const list = readArray(key).filter((t) => typeof t === 'string');
    if (list.includes(target)) return;
    list.push(target);
    storage()?.setItem(key, JSON.stringify(list));
  } catch {
    // a preference that could not be stored is asked again next time
  }
}

export function recentList() {
  return readEntries(RECENT_KEY);
}

export function addRecent(target, now = Date.now()) {
  const list = recentList().filter((e) => e.id !== target);
  list.unshift({ id: target, at: now });
  writeEntries(RECENT_KEY, list.slice(0, RECENT_MAX));
}

export function removeRecent(target) {
  writeEntries(RECENT_KEY, recentList().filter((e) => e.id !== target));
}

export function favoriteList() {
  return readEntries(FAVORITES_KEY);
}

export function isFavorite(target) {
  return favoriteList().some((e) => e.id === target);
}

export function toggleFavorite(target, now = Date.now()) {
  const list = favoriteList();
  if (list.some((e) => e.id === target)) writeEntries(FAVORITES_KEY, list.filter((e) => e.id !== target));
  else writeEntries(FAVORITES_KEY, [...list, { id: target, at: now }]);
}

export function setFavoriteLabel(target, text) {
  const label = String(text ?? '').trim();
  writeEntries(FAVORITES_KEY, favoriteList().map((e) => {
    if (e.id !== target) return e;
    const { label: _old, ...rest } = e;
    return label ? { ...rest, label } : rest;
  }));
}

export function replaceComputerId(oldTarget, newId) {
  for (const key of [RECENT_KEY, FAVORITES_KEY]) {
    const list = readEntries(key);
    const next = list.some((e) => e.id === newId)
      ? list.filter((e) => e.id !== oldTarget)
      : list.map((e) => (e.id === oldTarget ? { ...e, id: newId } : e));
    writeEntries(key, next);
  }
}

export function dismissedSuggestions() {
  return readArray(DISMISSED_KEY).filter((t) => typeof t === 'string');
}

export function dismissSuggestion(target) {
  appendQuietly(DISMISSED_KEY, target);
}

/**
 * Whether a recent entry is hidden from the home view: older than 720 hours
 * and not seen online within them either.
 */
export function isStaleRecent(entry, presence, now = Date.now()) {
  if (!(now - entry.at > STALE_MS)) return false;
  if (!presence || presence.online === null || presence.online === undefined) return true;
  if (presence.online) return false;
  return (presence.lastSeen ?? 0) * 1000 < now - STALE_MS;
}

export function isQualityMode(value) {
  return typeof value === 'string' && qualityModes.includes(value);
}

export function defaultQuality() {
  try {
    const stored = storage()?.getItem(QUALITY_KEY);
    return isQualityMode(stored) ? stored : 'auto';
  } catch {
    return 'auto';
  }
}

export function setDefaultQuality(mode) {
  try {
    storage()?.setItem(QUALITY_KEY, mode);
  } catch {
    // the default stays as it was
  }
}

const ALIAS_ESCAPES = { '.': 'd', '-': 'h', _: 'u', '@': 'a' };

/**
 * The keychain name of a target's remembered password: "pw_" and the nine
 * digits of an ID; for an alias every character outside A-Z, a-z, 0-9
 * written as "_" and a letter, so that office.pc@qv and office-pc@qv never
 * share a password.
 */
export function passwordSecretName(target) {
  const t = String(target ?? '');
  if (/^[0-9]{9}$/.test(t)) return `pw_${t}`;
  let out = 'pw_';
  for (const ch of t) {
    if (/[A-Za-z0-9]/.test(ch)) out += ch;
    else out += `_${ALIAS_ESCAPES[ch] ?? 'x'}`;
  }
  return out;
}

export async function rememberedPassword(target) {
  try {
    const value = await HostBridge.secretGet(passwordSecretName(target));
    return typeof value === 'string' ? value : null;
  } catch {
    return null;
  }
}

export function isNeverRemember(target) {
  try {
    return readArray(PW_NEVER_KEY).includes(target);
  } catch {
    return false;
  }
}

export function neverRememberPassword(target) {
  appendQuietly(PW_NEVER_KEY, target);
}

// ---- requests to the account service ----

export const REQUEST_TIMEOUT_MS = 30000;
export const PRIMARY_API_BASE = 'https://api.remote.vexlin.example';
const API_KEY = 'vxr.api';

/** The base URL for presence and the alias calls: "vxr.api" unless unset or "memory". */
export function apiBase() {
  try {
    const v = storage()?.getItem(API_KEY);
    if (v && v !== 'memory') return v.replace(/\/+$/, '');
  } catch {
    // fall through to the built-in base
  }
  return PRIMARY_API_BASE;
}

/** A request that never reached an answer (refused, unreachable, no answer in time). */
export class TransportError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TransportError';
  }
}

function utf8ToBase64(text) {
  const bytes = new TextEncoder().encode(text);
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

function base64ToUtf8(b64) {
  const s = atob(b64 || '');
  const bytes = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

/**
 * One HTTP exchange: resolves with {status, body} (body as text) for every
 * answer, rejects with a TransportError when none came within 30 s.
 * Inside the application the native side makes the request; in a browser
 * fetch does.
 */
export async function apiRequest(method, url, { body = null, headers = {} } = {}) {
  if (isApp) {
    let r;
    try {
      r = await invokeCommand('http.fetch', {
        url, method, headers, timeout_ms: REQUEST_TIMEOUT_MS, body: body === null ? '' : utf8ToBase64(body),
      });
    } catch (e) {
      throw new TransportError(String(e?.message ?? e));
    }
    return { status: Number(r?.status) || 0, body: base64ToUtf8(r?.body) };
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = await fetch(url, { method, headers, body: body ?? undefined, signal: abort.signal });
    return { status: res.status, body: await res.text() };
  } catch (e) {
    throw new TransportError(String(e?.message ?? e));
  } finally {
    clearTimeout(timer);
  }
}

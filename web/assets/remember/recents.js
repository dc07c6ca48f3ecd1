// What the pages remember about other computers: the recent and favourite
// computers, dismissed suggestions, the default image quality and the names
// of remembered viewer passwords. Every window of the application shares
// this local storage, so a viewer window's write reaches the main window
// through the storage event.
import { HostBridge } from '../ui.js';
import { storage } from './storage.js';
import { rememberPasswordInBook } from './session.js';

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

/**
 * Remembers a viewer password in the keychain, and for a computer ID also in
 * the account's address book when the stored session is unlocked. Only a
 * failure to store the keychain copy fails the call.
 */
export async function rememberPassword(target, password) {
  await HostBridge.secretSet(passwordSecretName(target), password);
  await rememberPasswordInBook(target, password);
}

// Requests to the account service: which service the pages talk to, and one
// HTTP exchange, made by the native side inside the application.
import { isApp, invokeCommand } from '../ui.js';
import { storage } from './storage.js';

export const REQUEST_TIMEOUT_MS = 30000;
export const PRIMARY_API_BASE = 'https://remote.vexlin.example/api';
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

/** What "vxr.api" holds: "" when unset or unreadable. */
export function storedApiChoice() {
  try {
    return storage()?.getItem(API_KEY) ?? '';
  } catch {
    return '';
  }
}

/** A request that never reached an answer (refused, unreachable, no answer in time). */
export class TransportError extends Error {
  constructor(message) {
    super(message);
    this.name = 'TransportError';
  }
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
    const args = { url, method, headers, timeout_ms: REQUEST_TIMEOUT_MS };
    try {
      r = await (body === null ? invokeCommand('http.fetch', args)
        : invokeCommand('http.fetch', new TextEncoder().encode(body), { args }));
    } catch (e) {
      throw new TransportError(String(e?.message ?? e));
    }
    return { status: Number(r?.status) || 0, body: r?.body instanceof ArrayBuffer ? new TextDecoder().decode(r.body) : '' };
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

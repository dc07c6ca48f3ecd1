// The page library: every page of the application imports it. It gives the
// pages the native command bridge (HostBridge, invokeCommand, onHostEvent,
// listenEvent), the browser substitute of the native side (MockHost), the
// language choice and the translation function over TEXTS, the device ID and
// alias functions, the window functions and a few element helpers.
//
// Inside the application every window gets Qt's channel transport
// (qt.webChannelTransport). The bridge is the one QWebChannel object named
// BRIDGE_OBJECT:
//   invoke(id, name, argsJson)   a call; argsJson is the JSON text of the
//                                named arguments
//   invoke_held(id, name, argsJson)
//                                a call with a raw body, which the page holds
//                                under the call's id until the native side
//                                takes it as bytes, and its named arguments
//                                (page_bytes.js)
//   answered(id, replyJson)      signal, once per call: {"ok": value},
//                                {"raw": id} or {"ok": fields, "raw": id}
//                                (a result of bytes, fetched by page_bytes.js)
//                                or {"err": text} (rejection, passed on as is)
//   event(name, payloadJson)     signal: a framework event for this window
// Window operations go through the same call under the names of WINDOW_OPS;
// they act on the calling window.
import { TEXTS } from './texts.js';
import { connectPageBytes, invokeHeld, release, takeResult } from './page_bytes.js';
import { MockHost, DEFAULT_SIGNAL_URL } from './ui/mock_host.js';

export { TEXTS, MockHost, DEFAULT_SIGNAL_URL };

export const isApp = typeof window !== 'undefined' && typeof window.qt === 'object' &&
  window.qt !== null && window.qt.webChannelTransport != null;

export const BRIDGE_OBJECT = 'bridge';
export const CHANNEL_SCRIPT = '/qwebchannel.js';
export const WINDOW_OPS = {
  close: 'window.close',
  setTitle: 'window.set_title',
  setSize: 'window.set_size',
  isFullscreen: 'window.is_fullscreen',
  isActive: 'window.is_active',
  setFullscreen: 'window.set_fullscreen',
};

export const ALIAS_PATTERN = /^[a-z0-9][a-z0-9._-]{2,24}$/;

export const LANGUAGE_NAMES = Object.freeze({ en: 'English', pl: 'Polski', uk: 'Українська', de: 'Deutsch' });
const LANGUAGES = Object.keys(LANGUAGE_NAMES);
const LANG_KEY = 'vxr.lang';
const TOAST_MS = 1800;

const hasOwn = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);

function asBytes(body) {
  if (body instanceof ArrayBuffer) return new Uint8Array(body);
  if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  return null;
}

// ---- loading modules on first use ----

const requested = new Set();
const loaded = new Map();

function requestDependency(url) {
  if (requested.has(url) || typeof document === 'undefined') return;
  requested.add(url);
  const link = document.createElement('link');
  if (/\.css(\?|$)/.test(url)) link.rel = 'stylesheet';
  else link.rel = 'modulepreload';
  link.href = url;
  document.head.append(link);
}

/** Requests the dependencies, then runs the loader once; later calls share its promise. */
export function loadModule(loader, dependencies = []) {
  for (const dep of dependencies || []) requestDependency(dep);
  let p = loaded.get(loader);
  if (!p) {
    p = Promise.resolve().then(loader);
    loaded.set(loader, p);
    p.catch(() => loaded.delete(loader));
  }
  return p;
}

function loadClassicScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = src;
    s.onload = () => resolve();
    s.onerror = () => reject(new Error(`could not load ${src}`));
    document.head.append(s);
  });
}

const channelLoader = () => loadClassicScript(CHANNEL_SCRIPT).then(() => window.QWebChannel);

// ---- the application bridge ----

let bridgePromise = null;
let nextCallId = 1;
const pendingCalls = new Map();
if (isApp) connectPageBytes(() => invokeCommand('raw.token'));
const eventListeners = new Map(); // name -> Set of {handler}

function onAnswer(id, replyJson) {
  const call = pendingCalls.get(id);
  if (!call) return;
  pendingCalls.delete(id);
  release(id);
  let reply;
  try {
    reply = JSON.parse(replyJson);
  } catch {
    call.reject('bad answer from the bridge');
    return;
  }
  if (hasOwn(reply, 'err')) call.reject(reply.err);
  else if (hasOwn(reply, 'raw')) {
    // bytes, alone or as the body beside the answer's fields
    takeResult(reply.raw).then((bytes) => call.resolve(hasOwn(reply, 'ok') ? { ...reply.ok, body: bytes } : bytes),
      (e) => call.reject(String(e?.message || e)));
  } else call.resolve(reply.ok);
}

function onEvent(name, payloadJson) {
  const set = eventListeners.get(name);
  if (!set || set.size === 0) return;
  let payload = null;
  try {
    payload = payloadJson === '' || payloadJson == null ? null : JSON.parse(payloadJson);
  } catch {
    return;
  }
  for (const entry of [...set]) {
    if (!set.has(entry)) continue;
    try {
      entry.handler(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

function bridge() {
  bridgePromise ??= loadModule(channelLoader, []).then((QWebChannel) => new Promise((resolve, reject) => {
    if (typeof QWebChannel !== 'function') {
      reject('the channel script did not load');
      return;
    }
    new QWebChannel(window.qt.webChannelTransport, (channel) => {
      const obj = channel.objects[BRIDGE_OBJECT];
      if (!obj) {
        reject('the bridge object is missing');
        return;
      }
      obj.answered.connect(onAnswer);
      obj.event.connect(onEvent);
      resolve(obj);
    });
  }));
  bridgePromise.catch(() => { bridgePromise = null; });
  return bridgePromise;
}

// One call: `send` gets the bridge object and the call's id.
async function callBridge(send) {
  const obj = await bridge();
  return new Promise((resolve, reject) => {
    const id = nextCallId++;
    pendingCalls.set(id, { resolve, reject });
    send(obj, id);
  });
}

/**
 * Calls a native command with its named arguments. A raw body (ArrayBuffer
 * or typed array) is held as it is, for the native side to take, with the
 * named arguments options.args beside it: the caller leaves it unchanged
 * until the call is answered. A result of bytes arrives as an ArrayBuffer.
 * In a plain browser MockHost answers.
 */
export function invokeCommand(command, args, options = {}) {
  if (!isApp) {
    return new Promise((resolve) => resolve(MockHost.invoke(command, args ?? {})));
  }
  const bytes = asBytes(args);
  let json;
  try {
    json = JSON.stringify(bytes ? { ...(options?.args || {}) } : (args ?? {}));
  } catch (e) {
    return Promise.reject(String(e?.message || e));
  }
  if (bytes) {
    return callBridge((obj, id) => invokeHeld(obj, id, command, bytes, json));
  }
  return callBridge((obj, id) => obj.invoke(id, command, json));
}

/**
 * Listens to a framework event of this window (inside the application only);
 * resolves with a function that removes exactly this listener.
 */
export async function listenEvent(name, handler) {
  const entry = { handler };
  let set = eventListeners.get(name);
  if (!set) eventListeners.set(name, (set = new Set()));
  set.add(entry);
  if (isApp) {
    try {
      await bridge();
    } catch (e) {
      set.delete(entry);
      throw e;
    }
  }
  return () => { set.delete(entry); };
}

/** Each "host-event" payload goes to the handler; resolves with its unsubscribe function. */
export async function onHostEvent(handler) {
  if (isApp) return listenEvent('host-event', handler);
  const listener = (e) => handler(e.detail);
  window.addEventListener('vxr-host-event', listener);
  return () => window.removeEventListener('vxr-host-event', listener);
}

const call = (command, args) => invokeCommand(command, args);

export const HostBridge = Object.freeze({
  getConfig: () => call('get_config'),
  setConfig: (patch) => call('set_config', { patch }),
  setPassword: (password) => call('set_password', { password }),
  getStatus: () => call('get_status'),
  getSession: (session) => call('get_session', { session }),
  accept: (session, perm) => call('accept', { session, perm }),
  reject: (session) => call('reject', { session }),
  end: (session) => call('end', { session }),
  setPermission: (session, name, value, confirmed) => call('set_permission', { session, name, value, confirmed }),
  sendChat: (session, text) => call('send_chat', { session, text }),
  viewerIdentity: () => call('viewer_identity'),
  openViewer: (target, password, quality, message) =>
    call('open_viewer', { target, password: password ?? null, quality: quality ?? null, message: message ?? null }),
  setAutostart: (enabled) => call('set_autostart', { enabled }),
  secretGet: (name) => call('secret_get', { name }),
  secretSet: (name, value) => call('secret_set', { name, value }),
  secretDel: (name) => call('secret_del', { name }),
  debugLog: (msg) => call('debug_log', { msg }),
  takeViewerPassword: () => call('take_viewer_password'),
  takeViewerMessage: () => call('take_viewer_message'),
  disableInputGuard: (session) => call('disable_input_guard', { session }),
  cancelTransfer: (session, id) => call('cancel_transfer', { session, id }),
  answerFileRequest: (session, id, allow) => call('answer_file_request', { session, id, allow }),
  osPermissions: () => call('os_permissions'),
  openOsSettings: (kind) => call('open_os_settings', { kind }),
  clipRead: () => call('clip_read'),
  clipWrite: (text) => call('clip_write', { text }),
  mockIncoming: (fromId, fromName) => call('mock_incoming', { fromId, fromName }),
  saveViewerId: (id) => call('save_viewer_id', { id }),
});

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// ---- window functions ----

const windowOp = (op, args) => invokeCommand(WINDOW_OPS[op], args);

export function closeWindow() {
  if (isApp) {
    windowOp('close').catch(() => {});
    return;
  }
  if (window.opener) window.close();
  else window.location.href = './';
}

export function setWindowTitle(title) {
  document.title = String(title);
  if (isApp) windowOp('setTitle', { title: String(title) }).catch(() => {});
}

export function setWindowSize(width, height) {
  if (isApp) windowOp('setSize', { width, height }).catch(() => {});
}

/**
 * Whether this window is the one in front with the focus. Inside the
 * application the shell answers: the engine leaves a page its document focus
 * while another window is in front.
 */
export async function windowHasFocus() {
  if (isApp) {
    try {
      return (await windowOp('isActive')) === true;
    } catch {
      // no answer from the shell: the document's own view
    }
  }
  return document.hasFocus();
}

export async function toggleFullscreen() {
  if (isApp) {
    const next = !(await windowOp('isFullscreen'));
    await windowOp('setFullscreen', { fullscreen: next });
    return next;
  }
  if (document.fullscreenElement) {
    await document.exitFullscreen();
    return false;
  }
  await document.documentElement.requestFullscreen();
  return true;
}

// ---- language ----

function storedChoice() {
  try {
    return storage()?.getItem(LANG_KEY) ?? null;
  } catch {
    return null;
  }
}

function browserLanguages() {
  if (typeof navigator === 'undefined') return [];
  if (Array.isArray(navigator.languages) && navigator.languages.length) return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}

/** The language for a stored choice (null = automatic). */
export function resolveLanguage(choice, preferred = browserLanguages()) {
  if (LANGUAGES.includes(choice)) return choice;
  for (const l of preferred) {
    const code = String(l).toLowerCase().split('-')[0];
    if (LANGUAGES.includes(code)) return code;
  }
  return 'en';
}

let language = resolveLanguage(storedChoice());

export function currentLanguage() {
  return language;
}

export function languageChoice() {
  return storedChoice() ?? 'auto';
}

export function setLanguage(choice) {
  try {
    if (choice === 'auto') storage()?.removeItem(LANG_KEY);
    else storage()?.setItem(LANG_KEY, choice);
  } catch {
    // the language still changes for this page
  }
  language = resolveLanguage(choice === 'auto' ? null : choice);
  applyTexts();
}

if (typeof window !== 'undefined') {
  window.addEventListener('storage', (e) => {
    if (e.key !== LANG_KEY && e.key !== null) return;
    language = resolveLanguage(e.key === null ? null : e.newValue);
    applyTexts();
  });
}

// ---- texts ----

/** Lookup over any set of tables: the language's text, else English, else the key; placeholders filled in one pass. */
export function translateWith(tables, lang, key, params = {}) {
  const k = String(key);
  let text;
  if (hasOwn(tables[lang], k)) text = tables[lang][k];
  else if (hasOwn(tables.en, k)) text = tables.en[k];
  else text = k;
  const p = params ?? {};
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) => (hasOwn(p, name) ? String(p[name]) : m));
}

export function tr(key, params = {}) {
  return translateWith(TEXTS, language, key, params);
}

export function applyTexts(root = document) {
  if (typeof document === 'undefined') return;
  document.documentElement.lang = language;
  const scope = root ?? document;
  for (const node of scope.querySelectorAll('[data-i18n]')) node.textContent = tr(node.dataset.i18n);
  for (const node of scope.querySelectorAll('[data-i18n-placeholder]')) node.placeholder = tr(node.dataset.i18nPlaceholder);
  for (const node of scope.querySelectorAll('[data-i18n-title]')) node.title = tr(node.dataset.i18nTitle);
  for (const node of scope.querySelectorAll('[data-i18n-aria]')) node.setAttribute('aria-label', tr(node.dataset.i18nAria));
  window.dispatchEvent(new Event('vxr-lang'));
}

export function errorText(error) {
  let text = '';
  if (typeof error === 'string') text = error;
  else if (error !== null && typeof error === 'object' && typeof error.message === 'string') text = error.message;
  return text.startsWith('err.') ? tr(text) : tr('err.unknown');
}

// ---- targets ----

export function formatId(text) {
  const digits = String(text ?? '').replace(/[^0-9]/g, '');
  return digits.replace(/([0-9]{3})(?=[0-9])/g, '$1 ').trim();
}

export function normalizeId(text) {
  const s = String(text ?? '').replace(/[\s-]/g, '');
  return /^[0-9]{9}$/.test(s) ? s : null;
}

export function parseTarget(text) {
  const id = normalizeId(text);
  if (id) return id;
  let s = String(text ?? '').trim().toLowerCase();
  if (!s.endsWith('@qv') && /^[0-9\s-]*$/.test(s)) return null;
  if (s.endsWith('@qv')) s = s.slice(0, -3);
  return ALIAS_PATTERN.test(s) ? `${s}@qv` : null;
}

export function displayTarget(target) {
  return typeof target === 'string' && /^[0-9]{9}$/.test(target) ? formatId(target) : target;
}

// ---- elements ----

export function qs(selector, root = document) {
  return (root ?? document).querySelector(selector);
}

export function el(tag, properties = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(properties ?? {})) node[k] = v;
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

/**
 * Makes a clickable element that is no button (a list's tile) take the focus
 * and answer Enter and Space as a click does; keys on the controls inside it
 * stay theirs.
 */
export function actionable(node, action) {
  node.tabIndex = 0;
  if (!node.hasAttribute('role')) node.setAttribute('role', 'button');
  node.addEventListener('keydown', (e) => {
    if (e.target !== node || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    action(e);
  });
  node.addEventListener('click', action);
  return node;
}

/**
 * Escape presses the cancel button of the open editor or dialog: an element
 * marked data-escape, its value the selector of its cancel button inside
 * it. The one that holds the focus wins, else the last one shown.
 */
export function escapeCancels() {
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    const open = [...document.querySelectorAll('[data-escape]')].filter((n) => n.getClientRects().length > 0);
    const own = e.target instanceof Element ? e.target.closest('[data-escape]') : null;
    const box = own && open.includes(own) ? own : open.at(-1);
    const cancel = box?.querySelector(box.dataset.escape);
    if (!cancel || cancel.disabled || cancel.getClientRects().length === 0) return;
    e.preventDefault();
    cancel.click();
  });
}

let toastTimer = null;
let toastUntil = 0;

export function toast(text) {
  const box = typeof document === 'undefined' ? null : document.getElementById('toast');
  if (!box) return;
  // the same notice again only stays longer (a host may repeat one without end)
  const line = String(text);
  if (box.textContent !== line) box.textContent = line;
  box.classList.add('show');
  toastUntil = performance.now() + TOAST_MS;
  // one timer, moved on when it fires early: a notice shown a thousand
  // times does not set a thousand timers
  const hide = () => {
    const left = toastUntil - performance.now();
    if (left > 0) {
      toastTimer = setTimeout(hide, left);
      return;
    }
    toastTimer = null;
    box.classList.remove('show');
  };
  if (toastTimer === null) toastTimer = setTimeout(hide, TOAST_MS);
}

// Inside the application the engine sends a page no blur or focus when
// another window comes to the front; the shell's "window-active" event is
// turned into them, so what pages do on blur (release held keys) and on
// focus (send the clipboard) happens when the user switches windows.
if (isApp) {
  listenEvent('window-active', (payload) => {
    window.dispatchEvent(new Event(payload?.active ? 'focus' : 'blur'));
  }).catch(() => {});
}

// A window the window manager minimised stays "visible" to its page; the
// shell's "window-minimized" event comes as a "vxr-minimized" event on the
// window (detail: whether it is minimised now).
if (isApp) {
  listenEvent('window-minimized', (payload) => {
    window.dispatchEvent(new CustomEvent('vxr-minimized', { detail: payload?.minimized === true }));
  }).catch(() => {});
}

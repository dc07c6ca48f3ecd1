// The browser host: what answers the native commands when a page runs in a
// plain browser (development and the page tests), with its configuration in
// local storage. The application never reaches it.

// The primary signalling endpoint; the native configuration has the same default.
export const DEFAULT_SIGNAL_URL = 'wss://remote.vexlin.example/ws';

const CONFIG_KEY = 'vxr.dev.config';
const hasOwn = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);

const MOCK_CALLER_ID = '987654321';
const MOCK_CALLER_NAME = 'Anna (test)';

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function randomKey() {
  const b = new Uint8Array(32);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

function freshConfig() {
  return {
    device_id: null,
    name: 'Web',
    has_password: false,
    signal_url: DEFAULT_SIGNAL_URL,
    force_relay: false,
    scam_warning_seen: false,
    mock: true,
    autostart: false,
    autostart_available: false,
    allow_own_devices: true,
    allow_own_device_files: false,
    key: randomKey(),
  };
}

function readConfig() {
  const ls = storage();
  let cfg = null;
  try {
    cfg = JSON.parse(ls?.getItem(CONFIG_KEY) ?? 'null');
  } catch {
    cfg = null;
  }
  if (!cfg || typeof cfg !== 'object' || Array.isArray(cfg) || typeof cfg.key !== 'string' || cfg.key === '') {
    cfg = freshConfig();
    writeConfig(cfg);
  }
  return cfg;
}

function writeConfig(cfg) {
  try {
    storage()?.setItem(CONFIG_KEY, JSON.stringify(cfg));
  } catch {
    // a full or refused storage leaves the page's answer as it is
  }
}

function configView(cfg) {
  const { key: _key, ...view } = cfg;
  return view;
}

function emitLater(payload) {
  setTimeout(() => window.dispatchEvent(new CustomEvent('vxr-host-event', { detail: payload })), 0);
}

const mockSecrets = new Map();

function pageQuery() {
  try {
    return new URLSearchParams(window.location.search);
  } catch {
    return new URLSearchParams();
  }
}

const MOCK_ANSWERS = {
  get_config: () => configView(readConfig()),
  set_config: (args) => {
    const cfg = readConfig();
    const patch = args.patch && typeof args.patch === 'object' ? args.patch : {};
    Object.assign(cfg, patch);
    writeConfig(cfg);
    return configView(cfg);
  },
  set_password: (args) => {
    const pw = args.password;
    if (typeof pw === 'string' && pw.length > 0 && pw.length < 8) throw 'err.password_short';
    const cfg = readConfig();
    cfg.has_password = typeof pw === 'string' && pw.length > 0;
    writeConfig(cfg);
  },
  get_status: () => {
    const { device_id } = readConfig();
    return device_id ? { state: 'online', id: device_id } : { state: 'connecting' };
  },
  get_session: (args) => {
    const q = pageQuery();
    return {
      session: args.session,
      from_id: q.get('from_id') || MOCK_CALLER_ID,
      from_name: q.get('from_name') || MOCK_CALLER_NAME,
      from_alias: null,
      alias_changed_recently: false,
      message: q.get('message') || null,
      via_invite: q.get('invite')
        ? { created_at: Math.floor(Date.now() / 1000) - 600, session_limit_secs: 3600, input: false, clipboard: true, note: 'Pomoc z drukarką' }
        : null,
      active: false,
      perm: null,
      access: null,
    };
  },
  accept: (args) => {
    const cfg = readConfig();
    cfg.scam_warning_seen = true;
    writeConfig(cfg);
    emitLater({ type: 'session_started', session: args.session, from_name: MOCK_CALLER_NAME });
  },
  reject: (args) => emitLater({ type: 'session_ended', session: args.session, reason: 'rejected' }),
  end: (args) => emitLater({ type: 'session_ended', session: args.session, reason: 'closed' }),
  send_chat: (args) => {
    const { session, text } = args;
    setTimeout(() => emitLater({ type: 'chat', session, text: `Odebrano: ${text}` }), 600);
  },
  save_viewer_id: (args) => {
    const cfg = readConfig();
    cfg.device_id = args.id;
    writeConfig(cfg);
  },
  viewer_identity: () => {
    const cfg = readConfig();
    return { id: cfg.device_id, key: cfg.key, name: cfg.name, signal_url: cfg.signal_url, force_relay: cfg.force_relay };
  },
  open_viewer: (args) => {
    let url = `viewer.html?target=${encodeURIComponent(String(args.target ?? ''))}`;
    if (args.quality != null && args.quality !== '') url += `&q=${encodeURIComponent(String(args.quality))}`;
    window.open(url, '_blank');
  },
  secret_get: (args) => (mockSecrets.has(args.name) ? mockSecrets.get(args.name) : null),
  secret_set: (args) => { mockSecrets.set(args.name, args.value); },
  secret_del: (args) => { mockSecrets.delete(args.name); },
  debug_log: (args) => console.debug(args.msg),
  take_viewer_password: () => null,
  take_viewer_message: () => null,
  os_permissions: () => ({ screen_recording: false, accessibility: true }),
  clip_read: async () => {
    try {
      if (!navigator.clipboard?.readText) return null;
      return await navigator.clipboard.readText();
    } catch {
      return null;
    }
  },
  clip_write: async (args) => {
    try {
      await navigator.clipboard?.writeText(args.text);
    } catch {
      // refused: nothing to report
    }
  },
  mock_incoming: (args) => {
    const url = `accept.html?session=dev-${Date.now()}&from_id=${encodeURIComponent(String(args.fromId ?? ''))}` +
      `&from_name=${encodeURIComponent(String(args.fromName ?? ''))}`;
    window.open(url, '_blank', 'popup,width=440,height=600');
  },
};

/** The substitute of the native side in a plain browser. */
export const MockHost = Object.freeze({
  callerId: MOCK_CALLER_ID,
  callerName: MOCK_CALLER_NAME,
  /** Answers one command: a value (or promise of one), or throws the failure text. */
  invoke(command, args = {}) {
    // A test may script the answers (plain browser only: the application
    // never reaches MockHost).
    const script = typeof window === 'undefined' ? undefined : window.vxrMockScript;
    if (script && hasOwn(script, command)) return script[command](args ?? {});
    const answer = hasOwn(MOCK_ANSWERS, command) ? MOCK_ANSWERS[command] : null;
    return answer ? answer(args ?? {}) : undefined;
  },
});

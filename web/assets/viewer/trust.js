// Host pins, alias pins, offer signing and the password exchange: in a plain
// browser on the page's crypto module and local storage, in the application
// on its native commands.
import { invokeCommand } from '../ui.js';
import { errorMessage } from './common.js';

let cryptoLoading = null;
/** The page's crypto module, loaded once; a failed load is tried again next time. */
function cryptoLib() {
  cryptoLoading ??= import('../crypto.js').catch((e) => {
    cryptoLoading = null;
    throw e;
  });
  return cryptoLoading;
}

function readStored(name) {
  try {
    const v = JSON.parse(localStorage.getItem(name));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

function writeStored(name, key, value) {
  try {
    const o = readStored(name);
    o[key] = value;
    localStorage.setItem(name, JSON.stringify(o));
  } catch {
    // storage refused: the pin lasts as long as nothing
  }
}

/** Host pins, alias pins, offer signing and the password exchange in a plain browser. */
export function browserTrust() {
  let seed = null;
  const viewerKey = async () => {
    if (seed) return seed;
    const lib = await cryptoLib();
    try {
      const text = localStorage.getItem('vxr.viewerKey');
      if (text) {
        const bytes = lib.b64urlDecode(text);
        if (bytes.length === 32) seed = bytes;
      }
    } catch {
      // unreadable: a new key
    }
    if (!seed) {
      seed = crypto.getRandomValues(new Uint8Array(32));
      try { localStorage.setItem('vxr.viewerKey', lib.b64urlEncode(seed)); } catch { /* kept in memory */ }
    }
    return seed;
  };
  return {
    async viewerPub() {
      const lib = await cryptoLib();
      return lib.publicKeyText(await viewerKey());
    },
    async signOffer(session, sdp) {
      const lib = await cryptoLib();
      return lib.signSdp(await viewerKey(), session, 'viewer', sdp);
    },
    async verify({ target, session, answer, sig, serverPub }) {
      const lib = await cryptoLib();
      const pinned = typeof readStored('vxr.hostKeys')[target] === 'string' ? readStored('vxr.hostKeys')[target] : null;
      if (pinned && serverPub && pinned !== serverPub) return { result: 'key_changed', key: serverPub };
      const key = pinned ?? serverPub;
      if (!key) return { result: 'legacy' };
      if (!lib.checkSdp(key, session, 'host', sig ?? null, answer)) return { result: 'bad_signature' };
      if (!pinned) writeStored('vxr.hostKeys', target, serverPub);
      return { result: 'ok', first: !pinned };
    },
    async repin(target, key) { writeStored('vxr.hostKeys', target, key); },
    async aliasCheck(alias, id) {
      const pinned = readStored('vxr.hostAliases')[alias];
      if (pinned === id) return 'same';
      if (typeof pinned === 'string') return 'changed';
      writeStored('vxr.hostAliases', alias, id);
      return 'first';
    },
    async aliasPin(alias, id) { writeStored('vxr.hostAliases', alias, id); },
    async pakeRespond({ session, password, host, fpOffer, fpAnswer }) {
      let lib;
      try {
        lib = await cryptoLib();
      } catch (e) {
        throw new Error(`pake_unsupported: ${errorMessage(e)}`);
      }
      return JSON.parse(await lib.pake_respond(session, password, JSON.stringify(host), fpOffer, fpAnswer));
    },
    async pakeConfirmed(session, confirm) {
      const lib = await cryptoLib();
      return lib.pake_confirmed(session, confirm);
    },
  };
}

/** The same operations on the application's native commands. */
export function appTrust() {
  const call = (command, args) => invokeCommand(command, args);
  return {
    viewerPub: () => call('viewer_pub'),
    signOffer: (session, sdp) => call('sign_offer', { session, sdp }),
    verify: ({ target, session, answer, sig, serverPub }) =>
      call('host_verify', { target, session, answer, sig: sig ?? null, serverPub: serverPub ?? null }),
    repin: (target, key) => call('host_repin', { target, key }),
    aliasCheck: (alias, id) => call('alias_check', { alias, id }),
    aliasPin: (alias, id) => call('alias_pin', { alias, id }),
    pakeRespond: (args) => call('pake_respond', args),
    pakeConfirmed: (session, confirm) => call('pake_confirmed', { session, confirm }),
  };
}

// The fingerprint list of an SDP, as the attestation writes it.
export function sdpFingerprints(sdp) {
  const seen = new Set();
  for (const raw of String(sdp ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    if (!line.startsWith('a=fingerprint:')) continue;
    const rest = line.slice('a=fingerprint:'.length).trim();
    const gap = rest.indexOf(' ');
    if (gap < 0) continue;
    seen.add(`${rest.slice(0, gap).toLowerCase()} ${rest.slice(gap + 1).trim().toUpperCase()}`);
  }
  return [...seen].sort().join(',');
}

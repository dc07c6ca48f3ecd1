// The account of one page (its token, its keys while unlocked) and the
// address book read and written with them; the account side of remembering
// a viewer password.
import { randomBytes } from '@noble/hashes/utils.js';
import { HostBridge, isApp } from '../ui.js';
import { PRIMARY_API_BASE, storedApiChoice } from './http.js';
import {
  b64urlDecode, b64urlEncode, deriveKeys, newKdf, openEntrySecret, sealEntrySecret, unwrapVaultKey, wrapVaultKey,
} from './vault.js';
import { ACCOUNT_SECRET, AccountApi, ApiError, TRUSTED_SECRET, normalizeEmail } from './account_api.js';
import { MemoryAccountApi } from './memory_api.js';

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function keychainStore(name) {
  return {
    get: () => HostBridge.secretGet(name),
    set: (value) => HostBridge.secretSet(name, value),
    del: () => HostBridge.secretDel(name),
  };
}

async function readJsonSecret(store) {
  try {
    const text = await store.get();
    if (typeof text !== 'string' || !text) return null;
    const value = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function wipe(bytes) {
  if (bytes instanceof Uint8Array) bytes.fill(0);
}

/** Sort key of an address-book entry: its alias, or its device ID. */
function entryDisplayKey(e) {
  return e.alias || e.device_id || '';
}

/** The account of one page: its token, its keys while unlocked, and the requests made with them. */
export class AccountSession {
  constructor(api, { store = keychainStore(ACCOUNT_SECRET), trustedStore = keychainStore(TRUSTED_SECRET) } = {}) {
    this.api = api;
    this.store = store;
    this.trustedStore = trustedStore;
    this.s = null;
    this.authKey = null;
    this.dataKey = null;
    this.user = null;
    this.deviceName = '';
    this.deviceId = null;
  }

  get signedIn() { return this.s !== null; }

  get email() { return this.s?.email ?? ''; }

  get token() {
    if (!this.s) throw new ApiError('err.session_expired');
    return this.s.token;
  }

  get unlocked() { return this.dataKey !== null && this.authKey !== null; }

  get key() {
    if (this.authKey === null) throw new ApiError('err.vault_locked');
    return this.authKey;
  }

  async restore() {
    const v = await readJsonSecret(this.store);
    if (!v || typeof v.token !== 'string' || !v.token) return;
    this.s = { token: v.token, email: typeof v.email === 'string' ? v.email : '' };
    if (typeof v.dataKey === 'string' && typeof v.authKey === 'string') {
      try {
        const key = b64urlDecode(v.dataKey);
        if (key.length === 32) {
          this.dataKey = key;
          this.authKey = v.authKey;
        }
      } catch {
        // a damaged stored key leaves the session locked
      }
    }
  }

  async persist() {
    if (!this.s) return;
    const value = { token: this.s.token, email: this.s.email };
    if (this.unlocked) {
      value.dataKey = b64urlEncode(this.dataKey);
      value.authKey = this.authKey;
    }
    await this.store.set(JSON.stringify(value));
  }

  forget() {
    this.s = null;
    this.user = null;
    this.authKey = null;
    wipe(this.dataKey);
    this.dataKey = null;
    Promise.resolve().then(() => this.store.del()).catch(() => {});
  }

  async call(operation) {
    try {
      return await operation(this.token);
    } catch (e) {
      if (e instanceof ApiError && e.code === 'err.session_expired') this.forget();
      throw e;
    }
  }

  async register(email, password) {
    const address = normalizeEmail(email);
    if (!EMAIL_PATTERN.test(address)) throw new ApiError('err.email');
    if (String(password ?? '').length < 10) throw new ApiError('err.password_weak');
    const kdf = newKdf();
    const { authKey, vaultKey: kek } = await deriveKeys(password, kdf);
    const vaultKey = randomBytes(32);
    let wrapped;
    try {
      wrapped = wrapVaultKey(kek, vaultKey);
    } finally {
      wipe(kek);
      wipe(vaultKey);
    }
    await this.api.register(address, authKey, kdf, wrapped);
    try {
      await this.login(address, password, '', false);
    } catch (e) {
      if (e instanceof ApiError && e.code === 'err.bad_credentials') throw new ApiError('err.register_login');
      throw e;
    }
  }

  async trustedTokens() {
    return (await readJsonSecret(this.trustedStore)) ?? {};
  }

  async writeTrusted(map) {
    try {
      await this.trustedStore.set(JSON.stringify(map));
    } catch {
      // without it the next sign-in asks for the code again
    }
  }

  async login(email, password, code = '', remember = true) {
    const address = normalizeEmail(email);
    if (!EMAIL_PATTERN.test(address)) throw new ApiError('err.email');
    const kdf = await this.api.prelogin(address);
    const { authKey, vaultKey: kek } = await deriveKeys(password, kdf);
    try {
      const trusted = await this.trustedTokens();
      const trustedToken = typeof trusted[address] === 'string' ? trusted[address] : '';
      const totp = String(code ?? '').trim();
      let answer;
      try {
        answer = await this.api.login(address, authKey, {
          totp,
          rememberDevice: Boolean(totp) && remember,
          deviceName: this.deviceName,
          deviceId: this.deviceId,
          trustedToken,
        });
      } catch (e) {
        if (e instanceof ApiError && e.code === 'totp_required' && trustedToken) {
          delete trusted[address];
          await this.writeTrusted(trusted);
        }
        throw e;
      }
      if (typeof answer.trusted_device_token === 'string' && answer.trusted_device_token) {
        await this.writeTrusted({ ...(await this.trustedTokens()), [address]: answer.trusted_device_token });
      }
      this.s = { token: answer.token, email: address };
      this.user = answer.account;
      this.authKey = authKey;
      wipe(this.dataKey);
      this.dataKey = null;
      let failure = null;
      try {
        this.dataKey = unwrapVaultKey(kek, answer.account.vault_key_wrapped);
      } catch {
        failure = new ApiError('err.vault');
      }
      await this.persist();
      if (failure) throw failure;
    } finally {
      wipe(kek);
    }
  }

  async unlock(password) {
    const user = await this.call((t) => this.api.account(t));
    const { authKey, vaultKey: kek } = await deriveKeys(password, user.kdf);
    let key;
    try {
      key = unwrapVaultKey(kek, user.vault_key_wrapped);
    } catch {
      throw new ApiError('err.vault');
    } finally {
      wipe(kek);
    }
    wipe(this.dataKey);
    this.dataKey = key;
    this.authKey = authKey;
    this.user = user;
    try {
      await this.persist();
    } catch {
      throw new ApiError('err.vault');
    }
  }

  async refresh() {
    if (!this.signedIn) return null;
    this.user = await this.call((t) => this.api.account(t));
    return this.user;
  }

  async logout() {
    if (this.signedIn) await this.api.logout(this.s.token).catch(() => {});
    this.forget();
  }

  // ---- address book ----

  async book() {
    const list = await this.call((t) => this.api.entries(t));
    const out = list.map((e) => {
      const entry = {
        id: e.id,
        version: e.version,
        device_id: e.device_id,
        alias: typeof e.alias === 'string' ? e.alias : '',
        tags: Array.isArray(e.tags) ? e.tags.filter((x) => typeof x === 'string') : [],
        notes: typeof e.notes === 'string' ? e.notes : '',
        blob: typeof e.vault_blob === 'string' ? e.vault_blob : null,
      };
      if (entry.blob && this.dataKey) {
        try {
          const secret = openEntrySecret(this.dataKey, entry.device_id, entry.blob);
          if (typeof secret.password === 'string') entry.password = secret.password;
          if (typeof secret.quality === 'string') entry.quality = secret.quality;
        } catch {
          entry.broken = true;
        }
      }
      return entry;
    });
    return out.sort((a, b) => entryDisplayKey(a).localeCompare(entryDisplayKey(b)));
  }

  async saveEntry(entry, keepBlob = false) {
    let blob = null;
    if (keepBlob) {
      blob = entry.blob ?? null;
    } else if (entry.password || entry.quality) {
      if (!this.dataKey) throw new ApiError('err.vault_locked');
      const secret = {};
      if (entry.password) secret.password = entry.password;
      if (entry.quality) secret.quality = entry.quality;
      blob = sealEntrySecret(this.dataKey, entry.device_id, secret);
    }
    const body = {
      device_id: entry.device_id, alias: entry.alias ?? '', tags: entry.tags ?? [], notes: entry.notes ?? '', vault_blob: blob,
    };
    if (entry.id && entry.version !== undefined && entry.version !== null) {
      return this.call((t) => this.api.updateEntry(t, entry.id, entry.version, body));
    }
    return this.call((t) => this.api.createEntry(t, body));
  }

  async deleteEntry(id) {
    return this.call((t) => this.api.deleteEntry(t, id));
  }
}

/**
 * A signed-out account session over the service "vxr.api" names. The
 * in-page test service is for a plain browser only: inside the application
 * "memory" counts as unset.
 */
export function createAccountSession({ inApp = isApp } = {}) {
  const choice = storedApiChoice();
  if (choice === 'memory' && !inApp) return new AccountSession(new MemoryAccountApi());
  if (choice && choice !== 'memory') return new AccountSession(new AccountApi(choice));
  return new AccountSession(new AccountApi(PRIMARY_API_BASE));
}

/**
 * The account side of remembering a viewer password: for a 9-digit ID and an
 * unlocked stored session, the address-book entry of that computer gets the
 * new password (its quality kept), or a new entry is made. Any failure here
 * (locked, offline, a version conflict) leaves only the keychain copy.
 */
export async function rememberPasswordInBook(target, password, makeSession = createAccountSession) {
  if (!/^[0-9]{9}$/.test(String(target ?? ''))) return false;
  let session = null;
  try {
    session = makeSession();
    await session.restore();
    if (!session.signedIn || !session.unlocked) return false;
    const entry = (await session.book()).find((e) => e.device_id === target);
    if (entry) await session.saveEntry({ ...entry, password });
    else await session.saveEntry({ device_id: target, alias: '', tags: [], notes: '', password });
    return true;
  } catch {
    return false;
  } finally {
    // this session's copy of the vault key is not needed any more
    wipe(session?.dataKey);
  }
}

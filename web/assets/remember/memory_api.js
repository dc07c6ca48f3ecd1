// The in-page stand-in for the account service, for trying the pages in a
// plain browser. Its fixed code, secret and salt exist only here.
import { ApiError, normalizeEmail } from './account_api.js';
import { DEFAULT_KDF } from './vault.js';

const MEMORY_CODE = '482915';
const MEMORY_TOTP_SECRET = 'QMRN4TLXW6ZUVAKF';
const MEMORY_SALT = 'Tq3vXw8LpN2rKd6yHs0mBe';
const PRODUCT_NAME = 'Vexlin Remote';
const DAY_S = 86400;

const nowS = () => Math.floor(Date.now() / 1000);
const uuid = () => globalThis.crypto.randomUUID();
const clone = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const enc = encodeURIComponent;

export class MemoryAccountApi {
  constructor() {
    this.users = new Map();
    this.tokens = new Map();
    this.trusted = new Map();
  }

  user(token) {
    const email = this.tokens.get(token);
    const u = email ? this.users.get(email) : null;
    if (!u) throw new ApiError('err.session_expired');
    return u;
  }

  async prelogin(email) {
    const u = this.users.get(normalizeEmail(email));
    return clone(u ? u.account.kdf : { ...DEFAULT_KDF, salt: MEMORY_SALT });
  }

  async register(email, authKey, kdf, wrapped) {
    const key = normalizeEmail(email);
    if (this.users.has(key)) return;
    this.users.set(key, {
      authKey,
      account: { email: key, totp_enabled: false, kdf: clone(kdf), vault_key_wrapped: wrapped },
      devices: [],
      entries: new Map(),
    });
  }

  async login(email, authKey, options = {}) {
    const key = normalizeEmail(email);
    const u = this.users.get(key);
    if (!u || u.authKey !== authKey) throw new ApiError('err.bad_credentials');
    const extra = {};
    const t = options.trustedToken ? this.trusted.get(options.trustedToken) : null;
    if (u.account.totp_enabled && !(t && t.email === key)) {
      if (!options.totp) throw new ApiError('totp_required');
      if (options.totp !== MEMORY_CODE) throw new ApiError('err.totp');
      if (options.rememberDevice) {
        const token = `vxt_${uuid()}`;
        const now = nowS();
        const record = { id: uuid(), name: options.deviceName ?? '', created_at: now, last_used: now, expires_at: now + 30 * DAY_S };
        this.trusted.set(token, { email: key, record });
        extra.trusted_device_token = token;
        extra.trusted_device_expires_at = record.expires_at;
      }
    }
    const token = `vxs_${uuid()}`;
    this.tokens.set(token, key);
    return { token, account: clone(u.account), ...extra };
  }

  async trustedDevices(token) {
    const email = this.user(token).account.email;
    return [...this.trusted.values()].filter((t) => t.email === email).map((t) => clone(t.record));
  }

  async revokeTrusted(token, id) {
    const email = this.user(token).account.email;
    const hit = [...this.trusted.entries()].find(([, t]) => t.email === email && t.record.id === id);
    if (!hit) throw new ApiError('err.not_found');
    this.trusted.delete(hit[0]);
  }

  async logout(token) {
    this.tokens.delete(token);
  }

  async account(token) {
    return clone(this.user(token).account);
  }

  async totpSetup(token, authKey) {
    const u = this.user(token);
    if (u.authKey !== authKey) throw new ApiError('err.bad_credentials');
    const label = `${enc(PRODUCT_NAME)}:${enc(u.account.email)}`;
    return {
      secret: MEMORY_TOTP_SECRET,
      otpauth_uri: `otpauth://totp/${label}?secret=${MEMORY_TOTP_SECRET}&issuer=${enc(PRODUCT_NAME)}`,
    };
  }

  async totpEnable(token, code) {
    const u = this.user(token);
    if (code !== MEMORY_CODE) throw new ApiError('err.totp');
    u.account.totp_enabled = true;
  }

  async totpDisable(token, authKey, code) {
    const u = this.user(token);
    if (u.authKey !== authKey) throw new ApiError('err.bad_credentials');
    if (code !== MEMORY_CODE) throw new ApiError('err.totp');
    u.account.totp_enabled = false;
  }

  async devices(token) {
    return clone(this.user(token).devices);
  }

  async addDevice(token, deviceId) {
    const u = this.user(token);
    if (!u.devices.some((d) => d.id === deviceId)) u.devices.push({ id: deviceId, name: '', os: 'macos', online: true });
  }

  async removeDevice(token, deviceId) {
    const u = this.user(token);
    u.devices = u.devices.filter((d) => d.id !== deviceId);
  }

  async reclaimDevice(token, oldId, currentId) {
    const u = this.user(token);
    const old = u.devices.find((d) => d.id === oldId);
    if (!old) throw new ApiError('err.not_found');
    if (old.online) throw new ApiError('err.device_online');
    u.devices = u.devices.filter((d) => d.id !== currentId);
    old.online = true;
    return { id: oldId };
  }

  async entries(token) {
    return [...this.user(token).entries.values()].map(clone);
  }

  async createEntry(token, entry) {
    const u = this.user(token);
    const stored = { ...clone(entry), id: entry.id ?? uuid(), version: 1, deleted: false };
    u.entries.set(stored.id, stored);
    return clone(stored);
  }

  async updateEntry(token, id, version, entry) {
    const u = this.user(token);
    const old = u.entries.get(id);
    if (!old) throw new ApiError('err.not_found');
    if (old.version !== version) throw new ApiError('err.conflict');
    const { id: _id, ...body } = clone(entry);
    const stored = { ...old, ...body, id, version: old.version + 1 };
    u.entries.set(id, stored);
    return clone(stored);
  }

  async deleteEntry(token, id) {
    const u = this.user(token);
    if (!u.entries.delete(id)) throw new ApiError('err.not_found');
  }
}

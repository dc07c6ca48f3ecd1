// The account service's HTTP client: one request per method, the service's
// error codes turned into text keys, and the fallback service when the
// primary one cannot be reached.
import { PRIMARY_API_BASE, TransportError, apiRequest } from './http.js';

export const FALLBACK_API_BASE = 'https://fallback.vexlin.example/remote/api';
export const ACCOUNT_SECRET = 'account';
export const TRUSTED_SECRET = 'trusted';

/** An account error; its code (also its message) is a text key, or the bare "totp_required". */
export class ApiError extends Error {
  constructor(code) {
    super(code);
    this.name = 'ApiError';
    this.code = code;
  }
}

const SERVICE_ERRORS = Object.freeze({
  invalid_credentials: 'err.bad_credentials',
  totp_required: 'totp_required',
  invalid_totp: 'err.totp',
  account_blocked: 'err.account_blocked',
  email_not_verified: 'err.email_not_verified',
  invalid_device_proof: 'err.device_proof',
  rate_limited: 'err.rate_limited',
  version_conflict: 'err.conflict',
  precondition_required: 'err.conflict',
  conflict: 'err.conflict',
  device_online: 'err.device_online',
  not_found: 'err.not_found',
  unauthorized: 'err.session_expired',
  invalid_token: 'err.session_expired',
  bad_request: 'err.unknown',
});

function trimBase(base) {
  return String(base).replace(/\/+$/, '');
}

const enc = encodeURIComponent;

function requireObject(value, what) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error(`the account service answered ${what} without the expected JSON`);
  }
  return value;
}

function requireArray(value, member) {
  const list = requireObject(value, member)[member];
  if (!Array.isArray(list)) throw new Error(`the account service answered without ${member}`);
  return list;
}

/** The HTTP client of the account service; one request per method. */
export class AccountApi {
  constructor(base = PRIMARY_API_BASE, { primary = PRIMARY_API_BASE, fallback = FALLBACK_API_BASE } = {}) {
    this.base = trimBase(base);
    this.primary = trimBase(primary);
    this.fallback = trimBase(fallback);
  }

  async request(method, path, { body, token, headers = {} } = {}) {
    const h = {};
    if (body !== undefined) h['content-type'] = 'application/json';
    if (token) h.authorization = `Bearer ${token}`;
    Object.assign(h, headers);
    const text = body === undefined ? null : JSON.stringify(body);
    let answer;
    try {
      answer = await apiRequest(method, this.base + path, { body: text, headers: h });
    } catch (e) {
      if (!(e instanceof TransportError)) throw e;
      if (this.base !== this.primary) throw new ApiError('err.network');
      try {
        answer = await apiRequest(method, this.fallback + path, { body: text, headers: h });
      } catch (e2) {
        if (e2 instanceof TransportError) throw new ApiError('err.network');
        throw e2;
      }
    }
    if (answer.status === 204) return null;
    let parsed = null;
    let parses = false;
    try {
      parsed = JSON.parse(answer.body);
      parses = true;
    } catch {
      parsed = null;
    }
    if (answer.status >= 200 && answer.status < 300) return parsed;
    const code = parses && typeof parsed?.error === 'string' ? parsed.error : '';
    const mapped = Object.hasOwn(SERVICE_ERRORS, code) ? SERVICE_ERRORS[code] : null;
    if (mapped) throw new ApiError(mapped);
    if (!parses && (answer.status === 404 || answer.status >= 500)) throw new ApiError('err.api_unavailable');
    throw new ApiError('err.unknown');
  }

  async prelogin(email) {
    return requireObject(await this.request('POST', '/auth/prelogin', { body: { email } }), 'prelogin').kdf;
  }

  async register(email, authKey, kdf, wrapped) {
    await this.request('POST', '/auth/register', { body: { email, auth_key: authKey, kdf, vault_key_wrapped: wrapped } });
  }

  async login(email, authKey, options = {}) {
    const body = { email, auth_key: authKey };
    if (options.totp) body.totp = options.totp;
    if (options.deviceName) body.device_name = options.deviceName;
    if (options.deviceId) body.device_id = options.deviceId;
    if (options.rememberDevice) body.remember_device = true;
    if (options.trustedToken) body.trusted_device_token = options.trustedToken;
    const r = requireObject(await this.request('POST', '/auth/login', { body }), 'login');
    if (typeof r.token !== 'string' || !r.token) throw new Error('the account service answered login without a token');
    requireObject(r.account, 'login');
    return r;
  }

  async trustedDevices(token) {
    return requireArray(await this.request('GET', '/account/trusted-devices', { token }), 'trusted_devices');
  }

  async revokeTrusted(token, id) {
    await this.request('DELETE', `/account/trusted-devices/${enc(id)}`, { token });
  }

  async logout(token) {
    try {
      await this.request('POST', '/auth/logout', { token });
    } catch {
      // the session is forgotten here either way
    }
  }

  async account(token) {
    return requireObject(await this.request('GET', '/account', { token }), 'account');
  }

  async totpSetup(token, authKey) {
    return requireObject(await this.request('POST', '/account/2fa/setup', { token, body: { auth_key: authKey } }), '2fa setup');
  }

  async totpEnable(token, code) {
    await this.request('POST', '/account/2fa/enable', { token, body: { code } });
  }

  async totpDisable(token, authKey, code) {
    await this.request('POST', '/account/2fa/disable', { token, body: { auth_key: authKey, totp: code } });
  }

  async devices(token) {
    return requireArray(await this.request('GET', '/devices', { token }), 'devices');
  }

  async addDevice(token, deviceId, deviceKey) {
    await this.request('POST', '/devices', { token, body: { device_id: deviceId, device_key: deviceKey } });
  }

  async removeDevice(token, deviceId) {
    await this.request('DELETE', `/devices/${enc(deviceId)}`, { token });
  }

  async reclaimDevice(token, oldId, currentId, deviceKey) {
    return this.request('POST', `/devices/${enc(oldId)}/reclaim`, { token, body: { temp_id: currentId, device_key: deviceKey } });
  }

  async entries(token) {
    return requireArray(await this.request('GET', '/addressbook', { token }), 'entries').filter((e) => e?.deleted !== true);
  }

  async createEntry(token, entry) {
    return this.request('POST', '/addressbook', { token, body: entry });
  }

  async updateEntry(token, id, version, entry) {
    const { id: _id, ...body } = entry;
    return this.request('PUT', `/addressbook/${enc(id)}`, { token, body, headers: { 'if-match': `"${version}"` } });
  }

  async deleteEntry(token, id) {
    await this.request('DELETE', `/addressbook/${enc(id)}`, { token });
  }
}

export function normalizeEmail(text) {
  return String(text ?? '').trim().toLowerCase();
}

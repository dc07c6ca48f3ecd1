// A loopback account service for the page and application tests: every
// request the pages send, with users, tokens, trusted devices, devices and
// an address book kept in memory, real TOTP codes (RFC 6238: SHA-1, 30 s,
// 6 digits), a request log and scripted answers per route.
//
//   const svc = await startAccountService();      // svc.base = http://127.0.0.1:PORT/api
//   svc.script('POST /auth/login', { status: 500, body: '<html>' });  // next answer only
//   svc.count('GET /account');                     // requests seen on that route
import http from 'node:http';
import crypto from 'node:crypto';

const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

export function base32Decode(text) {
  const clean = String(text).replace(/[\s=]/g, '').toUpperCase();
  const out = [];
  let acc = 0;
  let bits = 0;
  for (const c of clean) {
    const v = B32.indexOf(c);
    if (v < 0) throw new Error(`not base32: ${c}`);
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push((acc >> bits) & 0xff);
    }
  }
  return Buffer.from(out);
}

function base32Encode(bytes) {
  let out = '';
  let acc = 0;
  let bits = 0;
  for (const b of bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += B32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += B32[(acc << (5 - bits)) & 31];
  return out;
}

/** The six-digit TOTP code of a base32 secret at a unix time (seconds). */
export function totpCode(secret, now = Date.now() / 1000) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(now / 30)));
  const mac = crypto.createHmac('sha1', base32Decode(secret)).update(counter).digest();
  const off = mac[mac.length - 1] & 0x0f;
  const value = (mac.readUInt32BE(off) & 0x7fffffff) % 1000000;
  return String(value).padStart(6, '0');
}

function codeValid(secret, code) {
  const now = Date.now() / 1000;
  return [-30, 0, 30].some((d) => totpCode(secret, now + d) === String(code ?? ''));
}

const unix = () => Math.floor(Date.now() / 1000);

export async function startAccountService({ prefix = '/api', host = '127.0.0.1' } = {}) {
  const users = new Map();
  const tokens = new Map();
  const trusted = new Map();
  const scripted = new Map();
  const requests = [];
  const presence = new Map();

  const defaultKdf = (email) => ({
    alg: 'argon2id', m: 65536, t: 3, p: 1,
    salt: crypto.createHash('sha256').update(`unknown:${email}`).digest().subarray(0, 16).toString('base64url'),
  });
  const err = (status, error) => ({ status, body: error === undefined ? undefined : { error } });
  const ok = (body) => ({ status: 200, body });
  const accountOf = (u) => ({ email: u.email, totp_enabled: u.totp_enabled, kdf: u.kdf, vault_key_wrapped: u.vault_key_wrapped });

  function bearer(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    const email = m ? tokens.get(m[1]) : undefined;
    return email ? users.get(email) : null;
  }

  function route(method, path, req, body) {
    const parts = path.split('/').filter(Boolean).map(decodeURIComponent);
    const key = `${method} /${parts.join('/')}`;
    const b = body ?? {};
    if (key === 'POST /auth/prelogin') {
      const u = users.get(String(b.email ?? ''));
      return ok({ kdf: u ? u.kdf : defaultKdf(b.email) });
    }
    if (key === 'POST /auth/register') {
      if (typeof b.email !== 'string' || typeof b.auth_key !== 'string' || !b.kdf || typeof b.vault_key_wrapped !== 'string') {
        return err(400, 'bad_request');
      }
      if (!users.has(b.email)) {
        users.set(b.email, {
          email: b.email, authKey: b.auth_key, kdf: b.kdf, vault_key_wrapped: b.vault_key_wrapped,
          totp_enabled: false, totpSecret: null, pendingSecret: null, devices: [], entries: new Map(),
        });
      }
      return ok({});
    }
    if (key === 'POST /auth/login') {
      const u = users.get(String(b.email ?? ''));
      if (!u || u.authKey !== b.auth_key) return err(401, 'invalid_credentials');
      let out = {};
      if (u.totp_enabled) {
        const t = b.trusted_device_token ? trusted.get(b.trusted_device_token) : null;
        if (!(t && t.email === u.email && t.record.expires_at > unix())) {
          if (!b.totp) return err(401, 'totp_required');
          if (!codeValid(u.totpSecret, b.totp)) return err(401, 'invalid_totp');
          if (b.remember_device === true) {
            const tt = `tdt_${crypto.randomUUID()}`;
            const record = {
              id: crypto.randomUUID(), name: b.device_name ?? '', device_id: b.device_id, os: 'web linux',
              last_used: unix(), expires_at: unix() + 30 * 86400,
            };
            trusted.set(tt, { email: u.email, record });
            out = { trusted_device_token: tt, trusted_device_expires_at: record.expires_at };
          }
        } else {
          t.record.last_used = unix();
        }
      }
      const token = `vxs_${crypto.randomUUID()}`;
      tokens.set(token, u.email);
      return ok({ token, account: accountOf(u), ...out });
    }
    if (key === 'POST /presence') {
      const targets = Array.isArray(b.targets) ? b.targets : [];
      return ok({
        results: targets.map((target) => ({
          target, online: presence.get(target) ?? null, last_seen: null, alias: null, merged_into: null,
        })),
      });
    }
    if (key === 'GET /aliases/check') return ok({ available: true });
    if (parts[0] === 'devices' && parts[2] === 'alias' && method === 'PUT') return ok({ alias: b.alias });

    const u = bearer(req);
    if (!u) return err(401, 'invalid_token');
    const token = /^Bearer (.+)$/.exec(req.headers.authorization)[1];
    if (key === 'POST /auth/logout') {
      tokens.delete(token);
      return { status: 204 };
    }
    if (key === 'GET /account') return ok(accountOf(u));
    if (key === 'GET /account/trusted-devices') {
      return ok({ trusted_devices: [...trusted.values()].filter((t) => t.email === u.email).map((t) => t.record) });
    }
    if (method === 'DELETE' && parts[0] === 'account' && parts[1] === 'trusted-devices' && parts.length === 3) {
      const hit = [...trusted.entries()].find(([, t]) => t.email === u.email && t.record.id === parts[2]);
      if (!hit) return err(404, 'not_found');
      trusted.delete(hit[0]);
      return { status: 204 };
    }
    if (key === 'POST /account/2fa/setup') {
      if (b.auth_key !== u.authKey) return err(401, 'invalid_credentials');
      u.pendingSecret = base32Encode(crypto.randomBytes(10));
      const label = `${encodeURIComponent('Vexlin Remote')}:${encodeURIComponent(u.email)}`;
      return ok({
        secret: u.pendingSecret,
        otpauth_uri: `otpauth://totp/${label}?secret=${u.pendingSecret}&issuer=${encodeURIComponent('Vexlin Remote')}`,
      });
    }
    if (key === 'POST /account/2fa/enable') {
      if (!u.pendingSecret || !codeValid(u.pendingSecret, b.code)) return err(400, 'invalid_totp');
      u.totpSecret = u.pendingSecret;
      u.pendingSecret = null;
      u.totp_enabled = true;
      return { status: 204 };
    }
    if (key === 'POST /account/2fa/disable') {
      if (b.auth_key !== u.authKey) return err(401, 'invalid_credentials');
      if (!u.totp_enabled || !codeValid(u.totpSecret, b.totp)) return err(400, 'invalid_totp');
      u.totp_enabled = false;
      u.totpSecret = null;
      for (const [k, t] of trusted) if (t.email === u.email) trusted.delete(k);
      return { status: 204 };
    }
    if (key === 'GET /devices') return ok({ devices: u.devices });
    if (key === 'POST /devices') {
      if (!/^[0-9]{9}$/.test(String(b.device_id)) || typeof b.device_key !== 'string' || !b.device_key) {
        return err(400, 'invalid_device_proof');
      }
      const d = u.devices.find((x) => x.id === b.device_id);
      if (d) { d.trusted_for_owner = true; d.device_key = b.device_key; } else {
        u.devices.push({ id: b.device_id, name: '', online: true, trusted_for_owner: true, device_key: b.device_key });
      }
      return ok({});
    }
    if (method === 'DELETE' && parts[0] === 'devices' && parts.length === 2) {
      const before = u.devices.length;
      u.devices = u.devices.filter((d) => d.id !== parts[1]);
      return before === u.devices.length ? err(404, 'not_found') : { status: 204 };
    }
    if (method === 'POST' && parts[0] === 'devices' && parts[2] === 'reclaim') {
      const old = u.devices.find((d) => d.id === parts[1]);
      if (!old) return err(404, 'not_found');
      if (old.online) return err(409, 'device_online');
      u.devices = u.devices.filter((d) => d.id !== b.temp_id);
      old.online = true;
      old.device_key = b.device_key;
      return ok({ id: old.id });
    }
    if (key === 'GET /addressbook') return ok({ entries: [...u.entries.values()] });
    if (key === 'POST /addressbook') {
      const e = {
        id: crypto.randomUUID(), version: 1, device_id: b.device_id, alias: b.alias, tags: b.tags, notes: b.notes,
        vault_blob: b.vault_blob ?? null, deleted: false,
      };
      u.entries.set(e.id, e);
      return ok(e);
    }
    if (parts[0] === 'addressbook' && parts.length === 2 && (method === 'PUT' || method === 'DELETE')) {
      const e = u.entries.get(parts[1]);
      if (!e || e.deleted) return err(404, 'not_found');
      if (method === 'DELETE') {
        e.deleted = true;
        e.version += 1;
        return { status: 204 };
      }
      const match = /^"(\d+)"$/.exec(req.headers['if-match'] ?? '');
      if (!match) return err(428, 'precondition_required');
      if (Number(match[1]) !== e.version) return err(409, 'version_conflict');
      Object.assign(e, {
        device_id: b.device_id, alias: b.alias, tags: b.tags, notes: b.notes, vault_blob: b.vault_blob ?? null,
        version: e.version + 1,
      });
      return ok(e);
    }
    return err(404, 'not_found');
  }

  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      const cors = {
        'access-control-allow-origin': '*',
        'access-control-allow-methods': 'GET, POST, PUT, DELETE',
        'access-control-allow-headers': 'content-type, authorization, if-match',
      };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, cors).end();
        return;
      }
      const url = new URL(req.url, 'http://x');
      let path = url.pathname;
      if (!path.startsWith(`${prefix}/`)) {
        res.writeHead(404).end();
        return;
      }
      path = path.slice(prefix.length);
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = null; }
      const routeKey = `${req.method} ${path}`;
      requests.push({ method: req.method, path, route: routeKey, query: Object.fromEntries(url.searchParams), headers: req.headers, body });
      const queue = scripted.get(routeKey);
      const answer = queue?.length ? queue.shift() : route(req.method, path, req, body);
      if (answer.hang) return;
      if (answer.destroy) { req.socket.destroy(); return; }
      const headers = { ...cors };
      let text = '';
      if (answer.body !== undefined) {
        if (typeof answer.body === 'string') { text = answer.body; headers['content-type'] = 'text/html'; } else {
          text = JSON.stringify(answer.body); headers['content-type'] = 'application/json';
        }
      }
      res.writeHead(answer.status ?? 200, headers).end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  const origin = `http://${host}:${server.address().port}`;

  return {
    origin,
    base: `${origin}${prefix}`,
    requests,
    users,
    presence,
    /** Answers the next request on the route (method and path after the prefix) with this answer instead. */
    script(routeKey, answer) {
      if (!scripted.has(routeKey)) scripted.set(routeKey, []);
      scripted.get(routeKey).push(answer);
    },
    count(routeKey) { return requests.filter((r) => r.route === routeKey).length; },
    last(routeKey) { return requests.filter((r) => r.route === routeKey).at(-1); },
    clearLog() { requests.length = 0; },
    reset() { users.clear(); tokens.clear(); trusted.clear(); scripted.clear(); presence.clear(); requests.length = 0; },
    totpFor(email) { return totpCode(users.get(email).totpSecret); },
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

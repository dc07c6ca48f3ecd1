// The page crypto module against the vectors shared with the native suite,
// and the viewer half of the password exchange on its own.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { argon2d, argon2i, argon2id } from '@noble/hashes/argon2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { ed25519 } from '@noble/curves/ed25519';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils.js';
import * as c from '../assets/crypto.js';
import * as spake2 from '../assets/spake2.js';

const v = JSON.parse(readFileSync(new URL('../../tests/vectors/crypto.json', import.meta.url), 'utf8'));

const fromLittleEndianHex = (h) => {
  const b = hexToBytes(h);
  let n = 0n;
  for (let i = b.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(b[i]);
  return n;
};

// The confirmation tag as the host computes it, written out independently.
const tag = (key, role, session) =>
  c.b64urlEncode(hmac(sha256, key, utf8ToBytes(`${v.labels.pake}|${role}|${session}`)));

describe('shared vectors', () => {
  test('fixed labels', () => {
    assert.equal(c.DTLS_LABEL, v.labels.dtls);
    assert.equal(c.PAKE_LABEL, v.labels.pake);
    assert.equal(c.VIEWER_ID_PREFIX, v.labels.viewer_prefix);
    assert.equal(c.HOST_ID_PREFIX, v.labels.host_prefix);
  });

  test('M and N are valid points of the prime-order group', () => {
    for (const [name, point] of [['M', spake2.M], ['N', spake2.N]]) {
      assert.equal(bytesToHex(point.toBytes()), v.elements[name]);
      assert.ok(!point.isSmallOrder() && point.isTorsionFree(), name);
    }
  });

  test('base64url', () => {
    for (const [hex, text] of v.base64url.valid) {
      assert.equal(c.b64urlEncode(hexToBytes(hex)), text);
      assert.equal(bytesToHex(c.b64urlDecode(text)), hex);
    }
    for (const text of v.base64url.invalid)
      assert.throws(() => c.b64urlDecode(text), /base64url: invalid encoding/, JSON.stringify(text));
  });

  test('fingerprint lists', () => {
    for (const f of v.fingerprints) assert.equal(c.fingerprints(f.sdp), f.expected, JSON.stringify(f.sdp));
  });

  test('attestations: same signatures, same verdicts', () => {
    const a = v.attestation;
    const seed = hexToBytes(a.seed);
    assert.equal(c.publicKeyText(seed), a.public_key);
    for (const s of a.signed) {
      const mine = c.signSdp(seed, s.session, s.role, s.sdp);
      assert.equal(JSON.stringify(mine), JSON.stringify(s.attestation));
      assert.equal(mine.sig.length, 86);
    }
    for (const k of a.checks)
      assert.equal(c.checkSdp(k.key, k.session, k.role, k.attestation, k.sdp), k.error === null, k.name);
  });

  test('password scalar reads the KDF output big-endian', () => {
    for (const w of v.password_scalar)
      assert.equal(spake2.passwordScalar(hexToBytes(w.password)), fromLittleEndianHex(w.w), w.password);
  });

  test('Argon2 of every variant and version', () => {
    const fns = { argon2d, argon2i, argon2id };
    for (const a of v.argon2) {
      const out = fns[a.alg](utf8ToBytes(a.password), c.b64urlDecode(a.salt),
        { t: a.i, m: a.m, p: a.p, dkLen: a.len, version: a.ver });
      assert.equal(bytesToHex(out), a.out, `${a.alg} v${a.ver} p${a.p}`);
    }
  });

  test('SPAKE2 messages, keys and confirmation tags', () => {
    for (const s of v.spake2) {
      const idA = utf8ToBytes(`${c.VIEWER_ID_PREFIX}|${s.viewer_list}`);
      const idB = utf8ToBytes(`${c.HOST_ID_PREFIX}|${s.host_list}`);
      const pw = hexToBytes(s.password);
      const a = spake2.start(spake2.SIDE_A, pw, idA, idB, fromLittleEndianHex(s.x));
      const b = spake2.start(spake2.SIDE_B, pw, idA, idB, fromLittleEndianHex(s.y));
      assert.equal(c.b64urlEncode(a.message), s.msg_a);
      assert.equal(c.b64urlEncode(b.message), s.msg_b);
      const ka = a.finish(b.message).key, kb = b.finish(a.message).key;
      assert.equal(bytesToHex(ka), s.key);
      assert.equal(bytesToHex(kb), s.key);
      assert.equal(tag(ka, 'viewer', s.session), s.viewer_confirm);
      assert.equal(tag(ka, 'host', s.session), s.host_confirm);
    }
  });

  test('pake_respond refuses bad offers with the host texts, in order', async () => {
    for (const r of v.respond_refusals) {
      await assert.rejects(
        c.pake_respond('sess', 'password', JSON.stringify(r.offer), 'sha-256 AA', 'sha-256 BB'),
        (e) => { assert.equal(e.message, r.error, r.name); return true; });
    }
  });
});

describe('viewer half of the password exchange', () => {
  const VL = 'sha-256 AA', HL = 'sha-256 BB';

  // A host side made of the SPAKE2 primitives and the stored hash bytes.
  function hostOffer(password) {
    const salt = utf8ToBytes('0123456789abcdef');
    const stored = argon2id(utf8ToBytes(password), salt, { t: 1, m: 8, p: 1, dkLen: 32 });
    const side = spake2.start(spake2.SIDE_B, stored,
      utf8ToBytes(`${c.VIEWER_ID_PREFIX}|${VL}`), utf8ToBytes(`${c.HOST_ID_PREFIX}|${HL}`));
    const offer = { alg: 'argon2id', i: 1, len: 32, m: 8, msg: c.b64urlEncode(side.message), p: 1,
      salt: c.b64urlEncode(salt), t: 'pake', ver: 19 };
    return { offerJson: JSON.stringify(offer), side };
  }

  async function respond(session, password, { vlist = VL, hlist = HL, hostPassword = password } = {}) {
    const { offerJson, side } = hostOffer(hostPassword);
    const text = await c.pake_respond(session, password, offerJson, vlist, hlist);
    const reply = JSON.parse(text);
    return { text, reply, key: side.finish(c.b64urlDecode(reply.msg)).key };
  }

  test('the reply has the wire form and proves the password', async () => {
    const { text, reply, key } = await respond('s1', 'hunter2');
    assert.match(text, /^\{"confirm":"[A-Za-z0-9_-]{43}","msg":"[A-Za-z0-9_-]{44}","t":"pake"\}$/);
    assert.equal(c.b64urlDecode(reply.msg)[0], 0x41);
    assert.equal(reply.confirm, tag(key, 'viewer', 's1'));
    assert.equal(c.pake_confirmed('s1', tag(key, 'host', 's1')), true);
    assert.equal(c.pake_confirmed('s1', tag(key, 'host', 's1')), false, 'an exchange confirms once');
  });

  test('pake_confirmed refuses anything but the host tag of that session', async () => {
    const cases = [
      ['viewer role', (k) => tag(k, 'viewer', 's1')],
      ['other session', (k) => tag(k, 'host', 's2')],
      ['padded', (k) => tag(k, 'host', 's1') + '='],
      ['31 bytes', (k) => c.b64urlEncode(c.b64urlDecode(tag(k, 'host', 's1')).subarray(0, 31))],
      ['not a text', () => 42],
    ];
    for (const [name, make] of cases) {
      const { key } = await respond('s1', 'pw');
      assert.equal(c.pake_confirmed('s1', make(key)), false, name);
    }
    assert.equal(c.pake_confirmed('never-answered', 'x'), false);
  });

  test('a second respond for a session replaces the first', async () => {
    const first = await respond('s3', 'pw');
    const second = await respond('s3', 'pw');
    assert.equal(c.pake_confirmed('s3', tag(first.key, 'host', 's3')), false);
    const third = await respond('s3', 'pw');
    assert.equal(c.pake_confirmed('s3', tag(third.key, 'host', 's3')), true);
    assert.notEqual(bytesToHex(first.key), bytesToHex(second.key));
  });

  test('a wrong password or other fingerprint lists give other keys', async () => {
    for (const [name, opts] of [
      ['wrong password', { hostPassword: 'hunter3' }],
      ['other viewer list', { vlist: 'sha-256 EE' }],
      ['other host list', { hlist: 'sha-256 EE' }],
    ]) {
      const { reply, key } = await respond('s1', 'hunter2', opts);
      assert.notEqual(reply.confirm, tag(key, 'viewer', 's1'), name);
    }
  });

  test('an offer that is not JSON is refused with a pake text', async () => {
    await assert.rejects(c.pake_respond('s', 'pw', '{', '', ''), /^Error: pake: /);
  });
});

describe('attestation checks', () => {
  test('sign and check agree; a changed session, role, SDP or object fails', () => {
    const seed = ed25519.utils.randomPrivateKey();
    const key = c.publicKeyText(seed);
    assert.equal(key.length, 43);
    const sdp = 'v=0\r\na=fingerprint:sha-256 AA:BB\r\n';
    const a = c.signSdp(seed, 'sess', 'viewer', sdp);
    assert.equal(c.checkSdp(key, 'sess', 'viewer', a, sdp), true);
    assert.equal(c.checkSdp(key, 'other', 'viewer', a, sdp), false);
    assert.equal(c.checkSdp(key, 'sess', 'host', a, sdp), false);
    assert.equal(c.checkSdp(key, 'sess', 'viewer', a, 'a=fingerprint:sha-256 AA:BC'), false);
    assert.equal(c.checkSdp(key, 'sess', 'viewer', null, sdp), false);
    assert.equal(c.checkSdp(key, 'sess', 'viewer', 'text', sdp), false);
  });
});

// The page module against the native library, live: the C++ host half of the
// password exchange with the page's viewer half, and attestations signed on
// one side and checked on the other. The native side is the crypto_peer
// helper that CTest names in VXR_CRYPTO_PEER.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { argon2d, argon2i, argon2id } from '@noble/hashes/argon2.js';
import { ed25519 } from '@noble/curves/ed25519';
import { utf8ToBytes } from '@noble/hashes/utils.js';
import * as c from '../assets/crypto.js';

const peerPath = process.env.VXR_CRYPTO_PEER;

// Cheap PHC strings so that most cases cost milliseconds.
function phc(alg, password, { version = 0x13, m = 8, t = 1, p = 1, len = 32 } = {}) {
  const fns = { argon2d, argon2i, argon2id };
  const salt = utf8ToBytes('saltsaltsalt');
  const hash = fns[alg](utf8ToBytes(password), salt, { version, m, t, p, dkLen: len });
  const b64 = (b) => Buffer.from(b).toString('base64').replace(/=+$/, '');
  return `$${alg}$v=${version}$m=${m},t=${t},p=${p}$${b64(salt)}$${b64(hash)}`;
}

describe('against the native library', { skip: peerPath ? false : 'VXR_CRYPTO_PEER not set (run through ctest)' }, () => {
  let child, lines;
  const ask = async (req) => {
    child.stdin.write(JSON.stringify(req) + '\n');
    const { value, done } = await lines.next();
    assert.ok(!done, 'crypto_peer ended');
    const res = JSON.parse(value);
    assert.equal(res.bad_request, undefined, JSON.stringify(res));
    return res;
  };
  const VL = 'sha-256 AA:BB', HL = 'sha-256 CC:DD';

  // Host start → page respond → host finish → page confirmed.
  async function exchange(stored, typed, { session = 's1', replyTo = session, vlist = VL, hlist = HL } = {}) {
    const { offer } = await ask({ op: 'host_start', stored, session, viewer_list: VL, host_list: HL });
    assert.ok(offer, 'host_start gave an offer');
    const reply = JSON.parse(await c.pake_respond(session, typed, JSON.stringify(offer), vlist, hlist));
    const { confirm } = await ask({ op: 'host_finish', session: replyTo, msg: reply.msg, confirm: reply.confirm });
    return { offer, confirm, confirmed: confirm !== null && c.pake_confirmed(session, confirm) };
  }

  before(() => {
    child = spawn(peerPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  });
  after(() => child.stdin.end());

  test('a real stored hash: right password confirms on both sides, wrong one does not', async () => {
    const { stored } = await ask({ op: 'hash', password: 'zażółć gęślą' });
    assert.match(stored, /^\$argon2id\$v=19\$m=19456,t=2,p=1\$/);
    const right = await exchange(stored, 'zażółć gęślą');
    assert.equal(right.offer.m, 19456);
    assert.equal(right.confirm.length, 43);
    assert.equal(right.confirmed, true);
    const wrong = await exchange(stored, 'zazolc gesla');
    assert.equal(wrong.confirm, null);
  });

  test('every Argon2 variant and both versions', async () => {
    for (const [alg, opts] of [
      ['argon2d', { version: 0x10, p: 2, m: 16 }],
      ['argon2i', { version: 0x13, t: 2, len: 64 }],
      ['argon2id', { version: 0x10, p: 4, m: 40, len: 16 }],
    ]) {
      const r = await exchange(phc(alg, 'pw', opts), 'pw');
      assert.equal(r.confirmed, true, alg);
      assert.equal(r.offer.ver, opts.version);
    }
  });

  test('other fingerprint lists or a reply replayed into another session give no key', async () => {
    const stored = phc('argon2id', 'pw');
    assert.equal((await exchange(stored, 'pw', { vlist: 'sha-256 EE' })).confirm, null);
    assert.equal((await exchange(stored, 'pw', { hlist: 'sha-256 EE' })).confirm, null);
    await ask({ op: 'host_start', stored, session: 's2', viewer_list: VL, host_list: HL });
    assert.equal((await exchange(stored, 'pw', { session: 's1', replyTo: 's2' })).confirm, null);
  });

  test('the host refuses stored texts the viewer could not follow', async () => {
    for (const stored of ['plain', '$scrypt$ln=16,r=8,p=1$c2FsdA$aGFzaA', phc('argon2id', 'pw').replace('m=8', 'm=4')]) {
      const { offer } = await ask({ op: 'host_start', stored, session: 'x', viewer_list: VL, host_list: HL });
      assert.equal(offer, null, stored);
    }
  });

  test('native attestations verify in the page, page attestations verify natively', async () => {
    const sdp = 'v=0\r\na=fingerprint:sha-256 AA:BB\r\nm=video 9\r\na=fingerprint:SHA-1 0a:0b\r\n';
    const { public_key: hostKey } = await ask({ op: 'identity' });
    const native = await ask({ op: 'sign', session: 'sess', role: 'host', sdp });
    assert.equal(c.checkSdp(hostKey, 'sess', 'host', native, sdp), true);
    assert.equal(c.checkSdp(hostKey, 'sess', 'viewer', native, sdp), false);

    const seed = ed25519.utils.randomPrivateKey();
    const viewerKey = c.publicKeyText(seed);
    const page = c.signSdp(seed, 'sess', 'viewer', sdp);
    const check = (attestation, role = 'viewer') =>
      ask({ op: 'verify', key: viewerKey, session: 'sess', role, attestation, sdp });
    assert.deepEqual(await check(page), { key: viewerKey });
    assert.deepEqual(await check(page, 'host'), { error: 'BadSignature' });
    assert.deepEqual(await check({ ...page, fp: page.fp + ',sha-1 00' }), { error: 'BadSignature' });
    assert.deepEqual(await check([page]), { error: 'Missing' });
  });
});

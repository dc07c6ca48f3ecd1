// The viewer windows' native commands through the real application: the
// window opener and its one-shot stores, the password exchange off the
// command thread, and raw bytes through the clipboard and file bridge.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { startDisplay, launchApp, bridge, poll, tempDir } from '../../../tests/app/harness.mjs';

let x;
before(async () => { x = await startDisplay({ wm: true }); });
after(async () => { await x?.stop(); });

function windowTitles(display) {
  const out = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display } }).toString();
  return [...out.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)"/gm)].map((m) => m[1]);
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// The native crypto peer of the build: a real host half of the exchange.
function cryptoPeer() {
  const exe = path.resolve(path.dirname(process.env.VXR_APP ?? ''), 'core/crypto/crypto_peer');
  const proc = spawn(exe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(JSON.parse(l)));
  return {
    ask: (req) => new Promise((resolve) => { waiting.push(resolve); proc.stdin.write(JSON.stringify(req) + '\n'); }),
    stop: () => proc.kill(),
  };
}

describe('viewer windows and their native commands', () => {
  let app, main, b, viewer, vb;
  const home = tempDir('vxr-home-');
  const sent = crypto.randomBytes(70000);
  const src = path.join(home, 'send.bin');
  before(async () => {
    fs.mkdirSync(path.join(home, 'Downloads'));
    fs.writeFileSync(src, sent);
    app = await launchApp({ display: x.display, home, env: { VXR_DEMO_OFFER: src } });
    main = await app.page('vxr://localhost/index.html');
    b = await bridge(main);
  });
  after(async () => { await app?.stop(); });

  test('a typed ID opens one viewer window with its label, address and title', async () => {
    assert.equal(await b.call('open_viewer', { target: ' 123 456-789 ', password: 'pw1', quality: 'best', message: '  hi  ' }), null);
    viewer = await app.page('/viewer.html?target=123456789&q=best');
    vb = await bridge(viewer);
    assert.match(vb.label, /^viewer-123456789-\d{1,5}$/);
    await poll(() => windowTitles(x.display).includes('123 456 789 - Orvane'), { what: 'the viewer title' });
    // The page takes both at start, so this take races it: whoever comes
    // first gets the value, and nobody gets it twice. The store itself is
    // checked without a race below, where the open page leaves it alone.
    assert.ok([null, 'pw1'].includes(await vb.call('take_viewer_password')));
    assert.equal(await vb.call('take_viewer_password'), null);
    assert.ok([null, 'hi'].includes(await vb.call('take_viewer_message')));
    assert.equal(await vb.call('take_viewer_message'), null);
    assert.equal(await b.error('open_viewer', { target: '12345' }), 'err.id_format');
  });

  test('a second open reuses the window and only it hears viewer-reopen', async () => {
    const pagesBefore = app.pages().length;
    assert.equal(await b.call('open_viewer', { target: '123456789', password: 'pw2', message: ' again ' }), null);
    // The event comes from the reuse, which opens no window; and it went out
    // before the call's answer, so the main window would have heard it by now.
    await poll(async () => (await vb.events()).some((e) => e.name === 'viewer-reopen' && e.payload === null),
      { what: 'viewer-reopen in the viewer' });
    assert.equal(app.pages().length, pagesBefore);
    assert.ok(!(await b.events()).some((e) => e.name === 'viewer-reopen'), 'the main window hears nothing');
    // The password waits in the window's one-shot store; a page whose
    // connection has ended takes it at once and connects again with it.
    const got = await vb.call('take_viewer_password');
    if (got === null) {
      await poll(() => app.logFile().includes('ponowne Połącz do tego okna'), { what: 'the page taking the password' });
    } else {
      assert.equal(got, 'pw2');
    }
    assert.equal(await vb.call('take_viewer_password'), null);
    // A message goes only with a new window's first connection.
    assert.equal(await vb.call('take_viewer_message'), null);
  });

  test('identity, offer signing and a real password exchange', async () => {
    const id = await vb.call('viewer_identity');
    assert.deepEqual(Object.keys(id), ['id', 'key', 'name', 'signal_url', 'force_relay']);
    const pub = await vb.call('viewer_pub');
    assert.equal(pub.length, 43);
    const keyFile = fs.readFileSync(path.join(app.dataDir, 'identity.key'), 'utf8').trim();
    assert.match(keyFile, /^[0-9a-f]{64}$/);
    const sdp = 'v=0\r\na=fingerprint:sha-256 AA:BB\r\n';
    const sig = await vb.call('sign_offer', { session: 's1', sdp });
    const peer = cryptoPeer();
    try {
      const checked = await peer.ask({ op: 'verify', key: pub, session: 's1', role: 'viewer', attestation: sig, sdp });
      assert.equal(checked.key, pub);
      const { stored } = await peer.ask({ op: 'hash', password: 'correct horse' });
      const { offer } = await peer.ask({ op: 'host_start', stored, session: 'p1', viewer_list: 'V', host_list: 'H' });
      const reply = await vb.call('pake_respond', { session: 'p1', password: 'correct horse', host: offer, fpOffer: 'V', fpAnswer: 'H' });
      assert.equal(reply.t, 'pake');
      const { confirm } = await peer.ask({ op: 'host_finish', session: 'p1', msg: reply.msg, confirm: reply.confirm });
      assert.ok(confirm);
      assert.equal(await vb.call('pake_confirmed', { session: 'p1', confirm }), true);
      assert.equal(await vb.call('pake_confirmed', { session: 'p1', confirm }), false);
    } finally {
      peer.stop();
    }
  });

  test('a debug line sent during the password derivation answers first', async () => {
    const heavy = { t: 'pake', alg: 'argon2id', ver: 19, m: 262144, i: 6, p: 1, len: 32,
      salt: b64url(crypto.randomBytes(16)), msg: b64url(crypto.randomBytes(32)) };
    const order = await viewer.evaluate(async ([offer]) => {
      const t = window.__vxrTest;
      const seen = [];
      const slow = t.send('pake_respond', JSON.stringify(
        { session: 'h1', password: 'x', host: offer, fpOffer: 'V', fpAnswer: 'H' })).then(() => seen.push('pake'));
      // The two go over the one channel in this order: the derivation has
      // been asked for when the debug line comes.
      await t.send('debug_log', JSON.stringify({ msg: 'during derivation' }));
      seen.push('debug_log');
      await slow;
      return seen;
    }, [heavy]);
    assert.deepEqual(order, ['debug_log', 'pake']);
  });

  test('trust commands pin and compare', async () => {
    assert.equal(await vb.call('alias_check', { alias: 'office@qv', id: '123456789' }), 'first');
    assert.equal(await vb.call('alias_check', { alias: 'office@qv', id: '123456789' }), 'same');
    assert.equal(await vb.call('alias_check', { alias: 'office@qv', id: '987654321' }), 'changed');
    assert.equal(await vb.call('alias_pin', { alias: 'office@qv', id: '987654321' }), null);
    assert.deepEqual(await vb.call('host_verify', { target: '555555555', session: 's', answer: 'v=0', sig: null }), { result: 'legacy' });
    const aliases = JSON.parse(fs.readFileSync(path.join(app.dataDir, 'host_aliases.json'), 'utf8'));
    assert.deepEqual(aliases, { 'office@qv': '987654321' });
  });

  test('an alias pinned to the device reuses its window', async () => {
    assert.equal(await vb.call('alias_pin', { alias: 'office@qv', id: '123456789' }), null);
    const reopens = async () => (await vb.events()).filter((e) => e.name === 'viewer-reopen').length;
    const before = await reopens();
    const pagesBefore = app.pages().length;
    assert.equal(await b.call('open_viewer', { target: 'Office@QV', quality: 'speed' }), null);
    await poll(async () => (await reopens()) === before + 1, { what: 'a second viewer-reopen' });
    assert.equal(app.pages().length, pagesBefore);
  });

  test('file bytes arrive exactly both ways', async () => {
    const data = crypto.randomBytes(70000);
    data[0] = 0; data[1] = 0xff;
    // Receive: one file in three chunks taken from the page as bytes; the
    // last chunk and the file's end are sent together, and the end still
    // comes after the chunk's write (it checks the digest of them all).
    assert.equal(await vb.call('clipx_recv_begin', { id: 1, files: [{ i: 0, path: 'got.bin', size: data.length }] }), null);
    assert.equal(await vb.raw('clipx_recv_chunk', data.subarray(0, 65536).toString('base64'), { id: 1, i: 0 }), null);
    assert.equal(await vb.raw('clipx_recv_chunk', null, { id: 1, i: 0 }).catch((e) => e.text), 'invalid raw body: the page holds none');
    assert.equal(await vb.error('clipx_recv_chunk', { id: 1 }), 'bad_body');
    assert.equal(await vb.raw('clipx_recv_chunk', data.subarray(65536, 65540).toString('base64'), { id: 1, i: 0 }), null);
    assert.deepEqual(await Promise.all([
      vb.raw('clipx_recv_chunk', data.subarray(65540).toString('base64'), { id: 1, i: 0 }),
      vb.call('clipx_recv_file_end', { id: 1, i: 0, sha256: sha256(data).toUpperCase() }),
    ]), [null, null]);
    const dir = await vb.call('clipx_recv_done', { id: 1 }).catch((e) => e.text);
    const received = fs.readdirSync(path.join(app.home, 'Downloads', 'Orvane'), { recursive: true })
      .map((f) => path.join(app.home, 'Downloads', 'Orvane', f)).find((f) => f.endsWith('got.bin'));
    assert.ok(received, `received file (done: ${dir})`);
    assert.ok(fs.readFileSync(received).equals(data));
    assert.equal(dir, path.dirname(received));

    // Send: the offered file read back in pieces, and its digest.
    assert.deepEqual(await vb.call('clipx_demo'), { offer: true, autoget: false });
    assert.deepEqual(await vb.call('clipx_files'), [{ i: 0, path: 'send.bin', size: sent.length, dir: false }]);
    const first = await vb.call('clipx_read', { i: 0, offset: 0 });
    const second = await vb.call('clipx_read', { i: 0, offset: 65536 });
    const got = Buffer.concat([Buffer.from(first.bytes, 'base64'), Buffer.from(second.bytes, 'base64')]);
    assert.ok(got.equals(sent));
    assert.equal(await vb.call('clipx_read_sha', { i: 0 }), sha256(sent));
  });

  test('raw results: a viewer window\'s token reads its own offer as raw bytes; a made-up token, another command, a bad argument or a window that may not read get nothing', async () => {
    assert.deepEqual(await vb.call('clipx_files'), [{ i: 0, path: 'send.bin', size: sent.length, dir: false }]);
    const token = await vb.call('raw.token');
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.equal(await vb.call('raw.token'), token, 'one token per window');
    const mainToken = await b.call('raw.token');
    assert.notEqual(mainToken, token);
    // what the page gets: the type and the digest of the bytes, or a failure
    const get = (page, url) => page.evaluate((u) => new Promise((resolve) => {
      const x = new XMLHttpRequest();
      x.open('GET', u);
      x.responseType = 'arraybuffer';
      x.onload = async () => {
        const bytes = new Uint8Array(x.response);
        const digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((v) => v.toString(16).padStart(2, '0')).join('');
        resolve({ type: x.getResponseHeader('content-type'), n: bytes.length, sha: digest, text: new TextDecoder().decode(bytes.slice(0, 200)) });
      };
      x.onerror = () => resolve({ failed: true });
      x.send();
    }), url);
    // the second asked first: each waits for its turn in the page's order
    const [second, first] = await Promise.all([get(viewer, `/raw/${token}/clipx_read?i=0&offset=65536&n=1`),
      get(viewer, `/raw/${token}/clipx_read?i=0&offset=0&n=0`)]);
    assert.deepEqual([first.type, first.n, first.sha], ['application/octet-stream', 65536, sha256(sent.subarray(0, 65536))]);
    assert.deepEqual([second.type, second.n, second.sha], ['application/octet-stream', sent.length - 65536, sha256(sent.subarray(65536))]);
    assert.equal(await vb.call('clipx_read_sha', { i: 0 }), sha256(sent), 'the digest follows raw reads as it does the command\'s');
    // several pieces in one answer, up to the file's end
    const whole = await get(viewer, `/raw/${token}/clipx_read?i=0&offset=0&count=3&n=2`);
    assert.deepEqual([whole.type, whole.n, whole.sha], ['application/octet-stream', sent.length, sha256(sent)]);
    assert.equal(await vb.call('clipx_read_sha', { i: 0 }), sha256(sent));
    assert.equal((await get(viewer, `/raw/${token}/clipx_read?i=0&offset=0&count=17&n=3`)).text, 'bad_body');
    assert.deepEqual(await get(viewer, `/raw/${'0'.repeat(64)}/clipx_read?i=0&offset=0&n=2`), { failed: true });
    assert.deepEqual(await get(viewer, `/raw/${token}/clipx_read_sha?i=0&n=2`), { failed: true });
    assert.deepEqual(await get(viewer, `/raw/${token}/clipx_files`), { failed: true });
    assert.deepEqual((({ type, text }) => ({ type, text }))(await get(viewer, `/raw/${token}/clipx_read?i=0&offset=-1&n=2`)), { type: 'text/plain', text: 'bad_body' });
    assert.deepEqual((({ type, text }) => ({ type, text }))(await get(viewer, `/raw/${token}/clipx_read?i=9&offset=0&n=3`)), { type: 'text/plain', text: 'unknown_offer' });
    assert.deepEqual((({ type, text }) => ({ type, text }))(await get(viewer, `/raw/${token}/clipx_read?i=0&offset=0&n=1`)), { type: 'text/plain', text: 'bad_order' }, 'a place already taken');
    // the main window's token is its own: the gate refuses it the command
    const fromMain = await get(main, `/raw/${mainToken}/clipx_read?i=0&offset=0&n=0`);
    assert.equal(fromMain.type, 'text/plain');
    assert.ok(!fromMain.text.includes('\u0000') && fromMain.n < 200, `the main window got ${fromMain.n} B`);
  });

  test('closing a viewer window drops its unfinished receive', async () => {
    assert.equal(await b.call('open_viewer', { target: '555555555' }), null);
    const other = await app.page('/viewer.html?target=555555555');
    const ob = await bridge(other);
    assert.equal(await ob.call('clipx_recv_begin', { id: 7, files: [{ i: 0, path: 'part.bin', size: 10 }] }), null);
    assert.equal(await ob.raw('clipx_recv_chunk', Buffer.from('12345').toString('base64'), { id: 7, i: 0 }), null);
    // bytes go only to the calling window's own receive
    assert.equal(await vb.call('clipx_recv_begin', { id: 9, files: [{ i: 0, path: 'mine.bin', size: 10 }] }), null);
    assert.equal(await ob.raw('clipx_recv_chunk', Buffer.from('12345').toString('base64'), { id: 9, i: 0 })
      .catch((e) => e.text), 'unknown_offer');
    assert.equal(await vb.call('clipx_recv_cancel', { id: 9 }), null);
    const root = path.join(app.home, 'Downloads', 'Orvane');
    const folder = () => fs.readdirSync(root).find((d) => d.endsWith('-7'));
    assert.ok(folder());
    await ob.fire('window.close');
    await poll(() => !folder(), { what: 'the unfinished receive folder to go' });
  });

  // The folders go on the blocking pool, which stops at the end of the exit.
  test('a receive left unfinished when the application quits goes with its window', async () => {
    assert.equal(await vb.call('clipx_recv_begin', { id: 11, files: [{ i: 0, path: 'left.bin', size: 10 }] }), null);
    assert.equal(await vb.raw('clipx_recv_chunk', Buffer.from('12345').toString('base64'), { id: 11, i: 0 }), null);
    const root = path.join(app.home, 'Downloads', 'Orvane');
    const folder = () => fs.readdirSync(root).find((d) => d.endsWith('-11'));
    assert.ok(folder());
    await app.stop();
    assert.equal(folder(), undefined);
  });
});

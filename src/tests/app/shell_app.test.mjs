// The real application under Xvfb, driven over CDP: start-up, the command
// bridge as pages meet it, the window gate, the page policy and the exit path.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, launchApp, bridge, poll, sleep } from '../../../tests/app/harness.mjs';

let x;
before(async () => { x = await startDisplay({ wm: true }); });
after(async () => { await x?.stop(); });

// Titles of the top-level windows of the display, as the window manager sees them.
function windowTitles(display) {
  const out = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display } }).toString();
  return [...out.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)"/gm)].map((m) => m[1]);
}

describe('a test instance', () => {
  let app, main, b;
  before(async () => {
    app = await launchApp({ display: x.display });
    main = await app.page('vxr://localhost/index.html');
    b = await bridge(main);
  });
  after(async () => { await app?.stop(); });

  test('starts with its main window titled for tests and records the start', async () => {
    await poll(() => windowTitles(x.display).includes('Orvane (TEST)'), { what: 'the test title' });
    assert.equal(b.label, 'main');
    await poll(() => fs.existsSync(path.join(app.dataDir, 'last_version')), { what: 'last_version' });
    assert.equal(fs.readFileSync(path.join(app.dataDir, 'last_version'), 'utf8'), '0.1.12');
    const updateLog = fs.readFileSync(path.join(app.dataDir, 'logs', 'update.log'), 'utf8');
    // The update loop's first check may follow at once (a build tree cannot update).
    assert.match(updateLog, /^\d+ v0\.1\.12 start 0\.1\.12\n/);
    assert.match(app.logFile(), /INFO  app: aktualizacja: start 0\.1\.12/);
  });

  test('answers commands over the bridge with the texts pages rely on', async () => {
    const status = await b.call('get_status');
    assert.ok(['connecting', 'offline', 'online'].includes(status.state), JSON.stringify(status));
    const cases = [
      ['save_viewer_id', { id: '1' }, 'Command save_viewer_id not found'],
      ['Get_status', {}, 'Command Get_status not found'],
      ['mock_incoming', { fromId: '1', fromName: 'x' }, 'err.mock_only'],
      ['mock_incoming', { fromId: '1' },
        'invalid args `fromName` for command `mock_incoming`: command mock_incoming missing required key fromName'],
      ['debug_log', { msg: 7 }, /^invalid args `msg` for command `debug_log`: /],
      ['get_session', { session: 's1' }, 'command get_session not allowed in window main'],
      ['prepare_update', {}, 'command prepare_update not allowed in window main'],
      ['secret_get', { name: 'a-b' }, 'err.unknown'],
      ['open_os_settings', { kind: 'camera' }, 'nieznane uprawnienie'],
      ['set_config', { patch: { name: '' } }, 'err.name_length'],
    ];
    for (const [command, args, want] of cases) {
      const got = await b.error(command, args);
      if (want instanceof RegExp) assert.match(got, want, command);
      else assert.equal(got, want, command);
    }
    const config = await b.call('get_config');
    assert.equal(config.mock, false);
    assert.equal(config.signal_url, 'wss://remote.vexlin.example/ws');
    assert.equal(await b.call('open_os_settings', { kind: 'accessibility' }), null);
    assert.equal((await b.call('about_info')).version, '0.1.12');
    assert.equal(await b.call('debug_log', { msg: 'hello from the page', extra: [1, 2] }), null);
    await poll(() => app.logFile().includes('INFO  app: [main] hello from the page'), { what: 'the debug line' });
  });

  test('a raw body sent to a command of named arguments gets the bytes-payload text', async () => {
    await assert.rejects(b.raw('mock_incoming', Buffer.from('abc').toString('base64'), { 'x-id': '1' }),
      (e) => e.text === 'command mock_incoming expected a value for key fromId but the IPC call used a bytes payload');
  });

  test('a raw body that cannot be read is refused before any command runs', async () => {
    const ok = Buffer.from('abc').toString('base64');
    const cases = [
      ['the page holds no body', 'clipx_image_set', null, {}, 'invalid raw body: the page holds none'],
      ['the page holds text, not bytes', 'clipx_image_set', { value: ok }, {}, 'invalid raw body: the page holds none'],
      ['the page holds an array of numbers', 'clipx_image_set', { value: [97, 98, 99] }, {}, 'invalid raw body: the page holds none'],
      ['headers not an object', 'clipx_image_set', ok, '["x-id"]', 'invalid raw body: the headers are not a JSON object'],
      ['headers not JSON', 'clipx_image_set', ok, '{x-id', 'invalid raw body: the headers are not a JSON object'],
      ['an operation', 'window.set_title', ok, {}, 'operation window.set_title takes no raw body'],
      ['an unknown command', 'no_such', ok, {}, 'Command no_such not found'],
      // a good body, and the window's gate refuses a viewer window's command
      ['a command of another window', 'clipx_image_set', ok, {}, 'command clipx_image_set not allowed in window main'],
    ];
    for (const [what, command, base64, headers, text] of cases) {
      await assert.rejects(b.raw(command, base64, headers), (e) => e.text === text, what);
    }
  });

  test('serves pages under the production policy in a meta element', async () => {
    const policy = await main.evaluate(() =>
      document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content);
    assert.match(policy, /script-src 'self'/);
    assert.match(policy, /connect-src [^;]*ws:\/\/127\.0\.0\.1:\*/, 'a test instance admits the loopback server');
    const inline = await main.evaluate(async () => {
      window.__inlineRan = false;
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      // An inline script that may run runs as it is added.
      document.head.append(s);
      return window.__inlineRan;
    });
    assert.equal(inline, false, 'an inline script must not run');
  });
});

test('closing the main window ends the process', async () => {
  const app = await launchApp({ display: x.display });
  try {
    const main = await app.page('vxr://localhost/index.html');
    // The window goes before its answer could arrive.
    await (await bridge(main)).fire('window.close');
    const { code } = await Promise.race([app.exited, sleep(15000).then(() => ({ code: 'timeout' }))]);
    assert.equal(code, 0, app.output());
  } finally {
    await app.stop();
  }
});

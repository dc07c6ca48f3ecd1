// The main window of the real application with a scripted account service
// on 127.0.0.1 (admitted by VXR_DEMO_API_BASE): the connect box opening a
// viewer window, presence and the alias change through the native HTTP
// command, the remembered computers across a restart, and the desktop
// notification operations on a python3-dbusmock notification server.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startDisplay, startSignalServer, launchApp, startNotificationBus, bridge, poll, stopAll, tempDir } from '../../../tests/app/harness.mjs';
import { hostDataDir, readyMainPage } from '../../../tests/app/fixtures.mjs';

const KEY = '0123456789abcdef'.repeat(4);
const OWN_ID = '123456789';
const OTHER = '987654321';

// The account service's three calls of the home view, with fixed answers.
function accountService() {
  const requests = [];
  const s = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ route: `${req.method} ${url.pathname}`, query: Object.fromEntries(url.searchParams), type: req.headers['content-type'], body });
      const json = (status, value) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(value));
      if (req.method === 'POST' && url.pathname === '/presence') return json(200, { results: [{ target: OTHER, online: true }] });
      if (req.method === 'GET' && url.pathname === '/aliases/check') return json(200, { available: true });
      if (req.method === 'PUT' && url.pathname === `/devices/${OWN_ID}/alias`) return json(200, { alias: 'deskname@qv' });
      return json(404, { error: 'not_found' });
    });
  });
  return new Promise((resolve) => s.listen(0, '127.0.0.1', () => resolve({
    requests, base: `http://127.0.0.1:${s.address().port}`, close: () => { s.closeAllConnections(); s.close(); },
  })));
}

// A call that closes its own page may lose its answer with the page.
const untilClosed = (p) => p.catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });

let x, bus, server, service, app, main, dataDir;
const home = tempDir('vxr-home-');
const text = (sel) => main.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);

async function start(withBus) {
  app = await launchApp({
    display: x.display, home, dataDir, bus: withBus ? bus : null, env: { VXR_DEMO_API_BASE: service.base },
  });
  main = await readyMainPage(app);
}

before(async () => {
  x = await startDisplay({ wm: true });
  bus = await startNotificationBus();
  server = await startSignalServer(['--id', OWN_ID]);
  service = await accountService();
  dataDir = hostDataDir({ device_key: KEY, signal_url: server.url }, 'vxr-main-data-');
  await start(true);
  await poll(async () => (await text('#my-id')) === '123 456 789', { what: 'registered' });
});

after(() => stopAll(app, service, server, bus, x));

describe('main window with an account service', () => {
  test('a double submit in the connect box opens one viewer window', async () => {
    // Every call the page makes passes the channel transport: count them there.
    await main.evaluate(() => {
      const t = qt.webChannelTransport;
      const send = t.send.bind(t);
      window.__sent = [];
      t.send = (m) => { window.__sent.push(String(m)); return send(m); };
    });
    const opens = () => main.evaluate(() => window.__sent.filter((m) => m.includes('"open_viewer"')).length);
    await main.fill('#remote-id', OTHER);
    // Both submits in one task of the page: two key presses over CDP can
    // arrive more than the guard's second apart on a loaded machine.
    await main.evaluate(() => {
      const form = document.querySelector('#connect-form');
      form.requestSubmit();
      form.requestSubmit();
    });
    const viewer = await app.page(`/viewer.html?target=${OTHER}`);
    assert.ok(viewer);
    // A call made after the submits passes the transport after any open they made.
    await (await bridge(main)).call('get_status');
    assert.equal(await opens(), 1);
    assert.equal(app.pages().filter((p) => p.url().includes('/viewer.html')).length, 1);
    // Once the guard's second has passed, Enter opens again; the native side
    // then tells the window it reuses.
    await bridge(viewer);
    await poll(async () => {
      await main.press('#remote-id', 'Enter');
      return (await opens()) === 2;
    }, { what: 'a second open after the guard' });
    await poll(() => viewer.evaluate(() => window.__vxrTest.events.some((e) => e.name === 'viewer-reopen')),
      { what: 'the viewer told of its reuse' });
    assert.equal(await opens(), 2);
    assert.equal(app.pages().filter((p) => p.url().includes('/viewer.html')).length, 1, 'the window is reused');
    await untilClosed(viewer.evaluate(() => import('/assets/ui.js').then((ui) => ui.closeWindow())));
    await poll(() => !app.pages().some((p) => p.url().includes('/viewer.html')), { what: 'the viewer closed' });
  });

  test('presence and the alias change reach the service through the native request', async () => {
    const identity = await (await bridge(main)).call('viewer_identity');
    await main.evaluate(([base, other]) => {
      localStorage.setItem('vxr.api', base);
      localStorage.setItem('vxr.favorites', JSON.stringify([{ id: other, at: 1 }]));
      localStorage.setItem('vxr.recent', JSON.stringify([{ id: '555666777', at: Date.now() }]));
      location.reload();
    }, [service.base, OTHER]);
    await poll(() => main.evaluate(() => document.body.dataset.ready === '1').catch(() => false), { what: 'reloaded' });
    await poll(() => service.requests.some((r) => r.route === 'POST /presence'), { what: 'a presence request' });
    const p = service.requests.find((r) => r.route === 'POST /presence');
    assert.equal(p.type, 'application/json');
    assert.deepEqual(JSON.parse(p.body), { targets: [OTHER, '555666777'], device_id: OWN_ID, device_key: identity.key });
    await poll(() => main.evaluate((id) => !!document.querySelector(`#fav-list .tile[data-target="${id}"] .led.on`), OTHER),
      { what: 'the online LED' });

    // The loopback signalling server gives no alias, so the row with the
    // change button is hidden: open the editor through the button itself.
    await main.evaluate(() => document.getElementById('alias-edit').click());
    await main.fill('#alias-input', 'DeskName');
    await poll(() => main.evaluate(() => !document.getElementById('alias-save').disabled), { what: 'the alias checked' });
    assert.deepEqual(service.requests.find((r) => r.route === 'GET /aliases/check').query, { name: 'deskname', device_id: OWN_ID });
    await main.click('#alias-save');
    await poll(async () => (await text('#my-alias')) === 'deskname@qv', { what: 'the new alias' });
    const put = service.requests.find((r) => r.route === `PUT /devices/${OWN_ID}/alias`);
    assert.deepEqual(JSON.parse(put.body), { device_key: identity.key, alias: 'DeskName' });
  });

  test('a request outside the admitted base fails as a transport failure, not as a status', async () => {
    const outcome = await main.evaluate(async () => {
      const { apiRequest, TransportError } = await import('/assets/remember.js');
      const results = [];
      for (const url of ['http://127.0.0.1:9/presence', 'https://api.example.org/presence']) {
        try {
          results.push(await apiRequest('POST', url, { body: '{}' }));
        } catch (e) {
          results.push(e instanceof TransportError ? 'transport' : String(e));
        }
      }
      return results;
    });
    assert.deepEqual(outcome, ['transport', 'transport']);
  });

  test('notifications: granted with a notification server; texts shown as typed', async () => {
    const b = await bridge(main);
    assert.equal(await b.op('notification.permission'), 'granted');
    await b.op('notification.notify', { title: 'Chat from <i>Eve</i>', body: '<b>x</b> & y' });
    await poll(() => bus.log().includes('Notify'), { what: 'the notification' });
    const line = bus.log().split('\n').find((l) => l.includes('Notify'));
    assert.ok(line.includes('Chat from <i>Eve</i>'), line);
    assert.ok(line.includes('&lt;b&gt;x&lt;/b&gt; &amp; y'), line);
  });

  test('favourites and recent computers survive a restart; without a notification server permission is denied', async () => {
    // The user's way out: closing the main window ends the application.
    await untilClosed(main.evaluate(() => import('/assets/ui.js').then((ui) => ui.closeWindow())));
    await app.exited;
    await app.stop();
    await start(false);
    await poll(() => main.evaluate(() => document.querySelectorAll('.tile').length === 2), { what: 'the tiles' });
    const tiles = await main.evaluate(() => [...document.querySelectorAll('.tile')].map((t) => [t.parentElement.id, t.dataset.target]));
    assert.deepEqual(tiles, [['fav-list', OTHER], ['recent-list', '555666777']]);
    assert.equal(await (await bridge(main)).op('notification.permission'), 'denied');
  });
});

// A small CDP proxy in front of Qt WebEngine's remote debugging port.
// playwright-core's connectOverCDP asks for browser-context management
// (Browser.setDownloadBehavior) that Qt's embedded Chromium refuses; the
// proxy answers that one request itself and passes everything else through.
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { ws: WebSocket, wsServer: WebSocketServer } = require('playwright-core/lib/utilsBundle');

const ANSWERED_HERE = new Set(['Browser.setDownloadBehavior']);

export async function startCdpProxy(upstreamPort) {
  const version = async () => {
    const r = await fetch(`http://127.0.0.1:${upstreamPort}/json/version`);
    return r.json();
  };
  const server = http.createServer(async (req, res) => {
    try {
      if (req.url.startsWith('/json/version')) {
        const v = await version();
        v.webSocketDebuggerUrl = `ws://127.0.0.1:${server.address().port}/devtools/browser`;
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(v));
        return;
      }
      const r = await fetch(`http://127.0.0.1:${upstreamPort}${req.url}`);
      res.writeHead(r.status, { 'content-type': 'application/json' });
      res.end(await r.text());
    } catch (e) {
      res.writeHead(502);
      res.end(String(e));
    }
  });
  const wss = new WebSocketServer({ server });
  wss.on('connection', async (client) => {
    const queued = [];
    let upstream = null;
    client.on('message', (data) => {
      const text = data.toString();
      let msg = null;
      try { msg = JSON.parse(text); } catch { /* passed through as is */ }
      if (msg && ANSWERED_HERE.has(msg.method)) {
        const reply = { id: msg.id, result: {} };
        if (msg.sessionId) reply.sessionId = msg.sessionId;
        client.send(JSON.stringify(reply));
        return;
      }
      if (upstream && upstream.readyState === WebSocket.OPEN) upstream.send(text);
      else queued.push(text);
    });
    client.on('close', () => upstream?.close());
    const v = await version();
    upstream = new WebSocket(v.webSocketDebuggerUrl, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
    upstream.on('open', () => { for (const t of queued.splice(0)) upstream.send(t); });
    upstream.on('message', (data) => { if (client.readyState === WebSocket.OPEN) client.send(data.toString()); });
    upstream.on('close', () => client.close());
    upstream.on('error', () => client.close());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    // Open sockets are cut, not closed politely: a peer that has gone
    // away would never finish the closing handshake.
    close: () => new Promise((resolve) => {
      for (const c of wss.clients) c.terminate();
      wss.close();
      server.close(() => resolve());
      server.closeAllConnections?.();
    }),
  };
}

// The account tests' shared set-up: the loopback account service of
// tests/support (started once per test file, reset before each test), two
// bases where nothing listens, an in-memory keychain, and a registered
// session. The service and the bases are live bindings, set once the file's
// tests begin.
import { before, after, beforeEach } from 'node:test';
import net from 'node:net';
import { AccountApi, AccountSession, ApiError } from '../assets/remember.js';
import { startAccountService } from '../../tests/support/account_service.mjs';

export let svc;
export let refusedA;
export let refusedB;

async function refusedBase(path) {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return `http://127.0.0.1:${port}${path}`;
}

export function useAccountService() {
  before(async () => {
    svc = await startAccountService();
    refusedA = await refusedBase('/api');
    refusedB = await refusedBase('/remote/api');
  });
  after(() => svc.close());
  beforeEach(() => svc.reset());
}

export function memoryStore(initial) {
  const s = { value: initial ?? null, writes: 0, failWrites: false };
  s.get = async () => s.value;
  s.set = async (v) => { if (s.failWrites) throw new Error('locked keychain'); s.writes++; s.value = v; };
  s.del = async () => { s.value = null; };
  return s;
}

export function session(api = new AccountApi(svc.base, { primary: svc.base, fallback: svc.base })) {
  const store = memoryStore();
  const trustedStore = memoryStore();
  const sess = new AccountSession(api, { store, trustedStore });
  return { sess, store, trustedStore };
}

export const stored = (store) => (store.value ? JSON.parse(store.value) : null);
export const code = (e) => (e instanceof ApiError ? e.code : `plain: ${e.message}`);

export async function registered(email = 'ala@example.com', password = 'correct horse 1') {
  const { sess, store, trustedStore } = session();
  await sess.register(email, password);
  return { sess, store, trustedStore, email, password };
}

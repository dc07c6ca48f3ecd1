// What the pages remember and the account they remember it in: the entry
// every page and test imports, over one module per concern in remember/.
export * from './remember/recents.js';
export * from './remember/stats.js';
export { PRIMARY_API_BASE, REQUEST_TIMEOUT_MS, TransportError, apiBase, apiRequest } from './remember/http.js';
export * from './remember/vault.js';
export * from './remember/account_api.js';
export * from './remember/memory_api.js';
export * from './remember/session.js';

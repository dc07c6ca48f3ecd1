// This computer's alias: the account-service calls of the home view and the
// alias editor of the home card.
import { qs, tr, toast, HostBridge, ALIAS_PATTERN } from '../ui.js';
import { apiBase, apiRequest } from '../remember.js';
import { state } from './shell_state.js';
import { setCurrentAlias } from './own_id.js';

export const ALIAS_CHECK_DELAY_MS = 400;
const ALIAS_ERROR_CODES = ['alias_invalid', 'alias_taken', 'alias_reserved_word', 'alias_blocked', 'alias_change_limit'];

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** Whether an alias is free: {available, reason}; fails with a text key. */
export async function checkAlias(name, deviceId) {
  let url = `${apiBase()}/aliases/check?name=${encodeURIComponent(name)}`;
  if (deviceId) url += `&device_id=${encodeURIComponent(deviceId)}`;
  const r = await apiRequest('GET', url);
  if (r.status < 200 || r.status > 299) throw (r.status === 429 ? 'err.rate_limited' : 'err.network');
  const answer = parseJson(r.body);
  if (!answer || typeof answer !== 'object') throw 'err.network';
  return answer;
}

/** Changes this computer's alias: resolves with {alias}; fails with a text key. */
export async function setAlias(deviceId, deviceKey, alias) {
  let r;
  try {
    r = await apiRequest('PUT', `${apiBase()}/devices/${encodeURIComponent(deviceId)}/alias`, {
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ device_key: deviceKey, alias }),
    });
  } catch {
    throw 'err.network';
  }
  if (r.status >= 200 && r.status <= 299) {
    const answer = parseJson(r.body);
    return { alias: typeof answer?.alias === 'string' ? answer.alias : alias };
  }
  const code = parseJson(r.body)?.error;
  if (ALIAS_ERROR_CODES.includes(code)) throw `alias.err_${code.slice('alias_'.length)}`;
  throw (r.status === 429 ? 'err.rate_limited' : 'err.unknown');
}

let aliasTimer = null;
let aliasVerdict = null;

function aliasName(text) {
  let name = String(text ?? '').trim().toLowerCase();
  if (name.endsWith('@qv')) name = name.slice(0, -3);
  return name;
}

function setAliasState(key, verdict) {
  const line = qs('#alias-state');
  line.textContent = key ? tr(key) : '';
  line.className = verdict === false ? 'small error' : verdict === true ? 'small ok-text' : 'small muted';
  aliasVerdict = verdict;
  qs('#alias-save').disabled = verdict !== true;
}

qs('#alias-edit').addEventListener('click', () => {
  qs('#alias-input').value = state.alias ? state.alias.replace(/@qv$/, '') : '';
  qs('#alias-form').hidden = false;
  qs('#alias-row').hidden = true;
  setAliasState(null, null);
  qs('#alias-input').focus();
});

qs('#alias-input').addEventListener('input', () => {
  clearTimeout(aliasTimer);
  aliasTimer = null;
  const name = aliasName(qs('#alias-input').value);
  if (`${name}@qv` === state.alias) return setAliasState('alias.current', null);
  if (!ALIAS_PATTERN.test(name)) return setAliasState('alias.err_invalid', false);
  setAliasState('alias.checking', null);
  aliasTimer = setTimeout(async () => {
    aliasTimer = null;
    const id = state.status.state === 'online' ? state.status.id ?? null : null;
    let verdict;
    try {
      const answer = await checkAlias(name, id);
      verdict = answer.available
        ? ['alias.available', true]
        : [`alias.err_${answer.reason === 'reserved_word' ? 'reserved_word' : answer.reason || 'taken'}`, false];
    } catch (e) {
      // a request that got no answer says so in the user's language, as setAlias does
      verdict = [typeof e === 'string' ? e : 'err.network', false];
    }
    if (aliasName(qs('#alias-input').value) !== name) return;
    setAliasState(...verdict);
  }, ALIAS_CHECK_DELAY_MS);
});

qs('#alias-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  if (aliasVerdict !== true || state.status.state !== 'online') return;
  try {
    const identity = await HostBridge.viewerIdentity();
    const answer = await setAlias(state.status.id, identity?.key, qs('#alias-input').value.trim());
    qs('#alias-form').hidden = true;
    setCurrentAlias(answer.alias);
    toast(tr('alias.saved', { alias: answer.alias }));
  } catch (err) {
    setAliasState(typeof err === 'string' ? err : 'err.unknown', false);
  }
});

qs('#alias-cancel').addEventListener('click', () => {
  clearTimeout(aliasTimer);
  qs('#alias-form').hidden = true;
  setCurrentAlias(state.alias);
});

// Address-book groups: a group is a tag "grp:<name>" on an entry; the names
// of groups without entries are kept in local storage.
export const GROUP_PREFIX = 'grp:';
export const GROUPS_KEY = 'vxr.groups';
export const GROUP_NAME_MAX = 40;

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function entryGroup(entry) {
  const tag = (entry?.tags ?? []).find((t) => typeof t === 'string' && t.startsWith(GROUP_PREFIX));
  return tag === undefined ? null : tag.slice(GROUP_PREFIX.length);
}

export function plainTags(entry) {
  return (entry?.tags ?? []).filter((t) => typeof t === 'string' && !t.startsWith(GROUP_PREFIX));
}

export function withGroup(tags, group) {
  const out = (tags ?? []).filter((t) => !String(t).startsWith(GROUP_PREFIX));
  if (group !== null && group !== undefined) out.push(GROUP_PREFIX + group);
  return out;
}

export function localGroups() {
  try {
    const v = JSON.parse(storage()?.getItem(GROUPS_KEY) ?? '[]');
    return Array.isArray(v) ? [...new Set(v.filter((n) => typeof n === 'string'))] : [];
  } catch {
    return [];
  }
}

export function saveLocalGroups(names) {
  try {
    storage()?.setItem(GROUPS_KEY, JSON.stringify([...new Set(names)]));
  } catch {
    // the group still shows while one of its entries carries it
  }
}

export function validGroupName(text) {
  const name = String(text ?? '').trim();
  return name && !name.includes(',') && name.length <= GROUP_NAME_MAX ? name : null;
}

// What a transfer refused for a file name shows: the offer's files and the
// name at fault, found by the rule the host applies (its refusal carries
// only a code).
import { firstRefused } from '../file_names.js';
import { count } from './clip_data.js';

const NAME_REASONS = new Set(['bad_path', 'name_too_long']);

// The row's patch for a refusal of `paths` (the offer's, folders included)
// with `reason`: the name at fault where one is; nothing for other reasons.
export function refusalOf(paths, reason) {
  if (!NAME_REASONS.has(reason)) return {};
  const name = firstRefused(paths);
  return name === null ? {} : { refusedName: name };
}

// The same for the own offer `id` refused by the host, with its files, which
// the row has not heard of (the host refused before reporting a start).
export function ownRefusal(bridge, id, reason) {
  const own = bridge.outgoing.has(id) ? bridge.outgoing.own : null;
  if (!own || !NAME_REASONS.has(reason)) return {};
  const files = own.files.filter((e) => !e.dir).map((e) => [String(e.path ?? ''), count(e.size)]);
  return {
    files, total: files.reduce((a, [, n]) => a + n, 0), ...refusalOf(own.files.map((e) => String(e.path ?? '')), reason),
  };
}

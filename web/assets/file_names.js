// Why a received file name is refused, by the rule both native sides apply
// to the paths of an offer: a path is refused when it is empty, over 4096
// bytes, begins or ends with "/" or holds "\", ":" or a control character;
// each name in it when it is empty, over 255 bytes or made of dots only.
// The peers hear a code ("bad_path", "name_too_long"); the user is told the
// name and this reason in words.

const MAX_PATH_BYTES = 4096;
const MAX_NAME_BYTES = 255;
const bytes = (s) => new TextEncoder().encode(s).length;

/**
 * The reason `path` is refused as {key, c} (`key` of the text table, `c`
 * the character at fault where one is), or null when it passes.
 */
export function nameProblem(path) {
  const p = String(path ?? '');
  for (const ch of p) {
    if (ch === ':' || ch === '\\') return { key: 'xfer.refused_char', c: ch };
    const code = ch.codePointAt(0);
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return { key: 'xfer.refused_control' };
  }
  if (bytes(p) > MAX_PATH_BYTES) return { key: 'xfer.refused_long' };
  const names = p.split('/');
  if (names.some((n) => bytes(n) > MAX_NAME_BYTES)) return { key: 'xfer.refused_long' };
  if (names.some((n) => /^\.*$/.test(n))) return { key: 'xfer.refused_other' };
  return null;
}

// The first of `paths` that the rule refuses, or null.
export function firstRefused(paths) {
  return paths.find((p) => nameProblem(p) !== null) ?? null;
}

/** What the user is told about the refused `path`, through `tr`. */
export function refusedText(tr, path) {
  const problem = nameProblem(path) ?? { key: 'xfer.refused_other' };
  return tr(problem.key, { name: String(path ?? ''), c: problem.c ?? '' });
}

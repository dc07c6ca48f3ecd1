// Pages show remote and typed data (viewer names, chat, file names, notes,
// release notes, diagnostics): every text goes in as text. This check fails
// on any markup assignment in the page sources outside the short list of
// constant markup below.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const webRoot = fileURLToPath(new URL('..', import.meta.url));

// "file: trimmed source line" of reviewed constant markup.
const ALLOWED = new Set([]);

function sources(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (['node_modules', 'tests', 'dist'].includes(entry.name)) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sources(path));
    else if (/\.(m?js|html)$/.test(entry.name)) out.push(path);
  }
  return out;
}

const MARKUP = /\b(innerHTML|outerHTML|insertAdjacentHTML)\b|\bcreateContextualFragment\b|document\.write(ln)?\s*\(/;

test('no page source assigns markup', () => {
  const files = sources(webRoot);
  assert.ok(files.some((f) => f.endsWith('ui.js')), 'the page sources were found');
  const hits = [];
  for (const file of files) {
    readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
      if (!MARKUP.test(line)) return;
      const where = `${relative(webRoot, file)}: ${line.trim()}`;
      if (!ALLOWED.has(where)) hits.push(`${relative(webRoot, file)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(hits, []);
});

// Symbol characters as icons show as a missing glyph where the fonts lack
// them (Debian's have no "⧉"): icons are drawings (icons.js, or SVG in the
// markup). Texts and comments may hold such characters; page code, markup
// and style sheets may not, nor a lone "×" as a button's face.
const SYMBOL = /[\u2190-\u2bff\u{1f000}-\u{1faff}]|\\2[0-9a-f]{3}|['"`]\u00d7['"`]/iu;

test('no icon is a character of a font', () => {
  const files = [...sources(webRoot), ...readdirSync(join(webRoot, 'assets')).filter((f) => f.endsWith('.css')).map((f) => join(webRoot, 'assets', f))]
    .filter((f) => !f.endsWith('texts.js'));
  const hits = [];
  for (const file of files) {
    readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
      const code = line.replace(/(^|\s)(\/\/|\/\*|\*).*$/, '');
      if (SYMBOL.test(code)) hits.push(`${relative(webRoot, file)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(hits, []);
});

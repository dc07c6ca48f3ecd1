// The pages' one base64: both alphabets against Node's Buffer as the
// reference writer, and the strict readers over a table of malformed texts.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  encodeBase64, decodeBase64, encodeBase64url, decodeBase64url, canonicalBase64url, utf8ToBase64, base64ToUtf8,
} from '../assets/base64.js';

const codecs = [
  { name: 'base64', encode: encodeBase64, decode: decodeBase64, buffer: 'base64' },
  { name: 'base64url', encode: encodeBase64url, decode: decodeBase64url, buffer: 'base64url' },
];

// Every remainder of three, every byte value, and a body past the pair
// table's 12-bit steps.
const samples = [
  ...Array.from({ length: 9 }, (_, n) => Uint8Array.from({ length: n }, (_, i) => 250 - i)),
  Uint8Array.from({ length: 256 }, (_, i) => i),
  Uint8Array.from({ length: (1 << 20) + 1 }, (_, i) => (i * 7919) & 0xff),
];

describe('round trips', () => {
  for (const c of codecs) {
    test(`${c.name} writes what Buffer writes and reads it back`, () => {
      for (const bytes of samples) {
        const text = c.encode(bytes);
        assert.equal(text, Buffer.from(bytes).toString(c.buffer), `${bytes.length} bytes`);
        assert.deepEqual(c.decode(text), bytes, `${bytes.length} bytes`);
      }
    });
  }

  test('a plain array encodes as its bytes do', () => {
    assert.equal(encodeBase64url([0xfb, 0xff]), '-_8');
    assert.equal(encodeBase64([0xfb, 0xff]), '+/8=');
  });

  test('UTF-8 text goes through standard base64', () => {
    for (const text of ['', 'a', 'zażółć gęślą jaźń', '𝄞 ok']) {
      assert.equal(utf8ToBase64(text), Buffer.from(text, 'utf8').toString('base64'));
      assert.equal(base64ToUtf8(utf8ToBase64(text)), text);
    }
  });
});

describe('malformed texts are refused', () => {
  const cases = [
    // [what, base64 text, base64url text]
    ['a character outside the alphabet', 'ab*c', 'ab*c'],
    ['the other alphabet', 'ab-_', 'ab+/'],
    ['a blank inside', 'ab c', 'ab c'],
    ['a line break at the end', 'abcd\n', 'abcd\n'],
    ['a non-ASCII character', 'abcé', 'abcé'],
    ['a lone surrogate', 'ab\uD800c', 'ab\uD800c'],
    ['a length no encoder writes', 'abcde', 'a'],
    ['padding in the middle', 'ab=cdefg', 'ab=c'],
    ['three padding characters', 'a===', 'QQ=='],
    ['padding alone', '====', '=='],
    ['unused bits set (one byte)', 'QR==', 'QR'],
    ['unused bits set (two bytes)', 'QUJ=', 'QUJ'],
  ];
  for (const [what, standard, url] of cases) {
    test(what, () => {
      assert.throws(() => decodeBase64(standard), { message: 'base64: invalid encoding' }, JSON.stringify(standard));
      assert.throws(() => decodeBase64url(url), { message: 'base64url: invalid encoding' }, JSON.stringify(url));
    });
  }

  test('standard base64 without its padding, and anything not a string', () => {
    for (const bad of ['QQ', 'QUI', null, undefined, 7, ['QQ==']]) {
      assert.throws(() => decodeBase64(bad), { message: 'base64: invalid encoding' }, JSON.stringify(bad));
    }
    for (const bad of [null, undefined, 7]) assert.throws(() => decodeBase64url(bad), { message: 'base64url: invalid encoding' });
  });
});

test('the canonical spelling drops padding and clears unused bits, and leaves the rest to the reader', () => {
  const cases = [
    ['QQ', 'QQ'],
    ['QR', 'QQ'],
    ['QR==', 'QQ'],
    ['QUJ', 'QUI'],
    ['QUJ=', 'QUI'],
    ['Tq3vXw8LpN2rKd6yHs0mBe', 'Tq3vXw8LpN2rKd6yHs0mBQ'],
    ['QUJD', 'QUJD'],
    ['', ''],
    [null, ''],
    ['a', 'a'],
    ['ab*', 'ab*'],
    ['a*', 'a*'],
    ['ab=c', 'ab=c'],
  ];
  for (const [text, canonical] of cases) assert.equal(canonicalBase64url(text), canonical, JSON.stringify(text));
  assert.deepEqual(decodeBase64url(canonicalBase64url('Tq3vXw8LpN2rKd6yHs0mBe==')),
    Uint8Array.from(Buffer.from('4eadef5f0f0ba4ddab29deb21ecd2605', 'hex')));
});

// The page library without a window: targets, translation, error texts and
// the language chosen at load.
import { test, describe, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as ui from '../assets/ui.js';

describe('no window', () => {
  test('outside any window the page is not in the application and English is current', () => {
    assert.equal(ui.isApp, false);
    assert.equal(ui.currentLanguage(), 'en');
    assert.equal(ui.languageChoice(), 'auto');
  });
});

describe('targets', () => {
  const a25 = 'a'.repeat(25), a26 = 'a'.repeat(26);
  const cases = [
    ['123 456 789', '123456789'],
    ['123-456-789', '123456789'],
    [' 123 - 456 789 ', '123456789'],
    ['12345678', null],
    ['1234567890', null],
    ['Office.PC', 'office.pc@qv'],
    ['office.pc@QV', 'office.pc@qv'],
    ['  Office.PC@qv  ', 'office.pc@qv'],
    ['ab', null],
    ['abc', 'abc@qv'],
    [a25, `${a25}@qv`],
    [a26, null],
    [`${a26}@qv`, null],
    ['@qv', null],
    ['1234@qv', '1234@qv'],
    ['123 456 789@qv', null],
    ['123456789@qv', '123456789@qv'],
    ['-abc', null],
    ['.abc', null],
    ['a_b-c.d', 'a_b-c.d@qv'],
    ['ab cd', null],
    ['office@qv@qv', null],
    ['', null],
    ['   ', null],
    ['--', null],
    [null, null],
    [undefined, null],
  ];
  for (const [input, want] of cases) {
    test(`parseTarget(${JSON.stringify(input)})`, () => assert.equal(ui.parseTarget(input), want));
  }

  test('normalizeId keeps only exactly nine digits', () => {
    const rows = [['123 456 789', '123456789'], ['123\t456\n789', '123456789'], ['12345678a', null],
      ['１２３４５６７８９', null], ['', null], [null, null], ['1234567890', null]];
    for (const [input, want] of rows) assert.equal(ui.normalizeId(input), want, JSON.stringify(input));
  });

  test('formatId groups digits by three', () => {
    const rows = [[null, ''], [undefined, ''], ['', ''], ['abc', ''], ['123456789', '123 456 789'],
      ['123-456 789', '123 456 789'], ['1234567890', '123 456 789 0'], ['12', '12'], ['1234', '123 4'], [123456, '123 456']];
    for (const [input, want] of rows) assert.equal(ui.formatId(input), want, JSON.stringify(input));
  });

  test('displayTarget groups an ID and leaves anything else as it is', () => {
    assert.equal(ui.displayTarget('123456789'), '123 456 789');
    assert.equal(ui.displayTarget('office@qv'), 'office@qv');
    assert.equal(ui.displayTarget('12345678'), '12345678');
    assert.equal(ui.displayTarget(''), '');
  });

  test('ALIAS_PATTERN is the name part alone', () => {
    assert.ok(ui.ALIAS_PATTERN.test('abc'));
    assert.ok(!ui.ALIAS_PATTERN.test('abc@qv'));
    assert.ok(!ui.ALIAS_PATTERN.test('Abc'));
  });
});

describe('translation', () => {
  const tables = {
    en: { only_en: 'English {name}', both: 'EN both', plain: 'x {s} y', inherit: 'a {constructor} b {toString}' },
    pl: { both: 'PL both {name}' },
  };
  const rows = [
    ['pl', 'both', {}, 'PL both {name}'],
    ['pl', 'only_en', { name: 'Ala' }, 'English Ala'],
    ['pl', 'nowhere.key', {}, 'nowhere.key'],
    ['de', 'both', {}, 'EN both'],
    ['pl', 'only_en', {}, 'English {name}'],
    ['en', 'plain', { s: '{s}' }, 'x {s} y'],
    ['en', 'only_en', { name: '{v}', v: 'NO' }, 'English {v}'],
    ['en', 'only_en', { name: 42 }, 'English 42'],
    ['en', 'only_en', { name: null }, 'English null'],
    ['en', 'inherit', {}, 'a {constructor} b {toString}'],
    ['en', 'only_en', null, 'English {name}'],
    ['en', 'constructor', {}, 'constructor'],
    ['en', 'toString', {}, 'toString'],
  ];
  for (const [lang, key, params, want] of rows) {
    test(`${lang} ${key} ${JSON.stringify(params)}`, () => assert.equal(ui.translateWith(tables, lang, key, params), want));
  }

  test('tr reads the real table', () => {
    assert.equal(ui.tr('xfer.files', { n: 2 }), '2 files');
    assert.equal(ui.tr('xfer.files'), '{n} files');
    assert.equal(ui.tr('upd.remote_notice', { s: '{s}' }), ui.TEXTS.en['upd.remote_notice']);
    assert.equal(ui.tr('perm.need_confirm'), 'perm.need_confirm');
    assert.equal(ui.tr('__proto__'), '__proto__');
  });
});

describe('errorText', () => {
  const unknown = ui.TEXTS.en['err.unknown'];
  const rows = [
    ['err.server_url', ui.TEXTS.en['err.server_url']],
    [new Error('err.server_url'), ui.TEXTS.en['err.server_url']],
    [{ message: 'err.password_short' }, ui.TEXTS.en['err.password_short']],
    ['perm.remote_input', unknown],
    [new Error('perm.remote_input'), unknown],
    ['command foo not available', unknown],
    ['err.not_in_table', 'err.not_in_table'],
    [42, unknown],
    [undefined, unknown],
    [null, unknown],
    [{ message: 7 }, unknown],
  ];
  for (const [input, want] of rows) {
    test(String(input?.message ?? input), () => assert.equal(ui.errorText(input), want));
  }
});

// The language is chosen when the library loads: each case loads a fresh copy
// of the module under its own stand-ins for storage and the browser.
describe('language at load', () => {
  let n = 0;
  async function loadWith({ stored, storageThrows = false, languages, language }) {
    const store = new Map(stored === undefined ? [] : [['vxr.lang', stored]]);
    const localStorage = {
      getItem: (k) => { if (storageThrows) throw new Error('denied'); return store.has(k) ? store.get(k) : null; },
      setItem: (k, v) => { if (storageThrows) throw new Error('denied'); store.set(k, String(v)); },
      removeItem: (k) => { if (storageThrows) throw new Error('denied'); store.delete(k); },
    };
    globalThis.window = { localStorage, addEventListener() {} };
    Object.defineProperty(globalThis, 'navigator', { value: { languages, language }, configurable: true, writable: true });
    return { mod: await import(`../assets/ui.js?case=${++n}`), store };
  }
  afterEach(() => {
    delete globalThis.window;
    delete globalThis.navigator;
  });

  const rows = [
    ['stored fr, browser de-AT', { stored: 'fr', languages: ['de-AT', 'en'] }, 'de', 'fr'],
    ['browser uk-UA', { languages: ['uk-UA'] }, 'uk', 'auto'],
    ['stored pl wins over the browser', { stored: 'pl', languages: ['de-DE', 'uk'] }, 'pl', 'pl'],
    ['storage that throws', { storageThrows: true, languages: ['fr-FR', 'PL-pl'] }, 'pl', 'auto'],
    ['nothing matching', { stored: 'fr', languages: ['fr-FR', 'es'] }, 'en', 'fr'],
    ['single language only', { language: 'de-CH' }, 'de', 'auto'],
    ['no languages at all', {}, 'en', 'auto'],
    ['stored text in another case', { stored: 'PL', languages: ['uk'] }, 'uk', 'PL'],
  ];
  for (const [name, setup, lang, choice] of rows) {
    test(name, async () => {
      const { mod } = await loadWith(setup);
      assert.equal(mod.currentLanguage(), lang);
      assert.equal(mod.languageChoice(), choice);
    });
  }
});

describe('browser host defaults', () => {
  test('the signalling address is the native default', () => {
    const header = readFileSync(new URL('../../src/config/endpoints.h', import.meta.url), 'utf8');
    const native = header.match(/kPrimarySignalUrl\s*=\s*"([^"]+)"/);
    assert.ok(native, 'the native default is declared');
    assert.equal(ui.DEFAULT_SIGNAL_URL, native[1]);
  });
});

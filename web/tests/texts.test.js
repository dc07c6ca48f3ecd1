// The text table against the fixed key list and the texts that must be
// exactly as written, plus the rules every text follows.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { TEXTS } from '../assets/texts.js';
import { LANGUAGE_NAMES, parseTarget } from '../assets/ui.js';

const fixture = (name) => JSON.parse(readFileSync(new URL(`fixtures/${name}`, import.meta.url), 'utf8'));
const { groups, keys } = fixture('text_keys.json');
const quoted = fixture('texts_quoted.json');
const LANGS = ['en', 'pl', 'uk', 'de'];
const placeholders = (text) => [...new Set(text.match(/\{[A-Za-z0-9_]+\}/g) || [])].sort();

// Texts that read the same in a translation as in English.
const SAME_AS_ENGLISH = new Set(['ID {id}', '{id} - Orvane', 'Ctrl+Alt+Del', 'Chat', 'Version {v}', 'test', 'online', 'offline']);

describe('text table', () => {
  // No fixed total: each change that adds texts adds them to the fixture's
  // groups, and the groups' counts are checked against the keys below.
  test('the key list: unique keys in 45 groups, each group as counted', () => {
    assert.equal(new Set(keys).size, keys.length);
    assert.equal(groups.length, 45);
    const counts = {};
    for (const k of keys) counts[k.split('.')[0]] = (counts[k.split('.')[0]] || 0) + 1;
    assert.deepEqual(Object.fromEntries(groups), counts);
  });

  test('the four languages in selector order, each with exactly the listed keys', () => {
    assert.deepEqual(Object.keys(LANGUAGE_NAMES), LANGS);
    assert.deepEqual(LANGUAGE_NAMES, { en: 'English', pl: 'Polski', uk: 'Українська', de: 'Deutsch' });
    assert.deepEqual(Object.keys(TEXTS).sort(), [...LANGS].sort());
    const want = [...keys].sort();
    for (const lang of LANGS) assert.deepEqual(Object.keys(TEXTS[lang]).sort(), want, lang);
  });

  test('keys are group.name in lower case', () => {
    for (const k of keys) assert.match(k, /^[a-z]+\.[a-z0-9_]+$/, k);
  });

  test('the quoted rows, byte for byte', () => {
    assert.equal(Object.keys(quoted).length, 141);
    for (const [key, { en, pl }] of Object.entries(quoted)) {
      assert.equal(TEXTS.en[key], en, `en ${key}`);
      assert.equal(TEXTS.pl[key], pl, `pl ${key}`);
    }
  });

  test('every language keeps the English placeholders; 56 keys carry any', () => {
    let withPlaceholders = 0;
    for (const key of keys) {
      const ph = placeholders(TEXTS.en[key]);
      if (ph.length) withPlaceholders++;
      for (const lang of LANGS) assert.deepEqual(placeholders(TEXTS[lang][key]), ph, `${lang} ${key}`);
      // a brace that is not part of a placeholder would be a typo
      for (const lang of LANGS) assert.ok(!/[{}]/.test(TEXTS[lang][key].replace(/\{[A-Za-z0-9_]+\}/g, '')), `${lang} ${key}`);
    }
    assert.equal(withPlaceholders, 56);
  });

  test('no empty text, no markup, no ellipsis character, no surrounding blanks', () => {
    for (const lang of LANGS) {
      for (const [key, text] of Object.entries(TEXTS[lang])) {
        assert.equal(typeof text, 'string', `${lang} ${key}`);
        assert.ok(text.length > 0, `${lang} ${key} is empty`);
        assert.ok(!text.includes('<'), `${lang} ${key} has "<"`);
        assert.ok(!text.includes('\u2026'), `${lang} ${key} has an ellipsis character`);
        assert.equal(text, text.trim(), `${lang} ${key}`);
      }
    }
  });

  test('translations differ from English unless allowed', () => {
    const same = [];
    for (const lang of ['pl', 'uk', 'de'])
      for (const key of keys)
        if (TEXTS[lang][key] === TEXTS.en[key] && !SAME_AS_ENGLISH.has(TEXTS.en[key])) same.push(`${lang} ${key}`);
    assert.deepEqual(same, []);
  });

  test('Ukrainian texts are Cyrillic and German texts are not Polish', () => {
    for (const key of keys) {
      const uk = TEXTS.uk[key];
      const latinOnly = uk.replace(/\{[A-Za-z0-9_]+\}/g, '').replace(/Orvane|Vexlin Remote|Vexlin|macOS|Mac|Wayland|Xorg|vxr-core|wss:\/\/|ws:\/\/|[a-z0-9._-]*@qv|2FA|QR|ID|Ctrl\+Alt\+Del|e-mail/g, '');
      if (/[A-Za-z]{2,}/.test(latinOnly)) assert.fail(`uk ${key}: ${uk}`);
    }
    for (const key of keys) assert.ok(!/[ąćęłńśźż]/i.test(TEXTS.de[key]), `de ${key}`);
  });

  test('brand words stay as they are in every language', () => {
    for (const key of keys) {
      for (const word of ['Orvane', 'Vexlin', '@qv', 'vxr-core', 'macOS']) {
        if (!TEXTS.en[key].includes(word)) continue;
        for (const lang of LANGS) assert.ok(TEXTS[lang][key].includes(word), `${lang} ${key} lost ${word}`);
      }
    }
  });

  test('every key that pages build at run time exists', () => {
    const has = (k) => Object.prototype.hasOwnProperty.call(TEXTS.en, k);
    const need = [];
    for (const code of ['offline', 'not_found', 'rate_limited', 'bad_request', 'network', 'ice', 'no_id',
      'update_required', 'pake_unsupported', 'pake_failed', 'legacy_password'])
      need.push(`e.${code}`, `e.${code}_d`);
    need.push('e.generic', 'e.capture_failed', 'e.encode_failed');
    for (const ov of ['waiting', 'timeout', 'rejected', 'locked']) need.push(`ov.${ov}`, `ov.${ov}_text`);
    for (const id of ['changed', 'bad', 'alias']) need.push(`id.${id}`, `id.${id}_d`);
    for (const id of ['reinstalled', 'alias_ok']) need.push(`id.${id}`, `id.${id}_confirm`);
    for (const r of ['no_2fa', 'this_not_pinned', 'repin', 'host_setting', 'own_devices_off', 'trust_blocked']) need.push(`own.${r}`);
    for (const s of ['locked', 'uac', 'display_off']) need.push(`hs.${s}`);
    for (const m of ['auto', 'best', 'balanced', 'speed']) need.push(`q.${m}`);
    for (const a of ['attended', 'unattended', 'own_device', 'trusted', 'invite', 'reconnect']) need.push(`access.${a}`);
    for (const x of ['done', 'cancelled', 'error']) need.push(`xfer.${x}`);
    for (const r of ['invalid', 'taken', 'reserved_word', 'blocked', 'change_limit']) need.push(`alias.err_${r}`);
    for (const k of ['err.name_length', 'err.server_url', 'err.password_short', 'err.mock_only', 'err.id_format',
      'err.unknown', 'err.not_found', 'perm.remote_input']) need.push(k);
    assert.deepEqual(need.filter((k) => !has(k)), []);
  });

  test('every example alias in every language is one the alias rule accepts', () => {
    let examples = 0;
    for (const lang of LANGS) {
      for (const [key, text] of Object.entries(TEXTS[lang])) {
        for (const [example] of text.matchAll(/[^\s()"«»„“]*@qv/g)) {
          examples++;
          assert.equal(parseTarget(example), example, `${lang} ${key}: ${example}`);
        }
      }
    }
    assert.ok(examples >= 8, `${examples} examples found`);
  });

  test('texts that once said something else', () => {
    const cases = [
      // an action on the remembered password, not the question "forgot it?"
      ['de', 'pw.forget', (t) => !t.endsWith('?') && t !== 'Passwort vergessen'],
      // the record (пристрій) is masculine
      ['uk', 'acc.trusted_info', (t) => t.includes('дійсний до')],
      // one word for a computer being reachable, wherever it is said
      ...['server.online', 'acc.online', 'pres.online', 'err.device_online'].map((k) => ['de', k, (t) => /\bonline\b/.test(t)]),
      ...['acc.offline', 'pres.offline', 'pres.offline_since'].map((k) => ['de', k, (t) => /\boffline\b/.test(t)]),
      // the address book's field takes a 9-digit ID only
      ...LANGS.map((l) => [l, 'ab.id', (t) => !t.includes('@qv')]),
    ];
    for (const [lang, key, ok] of cases) assert.ok(ok(TEXTS[lang][key]), `${lang} ${key}: ${TEXTS[lang][key]}`);
  });

  test('the tables cannot be changed by a page', () => {
    assert.ok(Object.isFrozen(TEXTS) && LANGS.every((l) => Object.isFrozen(TEXTS[l])));
  });
});

// The session window page in headless Debian chromium against MockHost.
// Pages come from a static server on 127.0.0.1; every timing runs on the
// page clock. Each test opens the page as a popup of a blank page, so the
// page's closeWindow really closes it.
//
// MockHost answers from a test script (window.vxrMockScript): every command
// the page sends is recorded in window.vxrCalls and answered from
// window.vxrAnswers ({value} or {error}; a list is used up one item a call).
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { TEXTS } from '../../assets/texts.js';
import { en, openPageSuite, pausedContext, mockHostScript, pageDriver, web } from './page_suite.mjs';
import { keyboardFaults, shot } from './keyboard.mjs';

const SESSION = 'sess-1';
const NOW = new Date('2026-12-15T12:00:00Z');
const NOW_SECS = NOW.getTime() / 1000;

const PAGE_KEYS = [
  'accept.window', 'accept.wants', 'common.unknown', 'accept.id', 'accept.message_from', 'accept.alias_changed',
  'accept.via_invite', 'accept.via_invite_date', 'accept.invite_limit', 'scam.title', 'scam.p1', 'scam.p2',
  'scam.p3', 'scam.understand', 'accept.can_do', 'profile.view', 'profile.full', 'perm.input', 'perm.clipboard',
  'perm.files_to', 'perm.files_from', 'accept.reject', 'accept.not_now', 'accept.accept', 'accept.yes',
  'active.window', 'active.title', 'active.sees', 'active.end', 'access.attended', 'access.unattended',
  'access.own_device', 'access.trusted', 'access.invite', 'access.reconnect', 'guard.q', 'guard.off',
  'perm.input_desc', 'perm.clipboard_desc', 'perm.files_to_desc', 'perm.files_from_desc', 'perm.hold',
  'common.cancel', 'xfer.offered', 'xfer.available', 'xfer.request', 'xfer.allow', 'xfer.deny', 'xfer.sys_to',
  'xfer.sys_from', 'xfer.files', 'xfer.to_this', 'xfer.from_this', 'xfer.done', 'xfer.cancelled', 'xfer.error',
  'xfer.block', 'chat.placeholder', 'chat.send', 'chat.connected', 'ended.rejected', 'ended.closed',
  'ended.timeout', 'perm.remote_input', 'e.generic',
];

// How long a window may take to close once the page closed it, in real time
// on a busy machine: only a window that never closes reaches it.
const CLOSING = { timeout: 10000 };

const MARKUP = '<b id="injected">x</b>';
const FILE_MARKUP = '<img id="injected" src="x">'; // a file name has no "/"

function session(overrides = {}) {
  return {
    session: SESSION,
    from_id: '123456789',
    from_name: 'Anna',
    from_alias: null,
    alias_changed_recently: false,
    message: null,
    via_invite: null,
    active: false,
    perm: null,
    access: null,
    ...overrides,
  };
}

const PERM = {
  input: true, clipboard: true, files: true, files_from_host: true,
  audio: false, restart: false, diag: true, recording: false,
};

// ---- static server and browser, shared by every test ----

let suite;
let origin;
let browser;

// The blank page each test opens the session window from.
function openerRoute(req, res, url) {
  if (url.pathname !== '/blank') return false;
  res.writeHead(200, { 'content-type': 'text/html' }).end('<!doctype html><title>opener</title>');
  return true;
}

before(async () => {
  suite = await openPageSuite({ page: 'accept.html', route: openerRoute });
  ({ origin, browser } = suite);
});

after(() => suite?.close());

// The commands MockHost answers on this page.
const COMMANDS = ['get_session', 'get_config', 'accept', 'reject', 'end', 'set_permission', 'disable_input_guard',
  'cancel_transfer', 'answer_file_request', 'send_chat', 'debug_log'];

// Opens the page for SESSION with the given answers; resolves when the page
// has answered its load (the incoming, active or ended pane shows).
async function open(answers = {}, { lang, look = {}, size = null } = {}) {
  const context = await pausedContext(browser, NOW, look);
  const full = {
    get_session: { value: session() },
    get_config: { value: { scam_warning_seen: true, mock: true } },
    ...answers,
  };
  await context.addInitScript(mockHostScript, { commands: COMMANDS, answers: full });
  if (lang) await context.addInitScript((l) => localStorage.setItem('vxr.lang', l), lang);
  const opener = await context.newPage();
  await opener.goto(`${origin}/blank`);
  const [page] = await Promise.all([
    context.waitForEvent('page'),
    opener.evaluate((url) => { window.open(url); }, `/accept.html?session=${SESSION}`),
  ]);
  if (size) await page.setViewportSize({ width: size[0], height: size[1] });
  const w = makeDriver(page, context);
  // The popup is about:blank before accept.html loads: a pane counts once it
  // is there and shown (the page listens for events from then on).
  await w.until(() => ['incoming', 'active', 'ended'].some((id) => document.getElementById(id)?.hidden === false));
  return w;
}

function makeDriver(page, context) {
  return {
    ...pageDriver(page, context),
    answer: (command, value) => page.evaluate(([c, v]) => { window.vxrAnswers[c] = v; }, [command, value]),
    settle: () => context.clock.runFor(1),
    closed: () => page.isClosed(),
    start: async function (perm = PERM, access = 'attended') {
      await this.answer('get_session', { value: session({ active: true, perm, access }) });
      await this.emit({ type: 'session_started', session: SESSION, from_name: 'Anna', trusted: false, perm, access });
      await this.settle();
    },
  };
}

async function withPage(answers, body, opts) {
  const w = await open(answers, opts);
  try {
    await body(w);
  } finally {
    await w.close();
  }
}

// ---- the text table ----

describe('texts', () => {
  test('every key of the page exists in the four languages', () => {
    assert.equal(PAGE_KEYS.length, 65);
    for (const lang of ['en', 'pl', 'uk', 'de']) {
      for (const key of PAGE_KEYS) assert.ok(TEXTS[lang][key], `${lang} ${key}`);
    }
  });

  test('the English scam warning and the remote-input toast', () => {
    assert.equal(TEXTS.en['scam.title'], 'Watch out for scammers');
    assert.equal(TEXTS.en['scam.p1'], 'Nobody from a bank, the police, a government office or Microsoft will ever ask you for remote access to your computer.');
    assert.equal(TEXTS.en['scam.p2'], 'If someone called you and is telling you to install this program or read out your ID, it is almost certainly a scam. Hang up.');
    assert.equal(TEXTS.en['scam.p3'], 'Only accept connections from people you know and trust.');
    assert.equal(TEXTS.en['scam.understand'], 'I understand, and I know the person connecting');
    assert.equal(TEXTS.en['perm.remote_input'], "This can only be confirmed with this computer's own mouse or keyboard.");
  });

  test('the page never writes markup', () => {
    const source = fs.readFileSync(path.join(web, 'assets/accept.js'), 'utf8');
    assert.doesNotMatch(source, /innerHTML|outerHTML|insertAdjacentHTML|document\.write/);
    const html = fs.readFileSync(path.join(web, 'accept.html'), 'utf8');
    assert.doesNotMatch(html, /\sstyle=/, 'style attributes are ignored by the production policy');
  });
});

// ---- the incoming pane ----

describe('incoming', () => {
  test('load: texts, title, both reads, the request shown', () => withPage({}, async (w) => {
    assert.equal(await w.page.title(), en('accept.window'));
    assert.equal((await w.calls('get_session'))[0].session, SESSION);
    assert.equal((await w.calls('get_config')).length, 1);
    assert.equal(await w.text('#name'), 'Anna');
    assert.equal(await w.text('#avatar'), 'A');
    assert.equal(await w.text('#ident'), en('accept.id', { id: '123 456 789' }));
    assert.equal(await w.visible('#scam'), false);
    assert.equal(await w.visible('#message'), false);
    assert.equal(await w.visible('#invite'), false);
    assert.equal(await w.visible('#alias-warn'), false);
    // warning already seen, no message: enabled at once
    assert.equal(await w.text('#accept'), en('accept.accept'));
    assert.equal(await w.text('#reject'), en('accept.reject'));
    assert.equal(await w.page.locator('#accept').isEnabled(), true);
    assert.equal(await w.page.locator('#profile-view').getAttribute('aria-pressed'), 'true');
    assert.equal(await w.page.locator('#profile-full').getAttribute('aria-pressed'), 'false');
  }));

  test('the scam warning counts down from 5, then waits for its box', () => withPage(
    { get_config: { value: { scam_warning_seen: false, mock: true } } },
    async (w) => {
      assert.equal(await w.visible('#scam'), true);
      const accept = w.page.locator('#accept');
      for (const n of [5, 4, 3, 2, 1]) {
        assert.equal(await w.text('#accept'), `${en('accept.accept')} (${n})`);
        assert.equal(await accept.isEnabled(), false);
        await w.run(1000);
      }
      assert.equal(await w.text('#accept'), en('accept.accept'));
      assert.equal(await accept.isEnabled(), false);
      await w.page.locator('#scam-ok').check();
      assert.equal(await accept.isEnabled(), true);
      await w.page.locator('#scam-ok').uncheck();
      assert.equal(await accept.isEnabled(), false);
      // ticked during the countdown: still only after it
    },
  ));

  test('ticking the box during the countdown does not enable early', () => withPage(
    { get_config: { value: { scam_warning_seen: false, mock: true } } },
    async (w) => {
      await w.page.locator('#scam-ok').check();
      await w.run(4000);
      assert.equal(await w.page.locator('#accept').isEnabled(), false);
      await w.run(1000);
      assert.equal(await w.page.locator('#accept').isEnabled(), true);
    },
  ));

  test('a message switches the captions; remote texts show as text', () => withPage(
    {
      get_session: {
        value: session({
          from_name: `  ${MARKUP}`, from_alias: `al${MARKUP}`, message: `hi ${MARKUP}`, alias_changed_recently: true,
          via_invite: { created_at: NOW_SECS - 600, session_limit_secs: null, input: true, clipboard: true, note: `n${MARKUP}` },
        }),
      },
    },
    async (w) => {
      assert.equal(await w.text('#accept'), en('accept.yes'));
      assert.equal(await w.text('#reject'), en('accept.not_now'));
      assert.equal(await w.text('#message-from'), en('accept.message_from', { name: `al${MARKUP}` }));
      assert.equal(await w.text('#message-text'), `hi ${MARKUP}`);
      assert.equal((await w.text('#name')).trim(), MARKUP);
      assert.equal(await w.text('#avatar'), '<');
      assert.equal(await w.text('#ident'), `al${MARKUP} · ${en('accept.id', { id: '123 456 789' })}`);
      assert.equal(await w.text('#invite-note'), `n${MARKUP}`);
      assert.equal(await w.visible('#alias-warn'), true);
      assert.equal(await w.page.locator('#injected').count(), 0);
    },
  ));

  test('identity line without an ID, and with neither alias nor ID', async () => {
    const rows = [
      [{ from_id: '', from_alias: 'anna.k' }, 'anna.k'],
      [{ from_id: '', from_alias: null }, ''],
      [{ from_id: '', from_name: '' }, ''],
    ];
    for (const [fields, expected] of rows) {
      await withPage({ get_session: { value: session(fields) } }, async (w) => {
        assert.equal(await w.text('#ident'), expected, JSON.stringify(fields));
        if (fields.from_name === '') {
          assert.equal(await w.text('#name'), en('common.unknown'));
          assert.equal(await w.text('#avatar'), en('common.unknown')[0].toUpperCase());
        }
      });
    }
  });

  test('invitation lines: today, yesterday, the limit rounded up, no limit for 0', async () => {
    const rows = [
      [{ created_at: NOW_SECS - 3600, session_limit_secs: 90, note: 'printer' }, 'today', '2', 'printer'],
      [{ created_at: NOW_SECS - 86400, session_limit_secs: 0, note: '' }, 'yesterday', null, null],
      [{ created_at: NOW_SECS - 60, session_limit_secs: 3600, note: '' }, 'today', '60', null],
    ];
    for (const [invite, day, min, note] of rows) {
      const via = { input: true, clipboard: true, ...invite };
      await withPage({ get_session: { value: session({ via_invite: via }) } }, async (w) => {
        const created = new Date(invite.created_at * 1000);
        const time = created.toLocaleTimeString('en', { hour: '2-digit', minute: '2-digit', timeZone: 'UTC' });
        const expected = day === 'today'
          ? en('accept.via_invite', { time })
          : en('accept.via_invite_date', { date: created.toLocaleDateString('en', { timeZone: 'UTC' }), time });
        assert.equal(await w.text('#invite-when'), expected);
        assert.equal(await w.visible('#invite-limit'), min !== null);
        if (min !== null) assert.equal(await w.text('#invite-limit'), en('accept.invite_limit', { min }));
        assert.equal(await w.visible('#invite-note'), note !== null);
      });
    }
  });

  test('an invitation with clipboard but no input limits both profiles', () => withPage(
    {
      get_session: {
        value: session({ via_invite: { created_at: NOW_SECS, session_limit_secs: null, input: false, clipboard: true, note: '' } }),
      },
    },
    async (w) => {
      const input = w.page.locator('#box-input');
      const clip = w.page.locator('#box-clipboard');
      for (const profile of ['full', 'view', 'full']) {
        await w.page.locator(`#profile-${profile}`).click();
        assert.equal(await input.isDisabled(), true, profile);
        assert.equal(await input.isChecked(), false, profile);
        assert.equal(await clip.isEnabled(), true, profile);
        assert.equal(await clip.isChecked(), profile === 'full', profile);
      }
      assert.equal(await w.page.locator('#profile-full').getAttribute('aria-pressed'), 'false');
      assert.equal(await w.page.locator('#profile-view').getAttribute('aria-pressed'), 'false');
      await clip.uncheck();
      assert.equal(await w.page.locator('#profile-view').getAttribute('aria-pressed'), 'true');
    },
  ));

  test('accept sends the four boxes and audio false; the file boxes do not change the profile', () => withPage({}, async (w) => {
    await w.page.locator('#profile-full').click();
    assert.equal(await w.page.locator('#profile-full').getAttribute('aria-pressed'), 'true');
    await w.page.locator('#box-files').uncheck();
    await w.page.locator('#box-files_from_host').check();
    assert.equal(await w.page.locator('#profile-full').getAttribute('aria-pressed'), 'true');
    await w.page.locator('#accept').click();
    await w.settle();
    const [args] = await w.calls('accept');
    assert.deepEqual(args, {
      session: SESSION,
      perm: { input: true, clipboard: true, files: false, files_from_host: true, audio: false },
    });
    assert.deepEqual(Object.keys(args.perm), ['input', 'clipboard', 'files', 'files_from_host', 'audio']);
    assert.equal(await w.visible('#incoming'), true, 'waits for session_started');
  }));

  test('a failed accept shows the toast for its kind', async () => {
    for (const [error, key] of [['perm.remote_input', 'perm.remote_input'], ['err.not_found', 'e.generic']]) {
      await withPage({ accept: { error } }, async (w) => {
        await w.page.locator('#accept').click();
        await w.settle();
        assert.equal(await w.text('#toast'), en(key));
      });
    }
  });

  test('reject closes the window at once; a failed reject leaves it open', async () => {
    await withPage({}, async (w) => {
      // The click may lose its answer with the page it closes.
      const click = w.page.locator('#reject').click().catch((e) => { if (!/closed/.test(String(e?.message))) throw e; });
      await Promise.all([w.page.waitForEvent('close', CLOSING), click]);
      assert.equal((await w.context.pages()).length, 1);
    });
    await withPage({ reject: { error: 'err.x' } }, async (w) => {
      await w.page.locator('#reject').click();
      await w.settle();
      assert.equal(w.closed(), false);
      assert.equal(await w.text('#toast'), en('e.generic'));
    });
  });

  test('no session at load: ended as closed, closed 1500 ms later', () => withPage(
    { get_session: { value: null } },
    async (w) => {
      assert.equal(await w.text('#ended-text'), en('ended.closed'));
      assert.equal(await w.visible('#incoming'), false);
      await w.run(1400);
      assert.equal(w.closed(), false);
      await Promise.all([w.page.waitForEvent('close', CLOSING), w.run(100)]);
    },
  ));
});

// ---- the active pane ----

describe('active', () => {
  test('session_started opens the active pane and reads the session again', () => withPage({}, async (w) => {
    await w.start({ ...PERM, input: false }, 'unattended');
    assert.equal(await w.visible('#incoming'), false);
    assert.equal(await w.visible('#active'), true);
    assert.equal(await w.page.title(), en('active.window'));
    assert.equal(await w.text('#sees'), en('active.sees', { name: 'Anna' }));
    assert.equal(await w.text('#access'), en('access.unattended'));
    assert.equal(await w.text('#chat-log'), en('chat.connected'));
    assert.equal((await w.calls('get_session')).length, 2);
    assert.deepEqual(await w.calls('debug_log'), [{ msg: 'sesja aktywna: dostęp unattended, mysz false, schowek true' }]);
    assert.equal(await w.page.locator('#switch-input').isChecked(), false);
    assert.equal(await w.page.locator('#switch-clipboard').isChecked(), true);
  }));

  test('an active session at load opens the active pane; no set: switches disabled, "?" and undefined', () => withPage(
    { get_session: { value: session({ active: true, from_id: '', perm: null, access: null }) } },
    async (w) => {
      await w.settle();
      assert.equal(await w.visible('#active'), true);
      assert.deepEqual(await w.calls('debug_log'), [{ msg: 'sesja aktywna: dostęp ?, mysz undefined, schowek undefined' }]);
      assert.equal(await w.visible('#access'), false);
      for (const f of ['input', 'clipboard', 'files', 'files_from_host']) {
        assert.equal(await w.page.locator(`#switch-${f}`).isDisabled(), true, f);
      }
      await w.emit({ type: 'perm_changed', session: SESSION, perm: PERM });
      assert.equal(await w.page.locator('#switch-files').isChecked(), true);
      assert.equal(await w.page.locator('#switch-files').isEnabled(), true);
    },
  ));

  test('turning a switch off revokes at once; a failed revoke keeps the switches', () => withPage({}, async (w) => {
    await w.start();
    await w.answer('set_permission', [{ value: { ...PERM, clipboard: false } }, { error: 'err.not_found' }]);
    await w.page.locator('#switch-clipboard').click();
    await w.settle();
    assert.deepEqual(await w.calls('set_permission'), [{ session: SESSION, name: 'clipboard', value: false, confirmed: false }]);
    assert.equal(await w.page.locator('#switch-clipboard').isChecked(), false);
    await w.page.locator('#switch-input').click();
    await w.settle();
    assert.equal(await w.page.locator('#switch-input').isChecked(), true);
    assert.equal(await w.text('#toast'), '');
  }));

  test('a grant waits for a 2 s hold; 1.9 s grants nothing; cancel clears it', () => withPage({}, async (w) => {
    await w.start({ ...PERM, input: false });
    const sw = w.page.locator('#switch-input');
    await sw.click();
    assert.equal(await sw.isChecked(), false);
    assert.equal(await w.text('#hold-text'), en('perm.hold', { perm: en('perm.input') }));
    const hold = w.page.locator('#hold-button');
    const box = await hold.boundingBox();
    await w.page.mouse.move(box.x + 5, box.y + 5);
    await w.page.mouse.down();
    await w.run(1900);
    await w.page.mouse.up();
    await w.run(500);
    assert.deepEqual(await w.calls('set_permission'), []);
    assert.equal(await w.visible('#hold'), true, 'the box and the pending grant stay');

    await w.answer('set_permission', { value: PERM });
    await w.page.mouse.down();
    await w.run(2000);
    await w.page.mouse.up();
    await w.settle();
    assert.deepEqual(await w.calls('set_permission'), [{ session: SESSION, name: 'input', value: true, confirmed: true }]);
    assert.equal(await w.visible('#hold'), false);
    assert.equal(await sw.isChecked(), true);

    await w.page.locator('#switch-input').click();  // revoke
    await w.page.locator('#switch-clipboard').click();  // revoke clipboard -> answered PERM again
    await w.emit({ type: 'perm_changed', session: SESSION, perm: { ...PERM, files: false } });
    await w.page.locator('#switch-files').click();
    await w.page.locator('#hold-cancel').click();
    assert.equal(await w.visible('#hold'), false);
    await w.page.mouse.move(box.x + 5, box.y + 5);
    await w.page.mouse.down();
    await w.run(2500);
    await w.page.mouse.up();
    assert.equal((await w.calls('set_permission')).filter((a) => a.value).length, 1);
  }));

  test('a refused grant: the toast for remote input, silence otherwise; the set stays', async () => {
    for (const [error, toastKey] of [['perm.remote_input', 'perm.remote_input'], ['perm.unknown', null]]) {
      await withPage({}, async (w) => {
        await w.start({ ...PERM, clipboard: false });
        await w.answer('set_permission', { error });
        await w.page.locator('#switch-clipboard').click();
        const box = await w.page.locator('#hold-button').boundingBox();
        await w.page.mouse.move(box.x + 5, box.y + 5);
        await w.page.mouse.down();
        await w.run(2000);
        await w.page.mouse.up();
        await w.settle();
        assert.equal(await w.text('#toast'), toastKey ? en(toastKey) : '', error);
        assert.equal(await w.page.locator('#switch-clipboard').isChecked(), false);
        assert.equal(await w.page.locator('#switch-input').isChecked(), true);
      });
    }
  });

  test('the protection question', () => withPage({}, async (w) => {
    await w.start();
    assert.equal(await w.visible('#guard'), false);
    await w.emit({ type: 'input_guard_suspicious', session: SESSION });
    assert.equal(await w.visible('#guard'), true);
    await w.answer('disable_input_guard', [{ error: 'perm.remote_input' }, { value: null }]);
    await w.page.locator('#guard-off').click();
    await w.settle();
    assert.equal(await w.text('#toast'), en('perm.remote_input'));
    assert.equal(await w.visible('#guard'), true);
    await w.page.locator('#guard-off').click();
    await w.settle();
    assert.equal(await w.visible('#guard'), false);
    assert.equal((await w.calls('disable_input_guard')).length, 2);
  }));

  test('chat: trimmed, empty ignored, incoming and outgoing as text', () => withPage({}, async (w) => {
    await w.start();
    await w.page.locator('#chat-input').fill('   ');
    await w.page.locator('#chat-input').press('Enter');
    await w.page.locator('#chat-input').fill(`  hello ${MARKUP} `);
    await w.page.locator('#chat-input').press('Enter');
    await w.emit({ type: 'chat', session: SESSION, text: `back ${MARKUP}` });
    assert.deepEqual(await w.calls('send_chat'), [{ session: SESSION, text: `hello ${MARKUP}` }]);
    assert.equal(await w.page.locator('#chat-input').inputValue(), '');
    assert.equal(await w.text('.chat-line.out'), `hello ${MARKUP}`);
    assert.equal(await w.text('.chat-line.in'), `back ${MARKUP}`);
    assert.equal(await w.page.locator('#injected').count(), 0);
  }));

  // This window is on the screen the viewer watches: every repaint is a
  // picture the host captures, encodes and sends. A never-ending animation
  // that changes smoothly repaints it every frame (a still screen sent at the
  // full frame rate), so the dot changes only a few times per cycle, stepped
  // by the page clock (a running CSS animation is ticked every frame even in
  // steps). Any endless animation left is paused and set to points of one
  // cycle.
  test('the live dot pulses on its 1.6 s cycle in a few steps; no endless animation changes more often', () => withPage({}, async (w) => {
    await w.start();
    const STEP = 20;
    const states = [];
    for (let t = 0; t < 2 * 1600; t += STEP) {
      states.push(await w.page.evaluate(() => { const s = getComputedStyle(document.querySelector('.live')); return [s.opacity, s.transform].join(' '); }));
      await w.run(STEP);
    }
    const cycle = 1600 / STEP;
    assert.deepEqual(states.slice(cycle), states.slice(0, cycle), 'the second cycle repeats the first');
    let changes = 0;
    for (let i = 0; i < cycle; i += 1) if (states[i] !== states[(i + 1) % cycle]) changes += 1;
    const opacities = states.map((s) => Number(s.split(' ')[0]));
    // still a pulse: fading from full to about a third and back
    assert.ok(Math.max(...opacities) === 1 && Math.min(...opacities) < 0.5 && changes >= 4 && changes <= 8, JSON.stringify({ changes, states: states.slice(0, cycle) }));
    // each change is a picture the host encodes and the viewer draws, and a
    // state held 300 ms or more is encoded once more (the still-screen
    // refresh): five pictures a cycle at most
    let holds = 0;
    for (let i = 0; i < cycle; i += 1) {
      if (states[i] === states[(i + cycle - 1) % cycle]) continue;
      let n = 1;
      while (n < cycle && states[(i + n) % cycle] === states[i]) n += 1;
      if (n * STEP >= 300) holds += 1;
    }
    assert.ok(changes + holds <= 5, JSON.stringify({ changes, holds }));
    const endless = await w.page.evaluate(() => document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations === Infinity).map((a) => {
      const el = a.effect.target;
      const timing = a.effect.getComputedTiming();
      a.pause();
      const seen = [];
      for (let t = 0; t < timing.duration; t += 5) {
        a.currentTime = t;
        const s = getComputedStyle(el);
        seen.push([s.opacity, s.transform, s.backgroundColor, s.color].join(' '));
      }
      let n = 0;
      seen.forEach((s, i) => { if (s !== seen[(i + 1) % seen.length]) n += 1; });
      return { cls: el.className, name: a.animationName, changes: n };
    }));
    for (const a of endless) assert.ok(a.changes <= 8, `${a.name} of .${a.cls} changes ${a.changes} times per cycle`);
  }));

  test('the live dot stops with the session', () => withPage({}, async (w) => {
    await w.start();
    await w.emit({ type: 'session_ended', session: SESSION, reason: 'closed' });
    await w.settle();
    const step = () => w.page.evaluate(() => document.querySelector('.live').dataset.step);
    const at = await step();
    await w.run(1000);
    assert.equal(await step(), at);
  }));

  // The shell says when the window manager minimised the window (the page
  // itself still counts as visible): the dot rests meanwhile and pulses again
  // once the window is back.
  test('a minimised window rests the live dot; restored, it pulses again', () => withPage({}, async (w) => {
    await w.start();
    const step = () => w.page.evaluate(() => document.querySelector('.live').dataset.step);
    const steps = async (ms) => {
      const seen = new Set();
      for (let t = 0; t < ms; t += 50) {
        seen.add(await step());
        await w.run(50);
      }
      return seen.size;
    };
    const minimized = (on) => w.page.evaluate((m) => window.dispatchEvent(new CustomEvent('vxr-minimized', { detail: m })), on);
    assert.ok(await steps(1600) > 1, 'pulsing before');
    await minimized(true);
    await w.settle();
    assert.equal(await steps(3200), 1, 'resting while minimised');
    await minimized(false);
    await w.settle();
    assert.ok(await steps(1600) > 1, 'pulsing again');
    await w.emit({ type: 'session_ended', session: SESSION, reason: 'closed' });
    await minimized(true);
    await minimized(false);
    await w.settle();
    assert.equal(await steps(1000), 1, 'an ended session does not start it again');
  }));

  test('end asks the host; the ended pane follows the event', () => withPage({}, async (w) => {
    await w.start();
    await w.page.locator('#end').click();
    await w.settle();
    assert.deepEqual(await w.calls('end'), [{ session: SESSION }]);
    assert.equal(await w.visible('#active'), true);
  }));

  test('ended texts by reason; close 1500 ms after', async () => {
    for (const [reason, key] of [['rejected', 'ended.rejected'], ['timeout', 'ended.timeout'], ['closed', 'ended.closed'], ['denied_by_host', 'ended.closed']]) {
      await withPage({}, async (w) => {
        await w.emit({ type: 'session_ended', session: SESSION, reason });
        assert.equal(await w.text('#ended-text'), en(key), reason);
        assert.equal(await w.visible('#incoming'), false);
        await w.run(1499);
        assert.equal(w.closed(), false, reason);
        await Promise.all([w.page.waitForEvent('close', CLOSING), w.run(1)]);
      });
    }
  });

  test('events of other sessions, or without a session, change nothing', () => withPage({}, async (w) => {
    const other = 'sess-2';
    for (const ev of [
      { type: 'session_started', session: other, from_name: 'X', trusted: false, perm: PERM, access: 'attended' },
      { type: 'session_ended', session: other, reason: 'closed' },
      { type: 'chat', session: other, text: 'x' },
      { type: 'input_guard_suspicious', session: other },
      { type: 'session_ended', reason: 'closed' },
      { type: 'registered', id: '1', alias: null },
    ]) await w.emit(ev);
    await w.run(2000);
    assert.equal(await w.visible('#incoming'), true);
    assert.equal(await w.visible('#ended'), false);
    await w.start();
    await w.emit({ type: 'perm_changed', session: other, perm: { ...PERM, input: false } });
    await w.emit({ type: 'transfer', session: other, id: 1, direction: 'to_host', kind: 'files', files: [['/a', 1]], done: 0, total: 1, state: 'start' });
    assert.equal(await w.page.locator('#switch-input').isChecked(), true);
    assert.equal(await w.visible('#transfers'), false);
  }));

  test('a language change re-captions the accept button and the viewer line', async () => {
    await withPage({ get_config: { value: { scam_warning_seen: false, mock: true } } }, async (w) => {
      await w.page.evaluate(() => import('/assets/ui.js').then((m) => m.setLanguage('pl')));
      assert.equal(await w.text('#accept'), `${TEXTS.pl['accept.accept']} (5)`);
      assert.equal(await w.text('#reject'), TEXTS.pl['accept.reject']);
      await w.start();
      await w.page.evaluate(() => import('/assets/ui.js').then((m) => m.setLanguage('de')));
      assert.equal(await w.text('#sees'), TEXTS.de['active.sees'].replace('{name}', 'Anna'));
      assert.equal(await w.text('.bar-title'), TEXTS.de['active.title']);
      // and what was said once, before the change
      assert.equal(await w.page.title(), TEXTS.de['active.window']);
      assert.equal(await w.text('#access'), TEXTS.de['access.attended']);
      assert.equal(await w.text('.chat-line.system'), TEXTS.de['chat.connected']);
    });
  });
});

// ---- transfers ----

const xfer = (fields) => ({ type: 'transfer', session: SESSION, id: 1, direction: 'to_host', kind: 'files', files: [['/home/a/report.pdf', 999]], done: 0, total: 999, state: 'start', ...fields });

describe('transfers', () => {
  test('offered and available lines; request, then start or denied', () => withPage({}, async (w) => {
    await w.start();
    await w.emit(xfer({ direction: 'from_host', state: 'offered', files: [['/x/a.txt', 10], ['/x/b.txt', 10]], total: 1500000 }));
    assert.equal(await w.text('#xfer-line'), en('xfer.offered', { name: 'Anna', what: `${en('xfer.files', { n: 2 })}, 1.5 MB` }));
    await w.emit(xfer({ direction: 'from_host', state: 'available' }));
    assert.equal(await w.text('#xfer-line'), en('xfer.available', { name: 'Anna', what: 'report.pdf, 1 kB' }));
    assert.equal(await w.visible('#transfers'), false);

    await w.emit(xfer({ direction: 'from_host', state: 'request', id: 7, files: [[`/t/${FILE_MARKUP}`, 5]] }));
    assert.equal(await w.text('#request-text'), en('xfer.request', { name: 'Anna', what: `${FILE_MARKUP}, 1 kB` }));
    await w.emit(xfer({ direction: 'from_host', state: 'start', id: 7, files: [[`/t/${FILE_MARKUP}`, 5]] }));
    assert.equal(await w.visible('#request'), false);
    assert.match(await w.text('#chat-log'), new RegExp(en('xfer.sys_from', { what: '' }).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
    assert.equal(await w.page.locator('.transfer').textContent(), `${en('xfer.from_this')}: ${FILE_MARKUP}, 1 kB · 0%${en('common.cancel')}`);
    assert.equal(await w.page.locator('#injected').count(), 0);

    const chatBefore = await w.page.locator('.chat-line').count();
    await w.emit(xfer({ direction: 'from_host', state: 'request', id: 8 }));
    await w.emit(xfer({ direction: 'from_host', state: 'request', id: 9 }));
    await w.emit(xfer({ direction: 'from_host', state: 'denied', id: 8 }));
    assert.equal(await w.visible('#request'), true, 'a newer request holds the box');
    await w.emit(xfer({ direction: 'from_host', state: 'denied', id: 9 }));
    assert.equal(await w.visible('#request'), false);
    assert.equal(await w.page.locator('.chat-line').count(), chatBefore);
    assert.equal(await w.page.locator('.transfer').count(), 1);
  }));

  test('allow and deny answer the pending request', () => withPage({}, async (w) => {
    await w.start();
    await w.answer('answer_file_request', [{ error: 'perm.remote_input' }, { value: null }]);
    await w.emit(xfer({ direction: 'from_host', state: 'request', id: 3 }));
    await w.page.locator('#request-allow').click();
    await w.settle();
    assert.equal(await w.text('#toast'), en('perm.remote_input'));
    assert.equal(await w.visible('#request'), true);
    await w.page.locator('#request-deny').click();
    await w.settle();
    assert.equal(await w.visible('#request'), false);
    assert.deepEqual(await w.calls('answer_file_request'), [
      { session: SESSION, id: 3, allow: true }, { session: SESSION, id: 3, allow: false },
    ]);
  }));

  test('the last four rows; a later event updates its row in place; sizes and states', () => withPage({}, async (w) => {
    await w.start();
    const sizes = [[999, '1 kB'], [1500000, '1.5 MB'], [2000000000, '2.0 GB'], [0, '0 kB'], [1000, '1 kB']];
    for (const [i, [total]] of sizes.entries()) {
      await w.emit(xfer({ id: i + 1, files: [[`/d/f${i + 1}.bin`, total]], total, done: Math.floor(total / 2), state: 'progress' }));
    }
    let rows = await w.page.locator('.transfer').allTextContents();
    assert.equal(rows.length, 4);
    const row = (i, tail) => `${en('xfer.to_this')}: f${i}.bin, ${sizes[i - 1][1]} · ${tail}`;
    assert.deepEqual(rows, [
      row(2, `50%${en('common.cancel')}`), row(3, `50%${en('common.cancel')}`),
      row(4, `0%${en('common.cancel')}`), row(5, `50%${en('common.cancel')}`),
    ]);
    // the file list of a later event without files stays; the row keeps its place
    await w.emit(xfer({ id: 3, files: [], total: 2000000000, done: 2000000000, state: 'done' }));
    await w.emit(xfer({ id: 4, files: null, total: 0, state: 'cancelled' }));
    await w.emit(xfer({ id: 5, total: 1000, state: 'failed', files: [['/d/f5.bin', 1000]] }));
    rows = await w.page.locator('.transfer').allTextContents();
    assert.deepEqual(rows, [
      row(2, `50%${en('common.cancel')}`), row(3, en('xfer.done')), row(4, en('xfer.cancelled')), row(5, en('xfer.error')),
    ]);
    await w.page.locator('.transfer button').click();
    assert.deepEqual(await w.calls('cancel_transfer'), [{ session: SESSION, id: 2 }]);
    // a from_host transfer with the same id is another row
    await w.emit(xfer({ id: 2, direction: 'from_host', state: 'start', files: [['/x/y', 1], ['/x/z', 1]], total: 2 }));
    rows = await w.page.locator('.transfer').allTextContents();
    assert.equal(rows[3], `${en('xfer.from_this')}: ${en('xfer.files', { n: 2 })}, 1 kB · 0%${en('common.cancel')}`);
  }));

  test('what this computer could not hand over is told in words: a refused file name with the name and why, a copied text too long', () => withPage({}, async (w) => {
    await w.start();
    await w.emit(xfer({ id: 4, state: 'refused', files: [['spotkanie 10:30.txt', 1200]], total: 1200 }));
    await w.emit(xfer({ id: 5, state: 'refused', files: [[`D/${'n'.repeat(256)}`, 3]], total: 3 }));
    const rows = await w.page.locator('.transfer').allTextContents();
    assert.deepEqual(rows, [
      `${en('xfer.to_this')}: spotkanie 10:30.txt, 2 kB · ${en('xfer.refused_char', { name: 'spotkanie 10:30.txt', c: ':' })}`,
      `${en('xfer.to_this')}: ${'n'.repeat(256)}, 1 kB · ${en('xfer.refused_long', { name: `D/${'n'.repeat(256)}` })}`,
    ]);
    assert.equal(await w.page.locator('.transfer button').count(), 0);
    const before = await w.page.locator('.chat-line.system').count();
    await w.emit(xfer({ id: 6, direction: 'from_host', kind: 'text', files: [], total: 70000, state: 'not_sent' }));
    await w.emit(xfer({ id: 7, direction: 'from_host', kind: 'text', files: [], total: 3000004, state: 'too_long' }));
    const lines = await w.page.locator('.chat-line.system').allTextContents();
    assert.deepEqual(lines.slice(before), [en('xfer.text_not_sent'), en('xfer.text_too_long')]);
    assert.equal(await w.page.locator('.transfer').count(), 2, 'a text is no transfer row');
  }));

  test('block revokes files, then files_from_host, each answer kept', () => withPage({}, async (w) => {
    await w.start();
    await w.emit(xfer({}));
    await w.answer('set_permission', [{ value: { ...PERM, files: false } }, { error: 'err.not_found' }]);
    await w.page.locator('#block').click();
    await w.settle();
    assert.deepEqual(await w.calls('set_permission'), [
      { session: SESSION, name: 'files', value: false, confirmed: false },
      { session: SESSION, name: 'files_from_host', value: false, confirmed: false },
    ]);
    assert.equal(await w.page.locator('#switch-files').isChecked(), false);
    assert.equal(await w.page.locator('#switch-files_from_host').isChecked(), true);
    assert.equal(await w.visible('#block'), true, 'one way of files is still open');
    await w.answer('set_permission', { value: { ...PERM, files: false, files_from_host: false } });
    await w.page.locator('#block').click();
    await w.settle();
    assert.equal(await w.visible('#block'), false, 'nothing left to block');
  }));
});

// ---- the window at the sizes it allows, and its keyboard ----

// In the page: the selectors of `sels` that are not whole inside the window
// and every box that scrolls them, or that something covers, each with why.
function outOfSight(sels) {
  const faults = [];
  for (const sel of sels) {
    const e = document.querySelector(sel);
    const r = e?.getBoundingClientRect();
    if (!e || !r.width || !r.height) {
      faults.push(`${sel} is not shown`);
      continue;
    }
    let box = { top: 0, bottom: innerHeight, left: 0, right: innerWidth };
    for (let n = e.parentElement; n; n = n.parentElement) {
      const cs = getComputedStyle(n);
      if (n.scrollHeight > n.clientHeight + 1 && ['auto', 'scroll', 'hidden'].includes(cs.overflowY)) {
        const b = n.getBoundingClientRect();
        box = { top: Math.max(box.top, b.top), bottom: Math.min(box.bottom, b.bottom), left: Math.max(box.left, b.left), right: Math.min(box.right, b.right) };
      }
    }
    if (r.top < box.top - 1 || r.bottom > box.bottom + 1 || r.left < box.left - 1 || r.right > box.right + 1) {
      faults.push(`${sel} needs scrolling (${Math.round(r.top)}..${Math.round(r.bottom)} in ${Math.round(box.top)}..${Math.round(box.bottom)})`);
      continue;
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const holder = e.closest('label') ?? e;
    if (!hit || !(holder.contains(hit) || hit.contains(e))) faults.push(`${sel} is covered by ${hit?.id || hit?.className || hit?.tagName}`);
  }
  return faults;
}

// In the page: the words of the element's text that a line break cuts (a
// break after a hyphen is none).
function splitWords(sel) {
  const node = document.querySelector(sel).firstChild;
  const cut = [];
  const text = node.textContent;
  for (const m of text.matchAll(/[^\s-]+/g)) {
    const range = document.createRange();
    range.setStart(node, m.index);
    range.setEnd(node, m.index + m[0].length);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    if (tops.size > 1) cut.push(m[0]);
  }
  return cut;
}

describe('the window at its sizes', () => {
  const LANGS = ['en', 'pl', 'uk', 'de'];
  const SIZES = [[440, 680], [420, 560]];
  const CHOICES = ['#profile-view', '#profile-full', '#box-input', '#box-clipboard', '#box-files', '#box-files_from_host', '#scam-ok', '#accept', '#reject'];
  const request = {
    get_session: {
      value: session({
        from_name: 'Katarzyna Wiśniewska-Zielińska z Działu Księgowości',
        from_alias: 'ksiegowosc-biuro@qv',
        message: 'Dzień dobry, tu serwis: proszę o dostęp, żeby sprawdzić drukarkę w biurze na drugim piętrze, bo znowu drukuje puste strony.',
      }),
    },
    get_config: { value: { scam_warning_seen: false, mock: true } },
  };

  for (const scheme of ['light', 'dark']) {
    test(`a request with a message and the warning: every choice and the box in sight beside Accept (${scheme})`, async () => {
      const faults = [];
      for (const size of SIZES) {
        for (const l of LANGS) {
          await withPage(request, async (w) => {
            faults.push(...(await w.page.evaluate(outOfSight, CHOICES)).map((f) => `${size.join('x')} ${l}: ${f}`));
            faults.push(...(await w.page.evaluate(splitWords, '#name')).map((word) => `${size.join('x')} ${l}: the name breaks inside "${word}"`));
            await shot(w.page, `session-request-${size.join('x')}-${l}-${scheme}`);
          }, { lang: l, size, look: { colorScheme: scheme } });
        }
      }
      assert.deepEqual(faults, []);
    });
  }

  test('a grant by keyboard: Space held 2 s on the hold button grants, let go early grants nothing; Escape drops the grant', () => withPage({}, async (w) => {
    await w.start({ ...PERM, input: false, clipboard: false });
    await w.page.focus('#switch-input');
    await w.page.keyboard.press('Space');
    assert.equal(await w.visible('#hold'), true);
    await w.page.focus('#hold-button');
    await w.page.keyboard.down('Space');
    await w.run(1900);
    await w.page.keyboard.up('Space');
    await w.run(500);
    assert.deepEqual(await w.calls('set_permission'), []);
    await w.answer('set_permission', { value: { ...PERM, clipboard: false } });
    await w.page.keyboard.down('Space');
    await w.run(2000);
    await w.page.keyboard.up('Space');
    await w.settle();
    assert.deepEqual(await w.calls('set_permission'), [{ session: SESSION, name: 'input', value: true, confirmed: true }]);
    await w.page.focus('#switch-clipboard');
    await w.page.keyboard.press('Space');
    assert.equal(await w.visible('#hold'), true);
    await w.page.keyboard.press('Escape');
    assert.equal(await w.visible('#hold'), false, 'Escape drops the pending grant');
  }));

  test('the request by keyboard: every control in order with its ring, Space ticks and chooses, Enter accepts', () => withPage(request, async (w) => {
    const { faults } = await keyboardFaults(w.page);
    assert.deepEqual(faults, []);
    await w.page.focus('#scam-ok');
    await w.page.keyboard.press('Space');
    await w.page.focus('#profile-full');
    await w.page.keyboard.press('Space');
    await w.run(5000);
    await w.page.focus('#accept');
    await w.page.keyboard.press('Enter');
    assert.deepEqual((await w.calls('accept')).map((a) => a.perm.input), [true]);
  }, { size: [420, 560] }));

  for (const scheme of ['light', 'dark']) {
    test(`the session by keyboard: every control in order with its ring (${scheme})`, () => withPage({}, async (w) => {
      await w.start();
      await w.emit({ type: 'input_guard_suspicious', session: SESSION });
      await w.emit(xfer({ id: 3, state: 'progress', done: 10, total: 100 }));
      await w.emit(xfer({ id: 4, direction: 'from_host', state: 'request' }));
      await w.settle();
      const { faults } = await keyboardFaults(w.page);
      await w.page.keyboard.press('Tab');
      await shot(w.page, `session-active-keyboard-${scheme}`);
      assert.deepEqual(faults, []);
    }, { size: [420, 560], look: { colorScheme: scheme } }));
  }
});

describe('the session at the smallest size', () => {
  const tr = (lang, key) => TEXTS[lang][key];
  const LONG = 'Sprawozdanie_kwartalne_dzialu_ksiegowosci_2026_wersja_ostateczna_poprawiona.pdf';

  test('a long name, long files and a long chat: the bar, the progress, the results and the newest line in sight', async () => {
    const faults = [];
    for (const lang of ['en', 'pl', 'uk', 'de']) {
      await withPage({ get_session: { value: session({ from_name: 'Katarzyna_Wisniewska_Zielinska_z_Dzialu_Ksiegowosci' }) } }, async (w) => {
        await w.start();
        await w.emit({ type: 'session_started', session: SESSION, from_name: 'x', trusted: false, perm: PERM, access: 'attended' });
        await w.emit(xfer({ id: 5, files: [[`/home/a/${LONG}`, 2500000]], total: 2500000, done: 1250000, state: 'progress' }));
        await w.emit(xfer({ id: 6, direction: 'from_host', files: [[`/home/a/${LONG}`, 2500000]], total: 2500000, state: 'done' }));
        await w.emit({ type: 'input_guard_suspicious', session: SESSION });
        for (let i = 0; i < 12; i++) await w.emit({ type: 'chat', session: SESSION, text: `Linia czatu numer ${i}` });
        await w.settle();
        await w.page.evaluate(() => {
          const body = document.querySelector('.session-body') ?? document.getElementById('active');
          body.scrollTop = body.scrollHeight;
        });
        const seen = await w.page.evaluate(outOfSight, ['#end', '#chat-input', '#chat-log .chat-line:last-child', '.transfer:nth-child(1) .transfer-state', '.transfer:nth-child(2) .transfer-state']);
        faults.push(...seen.map((f) => `${lang}: ${f}`));
        const cut = await w.page.evaluate(() => {
          const sees = document.getElementById('sees').getBoundingClientRect();
          const end = document.getElementById('end').getBoundingClientRect();
          return sees.right > end.left || document.getElementById('sees').scrollWidth > document.getElementById('sees').clientWidth + 1;
        });
        if (cut) faults.push(`${lang}: the viewer's name runs under End session`);
        const states = await w.page.locator('.transfer-state').allTextContents();
        if (states.join('|') !== `50%|${tr(lang, 'xfer.done')}`) faults.push(`${lang}: the rows say ${states.join('|')}`);
        await shot(w.page, `session-active-420x560-${lang}`);
      }, { lang, size: [420, 560] });
    }
    assert.deepEqual(faults, []);
  });
});

// The main window's account view and address-book view. Both share the main
// window's one account session. Everything the service hands back (e-mail,
// device names, aliases, tags, notes) goes into the page as text only.
import qrcode from 'qrcode-generator';
import { qs, el, tr, toast, errorText, formatId, normalizeId, HostBridge, currentLanguage } from './ui.js';
import { createAccountSession, qualityModes, KdfError } from './remember.js';
import { icon } from './icons.js';

const SVG = 'http://www.w3.org/2000/svg';
const GROUP_PREFIX = 'grp:';
export const GROUPS_KEY = 'vxr.groups';
export const GROUP_NAME_MAX = 40;
export const RECLAIM_RELOAD_MS = 4000;

// The library's default byte conversion keeps the low 8 bits of each UTF-16
// unit; an e-mail in the URI may hold any character, so byte mode gets the
// UTF-8 bytes through the library's conversion hook.
const utf8Encoder = new TextEncoder();
qrcode.stringToBytes = (text) => Array.from(utf8Encoder.encode(text));

// A sign-in or unlock that failed: what failed, also when it is the service's
// key-derivation settings that were refused before anything was sent.
const signInText = (e) => (e instanceof KdfError ? tr('err.kdf') : errorText(e));

const unavailable = (e) => e?.message === 'err.not_found' || e?.message === 'err.api_unavailable';

function show(node, visible) {
  node.hidden = !visible;
}

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// ---- groups ----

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

// ---- QR code ----

/** An SVG of the QR code of the text: byte mode over UTF-8, level M, 4 units a module, no quiet zone. */
export function qrSvg(text) {
  const qr = qrcode(0, 'M');
  qr.addData(text, 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  const unit = 4;
  let d = '';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c * unit} ${r * unit}h${unit}v${unit}h-${unit}z`;
  }
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${n * unit} ${n * unit}`);
  svg.setAttribute('shape-rendering', 'crispEdges');
  const bg = document.createElementNS(SVG, 'rect');
  bg.setAttribute('width', String(n * unit));
  bg.setAttribute('height', String(n * unit));
  bg.setAttribute('fill', '#fff');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', '#000');
  svg.append(bg, path);
  return svg;
}

export function groupedSecret(secret) {
  return String(secret ?? '').replace(/(.{4})(?=.)/g, '$1 ');
}

export function osLabel(os) {
  if (os === undefined || os === null || os === '') return '';
  if (os === 'windows') return 'Windows';
  if (os === 'macos') return 'macOS';
  if (typeof os === 'string' && os.startsWith('web')) return tr('acc.os_web', { detail: os.slice(4) }).trim();
  return String(os);
}

function localDate(unixSeconds) {
  if (typeof unixSeconds !== 'number') return '';
  return new Date(unixSeconds * 1000).toLocaleDateString(currentLanguage());
}

// ---- account view ----

export function AccountView(context) {
  const account = createAccountSession();
  account.deviceName = context.deviceName?.() ?? '';
  account.deviceId = context.deviceId?.() ?? null;
  const ready = account.restore().catch(() => {});
  const v = { mode: 'signin', codeRow: false, twofa: null, pinned: false, pinning: null };
  const $ = (id) => qs(`#${id}`);

  function drawForm() {
    const reg = v.mode === 'register';
    $('acc-auth-title').textContent = tr(reg ? 'acc.register' : 'acc.signin');
    $('acc-submit').textContent = tr(reg ? 'acc.register' : 'acc.signin');
    $('acc-switch').textContent = tr(reg ? 'acc.have' : 'acc.no');
    show($('acc-pw2-row'), reg);
    show($('acc-pw-rule'), reg);
    show($('acc-totp-row'), v.codeRow);
    $('acc-pw').autocomplete = reg ? 'new-password' : 'current-password';
  }

  $('acc-switch').addEventListener('click', () => {
    v.mode = v.mode === 'signin' ? 'register' : 'signin';
    v.codeRow = false;
    $('acc-error').textContent = '';
    drawForm();
  });

  $('acc-auth').addEventListener('submit', async (e) => {
    e.preventDefault();
    const email = $('acc-email').value;
    const password = $('acc-pw').value;
    $('acc-error').textContent = '';
    if (v.mode === 'register' && $('acc-pw2').value !== password) {
      $('acc-error').textContent = tr('unatt.mismatch');
      return;
    }
    show($('acc-busy'), true);
    $('acc-submit').disabled = true;
    try {
      if (v.mode === 'register') {
        await account.register(email, password);
        toast(tr('acc.registered'));
      } else {
        await account.login(email, password, $('acc-totp').value.trim(), $('acc-remember').checked);
      }
      for (const id of ['acc-pw', 'acc-pw2', 'acc-totp']) $(id).value = '';
      v.codeRow = false;
      drawForm();
      await ensureDevice();
      await render();
    } catch (err) {
      if (err?.message === 'totp_required') {
        v.codeRow = true;
        drawForm();
        $('acc-totp').focus();
      } else {
        $('acc-error').textContent = signInText(err);
        if (account.signedIn) await render();
      }
    } finally {
      show($('acc-busy'), false);
      $('acc-submit').disabled = false;
    }
  });

  $('acc-lock').addEventListener('submit', async (e) => {
    e.preventDefault();
    $('acc-lock-error').textContent = '';
    try {
      await account.unlock($('acc-lock-pw').value);
      $('acc-lock-pw').value = '';
      await render();
    } catch (err) {
      $('acc-lock-error').textContent = signInText(err);
    }
  });

  $('acc-logout').addEventListener('click', async () => {
    await account.logout();
    v.mode = 'signin';
    v.codeRow = false;
    v.twofa = null;
    toast(tr('acc.signed_out'));
    await render();
  });

  function drawTwofa() {
    const on = account.user?.totp_enabled === true;
    $('acc-2fa-state').textContent = tr(on ? 'acc.twofa_on' : 'acc.twofa_off');
    $('acc-2fa-state').classList.toggle('ok', on);
    $('acc-2fa-btn').textContent = tr(on ? 'acc.twofa_disable' : 'acc.twofa_enable');
    show($('acc-2fa-form'), v.twofa !== null);
    show($('acc-2fa-setup'), v.twofa === 'enable');
    $('acc-2fa-text').textContent = tr(v.twofa === 'enable' ? 'acc.twofa_scan' : 'acc.twofa_disable_q');
  }

  $('acc-2fa-btn').addEventListener('click', async () => {
    $('acc-2fa-error').textContent = '';
    if (!account.unlocked) {
      show($('acc-lock'), true);
      $('acc-lock-pw').focus();
      return;
    }
    if (account.user?.totp_enabled === true) {
      v.twofa = v.twofa === 'disable' ? null : 'disable';
      drawTwofa();
      return;
    }
    if (v.twofa === 'enable') {
      v.twofa = null;
      drawTwofa();
      return;
    }
    try {
      const setup = await account.call((t) => account.api.totpSetup(t, account.key));
      $('acc-2fa-qr').replaceChildren(qrSvg(String(setup.otpauth_uri ?? '')));
      $('acc-2fa-secret').textContent = groupedSecret(setup.secret);
      v.twofa = 'enable';
      drawTwofa();
    } catch (err) {
      $('acc-2fa-error').textContent = errorText(err);
    }
  });

  $('acc-2fa-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const code = $('acc-2fa-code').value.trim();
    $('acc-2fa-error').textContent = '';
    try {
      if (v.twofa === 'enable') await account.call((t) => account.api.totpEnable(t, code));
      else await account.call((t) => account.api.totpDisable(t, account.key, code));
      v.twofa = null;
      $('acc-2fa-code').value = '';
      await account.refresh();
      drawTwofa();
      loadTrusted();
      toast(tr('common.saved'));
    } catch (err) {
      $('acc-2fa-error').textContent = errorText(err);
    }
  });

  function applyUnavailable(line, empty, err) {
    if (unavailable(err)) {
      line.textContent = tr('err.feature_unavailable');
      line.className = 'muted small';
    } else {
      line.textContent = errorText(err);
      line.className = 'small error';
    }
    show(empty, false);
  }

  async function loadTrusted(afterError = null) {
    const card = $('acc-trusted-card');
    const on = account.user?.totp_enabled === true;
    show(card, on);
    if (!on) return;
    const line = $('acc-trusted-error');
    const list = $('acc-trusted');
    line.textContent = '';
    line.className = 'small error';
    try {
      const records = await account.call((t) => account.api.trustedDevices(t));
      list.replaceChildren(...records.map(trustedItem));
      show($('acc-trusted-empty'), records.length === 0);
    } catch (err) {
      list.replaceChildren();
      applyUnavailable(line, $('acc-trusted-empty'), err);
    }
    if (afterError) line.textContent = errorText(afterError);
  }

  function trustedItem(r) {
    const own = context.deviceId?.() ?? null;
    const hasId = typeof r.device_id === 'string' && r.device_id !== '';
    const line = hasId ? [formatId(r.device_id), osLabel(r.os)].filter(Boolean).join(' · ') : tr('acc.trusted_no_id');
    const li = el('li', { className: 'tile' },
      el('div', { className: 'grow' },
        el('div', { className: 'id', textContent: r.name ? String(r.name) : tr('acc.trusted_unnamed') }),
        el('div', { className: 'small muted', textContent: line }),
        el('div', { className: 'small muted', textContent: tr('acc.trusted_info', { used: localDate(r.last_used), until: localDate(r.expires_at) }) })));
    if (hasId && r.device_id !== own) {
      li.append(el('button', {
        type: 'button', className: 'small', textContent: tr('acc.connect'),
        onclick: () => HostBridge.openViewer(r.device_id, null, null, null).catch((err) => {
          $('acc-trusted-error').textContent = errorText(err);
        }),
      }));
    }
    li.append(el('button', {
      type: 'button', className: 'small ghost', textContent: tr('acc.remove'),
      onclick: async () => {
        let failure = null;
        try {
          await account.call((t) => account.api.revokeTrusted(t, r.id));
          toast(tr('acc.trusted_removed'));
        } catch (err) {
          failure = err;
        }
        await loadTrusted(failure);
      },
    }));
    return li;
  }

  async function loadDevices(afterError = null) {
    const line = $('acc-devices-error');
    const list = $('acc-devices');
    const own = context.deviceId?.() ?? null;
    line.textContent = '';
    line.className = 'small error';
    try {
      const devices = await account.call((t) => account.api.devices(t));
      list.replaceChildren(...devices.map((d) => deviceItem(d, own)));
      show($('acc-devices-empty'), devices.length === 0);
      show($('acc-add-device'), own !== null && !devices.some((d) => d.id === own));
    } catch (err) {
      list.replaceChildren();
      applyUnavailable(line, $('acc-devices-empty'), err);
    }
    if (afterError) line.textContent = errorText(afterError);
  }

  function deviceItem(d, own) {
    const id = String(d.id ?? '');
    const parts = [formatId(id), tr(d.online ? 'acc.online' : 'acc.offline')];
    if (id === own) parts.push(tr('acc.this_device'));
    const li = el('li', { className: 'tile' },
      el('span', { className: d.online ? 'dot ok' : 'dot' }),
      el('div', { className: 'grow' },
        el('div', { className: 'id', textContent: d.name ? String(d.name) : formatId(id) }),
        el('div', { className: 'small muted', textContent: parts.join(' · ') })));
    if (own !== null && id !== own && !d.online) {
      let armed = false;
      const b = el('button', { type: 'button', className: 'small ghost reclaim', textContent: tr('acc.reclaim') });
      b.addEventListener('click', async () => {
        if (!armed) {
          armed = true;
          b.textContent = tr('acc.reclaim_confirm', { id: formatId(id) });
          return;
        }
        b.disabled = true;
        try {
          const identity = await HostBridge.viewerIdentity();
          await account.call((t) => account.api.reclaimDevice(t, id, own, identity?.key));
          toast(tr('acc.reclaimed', { id: formatId(id) }));
          setTimeout(() => loadDevices(), RECLAIM_RELOAD_MS);
        } catch (err) {
          $('acc-devices-error').textContent = errorText(err);
          b.disabled = false;
        }
      });
      li.append(b);
    }
    let confirm = false;
    const rm = el('button', { type: 'button', className: 'small ghost remove', textContent: tr('acc.remove_from_account') });
    rm.addEventListener('click', async () => {
      if (!confirm) {
        confirm = true;
        rm.textContent = tr('acc.remove_confirm');
        rm.className = 'small danger remove';
        return;
      }
      let failure = null;
      try {
        await account.call((t) => account.api.removeDevice(t, id));
      } catch (err) {
        failure = err;
      }
      await loadDevices(failure);
    });
    li.append(rm);
    return li;
  }

  $('acc-add-device').addEventListener('click', async () => {
    const own = context.deviceId?.() ?? null;
    try {
      const identity = await HostBridge.viewerIdentity();
      await account.call((t) => account.api.addDevice(t, own, identity?.key));
      await loadDevices();
    } catch (err) {
      $('acc-devices').replaceChildren();
      applyUnavailable($('acc-devices-error'), $('acc-devices-empty'), err);
    }
  });

  $('acc-pin-retry').addEventListener('click', async () => {
    await pin();
    await loadDevices();
  });

  function log(line) {
    Promise.resolve().then(() => HostBridge.debugLog(line)).catch(() => {});
  }

  async function pinOnce(id) {
    try {
      const devices = await account.call((t) => account.api.devices(t));
      const mine = devices.find((d) => d.id === id);
      if (!mine || mine.trusted_for_owner === false) {
        const identity = await HostBridge.viewerIdentity();
        await account.call((t) => account.api.addDevice(t, id, identity?.key));
        log(`konto: komputer ${id} przypięty do konta`);
      }
      v.pinned = true;
      show($('acc-pin-warn'), false);
    } catch (err) {
      const text = errorText(err);
      log(`konto: przypięcie ${id} nieudane: ${text}`);
      $('acc-pin-text').textContent = tr('acc.pin_failed', { err: text });
      show($('acc-pin-warn'), true);
    }
  }

  function pin() {
    const id = context.deviceId?.() ?? null;
    if (v.pinned || !id || !account.signedIn) return Promise.resolve();
    account.deviceId = id;
    if (!v.pinning) v.pinning = pinOnce(id).finally(() => { v.pinning = null; });
    return v.pinning;
  }

  async function ensureDevice() {
    await ready;
    await pin();
  }

  async function render() {
    await ready;
    show($('acc-auth'), !account.signedIn);
    show($('acc-panel'), account.signedIn);
    if (!account.signedIn) {
      drawForm();
      return;
    }
    $('acc-who').textContent = tr('acc.signed_in_as', { email: account.email });
    if (account.unlocked) show($('acc-lock'), false);
    if (!account.user) {
      await account.refresh().catch(() => {});
      if (!account.signedIn) {
        await render();
        return;
      }
    }
    drawTwofa();
    await pin();
    loadTrusted();
    loadDevices();
  }

  window.addEventListener('vxr-lang', () => {
    if (!$('view-account').hidden) render();
  });

  return {
    account,
    ready,
    render: () => render(),
    ensureDevice,
  };
}

// ---- address book view ----

export function AddressBookView(account, { connect, show: showView, presence = {} }) {
  const $ = (id) => qs(`#${id}`);
  const v = {
    entries: [], selected: { kind: 'all', name: null }, formOpen: false, editing: null,
    deleteArmed: false, groupDeleteArmed: false, pending: null, visible: false,
  };
  const presenceText = presence.text ?? (() => '');
  const presenceIcon = presence.icon ?? (() => el('span'));

  function groups() {
    const names = [...localGroups()];
    for (const e of v.entries) {
      const g = entryGroup(e);
      if (g !== null && !names.includes(g)) names.push(g);
    }
    return names;
  }

  function entriesOf(sel) {
    if (sel.kind === 'all') return v.entries;
    if (sel.kind === 'none') return v.entries.filter((e) => entryGroup(e) === null);
    return v.entries.filter((e) => entryGroup(e) === sel.name);
  }

  const sameSelection = (a, b) => a.kind === b.kind && (a.kind !== 'group' || a.name === b.name);

  function onlineCount(list) {
    return list.filter((e) => presence.of?.(e.device_id)?.online === true).length;
  }

  function groupItem(sel, label) {
    const list = entriesOf(sel);
    const online = onlineCount(list);
    const li = el('li', { className: sameSelection(sel, v.selected) ? 'on' : '' },
      `${label} ${list.length}${online ? ` · ${online} ` : ''}`, online ? icon('dot', { size: 10 }) : null);
    li.dataset.kind = sel.kind;
    if (sel.kind === 'group') li.dataset.name = sel.name;
    li.addEventListener('click', () => {
      v.selected = sel;
      v.groupDeleteArmed = false;
      draw();
    });
    return li;
  }

  function matches(e, query) {
    if (!query) return true;
    const squeezed = query.replace(/\s+/g, '');
    const fields = [e.alias, e.device_id, e.notes, ...plainTags(e)].map((f) => String(f ?? '').toLowerCase());
    return fields.some((f) => f.includes(squeezed) || f.includes(query));
  }

  function entryItem(e) {
    const title = e.alias || formatId(e.device_id);
    const status = e.password !== undefined ? tr('ab.has_pw') : e.broken ? tr('ab.broken') : '';
    const line = [formatId(e.device_id), presenceText(e.device_id), status].filter(Boolean).join(' · ');
    const badges = el('div', { className: 'row badges' });
    const g = entryGroup(e);
    if (v.selected.kind === 'all' && g !== null) badges.append(el('span', { className: 'badge grp', textContent: g }));
    for (const t of plainTags(e)) badges.append(el('span', { className: 'badge', textContent: t }));
    const edit = el('button', { type: 'button', className: 'small ghost edit', textContent: tr('ab.edit') });
    edit.addEventListener('click', (ev) => {
      ev.stopPropagation();
      openForm(e);
    });
    const li = el('li', { className: 'tile', title: tr('tile.connect') },
      presenceIcon(e.device_id),
      el('div', { className: 'grow' },
        el('div', { className: 'id', textContent: title }),
        el('div', { className: 'small muted', textContent: line }),
        badges),
      edit);
    li.dataset.id = e.device_id;
    li.addEventListener('click', () => {
      if (e.blob && !account.unlocked) {
        openLock(() => connectPending(e.device_id));
        return;
      }
      connect(e.device_id, e.password ?? null, e.quality ?? null);
    });
    return li;
  }

  function draw() {
    const names = groups();
    if (v.selected.kind === 'group' && !names.includes(v.selected.name)) v.selected = { kind: 'all', name: null };
    $('ab-groups').replaceChildren(
      groupItem({ kind: 'all', name: null }, tr('grp.all')),
      ...names.map((n) => groupItem({ kind: 'group', name: n }, n)),
      groupItem({ kind: 'none', name: null }, tr('grp.none')));
    const named = v.selected.kind === 'group';
    show($('ab-group-head'), named);
    if (named && !$('ab-group-name').querySelector('input')) {
      $('ab-group-name').textContent = v.selected.name;
      $('ab-group-delete').textContent = tr(v.groupDeleteArmed ? 'grp.delete_confirm' : 'grp.delete');
    }
    const query = $('ab-search').value.trim().toLowerCase();
    const list = entriesOf(v.selected).filter((e) => matches(e, query));
    $('ab-list').replaceChildren(...list.map(entryItem));
    show($('ab-empty'), list.length === 0);
  }

  async function reload() {
    const empty = $('ab-empty');
    try {
      v.entries = await account.book();
      presence.watch?.('book', v.entries.map((e) => e.device_id));
      empty.textContent = tr('ab.empty');
      empty.className = 'muted small empty';
      draw();
    } catch (err) {
      v.entries = [];
      $('ab-list').replaceChildren();
      empty.textContent = unavailable(err) ? tr('err.feature_unavailable') : errorText(err);
      empty.className = unavailable(err) ? 'muted small empty' : 'small error empty';
      show(empty, true);
      if (!account.signedIn) await render();
    }
  }

  async function render() {
    const signedIn = account.signedIn;
    show($('ab-signin'), !signedIn);
    show($('ab-add'), signedIn);
    if (!signedIn) {
      for (const id of ['ab-content', 'ab-form', 'ab-lock']) show($(id), false);
      v.formOpen = false;
      return;
    }
    if (account.unlocked) show($('ab-lock'), false);
    show($('ab-content'), !v.formOpen);
    await reload();
  }

  // unlock prompt
  function openLock(action) {
    v.pending = action;
    $('ab-lock-error').textContent = '';
    show($('ab-lock'), true);
    $('ab-lock-pw').focus();
  }

  async function connectPending(deviceId) {
    const list = await account.book();
    const e = list.find((x) => x.device_id === deviceId);
    connect(deviceId, e?.password ?? null, e?.quality ?? null);
  }

  $('ab-lock').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      await account.unlock($('ab-lock-pw').value);
      $('ab-lock-pw').value = '';
      show($('ab-lock'), false);
      const action = v.pending;
      v.pending = null;
      await render();
      if (action) await action();
    } catch (err) {
      $('ab-lock-error').textContent = signInText(err);
    }
  });

  $('ab-lock-cancel').addEventListener('click', () => {
    v.pending = null;
    show($('ab-lock'), false);
  });

  // entry form
  function fillSelect(select, options, selected) {
    select.replaceChildren(...options.map(([value, label]) => el('option', { value, textContent: label })));
    select.value = selected ?? '';
  }

  function openForm(entry) {
    v.editing = entry;
    v.formOpen = true;
    v.deleteArmed = false;
    $('ab-form-title').textContent = entry ? entry.alias || formatId(entry.device_id) : tr('ab.new');
    $('ab-alias').value = entry?.alias ?? '';
    $('ab-id').value = entry ? formatId(entry.device_id) : '';
    $('ab-tags').value = entry ? plainTags(entry).join(', ') : '';
    $('ab-notes').value = entry?.notes ?? '';
    const preset = entry ? entryGroup(entry) : v.selected.kind === 'group' ? v.selected.name : null;
    fillSelect($('ab-group'), [['', tr('grp.none')], ...groups().map((n) => [n, n])], preset ?? '');
    // a group select value is the name itself; keep it exact even for "" look-alikes
    $('ab-group').dataset.none = preset === null ? '1' : '';
    fillSelect($('ab-quality'), [['', tr('q.default')], ...qualityModes.map((m) => [m, tr(`q.${m}`)])], entry?.quality ?? '');
    $('ab-pw').value = entry?.password ?? '';
    applyLockState();
    $('ab-delete').textContent = tr('ab.delete');
    show($('ab-delete'), Boolean(entry));
    $('ab-error').textContent = '';
    show($('ab-form'), true);
    show($('ab-content'), false);
  }

  function applyLockState() {
    const locked = !account.unlocked;
    $('ab-quality').disabled = locked;
    $('ab-pw').readOnly = locked;
  }

  function closeForm() {
    v.formOpen = false;
    v.editing = null;
    show($('ab-form'), false);
    show($('ab-content'), true);
  }

  $('ab-add').addEventListener('click', () => openForm(null));
  $('ab-cancel').addEventListener('click', closeForm);

  $('ab-id').addEventListener('input', () => {
    const digits = $('ab-id').value.replace(/\D/g, '').slice(0, 9);
    $('ab-id').value = formatId(digits);
  });

  $('ab-pw').addEventListener('focus', () => {
    if (!account.signedIn || account.unlocked) return;
    openLock(async () => {
      // show what the entry holds now that it can be read, so saving a new password keeps its quality
      const editing = v.editing;
      if (editing) {
        const fresh = (await account.book()).find((x) => x.id === editing.id);
        if (fresh) {
          editing.password = fresh.password;
          editing.quality = fresh.quality;
          editing.blob = fresh.blob;
          editing.version = fresh.version;
          $('ab-pw').value = fresh.password ?? '';
          $('ab-quality').value = fresh.quality ?? '';
        }
      }
      applyLockState();
      $('ab-pw').focus();
    });
  });

  $('ab-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const deviceId = normalizeId($('ab-id').value);
    if (!deviceId) {
      $('ab-error').textContent = tr('err.id_format');
      return;
    }
    const old = v.editing;
    const tags = $('ab-tags').value.split(',').map((t) => t.trim()).filter((t) => t && !t.startsWith(GROUP_PREFIX));
    const group = $('ab-group').selectedIndex > 0 ? $('ab-group').value : null;
    const password = $('ab-pw').value;
    const quality = $('ab-quality').value;
    const entry = {
      id: old?.id, version: old?.version, blob: old?.blob ?? null,
      device_id: deviceId, alias: $('ab-alias').value.trim(), tags: withGroup(tags, group), notes: $('ab-notes').value.trim(),
      password: password || undefined, quality: quality || undefined,
    };
    const keepBlob = Boolean(old) && old.device_id === deviceId
      && (password === (old.password ?? '')) && (quality === (old.quality ?? ''));
    try {
      await account.saveEntry(entry, keepBlob);
      toast(tr('ab.saved'));
      closeForm();
      await reload();
    } catch (err) {
      $('ab-error').textContent = errorText(err);
    }
  });

  $('ab-delete').addEventListener('click', async () => {
    if (!v.deleteArmed) {
      v.deleteArmed = true;
      $('ab-delete').textContent = tr('ab.delete_again');
      return;
    }
    try {
      await account.deleteEntry(v.editing.id);
      toast(tr('ab.deleted'));
      closeForm();
      await reload();
    } catch (err) {
      $('ab-error').textContent = errorText(err);
    }
  });

  $('ab-search').addEventListener('input', draw);

  // groups
  function nameField(initial, commit, restore) {
    const input = el('input', { maxLength: GROUP_NAME_MAX, placeholder: tr('grp.name_q'), value: initial });
    let done = false;
    const finish = (save) => {
      if (done) return;
      done = true;
      const name = save ? validGroupName(input.value) : null;
      restore();
      if (name !== null) commit(name);
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', () => finish(true));
    return input;
  }

  $('ab-group-add').addEventListener('click', () => {
    const button = $('ab-group-add');
    const input = nameField('', (name) => {
      const names = localGroups();
      if (!names.includes(name)) saveLocalGroups([...names, name]);
      v.selected = { kind: 'group', name };
      draw();
    }, () => { input.replaceWith(button); });
    button.replaceWith(input);
    input.focus();
  });

  async function resaveGroup(from, to) {
    for (const e of v.entries.filter((x) => entryGroup(x) === from)) {
      await account.saveEntry({ ...e, tags: withGroup(plainTags(e), to) }, true);
    }
  }

  $('ab-group-rename').addEventListener('click', () => {
    if (v.selected.kind !== 'group') return;
    const current = v.selected.name;
    const label = $('ab-group-name');
    const input = nameField(current, async (name) => {
      if (name === current) return;
      try {
        await resaveGroup(current, name);
        const names = localGroups().filter((n) => n !== current);
        saveLocalGroups(names.includes(name) ? names : [...names, name]);
        v.selected = { kind: 'group', name };
      } catch (err) {
        toast(errorText(err));
      }
      await reload();
    }, () => { label.textContent = current; });
    label.replaceChildren(input);
    input.focus();
  });

  $('ab-group-delete').addEventListener('click', async () => {
    if (v.selected.kind !== 'group') return;
    if (!v.groupDeleteArmed) {
      v.groupDeleteArmed = true;
      $('ab-group-delete').textContent = tr('grp.delete_confirm');
      return;
    }
    v.groupDeleteArmed = false;
    const name = v.selected.name;
    try {
      await resaveGroup(name, null);
      saveLocalGroups(localGroups().filter((n) => n !== name));
      v.selected = { kind: 'all', name: null };
    } catch (err) {
      toast(errorText(err));
    }
    await reload();
  });

  const redrawIfShown = () => {
    if (!$('view-book').hidden && v.entries.length) draw();
  };
  window.addEventListener('vxr-lang', redrawIfShown);
  presence.subscribe?.(redrawIfShown);

  return { render, redraw: redrawIfShown };
}

// The main window's address-book view: the groups beside the entries of the
// open group, search, presence, the unlock prompt, and connecting with an
// entry's password and quality. It owns the entries as last read and the
// open group; the entry form and the group controls own theirs.
import { qs, el, tr, errorText, formatId, actionable } from '../ui.js';
import { icon } from '../icons.js';
import { show, signInText, unavailable } from './account_common.js';
import { entryGroup, plainTags, localGroups } from './groups.js';
import { createEntryForm } from './book_form.js';
import { createGroupControls } from './book_groups.js';

const $ = (id) => qs(`#${id}`);

const sameSelection = (a, b) => a.kind === b.kind && (a.kind !== 'group' || a.name === b.name);

function matches(e, query) {
  if (!query) return true;
  const squeezed = query.replace(/\s+/g, '');
  const fields = [e.alias, e.device_id, e.notes, ...plainTags(e)].map((f) => String(f ?? '').toLowerCase());
  return fields.some((f) => f.includes(squeezed) || f.includes(query));
}

// One entry's tile: its name, ID, presence and password state, its group
// (when all groups show) and tags, and its Edit button.
function entryItem(e, look) {
  const title = e.alias || formatId(e.device_id);
  const status = e.password !== undefined ? tr('ab.has_pw') : e.broken ? tr('ab.broken') : '';
  const line = [formatId(e.device_id), look.presenceText(e.device_id), status].filter(Boolean).join(' · ');
  const badges = el('div', { className: 'row badges' });
  const g = entryGroup(e);
  if (look.showGroup && g !== null) badges.append(el('span', { className: 'badge grp', textContent: g }));
  for (const t of plainTags(e)) badges.append(el('span', { className: 'badge', textContent: t }));
  const edit = el('button', { type: 'button', className: 'small ghost edit', textContent: tr('ab.edit') });
  edit.addEventListener('click', (ev) => {
    ev.stopPropagation();
    look.edit(e);
  });
  const li = el('li', { className: 'tile', title: tr('tile.connect') },
    look.presenceIcon(e.device_id),
    el('div', { className: 'grow' },
      el('div', { className: 'id', textContent: title, title }),
      el('div', { className: 'small muted', textContent: line }),
      badges),
    edit);
  li.dataset.id = e.device_id;
  return actionable(li, () => look.choose(e));
}

/** presence: of(id), text(id), icon(id), watch(key, ids), subscribe(callback), all optional. */
export function AddressBookView(account, { connect, presence = {} }) {
  const v = { entries: [], selected: { kind: 'all', name: null }, pending: null };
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

  const form = createEntryForm(account, {
    groups,
    selectedGroup: () => (v.selected.kind === 'group' ? v.selected.name : null),
    openLock: (action) => openLock(action),
    reload: () => reload(),
  });
  const groupControls = createGroupControls(account, {
    entries: () => v.entries,
    selected: () => v.selected,
    select: (sel) => { v.selected = sel; },
    draw: () => draw(),
    reload: () => reload(),
  });

  function groupItem(sel, label) {
    const list = entriesOf(sel);
    const online = list.filter((e) => presence.of?.(e.device_id)?.online === true).length;
    const selected = sameSelection(sel, v.selected);
    // the name, then its count, and the online ones after their dot
    const li = el('li', { className: selected ? 'on' : '' },
      el('span', { className: 'grp-name grow', textContent: label }),
      el('span', { className: 'grp-count', textContent: String(list.length) }),
      online ? el('span', { className: 'grp-online' }, icon('dot', { size: 10 }), String(online)) : null);
    li.setAttribute('role', 'option');
    li.setAttribute('aria-selected', String(selected));
    li.dataset.kind = sel.kind;
    if (sel.kind === 'group') li.dataset.name = sel.name;
    return actionable(li, () => {
      v.selected = sel;
      groupControls.disarm();
      draw();
      // the list is drawn anew: the keyboard stays on the chosen group
      $('ab-groups').querySelector('li[aria-selected="true"]')?.focus();
    });
  }

  function choose(e) {
    if (e.blob && !account.unlocked) {
      openLock(() => connectPending(e.device_id));
      return;
    }
    connect(e.device_id, e.password ?? null, e.quality ?? null);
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
      $('ab-group-delete').textContent = groupControls.deleteText();
    }
    const query = $('ab-search').value.trim().toLowerCase();
    const list = entriesOf(v.selected).filter((e) => matches(e, query));
    const look = { showGroup: v.selected.kind === 'all', presenceText, presenceIcon, edit: form.open, choose };
    $('ab-list').replaceChildren(...list.map((e) => entryItem(e, look)));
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
      form.drop();
      return;
    }
    if (account.unlocked) show($('ab-lock'), false);
    show($('ab-content'), !form.isOpen());
    await reload();
  }

  // the unlock prompt, and what it was opened for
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

  $('ab-search').addEventListener('input', draw);

  const redrawIfShown = () => {
    if (!$('view-book').hidden && v.entries.length) draw();
  };
  window.addEventListener('vxr-lang', redrawIfShown);
  presence.subscribe?.(redrawIfShown);

  return { render, redraw: redrawIfShown };
}

// The address book's entry form: a new entry or one being edited, its
// password and quality readable only while the vault is unlocked. It owns
// the entry being edited and the armed delete.
import { qs, el, tr, toast, errorText, formatId, normalizeId } from '../ui.js';
import { qualityModes } from '../remember.js';
import { show } from './account_common.js';
import { GROUP_PREFIX, entryGroup, plainTags, withGroup } from './groups.js';

const $ = (id) => qs(`#${id}`);

function fillSelect(select, options, selected) {
  select.replaceChildren(...options.map(([value, label]) => el('option', { value, textContent: label })));
  select.value = selected ?? '';
}

/**
 * book: groups() (the group names), selectedGroup() (the open group's name
 * or null), openLock(action), reload().
 */
export function createEntryForm(account, book) {
  const f = { open: false, editing: null, deleteArmed: false };

  function applyLockState() {
    const locked = !account.unlocked;
    $('ab-quality').disabled = locked;
    $('ab-pw').readOnly = locked;
  }

  function open(entry) {
    f.editing = entry;
    f.open = true;
    f.deleteArmed = false;
    $('ab-form-title').textContent = entry ? entry.alias || formatId(entry.device_id) : tr('ab.new');
    $('ab-alias').value = entry?.alias ?? '';
    $('ab-id').value = entry ? formatId(entry.device_id) : '';
    $('ab-tags').value = entry ? plainTags(entry).join(', ') : '';
    $('ab-notes').value = entry?.notes ?? '';
    const preset = entry ? entryGroup(entry) : book.selectedGroup();
    fillSelect($('ab-group'), [['', tr('grp.none')], ...book.groups().map((n) => [n, n])], preset ?? '');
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

  function close() {
    f.open = false;
    f.editing = null;
    show($('ab-form'), false);
    show($('ab-content'), true);
  }

  // Show what the entry holds now that it can be read, so saving a new
  // password keeps its quality.
  async function refreshEditing() {
    const editing = f.editing;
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
  }

  function entryFromForm(deviceId) {
    const old = f.editing;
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
    return { entry, keepBlob };
  }

  // A language change while the form is open: the choices keep their
  // values and their labels follow.
  window.addEventListener('vxr-lang', () => {
    if (!f.open) return;
    const none = $('ab-group').options[0];
    if (none) none.textContent = tr('grp.none');
    for (const o of $('ab-quality').options) o.textContent = tr(o.value ? `q.${o.value}` : 'q.default');
    if (!f.editing) $('ab-form-title').textContent = tr('ab.new');
    $('ab-delete').textContent = tr(f.deleteArmed ? 'ab.delete_again' : 'ab.delete');
  });

  $('ab-add').addEventListener('click', () => open(null));
  $('ab-cancel').addEventListener('click', close);

  $('ab-id').addEventListener('input', () => {
    const digits = $('ab-id').value.replace(/\D/g, '').slice(0, 9);
    $('ab-id').value = formatId(digits);
  });

  $('ab-pw').addEventListener('focus', () => {
    if (!account.signedIn || account.unlocked) return;
    book.openLock(refreshEditing);
  });

  $('ab-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const deviceId = normalizeId($('ab-id').value);
    if (!deviceId) {
      $('ab-error').textContent = tr('err.id_format');
      return;
    }
    const { entry, keepBlob } = entryFromForm(deviceId);
    try {
      await account.saveEntry(entry, keepBlob);
      toast(tr('ab.saved'));
      close();
      await book.reload();
    } catch (err) {
      $('ab-error').textContent = errorText(err);
    }
  });

  $('ab-delete').addEventListener('click', async () => {
    if (!f.deleteArmed) {
      f.deleteArmed = true;
      $('ab-delete').textContent = tr('ab.delete_again');
      return;
    }
    try {
      await account.deleteEntry(f.editing.id);
      toast(tr('ab.deleted'));
      close();
      await book.reload();
    } catch (err) {
      $('ab-error').textContent = errorText(err);
    }
  });

  return {
    open,
    isOpen: () => f.open,
    // signed out: the form is gone without a word
    drop: () => { f.open = false; },
  };
}

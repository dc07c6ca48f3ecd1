// The address book's group controls: a new group, renaming and deleting the
// open one (deleting asks twice). It owns the armed delete.
import { qs, el, tr, toast, errorText } from '../ui.js';
import { GROUP_NAME_MAX, entryGroup, plainTags, withGroup, localGroups, saveLocalGroups, validGroupName } from './groups.js';

const $ = (id) => qs(`#${id}`);

// A name input in place of a label: Enter or leaving it saves, Escape drops.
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

/** book: entries(), selected(), select(selection), draw(), reload(). */
export function createGroupControls(account, book) {
  let deleteArmed = false;

  async function resaveGroup(from, to) {
    for (const e of book.entries().filter((x) => entryGroup(x) === from)) {
      await account.saveEntry({ ...e, tags: withGroup(plainTags(e), to) }, true);
    }
  }

  $('ab-group-add').addEventListener('click', () => {
    const button = $('ab-group-add');
    const input = nameField('', (name) => {
      const names = localGroups();
      if (!names.includes(name)) saveLocalGroups([...names, name]);
      book.select({ kind: 'group', name });
      book.draw();
    }, () => { input.replaceWith(button); });
    button.replaceWith(input);
    input.focus();
  });

  $('ab-group-rename').addEventListener('click', () => {
    if (book.selected().kind !== 'group') return;
    const current = book.selected().name;
    const label = $('ab-group-name');
    const input = nameField(current, async (name) => {
      if (name === current) return;
      try {
        await resaveGroup(current, name);
        const names = localGroups().filter((n) => n !== current);
        saveLocalGroups(names.includes(name) ? names : [...names, name]);
        book.select({ kind: 'group', name });
      } catch (err) {
        toast(errorText(err));
      }
      await book.reload();
    }, () => { label.textContent = current; });
    label.replaceChildren(input);
    input.focus();
  });

  $('ab-group-delete').addEventListener('click', async () => {
    if (book.selected().kind !== 'group') return;
    if (!deleteArmed) {
      deleteArmed = true;
      $('ab-group-delete').textContent = tr('grp.delete_confirm');
      return;
    }
    deleteArmed = false;
    const name = book.selected().name;
    try {
      await resaveGroup(name, null);
      saveLocalGroups(localGroups().filter((n) => n !== name));
      book.select({ kind: 'all', name: null });
    } catch (err) {
      toast(errorText(err));
    }
    await book.reload();
  });

  return {
    disarm: () => { deleteArmed = false; },
    deleteText: () => tr(deleteArmed ? 'grp.delete_confirm' : 'grp.delete'),
  };
}

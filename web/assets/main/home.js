// The home view's lists: favourite (or suggested) and recent computers as
// tiles with their actions.
import { qs, el, tr, toast, formatId, displayTarget, currentLanguage, HostBridge, actionable } from '../ui.js';
import {
  recentList, removeRecent, favoriteList, isFavorite, toggleFavorite, setFavoriteLabel, replaceComputerId,
  dismissedSuggestions, dismissSuggestion, isStaleRecent, passwordSecretName,
} from '../remember.js';
import { icon } from '../icons.js';
import { state, ownId } from './shell_state.js';
import { connectTo, updateFavButton } from './connect.js';
import { presenceOf, presenceText, presenceIcon, watchPresence } from './presence.js';

function displayName(target, favourite) {
  if (favourite?.label) return favourite.label;
  return state.computerNames.get(target) || presenceOf(target)?.alias || null;
}

function connectionTime(at) {
  const d = new Date(at);
  const now = new Date();
  const lang = currentLanguage();
  if (d.toDateString() === now.toDateString()) {
    return tr('time.today', { time: d.toLocaleTimeString(lang, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }) });
  }
  return d.toLocaleDateString(lang);
}

function iconButton(drawing, title, className, action) {
  const b = el('button', { type: 'button', className: `ghost icon ${className}`, title: tr(title) }, drawing);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    action(b);
  });
  return b;
}

// The tile's text block: its name (or target) over the second line, and
// the new ID when presence reports that the computer's ID was merged.
function tileText(kind, entry, name) {
  const target = entry.id;
  const second = [];
  if (name) second.push(displayTarget(target));
  if (kind === 'favourite' && !entry.label) second.push(tr('tile.favorite'));
  if (kind === 'suggestion') second.push(tr('tile.my_computer'));
  if (kind === 'recent') second.push(connectionTime(entry.at));
  second.push(presenceText(target));
  const text = el('div', { className: 'text grow' },
    // a name cut short reads whole in its tooltip
    el('div', { className: 'id', title: name ?? displayTarget(target) }, name ?? displayTarget(target)),
    el('div', { className: 'small muted sub' }, second.filter(Boolean).join(' · ')));
  const merged = presenceOf(target)?.mergedInto;
  if (merged && merged !== target) {
    const replace = el('button', { type: 'button', className: 'small', textContent: tr('tile.replace') });
    replace.addEventListener('click', (e) => {
      e.stopPropagation();
      replaceComputerId(target, merged);
      renderHome();
    });
    text.append(el('div', { className: 'small warn-text' }, tr('tile.new_id', { id: formatId(merged) }), ' ', replace));
  }
  return text;
}

// A favourite's rename: a label input in place of the text block.
function renameButton(entry, text) {
  return iconButton(icon('rename'), 'tile.rename', 'rename', () => {
    const input = el('input', { className: 'label-input', value: entry.label ?? '', placeholder: tr('tile.label_ph') });
    input.addEventListener('click', (e) => e.stopPropagation());
    let keep = true;
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== 'Escape') return;
      e.preventDefault();
      // Escape drops the edit, and no other editor closes with it
      e.stopPropagation();
      keep = e.key === 'Enter';
      input.blur();
    });
    input.addEventListener('blur', () => {
      if (keep) setFavoriteLabel(entry.id, input.value);
      renderHome();
    }, { once: true });
    text.replaceWith(input);
    input.focus();
  });
}

// The remembered-password key, once the keychain says it holds one.
function keySlot(target) {
  const slot = el('span', { className: 'key-slot' });
  HostBridge.secretGet(passwordSecretName(target)).then((secret) => {
    if (typeof secret !== 'string') return;
    slot.append(iconButton(icon('key'), 'pw.forget', 'key', async (b) => {
      try {
        await HostBridge.secretDel(passwordSecretName(target));
      } catch {
        return;
      }
      b.remove();
      toast(tr('pw.forgotten'));
    }));
  }, () => {});
  return slot;
}

function removeButton(kind, target) {
  if (kind === 'favourite') {
    return iconButton(icon('close'), 'tile.fav_remove', 'remove', () => {
      if (isFavorite(target)) toggleFavorite(target);
      renderHome();
    });
  }
  if (kind === 'suggestion') {
    return iconButton(icon('close'), 'tile.dismiss', 'remove', () => {
      dismissSuggestion(target);
      renderHome();
    });
  }
  return iconButton(icon('close'), 'tile.remove', 'remove', () => {
    removeRecent(target);
    renderHome();
  });
}

/** One computer tile: kind "favourite", "suggestion" or "recent". */
function computerTile(kind, entry) {
  const target = entry.id;
  const favourite = kind === 'favourite';
  const name = displayName(target, favourite ? entry : null);
  const li = el('li', { className: 'tile', title: tr('tile.connect') });
  li.dataset.target = target;
  li.dataset.kind = kind;
  const text = tileText(kind, entry, name);
  li.append(presenceIcon(target), text);
  const buttons = [];
  if (favourite) buttons.push(renameButton(entry, text));
  buttons.push(keySlot(target));
  buttons.push(iconButton(icon('star', { filled: favourite }), favourite ? 'tile.fav_remove' : 'tile.fav_add',
    `star${favourite ? ' on' : ''}`, () => {
      toggleFavorite(target);
      renderHome();
    }));
  buttons.push(removeButton(kind, target));
  li.append(...buttons);
  return actionable(li, () => connectTo(target));
}

export function renderHome() {
  const own = ownId();
  const favourites = favoriteList().filter((e) => e.id !== own);
  const recents = recentList().filter((e) => e.id !== own && !isStaleRecent(e, presenceOf(e.id)));
  let suggestions = [];
  if (!favourites.length) {
    const dismissed = dismissedSuggestions();
    suggestions = state.ownDevices.filter((t) => t !== own && !dismissed.includes(t)).map((id) => ({ id }));
  }
  watchPresence('home', [...favourites.map((e) => e.id), ...recents.map((e) => e.id)]);
  qs('#fav-list').replaceChildren(...favourites.map((e) => computerTile('favourite', e)),
    ...suggestions.map((e) => computerTile('suggestion', e)));
  qs('#recent-list').replaceChildren(...recents.map((e) => computerTile('recent', e)));
  qs('#fav-empty').hidden = favourites.length + suggestions.length > 0;
  qs('#recent-empty').hidden = recents.length > 0;
}

window.addEventListener('storage', () => {
  if (!state.config) return;
  renderHome();
  updateFavButton();
});

// The account view's two lists: the trusted devices (sign-in without a
// code) and the computers of the account, with their actions.
import { qs, el, tr, toast, errorText, formatId, HostBridge } from '../ui.js';
import { show, applyUnavailable, osLabel, localDate } from './account_common.js';

export const RECLAIM_RELOAD_MS = 4000;

const $ = (id) => qs(`#${id}`);

// Taking over an offline computer's ID asks twice; the list is read again
// once the service has moved it.
function reclaimButton(account, id, own, reload) {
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
      setTimeout(() => reload(), RECLAIM_RELOAD_MS);
    } catch (err) {
      $('acc-devices-error').textContent = errorText(err);
      b.disabled = false;
    }
  });
  return b;
}

function removeButton(account, id, reload) {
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
    await reload(failure);
  });
  return rm;
}

/** ownId() is this computer's ID or null. */
export function createAccountLists(account, ownId) {
  async function loadTrusted(afterError = null) {
    const on = account.user?.totp_enabled === true;
    show($('acc-trusted-card'), on);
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
    const own = ownId();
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
    const own = ownId();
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
    if (own !== null && id !== own && !d.online) li.append(reclaimButton(account, id, own, loadDevices));
    li.append(removeButton(account, id, loadDevices));
    return li;
  }

  $('acc-add-device').addEventListener('click', async () => {
    const own = ownId();
    try {
      const identity = await HostBridge.viewerIdentity();
      await account.call((t) => account.api.addDevice(t, own, identity?.key));
      await loadDevices();
    } catch (err) {
      $('acc-devices').replaceChildren();
      applyUnavailable($('acc-devices-error'), $('acc-devices-empty'), err);
    }
  });

  return { loadTrusted, loadDevices };
}

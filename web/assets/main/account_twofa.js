// The account view's two-factor card: its state line, and the forms that
// turn the second factor on (QR code, key, code) and off (code). It owns
// which of the two forms is open.
import { qs, tr, toast, errorText } from '../ui.js';
import { show, qrSvg, groupedSecret } from './account_common.js';

const $ = (id) => qs(`#${id}`);

/** hooks: locked() when the vault must be unlocked first, changed() after the setting changed. */
export function createTwofaCard(account, hooks) {
  let open = null; // null, "enable" or "disable"

  function draw() {
    const on = account.user?.totp_enabled === true;
    $('acc-2fa-state').textContent = tr(on ? 'acc.twofa_on' : 'acc.twofa_off');
    $('acc-2fa-state').classList.toggle('ok', on);
    $('acc-2fa-btn').textContent = tr(on ? 'acc.twofa_disable' : 'acc.twofa_enable');
    show($('acc-2fa-form'), open !== null);
    show($('acc-2fa-setup'), open === 'enable');
    $('acc-2fa-text').textContent = tr(open === 'enable' ? 'acc.twofa_scan' : 'acc.twofa_disable_q');
  }

  async function beginEnable() {
    try {
      const setup = await account.call((t) => account.api.totpSetup(t, account.key));
      $('acc-2fa-qr').replaceChildren(qrSvg(String(setup.otpauth_uri ?? '')));
      $('acc-2fa-secret').textContent = groupedSecret(setup.secret);
      open = 'enable';
      draw();
    } catch (err) {
      $('acc-2fa-error').textContent = errorText(err);
    }
  }

  $('acc-2fa-btn').addEventListener('click', async () => {
    $('acc-2fa-error').textContent = '';
    if (!account.unlocked) {
      hooks.locked();
      return;
    }
    if (account.user?.totp_enabled === true) {
      open = open === 'disable' ? null : 'disable';
      draw();
      return;
    }
    if (open === 'enable') {
      open = null;
      draw();
      return;
    }
    await beginEnable();
  });

  $('acc-2fa-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const code = $('acc-2fa-code').value.trim();
    $('acc-2fa-error').textContent = '';
    try {
      if (open === 'enable') await account.call((t) => account.api.totpEnable(t, code));
      else await account.call((t) => account.api.totpDisable(t, account.key, code));
      open = null;
      $('acc-2fa-code').value = '';
      await account.refresh();
      draw();
      hooks.changed();
      toast(tr('common.saved'));
    } catch (err) {
      $('acc-2fa-error').textContent = errorText(err);
    }
  });

  return { draw, reset: () => { open = null; } };
}

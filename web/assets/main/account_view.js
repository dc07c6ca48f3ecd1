// The main window's account view: signed out, the sign-in and registration
// form; signed in, the account's address, the unlock prompt, two-factor
// authentication, the trusted devices and the account's computers. It owns
// the main window's one account session and pins this computer to the
// account. Everything the service hands back goes into the page as text only.
import { qs, tr, toast, errorText, HostBridge } from '../ui.js';
import { createAccountSession } from '../remember.js';
import { show, signInText } from './account_common.js';
import { createAuthForm } from './account_auth.js';
import { createTwofaCard } from './account_twofa.js';
import { createAccountLists } from './account_lists.js';

const $ = (id) => qs(`#${id}`);

function log(line) {
  Promise.resolve().then(() => HostBridge.debugLog(line)).catch(() => {});
}

/** context: deviceId() and deviceName() of this computer, show(view). */
export function AccountView(context) {
  const account = createAccountSession();
  account.deviceName = context.deviceName?.() ?? '';
  account.deviceId = context.deviceId?.() ?? null;
  const ready = account.restore().catch(() => {});
  const pinState = { pinned: false, pinning: null };
  const ownId = () => context.deviceId?.() ?? null;

  const lists = createAccountLists(account, ownId);
  const auth = createAuthForm(account, {
    signedIn: async () => {
      await ensureDevice();
      await render();
    },
    render: () => render(),
  });
  const twofa = createTwofaCard(account, {
    locked: () => {
      show($('acc-lock'), true);
      $('acc-lock-pw').focus();
    },
    changed: () => lists.loadTrusted(),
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
    auth.reset();
    twofa.reset();
    toast(tr('acc.signed_out'));
    await render();
  });

  $('acc-pin-retry').addEventListener('click', async () => {
    await pin();
    await lists.loadDevices();
  });

  async function pinOnce(id) {
    try {
      const devices = await account.call((t) => account.api.devices(t));
      const mine = devices.find((d) => d.id === id);
      if (!mine || mine.trusted_for_owner === false) {
        const identity = await HostBridge.viewerIdentity();
        await account.call((t) => account.api.addDevice(t, id, identity?.key));
        log(`konto: komputer ${id} przypięty do konta`);
      }
      pinState.pinned = true;
      show($('acc-pin-warn'), false);
    } catch (err) {
      const text = errorText(err);
      log(`konto: przypięcie ${id} nieudane: ${text}`);
      $('acc-pin-text').textContent = tr('acc.pin_failed', { err: text });
      show($('acc-pin-warn'), true);
    }
  }

  function pin() {
    const id = ownId();
    if (pinState.pinned || !id || !account.signedIn) return Promise.resolve();
    account.deviceId = id;
    if (!pinState.pinning) pinState.pinning = pinOnce(id).finally(() => { pinState.pinning = null; });
    return pinState.pinning;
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
      auth.draw();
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
    twofa.draw();
    await pin();
    lists.loadTrusted();
    lists.loadDevices();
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

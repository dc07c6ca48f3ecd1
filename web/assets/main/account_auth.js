// The account view's sign-in and registration form, with the code row of a
// sign-in that needs a two-factor code. It owns the form's mode.
import { qs, tr, toast } from '../ui.js';
import { show, signInText } from './account_common.js';

const $ = (id) => qs(`#${id}`);

/** hooks: signedIn() after a sign-in or registration, render() after a failure that left a session. */
export function createAuthForm(account, hooks) {
  const f = { mode: 'signin', codeRow: false };

  function draw() {
    const reg = f.mode === 'register';
    $('acc-auth-title').textContent = tr(reg ? 'acc.register' : 'acc.signin');
    $('acc-submit').textContent = tr(reg ? 'acc.register' : 'acc.signin');
    $('acc-switch').textContent = tr(reg ? 'acc.have' : 'acc.no');
    show($('acc-pw2-row'), reg);
    show($('acc-pw-rule'), reg);
    show($('acc-totp-row'), f.codeRow);
    $('acc-pw').autocomplete = reg ? 'new-password' : 'current-password';
  }

  function reset() {
    f.mode = 'signin';
    f.codeRow = false;
  }

  $('acc-switch').addEventListener('click', () => {
    f.mode = f.mode === 'signin' ? 'register' : 'signin';
    f.codeRow = false;
    $('acc-error').textContent = '';
    draw();
  });

  async function send(email, password) {
    if (f.mode === 'register') {
      await account.register(email, password);
      toast(tr('acc.registered'));
    } else {
      await account.login(email, password, $('acc-totp').value.trim(), $('acc-remember').checked);
    }
  }

  $('acc-auth').addEventListener('submit', async (e) => {
    e.preventDefault();
    const email = $('acc-email').value;
    const password = $('acc-pw').value;
    $('acc-error').textContent = '';
    if (f.mode === 'register' && $('acc-pw2').value !== password) {
      $('acc-error').textContent = tr('unatt.mismatch');
      return;
    }
    show($('acc-busy'), true);
    $('acc-submit').disabled = true;
    try {
      await send(email, password);
      for (const id of ['acc-pw', 'acc-pw2', 'acc-totp']) $(id).value = '';
      f.codeRow = false;
      draw();
      await hooks.signedIn();
    } catch (err) {
      if (err?.message === 'totp_required') {
        f.codeRow = true;
        draw();
        $('acc-totp').focus();
      } else {
        $('acc-error').textContent = signInText(err);
        if (account.signedIn) await hooks.render();
      }
    } finally {
      show($('acc-busy'), false);
      $('acc-submit').disabled = false;
    }
  });

  return { draw, reset };
}

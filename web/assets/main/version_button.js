// The side bar's version button: shows the version and copies a line about
// this build for a support request.
import { qs, tr, toast, HostBridge } from '../ui.js';
import { APP_VERSION } from '../version.js';

let about = null;

/** The settings view's about record, once it exists. */
export function useAbout(record) {
  about = record;
}

function aboutInfo() {
  return about?.info ?? { version: APP_VERSION, built: '', target: '', os: navigator.userAgent, signed_by: null };
}

/** The text the version button copies: version, build date, target, system and signer. */
export function versionCopyText(info) {
  let text = `Orvane ${info.version} (build ${info.built || '-'}, ${info.target || 'web'}) - ${info.os}`;
  if (info.signed_by) text += `, ${info.signed_by}`;
  return text;
}

export function drawVersion() {
  qs('#app-version').textContent = tr('about.version_short', { v: aboutInfo().version });
}

qs('#app-version').addEventListener('click', async () => {
  const text = versionCopyText(aboutInfo());
  try {
    await HostBridge.clipWrite(text);
  } catch {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // nothing else to try
    }
  }
  toast(tr('about.copied'));
});

// What the pages share with the native side: the largest data-channel
// message and the STUN server. core/src/proto/shared_with_pages.h is the one
// place they are written; the page build and the page suites read them from
// there and put them in through esbuild's define (web/assets/shared.js), as
// the version.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const header = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../core/src/proto/shared_with_pages.h');

/** { maxChannelMessage, stunUrl } as the header writes them. */
export function sharedValues(file = header) {
  const text = fs.readFileSync(file, 'utf8');
  const limit = text.match(/^inline constexpr std::size_t kMaxChannelMessage = ([0-9']+);$/m);
  const stun = text.match(/^inline constexpr std::string_view kStunUrl = "([^"\\]+)";$/m);
  if (!limit || !stun) throw new Error(`no kMaxChannelMessage or kStunUrl line in ${file}`);
  return { maxChannelMessage: Number(limit[1].replaceAll("'", '')), stunUrl: stun[1] };
}

/** esbuild's define that puts the values into web/assets/shared.js. */
export function sharedDefine(values = sharedValues()) {
  return {
    VXR_MAX_CHANNEL_MESSAGE: String(values.maxChannelMessage),
    VXR_STUN_URL: JSON.stringify(values.stunUrl),
  };
}

/** The same as globals, for the page modules' tests that run them unbundled. */
export function sharedGlobals(values = sharedValues()) {
  return { VXR_MAX_CHANNEL_MESSAGE: values.maxChannelMessage, VXR_STUN_URL: values.stunUrl };
}

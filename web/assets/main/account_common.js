// What the account view and the address book share: the QR code of the
// two-factor setup, the display of service values, and the failure lines.
import qrcode from 'qrcode-generator';
import { tr, errorText, currentLanguage } from '../ui.js';
import { KdfError } from '../remember.js';

const SVG = 'http://www.w3.org/2000/svg';

// The library's default byte conversion keeps the low 8 bits of each UTF-16
// unit; an e-mail in the URI may hold any character, so byte mode gets the
// UTF-8 bytes through the library's conversion hook.
const utf8Encoder = new TextEncoder();
qrcode.stringToBytes = (text) => Array.from(utf8Encoder.encode(text));

// A sign-in or unlock that failed: what failed, also when it is the service's
// key-derivation settings that were refused before anything was sent.
export const signInText = (e) => (e instanceof KdfError ? tr('err.kdf') : errorText(e));

export const unavailable = (e) => e?.message === 'err.not_found' || e?.message === 'err.api_unavailable';

export function show(node, visible) {
  node.hidden = !visible;
}

/** A failed list load: "not available" in muted text, any other failure as an error; the empty note hidden. */
export function applyUnavailable(line, empty, err) {
  if (unavailable(err)) {
    line.textContent = tr('err.feature_unavailable');
    line.className = 'muted small';
  } else {
    line.textContent = errorText(err);
    line.className = 'small error';
  }
  show(empty, false);
}

/** An SVG of the QR code of the text: byte mode over UTF-8, level M, 4 units a module, no quiet zone. */
export function qrSvg(text) {
  const qr = qrcode(0, 'M');
  qr.addData(text, 'Byte');
  qr.make();
  const n = qr.getModuleCount();
  const unit = 4;
  let d = '';
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) if (qr.isDark(r, c)) d += `M${c * unit} ${r * unit}h${unit}v${unit}h-${unit}z`;
  }
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${n * unit} ${n * unit}`);
  svg.setAttribute('shape-rendering', 'crispEdges');
  const bg = document.createElementNS(SVG, 'rect');
  bg.setAttribute('width', String(n * unit));
  bg.setAttribute('height', String(n * unit));
  bg.setAttribute('fill', '#fff');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', '#000');
  svg.append(bg, path);
  return svg;
}

export function groupedSecret(secret) {
  return String(secret ?? '').replace(/(.{4})(?=.)/g, '$1 ');
}

export function osLabel(os) {
  if (os === undefined || os === null || os === '') return '';
  if (os === 'windows') return 'Windows';
  if (os === 'macos') return 'macOS';
  if (typeof os === 'string' && os.startsWith('web')) return tr('acc.os_web', { detail: os.slice(4) }).trim();
  return String(os);
}

export function localDate(unixSeconds) {
  if (typeof unixSeconds !== 'number') return '';
  return new Date(unixSeconds * 1000).toLocaleDateString(currentLanguage());
}

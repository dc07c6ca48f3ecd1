// The keyboard as a user meets it in a page: Tab and Shift+Tab walks, the
// focus ring of every control the walk reaches measured against what lies
// under it, and screenshots into VXR_SHOTS.
import fs from 'node:fs';
import path from 'node:path';

export const SHOTS = process.env.VXR_SHOTS || null;

/** Writes the page's picture as <name>.png into VXR_SHOTS, when it is set. */
export async function shot(page, name) {
  if (!SHOTS) return;
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// In the page: the focused element, named, and its focus ring: the outline's
// width, its contrast against the background it lies on (outside the
// element, or on the element for a ring drawn inside it), and whether a box
// that clips its content cuts the ring off. A halo of box-shadow counts as
// a ring too.
function focusedRing() {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  const rgba = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = ([r, g, b, a], [br, bg, bb]) => [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a), 1];
  const lum = ([r, g, b]) => {
    const f = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const cs = getComputedStyle(e);
  let width = cs.outlineStyle === 'none' ? 0 : parseFloat(cs.outlineWidth) || 0;
  let offset = parseFloat(cs.outlineOffset) || 0;
  let color = cs.outlineColor;
  // without an outline, a halo (a shadow with spread and no blur) is the ring
  const halo = /^(rgba?\([^)]+\)) 0px 0px 0px (\d+(?:\.\d+)?)px/.exec(cs.boxShadow);
  if (width === 0 && halo) [color, width, offset] = [halo[1], parseFloat(halo[2]), 0];
  const inside = offset < 0 && -offset >= width;
  // the backgrounds from the ring's place down to the first opaque one
  const layers = [];
  for (let n = inside ? e : e.parentElement; n; n = n.parentElement) {
    const c = rgba(getComputedStyle(n).backgroundColor);
    if (c[3] > 0) layers.push(c);
    if (c[3] >= 1) break;
  }
  let under = [255, 255, 255, 1];
  for (const c of layers.reverse()) under = over(c, under);
  const ring = over(rgba(color), under);
  const [hi, lo] = [lum(ring), lum(under)].sort((a, b) => b - a);
  const r = e.getBoundingClientRect();
  const out = Math.max(0, offset + width);
  let clipped = false;
  // (a box that scrolls brings the control into view, flush with its edge)
  for (let n = e.parentElement; n && n !== document.documentElement; n = n.parentElement) {
    const ncs = getComputedStyle(n);
    if (![ncs.overflowX, ncs.overflowY].some((o) => o === 'hidden' || o === 'clip')) continue;
    const b = n.getBoundingClientRect();
    if (r.left - out < b.left - 0.5 || r.top - out < b.top - 0.5 || r.right + out > b.right + 0.5 || r.bottom + out > b.bottom + 0.5) {
      clipped = n.id ? `#${n.id}` : `${n.tagName.toLowerCase()}.${String(n.className).trim().replace(/\s+/g, '.')}`;
      break;
    }
  }
  const name = e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}${e.className && typeof e.className === 'string' ? `.${e.className.trim().split(/\s+/).join('.')}` : ''}`
    + (e.dataset.target ? `[${e.dataset.target}]` : e.dataset.view ? `[${e.dataset.view}]` : e.dataset.kind ? `[${e.dataset.kind}${e.dataset.name ? `:${e.dataset.name}` : ''}]` : '')
    + (!e.id && e.textContent.trim() ? ` "${e.textContent.trim().slice(0, 24)}"` : '');
  return { name, width, contrast: (hi + 0.05) / (lo + 0.05), clipped, visible: r.width > 0 && r.height > 0 };
}

// In the page: marks the focused element with its step of the walk.
function markFocused([attr, step]) {
  const e = document.activeElement;
  if (!e || e === document.body) return false;
  if (e.hasAttribute(attr)) return true;
  e.setAttribute(attr, String(step));
  return false;
}

/**
 * Walks the page with Tab (or Shift+Tab with `back`) from where the focus is
 * until the walk comes round to a control it met before; each control's
 * ring as `focusedRing` measures it, in the order met.
 */
export async function walk(page, { back = false, max = 200 } = {}) {
  const attr = back ? 'data-walk-back' : 'data-walk';
  await page.evaluate((a) => { for (const e of document.querySelectorAll(`[${a}]`)) e.removeAttribute(a); }, attr);
  const seen = [];
  for (let step = 0; step < max; step++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const ring = await page.evaluate(focusedRing);
    if (!ring) continue;
    if (await page.evaluate(markFocused, [attr, step])) return seen;
    seen.push(ring);
  }
  throw new Error(`the walk did not come round in ${max} steps: ${seen.map((s) => s.name).join(', ')}`);
}

// In the page: every control shown that the keyboard should reach (with
// `extra`, selectors of more), which the walk marked with `attr` did not
// reach, and the reached ones out of the document's order.
function unreached([attr, extra]) {
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const controls = [...document.querySelectorAll(['button:not(:disabled)', 'input:not(:disabled):not([type=hidden])',
    'select:not(:disabled)', 'textarea:not(:disabled)', 'a[href]', 'summary', '[tabindex]:not([tabindex="-1"])', ...extra].join(','))]
    .filter((e) => shown(e) && !e.closest('[inert], [hidden]') && !(e.closest('details:not([open])') && !e.closest('summary')));
  const name = (e) => e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}.${String(e.className).trim().replace(/\s+/g, '.')}${e.dataset.target ? `[${e.dataset.target}]` : ''}`;
  const missing = controls.filter((e) => !e.hasAttribute(attr)).map(name);
  const walked = [...document.querySelectorAll(`[${attr}]`)].sort((a, b) => Number(a.getAttribute(attr)) - Number(b.getAttribute(attr)));
  // the walk starts anywhere: once round, the document's order with one turn
  let turns = 0;
  for (let i = 1; i < walked.length; i++) {
    const forward = walked[i - 1].compareDocumentPosition(walked[i]) & Node.DOCUMENT_POSITION_FOLLOWING;
    if (!forward) turns += 1;
  }
  return { missing, turns };
}

/**
 * A whole walk of the page: forward from the top and back again. Returns the
 * faults as texts (empty when none): a control the keyboard does not reach,
 * an order that is not the page's, a ring under 3:1 or cut off or missing.
 * `extra`: selectors of controls that must be reached beside the usual ones.
 */
export async function keyboardFaults(page, { extra = [], where = '' } = {}) {
  const faults = [];
  await page.evaluate(() => {
    document.activeElement?.blur?.();
    window.getSelection()?.removeAllRanges();
  });
  const forward = await walk(page);
  for (const r of forward) {
    if (!r.visible) faults.push(`${where}${r.name}: takes the focus while not shown`);
    else if (r.width < 2) faults.push(`${where}${r.name}: no focus ring (${r.width} px)`);
    else if (r.contrast < 3) faults.push(`${where}${r.name}: its focus ring is ${r.contrast.toFixed(2)}:1 against its background`);
    else if (r.clipped) faults.push(`${where}${r.name}: its focus ring is cut off by ${r.clipped}`);
  }
  const there = await page.evaluate(unreached, ['data-walk', extra]);
  for (const m of there.missing) faults.push(`${where}${m}: Tab does not reach it`);
  if (there.turns > 1) faults.push(`${where}the Tab order is not the page's order (${forward.map((r) => r.name).join(', ')})`);
  const backward = await walk(page, { back: true });
  const back = await page.evaluate(unreached, ['data-walk-back', extra]);
  for (const m of back.missing) faults.push(`${where}${m}: Shift+Tab does not reach it`);
  if (backward.length !== forward.length) faults.push(`${where}Shift+Tab meets ${backward.length} controls, Tab ${forward.length}`);
  return { faults, forward };
}

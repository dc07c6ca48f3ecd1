// Page positions, wheel turns and modifier keys as the host's input messages
// carry them.

const WHEEL_FACTORS = [1, 40, 800];
const MOD_FLAGS = [['shiftKey', 'Shift'], ['ctrlKey', 'Control'], ['altKey', 'Alt'], ['metaKey', 'Meta']];
// States the event knows only by name: the lock, so that the host's follows
// the viewer's instead of being set back around every key, and the AltGr of
// the viewer's layout (the engine reports it with altKey false).
const MOD_STATES = ['CapsLock', 'AltGraph'];

/** The remote picture inside the video element as drawn letterboxed. */
export function pictureRect(box, vw, vh) {
  const { x, y, width: w, height: h } = box;
  if (!(w > 0 && h > 0 && vw > 0 && vh > 0)) return { x, y, w, h };
  const scale = Math.min(w / vw, h / vh);
  const pw = vw * scale;
  const ph = vh * scale;
  return { x: x + (w - pw) / 2, y: y + (h - ph) / 2, w: pw, h: ph };
}

const round4 = (v) => Math.round(v * 10000) / 10000;

/** A page position as fractions of the picture; null outside it (unless clamped). */
export function mapPoint(pic, cx, cy, clamp) {
  if (!(pic.w > 0 && pic.h > 0)) return null;
  const fx = (cx - pic.x) / pic.w;
  const fy = (cy - pic.y) / pic.h;
  if (!clamp && (fx < 0 || fx > 1 || fy < 0 || fy > 1)) return null;
  const c = (v) => round4(Math.min(1, Math.max(0, v)));
  return { x: c(fx), y: c(fy) };
}

/** The wheel message for an event, or null when it moves nothing. */
export function wheelMessage(e) {
  const f = WHEEL_FACTORS[e.deltaMode] ?? 1;
  const dx = Math.round(e.deltaX * f) + 0;
  const dy = Math.round(e.deltaY * f) + 0;
  if (dx === 0 && dy === 0) return null;
  return { t: 'wh', dx, dy };
}

export function modsOf(e) {
  const mods = MOD_FLAGS.filter(([flag]) => e[flag]).map(([, name]) => name);
  for (const name of MOD_STATES) {
    if (e.getModifierState?.(name)) mods.push(name);
  }
  return mods;
}

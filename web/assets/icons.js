// The pages' icons, drawn as SVG in the page's text colour: a symbol
// character would depend on the fonts of the machine (Debian's have no "⧉").
// The markup's own icons are the same drawings written into the page.
const SVG = 'http://www.w3.org/2000/svg';

// name → the shapes of a 24 × 24 drawing: [element, attributes]
const SHAPES = {
  copy: [['rect', { x: 9, y: 9, width: 11, height: 11, rx: 2 }], ['path', { d: 'M5 15H4V4h11v1' }]],
  rename: [['path', { d: 'M4 20h4L19 9l-4-4L4 16z' }], ['path', { d: 'M13 7l4 4' }]],
  key: [['circle', { cx: 8, cy: 15, r: 4 }], ['path', { d: 'M11 12l9-9M16 7l3 3M14 9l2 2' }]],
  star: [['path', { d: 'M12 3l2.8 5.7 6.2.9-4.5 4.4 1.1 6.2L12 17.3l-5.6 2.9 1.1-6.2L3 9.6l6.2-.9z' }]],
  close: [['path', { d: 'M6 6l12 12M18 6L6 18' }]],
  dot: [['circle', { cx: 12, cy: 12, r: 5, fill: 'currentColor' }]],
};

/**
 * The icon `name` as an SVG element (`size` pixels square); `filled` fills
 * its shapes (a favourite's star). It carries its name in data-icon and is
 * hidden from screen readers: the button around it has the label.
 */
export function icon(name, { size = 16, filled = false } = {}) {
  const svg = document.createElementNS(SVG, 'svg');
  for (const [k, v] of Object.entries({
    viewBox: '0 0 24 24', width: size, height: size, fill: filled ? 'currentColor' : 'none', stroke: 'currentColor',
    'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', focusable: 'false',
  })) svg.setAttribute(k, String(v));
  svg.classList.add('ico');
  svg.dataset.icon = name;
  for (const [tag, attrs] of SHAPES[name]) {
    const shape = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) shape.setAttribute(k, String(v));
    svg.append(shape);
  }
  return svg;
}

// The host's features, the quality request, the display choice, the remote
// resolution that follows the window, the view (fit or actual pixels) and the
// network indicator.
import { el, tr, toast } from '../ui.js';
import { qualityModes, defaultQualityRequest, qualityLimits, QUALITY_KEY, StatsSampler } from '../remember.js';
import { $, log } from './common.js';
import { shared, sendInput, params } from './state.js';
import { netSummary, oneDecimal, known } from './net.js';

const FEATURE_FALLBACK_MS = 1500;
const RESIZE_DELAY_MS = 500;
const RESIZE_WINDOW_MS = 10000;
const RESIZE_MAX = 4;
const VIEW_KEY = 'vxr.view';
const FIT_KEY = 'vxr.fitRemote';
const STATS_PERIOD_MS = 1000;
const SLIDERS = [
  { field: 'maxFps', id: 'q-fps', key: 'q.max_fps', limits: qualityLimits.fps, label: (v) => `${v} fps` },
  { field: 'maxKbps', id: 'q-kbps', key: 'q.max_bitrate', limits: qualityLimits.kbps, label: (v) => `${oneDecimal(v / 1000)} Mb/s` },
  { field: 'scale', id: 'q-scale', key: 'q.scale', limits: qualityLimits.scale, label: (v) => `${Math.round(v * 100)}%` },
];

const state = {
  quality: null,
  view: 'fit',
  supported: false,
  hostStats: null,
  source: null,
  sampler: null,
  local: null,
  statsTimer: null,
  fitRemote: true,
  resizeActive: false,
  resizeLast: null,
  resizeTimes: [],
  resizeTimer: null,
  resizeDue: 0,
  // what the display list and the network tip were last built from
  screensKey: null,
  screensIndex: -1,
  netKey: null,
  hintShown: false,
  featureTimer: null,
};

function storedText(key) {
  try { return localStorage.getItem(key); } catch { return null; }
}

function storeText(key, value) {
  try { localStorage.setItem(key, value); } catch { /* kept for this page only */ }
}

/** The window's quality request: the URL's mode when it is one, else the stored default. */
export function startQuality(q, stored) {
  const mode = qualityModes.includes(q) ? q : qualityModes.includes(stored) ? stored : defaultQualityRequest.mode;
  return { ...defaultQualityRequest, mode };
}

export function qualityMessage(req) {
  const m = { t: 'quality', mode: req.mode };
  if (req.maxFps != null) m.max_fps = req.maxFps;
  if (req.maxKbps != null) m.max_bitrate = req.maxKbps * 1000;
  if (req.scale != null) m.scale = req.scale;
  return m;
}

// Until the host names its features (older hosts never do), the page
// assumes the first ones after a while.
export function awaitFeatures() {
  shared.features = null;
  clearTimeout(state.featureTimer);
  state.featureTimer = setTimeout(() => {
    state.featureTimer = null;
    if (shared.features === null) setFeatures(['diag', 'clip', 'chat']);
  }, FEATURE_FALLBACK_MS);
}

export function featuresFromHost(list) {
  clearTimeout(state.featureTimer);
  state.featureTimer = null;
  setFeatures(list);
}

// The host's answer to a resolution request: when it kept its resolution and
// the picture is shrunk, the actual view is suggested once.
export function resizeAnswered(m) {
  if (!m.changed && !state.hintShown && $('stage').clientWidth * devicePixelRatio < 0.9 * m.w) {
    state.hintShown = true;
    toast(tr('viewer.try_actual'));
  }
}

function setFeatures(list) {
  shared.features = list;
  setSupported(list.includes('quality'));
  const diag = $('btn-diag');
  diag.disabled = !list.includes('diag');
  diag.title = diag.disabled ? tr('q.needs_host') : '';
  if (list.includes('displays')) sendInput({ t: 'displays' });
  renderFitSwitch();
  state.resizeActive = false;
  scheduleResize();
}

export function fillScreens(screens, active, all, allSupported) {
  const select = $('screen-select');
  const options = screens.map((sc) => [String(sc.id), `${sc.name} (${sc.w}×${sc.h})`, !all && sc.id === active]);
  if (allSupported && screens.length > 1) options.push(['all', tr('viewer.all_displays'), all]);
  // the same list again, still showing what it showed, is left as it is (a
  // host may repeat it without end)
  const key = JSON.stringify(options);
  if (key !== state.screensKey || select.selectedIndex !== state.screensIndex) {
    select.replaceChildren(...options.map(([value, textContent, selected]) => {
      const o = el('option', { value, textContent });
      o.selected = selected;
      return o;
    }));
    state.screensKey = key;
    state.screensIndex = select.selectedIndex;
  }
  select.hidden = screens.length < 2;
  const shown = all ? null : screens.find((sc) => sc.id === active);
  state.source = shown ? { w: shown.w, h: shown.h } : null;
}

function resizeAllowed() {
  return (shared.features ?? []).includes('resize') && shared.perm.input && Boolean(shared.client?.isAuthed());
}

// RESIZE_DELAY_MS after the last call: one timer, moved on when it fires
// early (a window being dragged, or a host repeating its display list,
// calls this without end).
export function scheduleResize() {
  state.resizeDue = performance.now() + RESIZE_DELAY_MS;
  if (state.resizeTimer !== null) return;
  const fire = () => {
    const left = state.resizeDue - performance.now();
    if (left > 0) {
      state.resizeTimer = setTimeout(fire, left);
      return;
    }
    state.resizeTimer = null;
    resizeStep();
  };
  state.resizeTimer = setTimeout(fire, RESIZE_DELAY_MS);
}

function resizeStep() {
  if (!resizeAllowed()) return;
  if (!state.fitRemote) {
    if (state.resizeActive) sendInput({ t: 'resize_request', restore: true });
    state.resizeActive = false;
    return;
  }
  const stage = $('stage');
  const w = Math.round(stage.clientWidth * devicePixelRatio);
  const h = Math.round(stage.clientHeight * devicePixelRatio);
  const key = `${w}x${h}`;
  if (state.resizeActive && key === state.resizeLast) return;
  const now = Date.now();
  state.resizeTimes = state.resizeTimes.filter((t) => now - t < RESIZE_WINDOW_MS);
  state.resizeTimes.push(now);
  if (state.resizeTimes.length > RESIZE_MAX) {
    log('resize: pętla zmian rozmiaru, dopasowanie wyłączone na tę sesję');
    state.fitRemote = false;
    renderFitSwitch();
    sendInput({ t: 'resize_request', restore: true });
    state.resizeActive = false;
    return;
  }
  sendInput({ t: 'resize_request', w, h });
  state.resizeLast = key;
  state.resizeActive = true;
}

export function setupView() {
  state.quality = startQuality(params.get('q'), storedText(QUALITY_KEY));
  state.fitRemote = params.get('fit') === '0' ? false : storedText('vxr.fitRemote') !== '0';
  $('screen-select').addEventListener('change', (e) => {
    const v = e.target.value;
    if (v === 'all') sendInput({ t: 'select_display', all: true });
    else if ((shared.features ?? []).includes('displays')) sendInput({ t: 'select_display', id: Number(v) });
    else sendInput({ t: 'screen', id: Number(v) });
  });
  new ResizeObserver(() => scheduleResize()).observe($('stage'));
  state.view = storedText(VIEW_KEY) === 'actual' ? 'actual' : 'fit';
  buildQualityPopover();
  $('video').addEventListener('resize', () => applyView());
  watchPixelRatio();
  applyView();
}

// A node whose text follows the language.
function keyed(node, key) {
  node.dataset.i18n = key;
  node.textContent = tr(key);
  return node;
}

function sendQuality() {
  sendInput(qualityMessage(state.quality));
}

// Under its button, right-aligned with it where the window allows, never
// past an edge: the toolbar wraps, so the button may stand anywhere.
function placePopover() {
  const pop = $('quality-pop');
  if (pop.hidden) return;
  const margin = 8;
  const b = $('btn-quality').getBoundingClientRect();
  const top = b.bottom + 4;
  pop.style.top = `${top}px`;
  pop.style.maxHeight = `${Math.max(0, window.innerHeight - top - margin)}px`;
  const w = pop.offsetWidth;
  pop.style.left = `${Math.max(margin, Math.min(b.right - w, window.innerWidth - w - margin))}px`;
}

function buildQualityPopover() {
  const pop = $('quality-pop');
  const modes = el('div', { id: 'q-modes', className: 'q-modes' });
  modes.setAttribute('role', 'radiogroup');
  for (const mode of qualityModes) {
    const input = el('input', { type: 'radio', name: 'q-mode', value: mode, id: `q-mode-${mode}` });
    input.addEventListener('change', () => {
      if (!input.checked) return;
      state.quality = { ...state.quality, mode };
      renderQuality();
      sendQuality();
    });
    modes.append(el('label', { className: 'q-mode' }, input, keyed(el('span'), `q.${mode}`)));
  }
  const adv = el('details', { id: 'q-adv', className: 'q-adv' }, keyed(el('summary'), 'q.advanced'));
  for (const sl of SLIDERS) {
    const input = el('input', { type: 'range', id: sl.id, min: String(sl.limits.min), max: String(sl.limits.max), step: String(sl.limits.step) });
    input.addEventListener('input', () => {
      state.quality = { ...state.quality, [sl.field]: Number(input.value) };
      renderQuality();
    });
    input.addEventListener('change', () => sendQuality());
    adv.append(el('label', { className: 'q-slider' },
      keyed(el('span'), sl.key), input, el('span', { id: `${sl.id}-v`, className: 'muted small' })));
  }
  const reset = keyed(el('button', { type: 'button', id: 'q-reset' }), 'q.reset');
  reset.addEventListener('click', () => {
    state.quality = { ...state.quality, maxFps: null, maxKbps: null, scale: null };
    renderQuality();
    sendQuality();
  });
  adv.append(reset);
  const fit = el('input', { type: 'checkbox', id: 'q-fitres' });
  fit.addEventListener('change', () => {
    state.fitRemote = fit.checked;
    state.resizeTimes = [];
    storeText(FIT_KEY, fit.checked ? '1' : '0');
    resizeStep();
  });
  const fitRow = el('label', { id: 'q-fitres-row', className: 'q-fitres' }, fit, keyed(el('span'), 'q.fit_remote'));
  const views = el('div', { className: 'q-views row' }, keyed(el('span', { className: 'muted' }), 'q.view'));
  for (const view of ['fit', 'actual']) {
    const b = keyed(el('button', { type: 'button', id: `q-${view}` }), `q.${view}`);
    b.setAttribute('role', 'radio');
    b.addEventListener('click', () => {
      state.view = view;
      storeText(VIEW_KEY, view);
      applyView();
    });
    views.append(b);
  }
  pop.replaceChildren(keyed(el('div', { id: 'q-hint', className: 'note small' }), 'q.needs_host'), modes, adv, fitRow, views);

  const button = $('btn-quality');
  button.disabled = true;
  button.addEventListener('click', (e) => {
    e.stopPropagation();
    pop.hidden = !pop.hidden;
    placePopover();
  });
  window.addEventListener('resize', () => placePopover());
  document.addEventListener('click', (e) => {
    if (!pop.hidden && !pop.contains(e.target)) pop.hidden = true;
  });
  renderQuality();
}

export function renderQuality() {
  const pop = $('quality-pop');
  if (!pop.firstChild) return;
  for (const node of pop.querySelectorAll('[data-i18n]')) node.textContent = tr(node.dataset.i18n);
  const q = state.quality;
  const off = !state.supported;
  for (const input of pop.querySelectorAll('input[name="q-mode"]')) {
    input.checked = input.value === q.mode;
    input.disabled = off;
  }
  for (const sl of SLIDERS) {
    const input = $(sl.id);
    const value = q[sl.field];
    input.value = String(known(value) ? value : sl.limits.max);
    input.disabled = off;
    $(`${sl.id}-v`).textContent = known(value) ? sl.label(value) : tr('q.no_limit');
  }
  $('q-reset').disabled = off;
  for (const id of ['q-modes', 'q-adv']) {
    if (off) $(id).title = tr('q.needs_host');
    else $(id).removeAttribute('title');
  }
  $('q-hint').hidden = !off;
  for (const view of ['fit', 'actual']) $(`q-${view}`).setAttribute('aria-checked', String(state.view === view));
  renderFitSwitch();
  placePopover();
}

export function renderFitSwitch() {
  const fit = $('q-fitres');
  if (!fit) return;
  const resize = (shared.features ?? []).includes('resize');
  fit.checked = state.fitRemote;
  fit.disabled = !resize || !shared.perm.input;
  const row = $('q-fitres-row');
  if (fit.disabled) row.title = tr(resize ? 'viewer.view_only' : 'q.needs_host');
  else row.removeAttribute('title');
}

function setSupported(on) {
  if (state.supported === on) return;
  state.supported = on;
  renderQuality();
}

/** One video pixel per device pixel in the actual view; the stage's own fit otherwise. */
function applyView() {
  const v = $('video');
  $('stage').classList.toggle('actual', state.view === 'actual');
  for (const k of ['width', 'height', 'maxWidth', 'maxHeight']) v.style[k] = '';
  if (state.view === 'actual' && v.videoWidth && v.videoHeight) {
    v.style.width = `${v.videoWidth / devicePixelRatio}px`;
    v.style.height = `${v.videoHeight / devicePixelRatio}px`;
  }
  renderQuality();
}

function watchPixelRatio() {
  const query = matchMedia(`(resolution: ${devicePixelRatio}dppx)`);
  query.addEventListener('change', () => {
    applyView();
    watchPixelRatio();
  }, { once: true });
}

export function qualityConnected() {
  $('btn-quality').disabled = false;
  sendQuality();
  clearInterval(state.statsTimer);
  state.sampler = new StatsSampler();
  const client = shared.client;
  state.statsTimer = setInterval(() => {
    client?.stats().then((report) => {
      if (!report || client !== shared.client || !state.sampler) return;
      let figures;
      try {
        figures = state.sampler.update(report);
      } catch {
        return;
      }
      state.local = figures;
      renderNet();
    }).catch(() => {});
  }, STATS_PERIOD_MS);
}

export function qualityStopped() {
  clearInterval(state.statsTimer);
  state.statsTimer = null;
  state.sampler = null;
  state.local = null;
  state.hostStats = null;
  state.source = null;
  state.supported = false;
  renderQuality();
  $('net').hidden = true;
}

export function qualityHostStats(m) {
  state.hostStats = m;
  setSupported(true);
  renderNet();
}

export function renderNet() {
  if (!state.local) return;
  const net = $('net');
  const sum = netSummary(state.hostStats, state.local, state.source);
  net.hidden = false;
  // an interrupted picture has no connection worth green bars
  const className = `net ${shared.interrupted ? 'bad' : sum.grade}`;
  if (net.className !== className) net.className = className;
  // the same figures again leave the tip as it is (stats come as often as the host sends them)
  const rows = sum.rows.map(([key, value]) => [`${tr(key)}: `, value]);
  const key = JSON.stringify([sum.title, sum.line, rows]);
  if (key === state.netKey) return;
  state.netKey = key;
  const parts = [el('b', { textContent: sum.title })];
  if (sum.line) parts.push(el('div', { className: 'muted', textContent: sum.line }));
  for (const [label, value] of rows) {
    parts.push(el('div', {}, el('span', { className: 'muted', textContent: label }), el('b', { textContent: value })));
  }
  $('net-tip').replaceChildren(...parts);
}

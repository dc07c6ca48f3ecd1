// The diagnostics panel (the host's report, asked for when it opens) and the
// connection report copied from the toolbar.
import { el, tr, toast, displayTarget, currentLanguage, HostBridge } from '../ui.js';
import { icon } from '../icons.js';
import { APP_VERSION, $, log, errorMessage } from './common.js';
import { shared, sendInput } from './state.js';
import { diagSections, diagText, routeOf } from './diag_report.js';

const state = {
  diagReport: null,
  // what the panel's body was last built from (null: not the report)
  shown: null,
  record: { auth: null, caps: null, hostState: null, lastBlock: null },
};

/** What the connection report says of the host: auth, caps, hostState or lastBlock. */
export function noteRecord(key, value) {
  state.record[key] = value;
}

/** The host's report arrived. */
export function showReport(data) {
  state.diagReport = data;
  renderDiag();
}

function requestDiag() {
  if (!sendInput({ t: 'diag' })) return;
  state.diagReport = null;
  state.shown = null;
  $('diag-copy').disabled = true;
  $('diag-body').replaceChildren(el('div', { className: 'spinner' }), el('p', { className: 'muted', textContent: tr('diag.loading') }));
}

export function renderDiag() {
  if (state.diagReport === null) return;
  const sections = diagSections(state.diagReport).map((sec) => [tr(sec.head), sec.rows]);
  // the same report again is left as it is (a host may repeat it without end)
  const key = JSON.stringify(sections);
  if (key !== state.shown) {
    state.shown = key;
    $('diag-body').replaceChildren(...sections.map(([head, rows]) => el('section', { className: 'diag-sec' },
      el('h4', { textContent: head }),
      ...rows.map((row) => el('div', { className: 'diag-row selectable', textContent: row })))));
  }
  $('diag-copy').disabled = false;
}

function showDiag(open) {
  $('diag-panel').hidden = !open;
  if (open) {
    $('chat-panel').hidden = true;
    if (state.diagReport === null) requestDiag();
  } else {
    $('stage').focus();
  }
}

function writeClip(text) {
  return HostBridge.clipWrite(text);
}

export function setupDiag() {
  const title = el('h3', {});
  title.dataset.i18n = 'viewer.diag';
  const close = el('button', { type: 'button', id: 'diag-close', className: 'ghost small icon' }, icon('close'));
  close.dataset.i18nAria = 'diag.close';
  const copy = el('button', { type: 'button', id: 'diag-copy', disabled: true });
  copy.dataset.i18n = 'diag.copy';
  const refresh = el('button', { type: 'button', id: 'diag-refresh' });
  refresh.dataset.i18n = 'diag.refresh';
  $('diag-panel').append(el('div', { className: 'side-head' }, title, close), el('div', { className: 'row' }, copy, refresh), el('div', { id: 'diag-body' }));
  close.addEventListener('click', () => showDiag(false));
  refresh.addEventListener('click', () => requestDiag());
  $('btn-diag').addEventListener('click', () => showDiag($('diag-panel').hidden));
  copy.addEventListener('click', () => {
    if (state.diagReport === null) return;
    const text = diagText(diagSections(state.diagReport), displayTarget(shared.target), new Date().toLocaleString(currentLanguage()));
    Promise.resolve().then(() => writeClip(text)).then(() => toast(tr('diag.copied')), () => {});
  });
  $('btn-conn-diag').addEventListener('click', () => connectionReport().catch((e) => log(`diagnostyka połączenia - błąd: ${errorMessage(e)}`)));
  $('conn-report-close').append(icon('close'));
  $('conn-report-close').addEventListener('click', () => {
    $('conn-report').hidden = true;
    $('stage').focus();
  });
}

async function connectionReport() {
  const client = shared.client;
  const route = client ? routeOf(await client.stats()) : null;
  const n = client?.sent() ?? {};
  const rec = state.record;
  const text = [
    `Orvane ${APP_VERSION} - ${displayTarget(shared.target)} - ${new Date().toISOString()}`,
    `stan: ${shared.current?.s ?? '?'}, uprawnienia: ${rec.auth ?? '-'}`,
    `caps: ${rec.caps ?? '-'}`,
    `stan hosta: ${rec.hostState ?? 'normal'}, ostatnia blokada wejścia: ${rec.lastBlock ?? '-'}`,
    `wysłane wejście: ${['mm', 'mb', 'wh', 'kd', 'ku'].map((t) => `${t}=${n[t] ?? 0}`).join(' ')}`,
    `trasa: ${route ?? '-'}`,
  ].join('\n');
  try {
    await writeClip(text);
  } catch {
    await navigator.clipboard?.writeText(text).catch(() => {});
  }
  log(`diagnostyka połączenia:\n${text}`);
  // copied, and shown until closed: support may ask for a line read out
  $('conn-report-text').textContent = text;
  $('conn-report').hidden = false;
  toast(tr('viewer.diag_copied'));
}

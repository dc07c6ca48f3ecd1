// The host's diagnostics report as sections of text rows, the report as
// copied, and the route of a connection's statistics.
import { tr, currentLanguage } from '../ui.js';

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function sizeText(bytes, lang = currentLanguage()) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '-';
  let v = bytes;
  let unit = 0;
  while (v >= 1000 && unit < SIZE_UNITS.length - 1) {
    v /= 1000;
    unit += 1;
  }
  const digits = v < 10 ? 1 : 0;
  const text = new Intl.NumberFormat(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
  return `${text} ${SIZE_UNITS[unit]}`;
}

export function uptimeText(secs) {
  const d = Math.floor(secs / 86400);
  const h = Math.floor((secs % 86400) / 3600);
  const m = Math.floor((secs % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  return `${m} min`;
}

const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null);
const list = (v) => (Array.isArray(v) ? v.map(obj).filter(Boolean) : []);
const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const joinParts = (parts, sep) => parts.filter((p) => p !== '' && p !== null && p !== undefined).join(sep);

/** The report's sections: [{head: text key, rows: [text]}], rows never empty. */
export function diagSections(data, lang = currentLanguage()) {
  const r = obj(data) ?? {};
  const out = [];
  const add = (head, rows) => out.push({ head, rows: rows.map((x) => String(x).trim() === '' ? '' : x).filter((x) => x !== '') });
  const os = obj(r.os) ?? {};
  const uptime = num(r.uptime_s);
  add('diag.system', [
    joinParts([str(os.version) || str(os.name), str(os.arch)], ', '),
    str(os.host),
    uptime !== null ? tr('diag.uptime', { d: uptimeText(uptime) }) : '',
  ]);
  const cpu = obj(r.cpu);
  if (cpu) {
    const cores = num(cpu.cores);
    const threads = num(cpu.threads) ?? cores;
    const usage = num(cpu.usage_pct);
    add('diag.cpu', [joinParts([
      str(cpu.brand),
      cores ? `${cores}C/${threads}T` : '',
      usage !== null ? `${usage.toFixed(0)}%` : '',
    ], ', ')]);
  }
  const mem = obj(r.memory);
  if (mem && num(mem.total)) add('diag.memory', [tr('diag.used', { used: sizeText(num(mem.used), lang), total: sizeText(num(mem.total), lang) })]);
  const disks = list(r.disks);
  if (disks.length) {
    add('diag.disks', disks.map((d) => {
      const kind = str(d.kind) === 'unknown' ? '' : str(d.kind);
      const inner = joinParts([str(d.fs), kind], ', ');
      const name = str(d.name) || str(d.mount);
      return `${name}${inner ? ` (${inner})` : ''}: ${tr('diag.free', { free: sizeText(num(d.free), lang), total: sizeText(num(d.total), lang) })}`;
    }));
  }
  const smart = list(r.smart);
  if (smart.length) add('diag.smart', smart.map((d) => `${str(d.model) || str(d.device)}: ${str(d.status) || '-'}`));
  const bat = obj(r.battery);
  if (bat) {
    const pct = num(bat.percent);
    add('diag.battery', [joinParts([
      pct !== null ? `${pct}%` : '',
      bat.charging === true ? tr('diag.charging') : '',
      num(bat.cycles) !== null ? tr('diag.cycles', { n: num(bat.cycles) }) : '',
      str(bat.condition),
      str(bat.max_capacity),
    ], ', ')]);
  } else {
    add('diag.battery', [tr('diag.no_battery')]);
  }
  const temps = list(r.temps);
  if (temps.length) {
    add('diag.temps', temps.slice(0, 8).map((t) => {
      const c = num(t.c);
      return `${str(t.label)}: ${c !== null ? c.toFixed(0) : ''} °C`;
    }));
  }
  const errors = list(r.errors);
  const errorRows = errors.slice(0, 10).map((e) => {
    const ts = num(e.ts);
    const when = ts !== null ? new Date(ts * 1000).toLocaleString(lang) : '';
    const text = (str(e.msg) || str(e.kind)).slice(0, 160);
    return `${when} ${str(e.source)}: ${text}`.trim();
  });
  add('diag.errors', errorRows.length ? errorRows : [tr('diag.none')]);
  return out.filter((sec) => sec.rows.length > 0);
}

/** The report as copied: header line, then each section with indented rows. */
export function diagText(sections, id, time) {
  const lines = [`Orvane - ${id} - ${time}`, ''];
  for (const sec of sections) {
    lines.push(tr(sec.head));
    for (const row of sec.rows) lines.push(`  ${row}`);
    lines.push('');
  }
  return lines.join('\n');
}

/** The route of the nominated, succeeded candidate pair of a statistics report. */
export function routeOf(report) {
  let route = null;
  report?.forEach?.((e) => {
    if (e.type === 'candidate-pair' && e.nominated && e.state === 'succeeded') {
      const rtt = typeof e.currentRoundTripTime === 'number' ? Math.round(e.currentRoundTripTime * 1000) : 0;
      route = `rtt ${rtt} ms`;
    }
  });
  return route;
}

// The network indicator's grade and tooltip from the host's statistics and
// the local ones.
import { tr } from '../ui.js';
import { connectionGrade } from '../remember.js';

export const oneDecimal = (x) => String(Math.round(x * 10) / 10);
export const known = (v) => v !== null && v !== undefined;

/** The indicator's grade: the host's word when it gave one, else the local figures'. */
export function netGrade(host, local) {
  const q = host?.quality;
  if (q) return q === 'poor' ? 'bad' : q;
  return connectionGrade(local);
}

/**
 * The tooltip's content from the host's last stats and the local figures:
 * { title, line, rows: [[labelKey, value]] }, the host's value first where both have one.
 */
export function netSummary(host, local, source) {
  const h = host ?? {};
  const l = local ?? {};
  const grade = netGrade(host, local);
  const title = `${tr(l.relay ? 'net.desc_relay' : 'net.desc_direct')}, ${tr(grade === 'good' ? 'net.q_good' : grade === 'bad' ? 'net.q_bad' : 'net.q_fair')}`;
  const fps = known(h.fps) ? Math.round(h.fps) : l.fps;
  const mbps = known(h.bitrate) ? h.bitrate / 1000000 : l.mbps;
  const line = [known(fps) ? `${fps} fps` : null, known(mbps) ? `${oneDecimal(mbps)} Mb/s` : null].filter(Boolean).join(' · ');
  const size = known(h.w) && known(h.h) ? [h.w, h.h] : known(l.width) && known(l.height) ? [l.width, l.height] : null;
  const rtt = known(h.rtt_ms) ? h.rtt_ms : l.rttMs;
  const loss = known(h.loss) ? Math.round(h.loss * 1000) / 10 : l.lossPct;
  const codec = h.codec ?? l.codec;
  const rows = [];
  if (size) {
    const stream = `${size[0]}×${size[1]}`;
    const differs = source && (source.w !== size[0] || source.h !== size[1]);
    rows.push(['net.res', differs ? tr('net.res_of', { stream, source: `${source.w}×${source.h}` }) : stream]);
  }
  if (known(rtt)) rows.push(['net.ping', `${Math.round(rtt)} ms`]);
  if (known(loss)) rows.push(['net.loss', `${loss}%`]);
  if (codec) rows.push(['net.codec', codec]);
  if (h.encoder) rows.push(['net.encoder', known(h.enc_ms) ? `${h.encoder}, ${oneDecimal(h.enc_ms)} ms` : h.encoder]);
  if (known(h.lat_ms)) rows.push(['net.host_lat', `${oneDecimal(h.lat_ms)} ms`]);
  if (l.decoder) rows.push(['net.decoder', l.decoder]);
  const frames = [['net.f_captured', h.captured_total], ['net.f_sent', h.sent_total], ['net.f_received', l.framesReceived], ['net.f_decoded', l.framesDecoded]]
    .filter(([, n]) => known(n)).map(([k, n]) => `${tr(k)} ${n}`);
  if (frames.length) rows.push(['net.frames', frames.join(' · ')]);
  return { grade, title, line, rows };
}

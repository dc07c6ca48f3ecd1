// The viewer window: the whole viewing side of a remote session. One page
// views one target for the life of the window and may connect to it several
// times (retry, reconnect, reopen), each time with a new ViewerClient.
//
// The same page runs in a plain browser, where MockHost answers the native
// commands. Everything the remote side chose reaches the page as text only.
//
// This is the page's entry module; its parts are the modules in viewer/, and
// what they offer to tests and other pages is exported from here.
import { start } from './viewer/start.js';

export { APP_VERSION, log } from './viewer/common.js';
export { browserTrust, appTrust, sdpFingerprints } from './viewer/trust.js';
export { readControl } from './viewer/control.js';
export { pictureRect, mapPoint, wheelMessage, modsOf } from './viewer/input_map.js';
export { sizeText, uptimeText, diagSections, diagText, routeOf } from './viewer/diag_report.js';
export {
  CLIP_TEXT_LIMIT, SEND_HIGH, READ_AHEAD, WRITE_AHEAD, WRITE_BODY, PROGRESS_MS, IMAGE_LIMIT, UNWRITTEN_LIMIT, sha256Hex,
} from './viewer/clip_data.js';
export { ClipBridge } from './viewer/clip_bridge.js';
export { ClientChannels } from './viewer/channels.js';
export { reasonText, xferSize, rowStatus } from './viewer/transfers.js';
export { STUN_URL, ViewerClient } from './viewer/client.js';
export { ownDeviceResult } from './viewer/own_device.js';
export { handleState, connect } from './viewer/connection.js';
export { startQuality, qualityMessage } from './viewer/quality.js';
export { netGrade, netSummary } from './viewer/net.js';

start();

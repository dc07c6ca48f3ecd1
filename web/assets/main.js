// The main window: a side bar with the server line and the version button,
// and four views. The home view shows this computer's ID and alias, the
// alias editor, the connect box and the favourite and recent computers. The
// shell also owns the update overlay and raises desktop notifications for
// host events while the window is in the background.
//
// Everything that comes from outside (names, chat text, aliases, labels)
// goes into the page as text, never as markup.
//
// This is the page's entry module; its parts are the modules in main/, and
// what they offer to tests and the other views is exported from here.
import { deriveKeys } from './remember.js';
import { state } from './main/shell_state.js';
import { showView } from './main/navigation.js';
import { connectTo } from './main/connect.js';
import { drawUpdateState } from './main/update_overlay.js';
import { watchPresence, presenceOf, onPresenceChange } from './main/presence.js';
import { start } from './main/start.js';

export { showView } from './main/navigation.js';
export { setSignalState } from './main/own_id.js';
export { ALIAS_CHECK_DELAY_MS, checkAlias, setAlias } from './main/alias.js';
export { CONNECT_GUARD_MS, connectTo } from './main/connect.js';
export {
  PRESENCE_MAX_TARGETS, PRESENCE_POLL_MS, watchPresence, presenceOf, onPresenceChange, presenceText, presenceIcon,
} from './main/presence.js';
export { renderHome } from './main/home.js';
export { versionCopyText } from './main/version_button.js';
export { UPDATE_FAILED_HIDE_MS, drawUpdateState } from './main/update_overlay.js';
export { transferNotice } from './main/notify.js';

// Hooks for the tests and the other views.
window.vxrMain = { showView, connectTo, drawUpdateState, state, deriveKeys, watchPresence, presenceOf, onPresenceChange };

start();

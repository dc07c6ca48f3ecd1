// What the pages share with the native side, as the page build puts it in
// through esbuild's define (web/shared.mjs reads it from the native header
// that holds it); this module only runs bundled, or with the globals set.

// The largest data-channel message the host's stack carries, either way.
export const MAX_MESSAGE_BYTES = VXR_MAX_CHANNEL_MESSAGE;
// The host's STUN server (the same one the host uses).
export const STUN_URL = VXR_STUN_URL;

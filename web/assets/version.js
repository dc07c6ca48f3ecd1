// The application's version as the pages report it (the about card, the
// signalling registration). The page build puts it in through esbuild's
// define (web/version.mjs), so it always matches the build's own version;
// this module only runs bundled.
export const APP_VERSION = VXR_PAGE_VERSION;

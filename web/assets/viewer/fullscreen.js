// The full-screen button and its label.
import { tr, toggleFullscreen } from '../ui.js';
import { $, log, errorMessage } from './common.js';

const state = { fullscreen: false, over: false };

/** After the end of a session the button is there only to leave full screen. */
export function offerFullscreen(sessionOver) {
  state.over = sessionOver;
  $('btn-fs').disabled = state.over && !state.fullscreen;
}

export function fullscreenLabel() {
  $('btn-fs').textContent = tr(state.fullscreen ? 'viewer.exit_fullscreen' : 'viewer.fullscreen');
}

export function setupFullscreen() {
  $('btn-fs').addEventListener('click', () => {
    toggleFullscreen().then((on) => {
      state.fullscreen = on === true;
      fullscreenLabel();
      offerFullscreen(state.over);
    }).catch((e) => log(`pełny ekran: ${errorMessage(e)}`));
  });
}

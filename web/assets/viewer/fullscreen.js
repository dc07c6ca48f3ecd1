// The full-screen button and its label.
import { tr, toggleFullscreen } from '../ui.js';
import { $, log, errorMessage } from './common.js';

const state = { fullscreen: false };

export function fullscreenLabel() {
  $('btn-fs').textContent = tr(state.fullscreen ? 'viewer.exit_fullscreen' : 'viewer.fullscreen');
}

export function setupFullscreen() {
  $('btn-fs').addEventListener('click', () => {
    toggleFullscreen().then((on) => {
      state.fullscreen = on === true;
      fullscreenLabel();
    }).catch((e) => log(`pełny ekran: ${errorMessage(e)}`));
  });
}

// The main window's navigation: one view shown at a time, and any element
// with data-view or data-goto leads to its view.
import { state } from './shell_state.js';

export function showView(name) {
  for (const section of document.querySelectorAll('section.view')) section.hidden = section.id !== `view-${name}`;
  for (const button of document.querySelectorAll('[data-view]')) button.classList.toggle('active', button.dataset.view === name);
  const hook = state.onShow[name];
  if (hook) hook();
}

document.addEventListener('click', (e) => {
  const target = e.target instanceof Element ? e.target.closest('[data-view],[data-goto]') : null;
  if (!target) return;
  showView(target.dataset.view ?? target.dataset.goto);
});

// Hash routes of the main page: which view shows, its selected tab, which cards are visible,
// the navigation marks and the window title.
export const DEFAULT_VIEW = 'controls';
export const TITLE_SUFFIX = ' · TOVREN';
export const CARD_ENTER_STEP_MS = 55;
export const HIDDEN_CLASS = 'app-section-hidden';

// view -> { tabAttr, defaultTab, tabs: { tab: [title ids] } } or { cards: [title ids] }.
export const VIEWS = Object.freeze({
  controls: {
    tabAttr: 'data-controls-tab', subnav: '.controls-subnav', defaultTab: 'mapping', bodyAttr: true,
    tabs: {
      mapping: ['controllerPreviewTitle'],
      sticks: ['deadzoneTitle'],
      calibration: ['calibrationTitle', 'gyroTitle'],
      triggers: ['virtualTriggerTitle'],
    },
  },
  vibration: {
    tabAttr: 'data-vibration-tab', subnav: '.vibration-subnav', defaultTab: 'main', bodyAttr: true,
    tabs: { main: ['vibrationTitle'], linear: ['linearOptimizationTitle'], audio: ['audioConversionTitle'] },
  },
  presets: {
    tabAttr: 'data-presets-tab', subnav: '.presets-subnav', defaultTab: 'custom', bodyAttr: true,
    tabs: { custom: ['presetTitle'], leds: ['controllerPresetTitle'], files: ['presetFilesTitle'] },
  },
  automation: {
    tabAttr: 'data-automation-tab', subnav: '.automation-subnav', defaultTab: 'turbo', bodyAttr: false,
    tabs: { turbo: ['turboTitle'], macro: ['macroTitle'] },
  },
  games: { cards: ['gamePresetsTitle'] },
  appsettings: { cards: ['appSettingsTitle', 'displaySwitchTitle', 'browserSettingsTitle'] },
});

// The settings view exists with its own card; the display switch's card joins it.
const SETTINGS_TITLES = ['appSettingsTitle', 'browserSettingsTitle'];

export function viewFromHash(hash, doc) {
  const name = String(hash ?? '').replace(/^#/, '');
  if (!Object.hasOwn(VIEWS, name)) return DEFAULT_VIEW;
  if (name === 'appsettings' && !SETTINGS_TITLES.some((id) => doc.getElementById(id))) return DEFAULT_VIEW;
  return name;
}

export function createRouter({ window: win = globalThis } = {}) {
  const doc = win.document;
  const selected = {};
  for (const [name, view] of Object.entries(VIEWS)) if (view.tabs) selected[name] = view.defaultTab;

  const navLinks = (view) => [...doc.querySelectorAll(`.app-sidebar nav a[href="#${view}"]`)];

  function visibleTitles(view) {
    const spec = VIEWS[view];
    return spec.tabs ? spec.tabs[selected[view]] : spec.cards;
  }

  function run() {
    const view = viewFromHash(win.location.hash, doc);
    for (const [name, spec] of Object.entries(VIEWS)) {
      if (!spec.tabs) continue;
      for (const nav of doc.querySelectorAll(spec.subnav)) nav.hidden = name !== view;
      for (const button of doc.querySelectorAll(`button[${spec.tabAttr}]`)) {
        button.setAttribute('aria-pressed', String(button.getAttribute(spec.tabAttr) === selected[name]));
      }
      if (spec.bodyAttr) doc.body.setAttribute(spec.tabAttr, selected[name]);
    }
    const shown = new Set(visibleTitles(view));
    let position = 0;
    for (const card of doc.querySelectorAll('.dashboard .card')) {
      const visible = shown.has(card.getAttribute('aria-labelledby'));
      card.classList.toggle(HIDDEN_CLASS, !visible);
      if (visible) card.style.setProperty('--card-enter-delay', `${CARD_ENTER_STEP_MS * position++}ms`);
      else card.style.removeProperty('--card-enter-delay');
    }
    for (const link of doc.querySelectorAll('.app-sidebar nav a[href^="#"]')) {
      if (link.getAttribute('href') === `#${view}`) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
    doc.body.setAttribute('data-app-view', view);
    const first = navLinks(view)[0];
    if (first) doc.title = `${first.textContent.trim()}${TITLE_SUFFIX}`;
    if (typeof win.scrollTo === 'function') {
      try { win.scrollTo(0, 0); } catch { /* a page without layout has nothing to scroll */ }
    }
    return view;
  }

  function onTabClick(event) {
    const button = event.target?.closest?.('button');
    if (!button) return;
    for (const [name, spec] of Object.entries(VIEWS)) {
      if (!spec.tabs || !button.hasAttribute(spec.tabAttr)) continue;
      const tab = button.getAttribute(spec.tabAttr);
      if (!Object.hasOwn(spec.tabs, tab)) return;
      selected[name] = tab;
      run();
      return;
    }
  }

  function install() {
    const slot = doc.getElementById('standbySettingsSlot');
    const block = doc.getElementById('standbySettings');
    if (slot && block) slot.replaceWith(block);
    win.addEventListener('hashchange', run);
    doc.addEventListener('click', onTabClick);
    return run();
  }

  return { install, run, selected: (view) => selected[view] };
}

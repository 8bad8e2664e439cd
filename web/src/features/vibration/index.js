// Puts the vibration gain, algorithm, trigger and HD audio panels on the page and joins them to the
// connect flow's slots.
//
//   import { installVibration } from '../features/vibration/index.js';
//   const vibration = installVibration({ window });   // once
//
// It follows the events "tovren-usb-mode" ({ mode }) and "tovren-runtime-status" (decoded report 9).
// The handle: setUsbMode(mode), showRuntime(report 9), use(links) and the three panel objects.
import { joinConnectionPanel } from '../../kit/connection-panels.js';
import { createGainsPanel } from './gains.js';
import { createAlgorithmPanels } from './algorithms.js';
import { createTriggerPanels } from './triggers.js';
import { mountVibrationMarkup } from './markup.js';

// What the panels use from other features: fullConfig ({ read, write } of the presets),
// recordSnapshot(change) (the presets' device snapshot), refreshLayout(device) (the mapping panel's
// Xbox layout), runtime (the runtime panel, which then reads report 9 itself), usbMode() (the mode
// panel's current mode).
const NO_LINKS = Object.freeze({ fullConfig: null, recordSnapshot: null, refreshLayout: null, runtime: null, usbMode: null });

export function installVibration({ window: win = globalThis, timers, random, confirm, ...given } = {}) {
  mountVibrationMarkup(win.document);
  const uses = { ...NO_LINKS, ...given };
  const algorithms = createAlgorithmPanels({ window: win, timers, uses });
  const triggers = createTriggerPanels({ window: win, timers, random, uses });
  const gains = createGainsPanel({
    window: win, timers, random, confirm, fullConfig: () => uses.fullConfig, usbMode: () => uses.usbMode?.(),
    // The read button refreshes the algorithm state, the Xbox layout and the custom parameters too.
    onRead: (device) => algorithms.refreshAll(device, {
      between: async (d) => { if (typeof uses.refreshLayout === 'function') await uses.refreshLayout(d); },
    }),
  });
  gains.bind();
  algorithms.bind();
  triggers.bind();
  // The runtime panel's full refresh (read button, trigger switch) re-reads the algorithm state.
  uses.runtime?.onFullRefresh?.((io) => algorithms.refreshState(io));

  const resetAll = () => { gains.reset(); algorithms.reset(); triggers.reset(); };
  const leave = [
    joinConnectionPanel('gainScale', { connect: (ctx) => gains.connectScale(ctx), reset: () => gains.reset() }, win),
    joinConnectionPanel('ordinaryAlgorithm', { connect: (ctx) => algorithms.connectAlgorithm(ctx), reset: () => algorithms.reset() }, win),
    joinConnectionPanel('referenceTuning', { connect: (ctx) => algorithms.connectTuning(ctx) }, win),
    joinConnectionPanel('xboxCustom', { connect: (ctx) => algorithms.connectCustom(ctx) }, win),
    joinConnectionPanel('gains', { connect: (ctx) => gains.connectGains(ctx) }, win),
    joinConnectionPanel('virtualTrigger', { connect: (ctx) => triggers.connectVirtualTrigger(ctx), reset: () => triggers.reset() }, win),
    joinConnectionPanel('hdReserve', { connect: (ctx) => triggers.connectHdReserve(ctx) }, win),
    joinConnectionPanel('hdAudio', { connect: (ctx) => triggers.connectHdAudio(ctx) }, win),
    joinConnectionPanel('runtime', { connect: (ctx) => triggers.connectRuntime(ctx) }, win),
  ];
  // The USB-mode panel announces the mode; the runtime panel every report-9 read.
  win.addEventListener?.('tovren-usb-mode', (event) => {
    const mode = event.detail?.mode;
    if (Number.isInteger(mode)) handle.setUsbMode(mode);
  });
  win.addEventListener?.('tovren-runtime-status', (event) => {
    if (event.detail && typeof event.detail === 'object') triggers.showRuntime(event.detail);
  });
  // The page lock re-enables every locked control on release; the panels then say which may act.
  win.addEventListener?.('tovren-config-idle', () => { gains.render(); algorithms.refreshControls(); triggers.refreshControls(); });
  resetAll();

  const handle = {
    gains, algorithms, triggers,
    setUsbMode(mode) {
      gains.setMode(mode);
      algorithms.setMode(mode);
      triggers.setMode(mode);
    },
    showRuntime: (rec) => triggers.showRuntime(rec),
    // Links to the features installed after this one (see NO_LINKS).
    use(links) { Object.assign(uses, links); },
    uninstall() { for (const fn of leave) fn(); },
  };
  return handle;
}

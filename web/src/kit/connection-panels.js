// The feature panels that the connect flow reads in a fixed order. Each feature panel joins one or
// more slots as it lands; the flow runs the joined ones slot by slot and resets all of them when a
// receiver is dropped, so no value from an earlier receiver stays on screen.
//
//   const leave = joinConnectionPanel('deadzone', {
//     async connect(ctx) { ... },
//       // ctx: device (the receiver), io (the open device to read and write through during the
//       // connect), identity (decoded report 1), caps, facts (shared finds: gains, usbMode, ...),
//       // detail (the click's), log(line), validate(view, report), isCurrent()
//     reset({ reason }) { ... },    // reason: 'connect' | 'failure' | 'lost' | 'timeout'
//     unappliedDraft() { ... },     // optional; true asks before a new connection discards the draft
//   });
//
// A connect that throws fails the whole connection. After every await a panel checks
// ctx.isCurrent() and drops its results when it answers false.

// `stage`: the diagnostics stage recorded before the slot runs. Slot `select` is the flow's own
// step: the receiver becomes the selected one there, after the gains were read.
export const CONNECT_ORDER = Object.freeze([
  { slot: 'gainScale' },
  { slot: 'usbMode', stage: 'usbModeConnected' },
  { slot: 'ordinaryAlgorithm', stage: 'ordinaryAlgorithmConnected' },
  { slot: 'xboxLayout', stage: 'xboxLayoutConnected' },
  { slot: 'referenceTuning', stage: 'referenceTuningConnected' },
  { slot: 'xboxCustom', stage: 'xboxCustomConnected' },
  { slot: 'gains' },
  { slot: 'select' },
  { slot: 'mapping', stage: 'mappingConnected' },
  { slot: 'deadzone', stage: 'deadzoneConnected' },
  { slot: 'calibration', stage: 'calibrationConnected' },
  { slot: 'gyro', stage: 'gyroConnected' },
  { slot: 'virtualTrigger' },
  { slot: 'textureSwitch' },
  { slot: 'hdReserve' },
  { slot: 'hdAudio' },
  { slot: 'standby', stage: 'standbyConnected' },
  { slot: 'automation', stage: 'automationConnected' },
  { slot: 'runtime', stage: 'runtimeConnected' },
]);

// Slots outside the gains-only order: the controller preset lists (run on every connection) and
// the preset panel's restore after success, whose connect may answer a notice for the line.
export const PRESET_SLOTS = Object.freeze({ presets: 'controllerPresets', restore: 'presetRestore' });
export const PRESET_STAGE = 'controller_presets';
// A panel that only needs the reset (it reads nothing at connect) joins this slot.
export const RESET_ONLY_SLOT = 'resetOnly';

const SLOTS = new Set([...CONNECT_ORDER.map((s) => s.slot).filter((s) => s !== 'select'),
  PRESET_SLOTS.presets, PRESET_SLOTS.restore, RESET_ONLY_SLOT]);

export function createPanelRegistry() {
  const joined = [];

  function join(slot, panel) {
    if (!SLOTS.has(slot)) throw new RangeError(`unknown connection slot ${slot}`);
    if (!panel || typeof panel !== 'object') throw new TypeError('a connection panel is an object');
    const entry = { slot, panel };
    joined.push(entry);
    return () => {
      const at = joined.indexOf(entry);
      if (at >= 0) joined.splice(at, 1);
    };
  }

  const inSlot = (slot) => joined.filter((e) => e.slot === slot && typeof e.panel.connect === 'function')
    .map((e) => e.panel);

  // Every panel resets even when one of them fails; the first failure is answered.
  function resetAll(info) {
    let first = null;
    for (const { panel } of [...joined]) {
      if (typeof panel.reset !== 'function') continue;
      try { panel.reset(info); } catch (error) { first ??= error; }
    }
    return first;
  }

  function unappliedDraft() {
    return joined.some(({ panel }) => {
      try { return typeof panel.unappliedDraft === 'function' && panel.unappliedDraft() === true; } catch { return false; }
    });
  }

  return { join, inSlot, resetAll, unappliedDraft, count: () => joined.length };
}

// The page-wide registry, made on first use so a panel may join before the flow is installed.
export function connectionPanels(win = globalThis) {
  if (!win.tovrenConnectionPanels) win.tovrenConnectionPanels = createPanelRegistry();
  return win.tovrenConnectionPanels;
}

export function joinConnectionPanel(slot, panel, win = globalThis) {
  return connectionPanels(win).join(slot, panel);
}

// The presets' page module: the full-configuration reader and writer that the gains panel and the
// recovery repair use, and the device snapshot that the live panels report confirmed changes to.
//
//   const presets = installPresets({ window });   // once
//
// The handle: fullConfig ({ read(device) -> { block, unsaved }, write(device, block, { persist }) ->
// { warning } }), bleCode(device), record(change), recordSaved(block) (after any save commit of a
// block), snapshot ({ recordBleCode(code), recordSaved(block), get(), saved() }).
import { decodeReply, randomByte as cryptoByte, sleeper } from '../../kit/report-io.js';
import { readFullConfig, writeFullConfig } from '../../kit/full-config.js';

export const SAVE_TEXTS = Object.freeze({
  mappingSaving: '映射或死区正在保存，请稍后重试',
  automationChanging: '连发与宏正在变化，请重新读取',
  customUnconfirmed: '自定义参数保存状态未确认',
  referenceUnconfirmed: '参考参数保存状态未确认',
});
export const SECTION = Object.freeze({
  mapping: '按键映射', deadzone: '摇杆死区', automation: '连发与宏', custom: 'Xbox 自定义参数',
  reference: 'Xbox 参考参数', linear: '线性优化', virtual: '虚拟扳机', ble: '蓝牙回报率', layout: 'Xbox 布局',
});
const SAVING = 1;

// Block bytes of the groups that only a full save makes permanent, and the snapshot keys of each.
const SNAPSHOT_GROUPS = Object.freeze([
  { section: SECTION.linear, keys: ['enabledMask', 'customMask'], bytes: [31, 32] },
  { section: SECTION.virtual, keys: ['virtualMask', 'virtualRamp1', 'virtualRamp2'], bytes: [993, 994, 995] },
  { section: SECTION.ble, keys: ['bleCode'], bytes: [68] },
  { section: SECTION.layout, keys: ['xboxLayout'], bytes: [33] },
]);
const BYPASS_BYTE = 67;
const KEY_GROUP = Object.fromEntries(SNAPSHOT_GROUPS.flatMap((g) => g.keys.map((k) => [k, g.section])));
const SNAPSHOT_BYTES = Object.freeze({ enabledMask: 31, customMask: 32, xboxLayout: 33, bypass: BYPASS_BYTE, bleCode: 68,
  virtualMask: 993, virtualRamp1: 994, virtualRamp2: 995 });

const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// `usbMode()`: the mode panel's current mode.
export function createPresetModule({ window: win = globalThis, timers = {}, random, usbMode = () => null } = {}) {
  const sleep = sleeper(timers);
  const requestByte = () => cryptoByte(random);
  // Everything below belongs to one receiver session and is dropped when it ends.
  let session = { snapshots: new Map(), live: {}, saved: null, dirty: new Set() };
  const newSession = () => { session = { snapshots: new Map(), live: {}, saved: null, dirty: new Set() }; };

  const currentMode = () => (Number.isInteger(usbMode()) ? usbMode() : null);
  const currentCheck = (device) => {
    const mine = session;
    const mode = currentMode();
    return () => session === mine && (win.selectedDevice === undefined || win.selectedDevice === null
      || win.selectedDevice === device) && (mode === null || currentMode() === mode);
  };

  const decode = async (device, id) => {
    const view = await device.receiveFeatureReport(id);
    return decodeReply(win, view, id);
  };
  // A live report that this receiver cannot answer leaves its group out of the comparison.
  const optional = async (device, id) => { try { return await decode(device, id); } catch { return null; } };

  // The groups whose working values a full save would make permanent along with the gains.
  async function unsavedOf(device, block) {
    const list = [];
    const mapping = await optional(device, 8);
    const deadzone = await optional(device, 11);
    if (mapping?.save === SAVING || deadzone?.save === SAVING) throw new Error(SAVE_TEXTS.mappingSaving);
    if (mapping && (!mapping.savedValid || !same(mapping.saved, Array.from(block.subarray(4, 25))))) list.push(SECTION.mapping);
    if (deadzone) {
      const saved = [deadzone.savedFlags, deadzone.savedLeftInner, deadzone.savedLeftOuter, deadzone.savedRightInner, deadzone.savedRightOuter];
      if (!deadzone.savedValid || !same(saved, Array.from(block.subarray(25, 30)))) list.push(SECTION.deadzone);
    }
    if (block.length > 69) {
      const automation = await optional(device, 27);
      if (automation?.saving) throw new Error(SAVE_TEXTS.automationChanging);
      if (automation && (!automation.saved || automation.crc !== automation.savedCrc)) list.push(SECTION.automation);
    }
    const custom = [await optional(device, 20), await optional(device, 21)].filter(Boolean);
    if (custom.some((r) => !r.savedValid)) throw new Error(SAVE_TEXTS.customUnconfirmed);
    if (custom.some((r) => r.dirty)) list.push(SECTION.custom);
    const reference = await optional(device, 23);
    if (reference && !reference.savedValid) throw new Error(SAVE_TEXTS.referenceUnconfirmed);
    if (reference?.dirty) list.push(SECTION.reference);
    for (const g of SNAPSHOT_GROUPS) {
      if (g.bytes.some((o) => o >= block.length)) continue;
      const differs = session.saved && g.bytes.some((o) => session.saved[o] !== undefined && session.saved[o] !== block[o]);
      if (differs || session.dirty.has(g.section)) list.push(g.section);
    }
    return list;
  }

  async function read(device) {
    const snapshot = await readFullConfig(device, { mode: currentMode(), sleep, isCurrent: currentCheck(device) });
    session.snapshots.set(device, snapshot);
    const unsaved = await unsavedOf(device, snapshot.block);
    return { block: Uint8Array.from(snapshot.block), unsaved };
  }

  async function write(device, block, { persist = false } = {}) {
    const snapshot = session.snapshots.get(device);
    const back = await writeFullConfig(device, block, {
      snapshot, mode: currentMode(), persist, sleep, requestByte, isCurrent: currentCheck(device),
    });
    session.snapshots.set(device, back);
    if (persist) recordSaved(back.block);
    else for (const [key, offset] of Object.entries(SNAPSHOT_BYTES)) if (offset < back.block.length) session.live[key] = back.block[offset];
    return { warning: null };
  }

  // A block confirmed by a save commit, whoever wrote it: its snapshot bytes are the device's
  // current and saved values, so none of their groups is left unsaved.
  function recordSaved(block) {
    const b = Array.from(block ?? []);
    session.saved = {};
    for (const [key, offset] of Object.entries(SNAPSHOT_BYTES)) {
      if (offset >= b.length) continue;
      session.live[key] = b[offset];
      session.saved[offset] = b[offset];
    }
    session.dirty.clear();
  }

  async function bleCode(device) {
    const snapshot = await readFullConfig(device, { mode: currentMode(), sleep, isCurrent: currentCheck(device) });
    session.snapshots.set(device, snapshot);
    return snapshot.block[68];
  }

  // A confirmed live change of a value that only a full save makes permanent.
  function record(change = {}) {
    for (const [key, value] of Object.entries(change ?? {})) {
      if (!(key in SNAPSHOT_BYTES) || !Number.isInteger(value)) continue;
      session.live[key] = value;
      const group = KEY_GROUP[key];
      const saved = session.saved?.[SNAPSHOT_BYTES[key]];
      if (group && saved !== value) session.dirty.add(group);
      else if (group && saved === value && SNAPSHOT_GROUPS.find((g) => g.section === group).keys
        .every((k) => session.live[k] === undefined || session.live[k] === session.saved?.[SNAPSHOT_BYTES[k]])) session.dirty.delete(group);
    }
  }

  return {
    fullConfig: { read, write },
    bleCode,
    record,
    recordSaved,
    snapshot: { recordBleCode: (code) => record({ bleCode: code }), recordSaved, get: () => ({ ...session.live }), saved: () => (session.saved ? { ...session.saved } : null) },
    reset: newSession,
  };
}

export function installPresets({ window: win = globalThis, timers, random, usbMode } = {}) {
  const presets = createPresetModule({ window: win, timers, random, usbMode });
  for (const name of ['tovren-receiver-connected', 'tovren-receiver-disconnected']) win.addEventListener?.(name, () => presets.reset());
  return presets;
}

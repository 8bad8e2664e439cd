// Turbo and macros on the automation view: the draft editors, the device buttons (read, apply,
// apply and save, stop) that run as interactive queue jobs, the connect-time read and the check
// after a preset wrote the block.
//
//   const automation = installAutomation({ window });   // once; sets window.automationEditor
//
// automation.afterPresetApplied(block, { device? }) -> message: called by the preset panel
// with the 920 bytes it wrote; with `device` it reads through that open device (inside the
// caller's job), else it runs its own queue job.
import { joinConnectionPanel } from '../../kit/connection-panels.js';
import { NEVER_SAVED_CRC, PART_NAMES, cloneConfig, encodeConfig, sameBytes, BlockError } from '../../kit/turbo-block.js';
import { createDraft } from './editor.js';
import { mountEditors } from './view.js';
import {
  readDeviceBlock, applyPart, stopAll, checkPresetBlock, savedCurrent, DEVICE_TEXTS,
} from './device.js';
import { reportIo, errorText, sleeper } from '../../kit/report-io.js';

export const PANEL_TEXTS = Object.freeze({
  unsupported: '当前固件不支持连发和宏；可编辑本地草稿，更新固件后可应用。',
  connected: '已读取接收器当前连发与宏配置。',
  readFailed: (m) => `连发/宏读取失败：${m}`,
  loaded: '已载入设备并替换编辑器草稿。',
  loadedSaved: '当前设备配置已保存，断电保留。',
  loadedUnsaved: '当前设备配置尚未保存到设备。',
  clearFailed: ' 浏览器旧草稿清除失败，重新打开页面时可能再次出现。',
  failed: (m) => `操作未确认：${m}。请载入设备核对。`,
  presetFailed: (m) => `预设已应用，连发与宏的状态刷新失败：${m}。请载入设备核对。`,
  disconnected: '未连接 · 可编辑本地草稿，连接接收器后读取或应用。',
  reread: (t) => `${t} 设备配置待重新读取。可载入设备覆盖草稿。`.trimStart(),
  differs: (t, parts) => `${t} 本地草稿与设备配置不一致（${parts}）。可分别应用，或载入设备覆盖全部草稿。`.trimStart(),
});

// The saved block's checksum as the presets list it: the never-saved block's when nothing is saved.
export const savedCrcOf = (status) => (status.saved ? status.savedCrc : NEVER_SAVED_CRC);

export function installAutomation({ window: win = globalThis, timers = {}, random, confirm } = {}) {
  const doc = win.document;
  const sleep = sleeper(timers);
  const ask = confirm ?? ((text) => (typeof win.confirm === 'function' ? win.confirm(text) : false));

  const state = { receiver: null, supported: false, loaded: null, text: '', working: false };
  let view = null;
  const draft = createDraft({ storage: win.tovrenStorage, onChange: () => render() });
  state.text = draft.notice() ?? '';

  const el = (id) => doc.getElementById(id);

  function differingParts() {
    const parts = [];
    if (!state.loaded?.config) return parts;
    const d = draft.get();
    let bytes = null;
    try { bytes = encodeConfig({ ...cloneConfig(state.loaded.config), turbo: d.turbo }); } catch { bytes = null; }
    if (!bytes || !sameBytes(bytes, state.loaded.block)) parts.push(PART_NAMES.turbo);
    try { bytes = encodeConfig({ ...cloneConfig(state.loaded.config), macros: d.macros }); } catch { bytes = null; }
    if (!bytes || !sameBytes(bytes, state.loaded.block)) parts.push(PART_NAMES.macros);
    return parts;
  }

  function statusText() {
    if (!state.receiver) return state.text ? `${state.text} ${PANEL_TEXTS.disconnected}` : PANEL_TEXTS.disconnected;
    if (!state.supported) return state.text;
    if (!state.loaded?.status) return PANEL_TEXTS.reread(state.text);
    const parts = differingParts();
    return parts.length ? PANEL_TEXTS.differs(state.text, parts.join('、')) : state.text;
  }

  function render() {
    view?.render();
    const text = statusText();
    for (const id of ['turboDraftState', 'macroDraftState']) { const line = el(id); if (line) line.textContent = text; }
    const usable = Boolean(state.receiver && state.supported && win.selectedDevice === state.receiver)
      && !state.working && !draft.busy() && win.configBusy !== true;
    const withStatus = usable && Boolean(state.loaded?.status);
    for (const id of ['automationRead', 'automationStop', 'macroDeviceRead', 'macroDeviceStop']) { const b = el(id); if (b) b.disabled = !usable; }
    for (const id of ['automationApply', 'automationSave', 'macroDeviceApply', 'macroDeviceSave']) { const b = el(id); if (b) b.disabled = !withStatus; }
  }

  // One interactive job on the selected receiver; `work(io)` answers the line to show.
  function runDevice(work) {
    const device = win.selectedDevice;
    if (!device || device !== state.receiver || state.working) return Promise.resolve();
    const current = () => win.selectedDevice === device && state.receiver === device;
    state.working = true;
    render();
    return win.tovrenHidQueue.run(device, async (d) => work(reportIo(d, win), current), { lockUI: true, isCurrent: current })
      .then((text) => { if (current() && typeof text === 'string') state.text = text; },
        (error) => { if (current()) state.text = PANEL_TEXTS.failed(errorText(error)); })
      .finally(() => { state.working = false; render(); });
  }

  function load() {
    return runDevice(async (io, current) => {
      const read = await readDeviceBlock(io);
      if (!current()) return undefined;
      state.loaded = read;
      draft.syncDevice(read.config);
      const cleared = draft.clearStoredDraft();
      return `${PANEL_TEXTS.loaded}${savedCurrent(read.status) ? PANEL_TEXTS.loadedSaved : PANEL_TEXTS.loadedUnsaved}${cleared ? '' : PANEL_TEXTS.clearFailed}`;
    });
  }

  function apply(part, save) {
    return runDevice(async (io, current) => {
      const result = await applyPart(io, {
        part, save, loaded: state.loaded, draft: draft.get(), confirm: ask, sleep, random,
        onForget: () => { if (state.loaded) state.loaded = { ...state.loaded, status: null }; },
        onLoaded: (next) => { if (current()) state.loaded = next; },
      });
      if (current() && result.loaded) state.loaded = result.loaded;
      return result.message;
    });
  }

  const stop = () => runDevice(async (io) => (await stopAll(io, { random })).message);

  async function afterPresetApplied(block, { device } = {}) {
    const work = async (io) => {
      const before = state.loaded;
      const next = await checkPresetBlock(io, block);
      const d = draft.get();
      const differs = (part, config) => {
        if (!config) return true;
        try {
          return !sameBytes(encodeConfig({ ...cloneConfig(config), [part]: d[part] }), encodeConfig(config));
        } catch { return true; }
      };
      const keepTurbo = differs('turbo', before?.config) && differs('turbo', next.config);
      const keepMacros = differs('macros', before?.config) && differs('macros', next.config);
      state.loaded = next;
      draft.syncDevice(next.config, keepTurbo, keepMacros);
      return keepTurbo || keepMacros ? DEVICE_TEXTS.presetKept : DEVICE_TEXTS.presetApplied;
    };
    let text;
    try {
      if (device) text = await work(reportIo(device, win));
      else {
        const selected = win.selectedDevice;
        text = await win.tovrenHidQueue.run(selected, (d) => work(reportIo(d, win)), { lockUI: true, isCurrent: () => win.selectedDevice === selected });
      }
    } catch (error) {
      text = PANEL_TEXTS.presetFailed(errorText(error));
    }
    if (typeof text === 'string') state.text = text;
    render();
    return text;
  }

  view = mountEditors({
    doc,
    turboCard: doc.querySelector('[aria-labelledby="turboTitle"]'),
    macroCard: doc.querySelector('[aria-labelledby="macroTitle"]'),
    draft,
  });
  const on = (id, fn) => el(id)?.addEventListener('click', fn);
  on('automationRead', load);
  on('macroDeviceRead', load);
  on('automationApply', () => apply('turbo', false));
  on('automationSave', () => apply('turbo', true));
  on('macroDeviceApply', () => apply('macros', false));
  on('macroDeviceSave', () => apply('macros', true));
  on('automationStop', stop);
  on('macroDeviceStop', stop);
  const storeDraft = () => { state.text = draft.store(); render(); };
  on('automationDraftSave', storeDraft);
  on('macroDraftSave', storeDraft);
  win.addEventListener?.('tovren-config-idle', render);

  const leave = joinConnectionPanel('automation', {
    async connect(ctx) {
      state.receiver = ctx.device;
      state.loaded = null;
      state.supported = Boolean(ctx.caps?.automation);
      if (!state.supported) { state.text = PANEL_TEXTS.unsupported; render(); return; }
      try {
        const read = await readDeviceBlock(reportIo(ctx.io, win));
        if (!ctx.isCurrent()) return;
        state.loaded = read;
        if (!draft.hasDraft()) draft.syncDevice(read.config);
        state.text = PANEL_TEXTS.connected;
      } catch (error) {
        if (!ctx.isCurrent()) return;
        state.text = PANEL_TEXTS.readFailed(error instanceof BlockError ? error.message : errorText(error));
      }
      render();
    },
    reset() {
      state.receiver = null;
      state.supported = false;
      state.loaded = null;
      state.text = '';
      render();
    },
  }, win);

  win.automationEditor = {
    get: draft.get, valid: draft.valid, hasDraft: draft.hasDraft, keyLabel: draft.keyLabel,
    clearStoredDraft: draft.clearStoredDraft, set: draft.set, syncDevice: draft.syncDevice, syncBusy: draft.syncBusy,
  };
  const handle = { load, apply, stop, afterPresetApplied, savedCrcOf, state: () => ({ ...state }), render, leave, view };
  render();
  return handle;
}

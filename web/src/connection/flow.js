// The connect flow behind the connect button (#test): choose the receiver, check its identity, prove
// the link with the loopback test, let the feature panels read their state in order, and end
// connected, in the restricted recovery mode, or failed. Also what happens when the selected
// receiver goes away, and the repair job of the recovery mode.
import { decodeReport, frameReport } from '../hid/report-codec.js';
import { PAYLOAD_LENGTH, REPORT_LENGTH, VENDOR_USAGE_PAGE, lengthOrIdText } from '../hid/report-table.js';
import { CONNECT_ORDER, PRESET_SLOTS, PRESET_STAGE, connectionPanels } from '../kit/connection-panels.js';
import {
  ConnectionError, FULL_CONFIG_STATE, readFullConfigStatus, readIdentity, runLoopback, wrapBrowserDevice,
} from './receiver.js';
import { errorText as messageOf } from '../host/error-text.js';

export const WAIT_FREE_MS = 2500;
export const DEVICE_LIST_MS = 4000;
const STANDBY_HIDDEN = { vendorId: 0xcafe, productId: 0x4042 };
const LOST_LOCK_NAME = 'receiver-lost';
export const DEVICE_FILTERS = Object.freeze([
  { vendorId: 0x054c, usagePage: VENDOR_USAGE_PAGE, usage: 1 },
  { vendorId: 0x057e, usagePage: VENDOR_USAGE_PAGE, usage: 2 },
  { vendorId: 0xcafe, usagePage: VENDOR_USAGE_PAGE, usage: 1 },
]);

export const TEXTS = Object.freeze({
  busy: '设备正忙，请稍后再点连接',
  draft: '页面草稿尚未应用。继续将丢弃草稿，是否继续？',
  waiting: '等待选择设备…',
  insecure: '请通过 http://localhost 或 HTTPS 打开本页',
  noWebHid: '当前浏览器未提供 WebHID，请在桌面 Chrome 或 Edge 中打开',
  originalGone: '原接收器已断开，请手动选择设备',
  notConnected: '未连接',
  nothingChosen: '没有选择设备。如果列表为空，请检查 USB 数据连接，并重新插拔接收器。',
  standbyHiddenLog: '当前处于「无手柄待机隐藏」形态，手柄连上后自动恢复系统识别。',
  connecting: '正在连接…',
  linkPassed: '通信比对通过；实际震动手感需在游戏中单独验证。',
  gainsRead: '已读取总震动强度。松开滑块后实时应用，并回读确认。',
  testOnly: '当前固件仅支持通信测试；烧录支持总强度的新固件后可显示滑块。',
  stale: '连接已作废，请重新连接',
  success: '连接成功',
  successStandbyHidden: '连接成功 · 待机隐藏',
  failurePrefix: '连接失败：',
  failureHint: '请保留以上错误信息。如果提示设备占用，请关闭其他配置页或 HID 调试工具后重试。',
  recoveryLine: '配置恢复受限模式',
  recoveryProcessing: '完整配置正在处理，请稍候再检查。',
  recoveryFailed: (error) => `上次配置保存异常（${error}）。已暂停独立配置写入，可查看诊断或打开接收器更新。`,
  lost: '接收器已断开',
  timedOut: '设备响应超时，写入结果待核对，请重新连接',
  repairModeChanged: '设备模式已改变，请重新连接',
  repairStillProcessing: '设备仍在处理完整配置，请稍后再检查',
  repairConfirm: '将当前接收器 RAM 中的完整配置写入设备，替换此前持久配置。确认继续？',
  repairDone: '通信恢复，正在重新读取此接收器…',
  repairFailedPrefix: '恢复尚未确认：',
});

const hex4 = (n) => (Number(n) & 0xffff).toString(16).padStart(4, '0');
const isStandbyHidden = (d) => d?.vendorId === STANDBY_HIDDEN.vendorId && d?.productId === STANDBY_HIDDEN.productId;
const nameOf = (error) => (error && typeof error === 'object' && error.name ? String(error.name) : 'Error');

// Options:
//   window: the page (its globals navigator.hid, tovrenHidQueue, busy, configBusy, tovrenDiagnostics,
//     selectedDevice, tovrenRecoveryActive, and document elements #result, #log, #configRecovery);
//   inHost: true in the desktop host (no secure-context or WebHID checks, devices come from the bridge);
//   view: { line(text, connected), log(line), clearLog(), showRecovery(text|null), setButton(disabled) };
//   timers, random (loopback bytes), confirm(text) -> boolean, panels (a registry).
export function createConnectionFlow({
  window: win = globalThis, inHost, view, timers = {}, random, confirm, panels, fullConfig = () => null,
} = {}) {
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  const now = timers.now ?? (() => Date.now());
  const registry = panels ?? connectionPanels(win);
  const ask = confirm ?? ((text) => (typeof win.confirm === 'function' ? win.confirm(text) : false));
  const browserClosing = new Set();

  const state = {
    connecting: false,
    waiting: false,
    device: null,          // the device being connected, cleared at the end of every attempt
    facts: {},             // gain facts, USB mode, full-configuration support, found at connect
    recovery: null,        // { device, mode, state, error } while the restricted mode is active
    // A receiver that passed the test but was not selected (no gains capability): auto-connect
    // leaves it alone until it goes away, is replaced or is connected again by hand.
    tested: null,
  };

  const hostMode = () => (inHost ?? Boolean(win.__WVHOST__));
  const hid = () => win.navigator?.hid;
  const queue = () => win.tovrenHidQueue;
  const diagnostics = () => win.tovrenDiagnostics;
  const record = (level, event, data) => diagnostics()?.record(level, event, data);
  const stage = (name) => diagnostics()?.stage?.(name);
  const log = (line) => {
    view.log(line);
    diagnostics()?.message?.(line);
  };
  const validate = (v, report) => {
    const reports = win.tovrenReports;
    if (reports?.validate) return reports.validate(v, report);
    const bytes = new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    if (bytes.length !== REPORT_LENGTH || bytes[0] !== report) throw new ConnectionError(lengthOrIdText(report));
    return new DataView(bytes.buffer, bytes.byteOffset + 1, PAYLOAD_LENGTH);
  };
  const decodeIdentity = (payload) => decodeReport(1, frameReport(1, payload));

  function lock(on) {
    if (typeof win.busy === 'function') win.busy(on);
    else win.configBusy = on;
  }

  function setRecovery(next) {
    state.recovery = next;
    win.tovrenRecoveryActive = Boolean(next);
    view.showRecovery(next ? next.text : null);
    view.refreshControls?.();
  }

  function dispatch(type, detail) {
    const Ctor = win.CustomEvent ?? globalThis.CustomEvent;
    win.dispatchEvent?.(new Ctor(type, { detail }));
  }

  // Drops the selected receiver (also when it is the one under recovery); the caller resets the panels.
  function dropSelection() {
    const device = win.selectedDevice;
    if (!device) return false;
    queue()?.invalidate?.(device);
    win.selectedDevice = null;
    if (state.recovery) setRecovery(null);
    dispatch('tovren-receiver-disconnected', device);
    return true;
  }

  // The receiver went away: a bridge "disconnect" event, or a queue time-out (`timeout`).
  function drop(device, { timeout = false } = {}) {
    if (device && device === state.tested) state.tested = null;
    if (device) queue()?.invalidate?.(device);
    if (!device || win.selectedDevice !== device) return false;
    dropSelection();
    registry.resetAll({ reason: timeout ? 'timeout' : 'lost' });
    // Recompute the page lock without changing who holds it, so every control follows the loss.
    if (typeof win.busy?.force === 'function') win.busy.force(LOST_LOCK_NAME, false);
    view.refreshControls?.();
    view.line(timeout ? TEXTS.timedOut : TEXTS.lost, false);
    return true;
  }

  function raceList(promise, ms) {
    return new Promise((resolve, reject) => {
      const timer = setT(() => resolve([]), ms);
      Promise.resolve(promise).then((v) => { clearT(timer); resolve(v); }, (e) => { clearT(timer); reject(e); });
    });
  }

  async function chooseDevice(detail) {
    const given = detail?.fromGuide || detail?.repaired ? detail : null;
    if (given) {
      const list = await raceList(hid().getDevices(), DEVICE_LIST_MS);
      const found = (list ?? []).find((d) => d === given.device
        || (hostMode() && given.id !== undefined && d?.id === given.id));
      if (!found) throw new ConnectionError(TEXTS.originalGone);
      return found;
    }
    const chosen = await hid().requestDevice({ filters: DEVICE_FILTERS.map((f) => ({ ...f })) });
    return chosen?.[0] ?? null;
  }

  function isCurrent(device, wrapped) {
    return state.device === device && Boolean(wrapped.opened);
  }

  async function connectPanels(ctx) {
    for (const { slot, stage: name } of CONNECT_ORDER) {
      if (slot === 'select') {
        win.selectedDevice = ctx.device;
        log(TEXTS.gainsRead);
        continue;
      }
      const joined = registry.inSlot(slot);
      if (joined.length === 0) continue;
      if (name) stage(name);
      for (const panel of joined) {
        await panel.connect(ctx);
        if (!ctx.isCurrent()) throw new ConnectionError(TEXTS.stale);
      }
    }
  }

  async function runSlot(slot, ctx) {
    const notices = [];
    for (const panel of registry.inSlot(slot)) {
      const notice = await panel.connect(ctx);
      if (typeof notice === 'string' && notice) notices.push(notice);
    }
    return notices;
  }

  function enterRecovery(device, status) {
    const text = status.state === FULL_CONFIG_STATE.PROCESSING ? TEXTS.recoveryProcessing : TEXTS.recoveryFailed(status.error);
    win.selectedDevice = device;
    state.facts.usbMode = status.mode;
    setRecovery({ device, mode: status.mode, state: status.state, error: status.error, text });
    view.line(TEXTS.recoveryLine, true);
    stage('recovery');
    log(text);
    record('warn', 'connection.recovery', { state: status.state, error: status.error });
  }

  async function attempt(detail) {
    stage('select_receiver');
    record('info', 'connection.begin', {});
    lock(true);
    state.tested = null;
    dropSelection();
    registry.resetAll({ reason: 'connect' });
    view.line(TEXTS.waiting, false);
    view.clearLog();
    let device = null;
    let wrapped = null;
    let held = null;
    try {
      if (!hostMode()) {
        if (win.isSecureContext === false) throw new ConnectionError(TEXTS.insecure);
        if (!hid() || typeof hid().requestDevice !== 'function') throw new ConnectionError(TEXTS.noWebHid);
      }
      device = await chooseDevice(detail);
      if (!device) {
        view.line(TEXTS.notConnected, false);
        log(TEXTS.nothingChosen);
        return;
      }
      state.device = device;
      log(`设备: ${device.productName ?? ''}`);
      log(`VID:PID ${hex4(device.vendorId)}:${hex4(device.productId)}`);
      if (isStandbyHidden(device)) log(TEXTS.standbyHiddenLog);
      // In the host the queue's lease gives every call its 4 s guard and refuses a device whose stuck
      // call has not settled; a plain browser's device gets the same two rules from its wrapper.
      if (hostMode() && queue()?.lease) held = queue().lease(device);
      wrapped = hostMode() ? device : wrapBrowserDevice(device, { closing: browserClosing, timers });
      await wrapped.open();
      view.line(TEXTS.connecting, false);

      stage('read_identity');
      const identity = await readIdentity(wrapped, { validate, decode: decodeIdentity, log, record });
      const caps = identity.caps ?? {};
      state.facts = { fullConfiguration: Boolean(caps.fullConfiguration) };

      try {
        await runLoopback(wrapped, { validate, log, random, now });
      } catch (loopbackError) {
        if (!state.facts.fullConfiguration) throw loopbackError;
        let status = null;
        try { status = await readFullConfigStatus(wrapped, { validate }); } catch { status = null; }
        if (!status?.locked || !isCurrent(device, wrapped)) throw loopbackError;
        enterRecovery(device, status);
        return;
      }
      log(TEXTS.linkPassed);

      const ctx = {
        device, identity, caps, facts: state.facts, detail, log, validate,
        io: wrapped,
        isCurrent: () => isCurrent(device, wrapped),
      };
      if (caps.gains) await connectPanels(ctx);
      else log(TEXTS.testOnly);

      stage(PRESET_STAGE);
      await runSlot(PRESET_SLOTS.presets, ctx);

      if (!isCurrent(device, wrapped) || (caps.gains && win.selectedDevice !== device)) {
        throw new ConnectionError(TEXTS.stale);
      }
      const notices = [];
      if (detail?.fromGuide && detail.storageWarning) notices.push(String(detail.storageWarning));
      notices.push(...await runSlot(PRESET_SLOTS.restore, ctx));
      const base = isStandbyHidden(device) ? TEXTS.successStandbyHidden : TEXTS.success;
      view.line([base, ...notices].join(' · '), true);
      if (!caps.gains) state.tested = device;
      stage('ready');
      record('info', 'connection.success', {});
    } catch (error) {
      dropSelection();
      registry.resetAll({ reason: 'failure' });
      record('error', 'connection.failure', { error: messageOf(error), name: nameOf(error) });
      try { await diagnostics()?.flush?.(); } catch { /* the failure itself is what the user must see */ }
      view.line(`${TEXTS.failurePrefix}${messageOf(error)}`, false);
      log(`${nameOf(error)}: ${messageOf(error)}`);
      log(TEXTS.failureHint);
    } finally {
      if (wrapped?.opened) {
        // A dead lease refuses every call, but the session must still end: close past it.
        const close = held?.dead && !queue()?.isDraining?.(device) ? () => held.close() : () => wrapped.close();
        try { await close(); } catch (error) { log(`关闭设备: ${messageOf(error)}`); }
      }
      held?.release();
      state.device = null;
      state.connecting = false;
      lock(false);
      view.setButton(false);
      view.refreshControls?.();
      if (win.selectedDevice && !state.recovery) dispatch('tovren-receiver-connected', win.selectedDevice);
    }
  }

  // A click on #test. A click while an attempt runs or waits is ignored.
  async function connect(detail = {}) {
    if (state.connecting || state.waiting) return false;
    state.waiting = true;
    view.setButton(true);
    try {
      const q = queue();
      const occupied = () => win.configBusy === true || Boolean(q?.pendingCounts?.().running);
      if (occupied()) {
        // The queue starts its next waiting job as whenFree answers, before this flow can take the
        // lock: wait that one out too, within the same limit, so no job runs beside the connect.
        const deadline = now() + WAIT_FREE_MS;
        let free = false;
        while (q?.whenFree && !free && deadline - now() > 0) {
          await q.whenFree(() => true, deadline - now());
          free = !occupied();
        }
        if (!free) {
          view.line(TEXTS.busy, false);
          q?.kick?.();
          return false;
        }
      }
      if (registry.unappliedDraft() && !ask(TEXTS.draft)) return false;
    } finally {
      state.waiting = false;
      if (!state.connecting) view.setButton(false);
    }
    state.connecting = true;
    view.setButton(true);
    await attempt(detail);
    return true;
  }

  // The repair of the recovery mode: one queue job with `repair`. Writing the receiver's working
  // copy back as the persistent configuration is the presets' job; it joins through `repairWriter`,
  // or else their full-configuration reader and writer (`fullConfig()`:
  // read(device) -> { block }, write(device, block, { persist })) does it.
  let repairWriter = null;
  const fullConfigWriter = async ({ device, confirm: agreed }) => {
    const full = fullConfig();
    const { block } = await full.read(device);
    if (!agreed()) return false;
    await full.write(device, block, { persist: true });
    return true;
  };
  const writerOf = () => repairWriter
    ?? (typeof fullConfig()?.read === 'function' && typeof fullConfig()?.write === 'function'
      ? fullConfigWriter : null);
  async function repair() {
    const recovery = state.recovery;
    const q = queue();
    const writer = writerOf();
    if (!recovery || !q || !writer) return false;
    const device = recovery.device;
    const current = () => state.recovery === recovery && win.selectedDevice === device;
    let outcome;
    try {
      outcome = await q.run(device, async (d) => {
        const status = await readFullConfigStatus(d, { validate });
        if (status.mode !== recovery.mode) throw new ConnectionError(TEXTS.repairModeChanged);
        if (status.state === FULL_CONFIG_STATE.PROCESSING) throw new ConnectionError(TEXTS.repairStillProcessing);
        if (status.locked) {
          const written = await writer({ device: d, mode: recovery.mode, confirm: () => ask(TEXTS.repairConfirm), log, isCurrent: current });
          if (written === false) return 'declined';
        }
        await runLoopback(d, { validate, log, random, now });
        return 'repaired';
      }, { repair: true, lockUI: true, isCurrent: current });
    } catch (error) {
      view.line(`${TEXTS.repairFailedPrefix}${messageOf(error)}`, true);
      return false;
    }
    if (outcome !== 'repaired') return false;
    view.line(TEXTS.repairDone, true);
    view.clickConnect({ repaired: true, device });
    return true;
  }

  return {
    connect,
    drop,
    repair,
    setRepairWriter(fn) { repairWriter = typeof fn === 'function' ? fn : null; view.refreshControls?.(); },
    canRepair: () => Boolean(state.recovery) && Boolean(writerOf()) && win.configBusy !== true,
    testedOnly: (device) => Boolean(device) && state.tested === device,
    state: () => ({
      connecting: state.connecting, waiting: state.waiting, device: state.device,
      facts: { ...state.facts }, recovery: state.recovery ? { ...state.recovery } : null,
    }),
    texts: TEXTS,
  };
}

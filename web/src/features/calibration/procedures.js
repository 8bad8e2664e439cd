// Stick calibration (report 12) and gyro zero-offset calibration (report 26): procedures the
// receiver runs in phases. The page shows each phase, sends the step commands with the session it
// last read, and watches the phase with background reads; it never computes calibration values.
import { joinConnectionPanel } from '../../kit/connection-panels.js';
import { PanelError, cardFor, createPanelIo, element, hiddenFrom, errorText } from '../../kit/panel-io.js';

const MODE_XBOX = 1;

export const STICK_TEXTS = Object.freeze({
  phase: [
    (r) => (r.valid ? '已加载校准基准，默认按实测中心与外沿输出。' : '尚未校准，100% 外边界仍使用固定名义量程。'),
    () => '松开两根摇杆与所有按键，保持静止约 1.5 秒。',
    () => '两根摇杆分别贴住外沿缓慢转 3–5 圈，补齐所有方向后点击“完成采样”。',
    () => '采样检查通过。点击“保存并作为默认”后才会应用新校准。',
    () => '正在保存并校验读回，请等待…',
    () => '校准已保存并生效。关闭自定义死区可使用校准默认；100% 外边界按实测外圈计算。',
    () => '校准未完成，原有配置继续生效。',
  ],
  errors: [null,
    '没有新鲜摇杆数据，请先连接接收器后重新开始。',
    '检测到移动，已重新计时；请松开两根摇杆。',
    '外圈覆盖不足或转动时间过短，请继续贴边慢转。',
    '校准超时，请重新开始。',
    '保存未确认，当前仍用原有校准；重启后请重新读取状态。',
    '校准流程已被其他页面修改，请读取当前状态。',
    '外沿采样不一致，部分方向可能未推满，请继续贴边转动后再完成。'],
  badgeRunning: '采集中 · 原配置保持',
  badgeValid: '已校准',
  badgeInvalid: '未校准',
  badgeOld: '旧固件',
  badgeOffline: '未连接',
  unsupported: '当前固件不支持摇杆校准。',
  offline: '连接后可采集中心与外圈，保存后作为默认基准。',
  offlineRunning: '接收器已断开，校准结果待确认。重新连接后将读取设备上的校准状态。',
  changed: '校准流程已变化，已读取当前阶段',
  refused: '设备未接受本次校准请求',
  watchFailed: (m) => `校准状态未确认：${m}。请重新连接并读取设备状态。`,
});

export const GYRO_TEXTS = Object.freeze({
  badges: ['待校准', '采样中', '已保存', '未完成', '保存中'],
  phase: [
    (r) => (r.valid ? '已加载保存的陀螺仪零偏，断电重启后自动恢复。' : '将手柄平放在稳定桌面，松开所有按键后开始校准。'),
    () => '请保持手柄静止约 2 秒，采样完成后自动保存，校验成功后生效。',
    (r) => `校准已保存并生效，断电后自动恢复。零偏 X / Y / Z：${r.biasX} / ${r.biasY} / ${r.biasZ}。`,
    () => '校准未完成，保留之前的零偏。',
    () => '正在保存并校验读回，请等待…',
  ],
  errors: [null,
    '没有新鲜陀螺仪数据，请连接手柄后重新开始。',
    '检测到移动，已重新计时。',
    '静置采样超时，请重新开始。',
    '保存未确认，当前仍使用原零偏；重启后请重新读取状态。'],
  badgeOld: '旧固件',
  badgeOffline: '未连接',
  unsupported: '当前固件不支持陀螺仪校准，请更新接收器固件。',
  firstReadFailed: '校准状态读取失败，或当前固件不支持断电保存，请更新固件后重新连接。',
  offline: '将手柄平放在稳定桌面，松开所有按键后开始校准。',
  offlineRunning: '接收器已断开，校准结果待确认。重新连接后将读取设备上的校准状态。',
  changed: '设备或其他页面更改了校准流程，已读取当前阶段',
  refused: '设备未接受校准请求，请确认手柄已连接并重新开始',
  watchFailed: (m) => `校准状态未确认：${m}。请重新连接读取状态。`,
});

export const STICK_COMMAND = Object.freeze({ begin: 1, finish: 2, save: 3, cancel: 4 });
export const GYRO_COMMAND = Object.freeze({ begin: 1, cancel: 2 });
export const STICK_WATCH = Object.freeze({ intervalMs: 500, hiddenEvery: 4, key: 'stick-calibration' });
export const GYRO_WATCH = Object.freeze({ intervalMs: 400, hiddenEvery: 5, key: 'gyro-calibration' });
const SECTORS = 32;
const RING = { outer: 52, inner: 34, centre: 60 };

export const phaseText = (texts, record) => {
  const text = texts.phase[record.phase]?.(record) ?? '';
  const extra = texts.errors[record.error];
  return extra ? `${text} ${extra}` : text;
};
const popcount = (n) => { let c = 0; for (let v = n >>> 0; v; v &= v - 1) c += 1; return c; };

// The machinery both procedures share: the record shown, the command job with its session rule,
// and the watch loop that reads in the background while the procedure runs.
function createProcedure({ window: win, io, timers, report, slot, watch, watching, sessionStep, texts, show, offline,
  supported, commandState }) {
  const setT = timers?.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers?.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  const state = { device: null, caps: {}, mode: 0, epoch: 0, record: null, running: false, commanded: false, timer: null, ticks: 0, note: null,
    lostRunning: false };

  const connected = () => Boolean(state.device) && win.selectedDevice === state.device;
  const currentFor = (device, epoch) => () => state.device === device && state.epoch === epoch && win.selectedDevice === device;

  function stopWatch() { if (state.timer !== null) clearT(state.timer); state.timer = null; }

  function setRecord(record) {
    state.record = record;
    state.note = null;
    show();
    scheduleWatch();
  }

  function scheduleWatch() {
    stopWatch();
    if (!connected() || !state.record || !watching(state.record.phase)) return;
    const device = state.device;
    const current = currentFor(device, state.epoch);
    state.timer = setT(async () => {
      state.timer = null;
      if (!current()) return;
      state.ticks += 1;
      if (hiddenFrom(win, show.card) && state.ticks % watch.hiddenEvery !== 0) { scheduleWatch(); return; }
      let record;
      try {
        record = await io.passive(device, (d) => io.readPassive(d, report), { key: watch.key, isCurrent: current });
      } catch (error) {
        if (!current()) return;
        state.note = texts.watchFailed(errorText(error));
        show();
        return;
      }
      if (!current()) return;
      if (record) setRecord(record); else scheduleWatch();
    }, watch.intervalMs);
  }

  function command(cmd) {
    const device = state.device;
    const shown = state.record;
    if (!connected() || !shown) return Promise.resolve(false);
    const current = currentFor(device, state.epoch);
    state.running = true;
    state.commanded = true;
    commandState();
    return io.interactive(device, async (d) => {
      const now = await io.read(d, report);
      if (!current()) return undefined;
      if (now.session !== shown.session || now.phase !== shown.phase) { setRecord(now); throw new PanelError(texts.changed); }
      const token = io.token();
      await io.write(d, report, { command: cmd, token, session: now.session });
      const back = await io.read(d, report);
      if (!current()) return undefined;
      const session = (now.session + sessionStep(cmd)) >>> 0;
      setRecord(back);
      if (back.token !== token || back.session !== session) throw new PanelError(texts.refused);
      return undefined;
    }, current).then(() => true, (error) => {
      if (!current()) return false;
      state.note = errorText(error);
      show();
      return false;
    }).finally(() => { state.running = false; commandState(); if (current()) show(); });
  }

  async function connect(ctx) {
    stopWatch();
    state.device = ctx.device;
    state.caps = ctx.caps ?? {};
    state.mode = ctx.facts?.usbMode ?? 0;
    state.record = null;
    state.commanded = false;
    state.note = null;
    state.lostRunning = false;
    if (!supported(state)) { show(); return; }
    const record = await show.firstRead(() => ctx.io.receiveFeatureReport(report).then((v) => io.decode(v, report)));
    if (!ctx.isCurrent() || !record) { show(); return; }
    setRecord(record);
  }

  function reset() {
    const running = offline(state);
    stopWatch();
    state.epoch += 1;
    Object.assign(state, { device: null, caps: {}, mode: 0, record: null, running: false, commanded: false, ticks: 0, note: null,
      lostRunning: running });
    show();
    commandState();
  }

  joinConnectionPanel(slot, { connect, reset }, win);
  return { state, command, connect, reset, connected, scheduleWatch };
}

function sectorRing(doc, id) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = doc.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 120 120');
  svg.setAttribute('class', 'calibration-ring');
  svg.id = id;
  const sectors = [];
  const point = (r, a) => `${(RING.centre + r * Math.cos(a)).toFixed(2)} ${(RING.centre + r * Math.sin(a)).toFixed(2)}`;
  for (let n = 0; n < SECTORS; n++) {
    const a0 = (2 * Math.PI * n) / SECTORS - Math.PI / 2;
    const a1 = (2 * Math.PI * (n + 1)) / SECTORS - Math.PI / 2;
    const path = doc.createElementNS(ns, 'path');
    path.setAttribute('d', `M ${point(RING.outer, a0)} A ${RING.outer} ${RING.outer} 0 0 1 ${point(RING.outer, a1)} `
      + `L ${point(RING.inner, a1)} A ${RING.inner} ${RING.inner} 0 0 0 ${point(RING.inner, a0)} Z`);
    path.setAttribute('data-sector', String(n));
    svg.append(path);
    sectors.push(path);
  }
  const count = doc.createElementNS(ns, 'text');
  count.setAttribute('x', '60'); count.setAttribute('y', '64'); count.setAttribute('text-anchor', 'middle');
  svg.append(count);
  return { svg, sectors, count };
}

// Options: window, timers, random, root (the card); `onValidChange(valid)` tells the dead-zone panel.
export function createStickCalibration({ window: win = globalThis, timers, random, root, onValidChange = () => {}, onCommandState = () => {} } = {}) {
  const doc = win.document;
  const io = createPanelIo({ window: win, timers, random });
  const card = root ?? cardFor(doc, 'calibrationTitle', '摇杆校准');
  const T = STICK_TEXTS;
  const button = (id, text) => element(doc, 'button', { id, type: 'button', text, dataset: { busyLock: '' } });
  const ui = {
    badge: element(doc, 'span', { id: 'calibrationBadge', className: 'badge' }),
    line: element(doc, 'p', { id: 'calibrationState', className: 'note', attrs: { role: 'status' } }),
    begin: button('calibrationBegin', '开始校准'),
    finish: button('calibrationFinish', '完成采样'),
    save: button('calibrationSave', '保存并作为默认'),
    cancel: button('calibrationCancel', '取消'),
    center: element(doc, 'progress', { id: 'calibrationCenter', max: 100, value: 0 }),
    centerText: element(doc, 'span', { id: 'calibrationCenterText' }),
    left: element(doc, 'progress', { id: 'calibrationLeft', max: 32, value: 0 }),
    leftText: element(doc, 'span', { id: 'calibrationLeftText' }),
    right: element(doc, 'progress', { id: 'calibrationRight', max: 32, value: 0 }),
    rightText: element(doc, 'span', { id: 'calibrationRightText' }),
    leftRing: sectorRing(doc, 'calibrationLeftRing'),
    rightRing: sectorRing(doc, 'calibrationRightRing'),
  };
  card.append(element(doc, 'div', { className: 'calibration-panel' }, [
    ui.badge, ui.line,
    element(doc, 'label', {}, ['中心 ', ui.center, ui.centerText]),
    element(doc, 'label', {}, ['左摇杆 ', ui.left, ui.leftText]),
    element(doc, 'label', {}, ['右摇杆 ', ui.right, ui.rightText]),
    element(doc, 'div', { className: 'calibration-rings' }, [ui.leftRing.svg, ui.rightRing.svg]),
    element(doc, 'div', { className: 'actions' }, [ui.begin, ui.finish, ui.save, ui.cancel])]));

  let lastValid = null;
  const active = (phase) => phase >= 1 && phase <= 4;
  const show = () => {
    const s = proc.state;
    const r = s.record;
    const busyNow = win.configBusy === true;
    const enable = (el, on) => { el.disabled = !on || busyNow || s.running || !proc.connected(); };
    if (!proc.connected()) {
      const supported = false;
      ui.badge.textContent = T.badgeOffline;
      ui.line.textContent = s.lostRunning ? T.offlineRunning : T.offline;
      for (const b of [ui.begin, ui.finish, ui.save, ui.cancel]) enable(b, supported);
      fillRings(null);
      return;
    }
    if (!s.caps.stickCalibration) {
      ui.badge.textContent = T.badgeOld;
      ui.line.textContent = T.unsupported;
      for (const b of [ui.begin, ui.finish, ui.save, ui.cancel]) enable(b, false);
      fillRings(null);
      return;
    }
    if (!r) { ui.line.textContent = s.note ?? ''; return; }
    ui.badge.textContent = active(r.phase) ? T.badgeRunning : r.valid ? T.badgeValid : T.badgeInvalid;
    ui.line.textContent = s.note ?? phaseText(T, r);
    enable(ui.begin, !active(r.phase));
    enable(ui.finish, r.phase === 2);
    enable(ui.save, r.phase === 3);
    enable(ui.cancel, [1, 2, 3, 6].includes(r.phase));
    fillRings(r);
    const valid = Boolean(r.valid);
    if (valid !== lastValid) { lastValid = valid; onValidChange(valid); }
  };
  show.card = card;
  show.firstRead = (read) => read();

  function fillRings(r) {
    ui.center.value = r?.center ?? 0;
    ui.centerText.textContent = `${r?.center ?? 0}%`;
    ui.left.value = r?.left ?? 0;
    ui.leftText.textContent = `${r?.left ?? 0} / 32`;
    ui.right.value = r?.right ?? 0;
    ui.rightText.textContent = `${r?.right ?? 0} / 32`;
    for (const [ring, mask] of [[ui.leftRing, r?.leftMask ?? 0], [ui.rightRing, r?.rightMask ?? 0]]) {
      ring.sectors.forEach((p, n) => p.setAttribute('class', (mask >>> n) & 1 ? 'lit' : ''));
      ring.count.textContent = `${popcount(mask)}/32`;
    }
  }

  const proc = createProcedure({
    window: win, io, timers, report: 12, slot: 'calibration', watch: STICK_WATCH, watching: active,
    sessionStep: (cmd) => (cmd === STICK_COMMAND.begin || cmd === STICK_COMMAND.cancel ? 1 : 0),
    texts: T, show, supported: (s) => Boolean(s.caps.stickCalibration),
    offline: (s) => Boolean(s.record && active(s.record.phase)),
    commandState: () => onCommandState(),
  });
  ui.begin.addEventListener('click', () => { proc.command(STICK_COMMAND.begin); });
  ui.finish.addEventListener('click', () => { proc.command(STICK_COMMAND.finish); });
  ui.save.addEventListener('click', () => { proc.command(STICK_COMMAND.save); });
  ui.cancel.addEventListener('click', () => { proc.command(STICK_COMMAND.cancel); });
  win.addEventListener?.('tovren-config-idle', () => show());
  show();

  return {
    begin: () => proc.command(STICK_COMMAND.begin),
    finish: () => proc.command(STICK_COMMAND.finish),
    save: () => proc.command(STICK_COMMAND.save),
    cancel: () => proc.command(STICK_COMMAND.cancel),
    active: () => proc.connected() && Boolean(proc.state.record) && active(proc.state.record.phase),
    failedShowing: () => proc.connected() && proc.state.record?.phase === 6 && !hiddenFrom(win, card),
    commandRunning: () => proc.state.running,
    valid: () => Boolean(proc.connected() && proc.state.record?.valid),
    record: () => proc.state.record,
    elements: ui,
  };
}

export function createGyroCalibration({ window: win = globalThis, timers, random, root, onCommandState = () => {} } = {}) {
  const doc = win.document;
  const io = createPanelIo({ window: win, timers, random });
  const card = root ?? cardFor(doc, 'gyroTitle', '陀螺仪校准');
  const T = GYRO_TEXTS;
  const button = (id, text) => element(doc, 'button', { id, type: 'button', text, dataset: { busyLock: '' } });
  const ui = {
    badge: element(doc, 'span', { id: 'gyroBadge', className: 'badge' }),
    line: element(doc, 'p', { id: 'gyroState', className: 'note', attrs: { role: 'status' } }),
    begin: button('gyroBegin', '开始校准'),
    cancel: button('gyroCancel', '取消'),
    progress: element(doc, 'progress', { id: 'gyroProgress', max: 100, value: 0 }),
    progressText: element(doc, 'span', { id: 'gyroProgressText' }),
  };
  const progressBox = element(doc, 'div', { className: 'gyro-progress', hidden: true }, [ui.progress, ui.progressText]);
  card.append(element(doc, 'div', { className: 'gyro-panel' }, [ui.badge, ui.line, progressBox,
    element(doc, 'div', { className: 'actions' }, [ui.begin, ui.cancel])]));

  const watching = (phase) => phase === 1 || phase === 4;
  let firstReadFailed = false;
  const show = () => {
    const s = proc.state;
    const r = s.record;
    const busyNow = win.configBusy === true;
    const enable = (el, on) => { el.disabled = !on || busyNow || s.running || !proc.connected(); };
    card.hidden = proc.connected() && s.mode === MODE_XBOX;
    progressBox.hidden = !(r && proc.connected() && watching(r.phase));
    if (!proc.connected()) {
      ui.badge.textContent = T.badgeOffline;
      ui.line.textContent = s.lostRunning ? T.offlineRunning : T.offline;
      enable(ui.begin, false); enable(ui.cancel, false);
      return;
    }
    if (!s.caps.gyroCalibration) {
      ui.badge.textContent = T.badgeOld;
      ui.line.textContent = T.unsupported;
      enable(ui.begin, false); enable(ui.cancel, false);
      return;
    }
    if (!r) {
      ui.badge.textContent = '';
      ui.line.textContent = s.note ?? (firstReadFailed ? T.firstReadFailed : '');
      enable(ui.begin, false); enable(ui.cancel, false);
      return;
    }
    ui.badge.textContent = T.badges[r.phase] ?? '';
    ui.line.textContent = s.note ?? phaseText(T, r);
    ui.progress.value = r.progress;
    ui.progressText.textContent = `${r.progress}%`;
    enable(ui.begin, !watching(r.phase));
    enable(ui.cancel, r.phase === 1);
  };
  show.card = card;
  // A first read that fails leaves the connection standing: the panel says so and stays idle.
  show.firstRead = async (read) => {
    firstReadFailed = false;
    try { return await read(); } catch { firstReadFailed = true; return null; }
  };

  const proc = createProcedure({
    window: win, io, timers, report: 26, slot: 'gyro', watch: GYRO_WATCH, watching,
    sessionStep: () => 1, texts: T, show,
    supported: (s) => Boolean(s.caps.gyroCalibration) && s.mode !== MODE_XBOX,
    offline: (s) => Boolean(s.commanded || (s.record && watching(s.record.phase))),
    commandState: () => onCommandState(),
  });
  ui.begin.addEventListener('click', () => { proc.command(GYRO_COMMAND.begin); });
  ui.cancel.addEventListener('click', () => { proc.command(GYRO_COMMAND.cancel); });
  win.addEventListener?.('tovren-config-idle', () => show());
  show();

  return {
    begin: () => proc.command(GYRO_COMMAND.begin),
    cancel: () => proc.command(GYRO_COMMAND.cancel),
    commandRunning: () => proc.state.running,
    record: () => proc.state.record,
    elements: ui,
  };
}

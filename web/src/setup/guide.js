// The first-run setup guide: one modal dialog (markup from onboarding.html beside the script) that
// leads through connecting or flashing the receiver, binding the controller to the PC and
// optionally the QKV console, stick calibration, and ends with setup_finish. It talks to the
// receiver only through the guide's commands (`call`): the native ones in the desktop host, the
// browser twin elsewhere. Page global `tovrenSetup` {open(), phase, calibrating}.
import { errorText } from '../host/error-text.js';
import * as R from './guide-reports.js';
import { setData, setProp, setText } from '../kit/dom-writes.js';

export const POLL_MS = 1000;
export const WRITE_EXPIRY_MS = 2500;
export const FRESH_MS = 4000;
export const BINDING_READS = 30;
export const BINDING_READ_MS = 150;
const SESSION_ENDED = '接收器界面会话已结束';

export const TEXTS = Object.freeze({
  storage: '本地存储不可用，本次可继续，进度不会保留。',
  pollFailed: (e) => `检测暂不可用：${e}。正在重试…`,
  failed: (e) => `未完成：${e}`,
  busy: '设备正忙，请稍后再试',
  noFirmwarePanel: '当前页面没有烧录面板',
  noGuideFirmware: '尚未检测到支持引导的固件',
  bindingNotReady: '请等待接收器和绑定状态就绪',
  receiverChanged: '接收器已变化，请重新确认',
  bindingChanged: '绑定状态已变化，请重新确认',
  notAcknowledged: '未收到本次绑定请求的确认，请重新读取',
  unconfirmed: '操作结果未确认，请核对绑定状态后再操作',
  pcFirst: '请先确认 PC 连接正常',
  pcOnly: '请先确认手柄已连接 PC 并结束配对扫描',
  stale: '连接状态已过期，请等待重新检测',
  calibrationUnread: '请等待读取当前校准状态',
  calibrationChanged: '校准流程已改变，请确认当前状态',
  calibrationPhase: '当前校准阶段不允许此操作',
  calibrationRefused: '接收器未接受校准操作',
  calibrationMissing: '请先完成摇杆校准并保存',
  recordUnconfirmed: '校准记录未确认，请完成校准',
  receiverGone: '原接收器已断开',
  finishStorage: '本地完成记录未保存，下次可能重新显示引导。',
  pairingStarted: '已开启配对模式（蓝灯呼吸），请长按手柄顶部 SYNC…',
  pairingCancelled: '已发送取消配对请求…',
  unbindVoid: '设备或绑定状态已变化，请重新确认。',
  closeRefused: '操作进行中，暂不能关闭引导',
  copied: '诊断信息已复制',
  copyFailed: '复制失败，请手动选择文本复制',
  exported: (path) => `日志已导出：${path}`,
});

const PHASE_TEXTS = Object.freeze({
  flash: ['连接接收器', '将接收器插入电脑的 USB 数据口。已安装支持引导的固件时会自动继续；尚未安装固件时请打开烧录面板。'],
  reboot: ['重新插拔接收器', '固件已写入并校验。请拔掉串口线，给接收器断电后重新插入 USB 数据口，检测到新固件后自动继续。'],
  pair: ['绑定 PC', '点击“开始配对”，再长按手柄顶部 SYNC，直到手柄连接到本机接收器。'],
  choice: ['是否同时绑定 QKV', 'PC 已连接。可以继续把手柄同时绑定到 QKV（双主机），也可以只在 PC 使用。'],
  qkv: ['绑定 QKV', '先在 QKV 上配对手柄并让 QKV 休眠或关机，再点击“开始配对”并长按 SYNC，接收器会合并为双主机。'],
  calibration: ['摇杆校准', '按提示完成两根摇杆的中心与外圈采样，保存后继续。'],
  finish: ['开始使用', '设置已就绪。点击“完成设置”后进入控制台。'],
});
const UNSUPPORTED_TEXT = '当前接收器固件不支持使用引导，请返回烧录固件。';

const FLAG_NAMES = Object.freeze(['pc', 'qkv', 'pairing', 'paused', 'dual', 'busy', 'ready', 'reset']);

export function createSetupGuide({
  window: win = globalThis, call, host = false, markupUrl = './onboarding.html', fetchText,
  hostProtocol = () => win.tovrenHostProtocol, storage = () => win.tovrenStorage, timers = {},
  random = Math.random, now = () => Date.now(), browserDevice = () => null,
}) {
  const doc = win.document;
  const setT = timers.setTimeout ?? win.setTimeout.bind(win);
  const clearT = timers.clearTimeout ?? win.clearTimeout.bind(win);
  const sleep = (ms) => new Promise((resolve) => setT(resolve, ms));
  const load = fetchText ?? (async (url) => {
    const response = await win.fetch(url, { cache: 'no-store' });
    if (!response.ok) throw new Error(`${url}: ${response.status}`);
    return response.text();
  });

  let state = R.defaultState();
  let isOpen = false;
  let mounting = null;
  let pollTimer = null;
  let polling = false;
  let action = false;
  let finishing = false;
  let calStep = false;
  let message = '';
  let pollError = '';
  let storageWarned = false;
  // Per receiver; forgotten when it goes away or another one appears.
  let receiver = null;
  let session = null;
  let status = null;
  let statusAt = -Infinity;
  let binding = null;
  let liveness = null;
  let live = false;
  let calibration = null;
  let pendingSave = null;
  // A save confirmed in this run: {id, generation, record}.
  let remembered = null;
  let sequence = Math.floor(random() * 256) & 0xff;
  let recoveryOpen = false;
  let unbindArmed = null;
  let recoveryLine = '';

  const el = (id) => doc.getElementById(id);
  const protocol = () => {
    const p = hostProtocol();
    if (!p) throw new Error(R.TEXTS.statusInvalid);
    return p;
  };

  // ---- stored state ----
  function warnStorage() {
    if (storageWarned) return;
    storageWarned = true;
    message = TEXTS.storage;
  }
  function save() {
    try {
      storage().setItem(R.STATE_KEY, JSON.stringify(state));
    } catch {
      warnStorage();
    }
  }
  function restore() {
    try {
      state = R.readSetupState(storage().getItem(R.STATE_KEY));
    } catch {
      state = R.defaultState();
      warnStorage();
    }
  }
  function setState(next) {
    if (next === state) return;
    state = next;
    save();
  }
  function storedRecord() {
    try {
      const raw = storage().getItem(R.CALIBRATION_KEY);
      return typeof raw === 'string' ? R.parseCalibrationRecord(raw) : null;
    } catch {
      return null;
    }
  }
  function writeRecord(cal) {
    const record = R.calibrationRecord(cal, new Date(now()).toISOString());
    remembered = { id: receiver?.id, generation: cal.generation, record };
    try {
      storage().setItem(R.CALIBRATION_KEY, JSON.stringify(record));
    } catch {
      warnStorage();
    }
  }
  function adoptable(cal = calibration) {
    if (!cal) return false;
    const mine = remembered && remembered.id === receiver?.id && remembered.generation === cal.generation ? remembered.record : null;
    return R.canAdopt(storedRecord(), cal) || R.canAdopt(mine, cal);
  }

  // ---- receiver access ----
  const linked = () => R.isLinked(status, state.mode, live);
  const fresh = () => now() - statusAt <= FRESH_MS;
  const configBusy = () => host && win.configBusy === true;
  const firmwareOpen = () => Boolean(el('firmwareDialog')?.open);

  async function read(report) {
    return call('hid_read', { id: receiver.id, report });
  }
  async function sessionToken(id) {
    if (!host) return undefined;
    if (session?.id === id) return session.token;
    const token = await call('hid_ui_session', { id, active: true });
    session = { id, token };
    return token;
  }
  function releaseSession() {
    const held = session;
    session = null;
    if (held && host) Promise.resolve(call('hid_ui_session', { id: held.id, active: false, token: held.token })).catch(() => {});
  }
  // A write under the guide's interface session; a session that ended meanwhile is taken anew once.
  async function write(report, data) {
    const id = receiver.id;
    for (let attempt = 0; ; attempt += 1) {
      const token = await sessionToken(id);
      const args = { id, report, data, expiresAt: now() + WRITE_EXPIRY_MS };
      if (token !== undefined) args.sessionToken = token;
      try {
        await call('hid_write', args);
        return;
      } catch (error) {
        if (attempt > 0 || !errorText(error).includes(SESSION_ENDED)) throw error;
        session = null;
      }
    }
  }
  function forgetReceiver() {
    releaseSession();
    receiver = null;
    status = null;
    statusAt = -Infinity;
    binding = null;
    liveness = null;
    live = false;
    calibration = null;
    pendingSave = null;
    unbindArmed = null;
  }

  // ---- polling ----
  async function poll() {
    if (!isOpen || polling || action || finishing || calStep || firmwareOpen() || configBusy() || win.tovrenRecoveryActive) return;
    polling = true;
    try {
      const info = await call('hid_status', {});
      if (!info) {
        if (receiver) forgetReceiver();
        const next = { ...state };
        if (next.phase === 'finish') next.phase = 'calibration';
        if (next.phase === 'reboot' || next.phase === 'qkv') next.sawUnplug = true;
        if (next.phase !== state.phase || next.sawUnplug !== state.sawUnplug) setState(next);
        pollError = '';
        return;
      }
      if (receiver && receiver.id !== info.id) {
        forgetReceiver();
        if (state.phase === 'finish') setState({ ...state, phase: 'calibration' });
      }
      receiver = { id: info.id };
      status = R.decodeSetupStatus(await read(1));
      statusAt = now();
      if (state.phase === 'flash') {
        if (status.version && R.isHealthy(status) && !el('setupFlashDetails')?.open && !recoveryOpen) skipFlash();
      } else {
        setState(R.applyTransitions(state, status));
      }
      if ((['pair', 'choice', 'qkv'].includes(state.phase) || recoveryOpen) && status.supported) {
        binding = protocol().decode(await read(44));
      }
      if (state.phase === 'calibration' || state.phase === 'finish') await pollCalibration();
      pollError = '';
    } catch (error) {
      pollError = TEXTS.pollFailed(errorText(error));
    } finally {
      polling = false;
      render();
    }
  }

  async function pollCalibration() {
    const current = R.decodeLiveness(await read(13));
    live = R.isLive(liveness, current);
    liveness = current;
    calibration = R.decodeCalibration(await read(12));
    if (pendingSave && calibration.phase === 5 && calibration.valid && calibration.token === pendingSave.token
      && calibration.session === pendingSave.session && calibration.generation !== pendingSave.generation) {
      pendingSave = null;
      writeRecord(calibration);
    }
    if (state.phase === 'finish' && (!calibration.valid || !adoptable())) setState({ ...state, phase: 'calibration' });
    const mine = remembered && remembered.id === receiver.id && remembered.generation === calibration.generation;
    if (state.phase === 'calibration' && mine && R.canAdopt(remembered.record, calibration) && linked()) {
      setState({ ...state, phase: 'finish' });
    }
  }

  function skipFlash() {
    setState(R.applyTransitions({ ...state, phase: 'pair' }, status));
  }

  function schedule() {
    clearT(pollTimer);
    if (!isOpen) return;
    pollTimer = setT(async () => {
      await poll();
      schedule();
    }, POLL_MS);
  }

  // ---- actions ----
  function failed(error) {
    const text = errorText(error);
    message = TEXTS.failed(text);
    win.tovrenDiagnostics?.record?.('error', 'setup.guide.failed', { stage: state.phase, error: text });
  }

  async function run(work) {
    if (action || finishing || calStep) return;
    action = true;
    render();
    try {
      const text = await work();
      message = typeof text === 'string' ? text : '';
    } catch (error) {
      failed(error);
    } finally {
      action = false;
      render();
      void poll();
    }
  }

  async function openFirmware() {
    for (let i = 0; i < 40 && configBusy(); i += 1) await sleep(25);
    if (configBusy()) throw new Error(TEXTS.busy);
    const opener = el('firmwareOpen');
    if (!opener) throw new Error(TEXTS.noFirmwarePanel);
    opener.click();
    for (let i = 0; i < 50; i += 1) {
      const use = el('bundledFirmwareUse');
      if (use && !use.disabled) {
        use.click();
        break;
      }
      await sleep(100);
    }
    return '';
  }

  const online = () => R.isHealthy(status) && status.flags.pc && status.flags.ready && !status.flags.pairing;

  async function bindingAction(action, { confirmed = null } = {}) {
    const P = protocol();
    if (!receiver || !binding || P.commandActive(binding)) throw new Error(TEXTS.bindingNotReady);
    const info = await call('hid_status', {});
    if (!info || info.id !== receiver.id) throw new Error(TEXTS.receiverChanged);
    const generation = binding.generation;
    const s = R.decodeSetupStatus(await read(1));
    const now44 = P.decode(await read(44));
    const snapshotHolds = !confirmed || confirmed.fingerprint === P.fingerprint(now44);
    if (!R.isHealthy(s) || now44.generation !== generation || !snapshotHolds) throw new Error(TEXTS.bindingChanged);
    status = s;
    statusAt = now();
    binding = now44;
    sequence = (sequence + 1) & 0xff;
    const command = { action, token: sequence, generation };
    await write(44, Array.from(P.encode(action, sequence, generation, confirmed !== null)));
    let acked = false;
    for (let i = 0; i < BINDING_READS; i += 1) {
      await sleep(BINDING_READ_MS);
      const record = P.decode(await read(44));
      binding = record;
      const step = R.bindingReading(record, command);
      acked = acked || step.acked;
      if (step.error) throw new Error(step.error);
      if (step.done) return bindingDone(action, record);
    }
    throw new Error(acked ? TEXTS.unconfirmed : TEXTS.notAcknowledged);
  }

  function bindingDone(action, record) {
    if (action === R.BINDING_ACTIONS.start) return TEXTS.pairingStarted;
    if (action === R.BINDING_ACTIONS.cancel) return TEXTS.pairingCancelled;
    if (action === R.BINDING_ACTIONS.unbindPc || action === R.BINDING_ACTIONS.unbindAll) {
      setState({ ...R.defaultState(), phase: 'pair' });
      return protocol().describeResult?.(record.result) || '';
    }
    return protocol().describeState?.(record)?.detail ?? '';
  }

  function scanning() {
    return Boolean(status?.flags?.pairing || binding?.flags?.pairing);
  }

  function requireLinkedFresh() {
    if (!linked() || !fresh()) throw new Error(TEXTS.stale);
  }

  async function calibrationOp(op) {
    requireLinkedFresh();
    if (!calibration || !receiver) throw new Error(TEXTS.calibrationUnread);
    calStep = true;
    render();
    try {
      const current = R.decodeCalibration(await read(12));
      if (current.session !== calibration.session) {
        calibration = current;
        throw new Error(TEXTS.calibrationChanged);
      }
      if (!R.calibrationOpAllowed(op, current.phase)) throw new Error(TEXTS.calibrationPhase);
      const token = 1 + (Math.floor(random() * 255) % 255);
      await write(12, R.encodeCalibrationCommand(op, token, current.session));
      const session = R.expectedSession(op, current.session);
      const after = R.decodeCalibration(await read(12));
      calibration = after;
      if (after.token !== token || after.session !== session) throw new Error(TEXTS.calibrationRefused);
      if (op === R.CALIBRATION_OPS.save) pendingSave = { token, session, generation: current.generation };
      return '';
    } finally {
      calStep = false;
    }
  }

  async function adopt() {
    requireLinkedFresh();
    const current = R.decodeCalibration(await read(12));
    calibration = current;
    if (!current.valid || (current.phase !== 0 && current.phase !== 5)) throw new Error(TEXTS.calibrationMissing);
    writeRecord(current);
    setState({ ...state, phase: 'finish' });
    return '';
  }

  async function finish() {
    if (finishing) return;
    finishing = true;
    render();
    try {
      requireLinkedFresh();
      const current = R.decodeCalibration(await read(12));
      calibration = current;
      if (!adoptable(current)) {
        setState({ ...state, phase: 'calibration' });
        throw new Error(TEXTS.recordUnconfirmed);
      }
      try { await win.tovrenUserData?.flush?.(); } catch { /* the completion record does not depend on it */ }
      const info = await call('hid_status', {});
      if (!info || info.id !== receiver?.id) throw new Error(TEXTS.receiverGone);
      const enabled = host && el('setupAutostart')?.checked === true;
      const answer = await call('setup_finish', { enabled, dual: state.mode === 'dual' });
      const storageWarning = answer?.storageWarning ? TEXTS.finishStorage : '';
      try { storage().removeItem(R.STATE_KEY); } catch { /* nothing left to resume from anyway */ }
      const id = receiver.id;
      message = storageWarning;
      win.tovrenDiagnostics?.record?.('info', 'setup.guide.finished', { mode: state.mode });
      close(true);
      win.location.hash = '#controls';
      win.dispatchEvent(new win.CustomEvent('tovren-guide-finished', {
        detail: { id, device: host ? null : browserDevice(), storageWarning },
      }));
    } catch (error) {
      failed(error);
    } finally {
      finishing = false;
      render();
    }
  }

  function primary() {
    if (status && !status.supported && state.phase !== 'flash') {
      return run(async () => { setState(R.defaultState()); return ''; });
    }
    switch (state.phase) {
      case 'flash': return run(openFirmware);
      case 'pair':
      case 'qkv': return run(() => bindingAction(scanning() ? R.BINDING_ACTIONS.cancel : R.BINDING_ACTIONS.start));
      case 'choice': return run(async () => {
        if (!online()) throw new Error(TEXTS.pcFirst);
        if (status.flags.qkv && status.flags.dual) setState({ ...state, mode: 'dual', phase: 'calibration' });
        else setState({ ...state, phase: 'qkv' });
        return '';
      });
      case 'calibration': return run(() => calibrationOp(primaryCalibrationOp()));
      case 'finish': return finish();
      default: return undefined;
    }
  }

  function secondary() {
    switch (state.phase) {
      case 'flash': return run(async () => {
        if (!R.isHealthy(status)) throw new Error(TEXTS.noGuideFirmware);
        skipFlash();
        return '';
      });
      case 'choice':
      case 'qkv':
        if (state.phase === 'qkv' && status?.flags?.paused) return run(() => bindingAction(R.BINDING_ACTIONS.resume));
        return run(async () => {
          if (!['choice', 'qkv'].includes(state.phase) || !online()) throw new Error(TEXTS.pcOnly);
          setState({ ...state, mode: 'pc', phase: 'calibration' });
          return '';
        });
      case 'calibration': return run(adopt);
      default: return undefined;
    }
  }

  function primaryCalibrationOp() {
    if (calibration?.phase === 2) return R.CALIBRATION_OPS.finishSampling;
    if (calibration?.phase === 3) return R.CALIBRATION_OPS.save;
    return R.CALIBRATION_OPS.start;
  }

  // ---- recovery panel ----
  function summary() {
    const flags = status?.flags ? FLAG_NAMES.filter((n) => status.flags[n]).join(' ') || '无' : '未读取';
    const lastError = [...(win.tovrenDiagnostics?.recent?.() ?? [])].reverse().find((e) => e?.level === 'error');
    const lines = [
      `宿主：${host ? '桌面版' : '网页版'}`,
      `阶段：${state.phase}`,
      `模式：${state.mode}`,
      `接收器：${receiver ? `#${receiver.id}` : '未连接'}${status ? ` · 固件 ${status.version || '未知'}` : ''}`,
      `状态标志：${flags}${status?.supported ? ` · 结果 ${status.result} · 清理 ${status.cleanup}` : ''}`,
      `绑定：${binding ? `代次 ${binding.generation} · 命令 ${binding.cmdState} · 结果 ${binding.result}` : '未读取'}`,
      `校准：${calibration ? `阶段 ${calibration.phase} · ${calibration.valid ? '有效' : '无效'} · 会话 ${calibration.session} · 代次 ${calibration.generation}` : '未读取'}`,
      `最近错误：${lastError ? `${lastError.event ?? ''} ${lastError.data?.error ?? lastError.data?.reason ?? ''}`.trim() : '无'}`,
    ];
    return lines.join('\n');
  }

  function openRecovery() {
    recoveryOpen = true;
    unbindArmed = null;
    recoveryLine = '';
    const panel = el('setupRecovery');
    if (panel && !panel.open) {
      if (typeof panel.showModal === 'function') panel.showModal(); else panel.setAttribute('open', '');
    }
    render();
    void poll();
  }
  function closeRecovery() {
    recoveryOpen = false;
    unbindArmed = null;
    const panel = el('setupRecovery');
    if (panel?.open) {
      if (typeof panel.close === 'function') panel.close(); else panel.removeAttribute('open');
    }
    render();
  }
  function armUnbind(action) {
    if (!host) return;
    unbindArmed = receiver && binding ? { action, id: receiver.id, session: session?.token, generation: binding.generation, fingerprint: protocol().fingerprint(binding) } : null;
    recoveryLine = unbindArmed ? '' : TEXTS.bindingNotReady;
    render();
  }
  async function confirmUnbind() {
    const armed = unbindArmed;
    unbindArmed = null;
    if (!armed) return;
    const same = receiver && binding && armed.id === receiver.id && armed.session === session?.token
      && armed.generation === binding.generation && armed.fingerprint === protocol().fingerprint(binding);
    if (!same) {
      recoveryLine = TEXTS.unbindVoid;
      render();
      return;
    }
    await run(() => bindingAction(armed.action, { confirmed: armed }));
    recoveryLine = message;
    render();
  }

  // ---- open and close ----
  async function mount() {
    if (!mounting) {
      mounting = (async () => {
        if (!el('setupDialog')) {
          const text = await load(markupUrl);
          const parsed = new win.DOMParser().parseFromString(text, 'text/html');
          for (const id of ['setupDialog', 'setupRecovery']) {
            const node = parsed.getElementById(id);
            if (node) doc.body.appendChild(doc.importNode(node, true));
          }
          if (!doc.querySelector('link[data-setup-style]')) {
            const link = doc.createElement('link');
            link.rel = 'stylesheet';
            link.href = new URL('./onboarding.css', new URL(markupUrl, doc.baseURI)).href;
            link.dataset.setupStyle = '';
            doc.head.appendChild(link);
          }
        }
        wire();
      })();
      mounting.catch(() => { mounting = null; });
    }
    return mounting;
  }

  function wire() {
    const on = (id, fn) => el(id)?.addEventListener('click', () => { void fn(); });
    on('setupNext', primary);
    on('setupSecondary', secondary);
    on('setupCalibrationCancel', () => run(() => calibrationOp(R.CALIBRATION_OPS.cancel)));
    on('setupPause', () => requestClose());
    on('setupRestart', () => openGuide({ restart: true }));
    on('setupRecoveryOpen', openRecovery);
    on('setupRecoveryClose', closeRecovery);
    on('setupRecoveryRestart', () => { closeRecovery(); return openGuide({ restart: true }); });
    on('setupRecoveryCopy', async () => {
      try {
        await win.navigator.clipboard.writeText(summary());
        recoveryLine = TEXTS.copied;
      } catch {
        recoveryLine = TEXTS.copyFailed;
      }
      render();
    });
    on('setupRecoveryExport', async () => {
      try {
        const path = await call('diagnostics_export', {});
        recoveryLine = path ? TEXTS.exported(path) : '';
      } catch (error) {
        recoveryLine = TEXTS.failed(errorText(error));
      }
      render();
    });
    on('setupUnbindPc', () => armUnbind(R.BINDING_ACTIONS.unbindPc));
    on('setupUnbindAll', () => armUnbind(R.BINDING_ACTIONS.unbindAll));
    on('setupUnbindConfirm', confirmUnbind);
    // Escape asks to close like the pause button does.
    el('setupDialog')?.addEventListener('cancel', (event) => {
      event.preventDefault();
      requestClose();
    });
  }

  function closeRefused() {
    return action || finishing || calStep || Boolean(status?.flags?.busy);
  }

  function requestClose() {
    if (closeRefused()) {
      message = TEXTS.closeRefused;
      render();
      return false;
    }
    close(false);
    return true;
  }

  function close(done) {
    isOpen = false;
    clearT(pollTimer);
    pollTimer = null;
    releaseSession();
    if (recoveryOpen) closeRecovery();
    const dialog = el('setupDialog');
    if (dialog?.open) {
      if (typeof dialog.close === 'function') dialog.close(); else dialog.removeAttribute('open');
    }
    if (done) state = R.defaultState();
    render();
  }

  async function openGuide({ restart = false } = {}) {
    await mount();
    if (restart) {
      state = R.defaultState();
      save();
      message = '';
    } else if (!isOpen) {
      restore();
    }
    if (!isOpen && host) {
      try {
        const on = await call('autostart_status', {});
        const box = el('setupAutostart');
        if (box) box.checked = on === true;
      } catch { /* the box stays as it is */ }
    }
    const dialog = el('setupDialog');
    if (dialog && !dialog.open) {
      if (typeof dialog.showModal === 'function') dialog.showModal(); else dialog.setAttribute('open', '');
    }
    isOpen = true;
    render();
    await poll();
    schedule();
  }

  // ---- view ----
  function show(id, visible) {
    const node = el(id);
    setProp(node, 'hidden', !visible);
  }
  function button(id, { label, visible = true, disabled = false }) {
    const node = el(id);
    if (!node) return;
    setProp(node, 'hidden', !visible);
    if (label !== undefined) setText(node, label);
    setProp(node, 'disabled', Boolean(disabled));
  }

  function render() {
    const dialog = el('setupDialog');
    if (!dialog) return;
    setData(dialog, 'phase', state.phase);
    const steps = R.stepStates(state.phase);
    for (const item of dialog.querySelectorAll('[data-setup-step]')) {
      setData(item, 'state', steps[Number(item.dataset.setupStep) - 1] ?? 'waiting');
    }
    const unsupported = Boolean(status) && !status.supported && state.phase !== 'flash';
    const [title, text] = PHASE_TEXTS[state.phase];
    setText(el('setupPhaseTitle'), title);
    setText(el('setupPhaseText'), unsupported ? UNSUPPORTED_TEXT : text);
    show('setupFlashDetails', state.phase === 'flash');
    const working = action || finishing || calStep;
    const inCalibration = state.phase === 'calibration' && !unsupported;
    show('setupCalibration', inCalibration);
    if (inCalibration) {
      setText(el('setupCalibrationText'), calibration ? R.calibrationText(calibration) : '正在读取校准状态…');
      setText(el('setupCalibrationCoverage'), calibration
        ? `左摇杆 ${calibration.left}/${R.CALIBRATION_SECTORS} · 右摇杆 ${calibration.right}/${R.CALIBRATION_SECTORS} · 中心 ${calibration.center}%`
        : '');
    }
    show('setupAutostartRow', host && state.phase === 'finish');
    button('setupCalibrationCancel', {
      visible: inCalibration && [1, 2, 3].includes(calibration?.phase), disabled: working,
    });

    let next = { visible: false };
    let second = { visible: false };
    if (unsupported) {
      next = { label: '返回烧录固件' };
    } else {
      switch (state.phase) {
        case 'flash':
          next = { label: '打开烧录面板' };
          second = { label: '跳过，继续设置' };
          break;
        case 'pair':
          next = { label: scanning() ? '取消配对' : '开始配对' };
          break;
        case 'choice':
          next = { label: '继续绑定 QKV（双主机）' };
          second = { label: '仅在 PC 使用，跳过 QKV' };
          break;
        case 'qkv':
          next = { label: scanning() ? '取消配对' : '开始配对' };
          second = { label: status?.flags?.paused ? '连回 PC' : '仅在 PC 使用，跳过 QKV' };
          break;
        case 'calibration': {
          const op = primaryCalibrationOp();
          const labels = { 1: '开始摇杆校准', 2: '完成外圈采样', 3: '保存校准并继续' };
          const full = calibration?.left === R.CALIBRATION_SECTORS && calibration?.right === R.CALIBRATION_SECTORS;
          next = {
            label: labels[op],
            disabled: !calibration || !R.calibrationOpAllowed(op, calibration.phase) || (op === 2 && !full),
          };
          if (calibration?.valid && (calibration.phase === 0 || calibration.phase === 5)) second = { label: '使用现有校准' };
          break;
        }
        case 'finish':
          next = { label: '完成设置，进入控制台', disabled: !linked() };
          break;
        default:
          break;
      }
    }
    button('setupNext', { ...next, disabled: working || next.disabled === true });
    button('setupSecondary', { ...second, disabled: working });
    button('setupPause', { disabled: closeRefused() });
    setText(el('setupState'), [message, pollError].filter(Boolean).join(' '));

    if (el('setupRecovery')) {
      // Built from the diagnostics buffer: only while the panel shows it (copying builds its own).
      if (recoveryOpen) setText(el('setupRecoverySummary'), summary());
      show('setupRecoveryExport', host);
      show('setupUnbind', host);
      const confirm = el('setupUnbindConfirm');
      if (confirm) {
        setProp(confirm, 'hidden', !unbindArmed);
        setProp(confirm, 'disabled', Boolean(working));
        setText(confirm, unbindArmed?.action === R.BINDING_ACTIONS.unbindAll ? '确认清空全部绑定' : '确认仅解绑 PC');
      }
      for (const id of ['setupUnbindPc', 'setupUnbindAll']) {
        const node = el(id);
        setProp(node, 'disabled', Boolean(working || !binding));
      }
      setText(el('setupRecoveryState'), recoveryLine);
    }
  }

  // `firmware-flash-complete`: a verified serial flash moves on to the replug.
  win.addEventListener('firmware-flash-complete', (event) => {
    const d = event?.detail;
    if (state.phase !== 'flash' || d?.verified !== true || typeof d.version !== 'string' || d.version === ''
      || typeof d.sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(d.sha256)) return;
    setState({ ...state, phase: 'reboot', expectedVersion: d.version, sawUnplug: false });
    const closeButton = el('firmwareClose');
    if (closeButton && !closeButton.disabled) closeButton.click();
    else el('firmwareDialog')?.close?.();
    render();
  });

  return {
    open: openGuide,
    close: requestClose,
    // A line for the status row from outside the guide (the browser's receiver chooser).
    notice(text) {
      message = text;
      render();
    },
    poll,
    get phase() { return state.phase; },
    get state() { return { ...state }; },
    get isOpen() { return isOpen; },
    get calibrating() {
      return isOpen && state.phase === 'calibration' && (calStep || [1, 2, 3, 4].includes(calibration?.phase));
    },
  };
}

// Puts the guide on the page: the open buttons, `tovrenSetup`, `tovrenGuideAPI` in a browser, and
// in the desktop host the first-run open (unless this is a smoke run or setup was completed).
export function installSetupGuide({ window: win = globalThis, invoke, host, guideApi, markupUrl, fetchText } = {}) {
  const call = host ? invoke : (name, args) => guideApi.invoke(name, args);
  const guide = createSetupGuide({ window: win, call, host, markupUrl, fetchText, browserDevice: () => guideApi?.device ?? null });
  if (!host && guideApi) win.tovrenGuideAPI = guideApi;
  win.tovrenSetup = Object.freeze({
    open: () => guide.open({ restart: true }),
    get phase() { return guide.phase; },
    get calibrating() { return guide.calibrating; },
  });
  const doc = win.document;
  const opener = doc.getElementById(host ? 'setupGuideOpen' : 'browserSetupGuideOpen');
  if (opener) {
    opener.disabled = false;
    opener.addEventListener('click', () => {
      // In a browser the chooser needs this click's gesture; a refusal still opens the guide.
      let refused = '';
      const chosen = !host && guideApi ? guideApi.connect().catch((error) => { refused = errorText(error); }) : Promise.resolve();
      void chosen.then(() => guide.open()).then(() => { if (refused) guide.notice(refused); }).catch(() => {});
    });
  }
  if (host) {
    void (async () => {
      try {
        if ((await invoke('app_mode', {})) !== false) return;
        if ((await invoke('setup_status', {})) !== false) return;
        await guide.open();
      } catch { /* without an answer the guide waits for its button */ }
    })();
  }
  return guide;
}

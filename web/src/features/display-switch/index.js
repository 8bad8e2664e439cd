// The display switch's settings view: the monitor that follows the receiver between the PC and the
// console, the two input codes, the switch options, and the status the native side announces.
//
//   const view = installDisplaySwitch({ window, invoke, listen, host });   // once
//   window.tovrenDisplaySwitch.status()   // the status last shown
import { errorText } from '../../host/error-text.js';

export const STATUS_EVENT = 'display-switch-status';
export const RESTORE_MS = 5500;

export const TEXTS = Object.freeze({
  unsupported: '仅 Windows 原生控制台暂支持显示器 DDC/CI 切换',
  badCode: '请输入有效的信号源编码（十进制 1–255 或十六进制如 0x0F、0x11）',
  sameCodes: 'PC 与 QKV 的信号源编码不能相同',
  saveFailed: '保存失败：',
  readFailed: '读取失败：',
  refreshFailed: '刷新显示器失败：',
  testFailed: '测试切换失败：',
  cancelFailed: '取消睡眠失败：',
  readDone: '已读取当前信号源并设为 PC 口：',
  noMonitor: '未选择显示器',
  savedMonitor: '（已保存，当前未检测到）',
  custom: '自定义…',
});

export const PRESETS = Object.freeze([
  [0x0f, 'DP1'], [0x10, 'DP2'], [0x11, 'HDMI1'], [0x12, 'HDMI2'], [0x1b, 'USB-C'],
]);

// "0x" with two upper-case hex digits.
export function formatCode(code) {
  return `0x${code.toString(16).toUpperCase().padStart(2, '0')}`;
}

export function codeLabel(code) {
  const preset = PRESETS.find(([c]) => c === code);
  return preset ? `${preset[1]} (${formatCode(code)})` : formatCode(code);
}

// A custom code: "0x" and one or two hex digits, one to three decimal digits, or one or two hex
// digits with a letter among them; 1–255, else null.
export function parseInputCode(text) {
  const t = String(text ?? '').trim();
  let value = null;
  if (/^0[xX][0-9a-fA-F]{1,2}$/.test(t)) value = parseInt(t.slice(2), 16);
  else if (/^[0-9]{1,3}$/.test(t)) value = parseInt(t, 10);
  else if (/^[0-9a-fA-F]{1,2}$/.test(t) && /[a-fA-F]/.test(t)) value = parseInt(t, 16);
  return value !== null && value >= 1 && value <= 255 ? value : null;
}

export function installDisplaySwitch({ window: win = globalThis, invoke, listen = () => () => {}, host = Boolean(win.__WVHOST__) } = {}) {
  const doc = win.document;
  const el = (id) => doc.getElementById(id);
  const card = el('displaySwitchTitle')?.closest('section');
  const state = { status: null, saving: false, note: '' };
  const api = { status: () => state.status };
  win.tovrenDisplaySwitch = api;
  if (!card) return api;

  const fields = ['displaySwitchEnabled', 'displaySwitchMonitor', 'displaySwitchPcInput', 'displaySwitchPcCustom',
    'displaySwitchQkvInput', 'displaySwitchQkvCustom', 'displaySwitchToQkv', 'displaySwitchSleep', 'displaySwitchToPc',
    'displaySwitchRestore', 'displaySwitchRefresh', 'displaySwitchReadCurrent', 'displaySwitchTest'];

  function setNote(text, error = false) {
    state.note = text;
    const line = el('displaySwitchNote');
    if (line) { line.textContent = text; line.dataset.error = error ? 'true' : 'false'; }
  }

  function fillCodeSelect(select, custom, code) {
    if (!select) return;
    if (!select.options.length) {
      for (const [c] of PRESETS) select.add(new win.Option(codeLabel(c), String(c)));
      select.add(new win.Option(TEXTS.custom, 'custom'));
    }
    const preset = PRESETS.some(([c]) => c === code);
    select.value = preset ? String(code) : 'custom';
    if (custom) {
      custom.hidden = preset;
      if (!preset) custom.value = formatCode(code);
    }
  }

  function fillMonitors(status) {
    const select = el('displaySwitchMonitor');
    if (!select) return;
    const configured = status.config.monitorId;
    select.textContent = '';
    select.add(new win.Option(TEXTS.noMonitor, ''));
    let found = configured === '';
    for (const m of status.monitors) {
      const size = m.width && m.height ? ` ${m.width}×${m.height}` : '';
      const text = `${m.friendlyName}${m.primary ? '（主显示器）' : ''} · ${m.deviceName}${size}`;
      select.add(new win.Option(text, m.id));
      if (m.id.toLowerCase() === configured.toLowerCase() || m.deviceName.toLowerCase() === configured.toLowerCase()) {
        found = true;
        select.value = m.id;
      }
    }
    if (!found) {
      select.add(new win.Option(`${configured}${TEXTS.savedMonitor}`, configured));
      select.value = configured;
    }
    if (configured === '') select.value = '';
  }

  function show(status) {
    if (!status || typeof status !== 'object') return;
    if (state.status && Number(status.revision) < Number(state.status.revision)) return;
    state.status = status;
    const line = el('displaySwitchState');
    if (status.supported !== true) {
      if (line) line.textContent = TEXTS.unsupported;
      for (const id of fields) if (el(id)) el(id).disabled = true;
      return;
    }
    const c = status.config;
    el('displaySwitchEnabled').checked = c.enabled;
    fillMonitors(status);
    fillCodeSelect(el('displaySwitchPcInput'), el('displaySwitchPcCustom'), c.pcInput);
    fillCodeSelect(el('displaySwitchQkvInput'), el('displaySwitchQkvCustom'), c.qkvInput);
    el('displaySwitchToQkv').checked = c.switchToQkv;
    el('displaySwitchSleep').checked = c.sleepPcOnQkvSwitch;
    el('displaySwitchToPc').checked = c.switchToPc;
    el('displaySwitchRestore').checked = c.restoreOnPcWake;
    for (const id of fields) if (el(id)) el(id).disabled = state.saving;
    const busy = status.busy === true;
    el('displaySwitchTest').disabled = state.saving || busy;
    el('displaySwitchReadCurrent').disabled = state.saving || busy;
    if (line) line.textContent = status.message;
    const outcome = el('displaySwitchOutcome');
    if (outcome) outcome.textContent = status.lastSwitchOutcome ?? '';
  }

  function codeFrom(select, custom) {
    if (!select) return null;
    return select.value === 'custom' ? parseInputCode(custom?.value) : parseInputCode(select.value);
  }

  function readFields() {
    return {
      enabled: el('displaySwitchEnabled').checked,
      monitorId: el('displaySwitchMonitor').value,
      pcInput: codeFrom(el('displaySwitchPcInput'), el('displaySwitchPcCustom')),
      qkvInput: codeFrom(el('displaySwitchQkvInput'), el('displaySwitchQkvCustom')),
      switchToQkv: el('displaySwitchToQkv').checked,
      sleepPcOnQkvSwitch: el('displaySwitchSleep').checked,
      switchToPc: el('displaySwitchToPc').checked,
      restoreOnPcWake: el('displaySwitchRestore').checked,
    };
  }

  async function refreshStatus() {
    if (!host) return show({ supported: false });
    try {
      show(await invoke('display_switch_status'));
    } catch (error) {
      setNote(`${TEXTS.readFailed}${errorText(error)}`, true);
    }
  }

  async function refreshMonitors() {
    try {
      show(await invoke('display_switch_refresh_monitors'));
      return true;
    } catch (error) {
      setNote(`${TEXTS.refreshFailed}${errorText(error)}`, true);
      return false;
    }
  }

  async function save(config) {
    if (!state.status) return false;
    if (config.pcInput === null || config.qkvInput === null) { setNote(TEXTS.badCode, true); return false; }
    if (config.enabled && config.monitorId.trim() !== '' && config.pcInput === config.qkvInput) {
      setNote(TEXTS.sameCodes, true);
      return false;
    }
    state.saving = true;
    show(state.status);
    try {
      const status = await invoke('display_switch_save', { config, expectedGeneration: state.status.config.generation });
      state.saving = false;
      setNote('');
      show(status);
      return true;
    } catch (error) {
      state.saving = false;
      await refreshStatus();
      setNote(`${TEXTS.saveFailed}${errorText(error)}`, true);
      return false;
    }
  }

  // The failure text, or null.
  async function cancelSleep() {
    try {
      show(await invoke('display_switch_cancel_sleep'));
      return null;
    } catch (error) {
      const text = `${TEXTS.cancelFailed}${errorText(error)}`;
      setNote(text, true);
      return text;
    }
  }

  async function onChange(event) {
    const id = event?.target?.id;
    if (id === 'displaySwitchPcInput' || id === 'displaySwitchQkvInput') {
      const custom = el(id === 'displaySwitchPcInput' ? 'displaySwitchPcCustom' : 'displaySwitchQkvCustom');
      if (custom) custom.hidden = event.target.value !== 'custom';
      if (event.target.value === 'custom') { custom?.focus?.(); return; }
    }
    const before = state.status?.config;
    const config = readFields();
    const pending = state.status?.sleepPending === true;
    let cancelFailed = null;
    if (pending && ((before?.enabled && !config.enabled) || (before?.sleepPcOnQkvSwitch && !config.sleepPcOnQkvSwitch)))
      cancelFailed = await cancelSleep();
    if (config.enabled && !before?.enabled && !(state.status?.monitors?.length > 0)) await refreshMonitors();
    // A sleep that could not be cancelled stays the news, whatever the save says.
    if (await save(config) && cancelFailed) setNote(cancelFailed, true);
  }

  async function readCurrent() {
    const monitorId = el('displaySwitchMonitor').value;
    try {
      const code = await invoke('display_switch_read_current', { monitorId });
      const config = { ...readFields(), pcInput: code };
      if (await save(config)) setNote(`${TEXTS.readDone}${codeLabel(code)}`);
    } catch (error) {
      setNote(`${TEXTS.readFailed}${errorText(error)}`, true);
    }
  }

  async function testSwitch() {
    const config = readFields();
    try {
      show(await invoke('display_switch_test', {
        monitorId: config.monitorId, qkvInput: config.qkvInput ?? 0, pcInput: config.pcInput ?? 0, autoRestoreMs: RESTORE_MS,
      }));
    } catch (error) {
      setNote(`${TEXTS.testFailed}${errorText(error)}`, true);
    }
  }

  for (const id of ['displaySwitchEnabled', 'displaySwitchMonitor', 'displaySwitchPcInput', 'displaySwitchPcCustom',
    'displaySwitchQkvInput', 'displaySwitchQkvCustom', 'displaySwitchToQkv', 'displaySwitchSleep', 'displaySwitchToPc',
    'displaySwitchRestore']) el(id)?.addEventListener('change', onChange);
  el('displaySwitchRefresh')?.addEventListener('click', () => { void refreshMonitors(); });
  el('displaySwitchReadCurrent')?.addEventListener('click', () => { void readCurrent(); });
  el('displaySwitchTest')?.addEventListener('click', () => { void testSwitch(); });
  if (host) {
    listen(STATUS_EVENT, ({ payload }) => show(payload));
    win.addEventListener('focus', () => { void refreshStatus(); });
  }
  api.ready = refreshStatus();
  return api;
}

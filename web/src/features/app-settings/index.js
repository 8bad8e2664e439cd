// The application settings' own switches: start at log-on (desktop host only) and the battery
// notices (desktop host: the native thread notifies, the page holds the switch; plain browser:
// the page notifies itself from the runtime reads of report 9).
//
//   const settings = installAppSettings({ window, invoke, listen, host });   // once
//   settings.battery.active()   // the page raises notices itself: keep polling while hidden
import { errorText } from '../../kit/report-io.js';

export const AUTOSTART_TEXTS = Object.freeze({
  on: '已开启 · 下次登录后自动连接',
  off: '已关闭 · 需要手动启动应用',
  saving: '正在保存…',
  readFailed: '读取失败：',
  setFailed: '设置失败：',
});

export const BATTERY_KEY = 'tovren.battery-notice.enabled.v1';
export const BATTERY_ZONE_KEY = 'tovren.battery-notice.zone.v1';
export const BATTERY_HOLD_OFF_MS = 60000;
export const BATTERY_TEXTS = Object.freeze({
  hostOn: '已开启 · 关闭窗口后后台继续提醒',
  browserOn: '已开启 · 网页需保持打开',
  unsupported: '此浏览器不支持系统通知',
  blocked: '通知被阻止，请在网站权限中允许通知',
  needPermission: '开启时需允许浏览器通知',
  off: '已关闭 · 不发送电量通知',
  saving: '正在保存…',
  askAgain: '请在网站权限中允许通知后重新开启',
  noMirror: '当前界面不支持保存通知设置，请重新打开控制台',
  notSaved: '未保存：',
  sendFailed: '电量通知发送失败，请检查浏览器及 Windows 通知设置',
  fullTitle: '手柄电量已充满',
  lowTitle: '手柄电量即将用尽',
  fullBody: '当前电量为 7 / 7 档。',
  lowBody: (level) => `当前电量为 ${level} / 7 档，请及时充电。`,
});
const BROWSER_TAG = 'tovren-battery';

// The start-at-log-on switch: autostartToggle, autostartState, autostartRetry.
export function createAutostartSwitch({ window: win = globalThis, invoke }) {
  const doc = win.document;
  const el = (id) => doc.getElementById(id);
  const state = { running: false, shown: null, pending: null };

  function show(on) {
    const enabled = on === true;
    state.shown = enabled;
    const box = el('autostartToggle');
    if (box) box.checked = enabled;
    const line = el('autostartState');
    if (line) { line.textContent = enabled ? AUTOSTART_TEXTS.on : AUTOSTART_TEXTS.off; line.dataset.error = 'false'; }
    const retry = el('autostartRetry');
    if (retry) retry.hidden = true;
  }

  function showError(prefix, error) {
    const line = el('autostartState');
    if (line) { line.textContent = `${prefix}${errorText(error)}`; line.dataset.error = 'true'; }
    const retry = el('autostartRetry');
    if (retry) retry.hidden = false;
  }

  function begin() {
    state.running = true;
    const box = el('autostartToggle');
    if (box) box.disabled = true;
  }

  // An event that came during the operation is shown now, unless the operation failed: its error
  // stays, and the state it shows was read after the event.
  function end(failed) {
    state.running = false;
    const pending = state.pending;
    state.pending = null;
    if (pending !== null && !failed) show(pending);
    const box = el('autostartToggle');
    if (box) box.disabled = state.shown === null;
  }

  async function refresh() {
    if (state.running || !el('autostartToggle')) return;
    begin();
    let failed = false;
    try {
      show(await invoke('autostart_status', {}));
    } catch (error) {
      failed = true;
      showError(AUTOSTART_TEXTS.readFailed, error);
    } finally {
      end(failed);
    }
  }

  async function change() {
    const box = el('autostartToggle');
    if (!box) return;
    if (state.running) { box.checked = state.shown === true; return; }
    const wanted = box.checked;
    begin();
    const line = el('autostartState');
    if (line) line.textContent = AUTOSTART_TEXTS.saving;
    let failed = false;
    try {
      show(await invoke('autostart_set', { enabled: wanted }));
    } catch (error) {
      failed = true;
      try { show(await invoke('autostart_status', {})); } catch { /* the last shown state stays */ }
      box.checked = state.shown === true;
      showError(AUTOSTART_TEXTS.setFailed, error);
    } finally {
      end(failed);
    }
  }

  function onChanged(payload) {
    if (typeof payload !== 'boolean') return;
    if (state.running) state.pending = payload;
    else show(payload);
  }

  return { refresh, change, onChanged, state };
}

function notificationState(win) {
  const N = win.Notification;
  if (typeof N !== 'function') return 'none';
  return N.permission === 'granted' || N.permission === 'denied' ? N.permission : 'default';
}

// The battery-notice switches ([data-battery-notice-toggle]) and state lines ([data-battery-notice-state]).
export function createBatteryNotices({ window: win = globalThis, host, now = () => Date.now() }) {
  const doc = win.document;
  const storage = () => win.tovrenStorage ?? win.localStorage;
  const read = (key) => { try { return storage()?.getItem(key) ?? null; } catch { return null; } };
  const write = (key, value) => {
    if (value === null) storage().removeItem(key); else storage().setItem(key, value);
  };
  const boxes = () => [...doc.querySelectorAll('[data-battery-notice-toggle]')];
  const lines = () => [...doc.querySelectorAll('[data-battery-notice-state]')];
  // `target`: the value being saved, which the boxes show while the save runs.
  const state = { enabled: read(BATTERY_KEY) !== 'false', saving: false, target: null, holdOffUntil: 0, last: null };

  const setLines = (text) => { for (const line of lines()) line.textContent = text; };

  function stateText() {
    if (!state.enabled) return BATTERY_TEXTS.off;
    if (host) return BATTERY_TEXTS.hostOn;
    const n = notificationState(win);
    if (n === 'granted') return BATTERY_TEXTS.browserOn;
    if (n === 'none') return BATTERY_TEXTS.unsupported;
    if (n === 'denied') return BATTERY_TEXTS.blocked;
    return BATTERY_TEXTS.needPermission;
  }

  function render() {
    const n = notificationState(win);
    const on = state.saving ? state.target : state.enabled;
    for (const box of boxes()) {
      box.checked = on && (host || n === 'granted');
      box.disabled = state.saving || (!host && n === 'none');
    }
    setLines(stateText());
  }

  async function change(box) {
    if (state.saving) { render(); return; }
    const on = box.checked;
    const old = read(BATTERY_KEY);
    state.saving = true;
    state.target = on;
    render();
    setLines(BATTERY_TEXTS.saving);
    try {
      if (!host && on) {
        const N = win.Notification;
        if (typeof N !== 'function') throw new Error(BATTERY_TEXTS.unsupported);
        if (N.permission !== 'granted' && (await N.requestPermission()) !== 'granted') throw new Error(BATTERY_TEXTS.askAgain);
      }
      write(BATTERY_KEY, on ? 'true' : 'false');
      if (host) {
        if (typeof win.tovrenUserData?.flush !== 'function') throw new Error(BATTERY_TEXTS.noMirror);
        await win.tovrenUserData.flush();
      }
      state.holdOffUntil = 0;
      state.enabled = on;
      state.saving = false;
      render();
      if (!host && on && state.last) evaluate(state.last);
    } catch (error) {
      try { write(BATTERY_KEY, old); } catch { /* the state read back below shows what is stored */ }
      state.enabled = read(BATTERY_KEY) !== 'false';
      state.saving = false;
      render();
      setLines(`${BATTERY_TEXTS.notSaved}${errorText(error)}`);
    }
  }

  function levelOf(r) {
    if (r?.connected !== 1) return null;
    const level = r.secondPresent === 1 ? (r.secondValid ? r.secondLevel : null) : (r.levelValid ? r.level : null);
    return Number.isInteger(level) && level >= 1 && level <= 7 ? level : null;
  }

  // Browser host only: a decoded report-9 read.
  function evaluate(r) {
    if (host) return;
    state.last = r;
    const level = levelOf(r);
    if (level === null) return;
    const fullCharge = r.chargingKnown === 1 && r.charging === 1 && r.chargeComplete !== 0;
    if (level === 7 && !fullCharge) {
      if (read(BATTERY_ZONE_KEY) === 'low') write(BATTERY_ZONE_KEY, 'normal');
      return;
    }
    const zone = level === 7 ? 'full' : level <= 2 ? 'low' : 'normal';
    if (zone === 'normal') { write(BATTERY_ZONE_KEY, 'normal'); return; }
    if (!state.enabled || notificationState(win) !== 'granted' || now() < state.holdOffUntil) return;
    if (read(BATTERY_ZONE_KEY) === zone) return;
    try {
      const full = zone === 'full';
      const notice = new win.Notification(full ? BATTERY_TEXTS.fullTitle : BATTERY_TEXTS.lowTitle, {
        body: full ? BATTERY_TEXTS.fullBody : BATTERY_TEXTS.lowBody(level), tag: BROWSER_TAG,
      });
      notice.onclick = () => { win.focus?.(); notice.close?.(); };
      write(BATTERY_ZONE_KEY, zone);
      render();
    } catch {
      state.holdOffUntil = now() + BATTERY_HOLD_OFF_MS;
      setLines(BATTERY_TEXTS.sendFailed);
    }
  }

  function onStorage(event) {
    if (event?.key !== BATTERY_KEY && event?.key !== null) return;
    state.enabled = read(BATTERY_KEY) !== 'false';
    render();
  }

  const active = () => !host && state.enabled && notificationState(win) === 'granted';
  return { render, change, evaluate, onStorage, active, state };
}

export function installAppSettings({ window: win = globalThis, invoke, listen = () => () => {}, host = Boolean(win.__WVHOST__) } = {}) {
  const doc = win.document;
  const battery = createBatteryNotices({ window: win, host });
  for (const box of doc.querySelectorAll('[data-battery-notice-toggle]')) box.addEventListener('change', () => battery.change(box));
  win.addEventListener('storage', battery.onStorage);
  win.addEventListener('tovren-runtime-status', (event) => battery.evaluate(event.detail));
  battery.render();

  let autostart = null;
  const row = doc.getElementById('autostartToggle')?.closest('.settings-row');
  if (host && typeof invoke === 'function') {
    autostart = createAutostartSwitch({ window: win, invoke });
    doc.getElementById('autostartToggle')?.addEventListener('change', () => autostart.change());
    doc.getElementById('autostartRetry')?.addEventListener('click', () => autostart.refresh());
    win.addEventListener('focus', () => autostart.refresh());
    win.addEventListener('hashchange', () => { if (win.location.hash === '#appsettings') autostart.refresh(); });
    listen('native-autostart-changed', ({ payload }) => autostart.onChanged(payload));
    void autostart.refresh();
  } else if (row) {
    // Start at log-on is the desktop host's.
    row.hidden = true;
  }
  return { battery, autostart };
}

// Host wake and the receiver board's LED (report 30, two records): every `data-host-wake-toggle` /
// `data-board-led-toggle` switch with its state line, and on Linux the system wake permission that
// follows the host-wake setting.
import { joinConnectionPanel, RESET_ONLY_SLOT } from '../../kit/connection-panels.js';
import { SAVE_STATE } from '../../hid/report-table.js';
import { createSettingGroup, scheduleRefresh, isShown, sharedLine } from '../../kit/setting-group.js';
import { errorText } from '../../kit/report-io.js';

export const HOST_WAKE_REPORT = 30;
export const KIND = Object.freeze({ HOST_WAKE: 1, BOARD_LED: 2 });

export const LINE = Object.freeze({
  saving: '保存中…',
  failed: '保存失败 · 保留原设置',
  on: '已开启 · 设置保存在接收器',
  off: '已关闭 · 设置保存在接收器',
  missing: '需更新接收器固件',
  beforeRead: '连接后读取',
  syncing: ' · 正在同步系统唤醒权限',
  synced: ' · 系统唤醒权限已同步',
  syncFailed: (m) => ` · 系统权限同步失败：${m}`,
});

const pick = (d, prefix) => (prefix
  ? { enabled: d.ledEnabled, save: d.ledSave, token: d.ledToken, generation: d.ledGeneration, error: d.ledError }
  : { enabled: d.enabled, save: d.save, token: d.token, generation: d.generation, error: d.error });

export const RECORDS = Object.freeze({
  hostWake: {
    extract: (d) => pick(d, false),
    payload: (fresh, on, token) => ({ kind: KIND.HOST_WAKE, enabled: on ? 1 : 0, token, generation: fresh.generation }),
    same: (back, on) => back.enabled === (on ? 1 : 0),
  },
  boardLed: {
    extract: (d) => (d.ledPresent ? pick(d, true) : null),
    payload: (fresh, on, token) => ({ kind: KIND.BOARD_LED, enabled: on ? 1 : 0, token, generation: fresh.generation }),
    same: (back, on) => back.enabled === (on ? 1 : 0),
  },
});

// The state line of one record without the permission suffix.
export function recordLine(group, name) {
  return sharedLine(group, name, LINE) ?? (group.state.records[name].data.enabled ? LINE.on : LINE.off);
}

const DIAG_EVENTS = { hostWake: 'receiver.host_wake_setting', boardLed: 'receiver.board_led_setting' };

export function installHostWake({ window: win = globalThis, timers, random } = {}) {
  if (win.tovrenHostWakeInstalled) return win.tovrenHostWakeInstalled;
  const doc = win.document;
  const all = (sel) => [...doc.querySelectorAll(sel)];
  const seen = { hostWake: null, boardLed: null };
  // Linux only: the last permission sync, for one receiver and one value.
  let sync = null;

  function record(name, data) {
    if (!data) return;
    const print = `${data.enabled}|${data.save}|${data.generation}|${data.error}`;
    if (seen[name] === print) return;
    seen[name] = print;
    win.tovrenDiagnostics?.record?.('info', DIAG_EVENTS[name],
      { enabled: Boolean(data.enabled), save: data.save, generation: data.generation, error: data.error });
  }

  function syncPermission(data) {
    const call = win.tovrenSyncHostWake;
    const device = group.state.device;
    if (typeof call !== 'function' || !data || !device) return;
    if (data.save === SAVE_STATE.SAVING || data.save === SAVE_STATE.FAILED) return;
    const value = Boolean(data.enabled);
    if (sync && sync.device === device && sync.value === value) return;
    const mine = { device, value, status: 'running', message: '' };
    sync = mine;
    Promise.resolve().then(() => call(value)).then(() => {
      mine.status = 'done';
      win.tovrenDiagnostics?.record?.('info', 'receiver.host_wake_sync', { enabled: value, outcome: 'success', reason: '' });
    }, (error) => {
      mine.status = 'failed';
      mine.message = errorText(error);
      win.tovrenDiagnostics?.record?.('warn', 'receiver.host_wake_sync', { enabled: value, outcome: 'failure', reason: mine.message });
    }).finally(() => render());
  }

  function syncFor(data) {
    if (!sync || !data || sync.device !== group.state.device || sync.value !== Boolean(data.enabled)) return null;
    return sync;
  }

  function render() {
    const { state } = group;
    const hostData = state.records.hostWake.data;
    const s = syncFor(hostData);
    let suffix = '';
    if (s) suffix = s.status === 'running' ? LINE.syncing : s.status === 'done' ? LINE.synced : LINE.syncFailed(s.message);
    const lines = { hostWake: recordLine(group, 'hostWake') + (state.records.hostWake.saving ? '' : suffix), boardLed: recordLine(group, 'boardLed') };
    for (const [name, toggleSel, stateSel] of [['hostWake', '[data-host-wake-toggle]', '[data-host-wake-state]'],
      ['boardLed', '[data-board-led-toggle]', '[data-board-led-state]']]) {
      const r = state.records[name];
      const blocked = !state.device || !r.data || state.capability !== true || r.saving || state.pageBusy
        || win.configBusy === true || (name === 'hostWake' && s?.status === 'running');
      for (const t of all(toggleSel)) {
        t.checked = r.saving && r.wanted !== undefined ? r.wanted : r.data ? Boolean(r.data.enabled) : true;
        t.disabled = blocked;
      }
      for (const line of all(stateSel)) line.textContent = lines[name];
    }
  }

  const group = createSettingGroup({
    window: win, timers, random, key: 'host-wake', report: HOST_WAKE_REPORT,
    capability: (caps) => caps.hostWake, records: RECORDS, render,
    shown: () => all('[data-host-wake-toggle], [data-host-wake-state], [data-board-led-toggle], [data-board-led-state]').some(isShown),
    onRecord: (name, data) => {
      record(name, data);
      if (name === 'hostWake') syncPermission(data);
    },
  });

  for (const [sel, name] of [['[data-host-wake-toggle]', 'hostWake'], ['[data-board-led-toggle]', 'boardLed']]) {
    for (const t of all(sel)) {
      t.addEventListener('change', () => {
        // Ignored saves (one running, no record) put the switch back to the record at once.
        group.save(name, Boolean(t.checked)).then(render);
      });
    }
  }
  win.hostWakeBusy = (on) => group.setBusy(on);
  joinConnectionPanel(RESET_ONLY_SLOT, { reset: () => { seen.hostWake = null; seen.boardLed = null; group.reset(); } }, win);
  const stop = scheduleRefresh(win, timers, () => group.refresh());
  render();
  const handle = { group, refresh: (o) => group.refresh(o), save: (name, on) => group.save(name, on), render, stop };
  win.tovrenHostWakeInstalled = handle;
  return handle;
}

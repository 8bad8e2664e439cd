// Idle hide (report 45): the receiver hides its virtual controller while no controller is connected.
// Every `data-idle-hide-toggle` switch with its `data-idle-hide-state` line.
import { joinConnectionPanel, RESET_ONLY_SLOT } from '../../kit/connection-panels.js';
import { createSettingGroup, scheduleRefresh, isShown, sharedLine } from '../../kit/setting-group.js';

export const IDLE_HIDE_REPORT = 45;

export const LINE = Object.freeze({
  saving: '保存中…',
  failed: '保存失败 · 保留原设置',
  hiddenNow: '已开启 · 当前已隐藏虚拟手柄（未连手柄）',
  on: '已开启 · 手柄在线（断连后自动隐藏）',
  off: '已关闭 · 虚拟手柄常驻系统',
  missing: '需更新接收器固件',
  beforeRead: '连接后读取',
});

export const RECORDS = Object.freeze({
  idleHide: {
    extract: (d) => ({ enabled: d.enabled, save: d.save, token: d.token, generation: d.generation, error: d.error, hidden: d.hidden }),
    payload: (fresh, on, token) => ({ enabled: on ? 1 : 0, token, generation: fresh.generation }),
    same: (back, on) => back.enabled === (on ? 1 : 0),
  },
});

export function idleHideLine(group) {
  const shared = sharedLine(group, 'idleHide', LINE);
  if (shared !== null) return shared;
  const d = group.state.records.idleHide.data;
  if (!d.enabled) return LINE.off;
  return d.hidden ? LINE.hiddenNow : LINE.on;
}

export function installIdleHide({ window: win = globalThis, timers, random } = {}) {
  if (win.tovrenIdleHideInstalled) return win.tovrenIdleHideInstalled;
  const doc = win.document;
  const all = (sel) => [...doc.querySelectorAll(sel)];

  function render() {
    const { state } = group;
    const r = state.records.idleHide;
    const blocked = !state.device || !r.data || state.capability !== true || r.saving || state.pageBusy || win.configBusy === true;
    for (const t of all('[data-idle-hide-toggle]')) {
      t.checked = r.saving && r.wanted !== undefined ? r.wanted : Boolean(r.data?.enabled);
      t.disabled = blocked;
    }
    const text = idleHideLine(group);
    for (const line of all('[data-idle-hide-state]')) line.textContent = text;
  }

  const group = createSettingGroup({
    window: win, timers, random, key: 'idle-hide', report: IDLE_HIDE_REPORT,
    capability: (caps) => caps.idleHide, records: RECORDS, render,
    shown: () => all('[data-idle-hide-toggle], [data-idle-hide-state]').some(isShown),
  });
  for (const t of all('[data-idle-hide-toggle]')) {
    t.addEventListener('change', () => { group.save('idleHide', Boolean(t.checked)).then(render); });
  }
  win.idleHideBusy = (on) => group.setBusy(on);
  joinConnectionPanel(RESET_ONLY_SLOT, { reset: () => group.reset() }, win);
  const stop = scheduleRefresh(win, timers, () => group.refresh());
  render();
  const handle = { group, refresh: (o) => group.refresh(o), save: (on) => group.save('idleHide', on), render, stop };
  win.tovrenIdleHideInstalled = handle;
  return handle;
}

// Automatic stand-by of the controller (report 29): the switch `#standbyToggle`, the idle minutes
// `#standbyMinutes`, the lights switch `#standbyLights` and the line `#standbyState`. Read at connect
// and while the panel shows; any change saves all three.
import { joinConnectionPanel } from '../../kit/connection-panels.js';
import { decodeReply, errorText } from '../../kit/report-io.js';
import { createSettingGroup, scheduleRefresh, isShown, sharedLine } from '../../kit/setting-group.js';

export const STANDBY_REPORT = 29;
export const MINUTES = Object.freeze({ min: 1, max: 120 });
export const DEFAULTS = Object.freeze({ enabled: true, minutes: 5, lights: true });
const LINK = Object.freeze({ WAITING: 2, UNCONFIRMED: 3 });

export const LINE = Object.freeze({
  saving: '保存中…',
  failed: '保存失败 · 保留原设置',
  asleepWaiting: '待机中 · 拿起唤醒',
  asleepUnconfirmed: '待机中 · 降频未确认',
  asleep: '待机中 · 协商降频',
  awakeUnconfirmed: '已唤醒 · 速率恢复未确认',
  on: (m) => `已开启 · 静止 ${m} 分钟`,
  off: '已关闭 · 已保存',
  missing: '需更新固件',
  beforeRead: '连接后读取',
  badMinutes: '请输入 1–120 的整数分钟',
});

export const RECORDS = Object.freeze({
  standby: {
    extract: (d) => ({
      enabled: d.enabled, sleeping: d.sleeping, save: d.save, token: d.token, link: d.link, lights: d.lights,
      generation: d.generation, error: d.error, minutes: d.minutes,
    }),
    payload: (fresh, w, token) => ({
      enabled: w.enabled ? 1 : 0, token, generation: fresh.generation, minutes: w.minutes, lights: w.lights ? 1 : 0,
    }),
    same: (back, w) => back.enabled === (w.enabled ? 1 : 0) && back.minutes === w.minutes && back.lights === (w.lights ? 1 : 0),
  },
});

// The minutes field as an integer 1-120, or null.
export function parseMinutes(text) {
  const s = String(text ?? '').trim();
  if (!/^\d{1,3}$/.test(s)) return null;
  const n = Number(s);
  return n >= MINUTES.min && n <= MINUTES.max ? n : null;
}

export function standbyLine(group) {
  const shared = sharedLine(group, 'standby', LINE);
  if (shared !== null) return shared;
  const d = group.state.records.standby.data;
  if (!d.enabled) return LINE.off;
  if (d.sleeping) {
    if (d.link === LINK.WAITING) return LINE.asleepWaiting;
    return d.link === LINK.UNCONFIRMED ? LINE.asleepUnconfirmed : LINE.asleep;
  }
  return d.link === LINK.UNCONFIRMED ? LINE.awakeUnconfirmed : LINE.on(d.minutes);
}

// `usbModeControl()`: the USB mode panel's control, which a save blocks.
export function installAutoStandby({ window: win = globalThis, timers, random, usbModeControl = () => null } = {}) {
  const doc = win.document;
  const $ = (id) => doc.getElementById(id);
  const panelShown = () => isShown($('standbyToggle') ?? $('standbyState'));

  function render() {
    const { state } = group;
    const r = state.records.standby;
    const d = r.data;
    const values = r.saving && r.wanted ? r.wanted
      : d ? { enabled: Boolean(d.enabled), minutes: d.minutes, lights: Boolean(d.lights) } : DEFAULTS;
    const blocked = !state.device || !d || state.capability !== true || r.saving || win.configBusy === true;
    const toggle = $('standbyToggle');
    const minutes = $('standbyMinutes');
    const lights = $('standbyLights');
    if (toggle) { toggle.checked = values.enabled; toggle.disabled = blocked; }
    if (lights) { lights.checked = values.lights; lights.disabled = blocked; }
    if (minutes) {
      // Never overwrite what the user is typing.
      if (doc.activeElement !== minutes || blocked) minutes.value = String(values.minutes);
      minutes.disabled = blocked;
    }
    const line = $('standbyState');
    if (line) line.textContent = standbyLine(group);
  }

  const group = createSettingGroup({
    window: win, timers, random, key: 'auto-standby', report: STANDBY_REPORT,
    capability: (caps) => caps.autoStandby, records: RECORDS, render, shown: panelShown,
    texts: { saveFailed: (e) => `设备保存失败 (${e})` },
  });

  function change() {
    const r = group.state.records.standby;
    if (r.saving || !r.data) { render(); return; }
    const minutes = parseMinutes($('standbyMinutes')?.value);
    if (minutes === null) {
      r.note = LINE.badMinutes;
      r.noteAt = { generation: r.data.generation, save: r.data.save };
      $('standbyMinutes')?.blur?.();
      render();
      return;
    }
    // A USB mode switch must not cut the save: the receiver restarts on a switch.
    const modeControl = usbModeControl();
    modeControl?.block?.('standby', true);
    group.save('standby', {
      enabled: Boolean($('standbyToggle')?.checked), minutes, lights: Boolean($('standbyLights')?.checked),
    }).finally(() => modeControl?.block?.('standby', false)).then(render);
  }
  for (const id of ['standbyToggle', 'standbyMinutes', 'standbyLights']) $(id)?.addEventListener('change', change);

  // The connect flow reads the setting once, over the open device, after the receiver is selected.
  async function connect(ctx) {
    group.follow();
    if (group.state.device !== ctx.device) return;
    if (!ctx.caps?.autoStandby) { group.state.capability = false; render(); return; }
    group.state.capability = true;
    try {
      const view = await ctx.io.receiveFeatureReport(STANDBY_REPORT);
      if (!ctx.isCurrent()) return;
      group.apply(decodeReply(win, view, STANDBY_REPORT));
    } catch (error) {
      // A stand-by read that fails leaves the connection standing; the panel says why.
      if (ctx.isCurrent()) group.state.readError = group.texts.readFailed(errorText(error));
    }
    render();
  }

  joinConnectionPanel('standby', { connect, reset: () => group.reset() }, win);
  const stop = scheduleRefresh(win, timers, () => {
    if (!panelShown() || doc.activeElement === $('standbyMinutes')) return undefined;
    return group.refresh();
  }, { focus: false });
  win.addEventListener?.('tovren-config-idle', render);
  render();
  const handle = { group, connect, render, stop, refresh: (o) => group.refresh(o), change };
  return handle;
}

// The on/off switches of the receiver's own button-combination hotkeys (report 34), in every
// `data-receiver-hotkeys` panel, and the page global `tovrenReceiverHotkeys`.
import { joinConnectionPanel, RESET_ONLY_SLOT } from '../../kit/connection-panels.js';
import { decodeReport, encodeReport, payloadOf } from '../../hid/report-codec.js';
import { createSettingGroup, scheduleRefresh, isShown, sharedLine, el } from '../../kit/setting-group.js';

export const HOTKEYS_REPORT = 34;

export const GROUPS = Object.freeze([
  { bit: 0, label: '切换到 DS5', gesture: 'HOME + Y（左） · 按住 2 秒' },
  { bit: 1, label: '切换到 Xbox', gesture: 'HOME + X（上） · 按住 2 秒' },
  { bit: 2, label: '切换到 DSE', gesture: 'HOME + B（下） · 按住 2 秒' },
  { bit: 3, label: '切换到 TOVREN', gesture: 'HOME + A（右） · 按住 2 秒' },
  { bit: 4, label: '上一个已关联预设', gesture: 'HOME 按住约 0.7 秒，再按方向键左' },
  { bit: 5, label: '下一个已关联预设', gesture: 'HOME 按住约 0.7 秒，再按方向键右' },
  { bit: 6, label: '切换自适应扳机反馈', gesture: '＋ + ZR · 按住 2 秒' },
  { bit: 7, label: '断开接收器连接', gesture: 'C · 按住 2 秒' },
  { bit: 8, label: '进入 / 确认背键学习', gesture: '＋ + − · 按住 1.5 秒；学习时背键 + 目标按键按住 1 秒' },
  { bit: 9, label: '交换截图与 − 的映射', gesture: '截图 + − · 按住 2 秒' },
].map(Object.freeze));

export const LINE = Object.freeze({
  saving: '正在保存到接收器…',
  failed: '保存失败 · 当前仍使用原设置',
  ok: '开关保存在接收器，四种 USB 模式共用',
  missing: '当前固件不支持快捷键开关，需更新接收器固件',
  beforeRead: '连接后读取',
  summaryNone: `${GROUPS.length} 组组合与用途`,
  summary: (n) => `${n} / ${GROUPS.length} 组已开启`,
  retry: '重新读取',
});
const SAVE_TEXTS = {
  saving: LINE.saving,
  readFailed: (m) => `读取失败：${m}；可重新读取`,
  timeout: '保存超时，请重新读取确认',
};

// The 63 payload bytes of a reply with or without its report number.
export function payload(buffer) {
  return payloadOf(HOTKEYS_REPORT, buffer);
}

export function decode(buffer) {
  const r = decodeReport(HOTKEYS_REPORT, buffer);
  return { save: r.save, token: r.token, generation: r.generation, error: r.error, mask: r.mask, supported: r.supported };
}

// The set payload (63 bytes) for a mask.
export function encode(mask, token, generation) {
  return encodeReport(HOTKEYS_REPORT, { mask, token, generation });
}

export const RECORDS = Object.freeze({
  hotkeys: {
    extract: (d) => ({ save: d.save, token: d.token, generation: d.generation, error: d.error, mask: d.mask, supported: d.supported }),
    payload: (fresh, mask, token) => ({ mask, token, generation: fresh.generation }),
    same: (back, mask) => back.mask === mask,
  },
});

const count = (mask) => GROUPS.filter((g) => (mask >> g.bit) & 1).length;

export function hotkeysLine(group) {
  return sharedLine(group, 'hotkeys', LINE) ?? LINE.ok;
}

function build(doc, panel) {
  if (panel.querySelector('[data-hotkeys-list]')) return;
  const summary = el(doc, 'p', { cls: 'receiver-hotkeys-summary', text: LINE.summaryNone, attrs: { 'data-hotkeys-summary': '' } });
  const list = el(doc, 'ul', { cls: 'receiver-hotkeys-list', attrs: { 'data-hotkeys-list': '' } });
  for (const g of GROUPS) {
    const item = el(doc, 'li', { cls: 'receiver-hotkey' });
    const label = el(doc, 'label', { cls: 'receiver-hotkey-switch' });
    const input = el(doc, 'input', { attrs: { type: 'checkbox', 'data-hotkey-bit': String(g.bit) } });
    input.disabled = true;
    label.append(input, el(doc, 'span', { cls: 'receiver-hotkey-label', text: g.label }));
    item.append(label, el(doc, 'span', { cls: 'receiver-hotkey-gesture', text: g.gesture }));
    list.append(item);
  }
  const foot = el(doc, 'div', { cls: 'receiver-hotkeys-foot' });
  const line = el(doc, 'p', { cls: 'note', text: LINE.beforeRead, attrs: { 'data-hotkeys-state': '', role: 'status' } });
  const retry = el(doc, 'button', { text: LINE.retry, attrs: { type: 'button', 'data-hotkeys-retry': '' } });
  foot.append(line, retry);
  panel.append(summary, list, foot);
}

export function install({ window: win = globalThis, timers, random } = {}) {
  const api = win.tovrenReceiverHotkeys;
  if (api?.panel) return api.panel;
  const doc = win.document;
  const panels = () => [...doc.querySelectorAll('[data-receiver-hotkeys]')];
  let pending = null;  // { bit, on } while a save runs

  function render() {
    const { state } = group;
    const r = state.records.hotkeys;
    const data = r.data;
    const blocked = !state.device || !data || state.capability !== true || r.saving || state.pageBusy || win.configBusy === true;
    const text = hotkeysLine(group);
    for (const panel of panels()) {
      for (const input of panel.querySelectorAll('[data-hotkey-bit]')) {
        const bit = Number(input.getAttribute('data-hotkey-bit'));
        const on = pending && pending.bit === bit ? pending.on : Boolean(data && (data.mask >> bit) & 1);
        input.checked = on;
        input.disabled = blocked || !data || !((data.supported >> bit) & 1);
      }
      const summary = panel.querySelector('[data-hotkeys-summary]');
      if (summary) summary.textContent = data ? LINE.summary(count(data.mask)) : LINE.summaryNone;
      const line = panel.querySelector('[data-hotkeys-state]');
      if (line) line.textContent = text;
      const retry = panel.querySelector('[data-hotkeys-retry]');
      if (retry) retry.disabled = !state.device || state.refreshing || r.saving;
    }
  }

  const group = createSettingGroup({
    window: win, timers, random, key: 'receiver-hotkeys', report: HOTKEYS_REPORT,
    capability: (caps) => caps.virtualTrigger, records: RECORDS, render, texts: SAVE_TEXTS,
    shown: () => panels().some(isShown),
  });

  async function save(bit, on) {
    if (!GROUPS.some((g) => g.bit === bit) || group.state.records.hotkeys.saving) return false;
    pending = { bit, on: Boolean(on) };
    try {
      // The mask read at the start of the save, with this one bit changed.
      return await group.save('hotkeys', (fresh) => (on ? fresh.mask | (1 << bit) : fresh.mask & ~(1 << bit)) & 0xffff);
    } finally {
      pending = null;
      render();
    }
  }

  for (const panel of panels()) {
    build(doc, panel);
    panel.addEventListener('change', (event) => {
      const input = event.target?.closest?.('[data-hotkey-bit]');
      if (!input) return;
      save(Number(input.getAttribute('data-hotkey-bit')), input.checked);
    });
    panel.querySelector('[data-hotkeys-retry]')?.addEventListener('click', () => group.refresh({ force: true, recheck: true }));
  }
  win.receiverHotkeysBusy = (on) => group.setBusy(on);
  joinConnectionPanel(RESET_ONLY_SLOT, { reset: () => { pending = null; group.reset(); } }, win);
  const stop = scheduleRefresh(win, timers, () => group.refresh());
  render();
  const panel = {
    group, stop, render,
    refresh: (options) => group.refresh(options),
    save,
    status: () => {
      const data = group.state.records.hotkeys.data;
      return {
        line: hotkeysLine(group), summary: data ? LINE.summary(count(data.mask)) : LINE.summaryNone,
        mask: data?.mask ?? null, supported: data?.supported ?? null, capability: group.state.capability,
        saving: group.state.records.hotkeys.saving,
      };
    },
  };
  win.tovrenReceiverHotkeys = { ...(api ?? publicApi), panel };
  return panel;
}

export const publicApi = Object.freeze({ groups: GROUPS, payload, decode, encode, install });

// Puts the protocol half of the page global in place; `install` adds the panel.
export function exposeReceiverHotkeys(win = globalThis) {
  if (!win.tovrenReceiverHotkeys) win.tovrenReceiverHotkeys = { ...publicApi };
  return win.tovrenReceiverHotkeys;
}


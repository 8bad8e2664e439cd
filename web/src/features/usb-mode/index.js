// USB output mode, the runtime panel and the BLE interval on the page:
//
//   const usbMode = installUsbMode({ window, presets });   // once; presets: () -> the presets' handle
//
// The handle: control ({ canSwitch(), block(name, on), refresh(io), current() (the mode 0-3 or null),
// pending() }), refresh(), refreshIn(io) (a full refresh inside a running job; the runtime record
// or null), showFailure(error), onFullRefresh(fn), onPoll(fn), ble,
// usb, runtime. Events: "tovren-usb-mode" ({ mode }) when the mode is read, and
// "tovren-runtime-status" (the decoded runtime record) on every report-9 read.
import { joinConnectionPanel } from '../../kit/connection-panels.js';
import { MODE_EVENT } from '../../kit/events.js';
import { createUsbMode } from './mode.js';
import { createBleInterval, CODE } from './ble.js';
import { createRuntime, LEVELS } from './runtime.js';

function h(doc, tag, attrs = {}, children = []) {
  const el = doc.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') el.textContent = v;
    else if (k === 'class') el.className = v;
    else el.setAttribute(k, v);
  }
  for (const c of children) el.append(c);
  return el;
}

// The panel's elements, unless the page already has them; rates and temperature live in the top bar.
function ensurePanel(doc) {
  if (doc.getElementById('runtimePanel')) return;
  const cells = Array.from({ length: LEVELS }, () => h(doc, 'span', { class: 'battery-cell', 'data-filled': 'false' }));
  const panel = h(doc, 'div', { id: 'runtimePanel', class: 'runtime-panel' }, [
    h(doc, 'div', { class: 'runtime-battery' }, [
      h(doc, 'span', { class: 'battery-icon', 'aria-hidden': 'true' }, cells),
      h(doc, 'span', { class: 'charge-mark', title: '充电中', hidden: '', text: 'ϟ' }),
      h(doc, 'strong', { id: 'batteryLevel', text: '电量未知' }),
      h(doc, 'span', { id: 'chargeState', text: '尚未读取' }),
      h(doc, 'span', { id: 'batteryVoltage', text: '电压未知' }),
    ]),
    h(doc, 'p', { id: 'batteryMeta', class: 'note', text: '等待真实手柄数据。' }),
    h(doc, 'p', { id: 'rateState', class: 'note', text: '连接接收器后显示' }),
    h(doc, 'p', { id: 'motorOutput', class: 'note', text: '连接接收器后显示' }),
    h(doc, 'button', { type: 'button', id: 'runtimeRead', text: '读取状态' }),
    h(doc, 'div', { class: 'ble-interval' }, [
      h(doc, 'label', {}, [h(doc, 'input', { type: 'checkbox', id: 'bleIntervalToggle', disabled: '' }), doc.createTextNode(' 蓝牙超频')]),
      h(doc, 'select', { id: 'bleIntervalRate', disabled: '' }, [[CODE.r200, '200Hz'], [CODE.r266, '266Hz'], [CODE.r400, '400Hz']]
        .map(([v, t]) => h(doc, 'option', { value: String(v), text: t }))),
      h(doc, 'select', { id: 'bleIntervalPhy', disabled: '' }, [[1, '1M PHY'], [2, '2M PHY']].map(([v, t]) => h(doc, 'option', { value: String(v), text: t }))),
      h(doc, 'p', { id: 'bleIntervalState', class: 'note' }),
    ]),
  ]);
  for (const id of ['bleRate', 'usbRate', 'receiverTemperature']) {
    if (!doc.getElementById(id)) panel.append(h(doc, 'span', { id, text: '--' }));
  }
  const card = doc.querySelector('[aria-labelledby="vibrationTitle"]') ?? doc.querySelector('main.dashboard') ?? doc.body;
  card.append(panel);
}

function appendLog(win, line) {
  const area = win.document.getElementById('log');
  if (area) area.textContent += `${line}\n`;
  try { win.tovrenDiagnostics?.message?.(line); } catch { /* the line on screen is what matters */ }
}

// `batteryNoticesActive()`: battery notices want the runtime poll while the page is hidden.
export function installUsbMode({
  window: win = globalThis, timers, random, presets = () => null, batteryNoticesActive = () => false,
} = {}) {
  const doc = win.document;
  ensurePanel(doc);
  const fullRefreshHooks = [];
  const pollHooks = [];

  const usb = createUsbMode({ window: win, timers, random });
  const ble = createBleInterval({
    window: win, timers, usbMode: usb.control, log: (line) => appendLog(win, line),
    hooks: {
      fullConfigBleCode: (io) => presets()?.bleCode?.(io),
      recordBleCode: (code) => presets()?.snapshot?.recordBleCode?.(code),
    },
  });
  const runtime = createRuntime({
    window: win, timers, mode: usb.control, ble,
    hooks: {
      onFullRefresh: fullRefreshHooks, onPoll: pollHooks,
      allowHidden: () => batteryNoticesActive() === true,
    },
  });

  usb.bind();
  ble.bind();
  runtime.showDisconnected();
  doc.getElementById('runtimeRead')?.addEventListener('click', () => runtime.refresh());
  win.addEventListener?.(MODE_EVENT, (event) => runtime.applyMode(event.detail?.mode));

  const leaveMode = joinConnectionPanel('usbMode', usb.panel, win);
  const leaveRuntime = joinConnectionPanel('runtime', runtime.panel, win);

  const handle = {
    control: usb.control,
    refresh: runtime.refresh,
    refreshIn: runtime.refreshIn,
    showFailure: runtime.showFailure,
    onFullRefresh: (fn) => { fullRefreshHooks.push(fn); },
    onPoll: (fn) => { pollHooks.push(fn); },
    ble, usb, runtime,
    leave: () => { leaveMode(); leaveRuntime(); },
  };
  return handle;
}

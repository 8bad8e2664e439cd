import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import {
  installDisplaySwitch, parseInputCode, formatCode, codeLabel, TEXTS, RESTORE_MS,
} from '../../../web/src/features/display-switch/index.js';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8')
  .replace(/<script[^>]*><\/script>/g, '');
const settle = async () => { for (let i = 0; i < 6; i += 1) await new Promise((r) => setTimeout(r, 0)); };

function config(over = {}) {
  return {
    enabled: false, monitorId: '', pcInput: 15, qkvInput: 17, switchToQkv: true, sleepPcOnQkvSwitch: false,
    switchToPc: true, restoreOnPcWake: true, ...over,
  };
}

// A native side that answers like the display switch: status records with a rising revision.
function native(over = {}) {
  const n = { calls: [], fail: {}, listeners: {}, revision: 0, generation: 0 };
  n.config = config(over);
  n.monitors = [];
  n.sleepPending = false;
  n.status = () => ({
    supported: true, config: { ...n.config, generation: n.generation }, monitors: n.monitors, receiverConnected: true,
    firmwareSupported: true, busy: false, sleepPending: n.sleepPending, revision: ++n.revision, message: '已开启 · 等待连接接收器',
    lastSwitchOutcome: null,
  });
  n.invoke = async (name, args = {}) => {
    n.calls.push([name, args]);
    if (n.fail[name]) throw n.fail[name];
    switch (name) {
      case 'display_switch_status': return n.status();
      case 'display_switch_cancel_sleep': n.sleepPending = false; return n.status();
      case 'display_switch_refresh_monitors':
        n.monitors = [{ id: 'edid:DEL-a0b1-SN1@card0-DP-1', deviceName: 'card0-DP-1', friendlyName: 'DELL U2720Q', primary: true,
          width: 2560, height: 1440, ddcSupported: true, currentInput: 15, maxInput: 27, error: null }];
        return n.status();
      case 'display_switch_save':
        if (args.expectedGeneration !== n.generation) throw '显示器切换设置已改变，请重新读取后重试';
        n.config = { ...args.config };
        n.generation += 1;
        return n.status();
      case 'display_switch_read_current': return 0x12;
      case 'display_switch_test': return n.status();
      default: throw new Error(name);
    }
  };
  n.listen = (event, handler) => { n.listeners[event] = handler; return () => {}; };
  n.emit = (payload) => n.listeners['display-switch-status']?.({ payload });
  n.named = (name) => n.calls.filter(([c]) => c === name);
  return n;
}

async function view(n, { host = true } = {}) {
  const win = new JSDOM(PAGE, { url: 'http://127.0.0.1/index.html' }).window;
  const api = installDisplaySwitch({ window: win, invoke: n.invoke, listen: n.listen, host });
  await api.ready;
  await settle();
  const el = (id) => win.document.getElementById(id);
  const change = async (id, value) => {
    const field = el(id);
    if (field.type === 'checkbox') field.checked = value; else field.value = value;
    field.dispatchEvent(new win.Event('change'));
    await settle();
  };
  return { win, api, el, change };
}

describe('input codes', () => {
  test('custom codes: hex with 0x, up to three decimal digits, or hex with a letter; 1 to 255', () => {
    const cases = [
      ['0x0F', 15], ['0X1b', 27], ['0x1', 1], ['17', 17], ['255', 255], ['1b', 27], ['F', 15], [' 0x11 ', 17],
      ['0', null], ['256', null], ['0x100', null], ['0x', null], ['1234', null], ['abc', null], ['', null], ['1.5', null],
      ['0x00', null], ['g1', null],
    ];
    for (const [text, value] of cases) assert.equal(parseInputCode(text), value, text);
    assert.equal(formatCode(5), '0x05');
    assert.equal(codeLabel(0x0f), 'DP1 (0x0F)');
    assert.equal(codeLabel(0x1b), 'USB-C (0x1B)');
    assert.equal(codeLabel(0x05), '0x05');
  });
});

describe('display switch view', { timeout: 10000 }, () => {
  test('shows the status, follows events by revision, and says when it is unsupported', async () => {
    const n = native({ enabled: true, monitorId: 'card0-DP-1', pcInput: 0x1b, qkvInput: 0x42 });
    const v = await view(n);
    assert.equal(v.el('displaySwitchState').textContent, '已开启 · 等待连接接收器');
    assert.equal(v.el('displaySwitchEnabled').checked, true);
    assert.equal(v.el('displaySwitchPcInput').value, String(0x1b));
    assert.equal(v.el('displaySwitchQkvInput').value, 'custom');
    assert.equal(v.el('displaySwitchQkvCustom').value, '0x42');
    assert.equal(v.el('displaySwitchQkvCustom').hidden, false);
    assert.equal(v.el('displaySwitchMonitor').value, 'card0-DP-1', 'a saved monitor not listed stays selected');
    const newer = { ...n.status(), message: '已切换显示器信号源至 DP1 (0x0F)' };
    const older = { ...newer, revision: newer.revision - 5, message: 'old' };
    n.emit(newer);
    n.emit(older);
    assert.equal(v.el('displaySwitchState').textContent, '已切换显示器信号源至 DP1 (0x0F)');
    assert.equal(v.api.status().revision, newer.revision);

    const plain = await view(native(), { host: false });
    assert.equal(plain.el('displaySwitchState').textContent, TEXTS.unsupported);
    assert.equal(plain.el('displaySwitchEnabled').disabled, true);
  });

  test('a change saves with the shown generation; turning it on first lists the monitors', async () => {
    const n = native();
    const v = await view(n);
    await v.change('displaySwitchEnabled', true);
    assert.deepEqual(n.calls.map(([c]) => c), ['display_switch_status', 'display_switch_refresh_monitors', 'display_switch_save']);
    assert.deepEqual(n.named('display_switch_save')[0][1], { config: config({ enabled: true }), expectedGeneration: 0 });
    assert.equal(v.el('displaySwitchMonitor').options.length, 2);
    await v.change('displaySwitchMonitor', 'edid:DEL-a0b1-SN1@card0-DP-1');
    const second = n.named('display_switch_save')[1][1];
    assert.equal(second.expectedGeneration, 1);
    assert.equal(second.config.monitorId, 'edid:DEL-a0b1-SN1@card0-DP-1');
  });

  test('bad or equal codes are not saved; a failed save re-reads and says why', async () => {
    const n = native({ enabled: true, monitorId: 'card0-DP-1' });
    const v = await view(n);
    await v.change('displaySwitchPcInput', 'custom');
    assert.equal(n.named('display_switch_save').length, 0, 'choosing custom waits for the code');
    await v.change('displaySwitchPcCustom', '0x100');
    assert.equal(v.el('displaySwitchNote').textContent, TEXTS.badCode);
    await v.change('displaySwitchPcCustom', '0x11');
    assert.equal(v.el('displaySwitchNote').textContent, TEXTS.sameCodes);
    assert.equal(n.named('display_switch_save').length, 0);
    n.fail.display_switch_save = '用户数据目录无效';
    await v.change('displaySwitchPcCustom', '0x12');
    assert.equal(v.el('displaySwitchNote').textContent, `${TEXTS.saveFailed}用户数据目录无效`);
    assert.equal(n.named('display_switch_status').length, 2);
  });

  test('unticking the sleep option while a sleep is pending cancels it first', async () => {
    const n = native({ enabled: true, monitorId: 'card0-DP-1', sleepPcOnQkvSwitch: true });
    n.sleepPending = true;
    const v = await view(n);
    await v.change('displaySwitchSleep', false);
    assert.deepEqual(n.calls.slice(1).map(([c]) => c), ['display_switch_cancel_sleep', 'display_switch_save']);
    n.sleepPending = true;
    n.emit(n.status());
    n.fail.display_switch_cancel_sleep = '接收器状态不可用';
    await v.change('displaySwitchEnabled', false);
    assert.equal(n.named('display_switch_cancel_sleep').length, 2);
    assert.equal(n.named('display_switch_save').length, 2, 'the save after it still went through');
    assert.equal(v.el('displaySwitchNote').textContent, `${TEXTS.cancelFailed}接收器状态不可用`);
  });

  test('read current sets the PC input; the test switch sends both codes with the restore delay', async () => {
    const n = native({ enabled: true, monitorId: 'card0-DP-1' });
    const v = await view(n);
    v.el('displaySwitchReadCurrent').click();
    await settle();
    assert.deepEqual(n.named('display_switch_read_current')[0][1], { monitorId: 'card0-DP-1' });
    assert.equal(n.named('display_switch_save')[0][1].config.pcInput, 0x12);
    assert.equal(v.el('displaySwitchNote').textContent, `${TEXTS.readDone}HDMI2 (0x12)`);
    v.el('displaySwitchTest').click();
    await settle();
    assert.deepEqual(n.named('display_switch_test')[0][1], { monitorId: 'card0-DP-1', qkvInput: 17, pcInput: 0x12, autoRestoreMs: RESTORE_MS });
    n.fail.display_switch_test = '显示器切换正在执行中，请稍候';
    v.el('displaySwitchTest').click();
    await settle();
    assert.equal(v.el('displaySwitchNote').textContent, `${TEXTS.testFailed}显示器切换正在执行中，请稍候`);
    n.fail.display_switch_refresh_monitors = '显示器探测超时';
    v.el('displaySwitchRefresh').click();
    await settle();
    assert.equal(v.el('displaySwitchNote').textContent, `${TEXTS.refreshFailed}显示器探测超时`);
  });
});

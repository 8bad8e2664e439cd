import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { installControllerHotkey, CONFIG_EVENT, TEXTS } from '../../../web/src/features/controller-hotkey/index.js';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8')
  .replace(/<script[^>]*><\/script>/g, '');
const settle = async () => { for (let i = 0; i < 6; i += 1) await new Promise((r) => setTimeout(r, 0)); };

// A native side that keeps the settings like the hotkey state: a generation that moves on with
// every saved change and refuses a save made against another one.
function native() {
  const n = { calls: [], listeners: {}, fail: {}, hold: null };
  n.status = { config: { enabled: false, buttons: ['lstick', 'rstick'], holdMs: 800 }, generation: 0, supported: true, connected: false, message: '已关闭 · 可选择按键和长按时间后开启' };
  n.copy = () => structuredClone(n.status);
  n.invoke = async (name, args) => {
    n.calls.push([name, structuredClone(args)]);
    if (n.hold) await n.hold;
    if (n.fail[name]) throw n.fail[name];
    if (name === 'controller_hotkey_status') return n.copy();
    if (name === 'controller_hotkey_save') {
      if (args.expectedGeneration !== n.status.generation) throw '快捷键设置已改变，请重新读取后重试';
      if (JSON.stringify(args.config) !== JSON.stringify(n.status.config)) {
        n.status.config = args.config;
        n.status.generation += 1;
        n.status.message = args.config.enabled ? '等待手柄输入接口…' : '已关闭';
      }
      return n.copy();
    }
    throw `unknown ${name}`;
  };
  n.listen = (event, handler) => { n.listeners[event] = handler; return () => {}; };
  n.emit = (payload) => n.listeners['controller-hotkey-status']({ event: 'controller-hotkey-status', payload: structuredClone(payload) });
  return n;
}

async function setup({ gameMode = false } = {}) {
  const dom = new JSDOM(PAGE);
  const win = dom.window;
  if (gameMode) win.__TOVREN_GAME_MODE__ = true;
  const n = native();
  const configs = [];
  win.addEventListener(CONFIG_EVENT, (e) => configs.push(e.detail));
  const view = installControllerHotkey({ window: win, invoke: n.invoke, listen: n.listen, host: true });
  await settle();
  const el = (id) => win.document.getElementById(id);
  const change = async (id, value) => {
    const c = el(id);
    if (c.type === 'checkbox') c.checked = value; else c.value = value;
    c.dispatchEvent(new win.Event('change', { bubbles: true }));
    await settle();
  };
  const saves = () => n.calls.filter(([name]) => name === 'controller_hotkey_save').map(([, a]) => a);
  return { win, n, view, el, change, saves, configs };
}

describe('controller hotkey settings view', () => {
  test('shows the status read at start and tells the navigation its configuration', async () => {
    const { el, configs, win } = await setup();
    assert.equal(el('controllerHotkeyState').textContent, '已关闭 · 可选择按键和长按时间后开启');
    assert.equal(el('controllerHotkeyFirst').value, 'lstick');
    assert.equal(el('controllerHotkeySecond').value, 'rstick');
    assert.equal(el('controllerHotkeySeconds').value, '0.8');
    assert.equal(el('controllerHotkeyToggle').disabled, false);
    assert.deepEqual([...el('controllerHotkeyFirst').options].map((o) => o.value),
      ['a', 'b', 'x', 'y', 'l', 'r', 'minus', 'plus', 'lstick', 'rstick']);
    assert.deepEqual([...el('controllerHotkeySecond').options].slice(0, 2).map((o) => o.textContent), ['无（单键）', 'A（右）']);
    // The first button cannot also be chosen as the second.
    assert.deepEqual([...el('controllerHotkeySecond').options].filter((o) => o.disabled).map((o) => o.value), ['lstick']);
    assert.deepEqual(configs, [{ enabled: false, buttons: ['lstick', 'rstick'], holdMs: 800 }]);
    assert.deepEqual(win.tovrenControllerHotkey.config(), configs[0]);
  });

  test('saves: the same button twice is one button, hold times at and past the limits', async () => {
    const { el, change, saves, n } = await setup();
    await change('controllerHotkeyToggle', true);
    assert.deepEqual(saves().at(-1), { config: { enabled: true, buttons: ['lstick', 'rstick'], holdMs: 800 }, expectedGeneration: 0 });
    assert.equal(el('controllerHotkeyState').textContent, '等待手柄输入接口…');

    await change('controllerHotkeySecond', 'lstick');
    assert.deepEqual(saves().at(-1).config.buttons, ['lstick']);
    assert.equal(el('controllerHotkeySecond').value, '');

    const before = saves().length;
    for (const bad of ['0.25', '5.1', '', 'abc']) {
      await change('controllerHotkeySeconds', bad);
      assert.equal(el('controllerHotkeyState').textContent, TEXTS.badHold, bad);
      assert.equal(el('controllerHotkeySeconds').value, '0.8', 'the saved value is shown again');
    }
    assert.equal(saves().length, before);

    for (const [text, ms] of [['0.3', 300], ['5', 5000], ['1.25', 1250]]) {
      await change('controllerHotkeySeconds', text);
      assert.equal(saves().at(-1).config.holdMs, ms, text);
      assert.equal(saves().at(-1).expectedGeneration, n.status.generation - 1);
    }
  });

  test('a save refused for a moved generation shows the refusal and the settings read again', async () => {
    const { el, change, n } = await setup();
    // Another page saved meanwhile.
    n.status = { ...n.status, config: { enabled: true, buttons: ['plus'], holdMs: 1500 }, generation: 4, message: '等待手柄输入接口…' };
    await change('controllerHotkeyFirst', 'a');
    assert.equal(el('controllerHotkeyState').textContent, '保存失败：快捷键设置已改变，请重新读取后重试');
    assert.equal(el('controllerHotkeyFirst').value, 'plus');
    assert.equal(el('controllerHotkeySecond').value, '');
    assert.equal(el('controllerHotkeySeconds').value, '1.5');
    assert.equal(el('controllerHotkeyToggle').checked, true);
    assert.equal(el('controllerHotkeyFirst').disabled, false);
  });

  test('a failed save whose re-read fails too keeps the controls usable with the last settings', async () => {
    const { el, change, n } = await setup();
    n.fail.controller_hotkey_save = '写入失败';
    n.fail.controller_hotkey_status = '读取失败';
    await change('controllerHotkeyFirst', 'a');
    assert.equal(el('controllerHotkeyState').textContent, '保存失败：写入失败');
    assert.equal(el('controllerHotkeyFirst').value, 'lstick');
    assert.equal(el('controllerHotkeyFirst').disabled, false);
  });

  test('status events: applied at once, buffered while busy, older ones dropped', async () => {
    const { el, n, view, change } = await setup();
    n.emit({ ...n.status, connected: true, message: '已就绪 · 共享读取输入，按住所选组合键唤出 / 收起' });
    assert.equal(el('controllerHotkeyState').textContent, '已就绪 · 共享读取输入，按住所选组合键唤出 / 收起');

    // During a save the loop reports the new generation before the save's answer arrives.
    let release;
    n.hold = new Promise((r) => { release = r; });
    const saving = change('controllerHotkeyToggle', true);
    await settle();
    assert.equal(el('controllerHotkeyState').textContent, '正在保存…');
    assert.equal(el('controllerHotkeyToggle').disabled, true);
    n.emit({ ...n.status, config: { enabled: true, buttons: ['lstick', 'rstick'], holdMs: 800 }, generation: 1, connected: true, message: '已就绪 · 新的状态' });
    n.emit({ ...n.status, generation: 0, message: '旧的状态' });
    n.hold = null;
    release();
    await saving;
    await settle();
    assert.equal(el('controllerHotkeyState').textContent, '已就绪 · 新的状态');
    assert.equal(view.state.applied.generation, 1);

    // An older event when idle only re-renders.
    n.emit({ ...n.status, generation: 0, config: { enabled: false, buttons: ['a'], holdMs: 300 }, message: '旧的状态' });
    assert.equal(el('controllerHotkeyState').textContent, '已就绪 · 新的状态');
    assert.equal(el('controllerHotkeyFirst').value, 'lstick');
  });

  test('unsupported, read failure, retry and game mode', async () => {
    const { el, n, win } = await setup({ gameMode: true });
    assert.ok(el('controllerHotkeyDescription').textContent.startsWith('设置组合键和长按时间。同一组合唤出控制台'));
    n.emit({ ...n.status, generation: 1, supported: false, message: '等待' });
    assert.equal(el('controllerHotkeyState').textContent, '此系统暂不支持后台手柄快捷键');
    assert.equal(el('controllerHotkeyToggle').disabled, true);

    n.fail.controller_hotkey_status = 'poisoned lock: another task failed inside';
    el('controllerHotkeyRetry').click();
    await settle();
    assert.equal(el('controllerHotkeyState').textContent, '读取失败：poisoned lock: another task failed inside');
    delete n.fail.controller_hotkey_status;
    n.status.generation = 2;
    win.dispatchEvent(new win.Event('focus'));
    await settle();
    assert.equal(el('controllerHotkeyState').textContent, '已关闭 · 可选择按键和长按时间后开启');
    assert.equal(el('controllerHotkeyToggle').disabled, false);
  });

  test('without the desktop host nothing is installed', () => {
    const dom = new JSDOM(PAGE);
    assert.equal(installControllerHotkey({ window: dom.window, invoke: async () => { throw 'x'; }, host: false }), null);
    assert.equal(dom.window.tovrenControllerHotkey, undefined);
  });
});

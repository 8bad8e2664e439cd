// The controller hotkey's settings row: the switch, the two buttons, the hold time and the status
// line, read and saved through the native commands with the generation last seen, following the
// native status event. The configuration in force goes to the gamepad navigation as the window
// event "tovren-controller-hotkey-config" and through `tovrenControllerHotkey.config()`.
//
//   installControllerHotkey({ window, invoke, listen, host });   // once, desktop host only
import { errorText } from '../../host/error-text.js';

export const STATUS_EVENT = 'controller-hotkey-status';
export const CONFIG_EVENT = 'tovren-controller-hotkey-config';
export const MIN_HOLD_MS = 300;
export const MAX_HOLD_MS = 5000;

export const BUTTONS = Object.freeze([
  ['a', 'A（右）'], ['b', 'B（下）'], ['x', 'X（上）'], ['y', 'Y（左）'], ['l', 'L'], ['r', 'R'],
  ['minus', '−'], ['plus', '＋'], ['lstick', '左摇杆按下'], ['rstick', '右摇杆按下'],
]);

export const TEXTS = Object.freeze({
  reading: '正在读取…',
  single: '无（单键）',
  unsupported: '此系统暂不支持后台手柄快捷键',
  readFailed: '读取失败：',
  saving: '正在保存…',
  saveFailed: '保存失败：',
  badHold: '长按时间应为 0.3–5 秒',
  gameMode: '设置组合键和长按时间。同一组合唤出控制台，再次长按或点击“返回游戏”收起。调整设置不会自动暂停游戏；请先暂停再操作。已改键时以 USB 输出键位为准。',
});

const IDS = ['controllerHotkeyToggle', 'controllerHotkeyFirst', 'controllerHotkeySecond', 'controllerHotkeySeconds'];

// A record the view can show; anything else from the native side is not applied.
function isStatus(s) {
  return Boolean(s) && typeof s === 'object' && Number.isSafeInteger(s.generation) && s.config && typeof s.config === 'object'
    && Array.isArray(s.config.buttons) && s.config.buttons.length > 0;
}

// The configuration the controls describe, or null when the hold time is out of range.
export function configFromControls({ enabled, first, second, seconds }) {
  const text = String(seconds ?? '').trim();
  const value = text === '' ? NaN : Number(text);
  const holdMs = Math.round(value * 1000);
  if (!Number.isFinite(value) || holdMs < MIN_HOLD_MS || holdMs > MAX_HOLD_MS) return null;
  const buttons = second && second !== first ? [first, second] : [first];
  return { enabled: enabled === true, buttons, holdMs };
}

export function installControllerHotkey({ window: win = globalThis, invoke, listen = () => () => {}, host = Boolean(win.__WVHOST__) } = {}) {
  const doc = win.document;
  const el = (id) => doc.getElementById(id);
  if (!host || !el('controllerHotkeyToggle')) return null;
  const state = { applied: null, busy: false, buffered: null };
  const api = { config: () => state.applied?.config };
  win.tovrenControllerHotkey = api;

  const line = (text) => { const l = el('controllerHotkeyState'); if (l) l.textContent = text; };

  function fillSelects() {
    for (const [id, withNone] of [['controllerHotkeyFirst', false], ['controllerHotkeySecond', true]]) {
      const select = el(id);
      if (!select || select.options.length) continue;
      if (withNone) select.add(new win.Option(TEXTS.single, ''));
      for (const [name, label] of BUTTONS) select.add(new win.Option(label, name));
    }
  }

  function render() {
    const s = state.applied;
    const off = state.busy || !s || s.supported === false;
    for (const id of IDS) { const c = el(id); if (c) c.disabled = off; }
    const first = el('controllerHotkeyFirst');
    const second = el('controllerHotkeySecond');
    if (!off) {
      el('controllerHotkeyToggle').checked = s.config.enabled === true;
      if (first) first.value = s.config.buttons[0];
      if (second) second.value = s.config.buttons[1] ?? '';
      const seconds = el('controllerHotkeySeconds');
      if (seconds) seconds.value = String(s.config.holdMs / 1000);
    }
    if (first && second) {
      for (const option of second.options) option.disabled = option.value !== '' && option.value === first.value;
    }
  }

  function apply(status) {
    let next = status;
    if (state.buffered && state.buffered.generation >= next.generation) next = state.buffered;
    state.buffered = null;
    if (state.applied && next.generation < state.applied.generation) { render(); return; }
    state.applied = next;
    render();
    line(next.supported === false ? TEXTS.unsupported : String(next.message ?? ''));
    win.dispatchEvent(new win.CustomEvent(CONFIG_EVENT, { detail: next.config }));
  }

  const notOlder = (s) => isStatus(s) && (!state.applied || s.generation >= state.applied.generation);

  async function refresh() {
    if (state.busy) return;
    state.busy = true;
    render();
    let answer = null;
    let failure = null;
    try {
      const s = await invoke('controller_hotkey_status', {});
      if (notOlder(s)) answer = s;
    } catch (error) {
      failure = error;
    }
    state.busy = false;
    const next = answer ?? state.buffered;
    if (next) { apply(next); return; }
    render();
    if (failure !== null) line(`${TEXTS.readFailed}${errorText(failure)}`);
  }

  async function save() {
    if (state.busy || !state.applied) return;
    const first = el('controllerHotkeyFirst');
    const second = el('controllerHotkeySecond');
    if (second.value === first.value) second.value = '';
    const config = configFromControls({
      enabled: el('controllerHotkeyToggle').checked, first: first.value, second: second.value,
      seconds: el('controllerHotkeySeconds').value,
    });
    if (!config) { render(); line(TEXTS.badHold); return; }
    state.busy = true;
    render();
    line(TEXTS.saving);
    const applied = state.applied;
    try {
      const saved = await invoke('controller_hotkey_save', { config, expectedGeneration: applied.generation });
      state.busy = false;
      apply(isStatus(saved) ? saved : applied);
    } catch (error) {
      let reread = null;
      try {
        const s = await invoke('controller_hotkey_status', {});
        if (notOlder(s)) reread = s;
      } catch { /* the settings last applied stay */ }
      state.busy = false;
      apply(reread ?? state.applied);
      line(`${TEXTS.saveFailed}${errorText(error)}`);
    }
  }

  function onStatus(payload) {
    if (!isStatus(payload)) return;
    if (!state.busy) { apply(payload); return; }
    if (!state.buffered || payload.generation >= state.buffered.generation) state.buffered = payload;
  }

  fillSelects();
  if (win.__TOVREN_GAME_MODE__) {
    const description = el('controllerHotkeyDescription');
    if (description) description.textContent = TEXTS.gameMode;
  }
  for (const id of IDS) el(id)?.addEventListener('change', () => { save(); });
  el('controllerHotkeyRetry')?.addEventListener('click', () => { refresh(); });
  win.addEventListener('focus', () => { refresh(); });
  listen(STATUS_EVENT, ({ payload } = {}) => onStatus(payload));
  line(TEXTS.reading);
  const started = refresh();
  return { api, refresh, save, started, state };
}

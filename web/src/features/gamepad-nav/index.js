// Steering the console's pages with a controller: the left stick moves a free cursor, the d-pad
// moves the focus, one face button confirms, the other goes back, the shoulders switch views, and
// select boxes, number fields and sliders are edited in place. Readings come from the native
// `controller-native-input` event while it is fresh (an empty one, no controller, for longer), else
// from the web view's gamepads. Mouse or keyboard input takes over at once.
//
//   installGamepadNavigation({ window, listen, host, calibrating });   // once, desktop host only
//   window.tovrenGamepadNavigation.status()
import {
  BACK_BUTTON, CONFIRM_BUTTON, HotkeyFilter, InputReader, direction, neighbor, protectedControl, stickVector, takesPart,
} from './input.js';

export { InputReader, HotkeyFilter, stickVector, direction, neighbor, protectedControl };

export const STORAGE_KEY = 'tovren.gamepad-navigation.enabled';
export const NATIVE_EVENT = 'controller-native-input';
export const TRIGGERED_EVENT = 'controller-hotkey-triggered';
export const CONFIG_EVENT = 'tovren-controller-hotkey-config';
export const NATIVE_FRESH_MS = 90;
// With no controller the native side repeats its empty reading only once a second; until it is
// this old it still keeps the web view's pads out.
export const NATIVE_EMPTY_HOLD_MS = 2500;
export const HOVER_EVERY_MS = 50;
export const EDGE_PX = 8;
export const SCROLL_ZONE_PX = 36;

const LETTERS = ['B', 'A']; // the labels of buttons 0 and 1 in the standard layout
const [CONFIRM, BACK] = [LETTERS[CONFIRM_BUTTON], LETTERS[BACK_BUTTON]];

export const TEXTS = Object.freeze({
  waiting: '自动切换已开启 · 等待手柄输入',
  mouse: '自动切换已开启 · 鼠标 / 键盘',
  gamepad: '自动切换已开启 · 正在使用手柄',
  off: '已关闭',
  unsupported: '当前系统未提供手柄输入接口',
  noStandard: '当前手柄未提供标准键位布局',
  calibrating: '校准中已暂停手柄导航',
  readFailed: '暂时无法读取手柄输入',
  protectedHint: '此操作请使用鼠标明确确认',
  fileHint: '文件选择请使用鼠标或键盘',
  textHint: '文字内容请使用键盘输入',
  modalHint: '请使用弹窗的返回按钮',
  selectLabel: '选择选项',
  description: `左摇杆移动光标，方向键逐项选择；${CONFIRM} 确认 / 保存、${BACK} 返回 / 取消，L / R 切页。鼠标移动立即接管。`,
  hintEditing: `摇杆移动光标 / 方向键调整 · ${CONFIRM} 保存 · ${BACK} 取消`,
  hintBrowsing: `左摇杆移动光标 · ${CONFIRM} 点击 · ${BACK} 返回 · 方向键逐项选择 · L / R 切页`,
});

const NAVIGABLE = 'button,a[href],input:not([type="hidden"]),select,textarea,summary,[tabindex]';
const VIEW_ENTRIES = '.app-nav [data-app-view],.app-bottom-nav [data-app-view]';
const TEXT_TYPES = new Set(['text', 'file', 'search', 'email', 'url', 'password']);
// How often an idle loop (no pad, or navigation paused) looks for a pad.
const IDLE_POLL_MS = 250;
const TAKEOVER = ['pointermove', 'pointerdown', 'mousedown', 'wheel', 'keydown'];

// One entry of the native event in the common pad form.
export function nativePad(entry, index) {
  if (!entry || typeof entry !== 'object') return null;
  const axes = Array.isArray(entry.axes) ? entry.axes.map((a) => (typeof a === 'number' ? a : NaN)) : [0, 0];
  return {
    id: String(entry.id ?? ''), index, connected: true, mapping: 'standard', axes,
    sampleAgeMs: typeof entry.sampleAgeMs === 'number' && Number.isFinite(entry.sampleAgeMs) ? entry.sampleAgeMs : 0,
    buttons: (Array.isArray(entry.buttons) ? entry.buttons : []).map((b) => ({ pressed: b === true, value: b === true ? 1 : 0 })),
  };
}

function webPad(pad) {
  return {
    id: String(pad.id ?? ''), index: pad.index, connected: pad.connected, mapping: pad.mapping,
    axes: [...(pad.axes ?? [])], sampleAgeMs: 0,
    buttons: [...(pad.buttons ?? [])].map((b) => ({ pressed: b?.pressed === true, value: Number(b?.value) || 0 })),
  };
}

export function install(win, {
  listen = () => () => {}, native = true, calibrating = () => false, now = () => win.performance.now(),
  requestFrame = (f) => win.requestAnimationFrame(f), idleTimer = (f, ms) => win.setTimeout(f, ms),
} = {}) {
  if (win.tovrenGamepadNavigation) return win.tovrenGamepadNavigation;
  const doc = win.document;
  const root = doc.documentElement;
  const el = (id) => doc.getElementById(id);
  const storage = () => win.tovrenStorage ?? win.localStorage;
  const hasWebPads = typeof win.navigator?.getGamepads === 'function';
  const supported = native || hasWebPads;
  const width = () => win.innerWidth || 1280;
  const height = () => win.innerHeight || 720;

  let enabled = true;
  try { enabled = storage()?.getItem(STORAGE_KEY) !== 'false'; } catch { enabled = true; }

  const s = {
    mode: 'mouse', focused: null, edit: null, popup: null, source: null, modals: [],
    cursor: { x: width() / 2, y: height() / 2, active: false, target: null, row: null },
    last: null, paused: false, native: null, nativeActive: false, padSet: '', padCount: 0, hoverAt: -Infinity,
    hotkeyJson: null,
  };
  const filter = new HotkeyFilter(null);
  const reader = new InputReader({ pointer: true });
  const resetReaders = () => { filter.reset(); reader.reset(); };

  const hint = doc.createElement('div');
  hint.className = 'gamepad-hint';
  hint.setAttribute('role', 'status');
  hint.setAttribute('aria-live', 'polite');
  hint.hidden = true;
  const cursor = doc.createElement('div');
  cursor.className = 'gamepad-cursor';
  cursor.setAttribute('aria-hidden', 'true');
  doc.body.append(hint, cursor);
  root.setAttribute('data-input-mode', 'mouse');
  root.setAttribute('data-gamepad-cursor', 'inactive');

  const setLine = (text) => { const l = el('gamepadNavState'); if (l && l.textContent !== text) l.textContent = text; };
  const lineText = () => el('gamepadNavState')?.textContent ?? '';
  const record = (event, data) => { try { win.tovrenDiagnostics?.record?.('info', event, data); } catch { /* logging never stops the navigation */ } };
  const fire = (element, type) => element.dispatchEvent(new win.Event(type, { bubbles: true }));
  const showHint = (text) => { hint.textContent = text; };
  const standardHint = () => showHint(s.edit ? TEXTS.hintEditing : TEXTS.hintBrowsing);

  // Modal dialogs in opening order. A page keeps some of its modal panels in the markup, hidden
  // until used: those are not open.
  const isModal = (node) => node?.nodeType === 1 && node.isConnected
    && ((node.tagName === 'DIALOG' && node.hasAttribute('open'))
      || (node.getAttribute('role') === 'dialog' && node.getAttribute('aria-modal') === 'true' && !node.closest('[hidden]')));
  function syncModals(nodes) {
    for (const node of nodes) {
      const at = s.modals.indexOf(node);
      if (isModal(node) && at < 0) s.modals.push(node);
      else if (!isModal(node) && at >= 0) s.modals.splice(at, 1);
    }
    s.modals = s.modals.filter(isModal);
  }
  syncModals(doc.querySelectorAll('dialog[open],[role="dialog"][aria-modal="true"]'));
  if (typeof win.MutationObserver === 'function') {
    const modalsAt = (node) => (node.nodeType === 1 ? [node, ...node.querySelectorAll('dialog,[role="dialog"]')] : []);
    new win.MutationObserver((records) => syncModals(records.flatMap((r) => modalsAt(r.target))))
      .observe(doc, { subtree: true, attributes: true, attributeFilter: ['open', 'aria-modal', 'hidden'] });
  }
  const topModal = () => { s.modals = s.modals.filter(isModal); return s.modals.at(-1) ?? null; };
  const scope = () => topModal() ?? doc.body;

  function insideClosedDetails(element) {
    for (let d = element.parentElement?.closest('details'); d; d = d.parentElement?.closest('details')) {
      if (!d.open && !(element.tagName === 'SUMMARY' && element.parentElement === d)) return true;
    }
    return false;
  }
  function navigable(element, within = scope()) {
    if (!element || element.nodeType !== 1 || !element.isConnected || !element.matches(NAVIGABLE)) return false;
    if (element.disabled === true || element.matches(':disabled') || element.getAttribute('aria-disabled') === 'true') return false;
    if (element.getAttribute('tabindex') === '-1') return false;
    if (insideClosedDetails(element) || element.closest('[hidden],[inert],[aria-hidden="true"]')) return false;
    if (!within.contains(element)) return false;
    if (!element.getClientRects().length) return false;
    return win.getComputedStyle(element).visibility !== 'hidden';
  }
  const navigables = (within = scope()) => [...within.querySelectorAll(NAVIGABLE)].filter((e) => navigable(e, within));
  const centre = (element) => { const r = element.getBoundingClientRect(); return { element, x: r.left + r.width / 2, y: r.top + r.height / 2 }; };

  function focusOn(element, scroll) {
    if (s.focused && s.focused !== element) s.focused.removeAttribute('data-gamepad-focus');
    s.focused = element;
    if (!element) return;
    element.setAttribute('data-gamepad-focus', '');
    try { element.focus({ preventScroll: !scroll }); } catch { /* not focusable: the mark stays */ }
    if (scroll) element.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }
  const clearFocus = () => focusOn(null, false);
  const viewEntry = () => [...doc.querySelectorAll('[data-app-view][aria-current="page"]')].find((e) => navigable(e)) ?? null;

  // Editing of a select, number or range field.
  function closePopup() { s.popup?.remove(); s.popup = null; s.cursor.row = null; }
  function endEdit() {
    s.edit?.element.removeAttribute('data-gamepad-edit');
    s.edit = null;
    closePopup();
    standardHint();
  }
  function commit() {
    const e = s.edit;
    if (!e) return;
    if (e.element.value !== e.before) { fire(e.element, 'change'); endEdit(); return; }
    cancelEdit();
  }
  function cancelEdit() {
    const e = s.edit;
    if (!e) return;
    if (e.element.value !== e.before) { e.element.value = e.before; fire(e.element, 'input'); }
    try { e.restore?.(); } catch { /* the value is back; the draft restorer is the owner's */ }
    endEdit();
  }
  function markRows() {
    if (!s.popup || !s.edit) return;
    const select = s.edit.element;
    for (const row of s.popup.children) {
      const on = Number(row.dataset.position) === select.selectedIndex;
      row.setAttribute('aria-selected', String(on));
      if (on) row.scrollIntoView?.({ block: 'nearest' });
    }
  }
  function selectIndex(select, index) {
    if (index === select.selectedIndex) return;
    select.selectedIndex = index;
    fire(select, 'input');
    markRows();
  }
  function openPopup(select) {
    const box = doc.createElement('div');
    box.className = 'gamepad-select-popup';
    box.id = 'tovren-gamepad-select-options';
    box.setAttribute('role', 'listbox');
    const labelBox = select.labels?.[0]?.cloneNode(true);
    labelBox?.querySelectorAll('select,input,textarea,button').forEach((c) => c.remove());
    const label = labelBox?.textContent?.trim() || select.getAttribute('aria-label') || TEXTS.selectLabel;
    box.setAttribute('aria-label', label);
    [...select.options].forEach((option, position) => {
      const row = doc.createElement('div');
      row.id = `tovren-gamepad-option-${position}`;
      row.setAttribute('role', 'option');
      row.dataset.position = String(position);
      row.textContent = option.label || option.text || option.value;
      if (option.disabled) row.setAttribute('aria-disabled', 'true');
      row.addEventListener('click', () => {
        if (option.disabled || s.edit?.element !== select) return;
        select.selectedIndex = position;
        fire(select, 'input');
        commit();
      });
      box.append(row);
    });
    const r = select.getBoundingClientRect();
    const w = Math.min(Math.max(r.width, 180), width() - 24);
    const h = Math.min(280, select.options.length * 36 + 12);
    const left = Math.max(12, Math.min(r.left, width() - w - 12));
    const top = r.bottom + 6 + h <= height() - 12 ? r.bottom + 6 : Math.max(12, r.top - h - 6);
    Object.assign(box.style, {
      position: 'fixed', left: `${left}px`, top: `${top}px`, width: `${w}px`, maxHeight: `${Math.max(72, Math.min(h, height() - 24))}px`,
    });
    (topModal() ?? doc.body).append(box);
    s.popup = box;
    markRows();
  }
  function startEdit(element) {
    const restore = typeof element.captureGamepadDraft === 'function' ? element.captureGamepadDraft() : null;
    s.edit = { element, before: element.value, restore: typeof restore === 'function' ? restore : null };
    element.setAttribute('data-gamepad-edit', '');
    if (element.tagName === 'SELECT') openPopup(element);
    standardHint();
  }
  function step(dir) {
    const element = s.edit.element;
    const forward = dir === 'down' || dir === 'right';
    if (element.tagName === 'SELECT') {
      const options = [...element.options];
      for (let i = element.selectedIndex + (forward ? 1 : -1); i >= 0 && i < options.length; i += forward ? 1 : -1) {
        if (!options[i].disabled) { selectIndex(element, i); return; }
      }
      return;
    }
    const before = element.value;
    try { if (dir === 'up' || dir === 'right') element.stepUp(); else element.stepDown(); } catch { /* at a limit or no step */ }
    if (element.value !== before) fire(element, 'input');
  }

  function activate(element) {
    if (s.edit) { commit(); return; }
    if (!element) return;
    if (element.matches('.vibration-help')) { element.removeAttribute('data-help-dismissed'); return; }
    if (protectedControl(element)) { showHint(TEXTS.protectedHint); return; }
    const type = element.tagName === 'INPUT' ? element.type : '';
    if (element.tagName === 'SELECT' || type === 'number' || type === 'range') { startEdit(element); return; }
    if (element.tagName === 'TEXTAREA' || TEXT_TYPES.has(type)) { showHint(type === 'file' ? TEXTS.fileHint : TEXTS.textHint); return; }
    element.click();
  }

  function back() {
    if (s.edit) { cancelEdit(); return; }
    const f = s.focused;
    if (f?.matches('.vibration-help') && !f.hasAttribute('data-help-dismissed')) { f.setAttribute('data-help-dismissed', ''); return; }
    const modal = topModal();
    if (modal && modal.tagName !== 'DIALOG') { showHint(TEXTS.modalHint); return; }
    if (modal) {
      if (modal.dispatchEvent(new win.Event('cancel', { cancelable: true }))) modal.close?.();
      syncModals([modal]);
      clearFocus();
      return;
    }
    const entry = viewEntry();
    if (entry) focusOn(entry, true);
  }

  function switchView(delta) {
    if (topModal()) return;
    cancelEdit();
    const entries = [...doc.querySelectorAll(VIEW_ENTRIES)].filter((e) => navigable(e));
    if (!entries.length) return;
    const current = entries.findIndex((e) => e.getAttribute('aria-current') === 'page');
    const next = entries[(((current < 0 ? (delta > 0 ? -1 : 0) : current) + delta) % entries.length + entries.length) % entries.length];
    next.click();
    focusOn(next, true);
  }

  // The free cursor.
  function drawCursor() {
    cursor.style.left = `${s.cursor.x}px`;
    cursor.style.top = `${s.cursor.y}px`;
    root.setAttribute('data-gamepad-cursor', s.cursor.active ? 'active' : 'inactive');
    cursor.setAttribute('data-hover', String(Boolean(s.cursor.target)));
    cursor.setAttribute('data-protected', String(protectedControl(s.cursor.target)));
  }
  function hideCursor() {
    s.cursor.active = false;
    s.cursor.target = null;
    drawCursor();
  }
  const pointAt = () => (typeof doc.elementFromPoint === 'function' ? doc.elementFromPoint(s.cursor.x, s.cursor.y) : null);
  function scrollerFor(start) {
    const modal = topModal();
    for (let node = start; node && node !== modal && node !== doc.body && node !== root; node = node.parentElement) {
      const overflow = win.getComputedStyle(node).overflowY;
      if ((overflow === 'auto' || overflow === 'scroll') && node.scrollHeight > node.clientHeight) return node;
    }
    return modal ?? doc.scrollingElement ?? root;
  }
  function moveCursor(v, dt) {
    s.cursor.active = true;
    s.cursor.x = Math.min(width() - EDGE_PX, Math.max(EDGE_PX, s.cursor.x + v.x * dt));
    s.cursor.y = Math.min(height() - EDGE_PX, Math.max(EDGE_PX, s.cursor.y + v.y * dt));
    if ((v.y < 0 && s.cursor.y <= SCROLL_ZONE_PX) || (v.y > 0 && s.cursor.y >= height() - SCROLL_ZONE_PX)) {
      const target = scrollerFor(s.popup ?? pointAt());
      if (target) target.scrollTop += v.y * dt;
    }
    drawCursor();
  }
  function hover(t, force) {
    if (!s.cursor.active || (!force && t - s.hoverAt < HOVER_EVERY_MS)) return;
    s.hoverAt = t;
    const under = pointAt();
    const row = under?.closest?.('.gamepad-select-popup [role="option"]');
    if (row && s.popup?.contains(row)) {
      s.cursor.row = row;
      s.cursor.target = row;
      if (row.getAttribute('aria-disabled') !== 'true' && s.edit) selectIndex(s.edit.element, Number(row.dataset.position));
      drawCursor();
      return;
    }
    s.cursor.row = null;
    let target = under?.closest?.(NAVIGABLE) ?? null;
    if (!target) { const label = under?.closest?.('label'); target = label?.control ?? null; }
    if (!navigable(target)) target = null;
    s.cursor.target = target;
    if (target && target !== s.focused) focusOn(target, false);
    const e = s.edit?.element;
    if (e && e === target && e.type === 'range') {
      const r = e.getBoundingClientRect();
      const min = Number.isFinite(parseFloat(e.min)) ? parseFloat(e.min) : 0;
      const max = Number.isFinite(parseFloat(e.max)) ? parseFloat(e.max) : 100;
      const stepSize = parseFloat(e.step) > 0 ? parseFloat(e.step) : 1;
      const fraction = r.width > 0 ? Math.min(1, Math.max(0, (s.cursor.x - r.left) / r.width)) : 0;
      const value = Math.min(max, Math.max(min, min + Math.round((fraction * (max - min)) / stepSize) * stepSize));
      if (String(value) !== e.value) { e.value = String(value); fire(e, 'input'); }
    }
    drawCursor();
  }
  function confirmAtCursor() {
    hover(now(), true);
    if (s.cursor.row) { if (s.cursor.row.getAttribute('aria-disabled') !== 'true') commit(); return; }
    const target = s.cursor.target;
    if (s.edit && s.edit.element !== target) cancelEdit();
    if (!target) return;
    focusOn(target, false);
    activate(target);
  }

  // Modes.
  function toMouse(reason, event, text) {
    if (s.mode !== 'mouse') record('controller.input.mode', { mode: 'mouse', reason });
    s.mode = 'mouse';
    root.setAttribute('data-input-mode', 'mouse');
    if (event && Number.isFinite(event.clientX) && Number.isFinite(event.clientY) && event.type !== 'keydown') {
      s.cursor.x = event.clientX;
      s.cursor.y = event.clientY;
    }
    hideCursor();
    hint.hidden = true;
    clearFocus();
    resetReaders();
    setLine(!enabled ? TEXTS.off : text ?? TEXTS.mouse);
  }
  function toGamepad(pad) {
    record('controller.input.mode', { mode: 'gamepad', name: pad.id });
    s.mode = 'gamepad';
    root.setAttribute('data-input-mode', 'gamepad');
    const active = doc.activeElement;
    focusOn(navigable(active) ? active : viewEntry() ?? navigables()[0] ?? null, true);
    setLine(TEXTS.gamepad);
    const description = el('gamepadNavDescription');
    if (description) description.textContent = TEXTS.description;
    hint.hidden = false;
    standardHint();
  }

  function readPads(t) {
    const hold = s.native?.pads.length ? NATIVE_FRESH_MS : NATIVE_EMPTY_HOLD_MS;
    const fresh = Boolean(s.native) && t - s.native.at <= hold;
    if (fresh !== s.nativeActive) { s.nativeActive = fresh; resetReaders(); }
    let pads;
    if (fresh) pads = s.native.pads.filter((p) => p && t - s.native.at + p.sampleAgeMs <= NATIVE_FRESH_MS);
    else pads = hasWebPads ? [...(win.navigator.getGamepads() ?? [])].filter(Boolean).map(webPad) : [];
    s.padCount = pads.length;
    const set = pads.map((p) => `${p.index}|${p.id}|${p.mapping}`).join('\n');
    if (set !== s.padSet) {
      s.padSet = set;
      const standard = pads.filter(takesPart);
      record('controller.navigation.source', { connected: standard.length > 0, name: pads.map((p) => p.id).join(', ') });
      if (pads.length && !standard.length) setLine(TEXTS.noStandard);
    }
    return pads;
  }

  function isShown(element) {
    return Boolean(element) && element.getClientRects().length > 0 && !element.closest('[hidden]');
  }

  function frame(t) {
    let pads = readPads(t);
    const dt = s.last === null ? 1 / 60 : Math.min(0.05, Math.max(0, (t - s.last) / 1000));
    s.last = t;
    const calib = calibrating() === true;
    const paused = !enabled || doc.visibilityState === 'hidden' || !doc.hasFocus() || calib;
    if (paused) {
      if (!s.paused) { s.paused = true; if (s.mode === 'gamepad') toMouse('input-unavailable', null); }
      if (calib && enabled) setLine(TEXTS.calibrating);
      return;
    }
    if (s.paused) {
      s.paused = false;
      resetReaders();
      if (s.mode === 'mouse' && lineText() === TEXTS.calibrating) setLine(TEXTS.mouse);
    }
    pads = filter.read(pads, t);
    if (!topModal() && isShown(el('stickCalibrationPanel'))) pads = pads.map((p) => ({ ...p, axes: p.axes.map(() => 0) }));
    const candidate = reader.read(pads, t);
    if (!pads.some(takesPart)) {
      if (s.mode === 'gamepad') toMouse('input-unavailable', null, TEXTS.waiting);
      return;
    }
    if (!candidate) { hover(t, false); return; }
    s.source = candidate.pad.id;
    if (s.mode !== 'gamepad') { toGamepad(candidate.pad); return; }
    const a = candidate.action;
    if (!a) return;
    if (a.type !== 'pointer') standardHint();
    if (a.type === 'confirm') { if (s.cursor.active) confirmAtCursor(); else activate(s.focused); } else if (a.type === 'back') back();
    else if (a.type === 'page') switchView(a.delta);
    else if (a.type === 'pointer') { moveCursor(a.velocity, dt); hover(t, true); } else if (a.type === 'move') {
      hideCursor();
      if (s.edit) step(a.direction);
      else {
        const next = neighbor(navigables().map(centre), s.focused, a.direction);
        if (next) focusOn(next, true);
      }
    }
  }

  function tick(t = now()) {
    try { frame(t); } catch {
      reader.reset();
      setLine(TEXTS.readFailed);
    }
  }

  function onUserInput(event) {
    if (s.popup && s.edit) {
      if (event.type === 'keydown') {
        const dir = { ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right' }[event.key];
        if (dir) { event.preventDefault(); step(dir); } else if (event.key === 'Enter') { event.preventDefault(); commit(); } else if (event.key === 'Escape') { event.preventDefault(); cancelEdit(); } else cancelEdit();
      } else if (!(event.type === 'pointermove' || s.popup.contains(event.target))) cancelEdit();
    }
    if ((event.type === 'pointerdown' || event.type === 'mousedown') && s.focused?.matches('.vibration-help')
      && !s.focused.contains(event.target)) s.focused.setAttribute('data-help-dismissed', '');
    if (event.type === 'keydown' && event.key === 'Tab') cycleTab(event);
    toMouse(event.type, event);
  }
  function cycleTab(event) {
    const modal = topModal();
    if (!modal) return;
    const items = navigables(modal).filter((e) => e.tabIndex >= 0);
    event.preventDefault();
    if (!items.length) { if (!modal.hasAttribute('tabindex')) modal.setAttribute('tabindex', '-1'); modal.focus(); return; }
    const at = items.indexOf(doc.activeElement);
    const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at + 1) % items.length;
    items[next].focus();
  }

  function status() {
    return {
      enabled, mode: s.mode, source: s.source, focused: s.focused?.id || null, editing: Boolean(s.edit), supported,
      cursor: { x: s.cursor.x, y: s.cursor.y, active: s.cursor.active, target: s.cursor.target?.id || null },
    };
  }

  const api = { tick, status };
  let pending = null;
  win.tovrenGamepadNavigation = api;

  const toggle = el('gamepadNavToggle');
  if (toggle) toggle.checked = enabled;
  if (!supported) {
    if (toggle) toggle.disabled = true;
    setLine(TEXTS.unsupported);
    return api;
  }
  setLine(enabled ? TEXTS.waiting : TEXTS.off);
  toggle?.addEventListener('change', () => {
    cancelEdit();
    enabled = toggle.checked;
    toMouse('change', null);
    try { storage()?.setItem(STORAGE_KEY, enabled ? 'true' : 'false'); } catch { /* kept for this page only */ }
    setLine(enabled ? TEXTS.waiting : TEXTS.off);
  });

  function configure(config) {
    const json = JSON.stringify(config ?? null);
    if (json === s.hotkeyJson) return;
    s.hotkeyJson = json;
    filter.configure(config);
    reader.reset();
  }
  configure(win.tovrenControllerHotkey?.config?.());
  win.addEventListener(CONFIG_EVENT, (event) => configure(event.detail));
  listen(NATIVE_EVENT, ({ payload } = {}) => {
    if (!Array.isArray(payload)) return;
    s.native = { at: now(), pads: payload.map(nativePad) };
    // An empty reading (no controller) only keeps the web view's pads out; the slow loop sees that.
    if (payload.length) wake();
  });
  listen(TRIGGERED_EVENT, () => resetReaders());
  for (const type of TAKEOVER) doc.addEventListener(type, onUserInput, { capture: true });
  win.addEventListener('blur', () => toMouse('blur', null));
  doc.addEventListener('visibilitychange', () => { toMouse('visibilitychange', null); wake(); });
  win.addEventListener('gamepaddisconnected', () => toMouse('gamepaddisconnected', null, TEXTS.waiting));
  win.addEventListener('gamepadconnected', () => wake());
  win.addEventListener('focus', () => wake());
  toggle?.addEventListener('change', () => wake());

  // Every animation frame while a pad is there to read; otherwise a slow timer keeps looking for
  // one. A pending animation frame makes the web view render each frame, which costs the idle
  // window far more than the frame itself; a pad arriving, focus or a native reading wakes the
  // fast loop at once.
  function loop() {
    pending = null;
    tick();
    if (!s.paused && (s.padCount > 0 || s.mode === 'gamepad')) pending = { frame: requestFrame(loop) };
    else pending = { timer: idleTimer(loop, IDLE_POLL_MS) };
  }
  function wake() {
    if (!requestFrame || !pending?.timer) return;
    win.clearTimeout?.(pending.timer);
    pending = { frame: requestFrame(loop) };
  }
  if (requestFrame) pending = { frame: requestFrame(loop) };
  return api;
}

export function installGamepadNavigation({ window: win = globalThis, listen, host = Boolean(win.__WVHOST__), calibrating } = {}) {
  if (!host) return null;
  return install(win, { listen, native: true, calibrating });
}

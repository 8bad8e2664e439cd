// Turning controller readings into navigation actions: the stick's cursor speed, the held
// direction, the per-pad reader with its arming and repeat, and the filter that hides the summon
// hotkey's buttons (a short tap still reaches the navigation, a completed combination never does).

// Standard button indices of the hotkey's button names.
export const HOTKEY_INDEX = Object.freeze({ b: 0, a: 1, y: 2, x: 3, l: 4, r: 5, minus: 8, plus: 9, lstick: 10, rstick: 11 });
export const CONFIRM_BUTTON = 0;
export const BACK_BUTTON = 1;
export const STICK_DEAD = 0.18;
export const CURSOR_SPEED = 1050;
export const REPEAT_FIRST_MS = 350;
export const REPEAT_NEXT_MS = 110;
export const TAP_DELAY_MS = 50;

const DPAD = [[12, 'up'], [13, 'down'], [14, 'left'], [15, 'right']];

export const isPressed = (button) => Boolean(button) && (button.pressed === true || Number(button.value) > 0.5);
export const takesPart = (pad) => Boolean(pad) && pad.mapping === 'standard' && pad.connected !== false;
export const padKey = (pad) => `${pad.index}:${pad.id}`;
const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// Cursor velocity in pixels per second.
export function stickVector(axes) {
  let x = axes?.[0] ?? 0;
  let y = axes?.[1] ?? 0;
  if (typeof x !== 'number' || typeof y !== 'number' || !Number.isFinite(x + y)) { x = 0; y = 0; }
  const r = Math.hypot(x, y);
  if (r <= STICK_DEAD) return { x: 0, y: 0 };
  const speed = CURSOR_SPEED * ((Math.min(1, r) - STICK_DEAD) / (1 - STICK_DEAD)) ** 1.15;
  return { x: (x / r) * speed, y: (y / r) * speed };
}

// The d-pad first; then the stick when the pad's axes are given, with a lower threshold while a
// direction is already held so that it does not flicker at the edge.
export function direction(pad, held) {
  for (const [index, name] of DPAD) if (isPressed(pad?.buttons?.[index])) return name;
  if (!Array.isArray(pad?.axes)) return null;
  const x = finite(pad.axes[0]);
  const y = finite(pad.axes[1]);
  if (Math.max(Math.abs(x), Math.abs(y)) < (held ? 0.35 : 0.6)) return null;
  if (Math.abs(x) > Math.abs(y)) return x > 0 ? 'right' : 'left';
  return y > 0 ? 'down' : 'up';
}

export class InputReader {
  constructor({ pointer = true } = {}) {
    this.pointer = pointer;
    this.states = new Map();
  }

  reset() { this.states.clear(); }

  // The action of this frame: {pad, key, action} (action null for a bare new press) or null.
  read(pads, now) {
    const seen = new Set();
    const candidates = [];
    const limit = this.pointer ? STICK_DEAD : 0.35;
    for (const pad of pads ?? []) {
      if (!takesPart(pad)) continue;
      const key = padKey(pad);
      seen.add(key);
      const buttons = Array.isArray(pad.buttons) ? pad.buttons : [];
      const flags = buttons.map(isPressed);
      const idle = !flags.some(Boolean) && (pad.axes ?? []).every((a) => Math.abs(finite(a)) < limit);
      const st = this.states.get(key);
      if (!st) {
        this.states.set(key, { armed: idle, flags, direction: null, repeatAt: 0 });
        continue;
      }
      if (!st.armed) {
        st.armed = idle;
        st.flags = flags;
        continue;
      }
      const edge = (i) => flags[i] === true && st.flags[i] !== true;
      const dir = direction(this.pointer ? { buttons } : pad, st.direction !== null);
      let action = null;
      if (edge(BACK_BUTTON)) action = { type: 'back' };
      else if (edge(CONFIRM_BUTTON)) action = { type: 'confirm' };
      else if (edge(4)) action = { type: 'page', delta: -1 };
      else if (edge(5)) action = { type: 'page', delta: 1 };
      else if (dir && (dir !== st.direction || now >= st.repeatAt)) action = { type: 'move', direction: dir };
      else if (this.pointer) {
        const v = stickVector(pad.axes);
        if (v.x !== 0 || v.y !== 0) action = { type: 'pointer', velocity: v };
      }
      const newDirection = Boolean(dir) && dir !== st.direction;
      if (newDirection) st.repeatAt = now + REPEAT_FIRST_MS;
      else if (action?.type === 'move') st.repeatAt = now + REPEAT_NEXT_MS;
      const newPress = flags.some((f, i) => f && st.flags[i] !== true);
      st.flags = flags;
      st.direction = dir;
      if (action || newPress || newDirection) candidates.push({ pad, key, action });
    }
    for (const key of [...this.states.keys()]) if (!seen.has(key)) this.states.delete(key);
    return candidates.find((c) => c.action && c.action.type !== 'move') ?? candidates[0] ?? null;
  }
}

export class HotkeyFilter {
  constructor(config) { this.configure(config); }

  configure(config) {
    const names = config?.enabled === true && Array.isArray(config.buttons) ? config.buttons : [];
    this.indices = names.map((n) => HOTKEY_INDEX[n]).filter((i) => i !== undefined);
    const hold = Number(config?.holdMs);
    this.holdMs = Number.isFinite(hold) ? hold : 800;
    this.states = new Map();
  }

  reset() { this.states.clear(); }

  // The pads with every hotkey button reported released, and a short tap replayed as a one-frame press.
  read(pads, now) {
    if (!this.indices.length) return pads;
    const seen = new Set();
    const out = (pads ?? []).map((pad) => {
      if (!takesPart(pad)) return pad;
      const key = padKey(pad);
      seen.add(key);
      const buttons = Array.isArray(pad.buttons) ? pad.buttons.slice() : [];
      const flags = this.indices.map((i) => isPressed(buttons[i]));
      let st = this.states.get(key);
      if (!st) {
        st = { held: flags.map(() => false), since: flags.map(() => null), blocked: flags.some(Boolean), chord: false, pending: [] };
        this.states.set(key, st);
      }
      for (const i of this.indices) if (i < buttons.length) buttons[i] = { pressed: false, value: 0 };
      if (st.blocked) {
        if (!flags.some(Boolean)) st.blocked = false;
      } else {
        if (this.indices.length > 1 && flags.every(Boolean)) { st.chord = true; st.pending = []; }
        flags.forEach((down, j) => {
          if (down && !st.held[j]) st.since[j] = now;
          if (!down && st.held[j]) {
            if (!st.chord && st.since[j] !== null && (this.indices.length === 2 || now - st.since[j] < this.holdMs)) {
              st.pending.push({ index: this.indices[j], due: now + TAP_DELAY_MS });
            }
            st.since[j] = null;
          }
        });
        if (!flags.some(Boolean)) {
          st.pending = st.pending.filter((p) => {
            if (p.due > now) return true;
            while (buttons.length <= p.index) buttons.push({ pressed: false, value: 0 });
            buttons[p.index] = { pressed: true, value: 1 };
            return false;
          });
          st.chord = false;
        }
      }
      st.held = flags;
      return { ...pad, buttons };
    });
    for (const key of [...this.states.keys()]) if (!seen.has(key)) this.states.delete(key);
    return out;
  }
}

// The closest element in the direction, weighing the distance across it; none without elements,
// the first element when the current one is not among them.
export function neighbor(items, current, dir) {
  if (!items?.length) return null;
  const from = items.find((item) => item.element === current);
  if (!from) return items[0].element;
  const horizontal = dir === 'left' || dir === 'right';
  const sign = dir === 'right' || dir === 'down' ? 1 : -1;
  let best = null;
  let bestScore = Infinity;
  for (const item of items) {
    if (item === from) continue;
    const dx = item.x - from.x;
    const dy = item.y - from.y;
    const primary = sign * (horizontal ? dx : dy);
    if (!(primary > 2)) continue;
    const secondary = Math.abs(horizontal ? dy : dx);
    const score = primary + 3 * secondary + (secondary * secondary) / primary;
    if (score < bestScore) { bestScore = score; best = item; }
  }
  return best ? best.element : null;
}

const PROTECTED_IDS = new Set(['flashStart', 'flashErase', 'flashEraseConfirm', 'flashEraseConsent', 'flashInstallConfirm']);
const SETUP_ALLOWED = new Set(['setupPause', 'setupRecoveryOpen', 'setupRecoveryClose', 'setupCalibrationCancel']);

// Controls that only a deliberate mouse click may press.
export function protectedControl(element) {
  if (!element || typeof element.getAttribute !== 'function') return false;
  if (PROTECTED_IDS.has(element.id)) return true;
  if (element.getAttribute('data-gamepad-confirm') === 'mouse') return true;
  return Boolean(element.closest?.('#setupDialog, #setupRecovery')) && !SETUP_ALLOWED.has(element.id);
}

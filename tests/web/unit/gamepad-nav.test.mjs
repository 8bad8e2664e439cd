import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import {
  InputReader, HotkeyFilter, stickVector, direction, neighbor, protectedControl, install, TEXTS, STORAGE_KEY,
} from '../../../web/src/features/gamepad-nav/index.js';

// A standard pad with the given buttons held and stick axes.
function pad({ held = [], axes = [0, 0, 0, 0], index = 0, id = 'pad', mapping = 'standard' } = {}) {
  const buttons = Array.from({ length: 17 }, (_, i) => ({ pressed: held.includes(i), value: held.includes(i) ? 1 : 0 }));
  return { id, index, connected: true, mapping, axes, buttons, sampleAgeMs: 0 };
}
const RIGHT = 15;

describe('input reader', () => {
  test('a held d-pad moves at once, after 350 ms, then every 110 ms', () => {
    const r = new InputReader();
    assert.equal(r.read([pad()], 0), null, 'first sight only arms');
    const moves = [];
    for (let t = 10; t <= 700; t += 10) {
      const c = r.read([pad({ held: [RIGHT] })], t);
      if (c?.action?.type === 'move') { assert.equal(c.action.direction, 'right'); moves.push(t); }
    }
    assert.deepEqual(moves, [10, 360, 470, 580, 690]);
  });

  test('a pad first seen with a button held waits for idle; so after a reset', () => {
    const r = new InputReader();
    assert.equal(r.read([pad({ held: [0] })], 0), null);
    assert.equal(r.read([pad({ held: [0] })], 16), null, 'still held: not armed');
    assert.equal(r.read([pad()], 32), null, 'idle arms, nothing yet');
    assert.equal(r.read([pad({ held: [0] })], 48).action.type, 'confirm');
    r.reset();
    assert.equal(r.read([pad({ held: [0] })], 64), null);
    assert.equal(r.read([pad({ held: [0] })], 80), null);
  });

  test('first match wins and pads that do not take part are ignored', () => {
    const cases = [
      [[1, RIGHT], { type: 'back' }],
      [[0, 12], { type: 'confirm' }],
      [[4], { type: 'page', delta: -1 }],
      [[5], { type: 'page', delta: 1 }],
      [[13], { type: 'move', direction: 'down' }],
    ];
    for (const [held, action] of cases) {
      const r = new InputReader();
      r.read([pad()], 0);
      assert.deepEqual(r.read([pad({ held })], 16).action, action, String(held));
    }
    const r = new InputReader();
    r.read([pad(), pad({ index: 1, mapping: '' }), pad({ index: 2, id: 'other' })], 0);
    assert.equal(r.read([pad(), pad({ index: 1, mapping: '', held: [0] }), pad({ index: 2, id: 'other' })], 16), null);
    // The stick moves the cursor, with a bare new press of another pad not hiding it.
    const c = r.read([pad({ index: 2, id: 'other', held: [2] }), pad({ axes: [1, 0, 0, 0] })], 32);
    assert.equal(c.action.type, 'pointer');
    assert.ok(Math.abs(c.action.velocity.x - 1050) < 1e-9 && c.action.velocity.y === 0);
  });
});

describe('hotkey filter', () => {
  // Runs frames of 10 ms; `held(t)` gives the buttons held at t. Answers the times at which the
  // filtered pad shows `button` pressed, and whether a hotkey button ever showed otherwise.
  function run(config, held, end, button) {
    const f = new HotkeyFilter(config);
    const shown = [];
    for (let t = 0; t <= end; t += 10) {
      const [out] = f.read([pad({ held: held(t) })], t);
      if (out.buttons[button].pressed) shown.push(t);
    }
    return shown;
  }
  const plus = { enabled: true, buttons: ['plus'], holdMs: 800 };

  test('a short tap of a single hotkey button arrives 50 ms after release; a long hold never', () => {
    assert.deepEqual(run(plus, (t) => (t >= 100 && t < 300 ? [9] : []), 600, 9), [350]);
    assert.deepEqual(run(plus, (t) => (t >= 100 && t < 1000 ? [9] : []), 1400, 9), []);
    assert.deepEqual(run({ ...plus, enabled: false }, (t) => (t >= 100 && t < 1000 ? [9] : []), 200, 9).length, 11, 'inactive when off');
  });

  test('two-button combination: one alone is replayed, both together never', () => {
    const combo = { enabled: true, buttons: ['lstick', 'rstick'], holdMs: 800 };
    // A long press of one still replays: only a completed combination is hidden.
    assert.deepEqual(run(combo, (t) => (t >= 100 && t < 1200 ? [10] : []), 1400, 10), [1250]);
    const both = (t) => (t >= 100 && t < 1200 ? [10, 11] : t >= 1200 && t < 1300 ? [10] : []);
    assert.deepEqual(run(combo, both, 1600, 10), []);
    assert.deepEqual(run(combo, both, 1600, 11), []);
  });

  test('a pad first seen with a hotkey button held is blocked until released', () => {
    assert.deepEqual(run(plus, (t) => (t < 200 ? [9] : []), 500, 9), []);
  });
});

describe('geometry and controls', () => {
  test('stickVector and direction', () => {
    assert.deepEqual(stickVector([0.18, 0]), { x: 0, y: 0 });
    assert.deepEqual(stickVector([NaN, 1]), { x: 0, y: 0 });
    assert.deepEqual(stickVector([]), { x: 0, y: 0 });
    const v = stickVector([0, -2]);
    assert.ok(Math.abs(v.y + 1050) < 1e-9 && Math.abs(v.x) < 1e-9, 'clamped at full speed');
    const half = stickVector([0.59, 0]).x;
    assert.ok(Math.abs(half - 1050 * 0.5 ** 1.15) < 1e-9, String(half));
    const cases = [
      [{ buttons: pad({ held: [14] }).buttons, axes: [1, 0] }, false, 'left'],
      [{ axes: [0.5, 0] }, false, null],
      [{ axes: [0.5, 0] }, true, 'right'],
      [{ axes: [0.7, -0.7] }, false, 'up'],
      [{ axes: [-0.8, 0.7] }, false, 'left'],
      [{ buttons: [] }, false, null],
    ];
    for (const [p, held, want] of cases) assert.equal(direction(p, held), want, JSON.stringify(p));
  });

  test('neighbor prefers the closest element along the direction', () => {
    const [a, b, c, d] = ['a', 'b', 'c', 'd'];
    const items = [{ element: a, x: 0, y: 0 }, { element: b, x: 100, y: 0 }, { element: c, x: 40, y: 60 }, { element: d, x: 1, y: 100 }];
    assert.equal(neighbor(items, a, 'right'), b);
    assert.equal(neighbor(items, a, 'down'), d, 'in line beats nearer but off to the side');
    assert.equal(neighbor(items.slice(0, 3), a, 'down'), c);
    assert.equal(neighbor(items, a, 'left'), null);
    assert.equal(neighbor(items, 'x', 'left'), a);
    assert.equal(neighbor([], a, 'up'), null);
    assert.equal(neighbor(items, c, 'up'), a);
  });

  test('protected controls', () => {
    const { document } = new JSDOM(`<button id="flashErase"></button><button id="plain"></button><button id="m" data-gamepad-confirm="mouse"></button>
      <div id="setupDialog"><button id="setupNext"></button><button id="setupPause"></button></div>`).window;
    const p = (id) => protectedControl(document.getElementById(id));
    assert.deepEqual(['flashErase', 'plain', 'm', 'setupNext', 'setupPause'].map(p), [true, false, true, true, false]);
    assert.equal(protectedControl(null), false);
  });
});

// The navigation on a small page with a stand-in layout: every element carries its box in
// data-box="left top width height"; elements without one have no layout box.
function page(body, { stored = {}, schedule = null, webPads = null } = {}) {
  const dom = new JSDOM(`<!doctype html><body>${body}<input type="checkbox" id="gamepadNavToggle"><p id="gamepadNavState"></p>
    <p id="gamepadNavDescription"></p></body>`, { pretendToBeVisual: true });
  const win = dom.window;
  const box = (e) => {
    const v = e.getAttribute?.('data-box');
    if (!v) return null;
    const [left, top, width, height] = v.split(' ').map(Number);
    return { left, top, width, height, right: left + width, bottom: top + height, x: left, y: top };
  };
  win.Element.prototype.getClientRects = function rects() { return box(this) ? [box(this)] : []; };
  win.Element.prototype.getBoundingClientRect = function rect() { return box(this) ?? { left: 0, top: 0, width: 0, height: 0, right: 0, bottom: 0 }; };
  win.document.hasFocus = () => true;
  if (webPads) win.navigator.getGamepads = () => webPads.list;
  win.document.elementFromPoint = (x, y) => [...win.document.querySelectorAll('[data-box]')].reverse().find((e) => {
    const b = box(e);
    return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
  }) ?? null;
  const store = new Map(Object.entries(stored));
  win.tovrenStorage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => { if (store.has('broken')) throw new Error('full'); store.set(k, v); } };
  const logs = [];
  win.tovrenDiagnostics = { record: (level, event, data) => logs.push([event, data]) };
  const listeners = {};
  let clock = 1000;
  const nav = install(win, {
    listen: (event, h) => { listeners[event] = h; }, now: () => clock, requestFrame: schedule?.frame ?? null, idleTimer: schedule?.timer,
  });
  const send = (pads) => listeners['controller-native-input']({ event: 'controller-native-input', payload: pads.map((p) => ({
    id: p.id, buttons: p.buttons.map((b) => b.pressed), axes: p.axes, sampleAgeMs: p.sampleAgeMs,
  })) });
  // One frame at `t` with this reading just arrived from the native side.
  const frame = (t, reading = pad()) => { clock = t; send([reading]); nav.tick(t); };
  // Idle, pressed, idle: one press of the given buttons.
  let t0 = 1000;
  const press = (...held) => { frame(t0 += 16); frame(t0 += 16, pad({ held })); frame(t0 += 16); };
  const el = (id) => win.document.getElementById(id);
  return { win, nav, frame, press, el, logs, listeners, store, setClock: (t) => { clock = t; }, time: () => t0 };
}

describe('navigation on the page', () => {
  const BUTTONS = '<button id="one" data-box="10 10 80 30">一</button><button id="two" data-box="110 10 80 30">二</button>';

  test('the first press enters gamepad mode without acting; the d-pad moves the focus; confirm clicks', () => {
    const p = page(BUTTONS);
    let clicks = 0;
    p.el('two').addEventListener('click', () => { clicks += 1; });
    assert.equal(p.el('gamepadNavState').textContent, TEXTS.waiting);
    p.press(0);
    assert.equal(p.nav.status().mode, 'gamepad');
    assert.equal(p.win.document.documentElement.dataset.inputMode, 'gamepad');
    assert.equal(p.nav.status().focused, 'one');
    assert.equal(p.el('gamepadNavState').textContent, TEXTS.gamepad);
    assert.equal(p.el('gamepadNavDescription').textContent, TEXTS.description);
    p.press(RIGHT);
    assert.equal(p.nav.status().focused, 'two');
    assert.equal(p.el('two').hasAttribute('data-gamepad-focus'), true);
    p.press(0);
    assert.equal(clicks, 1);
    assert.deepEqual(p.logs.find(([e]) => e === 'controller.input.mode'), ['controller.input.mode', { mode: 'gamepad', name: 'pad' }]);
    // The mouse takes over at once.
    p.win.document.dispatchEvent(new p.win.Event('pointermove'));
    assert.equal(p.nav.status().mode, 'mouse');
    assert.equal(p.el('two').hasAttribute('data-gamepad-focus'), false);
    assert.equal(p.el('gamepadNavState').textContent, TEXTS.mouse);
  });

  test('the stick moves the cursor within the window; confirm presses what is under it', () => {
    const p = page(`${BUTTONS}<button id="far" data-box="600 370 80 30">远</button>
      <input type="range" id="level" min="0" max="10" step="1" value="0" data-box="650 480 300 60">`);
    let clicks = 0;
    p.el('far').addEventListener('click', () => { clicks += 1; });
    p.press(2);
    assert.deepEqual([p.nav.status().cursor.x, p.nav.status().cursor.active], [512, false]);
    let t = p.time();
    for (let i = 0; i < 6; i += 1) p.frame(t += 16, pad({ axes: [1, 0, 0, 0] }));
    const { cursor } = p.nav.status();
    assert.ok(Math.abs(cursor.x - (512 + 6 * 16.8)) < 1e-6, String(cursor.x));
    assert.equal(cursor.active, true);
    assert.equal(cursor.target, 'far');
    assert.equal(p.nav.status().focused, 'far', 'hover focuses');
    assert.equal(p.win.document.documentElement.dataset.gamepadCursor, 'active');
    p.frame(t += 16);
    p.frame(t += 16, pad({ held: [0] }));
    p.frame(t += 16);
    assert.equal(clicks, 1);

    // A range being edited follows the cursor.
    for (let i = 0; i < 10; i += 1) p.frame(t += 16, pad({ axes: [0.7071, 0.7071, 0, 0] }));
    assert.equal(p.nav.status().cursor.target, 'level', JSON.stringify(p.nav.status()));
    p.frame(t += 16);
    p.frame(t += 16, pad({ held: [0] }));
    p.frame(t += 16);
    assert.equal(p.nav.status().editing, true);
    const x0 = p.nav.status().cursor.x;
    p.frame(t += 16, pad({ axes: [1, 0, 0, 0] }));
    const x = p.nav.status().cursor.x;
    assert.ok(x > x0);
    assert.equal(p.el('level').value, String(Math.round(((x - 650) / 300) * 10)));

    // Clamped 8 px from the edge.
    for (let i = 0; i < 60; i += 1) p.frame(t += 16, pad({ axes: [1, 0, 0, 0] }));
    assert.equal(p.nav.status().cursor.x, p.win.innerWidth - 8);
    // A d-pad move hides the cursor again.
    p.frame(t += 16);
    p.frame(t += 16, pad({ held: [1] }));
    p.frame(t += 16);
    p.frame(t += 16, pad({ held: [12] }));
    assert.equal(p.nav.status().cursor.active, false);
  });

  test('native readings older than 90 ms are ignored', () => {
    const p = page(BUTTONS);
    const t = p.time();
    p.frame(t + 16);
    const stale = pad({ held: [0] });
    stale.sampleAgeMs = 95;
    p.frame(t + 32, stale);
    p.frame(t + 48, stale);
    assert.equal(p.nav.status().mode, 'mouse');
    // A reading that arrived 100 ms ago is ignored as well.
    p.setClock(t + 64);
    p.listeners['controller-native-input']({ payload: [{ id: 'pad', buttons: Array(17).fill(false).map((_, i) => i === 0), axes: [0, 0, 0, 0], sampleAgeMs: 0 }] });
    p.nav.tick(t + 164);
    assert.equal(p.nav.status().mode, 'mouse');
  });

  test('an empty native reading keeps the web view\'s pads out for longer than a reading with pads', () => {
    // The web view offers a pad that is not the receiver's; the native side reads none.
    const webPads = { list: [pad({ id: 'other' })] };
    const p = page(BUTTONS, { webPads });
    const empty = (t) => { p.setClock(t); p.listeners['controller-native-input']({ payload: [] }); };
    const webPress = (t) => {
      for (const [i, held] of [[0, []], [1, [0]], [2, []]]) { webPads.list = [pad({ id: 'other', held })]; p.nav.tick(t + i * 16); }
    };
    let t = p.time();
    empty(t);
    webPress(t + 1000);
    assert.equal(p.nav.status().mode, 'mouse', 'a second after the empty reading it still holds');
    empty(t += 2000);
    webPress(t + 2400);
    assert.equal(p.nav.status().mode, 'mouse');
    // The native side has gone quiet: the web view's pads count again.
    webPress(t + 2600);
    assert.equal(p.nav.status().mode, 'gamepad');
    assert.equal(p.nav.status().source, 'other');
    // A reading with a pad still gives way after 90 ms.
    const q = page(BUTTONS, { webPads });
    t = q.time();
    q.setClock(t);
    q.listeners['controller-native-input']({ payload: [{ id: 'pad', buttons: Array(17).fill(false), axes: [0, 0, 0, 0], sampleAgeMs: 0 }] });
    for (const [i, held] of [[0, []], [1, [0]], [2, []]]) { webPads.list = [pad({ id: 'other', held })]; q.nav.tick(t + 100 + i * 16); }
    assert.deepEqual([q.nav.status().mode, q.nav.status().source], ['gamepad', 'other']);
  });

  test('protected, text and file controls are not pressed', () => {
    const p = page(`<button id="flashErase" data-box="10 10 80 30">擦除</button><input id="name" data-box="10 60 80 30">
      <input type="file" id="file" data-box="10 110 80 30">`);
    let erased = 0;
    p.el('flashErase').addEventListener('click', () => { erased += 1; });
    p.press(2);
    p.press(0);
    assert.equal(erased, 0);
    const hint = p.win.document.querySelector('.gamepad-hint');
    assert.equal(hint.textContent, TEXTS.protectedHint);
    assert.equal(hint.hidden, false);
    p.press(13);
    p.press(0);
    assert.equal(hint.textContent, TEXTS.textHint);
    p.press(13);
    p.press(0);
    assert.equal(hint.textContent, TEXTS.fileHint);
  });

  test('back in a dialog: a cancelled cancel event leaves it open, otherwise it closes', () => {
    const p = page(`<dialog id="d" open data-box="0 0 300 300"><button id="inside" data-box="10 10 80 30">确定</button></dialog>${BUTTONS}`);
    const dialog = p.el('d');
    dialog.close = () => dialog.removeAttribute('open');
    let keep = true;
    dialog.addEventListener('cancel', (e) => { if (keep) e.preventDefault(); });
    p.press(2);
    assert.equal(p.nav.status().focused, 'inside', 'the dialog is the scope');
    p.press(1);
    assert.equal(dialog.hasAttribute('open'), true);
    keep = false;
    p.press(2);
    p.press(1);
    assert.equal(dialog.hasAttribute('open'), false);
    assert.equal(p.nav.status().focused, null);
  });

  test('a modal panel kept hidden in the markup is not open; once shown it is the scope', async () => {
    const p = page(`<div id="m" role="dialog" aria-modal="true" hidden data-box="0 100 300 300"><button id="inside" data-box="10 110 80 30">确定</button></div>${BUTTONS}`);
    p.press(2);
    assert.equal(p.nav.status().focused, 'one');
    p.el('m').hidden = false;
    await new Promise((r) => setTimeout(r, 0));
    p.press(13);
    assert.equal(p.nav.status().focused, 'inside');
    p.press(1);
    assert.equal(p.win.document.querySelector('.gamepad-hint').textContent, TEXTS.modalHint);
    p.press(5);
    assert.equal(p.nav.status().focused, 'inside', 'no view switch inside a modal');
  });

  test('editing a select steps through enabled options, commit fires change, cancel restores', () => {
    const p = page(`<label>模式 <select id="s" data-box="10 10 120 30"><option value="a">甲</option><option value="b" disabled>乙</option>
      <option value="c">丙</option></select></label>`);
    const select = p.el('s');
    const seen = [];
    select.addEventListener('input', () => seen.push(`input:${select.value}`));
    select.addEventListener('change', () => seen.push(`change:${select.value}`));
    p.press(2);
    p.press(0);
    assert.equal(p.nav.status().editing, true);
    const popup = p.win.document.getElementById('tovren-gamepad-select-options');
    assert.equal(popup.getAttribute('aria-label'), '模式');
    assert.deepEqual([...popup.children].map((r) => [r.id, r.textContent, r.getAttribute('aria-disabled')]),
      [['tovren-gamepad-option-0', '甲', null], ['tovren-gamepad-option-1', '乙', 'true'], ['tovren-gamepad-option-2', '丙', null]]);
    assert.equal(popup.style.top, '46px');
    assert.equal(popup.style.width, '180px');
    p.press(13);
    p.press(13);
    assert.equal(select.value, 'c', 'skips the disabled option and stops at the end');
    p.press(1);
    assert.equal(select.value, 'a');
    assert.equal(p.win.document.getElementById('tovren-gamepad-select-options'), null);
    p.press(0);
    p.press(RIGHT);
    p.press(0);
    assert.deepEqual(seen, ['input:c', 'input:a', 'input:c', 'change:c']);
    assert.equal(p.nav.status().editing, false);
  });

  test('the hotkey buttons stay hidden; the switch turns it off and stores it', () => {
    const p = page(BUTTONS);
    p.win.dispatchEvent(new p.win.CustomEvent('tovren-controller-hotkey-config', { detail: { enabled: true, buttons: ['b'], holdMs: 800 } }));
    let clicks = 0;
    p.el('one').addEventListener('click', () => { clicks += 1; });
    p.press(2);
    let t = p.time();
    // B held past the hold time: the summon, not a click.
    for (let i = 0; i < 60; i += 1) p.frame(t += 16, pad({ held: [0] }));
    for (let i = 0; i < 10; i += 1) p.frame(t += 16);
    assert.equal(clicks, 0);
    // A tap of B still clicks, 50 ms after its release.
    p.frame(t += 16, pad({ held: [0] }));
    for (let i = 0; i < 6; i += 1) p.frame(t += 16);
    assert.equal(clicks, 1);

    const toggle = p.el('gamepadNavToggle');
    assert.equal(toggle.checked, true);
    toggle.checked = false;
    toggle.dispatchEvent(new p.win.Event('change'));
    assert.equal(p.store.get(STORAGE_KEY), 'false');
    assert.equal(p.el('gamepadNavState').textContent, TEXTS.off);
    assert.equal(p.nav.status().mode, 'mouse');
    for (let i = 0; i < 4; i += 1) p.frame(t += 16, pad({ held: i % 2 ? [2] : [] }));
    assert.equal(p.nav.status().mode, 'mouse');
    assert.equal(page(BUTTONS, { stored: { [STORAGE_KEY]: 'false' } }).nav.status().enabled, false);
  });

  test('an exception inside a frame shows the read failure and the next frame runs', () => {
    const p = page(BUTTONS);
    p.press(2);
    p.win.document.hasFocus = () => { throw new Error('focus'); };
    p.nav.tick(p.time() + 16);
    assert.equal(p.el('gamepadNavState').textContent, TEXTS.readFailed);
    p.win.document.hasFocus = () => true;
    p.press(RIGHT);
    p.press(RIGHT);
    assert.equal(p.nav.status().focused, 'two');
  });

  test('the loop runs every frame only while a pad is there; otherwise a slow timer looks for one', () => {
    const queue = [];
    const schedule = {
      frame: (f) => { queue.push(['frame', f]); return queue.length; },
      timer: (f, ms) => { queue.push([`timer ${ms}`, f]); return queue.length; },
    };
    const p = page(BUTTONS, { schedule });
    const run = () => { const [kind, f] = queue.shift(); f(); return kind; };
    assert.deepEqual(queue.map(([k]) => k), ['frame']);
    assert.equal(run(), 'frame');
    assert.deepEqual(queue.map(([k]) => k), ['timer 250'], 'no pad: the next look is a timer, not a frame');
    // An empty native reading (no controller) leaves it on the timer; a reading with a pad wakes
    // the frame loop at once, without waiting for the timer.
    p.setClock(p.time() + 8);
    p.listeners['controller-native-input']({ payload: [] });
    assert.deepEqual(queue.map(([k]) => k), ['timer 250']);
    p.setClock(p.time() + 16);
    p.listeners['controller-native-input']({ payload: [{ id: 'pad', buttons: [], axes: [0, 0, 0, 0], sampleAgeMs: 0 }] });
    assert.deepEqual(queue.map(([k]) => k), ['timer 250', 'frame']);
    queue.shift();
    assert.equal(run(), 'frame');
    assert.deepEqual(queue.map(([k]) => k), ['frame'], 'a pad present: every frame');
    // The pad's readings stop: back to the timer.
    p.setClock(p.time() + 500);
    assert.equal(run(), 'frame');
    assert.deepEqual(queue.map(([k]) => k), ['timer 250']);
    // A web pad connecting wakes it too.
    p.win.dispatchEvent(new p.win.Event('gamepadconnected'));
    assert.deepEqual(queue.map(([k]) => k).at(-1), 'frame');
  });
});

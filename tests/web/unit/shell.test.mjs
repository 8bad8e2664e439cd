import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { createRouter, VIEWS } from '../../../web/src/dashboard/router.js';
import { installTheme, THEME_KEY } from '../../../web/src/dashboard/theme.js';
import { respondCloseOrQuit, QUIT_FAILED_TEXT, CLOSE_FAILED_TEXT } from '../../../web/src/dashboard/close-quit.js';
import { startNativeBridge, collectPageErrors, PRESET_MIGRATION_FAILED } from '../../../web/src/dashboard/native-start.js';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8')
  .replace(/<script[^>]*><\/script>/g, '');

function page(hash = '', edit) {
  const dom = new JSDOM(PAGE, { url: `http://127.0.0.1/index.html${hash}` });
  if (edit) edit(dom.window.document);
  return dom.window;
}

const visibleCards = (win) => [...win.document.querySelectorAll('.dashboard .card:not(.app-section-hidden)')]
  .map((card) => card.getAttribute('aria-labelledby'));

describe('routes', { timeout: 20000 }, () => {
  test('each hash shows its view, cards and title', () => {
    const cases = [
      ['', 'controls', ['controllerPreviewTitle'], '◎ 按键与摇杆 · TOVREN'],
      ['#nowhere', 'controls', ['controllerPreviewTitle'], '◎ 按键与摇杆 · TOVREN'],
      ['#vibration', 'vibration', ['vibrationTitle'], '≋ 震动调节 · TOVREN'],
      ['#presets', 'presets', ['presetTitle'], '▤ 预设管理 · TOVREN'],
      ['#automation', 'automation', ['turboTitle'], '↻ 连发与宏 · TOVREN'],
      ['#games', 'games', ['gamePresetsTitle'], '▶ 游戏关联 · TOVREN'],
      ['#appsettings', 'appsettings', ['appSettingsTitle', 'displaySwitchTitle'], '⚙ 设置 · TOVREN'],
    ];
    for (const [hash, view, cards, title] of cases) {
      const win = page(hash);
      createRouter({ window: win }).install();
      assert.equal(win.document.body.getAttribute('data-app-view'), view, hash);
      assert.deepEqual(visibleCards(win), cards, hash);
      assert.equal(win.document.title, title, hash);
      const current = [...win.document.querySelectorAll('[aria-current="page"]')].map((a) => a.getAttribute('href'));
      assert.ok(current.length >= 1 && current.every((href) => href === `#${view}`), hash);
      for (const [name, spec] of Object.entries(VIEWS)) {
        if (!spec.subnav) continue;
        assert.equal(win.document.querySelector(spec.subnav).hidden, name !== view, `${hash} ${name}`);
      }
    }
  });

  test('tabs select their cards, marks and body attributes; hash changes re-route', async () => {
    const win = page('#controls');
    const router = createRouter({ window: win });
    router.install();
    const doc = win.document;
    assert.equal(doc.body.getAttribute('data-controls-tab'), 'mapping');
    assert.equal(doc.body.getAttribute('data-vibration-tab'), 'main');
    assert.equal(doc.body.getAttribute('data-presets-tab'), 'custom');
    doc.querySelector('button[data-controls-tab="calibration"]').click();
    assert.deepEqual(visibleCards(win), ['calibrationTitle', 'gyroTitle']);
    assert.equal(doc.body.getAttribute('data-controls-tab'), 'calibration');
    assert.equal(doc.querySelector('button[data-controls-tab="calibration"]').getAttribute('aria-pressed'), 'true');
    assert.equal(doc.querySelector('button[data-controls-tab="mapping"]').getAttribute('aria-pressed'), 'false');
    const delays = [...doc.querySelectorAll('.card:not(.app-section-hidden)')]
      .map((c) => c.style.getPropertyValue('--card-enter-delay'));
    assert.deepEqual(delays, ['0ms', '55ms']);

    win.location.hash = '#presets';
    await new Promise((resolve) => win.addEventListener('hashchange', resolve, { once: true }));
    doc.querySelector('button[data-presets-tab="files"]').click();
    assert.deepEqual(visibleCards(win), ['presetFilesTitle']);
    assert.equal(doc.body.getAttribute('data-presets-tab'), 'files');
    // The other view keeps its selected tab.
    assert.equal(doc.body.getAttribute('data-controls-tab'), 'calibration');
  });

  test('settings exist only with their card; the stand-by block takes its slot', () => {
    const without = page('#appsettings', (doc) => doc.querySelector('[aria-labelledby="appSettingsTitle"]').remove());
    createRouter({ window: without }).install();
    assert.equal(without.document.body.getAttribute('data-app-view'), 'controls');

    const win = page('#appsettings');
    createRouter({ window: win }).install();
    const block = win.document.getElementById('standbySettings');
    assert.equal(win.document.getElementById('standbySettingsSlot'), null);
    assert.ok(block.closest('[aria-labelledby="appSettingsTitle"]'));
    assert.ok(win.document.querySelector('[aria-labelledby="appSettingsTitle"] #diagnosticsLogView'));
  });
});

describe('theme', { timeout: 20000 }, () => {
  test('anything but light is dark; a click stores the other theme', () => {
    for (const stored of [null, 'blue', 'dark']) {
      const win = page();
      if (stored !== null) win.localStorage.setItem(THEME_KEY, stored);
      installTheme({ window: win });
      const doc = win.document;
      assert.equal(doc.documentElement.getAttribute('data-theme'), 'dark', String(stored));
      assert.equal(doc.getElementById('themeToggleIcon').textContent, '☀');
      assert.equal(doc.getElementById('themeToggleText').textContent, '浅色');
      assert.equal(doc.getElementById('themeToggle').getAttribute('aria-pressed'), 'false');
      doc.getElementById('themeToggle').click();
      assert.equal(win.localStorage.getItem(THEME_KEY), 'light');
      assert.equal(doc.documentElement.getAttribute('data-theme'), 'light');
      assert.equal(doc.getElementById('themeToggleIcon').textContent, '☾');
      assert.equal(doc.getElementById('themeToggleText').textContent, '深色');
      assert.equal(doc.getElementById('themeToggle').getAttribute('aria-pressed'), 'true');
    }
  });

  test('storage that fails reads dark and still toggles', () => {
    const win = page();
    const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); } };
    Object.defineProperty(win, 'localStorage', { value: broken, configurable: true });
    const theme = installTheme({ window: win });
    assert.equal(theme.current(), 'dark');
    win.document.getElementById('themeToggle').click();
    assert.equal(theme.current(), 'light');
  });
});

// A fake native side recording every call; `fail` names commands that reject.
function nativeSide({ fail = {} } = {}) {
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (fail[name]) throw fail[name];
    return null;
  };
  return { calls, invoke };
}

describe('close and quit answers', { timeout: 20000 }, () => {
  const FLUSHED = Symbol('flushed');
  test('busy and not busy, close and quit', async () => {
    const cases = [
      { name: 'close, idle', quit: false, setup: () => {}, expect: [['hid_ui_guard', { active: false }], ['close_window', { keepAlive: false }]] },
      { name: 'close, calibration showing', quit: false, setup: (w) => { w.calibrationActive = () => true; },
        expect: [['hid_ui_guard', { active: true }], ['close_window', { keepAlive: true }]] },
      { name: 'quit, idle', quit: true, setup: () => {}, expect: [['app_quit', {}]] },
      { name: 'quit, receiver operation', quit: true, setup: (w) => { w.configBusy = true; },
        expect: [['hid_ui_guard', { active: true }], ['close_window', { keepAlive: true }]] },
      { name: 'quit, config busy while a console update is pending', quit: true,
        setup: (w) => { w.configBusy = true; w.tovrenConsoleUpdatePending = true; },
        expect: [['close_window', { keepAlive: true }]] },
      { name: 'close, flashing', quit: false, setup: (w) => { w.tovrenFlashState = { active: true }; },
        expect: [['hid_ui_guard', { active: true }], ['close_window', { keepAlive: true }]] },
      { name: 'quit, receiver update working', quit: true, setup: (w) => { w.tovrenReceiverUpdateState = { working: true, blocked: false }; },
        expect: [['hid_ui_guard', { active: true }], ['close_window', { keepAlive: true }]] },
      { name: 'close, firmware dialog open', quit: false,
        setup: (w) => { w.document.getElementById('firmwareDialog').setAttribute('open', ''); },
        expect: [['hid_ui_guard', { active: true }], ['close_window', { keepAlive: true }]] },
      { name: 'quit, busy only after the flush', quit: true,
        setup: (w) => { w.tovrenUserData = { flush: async () => { w.configBusy = true; } }; },
        expect: [['hid_ui_guard', { active: true }], ['close_window', { keepAlive: true }]] },
    ];
    for (const c of cases) {
      const win = page();
      c.setup(win);
      const native = nativeSide();
      const outcome = await respondCloseOrQuit({ invoke: native.invoke, window: win, quit: c.quit });
      assert.equal(outcome.ok, true, c.name);
      assert.deepEqual(native.calls, c.expect, c.name);
    }
  });

  test('flushes user data, then diagnostics, before answering', async () => {
    const win = page();
    const order = [];
    win.tovrenUserData = { flush: async () => { order.push('user-data'); return FLUSHED; } };
    win.tovrenDiagnostics = { flush: async () => { order.push('diagnostics'); } };
    const native = nativeSide();
    await respondCloseOrQuit({ invoke: async (name, args) => { order.push(name); return native.invoke(name, args); }, window: win, quit: false });
    assert.deepEqual(order, ['user-data', 'diagnostics', 'hid_ui_guard', 'close_window']);
  });

  test('a failed save keeps the program and shows the alert', async () => {
    for (const quit of [true, false]) {
      const win = page();
      const alerts = [];
      win.alert = (text) => alerts.push(text);
      win.tovrenUserData = { flush: async () => { throw '磁盘已满'; } };
      const native = nativeSide();
      const outcome = await respondCloseOrQuit({ invoke: native.invoke, window: win, quit });
      assert.equal(outcome.ok, false);
      assert.deepEqual(native.calls, []);
      assert.deepEqual(alerts, [`${quit ? QUIT_FAILED_TEXT : CLOSE_FAILED_TEXT}\n磁盘已满`]);
    }
    // A refused command is reported the same way.
    const win = page();
    const alerts = [];
    win.alert = (text) => alerts.push(text);
    const native = nativeSide({ fail: { close_window: 'current webview is not a WebviewWindow' } });
    await respondCloseOrQuit({ invoke: native.invoke, window: win, quit: false });
    assert.deepEqual(alerts, [`${CLOSE_FAILED_TEXT}\ncurrent webview is not a WebviewWindow`]);
  });
});

function fakeHost() {
  const listeners = new Map();
  return {
    listen: (event, handler) => { listeners.set(event, handler); return () => listeners.delete(event); },
    fire: (event, payload) => listeners.get(event)?.({ event, payload }),
    has: (event) => listeners.has(event),
  };
}

describe('start-up of the bridge script', { timeout: 20000 }, () => {
  test('normal run: mode, listeners, preset store, one listing, then the reconnect', async () => {
    const win = page();
    const order = [];
    const host = fakeHost();
    win.tovrenPresetStore = { ready: async () => { order.push('preset-store'); } };
    const invoke = async (name) => { order.push(name); return name === 'app_mode' ? false : null; };
    const receivers = { list: async () => { order.push('list'); }, startReconnect: () => order.push('reconnect') };
    const started = await startNativeBridge({ invoke, listen: host.listen, window: win, receivers });
    assert.equal(started.smoke, false);
    assert.deepEqual(order, ['app_mode', 'preset-store', 'list', 'reconnect']);
    for (const event of ['native-quit-requested', 'native-close-requested', 'native-battery-notification-error']) {
      assert.ok(host.has(event), event);
    }
  });

  test('smoke run skips the preset store and the reconnect; an absent store is no failure', async () => {
    const order = [];
    const win = page();
    win.tovrenPresetStore = { ready: async () => { order.push('preset-store'); } };
    await startNativeBridge({
      invoke: async () => true, listen: fakeHost().listen, window: win,
      receivers: { list: async () => order.push('list'), startReconnect: () => order.push('reconnect') },
    });
    assert.deepEqual(order, ['list']);
    assert.equal(win.document.documentElement.dataset.appMode, 'smoke');

    const bare = page();
    const errors = [];
    await startNativeBridge({ invoke: async () => false, listen: fakeHost().listen, window: bare, errors,
      receivers: { list: async () => { throw new Error('no receiver list'); } } });
    assert.deepEqual(errors, []);  // a listing failure outside the smoke test is ignored
  });

  test('a failing preset store is noted and shown; a failing mode question counts as normal', async () => {
    const win = page();
    const errors = [];
    win.tovrenPresetStore = { ready: async () => { throw new Error('预设版本不受支持'); } };
    const started = await startNativeBridge({
      invoke: async (name) => { if (name === 'app_mode') throw 'Command app_mode not found'; return null; },
      listen: fakeHost().listen, window: win, errors,
    });
    assert.equal(started.smoke, false);
    assert.deepEqual(errors, ['Command app_mode not found', `${PRESET_MIGRATION_FAILED}预设版本不受支持`]);
    assert.equal(win.document.getElementById('presetState').textContent, `${PRESET_MIGRATION_FAILED}预设版本不受支持`);
  });

  test('native requests are answered and battery notice errors shown', async () => {
    const win = page();
    const note = win.document.createElement('p');
    note.setAttribute('data-battery-notice-state', '');
    win.document.body.append(note);
    const host = fakeHost();
    const native = nativeSide();
    await startNativeBridge({ invoke: native.invoke, listen: host.listen, window: win });
    native.calls.length = 0;
    host.fire('native-battery-notification-error', '通知服务不可用');
    assert.equal(note.textContent, '电量通知发送失败：通知服务不可用');
    await host.fire('native-close-requested', null);
    await host.fire('native-quit-requested', null);
    assert.deepEqual(native.calls, [
      ['hid_ui_guard', { active: false }], ['close_window', { keepAlive: false }], ['app_quit', {}],
    ]);
  });

  test('uncaught errors and rejections are collected from the start', () => {
    const win = page();
    const errors = collectPageErrors(win);
    win.dispatchEvent(new win.ErrorEvent('error', { message: 'boom' }));
    const rejection = new win.Event('unhandledrejection');
    rejection.reason = new Error('lost');
    win.dispatchEvent(rejection);
    assert.deepEqual(errors, ['boom', 'lost']);
    assert.equal(win.tovrenStartupErrors, errors);
  });
});

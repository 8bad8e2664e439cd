import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import {
  installAppSettings, AUTOSTART_TEXTS as A, BATTERY_TEXTS as B, BATTERY_KEY, BATTERY_ZONE_KEY,
} from '../../../web/src/features/app-settings/index.js';
import { createMemoryStorage, createPageStorage } from '../../../web/src/storage/page-storage.js';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8')
  .replace(/<script[^>]*><\/script>/g, '');
const settle = () => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => setTimeout(r, 0)));

function page(entries = {}) {
  const win = new JSDOM(PAGE, { url: 'http://127.0.0.1/index.html' }).window;
  const mem = createMemoryStorage(entries);
  win.tovrenStorage = createPageStorage(() => mem);
  const el = (id) => win.document.getElementById(id);
  return { win, mem, el };
}

// A native side with a log-on entry; `fail` names calls that reject, `hold` parks autostart_set.
function native({ enabled = false } = {}) {
  const n = { enabled, calls: [], fail: {}, listeners: {}, held: null };
  n.invoke = async (name, args) => {
    n.calls.push(name);
    if (n.fail[name]) throw n.fail[name];
    if (name === 'autostart_status') return n.enabled;
    if (name === 'autostart_set') {
      if (n.hold) await new Promise((resolve) => { n.held = resolve; });
      n.enabled = args.enabled;
      return n.enabled;
    }
    throw new Error(name);
  };
  n.listen = (event, handler) => { n.listeners[event] = handler; return () => {}; };
  n.emit = (event, payload) => n.listeners[event]?.({ payload });
  return n;
}

const shown = ({ el }) => [el('autostartToggle').checked, el('autostartToggle').disabled, el('autostartState').textContent,
  el('autostartState').dataset.error, el('autostartRetry').hidden];

describe('start-at-log-on switch', { timeout: 10000 }, () => {
  test('load, change, a failed read with retry, and refreshes on focus and on the settings route', async () => {
    const p = page();
    const n = native({ enabled: true });
    n.fail.autostart_status = '注册表不可读';
    installAppSettings({ window: p.win, invoke: n.invoke, listen: n.listen, host: true });
    await settle();
    assert.deepEqual(shown(p), [false, true, `${A.readFailed}注册表不可读`, 'true', false], 'never shown: stays disabled');
    delete n.fail.autostart_status;
    p.el('autostartRetry').click();
    await settle();
    assert.deepEqual(shown(p), [true, false, A.on, 'false', true]);

    p.el('autostartToggle').checked = false;
    p.el('autostartToggle').dispatchEvent(new p.win.Event('change'));
    assert.equal(p.el('autostartState').textContent, A.saving);
    await settle();
    assert.deepEqual([n.enabled, ...shown(p)], [false, false, false, A.off, 'false', true]);

    for (const trigger of [() => p.win.dispatchEvent(new p.win.Event('focus')),
      () => { p.win.location.hash = '#appsettings'; }]) {
      n.enabled = true;
      const before = n.calls.length;
      trigger();
      await settle();
      assert.deepEqual(n.calls.slice(before), ['autostart_status']);
      assert.deepEqual(shown(p), [true, false, A.on, 'false', true]);
    }
  });

  test('a failed change shows the real state and the error; an event during a change is shown after it', async () => {
    const p = page();
    const n = native({ enabled: false });
    installAppSettings({ window: p.win, invoke: n.invoke, listen: n.listen, host: true });
    await settle();
    n.fail.autostart_set = '无权写入';
    p.el('autostartToggle').checked = true;
    p.el('autostartToggle').dispatchEvent(new p.win.Event('change'));
    await settle();
    assert.deepEqual(shown(p), [false, false, `${A.setFailed}无权写入`, 'true', false]);
    delete n.fail.autostart_set;

    n.hold = true;
    p.el('autostartToggle').checked = true;
    p.el('autostartToggle').dispatchEvent(new p.win.Event('change'));
    await settle();
    // A second change while the first runs is put back; the event waits for the end.
    assert.equal(p.el('autostartToggle').checked, true);
    p.el('autostartToggle').dispatchEvent(new p.win.Event('change'));
    assert.equal(p.el('autostartToggle').checked, false, 'put back to the last shown state');
    n.emit('native-autostart-changed', false);
    assert.equal(p.el('autostartState').textContent, A.saving);
    n.held();
    await settle();
    assert.deepEqual(n.calls.filter((c) => c === 'autostart_set').length, 2);
    assert.deepEqual(shown(p), [false, false, A.off, 'false', true], 'the newest event wins');
    n.emit('native-autostart-changed', true);
    assert.deepEqual(shown(p), [true, false, A.on, 'false', true]);
  });

  test('outside the desktop host the row is hidden and nothing is called', async () => {
    const p = page();
    const n = native();
    installAppSettings({ window: p.win, invoke: n.invoke, listen: n.listen, host: false });
    await settle();
    assert.equal(p.el('autostartToggle').closest('.settings-row').hidden, true);
    assert.deepEqual(n.calls, []);
  });
});

const boxes = (p) => [...p.win.document.querySelectorAll('[data-battery-notice-toggle]')];
const states = (p) => [...p.win.document.querySelectorAll('[data-battery-notice-state]')].map((e) => e.textContent);
const flip = (p, on) => {
  const box = boxes(p)[0];
  box.checked = on;
  box.dispatchEvent(new p.win.Event('change'));
};

describe('battery-notice switch', { timeout: 10000 }, () => {
  test('desktop host: only the exact "false" is off; switching flushes, a failed flush puts the old value back', async () => {
    for (const [stored, on] of [[null, true], ['false', false], ['FALSE', true], [' false', true]]) {
      const p = page(stored === null ? {} : { [BATTERY_KEY]: stored });
      installAppSettings({ window: p.win, host: true });
      assert.equal(boxes(p).length >= 1, true);
      assert.deepEqual([boxes(p)[0].checked, boxes(p)[0].disabled, states(p)[0]], [on, false, on ? B.hostOn : B.off], String(stored));
    }
    const p = page();
    let flushes = 0;
    let failing = null;
    p.win.tovrenUserData = { flush: async () => { flushes += 1; if (failing) throw new Error(failing); } };
    installAppSettings({ window: p.win, host: true });
    flip(p, false);
    assert.deepEqual([states(p)[0], boxes(p)[0].disabled, boxes(p)[0].checked], [B.saving, true, false]);
    await settle();
    assert.deepEqual([p.mem.getItem(BATTERY_KEY), flushes, states(p)[0], boxes(p)[0].checked], ['false', 1, B.off, false]);
    failing = '磁盘已满';
    flip(p, true);
    await settle();
    assert.deepEqual([p.mem.getItem(BATTERY_KEY), states(p)[0], boxes(p)[0].checked], ['false', `${B.notSaved}磁盘已满`, false]);

    // Without the settings mirror nothing can be saved.
    const bare = page();
    installAppSettings({ window: bare.win, host: true });
    flip(bare, false);
    await settle();
    assert.deepEqual([bare.mem.getItem(BATTERY_KEY), states(bare)[0]], [null, `${B.notSaved}${B.noMirror}`]);

    // Another page switched it off.
    const other = page();
    installAppSettings({ window: other.win, host: true });
    other.mem.setItem(BATTERY_KEY, 'false');
    other.win.dispatchEvent(new other.win.StorageEvent('storage', { key: BATTERY_KEY }));
    assert.deepEqual([boxes(other)[0].checked, states(other)[0]], [false, B.off]);
  });

  test('plain browser: permission texts, asking on switch-on, and one notice per zone', async () => {
    const withoutApi = page();
    installAppSettings({ window: withoutApi.win, host: false });
    assert.deepEqual([boxes(withoutApi)[0].disabled, states(withoutApi)[0]], [true, B.unsupported]);

    const shownNotices = [];
    let answer = 'denied';
    class FakeNotification {
      static permission = 'default';
      static async requestPermission() { FakeNotification.permission = answer; return answer; }
      constructor(title, options) { shownNotices.push([title, options.body, options.tag]); }
    }
    const p = page({ [BATTERY_KEY]: 'false' });
    p.win.Notification = FakeNotification;
    const settings = installAppSettings({ window: p.win, host: false });
    assert.equal(states(p)[0], B.off);
    flip(p, true);
    await settle();
    assert.deepEqual([p.mem.getItem(BATTERY_KEY), states(p)[0]], ['false', `${B.notSaved}${B.askAgain}`]);
    FakeNotification.permission = 'default';
    answer = 'granted';
    flip(p, true);
    await settle();
    assert.deepEqual([p.mem.getItem(BATTERY_KEY), states(p)[0], boxes(p)[0].checked, settings.battery.active()],
      ['true', B.browserOn, true, true]);

    const status = (fields) => p.win.dispatchEvent(new p.win.CustomEvent('tovren-runtime-status', {
      detail: { connected: 1, levelValid: 1, level: 5, chargingKnown: 0, charging: 0, chargeComplete: 0,
        secondPresent: 0, secondValid: 0, secondLevel: 0, ...fields },
    }));
    status({ level: 2 });
    status({ level: 2 });
    status({ level: 1, connected: 0 });
    assert.deepEqual(shownNotices, [['手柄电量即将用尽', '当前电量为 2 / 7 档，请及时充电。', 'tovren-battery']]);
    status({ level: 4 });
    assert.equal(p.mem.getItem(BATTERY_ZONE_KEY), 'normal');
    status({ secondPresent: 1, secondValid: 1, secondLevel: 7, level: 2, chargingKnown: 1, charging: 1, chargeComplete: 1 });
    status({ secondPresent: 1, secondValid: 0, secondLevel: 1, level: 1 });
    assert.deepEqual(shownNotices.map(([title]) => title), ['手柄电量即将用尽', '手柄电量已充满']);
    assert.equal(p.mem.getItem(BATTERY_ZONE_KEY), 'full');
  });
});

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import {
  runPageSelfTest, startNativeBridge, SERIAL_UNAVAILABLE_TEXT, STARTUP_TIMEOUT_TEXT, FIRMWARE_INVENTORY_TEXT,
  FIRMWARE_SETTLE_TEXT, SERIAL_LIST_TRIES,
} from '../../../web/src/dashboard/native-start.js';
import { createRouter } from '../../../web/src/dashboard/router.js';
import { installAppSettings } from '../../../web/src/features/app-settings/index.js';
import { installFirmwareDialog } from '../../../web/src/firmware/dialog.js';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8')
  .replace(/<script[^>]*><\/script>/g, '');
const SHIPPED_CATALOG = JSON.parse(readFileSync(new URL('../../../web/firmware/catalog.json', import.meta.url), 'utf8'));

// The shipped page; with `native`, its settings view installed over that native side as the
// dashboard installs it (the start-at-log-on switch the self-test flips).
function page(native = null) {
  const win = new JSDOM(PAGE, { url: 'http://127.0.0.1/index.html' }).window;
  win.__TOVREN_WEB_REVISION__ = 'embedded';
  if (native) installAppSettings({ window: win, invoke: native.invoke, listen: () => () => {}, host: true });
  return win;
}

// The native side as the self-test sees it: recorded calls, a log-on entry, a fixed sync status;
// `stuck`: writing the entry never answers.
function nativeSide({ serialPort = null, autostart = true, stuck = false } = {}) {
  const calls = [];
  const state = { autostart };
  const invoke = async (name, args) => {
    calls.push([name, args]);
    switch (name) {
      case 'serial_probe_mode': return serialPort;
      case 'autostart_status': return state.autostart;
      case 'autostart_set':
        if (stuck) return new Promise(() => {});
        state.autostart = args.enabled;
        return state.autostart;
      case 'web_sync_status': return { revision: '', checking: false, message: 'off' };
      default: return null;
    }
  };
  const sent = () => calls.filter(([name]) => name === 'ui_smoke').map(([, args]) => args.details);
  return { calls, state, invoke, sent };
}

function receiver(identity) {
  const reads = [];
  const device = {
    opened: false,
    async open() { this.opened = true; },
    async close() { this.opened = false; },
    async receiveFeatureReport(id) {
      reads.push(id);
      const bytes = id === 1 ? identity : Array.from({ length: 64 }, (_, i) => (i === 0 ? 31 : i));
      return new DataView(Uint8Array.from(bytes).buffer);
    },
  };
  return { device, reads };
}

function identityBytes({ virtualTrigger }) {
  const bytes = new Array(64).fill(0);
  bytes[0] = 1;
  bytes[43] = virtualTrigger ? 0x80 : 0x7f;
  return bytes;
}

const noSleep = () => {
  const waits = [];
  return { waits, sleep: async (ms) => { waits.push(ms); } };
};

describe('smoke self-test: serial probe', { timeout: 20000 }, () => {
  test('without a serial loader the failure is reported through ui_smoke after the listing rounds', async () => {
    const win = page();
    const native = nativeSide({ serialPort: '/dev/ttyACM0' });
    const { waits, sleep } = noSleep();
    let lists = 0;
    await runPageSelfTest({
      invoke: native.invoke, window: win, sleep, openSerial: undefined,
      receivers: { list: async () => { lists += 1; return []; } },
    });
    const [details] = native.sent();
    assert.equal(native.sent().length, 1);
    assert.deepEqual(Object.keys(details), ['serialProbe']);
    assert.equal(details.serialProbe.port, '/dev/ttyACM0');
    assert.equal(details.serialProbe.connected, false);
    assert.equal(details.serialProbe.error, SERIAL_UNAVAILABLE_TEXT);
    assert.equal(details.serialProbe.receiverFound, false);
    assert.equal(lists, SERIAL_LIST_TRIES);
    assert.deepEqual(waits, [2500, ...new Array(SERIAL_LIST_TRIES - 1).fill(500)]);
    // Nothing else runs in this branch.
    assert.deepEqual(native.calls.map(([name]) => name), ['serial_probe_mode', 'ui_smoke']);
    assert.equal(win.document.documentElement.dataset.smoke, 'sent');
  });

  test('a loader records chip, reset and close errors; listing stops once a receiver shows', async () => {
    const win = page();
    const native = nativeSide({ serialPort: 'COM7' });
    const opened = [];
    let lists = 0;
    await runPageSelfTest({
      invoke: native.invoke, window: win, sleep: noSleep().sleep,
      openSerial: async (port, options) => {
        opened.push([port, options.baudRate]);
        options.log('esptool: connected');
        return { chip: 'ESP32-S3', resetToApp: async () => { throw new Error('reset refused'); }, close: async () => {} };
      },
      receivers: { list: async () => { lists += 1; if (lists === 1) throw new Error('not yet'); return lists >= 3 ? [{}] : []; } },
    });
    const probe = native.sent()[0].serialProbe;
    assert.deepEqual(opened, [['COM7', 115200]]);
    assert.deepEqual(
      [probe.connected, probe.chip, probe.esp32s3, probe.error, probe.resetError, probe.closeError, probe.receiverFound],
      [true, 'ESP32-S3', true, null, 'reset refused', null, true],
    );
    assert.deepEqual(probe.log, ['esptool: connected', 'not yet']);
    assert.equal(lists, 3);
  });

  test('an empty serial value runs the normal self-test', async () => {
    const native = nativeSide({ serialPort: '' });
    const win = page(native);
    await runPageSelfTest({ invoke: native.invoke, window: win, sleep: noSleep().sleep, fetchJson: async () => SHIPPED_CATALOG });
    assert.equal(native.sent().length, 1);
    assert.ok(!('serialProbe' in native.sent()[0]));
  });
});

describe('smoke self-test: page checks', { timeout: 20000 }, () => {
  test('reads the receiver, flips the start-up switch, checks the catalog and sends the page state', async () => {
    const native = nativeSide({ autostart: true });
    const win = page(native);
    const router = createRouter({ window: win });
    router.install();
    const box = win.document.getElementById('autostartToggle');
    const { device, reads } = receiver(identityBytes({ virtualTrigger: true }));
    const errors = ['early error'];
    const { waits, sleep } = noSleep();
    await runPageSelfTest({
      invoke: native.invoke, window: win, errors, sleep, fetchJson: async () => SHIPPED_CATALOG,
      receivers: { list: async () => [device] }, dashboard: () => ({ router }),
    });
    assert.equal(waits[0], 2500);
    assert.deepEqual(reads, [1, 31]);
    assert.equal(device.opened, false);
    const [details] = native.sent();
    assert.equal(details.nativeInfo.length, 64);
    assert.equal(details.nativeInfo[43], 0x80);
    assert.equal(details.virtualTrigger.status[0], 31);
    assert.deepEqual(details.settings.startupChecks, [
      { expected: false, native: false, checked: false },
      { expected: true, native: true, checked: true },
    ]);
    assert.equal(details.settings.view, 'appsettings');
    assert.equal(details.settings.restored, true);
    assert.equal(box.checked, true);
    assert.equal(details.webRevision, 'embedded');
    assert.deepEqual(details.syncStatus, { revision: '', checking: false, message: 'off' });
    assert.deepEqual(details.errors, ['early error']);
    assert.equal(details.cards, win.document.querySelectorAll('.dashboard .card').length);
    assert.equal(details.gameMode, false);
    assert.equal(details.bundledFirmware.dialog, true);
    // The remembered entry is put back, and ui_smoke is the last call.
    const names = native.calls.map(([name]) => name);
    assert.equal(names.at(-1), 'ui_smoke');
    assert.deepEqual(native.calls.filter(([name]) => name === 'autostart_set').map(([, a]) => a.enabled), [false, true, true]);
  });

  test('without a receiver the report still goes out; report 31 only with its bit', async () => {
    const native = nativeSide({ autostart: false });
    const win = page(native);
    await runPageSelfTest({
      invoke: native.invoke, window: win, sleep: noSleep().sleep, fetchJson: async () => SHIPPED_CATALOG,
      receivers: { list: async () => [] },
    });
    let details = native.sent()[0];
    assert.equal(details.nativeInfo, null);
    assert.equal(details.virtualTrigger.status, null);
    assert.deepEqual(details.settings.startupChecks.map((c) => [c.native, c.checked]), [[false, false], [true, true]]);
    assert.equal(details.settings.restored, false);
    assert.deepEqual(native.calls.filter(([name]) => name === 'autostart_set').map(([, a]) => a.enabled), [false, true, false]);

    const plain = receiver(identityBytes({ virtualTrigger: false }));
    const again = nativeSide();
    await runPageSelfTest({
      invoke: again.invoke, window: page(again), sleep: noSleep().sleep, fetchJson: async () => SHIPPED_CATALOG,
      receivers: { list: async () => [plain.device] },
    });
    details = again.sent()[0];
    assert.deepEqual(plain.reads, [1]);
    assert.equal(details.virtualTrigger.status, null);
  });

  test("the page's firmware dialog is opened, awaited until it settles and closed", async () => {
    const native = nativeSide();
    const win = page(native);
    const doc = win.document;
    Object.defineProperty(win, 'isSecureContext', { value: true });
    Object.defineProperty(win.navigator, 'serial', { value: { requestPort: async () => null } });
    const catalog = { ok: true, text: async () => JSON.stringify(SHIPPED_CATALOG) };
    installFirmwareDialog({ window: win, loadFlasher: async () => ({}), fetch: async () => catalog });
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.min(ms, 2)));
    await runPageSelfTest({ invoke: native.invoke, window: win, sleep, fetchJson: async () => SHIPPED_CATALOG });
    const firmware = native.sent()[0].bundledFirmware;
    assert.equal(firmware.dialog, true);
    assert.equal(firmware.useDisabled, true);
    assert.equal(firmware.state, '此构建未附带固件，请选择本地固件文件；可以选择本地 .bin 文件。');
    assert.equal(doc.getElementById('firmwareDialog').hasAttribute('open'), false);
    assert.equal(win.firmwarePanelOpen, false);
  });

  test('a failing step sends no report and leaves the reason on the page', async () => {
    const cases = [
      ['a catalog that offers firmware', { catalog: { ...SHIPPED_CATALOG, unavailable: false } }, FIRMWARE_INVENTORY_TEXT],
      ['an enabled built-in firmware button', { useEnabled: true }, FIRMWARE_INVENTORY_TEXT],
      ['a switch that never settles', { stuck: true }, STARTUP_TIMEOUT_TEXT],
      ['a firmware panel that never settles', { dialog: true }, FIRMWARE_SETTLE_TEXT],
      ['an unreadable receiver', { readFails: true }, 'hid read failed'],
    ];
    for (const [name, c, reason] of cases) {
      const native = nativeSide({ stuck: c.stuck === true });
      const win = page(native);
      const doc = win.document;
      if (c.useEnabled) doc.getElementById('bundledFirmwareUse').disabled = false;
      if (c.dialog) doc.getElementById('firmwareClose').disabled = true;
      const device = { async open() {}, async close() {}, async receiveFeatureReport() { throw new Error('hid read failed'); } };
      const result = await runPageSelfTest({
        invoke: native.invoke, window: win, sleep: noSleep().sleep,
        fetchJson: async () => c.catalog ?? SHIPPED_CATALOG,
        receivers: { list: async () => (c.readFails ? [device] : []) },
      });
      assert.equal(result, null, name);
      assert.equal(native.sent().length, 0, name);
      assert.equal(win.tovrenSmokeFailure, reason, name);
      assert.equal(doc.documentElement.dataset.smoke, 'failed', name);
    }
  });
});

describe('smoke self-test: start-up', { timeout: 20000 }, () => {
  test('the bridge start runs the self-test only in a smoke run, instead of the reconnect', async () => {
    const started = [];
    const listen = () => {};
    const normal = await startNativeBridge({
      invoke: async () => false, listen, window: page(),
      receivers: { list: async () => [], startReconnect: () => started.push('reconnect') },
      selfTest: () => started.push('self-test'),
    });
    assert.equal(normal.selfTest, undefined);
    // The serial probe's loader from the serial bridge reaches the self-test.
    const openSerial = async () => ({});
    const smoke = await startNativeBridge({
      invoke: async () => true, listen, window: page(),
      receivers: { list: async () => [], startReconnect: () => started.push('reconnect') },
      openSerial,
      selfTest: (options) => {
        started.push('self-test');
        assert.equal(options.openSerial, openSerial);
        return Promise.resolve('ran');
      },
    });
    assert.equal(await smoke.selfTest, 'ran');
    assert.deepEqual(started, ['reconnect', 'self-test']);
  });
});

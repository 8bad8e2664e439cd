// Start-up of the main page inside the desktop host, in its fixed order: collect uncaught
// errors, ask the run mode, listen to the native requests, wait for the preset store, list the
// receivers once, then keep reconnecting; in a smoke test it runs the page's self-test instead of
// the reconnect. Features not on the page yet are simply skipped.
import { respondCloseOrQuit } from './close-quit.js';
import { errorText } from '../host/error-text.js';

export const PRESET_MIGRATION_FAILED = '桌面预设迁移失败：';
export const BATTERY_NOTICE_FAILED = '电量通知发送失败：';


// From the very start: the messages of uncaught errors and unhandled rejections.
export function collectPageErrors(win = globalThis) {
  const errors = [];
  win.addEventListener('error', (event) => errors.push(String(event.message ?? event.error ?? 'error')));
  win.addEventListener('unhandledrejection', (event) => errors.push(errorText(event.reason)));
  win.tovrenStartupErrors = errors;
  return errors;
}

function showBatteryNoticeError(doc, payload) {
  const text = `${BATTERY_NOTICE_FAILED}${typeof payload === 'string' ? payload : JSON.stringify(payload)}`;
  for (const el of doc.querySelectorAll('[data-battery-notice-state]')) el.textContent = text;
}

// receivers: { list(): Promise, startReconnect(): void } over the device shim; either may be missing.
// Resolves to { smoke } once the start-up steps have run; in a smoke test also `selfTest`, the
// promise of the self-test started then (never rejects; see runPageSelfTest).
// `dashboard()`: the main page's handles once it is installed (router, vibration, and where their
// features are on the page gameMode() and serialLoader), or null. `openSerial`: the serial probe's
// loader over the serial bridge (else the dashboard's).
export async function startNativeBridge({
  invoke, listen, window: win = globalThis, errors = [], receivers = {}, selfTest = runPageSelfTest,
  dashboard = () => null, openSerial,
}) {
  let smoke = false;
  try {
    smoke = (await invoke('app_mode', {})) === true;
  } catch (error) {
    errors.push(errorText(error));
  }
  win.document.documentElement.dataset.appMode = smoke ? 'smoke' : 'normal';

  listen('native-quit-requested', () => respondCloseOrQuit({ invoke, window: win, quit: true }));
  listen('native-battery-notification-error', ({ payload }) => showBatteryNoticeError(win.document, payload));
  listen('native-close-requested', () => respondCloseOrQuit({ invoke, window: win, quit: false }));

  if (!smoke && typeof win.tovrenPresetStore?.ready === 'function') {
    try {
      await win.tovrenPresetStore.ready();
    } catch (error) {
      const text = `${PRESET_MIGRATION_FAILED}${errorText(error)}`;
      errors.push(text);
      const state = win.document.getElementById('presetState');
      if (state) state.textContent = text;
    }
  }

  if (typeof receivers.list === 'function') {
    try {
      await receivers.list();
    } catch (error) {
      if (smoke) errors.push(errorText(error));
    }
  }
  if (smoke) return { smoke, selfTest: selfTest({ invoke, window: win, errors, receivers, dashboard, openSerial }) };
  if (typeof receivers.startReconnect === 'function') receivers.startReconnect();
  return { smoke };
}


// ---- Smoke-test run of the page ----
// Driven from outside: the page reports what it found with one ui_smoke call, after which the
// native side ends the program. A failure before that call leaves no report; it is kept in
// `tovrenSmokeFailure` and the document's data-smoke attribute for whoever looks.

export const SMOKE_SETTLE_MS = 2500;
export const SERIAL_BAUD = 115200;
export const SERIAL_CHIP = 'ESP32-S3';
export const SERIAL_LIST_TRIES = 20;
export const SERIAL_LIST_STEP_MS = 500;
export const STARTUP_TRIES = 100;
export const FIRMWARE_TRIES = 150;
export const SETTLE_STEP_MS = 30;
export const VIRTUAL_TRIGGER_BYTE = 43;
export const VIRTUAL_TRIGGER_BIT = 0x80;
export const IDENTITY_REPORT = 1;
export const VIRTUAL_TRIGGER_REPORT = 31;
export const FIRMWARE_CATALOG_URL = './firmware/catalog.json';
export const STARTUP_TIMEOUT_TEXT = 'Startup switch timed out';
export const FIRMWARE_INVENTORY_TEXT = 'Encrypted-only firmware inventory expected';
export const FIRMWARE_SETTLE_TEXT = 'Firmware panel did not settle';
export const SERIAL_UNAVAILABLE_TEXT = '串口通道不可用，无法连接该端口';

const bytesOf = (view) => Array.from({ length: view?.byteLength ?? 0 }, (_, i) => view.getUint8(i));

async function settles(ready, tries, sleep) {
  for (let i = 0; i < tries; i += 1) {
    if (ready()) return true;
    await sleep(SETTLE_STEP_MS);
  }
  return ready();
}

// The serial probe: `openSerial(port, { baudRate, log })` is the flasher's loader over the serial
// shim ({ chip, resetToApp(), close() }); without one the probe records why and still reports.
async function serialProbe({ port, receivers, sleep, openSerial }) {
  const probe = {
    port, connected: false, chip: null, esp32s3: false, error: null, resetError: null, closeError: null,
    receiverFound: false, log: [],
  };
  let loader = null;
  try {
    if (typeof openSerial !== 'function') throw new Error(SERIAL_UNAVAILABLE_TEXT);
    loader = await openSerial(port, { baudRate: SERIAL_BAUD, log: (line) => probe.log.push(String(line)) });
    probe.connected = true;
    probe.chip = loader?.chip ?? null;
    probe.esp32s3 = probe.chip === SERIAL_CHIP;
  } catch (error) {
    probe.error = errorText(error);
  }
  if (loader) {
    try { await loader.resetToApp(); } catch (error) { probe.resetError = errorText(error); }
    try { await loader.close(); } catch (error) { probe.closeError = errorText(error); }
  }
  await sleep(SMOKE_SETTLE_MS);
  for (let i = 0; i < SERIAL_LIST_TRIES && typeof receivers.list === 'function'; i += 1) {
    if (i > 0) await sleep(SERIAL_LIST_STEP_MS);
    try {
      if ((await receivers.list())?.length) { probe.receiverFound = true; break; }
    } catch (error) {
      probe.log.push(errorText(error));
    }
  }
  return { serialProbe: probe };
}

async function readReceiver(receivers) {
  const found = { nativeInfo: null, supported: false, status: null };
  const device = typeof receivers.list === 'function' ? (await receivers.list())?.[0] : undefined;
  if (!device) return found;
  await device.open();
  try {
    found.nativeInfo = bytesOf(await device.receiveFeatureReport(IDENTITY_REPORT));
    found.supported = ((found.nativeInfo[VIRTUAL_TRIGGER_BYTE] ?? 0) & VIRTUAL_TRIGGER_BIT) !== 0;
    if (found.supported) found.status = bytesOf(await device.receiveFeatureReport(VIRTUAL_TRIGGER_REPORT));
  } finally {
    await device.close();
  }
  return found;
}

// Flips the start-at-log-on box off and on through the settings view, then puts the entry back.
async function startupSwitch({ invoke, win, sleep, router }) {
  const doc = win.document;
  const remembered = await invoke('autostart_status', {});
  win.location.hash = '#appsettings';
  router?.run?.();
  const toggle = doc.getElementById('autostartToggle');
  const checks = [];
  if (toggle) {
    for (const expected of [false, true]) {
      // The settings view reads the entry on load and when it is opened: wait for that first.
      if (!(await settles(() => !toggle.disabled, STARTUP_TRIES, sleep))) throw new Error(STARTUP_TIMEOUT_TEXT);
      toggle.checked = expected;
      toggle.dispatchEvent(new win.Event('change', { bubbles: true }));
      if (!(await settles(() => !toggle.disabled, STARTUP_TRIES, sleep))) throw new Error(STARTUP_TIMEOUT_TEXT);
      checks.push({ expected, native: await invoke('autostart_status', {}), checked: toggle.checked });
    }
    if (typeof remembered === 'boolean') await invoke('autostart_set', { enabled: remembered });
  }
  return {
    view: doc.body.getAttribute('data-app-view'),
    toggle: Boolean(toggle),
    startupChecks: checks,
    restored: await invoke('autostart_status', {}),
  };
}

// This build ships no firmware: the catalog must say so and the panel must offer none.
async function firmwarePanel({ win, sleep, fetchJson }) {
  const doc = win.document;
  const dialog = doc.getElementById('firmwareDialog');
  if (dialog) doc.getElementById('firmwareOpen')?.click();
  const catalog = await fetchJson(FIRMWARE_CATALOG_URL);
  const use = doc.getElementById('bundledFirmwareUse');
  const inventoryOk = catalog?.schema === 2 && catalog.unavailable === true && catalog.encryptedOnly === true
    && Array.isArray(catalog.items) && catalog.items.length === 0 && (!use || use.disabled);
  if (!inventoryOk) throw new Error(FIRMWARE_INVENTORY_TEXT);
  const record = { dialog: Boolean(dialog), schema: catalog.schema, unavailable: true, encryptedOnly: true, items: 0 };
  if (!dialog) return record;
  const close = doc.getElementById('firmwareClose');
  if (!(await settles(() => Boolean(close) && !close.disabled, FIRMWARE_TRIES, sleep))) throw new Error(FIRMWARE_SETTLE_TEXT);
  record.useDisabled = use ? use.disabled : null;
  record.state = doc.getElementById('firmwareState')?.textContent ?? null;
  close.click();
  return record;
}

async function pageState({ invoke, win, errors, gameMode }) {
  const doc = win.document;
  const guideButton = doc.getElementById('setupGuideOpen');
  return {
    gameMode: gameMode?.() === true,
    returnToGameButton: Boolean(doc.getElementById('returnToGameButton')),
    guide: { ready: Boolean(guideButton) && !guideButton.disabled, phase: win.tovrenSetup?.phase ?? null },
    webRevision: typeof win.__TOVREN_WEB_REVISION__ === 'string' ? win.__TOVREN_WEB_REVISION__ : null,
    syncStatus: await invoke('web_sync_status', {}),
    title: doc.title,
    secure: win.isSecureContext === true,
    cards: doc.querySelectorAll('.dashboard .card').length,
    images: [...doc.images].filter((img) => img.complete && img.naturalWidth === 0).map((img) => img.currentSrc || img.src),
    errors: [...errors],
  };
}

async function defaultFetchJson(win, url) {
  const response = await win.fetch(url, { cache: 'no-store' });
  if (!response.ok) throw new Error(`${url}: ${response.status}`);
  return response.json();
}

// The whole self-test; ends with ui_smoke. Resolves to the details sent, or to null after a failure.
export async function runPageSelfTest({
  invoke, window: win = globalThis, errors = [], receivers = {},
  sleep = (ms) => new Promise((resolve) => win.setTimeout(resolve, ms)),
  fetchJson = (url) => defaultFetchJson(win, url),
  dashboard = () => null, openSerial = dashboard()?.serialLoader,
}) {
  const doc = win.document;
  doc.documentElement.dataset.smoke = 'running';
  try {
    let details;
    const port = await invoke('serial_probe_mode', {});
    if (typeof port === 'string' && port !== '') {
      details = await serialProbe({ port, receivers, sleep, openSerial });
    } else {
      await sleep(SMOKE_SETTLE_MS);
      const receiver = await readReceiver(receivers);
      const settings = await startupSwitch({ invoke, win, sleep, router: dashboard()?.router });
      const bundledFirmware = await firmwarePanel({ win, sleep, fetchJson });
      details = {
        ...(await pageState({ invoke, win, errors, gameMode: dashboard()?.gameMode })),
        nativeInfo: receiver.nativeInfo,
        virtualTrigger: {
          present: Boolean(doc.getElementById('virtualTriggerPanel')),
          script: Boolean(dashboard()?.vibration),
          status: receiver.status,
        },
        bundledFirmware,
        settings,
      };
    }
    await invoke('ui_smoke', { details });
    doc.documentElement.dataset.smoke = 'sent';
    return details;
  } catch (error) {
    win.tovrenSmokeFailure = errorText(error);
    doc.documentElement.dataset.smoke = 'failed';
    return null;
  }
}

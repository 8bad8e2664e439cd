// Start-up of the main page inside the desktop host, in its fixed order: collect uncaught
// errors, ask the run mode, listen to the native requests, wait for the preset store, list the
// receivers once, then keep reconnecting. Features not on the page yet are simply skipped.
import { respondCloseOrQuit } from './close-quit.js';

export const PRESET_MIGRATION_FAILED = '桌面预设迁移失败：';
export const BATTERY_NOTICE_FAILED = '电量通知发送失败：';

const errorText = (error) => (typeof error === 'string' ? error : error?.message ?? String(error));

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
// Resolves to { smoke } once the start-up steps have run.
export async function startNativeBridge({ invoke, listen, window: win = globalThis, errors = [], receivers = {} }) {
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
  if (!smoke && typeof receivers.startReconnect === 'function') receivers.startReconnect();
  return { smoke };
}

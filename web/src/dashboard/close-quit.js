// The page's answers to the native close and quit requests: flush what the page keeps, guard the
// receiver while work runs, then tell the native side to hide, close or quit.
import { errorText } from '../host/error-text.js';
import { consoleUpdatePending, pageBusy } from '../kit/busy.js';

export const QUIT_FAILED_TEXT = '用户数据尚未保存，软件保持运行。请检查数据目录权限和磁盘空间后重试。';
export const CLOSE_FAILED_TEXT = '用户数据尚未保存，窗口保持打开。请检查数据目录权限和磁盘空间后重试。';

async function flushPage(win) {
  if (typeof win.tovrenUserData?.flush === 'function') await win.tovrenUserData.flush();
  if (typeof win.tovrenDiagnostics?.flush === 'function') await win.tovrenDiagnostics.flush();
}

// quit: true for the tray's quit, false for the window's close button.
export async function respondCloseOrQuit({ invoke, window: win = globalThis, quit }) {
  try {
    const busyBefore = pageBusy(win);
    await flushPage(win);
    const busyNow = pageBusy(win);
    const busy = busyBefore || busyNow;
    if (!quit || busy) await invoke('hid_ui_guard', { active: busy });
    const keepRunning = busy || consoleUpdatePending(win);
    if (quit && !keepRunning) await invoke('app_quit', {});
    else await invoke('close_window', { keepAlive: keepRunning });
    return { ok: true, busy, keepRunning };
  } catch (error) {
    const text = `${quit ? QUIT_FAILED_TEXT : CLOSE_FAILED_TEXT}\n${errorText(error)}`;
    if (typeof win.alert === 'function') win.alert(text);
    return { ok: false, text };
  }
}

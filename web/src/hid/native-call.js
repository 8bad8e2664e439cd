// One wrapper for every native command the HID bridge calls: failures become DOMExceptions and are
// logged, receiver calls race a timer so a stuck device never hangs a page operation.
import { errorText } from '../host/error-text.js';

export const RECEIVER_TIMEOUT_MS = 4000;
export const WRITE_UNKNOWN_TEXT = '接收器写入结果未知，请保留现场核对，勿重发';
export const RECEIVER_TIMEOUT_TEXT = '接收器响应超时，当前请求已取消，请重新连接';

export { errorText };

export function createNativeCaller({ invoke, diagnostics, timers = {} }) {
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);

  async function call(api, args = {}) {
    try {
      return await invoke(api, args);
    } catch (error) {
      const text = errorText(error);
      diagnostics?.record('error', 'native.command.error', { api, error: text });
      throw new DOMException(text, 'NetworkError');
    }
  }

  // A receiver command raced against its time-out. `onExpire` runs when the timer wins;
  // `onLate(value, error)` receives a reply that came after that, which is otherwise dropped.
  function receiver(api, args = {}, { timeoutMs = RECEIVER_TIMEOUT_MS, onExpire, onLate } = {}) {
    return new Promise((resolve, reject) => {
      let settled = false;
      const timer = setT(() => {
        if (settled) return;
        settled = true;
        reject(new DOMException(api === 'hid_write' ? WRITE_UNKNOWN_TEXT : RECEIVER_TIMEOUT_TEXT, 'TimeoutError'));
        try { onExpire?.(); } catch { /* a hook never turns a time-out into something else */ }
      }, timeoutMs);
      call(api, args).then((value) => {
        if (settled) { onLate?.(value, null); return; }
        settled = true;
        clearT(timer);
        resolve(value);
      }, (error) => {
        if (settled) { onLate?.(undefined, error); return; }
        settled = true;
        clearT(timer);
        reject(error);
      });
    });
  }

  return { call, receiver };
}

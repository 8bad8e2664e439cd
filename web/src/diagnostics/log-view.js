// The log view of the settings page: the native log's status, the recent native entries and the
// export. Only in the desktop host.
//
//   mountLogView(document.getElementById('diagnosticsLogView'), { invoke, diagnostics: window.tovrenDiagnostics });
//
// It uses the four elements diagnosticsExport, diagnosticsRefresh, diagnosticsState and
// diagnosticsRecent, creating those missing inside the container. Returns { refresh, exportLog }
// (promises of the operation), or null when not mounted.
import { errorText } from '../host/error-text.js';

export const TEXTS = {
  location: '日志位置：',
  writeFailed: '日志写入失败：',
  lastError: (time, event, detail) => `最近错误（${time}）：${event} · ${detail}`,
  noError: '本次启动尚未记录到错误。',
  dropped: (native, page) => `队列丢弃记录：${native}；界面丢弃记录：${page}`,
  exported: (path) => `日志已导出：${path}`,
  cancelled: '已取消导出，自动记录继续。',
  failed: (error) => `日志操作未完成：${error}。可从“查看最近日志”复制已经读取的内容。`,
  exportButton: '导出诊断日志',
  refreshButton: '刷新',
  recentLabel: '查看最近日志',
};

const SETTINGS_ROUTE = '#appsettings';

const localTime = (ms) => new Date(Number(ms)).toLocaleString();

export function statusText(status, pageDropped, formatTime = localTime) {
  const lines = [TEXTS.location + (status?.directory ?? '')];
  if (status?.writeError) lines.push(TEXTS.writeFailed + status.writeError);
  const last = status?.lastError;
  if (last) {
    const detail = last.data?.error ?? last.data?.reason ?? '';
    lines.push(TEXTS.lastError(formatTime(last.time_ms), last.event ?? '', detail));
  } else {
    lines.push(TEXTS.noError);
  }
  const nativeDropped = Number(status?.dropped ?? 0);
  if (nativeDropped !== 0 || pageDropped !== 0) lines.push(TEXTS.dropped(nativeDropped, pageDropped));
  return lines.join('\n');
}

function ensure(doc, container, id, make) {
  let el = doc.getElementById(id);
  if (!el) {
    el = make();
    el.id = id;
    container.appendChild(el);
  }
  return el;
}

export function mountLogView(container, {
  invoke, diagnostics, host, window: win = globalThis.window, formatTime = localTime,
} = {}) {
  const inHost = host ?? Boolean(win?.__WVHOST__);
  if (!container || !inHost || typeof invoke !== 'function') return null;
  const doc = container.ownerDocument;
  const button = (label) => () => {
    const b = doc.createElement('button');
    b.type = 'button';
    b.textContent = label;
    return b;
  };
  const exportButton = ensure(doc, container, 'diagnosticsExport', button(TEXTS.exportButton));
  const refreshButton = ensure(doc, container, 'diagnosticsRefresh', button(TEXTS.refreshButton));
  const state = ensure(doc, container, 'diagnosticsState', () => doc.createElement('p'));
  const recent = ensure(doc, container, 'diagnosticsRecent', () => {
    const area = doc.createElement('textarea');
    area.readOnly = true;
    area.setAttribute('aria-label', TEXTS.recentLabel);
    return area;
  });
  state.style.whiteSpace = state.style.whiteSpace || 'pre-line';

  const recorder = () => diagnostics ?? win?.tovrenDiagnostics;
  let running = null;

  async function refreshNow() {
    const [status, entries] = await Promise.all([invoke('diagnostics_status'), invoke('diagnostics_recent')]);
    const pageDropped = Number(recorder()?.dropped?.() ?? 0);
    state.textContent = statusText(status, pageDropped, formatTime);
    recent.value = (Array.isArray(entries) ? entries : []).map((e) => JSON.stringify(e)).join('\n');
  }

  function operate(withExport) {
    if (running) return running;
    exportButton.disabled = true;
    refreshButton.disabled = true;
    running = (async () => {
      try {
        await recorder()?.flush?.();
        await refreshNow();
        if (withExport) {
          const path = await invoke('diagnostics_export');
          state.textContent = path == null ? TEXTS.cancelled : TEXTS.exported(path);
        }
      } catch (error) {
        state.textContent = TEXTS.failed(errorText(error));
      } finally {
        exportButton.disabled = false;
        refreshButton.disabled = false;
        running = null;
      }
    })();
    return running;
  }

  exportButton.addEventListener('click', () => operate(true));
  refreshButton.addEventListener('click', () => operate(false));
  win?.addEventListener?.('hashchange', () => {
    if (win.location?.hash === SETTINGS_ROUTE) operate(false);
  });
  const first = operate(false);

  return {
    refresh: () => operate(false),
    exportLog: () => operate(true),
    ready: first,
    busy: () => running !== null,
  };
}

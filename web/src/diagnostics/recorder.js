// The pages' diagnostics recorder (`tovrenDiagnostics`): cleans each entry, keeps the last 200 in the
// page and, in the desktop host, sends them in batches to the native log through `diagnostics_record`.
//
//   const diagnostics = createDiagnostics({ invoke, window, timers });
//   diagnostics.record('info', 'connection.begin', {});   // never throws
//   await diagnostics.flush();                             // before close, quit, update
//
// `invoke(name, args)` is the host's command function; `timers` ({ setTimeout, clearTimeout, now })
// defaults to the global ones. Without `window.__WVHOST__` nothing is sent (plain browser).

const HISTORY_LIMIT = 200;
const QUEUE_LIMIT = 128;
const BATCH = 32;
const PASSES = 4;
const FIRST_DELAY_MS = 150;
const AGAIN_DELAY_MS = 100;
const TEXT_LIMIT = 1200;
const EVENT_LIMIT = 64;
const LEVELS = ['info', 'warn', 'error'];

const ALLOWED_KEYS = new Set([
  'stage', 'report', 'length', 'payload', 'reason', 'error', 'name', 'firmware', 'mode', 'capabilities',
  'extensions', 'version', 'revision', 'direction', 'device_id', 'connected', 'api', 'enabled', 'save',
  'generation', 'outcome', 'otaElapsedMs', 'otaSleepCount', 'otaSleepOvershootCount',
  'otaSleepOvershootTotalMs', 'otaSetCount', 'otaSetP50Ms', 'otaSetP95Ms', 'otaSetP99Ms', 'otaGetCount',
  'otaGetP50Ms', 'otaGetP95Ms', 'otaGetP99Ms',
]);
// Reports whose raw bytes are worth keeping in the log.
const PAYLOAD_REPORTS = new Set([1, 10, 11, 12, 14, 16, 25, 26, 29]);

const ERROR_PATTERN = /失败|不符合|Error|异常/;
const INFO_PATTERN = /未确认|连接|已保存|回读确认/;

// Cuts in UTF-16 units but never between the halves of a pair: a lone half is not valid text, and
// the native side would refuse the whole batch that carries it.
const cut = (text, limit = TEXT_LIMIT) => {
  const whole = String(text);
  if (whole.length <= limit) return whole;
  const last = whole.charCodeAt(limit - 1);
  return whole.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
};

export function cleanData(details, stage) {
  const source = { stage, ...(details && typeof details === 'object' ? details : {}) };
  const payloadAllowed = PAYLOAD_REPORTS.has(Number(source.report));
  const data = {};
  for (const [key, value] of Object.entries(source)) {
    if (!ALLOWED_KEYS.has(key)) continue;
    if (key === 'payload' && !payloadAllowed) continue;
    const kind = typeof value;
    if (kind !== 'string' && kind !== 'number' && kind !== 'boolean') continue;
    if (key.startsWith('ota') && !(kind === 'number' && Number.isFinite(value) && value >= 0)) continue;
    data[key] = kind === 'string' ? cut(value) : value;
  }
  return data;
}

export function hexBytes(bytes, limit = 64) {
  return Array.from(bytes ?? [], (b) => (b & 0xff).toString(16).padStart(2, '0')).slice(0, limit).join(' ');
}

export function createDiagnostics({ invoke, window: win = globalThis, timers = {}, host } = {}) {
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  const now = timers.now ?? (() => Date.now());
  const inHost = host ?? Boolean(win && win.__WVHOST__);
  const history = [];
  let queue = [];
  let dropped = 0;
  let stage = 'startup';
  let timer = null;
  let running = null;

  function schedule(ms) {
    if (timer !== null) return;
    timer = setT(() => { timer = null; flush(); }, ms);
  }

  function record(level, event, details = {}) {
    const entry = {
      time: new Date(now()).toISOString(),
      level: LEVELS.includes(level) ? level : 'info',
      event: cut(cut(event ?? ''), EVENT_LIMIT),
      data: cleanData(details, stage),
    };
    history.push(entry);
    if (history.length > HISTORY_LIMIT) history.shift();
    if (inHost) {
      if (queue.length >= QUEUE_LIMIT) { queue.shift(); dropped += 1; }
      queue.push(entry);
      schedule(FIRST_DELAY_MS);
    }
    return entry;
  }

  async function send() {
    for (let pass = 0; pass < PASSES && queue.length > 0; pass++) {
      const batch = queue.slice(0, BATCH);
      queue = queue.slice(batch.length);
      try {
        await invoke('diagnostics_record', { entries: batch });
      } catch {
        dropped += batch.length;
      }
    }
  }

  function flush() {
    if (running) return running;
    if (timer !== null) { clearT(timer); timer = null; }
    if (!inHost || typeof invoke !== 'function') {
      queue = [];
      return Promise.resolve();
    }
    running = send().finally(() => {
      running = null;
      if (queue.length > 0) schedule(AGAIN_DELAY_MS);
    });
    return running;
  }

  function setStage(text) {
    stage = cut(text ?? '');
    return record('info', 'connection.stage', {});
  }

  function protocol(level, report, bytes, reason) {
    const list = Array.from(bytes ?? []);
    return record(level, level === 'error' ? 'protocol.invalid' : 'protocol.compat', {
      report, length: list.length, payload: hexBytes(list), reason,
    });
  }

  function message(text) {
    const shown = String(text ?? '');
    if (ERROR_PATTERN.test(shown)) return record('error', 'operation.message', { reason: cut(shown) });
    if (INFO_PATTERN.test(shown)) return record('info', 'operation.message', { reason: cut(shown) });
    return undefined;
  }

  return {
    record: (...args) => { try { return record(...args); } catch { return undefined; } },
    flush,
    recent: () => history.slice(),
    dropped: () => dropped,
    stage: setStage,
    protocol,
    message,
    pending: () => queue.length,
  };
}

// Install as the page global, with the uncaught-error listeners and the start entry.
export function installDiagnostics({ invoke, window: win = globalThis, timers, host } = {}) {
  if (win.tovrenDiagnostics) return win.tovrenDiagnostics;
  const diagnostics = createDiagnostics({ invoke, window: win, timers, host });
  win.tovrenDiagnostics = diagnostics;
  if (typeof win.addEventListener === 'function') {
    win.addEventListener('error', (event) => {
      diagnostics.record('error', 'ui.error', { error: event?.message ?? String(event?.error ?? ''), name: event?.error?.name });
    });
    win.addEventListener('unhandledrejection', (event) => {
      const reason = event?.reason;
      diagnostics.record('error', 'ui.rejection', {
        error: reason?.message ?? String(reason), name: reason?.name,
      });
    });
  }
  diagnostics.record('info', 'ui.start', { revision: win.__TOVREN_WEB_REVISION__ ?? 'browser' });
  return diagnostics;
}

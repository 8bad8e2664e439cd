// The pages' mirror of their stored values: the web view's local storage is a cache of the
// native Preferences file. Every change of a `tovren.` key is saved through `user_data_save`
// with the revision last seen; a conflict (another window saved first) is merged three ways.
//
//   installUserDataMirror({ window, invoke, host })   // once, before any other page script
//   await window.tovrenUserData.flush();              // before close, quit, update
//   window.tovrenUserData.error();                    // last save error text, or null
//
// In a plain browser (no host) only `tovrenStorage` is installed, over the browser's storage.
// When the native side could not load the file (modes `backup` and `isolated`), the pages work
// on a private in-memory copy and the web view's own storage is left as it was: it may hold
// newer values than the backup, and the user needs them to recover.
import { createMemoryStorage, createPageStorage } from './page-storage.js';
import { errorText } from '../host/error-text.js';

export const KEY_PREFIX = 'tovren.';
export const MAX_CONFLICTS = 5;
export const TEXT = Object.freeze({
  keepsChanging: '设置持续变化，请稍后重试',
  clash: '同一设置已被其他窗口修改，已保留本地草稿，请核对后重试',
  saveFailed: (error) => `用户数据保存失败：${error}，请勿退出，检查磁盘权限后重试。`,
  temporary: '本次仅临时使用设置。请退出后在用户数据目录恢复有效文件，再重新打开控制台。',
  directory: '用户数据目录：',
  directoryNote: '预设、游戏关联与界面设置单独保存，更新程序不会覆盖；.bak 文件保留上一次保存的数据。',
  lastError: '保存失败：',
  openFailed: '无法打开目录：',
});
const MODES = ['normal', 'backup', 'isolated'];

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
const valueOf = (object, key) => (has(object, key) ? String(object[key]) : undefined);

// Three-way merge of the values on disk (`remote`) into the page's (`local`), both descended
// from `base`. Answers {ok: true, changes: [[key, value or undefined to remove]]} or {ok: false}
// when one key was changed on both sides to different values.
export function mergeThreeWay(base, local, remote) {
  const keys = new Set([...Object.keys(base), ...Object.keys(local), ...Object.keys(remote)]);
  const changes = [];
  for (const key of keys) {
    const b = valueOf(base, key);
    const l = valueOf(local, key);
    const r = valueOf(remote, key);
    if (l === r || r === b) continue;
    if (l !== b) return { ok: false };
    changes.push([key, r]);
  }
  return { ok: true, changes };
}

function injected(win) {
  const mode = MODES.includes(win.__TOVREN_USER_MODE__) ? win.__TOVREN_USER_MODE__ : 'normal';
  const values = isRecord(win.__TOVREN_USER_VALUES__) ? win.__TOVREN_USER_VALUES__ : null;
  const recovery = typeof win.__TOVREN_USER_RECOVERY__ === 'string' ? win.__TOVREN_USER_RECOVERY__ : null;
  const revision = Number.isSafeInteger(win.__TOVREN_USER_REVISION__) && win.__TOVREN_USER_REVISION__ >= 0
    ? win.__TOVREN_USER_REVISION__ : 0;
  return { mode, values, recovery, revision };
}

function pageLocalStorage(win) {
  try {
    return win.localStorage ?? null;
  } catch {
    return null;
  }
}

// Puts `storage` in place of window.localStorage, so page code that uses it directly never
// reaches the web view's own copy.
function replaceLocalStorage(win, storage) {
  try {
    Object.defineProperty(win, 'localStorage', { configurable: true, enumerable: true, get: () => storage });
  } catch {
    // Pages that go through tovrenStorage still get the private copy.
  }
}

export function installUserDataMirror({ window: win = globalThis, invoke, host } = {}) {
  if (win.tovrenUserData) return win.tovrenUserData;
  const inHost = host ?? Boolean(win.__WVHOST__);
  if (!inHost || typeof invoke !== 'function') {
    if (!win.tovrenStorage) win.tovrenStorage = createPageStorage(() => win.localStorage);
    return null;
  }

  const { mode, values, recovery, revision } = injected(win);
  const native = pageLocalStorage(win);
  let active = native;
  if (mode !== 'normal' || !native) {
    // Isolated: defaults. Backup: the backup's values. Either way the web view's copy is kept.
    active = createMemoryStorage(mode === 'backup' && values ? values : {});
    replaceLocalStorage(win, active);
  }
  const mirrored = active === native;
  win.tovrenStorage = createPageStorage(() => active);

  const proto = mirrored ? Object.getPrototypeOf(native) : null;
  const original = mirrored
    ? { setItem: proto.setItem, removeItem: proto.removeItem, clear: proto.clear }
    : null;
  const put = (key, value) => original.setItem.call(native, key, value);
  const remove = (key) => original.removeItem.call(native, key);

  function snapshot() {
    const out = {};
    for (let i = 0; i < native.length; i++) {
      const key = native.key(i);
      if (key !== null && key.startsWith(KEY_PREFIX)) out[key] = native.getItem(key);
    }
    return out;
  }

  if (mirrored && values) {
    // The file is the truth: the page starts from it. Not mirrored back.
    for (const key of Object.keys(snapshot())) remove(key);
    for (const [key, value] of Object.entries(values)) put(key, value);
  }

  let base = values ? { ...values } : {};
  let expected = revision;
  let requested = 0;
  let completed = 0;
  let running = null;
  let lastError = null;
  let conflicts = 0;

  function showState(text) {
    const state = win.document?.getElementById?.('userDataState');
    if (state) state.textContent = text;
  }

  function failed(error) {
    lastError = errorText(error);
    conflicts = 0;
    try {
      win.tovrenDiagnostics?.record?.('error', 'user_data.save.failed', { error: lastError });
    } catch {
      // The recorder never throws; a missing one is no reason to lose the error.
    }
    showState(TEXT.saveFailed(lastError));
  }

  async function saveLoop() {
    while (completed < requested) {
      const target = requested;
      const sent = snapshot();
      const reply = await invoke('user_data_save', { values: sent, expectedRevision: expected });
      if (isRecord(reply?.conflict)) {
        conflicts += 1;
        if (conflicts >= MAX_CONFLICTS) throw TEXT.keepsChanging;
        const remote = reply.conflict;
        // Merge against the storage as it is now: it may have changed while the call ran.
        const merged = mergeThreeWay(base, snapshot(), remote);
        // The disk state is known now either way; after a clash the page keeps its draft, and
        // the next save (the user's retry) writes it rather than failing on the same key forever.
        base = { ...remote };
        expected = reply.revision;
        if (!merged.ok) throw TEXT.clash;
        for (const [key, value] of merged.changes) {
          if (value === undefined) remove(key);
          else put(key, value);
        }
        continue;
      }
      base = sent;
      expected = reply.revision;
      completed = target;
      lastError = null;
      conflicts = 0;
    }
  }

  function startLoop() {
    const run = (async () => {
      await null; // changes made in one go are saved together
      let ok = false;
      try {
        await saveLoop();
        ok = true;
      } catch (error) {
        failed(error);
      } finally {
        if (running === run) {
          running = null;
          // A change that came after the loop's last check but before it wound down found the
          // loop still running and started none: save it now. After a failure the next change
          // (or a flush) starts the next save.
          if (ok && completed < requested) running = startLoop();
        }
      }
    })();
    return run;
  }

  function request() {
    if (recovery !== null || !mirrored) return;
    requested += 1;
    if (!running) running = startLoop();
  }

  if (mirrored) {
    proto.setItem = function setItem(key, value) {
      const result = original.setItem.call(this, key, value);
      if (this === native && String(key).startsWith(KEY_PREFIX)) request();
      return result;
    };
    proto.removeItem = function removeItem(key) {
      const result = original.removeItem.call(this, key);
      if (this === native && String(key).startsWith(KEY_PREFIX)) request();
      return result;
    };
    proto.clear = function clear() {
      const result = original.clear.call(this);
      if (this === native) request();
      return result;
    };
  }

  // Waits until no save runs and every change is saved; a failed save is tried once more here
  // (the user may have mended the folder), and its error rejects the flush.
  async function flush() {
    let retried = false;
    for (;;) {
      if (running) {
        await running;
        continue;
      }
      if (completed >= requested) return;
      if (retried) throw new Error(lastError ?? TEXT.keepsChanging);
      retried = true;
      running = startLoop();
    }
  }

  const api = Object.freeze({ flush, error: () => lastError });
  win.tovrenUserData = api;

  // No file yet: the first run copies what the page already had into it.
  if (values === null) request();

  const note = recovery !== null ? `${recovery} ${TEXT.temporary}` : null;
  function showOnLoad() {
    const doc = win.document;
    if (!doc) return;
    if (note) {
      const paragraph = doc.createElement('p');
      paragraph.className = 'note';
      paragraph.setAttribute('role', 'status');
      paragraph.textContent = note;
      (doc.querySelector('.connection') ?? doc.body)?.append(paragraph);
    }
    const state = doc.getElementById('userDataState');
    const open = doc.getElementById('userDataOpen');
    if (!state || !open) return;
    const render = (lines) => {
      state.replaceChildren();
      lines.forEach((line, index) => {
        if (index > 0) state.append(doc.createElement('br'));
        state.append(doc.createTextNode(line));
      });
    };
    invoke('user_data_directory').then(
      (directory) => [`${TEXT.directory}${directory}`, TEXT.directoryNote],
      (error) => [errorText(error)],
    ).then((lines) => {
      if (note) lines.push(note);
      if (lastError !== null) lines.push(`${TEXT.lastError}${lastError}`);
      render(lines);
    });
    open.addEventListener('click', () => {
      invoke('user_data_open').catch((error) => render([`${TEXT.openFailed}${errorText(error)}`]));
    });
  }
  const doc = win.document;
  if (doc && doc.readyState !== 'complete' && typeof win.addEventListener === 'function') {
    win.addEventListener('load', showOnLoad, { once: true });
  } else {
    showOnLoad();
  }
  return api;
}

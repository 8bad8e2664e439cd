// The presets card's files tab: export the presets of one mode, preview and merge-import a preset
// file. In the desktop host the native banks are the master copy; in a plain browser page storage is.
//
//   installPresetFiles({ window, invoke, host });   // once
import { USB_MODE_NAMES } from '../../hid/report-table.js';
import {
  BANK_LIMIT, FILE_LIMIT, FILE_TEXTS, bankText, downloadName, exportText, merge, parse, parseForBrowser,
  readLibrary, summarizeImport, tovrenPresetFiles,
} from './files.js';
import { errorText } from '../../kit/report-io.js';

export const BANK_KEY = 'tovren.presets.v2.mode';
export const EMPTY_BANK = '{"version":1,"items":[],"lastApplied":null}';
export const FILES_TEXTS = Object.freeze({
  noPresets: '当前模式暂无可导出的预设',
  cancelled: '已取消导出。',
  sizeInvalid: '文件大小无效',
  choose: '请重新选择导入文件',
  bankChanged: '预设库已变化，请重新选择文件核对',
  changedBrowser: '文件或预设库已变化，请重新选择文件核对',
  storedChanged: '预设库已变化，请重新选择文件',
  syncFailed: '已导入，界面同步失败，请勿重复导入。',
});

const modeName = (m) => USB_MODE_NAMES[m];

// `busyLock()`: the games view's busy lock (desktop host), which file actions share with the
// view's own actions; without it (a plain browser) the tab keeps one action at a time itself.
export function createPresetFiles({ window: win = globalThis, invoke, host = false, newId, busyLock = () => null } = {}) {
  const storage = () => win.tovrenStorage;
  let pending = null;
  let running = false;

  // One file action at a time; answers null without running `work` while another action runs.
  async function exclusive(work) {
    const shared = busyLock();
    if (typeof shared === 'function') return shared(work);
    if (running) return null;
    running = true;
    try { return await work(); } finally { running = false; }
  }

  async function nativeBank(mode) {
    const state = await invoke('games_state');
    const raw = state?.config?.banks?.[mode] ?? null;
    return { revision: state?.config?.revision, raw, text: raw ?? EMPTY_BANK };
  }
  function storedBank(mode) {
    const key = BANK_KEY + mode;
    const got = storage().read(key);
    if (got.state === 'inaccessible') throw new Error(errorText(got.error));
    const text = got.state === 'missing' ? EMPTY_BANK : got.raw;
    return { key, raw: got.state === 'missing' ? null : got.raw, text };
  }
  const libraryOf = (text) => {
    let value;
    try { value = JSON.parse(text); } catch { throw new Error(FILE_TEXTS.storeFormat); }
    return readLibrary(value);
  };

  async function presets(mode) {
    const text = host ? (await nativeBank(mode)).text : storedBank(mode).text;
    return libraryOf(text).items;
  }

  async function exportPresets(mode, id = null) {
    if (host) {
      const items = await presets(mode);
      const path = await invoke('preset_export', { mode, id });
      if (path === null || path === undefined) return FILES_TEXTS.cancelled;
      const count = id === null ? items.length : 1;
      return `已导出 ${count} 个 ${modeName(mode)} 预设：${path}`;
    }
    const all = await presets(mode);
    const items = id === null ? all : all.filter((i) => i.id === id);
    const text = exportText(mode, items);
    offerDownload(text, downloadName(mode, id === null ? null : items[0]?.name));
    return `已导出 ${items.length} 个 ${modeName(mode)} 预设文件。`;
  }

  function offerDownload(text, name) {
    const doc = win.document;
    if (!doc || typeof win.URL?.createObjectURL !== 'function') return;
    const url = win.URL.createObjectURL(new win.Blob([text], { type: 'application/json' }));
    const a = doc.createElement('a');
    a.href = url;
    a.download = name;
    doc.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => win.URL.revokeObjectURL(url), 0);
  }

  // Reads a chosen file and answers the preview line; the file is remembered for `importPending`.
  async function choose(file, mode) {
    pending = null;
    if (host && !(Number.isSafeInteger(file?.size) && file.size > 0)) throw new Error(FILES_TEXTS.sizeInvalid);
    if (!(file?.size <= FILE_LIMIT)) throw new Error(FILE_TEXTS.tooLarge);
    const text = await file.text();
    if (host) {
      const items = parse(text, mode);
      const bank = await nativeBank(mode);
      const existing = libraryOf(bank.text).items;
      const merged = merge(existing, items, newId);
      const { collisions, identicalCount } = summarizeImport(existing, items, merged);
      pending = { mode, items, revision: bank.revision, raw: bank.raw };
      const identical = identicalCount > 0 ? `（其中 ${identicalCount} 项与现有预设参数完全一致）` : '';
      const labels = collisions.length ? collisions.map((c) => c.label).join('、') : '无';
      return `${modeName(mode)}：准备导入 ${items.length} 个预设，合并后共 ${merged.length} 个${identical}。同名项将另存：${labels}`;
    }
    const items = parseForBrowser(text, mode);
    const stored = storedBank(mode);
    const existing = libraryOf(stored.text).items;
    const merged = merge(existing, items, newId, { unit: 'codeUnits' });
    pending = { mode, items, file, text, raw: stored.raw };
    const names = merged.slice(existing.length).map((i) => i.name);
    return `${modeName(mode)}：准备导入 ${items.length} 个预设，合并后共 ${merged.length} 个。导入项：${names.length ? names.join('、') : '无'}`;
  }

  function announce(key, oldValue, newValue) {
    const init = { key, oldValue, newValue };
    const event = typeof win.StorageEvent === 'function' ? new win.StorageEvent('storage', init)
      : Object.assign(new win.Event('storage'), init);
    win.dispatchEvent(event);
  }

  async function importPending(mode) {
    const job = pending;
    if (!job || job.mode !== mode) throw new Error(FILES_TEXTS.choose);
    return host ? importDesktop(job) : importBrowser(job);
  }

  async function importDesktop(job) {
    const bank = await nativeBank(job.mode);
    if (bank.revision !== job.revision || bank.raw !== job.raw) {
      pending = null;
      throw new Error(FILES_TEXTS.bankChanged);
    }
    const current = libraryOf(bank.text);
    const merged = merge(current.items, job.items, newId);
    const text = JSON.stringify({ version: 1, items: merged, lastApplied: current.lastApplied });
    if (new TextEncoder().encode(text).length > BANK_LIMIT) throw new Error(FILE_TEXTS.bankTooLarge);
    if (win.tovrenPresetStore?.commit) await win.tovrenPresetStore.commit(job.mode, bank.raw, text, null);
    else await invoke('games_bank', { mode: job.mode, expected: bank.raw, raw: text, appliedDevice: null });
    pending = null;
    const key = BANK_KEY + job.mode;
    const done = `已合并导入 ${job.items.length} 个 ${modeName(job.mode)} 预设，未修改设备参数。`;
    let old = null;
    try {
      old = storage().getItem(key);
      storage().setItem(key, text);
    } catch {
      // The native bank holds the import; bring page storage back in line with it.
      try {
        const again = await nativeBank(job.mode);
        storage().setItem(key, again.text);
      } catch { /* the status below already says the page is out of step */ }
      return FILES_TEXTS.syncFailed;
    }
    announce(key, old, text);
    return done;
  }

  async function importBrowser(job) {
    let text;
    try { text = await job.file.text(); } catch { text = null; }
    const stored = storedBank(job.mode);
    if (text !== job.text || stored.raw !== job.raw) {
      pending = null;
      throw new Error(FILES_TEXTS.changedBrowser);
    }
    const current = libraryOf(stored.text);
    const merged = merge(current.items, job.items, newId, { unit: 'codeUnits' });
    const next = bankText(current, merged);
    if (storage().read(stored.key).raw !== (job.raw ?? undefined)) throw new Error(FILES_TEXTS.storedChanged);
    storage().setItem(stored.key, next);
    pending = null;
    announce(stored.key, job.raw, next);
    return `已合并导入 ${job.items.length} 个 ${modeName(job.mode)} 预设，未修改设备参数。`;
  }

  return { exclusive, presets, exportPresets, choose, importPending, forget: () => { pending = null; } };
}

// Binds the files tab of the presets card.
// `usbMode()`: the mode panel's current mode, which the tab follows until the user picks one;
// `busyLock()`: the games view's busy lock, when the view is on the page.
export function installPresetFiles({ window: win = globalThis, invoke, host, newId, usbMode = () => null, busyLock } = {}) {
  if (win.tovrenPresetFiles) return win.tovrenPresetFiles;
  win.tovrenPresetFiles = tovrenPresetFiles;
  const doc = win.document;
  const $ = (id) => doc?.getElementById(id);
  const modeSelect = $('presetFilesMode');
  if (!modeSelect) return tovrenPresetFiles;
  const files = createPresetFiles({ window: win, invoke, host: host ?? Boolean(win.__WVHOST__), newId, busyLock });
  const presetSelect = $('presetFilesPreset');
  const status = $('presetFilesStatus');
  const preview = $('presetFilesPreview');
  const input = $('presetFilesInput');
  let picked = false;
  const mode = () => Number(modeSelect.value);
  const show = (text) => { status.textContent = text; };

  async function fillPresets() {
    let items = [];
    try { items = await files.presets(mode()); } catch (e) { show(errorText(e)); }
    presetSelect.replaceChildren();
    if (!items.length) {
      presetSelect.append(new win.Option(FILES_TEXTS.noPresets, ''));
      presetSelect.disabled = true;
    } else {
      presetSelect.disabled = false;
      for (const i of items) presetSelect.append(new win.Option(i.name, i.id));
    }
    $('presetFilesExportOne').disabled = !items.length;
  }
  const run = (work) => files.exclusive(async () => {
    try { show(await work()); } catch (e) { show(errorText(e)); }
  });

  modeSelect.addEventListener('change', () => { picked = true; files.forget(); preview.textContent = ''; fillPresets(); });
  win.addEventListener('tovren-receiver-connected', () => {
    if (!picked && Number.isInteger(usbMode())) { modeSelect.value = String(usbMode()); fillPresets(); }
  });
  win.addEventListener('storage', (e) => { if (e.key === BANK_KEY + mode()) fillPresets(); });
  $('presetFilesExportAll').addEventListener('click', () => run(() => files.exportPresets(mode(), null)));
  $('presetFilesExportOne').addEventListener('click', () => run(() => files.exportPresets(mode(), presetSelect.value || null)));
  input.addEventListener('change', () => run(async () => {
    preview.textContent = '';
    const file = input.files?.[0];
    if (!file) return '';
    preview.textContent = await files.choose(file, mode());
    return '';
  }));
  $('presetFilesImport').addEventListener('click', () => run(async () => {
    const text = await files.importPending(mode());
    preview.textContent = '';
    input.value = '';
    await fillPresets();
    return text;
  }));
  fillPresets();
  return tovrenPresetFiles;
}

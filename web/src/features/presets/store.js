// `tovrenPresetStore` of the desktop host: the native configuration holds every preset bank; page
// storage keeps a mirror. `ready()` creates missing native banks from the page's own banks once per
// page load; `commit` stores one bank natively before the page mirror is touched.
//
//   installPresetStore({ window, invoke });   // desktop host only
import { errorText } from '../../kit/report-io.js';
export const BANK_KEY = 'tovren.presets.v2.mode';
export const LEGACY_KEY = 'tovren.presets.v1';
export const BACKUP_SUFFIX = '.native-migration-backup';
export const EMPTY_BANK = '{"version":1,"items":[],"lastApplied":null}';
export const MODES = 4;
// Refusals that say the stored data itself is bad, not that the call failed on the way.
const DATA_WORDS = ['参数无效', '数据过大', '预设版本', '格式', '损坏', '预设编号', '预设名称', 'JSON'];

export const isDataFailure = (error) => DATA_WORDS.some((w) => errorText(error).includes(w));

// `presetCard()`: the custom-preset card, which knows what was read from which receiver.
export function createPresetStore({ window: win = globalThis, invoke, presetCard = () => null } = {}) {
  const storage = () => win.tovrenStorage;
  let running = null;
  let done = false;
  let failedOnData = null;
  let badData = false;

  const local = (key) => {
    const got = storage().read(key);
    if (got.state === 'inaccessible') throw got.error ?? new Error('本地存储不可用');
    return got.state === 'missing' ? null : got.raw;
  };

  async function migrate() {
    const state = await invoke('games_state');
    const banks = state?.config?.banks ?? [];
    for (let mode = 0; mode < MODES; mode++) {
      const key = BANK_KEY + mode;
      const own = local(key);
      let text = banks[mode] ?? null;
      if (text === null) {
        text = own ?? local(LEGACY_KEY) ?? EMPTY_BANK;
        await invoke('games_bank', { mode, expected: null, raw: text, appliedDevice: null });
      }
      if (own !== null && local(key + BACKUP_SUFFIX) === null) storage().setItem(key + BACKUP_SUFFIX, own);
      storage().setItem(key, text);
    }
  }

  // One run per page load, shared by all callers; a failure on data is final, others are retried.
  function ready() {
    if (done) return Promise.resolve();
    if (failedOnData) return Promise.reject(failedOnData);
    if (!running) {
      running = migrate().then(() => { done = true; badData = false; }, (error) => {
        if (isDataFailure(error)) { failedOnData = error; badData = true; }
        throw error;
      }).finally(() => { running = null; });
    }
    return running;
  }

  async function commit(mode, expected, raw, appliedDevice = null) {
    await ready();
    await invoke('games_bank', { mode, expected: expected ?? null, raw, appliedDevice: appliedDevice ?? null });
  }

  return {
    ready,
    commit,
    hasBadData: () => badData,
    receiverReady: (device) => presetCard()?.receiverReady?.(device) ?? false,
  };
}

export function installPresetStore({ window: win = globalThis, invoke, presetCard } = {}) {
  if (win.tovrenPresetStore) return win.tovrenPresetStore;
  win.tovrenPresetStore = createPresetStore({ window: win, invoke, presetCard });
  return win.tovrenPresetStore;
}

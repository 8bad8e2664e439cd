// The automation draft: the editor's configuration, whether it was changed, and its stored copy
// in page storage. Works without a receiver.
import { cloneConfig, emptyConfig, validConfig, keyLabel } from '../../kit/turbo-block.js';

export const DRAFT_KEY = 'tovren.automation-drafts.v1';
export const EDITOR_TEXTS = Object.freeze({
  invalidSet: '连发/宏配置格式无效',
  invalidSave: '请检查配置：步骤时长须为 10–10000 ms 的整数。',
  stored: '全部草稿已保存到当前浏览器。',
  storeFailed: '保存失败，浏览器存储不可用；请保留当前页面。',
  unreadable: '无法读取本地草稿，已显示默认值。连接后可读取设备配置。',
});

// A stored trigger of "" means none, like null.
function normalise(c) {
  const copy = cloneConfig(c);
  for (const m of copy.macros ?? []) if (m && m.trigger === '') m.trigger = null;
  return copy;
}

export function createDraft({ storage, onChange = () => {} } = {}) {
  let draft = emptyConfig();
  let changed = false;
  let busy = false;
  let notice = null;

  const stored = storage?.read?.(DRAFT_KEY, (raw) => {
    const value = normalise(JSON.parse(raw));
    if (!validConfig(value)) throw new Error('invalid draft');
    return value;
  });
  if (stored?.state === 'valid') { draft = stored.value; changed = true; }
  else if (stored && stored.state !== 'missing') notice = EDITOR_TEXTS.unreadable;

  const api = {
    get: () => cloneConfig(draft),
    valid: (c) => validConfig(c),
    hasDraft: () => changed,
    keyLabel,
    busy: () => busy,
    notice: () => notice,
    // Removes the stored copy; answers false when the storage refused.
    clearStoredDraft() {
      try { storage?.removeItem?.(DRAFT_KEY); return true; } catch { return false; }
    },
    set(c) {
      const next = c ? normalise(c) : c;
      if (!validConfig(next)) throw new Error(EDITOR_TEXTS.invalidSet);
      draft = next;
      changed = true;
      onChange();
    },
    // An edit of the editor: `fn` changes the draft copy in place.
    edit(fn) {
      fn(draft);
      changed = true;
      onChange();
    },
    // Takes the device's turbo and macros except the parts kept.
    syncDevice(config, keepTurbo = false, keepMacros = false) {
      const next = cloneConfig(config);
      if (keepTurbo) next.turbo = cloneConfig(draft.turbo);
      if (keepMacros) next.macros = cloneConfig(draft.macros);
      draft = next;
      if (!keepTurbo && !keepMacros) changed = false;
      onChange();
    },
    syncBusy(flag) { busy = Boolean(flag); onChange(); },
    // Writes the whole draft to page storage; answers the line to show.
    store() {
      if (!validConfig(draft)) return EDITOR_TEXTS.invalidSave;
      try {
        storage.setItem(DRAFT_KEY, JSON.stringify(draft));
      } catch {
        return EDITOR_TEXTS.storeFailed;
      }
      return EDITOR_TEXTS.stored;
    },
  };
  return api;
}

// One engine for the receiver's single stored switches (stand-by, host wake and board LED, idle hide,
// receiver hotkeys): a passive refresh through the queue, and a save that re-reads, writes with a
// fresh token and polls the save state until the read-back proves the change.
import { encodeReport } from '../hid/report-codec.js';
import { decodeReply, errorText, randomByte as cryptoByte, sleeper } from './report-io.js';
import { SAVE_STATE } from '../hid/report-table.js';

export const IDENTITY_REPORT = 1;
export const REFRESH_MS = 2000;
export const SAVE_POLLS = 25;
export const SAVE_POLL_MS = 100;

export const TEXTS = Object.freeze({
  beforeRead: '连接后读取',
  saving: '保存中…',
  readFailed: (m) => `读取失败：${m}`,
  unconfirmed: (m) => `状态未确认：${m}`,
  changedElsewhere: '其他页面已修改，已刷新，请重试',
  notAccepted: '设备未接受请求',
  disconnected: '接收器已断开',
  saveFailed: (e) => `保存失败 (${e})`,
  mismatch: '保存读回不一致',
  timeout: '保存超时，请重新读取',
});

export class SettingError extends Error {}

const randomByte = () => cryptoByte();

// True when an element is on screen as far as the page's own hiding goes (views, hidden blocks).
export function isShown(el) {
  return Boolean(el && el.isConnected !== false && !el.closest('[hidden], .app-section-hidden'));
}

// `records`: { name: { extract(decoded) -> normalised record or null when absent,
//   payload(fresh, wanted, token) -> values to encode, same(readBack, wanted) -> bool } }.
// A normalised record carries token, generation, save and error plus its own values.
// `render()` draws every panel from `group` state; `shown()` tells whether any panel is visible.
export function createSettingGroup({
  window: win = globalThis, timers = {}, random = randomByte, key, report, capability, records,
  render = () => {}, shown = () => true, texts = {}, onRecord = () => {},
}) {
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const sleep = sleeper(timers);
  const T = { ...TEXTS, ...texts };
  const decode = (view, id) => decodeReply(win, view, id);

  const state = {
    device: null, capability: undefined, readError: null, refreshing: false, pageBusy: false,
    records: Object.fromEntries(Object.keys(records).map((n) => [n, { data: null, absent: false, saving: false, note: null }])),
  };

  const hasRecord = () => Object.values(state.records).some((r) => r.data);
  const anySaving = () => Object.values(state.records).some((r) => r.saving);
  const current = (device) => () => win.selectedDevice === device && state.device === device;

  function forget(device) {
    state.device = device;
    state.capability = undefined;
    state.readError = null;
    for (const r of Object.values(state.records)) Object.assign(r, { data: null, absent: false, note: null });
  }

  function follow() {
    const device = win.selectedDevice ?? null;
    if (device !== state.device) { forget(device); render(); }
    return device;
  }

  function apply(decoded) {
    for (const [name, def] of Object.entries(records)) {
      const data = def.extract(decoded);
      const r = state.records[name];
      r.absent = data === null;
      r.data = data;
      // A failure note stays until the setting itself moves on.
      if (r.note && (!data || data.generation !== r.noteAt?.generation || data.save !== r.noteAt?.save)) r.note = null;
      onRecord(name, data);
    }
    state.readError = null;
  }

  function show() { try { render(); } catch { /* drawing must never break the queue job */ } }

  async function readCapability(d, passive) {
    const view = passive ? await win.tovrenHidQueue.passiveRead(d, IDENTITY_REPORT) : await d.receiveFeatureReport(IDENTITY_REPORT);
    const identity = decode(view, IDENTITY_REPORT);
    state.capability = Boolean(identity.caps && capability(identity.caps));
  }

  // force: skip the visibility rule and run as an interactive job; recheck: read report 1 again.
  async function refresh({ force = false, recheck = false } = {}) {
    const device = follow();
    const queue = win.tovrenHidQueue;
    if (!device) return;
    if (!force && hasRecord() && !shown()) return;
    if (anySaving() || state.refreshing) return;
    if ((state.pageBusy || win.configBusy === true) && !queue) return;
    if (!queue || win.document?.visibilityState === 'hidden') return;
    if (state.capability === false && !recheck) return;
    state.refreshing = true;
    const isCurrent = current(device);
    try {
      await queue.run(device, async (d) => {
        if (state.capability === undefined || recheck) await readCapability(d, !force);
        if (!isCurrent()) return;
        if (!state.capability) { show(); return; }
        const view = force ? await d.receiveFeatureReport(report) : await queue.passiveRead(d, report);
        if (!isCurrent()) return;
        apply(decode(view, report));
      }, force ? { lockUI: false, isCurrent } : { priority: 'passive', coalesceKey: key, lockUI: false, isCurrent });
    } catch (error) {
      if (isCurrent()) state.readError = T.readFailed(errorText(error));
    } finally {
      state.refreshing = false;
      show();
    }
  }

  // Reads the report at the start of a save: a generation other than the shown one means another
  // page changed the setting; the new record is shown and nothing is written.
  async function save(name, wanted) {
    const r = state.records[name];
    const def = records[name];
    const device = state.device;
    if (r.saving || !r.data || state.capability !== true || !device || win.selectedDevice !== device) return false;
    const queue = win.tovrenHidQueue;
    if (!queue) return false;
    const isCurrent = current(device);
    const shownRecord = r.data;
    r.saving = true;
    r.wanted = typeof wanted === 'function' ? undefined : wanted;
    r.note = null;
    show();
    let ok = false;
    try {
      const done = await queue.run(device, async (d) => {
        const fresh = decode(await d.receiveFeatureReport(report), report);
        const freshRecord = def.extract(fresh);
        if (!freshRecord) { apply(fresh); throw new SettingError(T.notAccepted); }
        if (freshRecord.generation !== shownRecord.generation) { apply(fresh); throw new SettingError(T.changedElsewhere); }
        const target = typeof wanted === 'function' ? wanted(freshRecord) : wanted;
        const token = random() & 0xff;
        await d.sendFeatureReport(report, encodeReport(report, def.payload(freshRecord, target, token)));
        const expected = (freshRecord.generation + 1) >>> 0;
        for (let poll = 0; poll < SAVE_POLLS; poll++) {
          if (poll > 0) await sleep(SAVE_POLL_MS);
          if (!isCurrent()) throw new SettingError(T.disconnected);
          const reply = decode(await d.receiveFeatureReport(report), report);
          const back = def.extract(reply);
          if (!isCurrent()) throw new SettingError(T.disconnected);
          if (!back || back.token !== token || back.generation !== expected) throw new SettingError(T.notAccepted);
          if (back.save === SAVE_STATE.FAILED) { apply(reply); throw new SettingError(T.saveFailed(back.error)); }
          if (back.save === SAVE_STATE.DONE) {
            if (!def.same(back, target)) throw new SettingError(T.mismatch);
            apply(reply);
            return true;
          }
        }
        throw new SettingError(T.timeout);
      }, { lockUI: false, isCurrent });
      if (done !== true) throw new SettingError(T.disconnected);
      ok = true;
    } catch (error) {
      if (state.device === device) {
        r.note = T.unconfirmed(errorText(error));
        r.noteAt = r.data ? { generation: r.data.generation, save: r.data.save } : null;
      }
    } finally {
      r.saving = false;
      show();
    }
    return ok;
  }

  function reset() {
    forget(null);
    for (const r of Object.values(state.records)) r.saving = false;
    state.refreshing = false;
    show();
  }

  function setBusy(on) {
    state.pageBusy = Boolean(on);
    show();
  }

  return { state, refresh, save, reset, setBusy, follow, apply, hasRecord, texts: T };
}

// The parts of a state line every member shares (`L`: its saving, missing, beforeRead and failed
// texts); null when the record's own values decide.
export function sharedLine(group, name, L) {
  const { state } = group;
  const r = state.records[name];
  if (r.saving) return L.saving;
  if (state.device && (state.capability === false || r.absent)) return L.missing;
  if (r.note) return r.note;
  if (state.readError) return state.readError;
  if (!r.data) return L.beforeRead;
  if (r.data.save === SAVE_STATE.SAVING) return L.saving;
  if (r.data.save === SAVE_STATE.FAILED) return L.failed;
  return null;
}

// Runs `tick` every REFRESH_MS, on window focus (unless `focus` is false) and after every hash change
// (on the next tick with `hashNextTick`).
export function scheduleRefresh(win, timers, tick, { focus = true, hashNextTick = false } = {}) {
  const setT = timers?.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers?.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  let timer = null;
  let stopped = false;
  const safe = () => { try { Promise.resolve(tick()).catch(() => {}); } catch { /* next tick retries */ } };
  const loop = () => {
    if (stopped) return;
    timer = setT(() => { safe(); loop(); }, REFRESH_MS);
  };
  loop();
  const onHash = hashNextTick ? () => { setT(safe, 0); } : safe;
  win.addEventListener?.('hashchange', onHash);
  if (focus) win.addEventListener?.('focus', safe);
  return () => {
    stopped = true;
    clearT(timer);
    win.removeEventListener?.('hashchange', onHash);
    win.removeEventListener?.('focus', safe);
  };
}

// Builds an element with a class and optional text.
export function el(doc, tag, { cls, text, attrs } = {}) {
  const node = doc.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  for (const [k, v] of Object.entries(attrs ?? {})) node.setAttribute(k, v);
  return node;
}

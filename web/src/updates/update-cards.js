// The settings view's group "更新与支持": the update toolbar, the console card and the receiver
// card. At start it reads the update status and confirms a freshly installed console (without
// that confirmation the update helper rolls the new console back), checks online on the user's
// schedule, offers the console install and hands the receiver firmware road to the receiver
// update dialog through `tovrenOnlineUpdates`. Desktop host only.
//
//   installUpdateCards({ window, invoke, listen, journal });
import { errorText } from '../host/error-text.js';
import { busyDialogOpen, receiverUpdateWorking } from '../kit/busy.js';
import { setProp, setText } from '../kit/dom-writes.js';
import { redactForDisplay } from './display-redaction.js';
import { deviceIdentity, hex } from './encrypted-package.js';
import { readStatus } from './hid-upload.js';
import { releaseNotes } from './release-notes.js';
import {
  createScheduleStore, consoleCheckDue, defaultSchedule, HEX64, isObject, receiverCheckDue,
} from './update-schedule.js';
import { compareVersions } from './version-order.js';

export const AUTO_DELAY_MS = 600;
export const REPEAT_MS = 900000;
export const RECEIVER_RETRY_MS = 60000;
export const IDLE_TRIES = 12;
export const IDLE_STEP_MS = 25;
export const READ_TRIES = 3;
export const READ_BACKOFF_MS = 120;
export const MAINTENANCE_IDS = Object.freeze({ vendorId: 51966, productId: 16449 });
export const ENCRYPTED_LAYOUTS = Object.freeze([5, 7, 9, 10]);
export const RECEIVER_KIND = 'receiver-esp32s3-eota';
export const CONSOLE_KINDS = Object.freeze({ linux: 'console-linux-x86_64-appimage', other: 'console-windows-x64-portable' });
export const COMPLETE_EVENT = 'tovren-receiver-update-complete';
const HANDOVER_PREFIX = '控制台更新尚未交接：';
const BINDING_MISMATCH = 'Device/channel/expiry binding mismatch';

export const TEXT = Object.freeze({
  autoLine: '自动检查控制台与接收器云端版本，点击“检查全部更新”刷新。',
  isolated: '设置恢复模式，未确认新程序健康状态。',
  localInvalid: '本地更新状态无效，未能确认未决升级状态。',
  startupFailed: '启动确认失败：',
  readOnly: '未能确认未决升级状态，暂作只读保护。',
  checking: '正在检查更新…',
  done: '检查完成。',
  checkRefused: '控制台安装或切源进行中，请稍后再检查更新。',
  cloudInvalid: '云端更新状态无效，请重新检查。',
  consoleCheckFailed: '暂时无法检查控制台更新，可稍后重试。',
  cloudIncomplete: '云端检查未完成，未修改接收器；可重试或选择本地文件。',
  currentVersion: '当前版本：',
  newVersion: '发现新版本 ',
  lastCheck: '（上次检查）',
  upToDate: '已是最新版本',
  noPlatformVersion: '尚未获取本平台的云端版本',
  keepScene: '接收器正在操作或升级结果尚未确认，请保留现场。',
  receiverBusyConsole: '接收器正在操作，请完成后再更新控制台。',
  targetChanged: '控制台更新目标已变化，请重新检查并确认版本。',
  retryHint: '。关闭占用操作后可重试。',
  installing: '正在准备控制台更新…',
  downloading: '正在下载控制台',
  mirror: '（已切换备用源）',
  verifying: '正在校验签名与文件完整性…',
  staging: '校验通过，正在准备替换并自动重启…',
  sourceSaved: '更新地址已保存，请重新检查更新。',
  sourceSwitchedReceiver: '已切换更新地址，请重新检查更新。',
  receiverUpdating: '接收器正在更新中…',
  firmwarePrefix: '当前固件版本：',
  maintenance: '升级维护模式',
  notConnected: '尚未连接',
  macConflict: 'USB 序列号与固件状态 MAC 冲突',
  latestPrefix: '已发布最新版本：',
  notChecked: '未检查',
  sameVersion: '应用版本相同',
  otherVersion: '应用版本不同',
  otaSequence: ' · OTA 序号 ',
  noEncryptedLayout: '当前设备尚未采用密文升级布局',
  noTarget: '当前发布没有此设备及容量的密文包',
  notPublished: '已发布最新版本：暂无（云端尚未发布此接收器的固件，可稍后重试或使用本地文件）',
  cannotCheck: '已发布最新版本：暂时无法检查（',
  receiverChanged: '接收器已变化，请重新检查云端固件',
  dialogBusy: '接收器正在处理其他操作，请稍后再试',
  dialogChecking: '正在检查…',
  dialogNote: '正在自动检查云端最新固件…',
  disconnected: '接收器已断开，请重新检查云端固件。',
  pendingTransfer: '已有未决升级事务，请保留现场',
  badTransferIdentity: '设备或升级包身份无效',
  transferChanged: '接收器升级事务已变化',
  confirmedVersion: '已确认接收器应用版本：',
  healthPassed: '（启动健康检查通过）',
  recordUnconfirmed: '升级记录未确认：',
  needLayout: '请先识别 layout 5 / 7 / 9 / 10 接收器及目标 MAC',
  downloadTargetChanged: '下载期间发布目标发生变化，请重新检查',
  downloadDeviceChanged: '下载期间连接设备已变化',
  firmwareStale: '在线密文已失效，请重新检查并下载',
  settingsTitle: '设置',
  settingsTitleUpdate: '设置（发现可用更新）',
});

const isCount = (v) => Number.isSafeInteger(v) && v >= 0;

const MIB = 1048576;
const mib = (bytes) => (Number(bytes) / MIB).toFixed(2);

// The console card's line for one `signed-update-progress` event, or null for an unknown stage.
export function progressLine(p) {
  if (!isObject(p)) return null;
  if (p.stage === 'verifying') return TEXT.verifying;
  if (p.stage === 'staging') return TEXT.staging;
  if (p.stage !== 'downloading') return null;
  const total = Number(p.total);
  if (!(total > 0)) return `${TEXT.downloading}…`;
  const mirror = Number(p.sourceCount) > 1 && Number(p.sourceIndex) > 1 ? TEXT.mirror : '';
  const percent = Math.min(100, Math.round((Number(p.downloaded) / total) * 100));
  return `${TEXT.downloading}${mirror}：${percent}%（${mib(p.downloaded)} / ${mib(total)} MB）…`;
}

export const consoleKind = (platform) => (platform === 'linux' ? CONSOLE_KINDS.linux : CONSOLE_KINDS.other);

// This platform's console artifact of a status, or null.
export function consoleArtifact(status, platform) {
  const list = Array.isArray(status?.artifacts) ? status.artifacts : [];
  return list.find((a) => isObject(a) && a.kind === consoleKind(platform) && typeof a.version === 'string') ?? null;
}

// The install target the user may confirm: {version, sequence, sha256}, or null.
export function installTarget(status, platform) {
  if (status?.consoleAvailable !== true) return null;
  const a = consoleArtifact(status, platform);
  const sequence = isCount(status.sequence) ? status.sequence : status.acceptedSequence;
  if (!a || a.version === '' || typeof a.sha256 !== 'string' || !HEX64.test(a.sha256) || !isCount(sequence)) return null;
  return { version: a.version, sequence, sha256: a.sha256 };
}

// The console card's state line. `newer(a, b)` tells whether version a is above b.
export function consoleStateText(status, record, platform, newer) {
  const a = consoleArtifact(status, platform);
  if (a) return status.consoleAvailable === true ? `${TEXT.newVersion}${a.version}` : TEXT.upToDate;
  const cached = record?.consoleUpdate?.version;
  if (typeof cached === 'string' && status && newer(cached, status.currentVersion)) return `${TEXT.newVersion}${cached}${TEXT.lastCheck}`;
  return TEXT.noPlatformVersion;
}

// The receiver target of a status for one device and layout, or null.
export function channelTarget(status, deviceId, layout) {
  const list = Array.isArray(status?.artifacts) ? status.artifacts : [];
  return list.find((a) => isTargetFor(a, deviceId, layout)) ?? null;
}

export function isTargetFor(a, deviceId, layout) {
  return isObject(a) && a.kind === RECEIVER_KIND && isObject(a.eota) && a.eota.device_id === deviceId && a.eota.layout === layout
    && typeof a.version === 'string';
}

// What the receiver dialog keeps of a downloaded package, to ask later whether it is still current.
export function receiptOf(artifact) {
  const e = artifact?.eota ?? {};
  return Object.freeze({
    deviceId: e.device_id ?? null,
    layout: e.layout ?? null,
    version: artifact?.version ?? null,
    sha256: artifact?.sha256 ?? null,
    catalogSha256: e.catalog?.sha256 ?? null,
    sequence: e.sequence ?? null,
    minimumSequence: e.sequence ?? null,
  });
}

const RECEIPT_KEYS = ['deviceId', 'layout', 'version', 'sha256', 'catalogSha256', 'sequence'];
const sameReceipt = (a, b) => isObject(a) && isObject(b) && RECEIPT_KEYS.every((k) => a[k] === b[k]);

// 12 lower-case hex digits of a receiver address that can be real, or null.
export function normalizeMac(value) {
  if (typeof value !== 'string') return null;
  const digits = value.replace(/[:-]/g, '').toLowerCase();
  if (!/^[0-9a-f]{12}$/.test(digits) || /^0+$/.test(digits) || /^f+$/.test(digits)) return null;
  return (parseInt(digits.slice(0, 2), 16) & 1) === 0 ? digits : null;
}

const retryableRead = (text) => /忙|busy|cancel|取消|not open|未打开|未开启/i.test(text);

export function installUpdateCards({
  window: win = globalThis, invoke, listen = () => () => {}, journal = null, host = Boolean(win.__WVHOST__),
  readOtaStatus = readStatus, identity = deviceIdentity, now = () => Date.now(),
  sleep = (ms) => new Promise((resolve) => win.setTimeout(resolve, ms)),
  randomBytes = (n) => win.crypto.getRandomValues(new Uint8Array(n)),
  storage = win.tovrenStorage ?? win.localStorage,
} = {}) {
  const doc = win.document;
  const el = (id) => doc.getElementById(id);
  if (!host || typeof invoke !== 'function' || !el('signedUpdateState')) return null;

  const schedule = createScheduleStore({ storage });
  const platform = () => win.__TOVREN_PLATFORM__;
  const notesApi = () => win.tovrenReleaseNotes ?? releaseNotes;
  const s = {
    status: null,
    startup: 'pending',
    smoke: null,
    onceDone: false,
    check: null,
    auto: null,
    receiverRun: null,
    receiverRunCloud: false,
    sourceChanging: false,
    installing: false,
    downloading: false,
    transfer: null,
    notes: null,
    receiver: null,
    refused: new Set(),
    firmwareTargets: new Map(),
    skipped: false,
    consoleMessage: null,
    receiverLine: '',
    receiverConnection: `${TEXT.firmwarePrefix}${TEXT.notConnected}`,
    retryTimer: null,
  };

  // Unchanged values are left alone: the cards are drawn again whenever the page turns idle.
  const show = (id, text) => setText(el(id), text);
  const line = (text) => show('signedUpdateState', redactForDisplay(text));
  const warning = () => (typeof s.status?.warning === 'string' && s.status.warning !== '' ? s.status.warning : null);
  const finishLine = () => line(warning() ?? TEXT.done);
  const consoleNewer = (a, b) => {
    const api = win.tovrenReleaseNotes;
    if (api?.cmpSemver && api.baseSemver) return api.baseSemver(a) !== null && api.baseSemver(b) !== null && api.cmpSemver(a, b) > 0;
    return compareVersions(a, b) === 1;
  };

  const receiverOperation = () => receiverUpdateWorking(win) || win.tovrenFlashState?.active === true;
  const dialogOpen = () => busyDialogOpen(win);
  const blocked = () => s.startup !== 'done' || s.status?.receiverPending === true || Boolean(s.transfer);
  const receiverActive = () => receiverOperation() || Boolean(s.transfer) || win.tovrenReceiverUpdateState?.blocked === true;
  const working = () => Boolean(s.check) || s.sourceChanging || s.installing || s.downloading;

  // ---- rendering ----
  function consoleKnown() {
    if (!s.status) return false;
    if (installTarget(s.status, platform())) return true;
    const cached = schedule.read().consoleUpdate?.version;
    return !consoleArtifact(s.status, platform()) && typeof cached === 'string' && consoleNewer(cached, s.status.currentVersion);
  }

  function receiverKnown() {
    const r = s.receiver;
    if (!r?.deviceId || !r.version || receiverOperation()) return false;
    const entry = schedule.read().receiverUpdates[r.deviceId];
    return Boolean(entry) && compareVersions(entry.version, r.version) === 1;
  }

  function renderDots() {
    const consoleDot = consoleKnown();
    const receiverDot = receiverKnown();
    for (const [id, on] of [['consoleUpdateDot', consoleDot], ['receiverUpdateDot', receiverDot], ['settingsUpdateDot', consoleDot || receiverDot]]) {
      setProp(el(id), 'hidden', !on);
    }
    setProp(el('settingsUpdateDot')?.closest('a'), 'title', consoleDot || receiverDot ? TEXT.settingsTitleUpdate : TEXT.settingsTitle);
  }

  function render() {
    if (s.status) show('signedUpdateVersions', `${TEXT.currentVersion}${s.status.currentVersion}`);
    if (s.consoleMessage !== null) show('signedUpdateConsoleState', s.consoleMessage);
    else if (s.status) show('signedUpdateConsoleState', consoleStateText(s.status, schedule.read(), platform(), consoleNewer));
    const target = installTarget(s.status, platform());
    const install = el('signedUpdateInstall');
    setProp(install, 'hidden', !target);
    setProp(install, 'disabled', !target || working());
    for (const id of ['signedUpdateCheck', 'signedUpdateConsoleCheck', 'signedUpdateReceiverInstall', 'signedUpdateSourceSave', 'signedUpdateSchedule']) {
      setProp(el(id), 'disabled', working());
    }
    show('signedUpdateReceiverConnection', s.receiverConnection);
    show('signedUpdateReceiverState', s.startup === 'failed' ? TEXT.readOnly : s.receiverLine);
    renderDots();
  }

  const consoleState = (text) => { s.consoleMessage = redactForDisplay(text); render(); };
  const receiverState = (text) => { s.receiverLine = redactForDisplay(text); render(); };

  function applyStatus(status) {
    s.status = status;
    s.consoleMessage = null;
    const input = el('signedUpdateSource');
    if (input && input.value === '' && typeof status.source === 'string') input.value = status.source;
    // A newer check may move the release on under a package the dialog already holds.
    for (const key of [...s.firmwareTargets.keys()]) {
      const [deviceId, layout] = key.split(':');
      const listed = channelTarget(status, deviceId, Number(layout));
      if (listed) s.firmwareTargets.set(key, listed);
    }
    render();
  }

  // ---- release notes ----
  function seenState() {
    let raw = null;
    try { raw = storage?.getItem(notesApi().SEEN_STORAGE_KEY); } catch { raw = null; }
    let value = null;
    try { value = raw ? JSON.parse(raw) : null; } catch { value = null; }
    return notesApi().normalizeSeenState(value);
  }

  function storeSeen(state) {
    try { storage?.setItem(notesApi().SEEN_STORAGE_KEY, JSON.stringify(state)); } catch { /* shown again next time */ }
  }

  async function loadNotes(status) {
    const sequence = isCount(status?.sequence) ? status.sequence : status?.acceptedSequence;
    try {
      const n = await invoke('signed_update_notes', {});
      s.notes = isObject(n) && n.scope === 'notes' && n.schema === 1 && n.sequence === sequence ? n : null;
    } catch {
      s.notes = null;
    }
    return s.notes;
  }

  function renderNotes(container, sections) {
    if (!container) return false;
    return notesApi().renderNotesSections(container, sections ?? [], doc);
  }

  function showConsolePreNotes() {
    const target = installTarget(s.status, platform());
    const box = el('signedUpdateConsoleNotes');
    if (!box) return;
    if (!target || !s.notes) { renderNotes(box, []); return; }
    const seen = seenState();
    const picked = notesApi().collectPreUpdateNotes(s.notes, {
      consoleFrom: s.status.currentVersion, consoleTo: target.version, seenSharedIds: seen.seenSharedIds,
    });
    renderNotes(box, picked?.sections);
    if (picked?.sharedIds.length) storeSeen(notesApi().markNotesSeen(seen, { sharedIds: picked.sharedIds }));
  }

  // After a console update: the notes of what was installed, once.
  async function showConsolePostNotes() {
    const current = s.status?.currentVersion;
    if (typeof current !== 'string') return;
    const api = notesApi();
    const seen = seenState();
    if (seen.consoleVersion === null || api.cmpSemver(current, seen.consoleVersion) <= 0) {
      if (seen.consoleVersion === null) storeSeen(api.markNotesSeen(seen, { consoleVersion: current }));
      return;
    }
    const notes = await loadNotes(s.status);
    const picked = notes ? api.collectPostUpdateNotes(notes, {
      kind: 'console', fromVersion: seen.consoleVersion, toVersion: current, seenSharedIds: seen.seenSharedIds,
    }) : null;
    if (picked) renderNotes(el('signedUpdateConsoleNotes'), picked.sections);
    storeSeen(api.markNotesSeen(seen, { consoleVersion: current, sharedIds: picked?.sharedIds ?? [] }));
  }

  // The notes of a receiver's finished update still to be shown, or the notes before its update.
  function firmwareNotes(deviceId, runningVersion, targetVersion) {
    if (!s.notes || !deviceId) return null;
    const api = notesApi();
    const seen = seenState();
    const pending = schedule.read().pendingFirmwareUpgrades[deviceId];
    if (pending) {
      const post = api.collectPostUpdateNotes(s.notes, {
        kind: 'firmware', fromVersion: pending.fromVersion, toVersion: pending.toVersion, seenSharedIds: seen.seenSharedIds,
      });
      if (post) {
        schedule.update((r) => { delete r.pendingFirmwareUpgrades[deviceId]; });
        storeSeen(api.markNotesSeen(seen, { deviceId, firmwareVersion: pending.toVersion, sharedIds: post.sharedIds }));
        return post;
      }
    }
    if (!targetVersion) return null;
    const pre = api.collectPreUpdateNotes(s.notes, { firmwareFrom: runningVersion, firmwareTo: targetVersion, seenSharedIds: seen.seenSharedIds });
    if (pre?.sharedIds.length) storeSeen(api.markNotesSeen(seen, { sharedIds: pre.sharedIds }));
    return pre;
  }

  // ---- online check (one at a time; a second request joins the running one) ----
  function onlineCheck({ notes = true, leaveReceiver = false } = {}) {
    if (s.installing || s.sourceChanging) return Promise.reject(new Error(TEXT.checkRefused));
    if (s.check) return s.check;
    s.check = (async () => {
      let status;
      try {
        status = await invoke('signed_update_check', {});
        if (!isObject(status) || typeof status.currentVersion !== 'string' || !Array.isArray(status.artifacts)) {
          throw new Error(TEXT.cloudInvalid);
        }
      } catch (error) {
        consoleState(TEXT.consoleCheckFailed);
        if (!leaveReceiver) {
          receiverState(TEXT.cloudIncomplete);
          if (s.receiver) { s.receiver.needsCloud = true; retryReceiverLater(); }
        }
        throw error;
      }
      schedule.update((r) => {
        r.consoleLastCheckedAt = now();
        const a = consoleArtifact(status, platform());
        r.consoleUpdate = status.consoleAvailable === true && a ? { version: a.version, currentVersion: status.currentVersion } : null;
      });
      applyStatus(status);
      if (notes) await loadNotes(status);
      showConsolePreNotes();
      return status;
    })().finally(() => {
      s.check = null;
      render();
    });
    render();
    return s.check;
  }

  // ---- receiver ----
  async function readThroughQueue(device) {
    const q = win.tovrenHidQueue;
    if (typeof q?.run === 'function') {
      return q.run(device, (d) => readOtaStatus(d), { priority: 'passive', isCurrent: () => win.selectedDevice === device });
    }
    return readOtaStatus(device);
  }

  async function readReceiver() {
    let info = null;
    try { info = await invoke('hid_status', {}); } catch { info = null; }
    if (!isObject(info)) return { connected: false };
    if (info.vendorId === MAINTENANCE_IDS.vendorId && info.productId === MAINTENANCE_IDS.productId) return { connected: true, maintenance: true };
    const device = win.selectedDevice ?? null;
    if (!device) return { connected: false };
    let status;
    for (let attempt = 1; ; attempt += 1) {
      try {
        status = await readThroughQueue(device);
        if (!status) throw new Error('busy');
        break;
      } catch (error) {
        if (attempt >= READ_TRIES || !retryableRead(errorText(error))) throw error;
        await sleep(READ_BACKOFF_MS * attempt);
      }
    }
    return { connected: true, device, info, status };
  }

  function retryReceiverLater() {
    if (s.receiver) s.receiver.retryAt = now() + RECEIVER_RETRY_MS;
    if (s.retryTimer !== null) win.clearTimeout(s.retryTimer);
    s.retryTimer = win.setTimeout(() => {
      s.retryTimer = null;
      if (s.smoke !== false) return;
      if (skipNow()) { s.skipped = true; return; }
      // A failed online check is repeated whole; otherwise only the receiver's part.
      if (consoleCheckDue(schedule.read(), now())) runAutomatic().catch(() => {});
      else receiverCheck({ cloud: true }).catch(() => {});
    }, RECEIVER_RETRY_MS);
  }

  function latestLine(version, running, sequence) {
    const same = compareVersions(version, running) === 0 ? TEXT.sameVersion : TEXT.otherVersion;
    return `${TEXT.latestPrefix}${version}（${same}）${sequence ? `${TEXT.otaSequence}${sequence}` : ''}`;
  }

  async function findTarget(deviceId, layout, refresh = true) {
    const direct = channelTarget(s.status, deviceId, layout);
    if (direct) return direct;
    let answer;
    try {
      answer = await invoke('signed_update_device_check', { deviceId, layout });
    } catch (error) {
      if (refresh && errorText(error).includes(BINDING_MISMATCH)) {
        await onlineCheck({ notes: false, leaveReceiver: true });
        return findTarget(deviceId, layout, false);
      }
      throw error;
    }
    if (!isTargetFor(answer, deviceId, layout)) throw new Error(TEXT.noTarget);
    return answer;
  }

  // Reads the connected receiver and, with `cloud`, looks its release target up. Answers what the
  // dialog's version line shows: {current, latest, note}.
  // A request joins a running check unless it asks for the cloud and the running one does not.
  function receiverCheck(options = {}) {
    if (s.receiverRun) {
      if (!options.cloud || s.receiverRunCloud) return s.receiverRun;
      const again = () => receiverCheck(options);
      return s.receiverRun.then(again, again);
    }
    s.receiverRunCloud = options.cloud === true;
    s.receiverRun = receiverCheckBody(options).finally(() => { s.receiverRun = null; render(); });
    return s.receiverRun;
  }

  async function receiverCheckBody({ cloud = false, note = null } = {}) {
    const result = { current: null, latest: null, note, sections: null };
    if (receiverOperation()) {
      receiverState(TEXT.receiverUpdating);
      return result;
    }
    let read;
    try {
      read = await readReceiver();
    } catch (error) {
      receiverState(`${TEXT.cannotCheck}${errorText(error)}）`);
      retryReceiverLater();
      result.note = errorText(error);
      return result;
    }
    if (!read.connected) {
      s.receiver = null;
      s.receiverConnection = `${TEXT.firmwarePrefix}${TEXT.notConnected}`;
      receiverState('');
      return result;
    }
    if (read.maintenance) {
      s.receiver = null;
      s.receiverConnection = `${TEXT.firmwarePrefix}${TEXT.maintenance}`;
      receiverState('');
      result.current = TEXT.maintenance;
      return result;
    }
    const { device, info, status } = read;
    const usbMac = normalizeMac(device.serialNumber ?? info.serialNumber);
    const otaMac = normalizeMac(status.mac);
    const key = usbMac ?? info.connectionKey ?? null;
    if ((usbMac && otaMac && usbMac !== otaMac) || (key && s.refused.has(key))) {
      if (key) s.refused.add(key);
      s.receiver = null;
      s.receiverConnection = `${TEXT.firmwarePrefix}${status.version || '—'}`;
      receiverState(TEXT.macConflict);
      result.note = TEXT.macConflict;
      return result;
    }
    const mac = usbMac ?? otaMac;
    let deviceId = null;
    try { deviceId = mac ? await identity(mac) : null; } catch { deviceId = null; }
    const previous = s.receiver?.device === device && s.receiver?.deviceId === deviceId ? s.receiver : null;
    s.receiver = {
      device, deviceId, layout: status.layout, version: status.version || null,
      target: previous?.target ?? null, needsCloud: previous?.needsCloud ?? true, retryAt: previous?.retryAt ?? 0,
    };
    s.receiverConnection = `${TEXT.firmwarePrefix}${status.version || '—'}`;
    result.current = status.version || null;
    const r = s.receiver;
    if (!cloud) {
      const entry = deviceId ? schedule.read().receiverUpdates[deviceId] : null;
      receiverState(entry ? latestLine(entry.version, r.version, entry.sequence) : `${TEXT.latestPrefix}${TEXT.notChecked}`);
      result.latest = entry?.version ?? null;
      return result;
    }
    try {
      if (!ENCRYPTED_LAYOUTS.includes(status.layout) || !deviceId) throw new Error(TEXT.noEncryptedLayout);
      const target = await findTarget(deviceId, status.layout);
      if (s.receiver !== r) return result;
      r.target = target;
      r.needsCloud = false;
      r.retryAt = 0;
      s.firmwareTargets.set(`${deviceId}:${status.layout}`, target);
      const sequence = target.eota.sequence ?? null;
      schedule.update((rec) => {
        rec.receiverCheckedAt[deviceId] = now();
        if (compareVersions(target.version, r.version) === 1) rec.receiverUpdates[deviceId] = { version: target.version, sequence };
        else delete rec.receiverUpdates[deviceId];
      });
      receiverState(latestLine(target.version, r.version, sequence));
      result.latest = target.version;
      result.sections = firmwareNotes(deviceId, r.version, compareVersions(target.version, r.version) === 1 ? target.version : null)?.sections ?? null;
    } catch (error) {
      const text = errorText(error);
      if (s.receiver === r) {
        r.needsCloud = true;
        receiverState(/\bHTTP 404\b/.test(text) ? TEXT.notPublished : `${TEXT.cannotCheck}${text}）`);
        retryReceiverLater();
      }
      result.note = text;
    }
    return result;
  }

  function forgetReceiver(device) {
    if (!s.receiver || (device && s.receiver.device !== device)) return;
    s.receiver = null;
    s.receiverConnection = `${TEXT.firmwarePrefix}${TEXT.notConnected}`;
    receiverState(TEXT.disconnected);
  }

  // ---- the automatic check ----
  const skipNow = () => doc.visibilityState === 'hidden' || working() || receiverOperation() || win.configBusy === true
    || dialogOpen() || Boolean(s.receiverRun);

  function dueNow() {
    const record = schedule.read();
    const t = now();
    if (consoleCheckDue(record, t)) return true;
    const r = s.receiver;
    if (!r?.deviceId || blocked() || r.retryAt > t) return false;
    return r.needsCloud || receiverCheckDue(record, r.deviceId, t);
  }

  async function askMode() {
    if (s.smoke !== null) return s.smoke;
    let answer;
    try { answer = await invoke('app_mode', {}); } catch { answer = undefined; }
    if (typeof answer === 'boolean') s.smoke = answer;
    return typeof answer === 'boolean' ? answer : null;
  }

  let timer = null;
  async function autoBody(delay) {
    const smoke = await askMode();
    if (smoke !== false) {
      if (smoke === true) renderDots();
      return false;
    }
    if (!s.onceDone) {
      s.onceDone = true;
      render();
      await showConsolePostNotes();
      await receiverCheck({ cloud: false });
      if (timer === null) timer = win.setInterval(() => { if (doc.visibilityState !== 'hidden') runAutomatic().catch(() => {}); }, REPEAT_MS);
    }
    if (skipNow()) { s.skipped = true; return false; }
    if (!dueNow()) return false;
    await sleep(delay);
    if (skipNow()) { s.skipped = true; return false; }
    if (!dueNow()) return false;
    s.skipped = false;
    line(TEXT.checking);
    try {
      await onlineCheck({ notes: true });
    } catch (error) {
      line(errorText(error));
      return true;
    }
    await receiverCheck({ cloud: true });
    finishLine();
    return true;
  }

  function runAutomatic(options = {}) {
    if (s.auto) return s.auto;
    s.auto = autoBody(options.delay ?? AUTO_DELAY_MS).finally(() => { s.auto = null; });
    return s.auto;
  }

  const rerunSkipped = () => {
    render();
    if (s.skipped && !skipNow()) runAutomatic().catch(() => {});
  };

  // ---- buttons ----
  async function checkAll({ receiver = true } = {}) {
    if (working()) return;
    line(TEXT.checking);
    try {
      await onlineCheck({ notes: true, leaveReceiver: !receiver });
    } catch (error) {
      line(errorText(error));
      return;
    }
    if (receiver) await receiverCheck({ cloud: true });
    finishLine();
  }

  async function waitConfigIdle() {
    const q = win.tovrenHidQueue;
    const idle = () => win.configBusy !== true && !q?.pendingCounts?.().running;
    for (let i = 0; i < IDLE_TRIES && !idle(); i += 1) await sleep(IDLE_STEP_MS);
    return idle();
  }

  async function installConsole() {
    const target = installTarget(s.status, platform());
    if (!target || working()) return;
    if (receiverActive()) { consoleState(TEXT.keepScene); return; }
    if (!(await waitConfigIdle())) { consoleState(TEXT.receiverBusyConsole); return; }
    s.installing = true;
    win.tovrenConsoleUpdatePending = true;
    consoleState(TEXT.installing);
    const device = win.selectedDevice ?? null;
    let closed = false;
    const stop = listen('signed-update-progress', ({ payload } = {}) => {
      const text = s.installing ? progressLine(payload) : null;
      if (text) consoleState(text);
    });
    try {
      if (device?.opened && typeof device.close === 'function') {
        await device.close();
        closed = true;
      }
      await invoke('hid_ui_guard', { active: false });
      await win.tovrenUserData?.flush?.();
      await win.tovrenDiagnostics?.flush?.();
      const again = installTarget(s.status, platform());
      if (!again || again.version !== target.version || again.sequence !== target.sequence || again.sha256 !== target.sha256
        || receiverActive()) {
        throw new Error(TEXT.targetChanged);
      }
      await invoke('signed_update_install', {
        expectedVersion: target.version, expectedSequence: target.sequence, expectedSha256: target.sha256,
      });
    } catch (error) {
      let text = errorText(error);
      if (text.startsWith(HANDOVER_PREFIX)) text += TEXT.retryHint;
      s.installing = false;
      win.tovrenConsoleUpdatePending = false;
      consoleState(text);
      if (closed) { try { await device.open(); } catch { /* the reconnect loop takes it up */ } }
    } finally {
      stop?.();
      render();
    }
  }

  async function saveSource() {
    const input = el('signedUpdateSource');
    if (!input || working()) return;
    s.sourceChanging = true;
    render();
    try {
      const status = await invoke('signed_update_source', { source: input.value.trim() });
      if (!isObject(status) || !Array.isArray(status.artifacts)) throw new Error(TEXT.cloudInvalid);
      schedule.update((r) => {
        const kept = { interval: r.interval, pendingFirmwareUpgrades: r.pendingFirmwareUpgrades };
        Object.assign(r, defaultSchedule(), kept);
      });
      s.receiver = null;
      s.firmwareTargets.clear();
      s.notes = null;
      applyStatus(status);
      input.value = status.source ?? input.value;
      showConsolePreNotes();
      receiverState(TEXT.sourceSwitchedReceiver);
      line(TEXT.sourceSaved);
    } catch (error) {
      line(errorText(error));
    } finally {
      s.sourceChanging = false;
      render();
    }
  }

  // The receiver update dialog of the page, opened without its own version preview, through its
  // hand-off `tovrenReceiverUpdatePanel`: `open({ preview: false })` answers false when the
  // receiver is busy, `setVersions(text, note)` fills its version line, and `operationEpoch`
  // changes whenever the dialog starts over, so a late result of this card never lands in a newer
  // dialog session. Answers the epoch, or null when it did not open.
  async function openDialog() {
    const panel = win.tovrenReceiverUpdatePanel;
    if (typeof panel?.open !== 'function') return null;
    try {
      if (await panel.open({ preview: false }) === false) return null;
    } catch {
      return null;
    }
    return epochOf(panel);
  }

  // The dialog's own setter when it has one, else its version line as text.
  function setDialogVersions(values) {
    const panel = win.tovrenReceiverUpdatePanel;
    if (typeof panel?.setVersions === 'function') panel.setVersions(values.text, values.note ?? '');
    else show('usbOtaVersions', values.text);
  }

  const epochOf = (panel) => (typeof panel?.operationEpoch === 'function' ? panel.operationEpoch() : panel?.operationEpoch);

  function dialogVersions(result, epoch) {
    const panel = win.tovrenReceiverUpdatePanel;
    if (!panel || epochOf(panel) !== epoch) return;
    setDialogVersions({ current: result.current, latest: result.latest, note: result.note ?? null, text: result.text });
    const box = el('usbOtaNotes');
    if (box && result.sections) renderNotes(box, result.sections);
  }

  async function preview() {
    let failure = null;
    try {
      await onlineCheck({ notes: true, leaveReceiver: true });
    } catch (error) {
      failure = errorText(error);
    }
    const result = await receiverCheck({ cloud: failure === null, note: failure });
    const text = `${TEXT.firmwarePrefix}${result.current ?? TEXT.notConnected} · ${TEXT.latestPrefix}${result.latest ?? TEXT.notChecked}`;
    return { ...result, text };
  }

  async function openReceiverUpdate() {
    if (receiverActive()) { receiverState(TEXT.keepScene); return; }
    const r = s.receiver;
    if (r?.target && r.device !== (win.selectedDevice ?? null)) { receiverState(TEXT.receiverChanged); return; }
    const epoch = await openDialog();
    if (epoch === null) { receiverState(TEXT.dialogBusy); return; }
    setDialogVersions({ current: null, latest: null, note: TEXT.dialogNote, text: TEXT.dialogChecking });
    line(TEXT.checking);
    const result = await preview();
    dialogVersions(result, epoch);
    finishLine();
  }

  // ---- what the receiver update dialog calls ----
  async function beginTransfer({ deviceId, layout, version, digest } = {}) {
    if (s.transfer || s.startup !== 'done' || s.status?.receiverPending === true || s.installing) throw new Error(TEXT.pendingTransfer);
    if (typeof deviceId !== 'string' || !HEX64.test(deviceId) || typeof digest !== 'string' || digest === '') {
      throw new Error(TEXT.badTransferIdentity);
    }
    const intent = { transactionId: hex(randomBytes(16)), deviceId, layout, version: typeof version === 'string' ? version : '', digest };
    s.transfer = intent;
    render();
    try {
      await invoke('signed_update_ota_intent', { action: 'begin', intent });
    } catch (error) {
      s.transfer = null;
      render();
      throw error;
    }
    return intent.transactionId;
  }

  async function rejectTransfer(transactionId) {
    const t = s.transfer;
    if (!t || t.transactionId !== transactionId) throw new Error(TEXT.transferChanged);
    await invoke('signed_update_ota_intent', { action: 'rejected', intent: t });
    if (s.transfer === t) s.transfer = null;
    render();
  }

  // The handler of "tovren-receiver-update-complete" (an event or its detail). Answers false when
  // it names no open transaction; a failed confirmation is shown and thrown.
  async function completeTransfer(event) {
    const d = isObject(event?.detail) ? event.detail : event;
    const t = s.transfer;
    if (!t || !isObject(d) || d.transactionId !== t.transactionId || d.deviceId !== t.deviceId || d.layout !== t.layout
      || d.digest !== t.digest || (d.version !== undefined && d.version !== null && d.version !== t.version)) {
      return false;
    }
    try {
      await invoke('signed_update_ota_intent', { action: 'healthy', intent: t });
    } catch (error) {
      receiverState(`${TEXT.recordUnconfirmed}${errorText(error)}`);
      throw error;
    }
    if (s.transfer === t) s.transfer = null;
    const version = t.version || d.version || '';
    schedule.update((r) => {
      delete r.receiverUpdates[t.deviceId];
      if (version) r.pendingFirmwareUpgrades[t.deviceId] = { fromVersion: typeof d.previousVersion === 'string' ? d.previousVersion : null, toVersion: version };
    });
    const post = firmwareNotes(t.deviceId, null, null);
    if (post) renderNotes(el('usbOtaNotes'), post.sections);
    const notice = { version, slot: typeof d.slot === 'string' ? d.slot : null };
    if (post?.summary) notice.summary = post.summary;
    try { await invoke('notify_receiver_update_complete', notice); } catch { /* the card still shows it */ }
    if (s.receiver?.deviceId === t.deviceId) { s.receiver.version = version; s.receiver.target = null; }
    receiverState(`${TEXT.confirmedVersion}${version}${TEXT.healthPassed}`);
    return true;
  }

  function activity(workingNow, uncertain) {
    return invoke('signed_update_ota_activity', { working: workingNow === true, uncertain: uncertain === true });
  }

  async function firmware({ deviceId, layout } = {}) {
    if (typeof deviceId !== 'string' || !HEX64.test(deviceId) || !ENCRYPTED_LAYOUTS.includes(layout)) throw new Error(TEXT.needLayout);
    const device = win.selectedDevice ?? null;
    s.downloading = true;
    render();
    try {
      await onlineCheck({ notes: true, leaveReceiver: true });
      const target = await findTarget(deviceId, layout);
      s.firmwareTargets.set(`${deviceId}:${layout}`, target);
      const pkg = await invoke('signed_update_firmware', { deviceId, layout });
      if ((win.selectedDevice ?? null) !== device) throw new Error(TEXT.downloadDeviceChanged);
      const answered = pkg?.artifact;
      if (!isTargetFor(answered, deviceId, layout) || !sameReceipt(receiptOf(answered), receiptOf(target))
        || !Array.isArray(pkg.bytes) || !Array.isArray(pkg.catalog)) {
        throw new Error(TEXT.downloadTargetChanged);
      }
      return {
        bytes: Uint8Array.from(pkg.bytes), catalog: Uint8Array.from(pkg.catalog), version: answered.version, artifact: answered,
        receipt: receiptOf(answered),
      };
    } finally {
      s.downloading = false;
      render();
    }
  }

  // The receipt of `firmware` must still name the online target known for its device and layout
  // (and `expected`, a receipt or an artifact, when given).
  function assertFirmwareCurrent(receipt, expected) {
    const held = isObject(receipt) ? s.firmwareTargets.get(`${receipt.deviceId}:${receipt.layout}`) : undefined;
    const wanted = isObject(expected?.eota) ? receiptOf(expected) : expected;
    if (!held || !sameReceipt(receiptOf(held), receipt) || (expected !== undefined && !sameReceipt(wanted, receipt))) {
      throw new Error(TEXT.firmwareStale);
    }
    return true;
  }

  // The object the receiver update dialog works through. Beside the transfer calls it answers
  // `assertFirmwareCurrent(receipt, expected)` (throws "在线密文已失效，请重新检查并下载" once a
  // newer check or a source change moved the online target away from a downloaded package) and
  // `journal`, the pages' receiver journal (null when the page has none).
  const api = Object.freeze({
    startupCheck: (options) => runAutomatic(options),
    beginTransfer,
    rejectTransfer,
    completeTransfer,
    activity,
    get blocked() { return blocked(); },
    preview,
    firmware,
    assertFirmwareCurrent,
    journal,
  });
  win.tovrenOnlineUpdates = api;

  // ---- wiring ----
  const on = (id, type, handler) => el(id)?.addEventListener(type, handler);
  on('signedUpdateCheck', 'click', () => { checkAll().catch(() => {}); });
  on('signedUpdateConsoleCheck', 'click', () => { checkAll({ receiver: false }).catch(() => {}); });
  on('signedUpdateInstall', 'click', () => { installConsole().catch(() => {}); });
  on('signedUpdateSourceSave', 'click', () => { saveSource().catch(() => {}); });
  on('signedUpdateReceiverInstall', 'click', () => { openReceiverUpdate().catch(() => {}); });
  const select = el('signedUpdateSchedule');
  if (select) {
    select.value = schedule.read().interval;
    select.addEventListener('change', () => { schedule.update((r) => { r.interval = select.value; }); select.value = schedule.read().interval; });
  }
  win.addEventListener(COMPLETE_EVENT, (event) => { completeTransfer(event).catch(() => {}); });
  win.addEventListener('tovren-ota-ui-state', rerunSkipped);
  win.addEventListener('tovren-config-idle', rerunSkipped);
  win.addEventListener('tovren-receiver-connected', () => {
    receiverCheck({ cloud: false }).then(() => { if (s.onceDone) runAutomatic().catch(() => {}); }, () => {});
  });
  win.addEventListener('tovren-receiver-disconnected', (event) => forgetReceiver(event?.detail ?? null));
  win.navigator?.hid?.addEventListener?.('disconnect', (event) => forgetReceiver(event?.device ?? null));
  doc.addEventListener('visibilitychange', () => {
    if (doc.visibilityState !== 'hidden' && s.smoke === false) runAutomatic().catch(() => {});
  });

  const started = (async () => {
    try {
      const status = await invoke('signed_update_status', {});
      if (!isObject(status) || typeof status.currentVersion !== 'string' || !Array.isArray(status.artifacts)
        || typeof status.receiverPending !== 'boolean') {
        throw new Error(TEXT.localInvalid);
      }
      applyStatus(status);
      line(warning() ?? TEXT.autoLine);
      if (warning() === null && win.__TOVREN_USER_MODE__ !== 'isolated') await invoke('signed_update_ready', {});
      else line(warning() ?? TEXT.isolated);
      s.startup = 'done';
    } catch (error) {
      s.startup = 'failed';
      line(`${TEXT.startupFailed}${errorText(error)}`);
    }
    render();
    await runAutomatic().catch(() => {});
  })();

  return { api, started, state: s, schedule };
}

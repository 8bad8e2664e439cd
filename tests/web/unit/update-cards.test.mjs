import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
import { JSDOM } from 'jsdom';

import { TEXT, installUpdateCards, progressLine } from '../../../web/src/updates/update-cards.js';
import { SCHEDULE_KEY } from '../../../web/src/updates/update-schedule.js';
import { createMemoryStorage } from '../../../web/src/storage/page-storage.js';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8')
  .replace(/<script[^>]*><\/script>/g, '');
const NOW = 1_800_000_000_000;
const settle = async () => { for (let i = 0; i < 30; i += 1) await new Promise((r) => setImmediate(r)); };
// Waits for a condition of work that crosses the crypto thread pool, which a fixed number of turns
// may not cover.
const until = async (check) => {
  for (let i = 0; i < 400 && !check(); i += 1) await new Promise((r) => setTimeout(r, 5));
  assert.ok(check(), 'condition not reached');
};
const SHA = (c) => c.repeat(64);
const MAC = 'aabbccddee00';
const macId = async (mac) => Buffer.from(await webcrypto.subtle.digest('SHA-256', Buffer.from(mac, 'hex'))).toString('hex');

const consoleArtifact = (version) => ({ kind: 'console-linux-x86_64-appimage', version, path: `objects/${SHA('a')}.appimage`, bytes: 10, sha256: SHA('a') });
const receiverArtifact = (deviceId, version, sequence = '12', sha = 'b') => ({
  kind: 'receiver-esp32s3-eota', version, path: `objects/${SHA(sha)}.eota`, bytes: 2000, sha256: SHA(sha),
  eota: { device_id: deviceId, layout: 5, sequence, catalog: { path: `objects/${SHA('c')}.bin`, bytes: 4096, sha256: SHA('c') } },
});
const status = (over = {}) => ({
  consoleAvailable: false, receiverPending: false, acceptedSequence: 7, currentVersion: '0.4.38', source: 'https://u.example/',
  sources: ['https://u.example/'], sequence: null, artifacts: [], warning: null, ...over,
});

// A native side answering the update commands from a table the test edits.
function native(answers = {}) {
  const n = { calls: [], listeners: {}, answers: { app_mode: false, hid_status: null, signed_update_notes: null, ...answers } };
  n.invoke = async (name, args) => {
    n.calls.push([name, structuredClone(args)]);
    const a = n.answers[name];
    if (a instanceof Error) throw a.message;
    if (typeof a === 'function') return a(args);
    if (a === undefined) return null;
    return structuredClone(a);
  };
  n.listen = (event, handler) => { n.listeners[event] = handler; return () => { delete n.listeners[event]; }; };
  n.named = (name) => n.calls.filter(([c]) => c === name);
  return n;
}

// Every page made is closed at the end, also after a failed assertion, so no timer outlives the file.
const pages = [];
after(() => { for (const win of pages) win.close(); });

async function setup({ answers, stored, entries = {}, userMode, device, otaStatus } = {}) {
  const dom = new JSDOM(PAGE, { url: 'https://app.local/' });
  const win = dom.window;
  pages.push(win);
  win.__TOVREN_PLATFORM__ = 'linux';
  if (userMode) win.__TOVREN_USER_MODE__ = userMode;
  if (device) win.selectedDevice = device;
  Object.defineProperty(win, 'crypto', { value: webcrypto });
  const storage = createMemoryStorage({ ...entries, ...(stored ? { [SCHEDULE_KEY]: JSON.stringify(stored) } : {}) });
  const n = native(answers);
  const sleeps = [];
  const cards = installUpdateCards({
    window: win, invoke: n.invoke, listen: n.listen, host: true, storage, now: () => NOW,
    sleep: async (ms) => { sleeps.push(ms); }, readOtaStatus: async () => structuredClone(otaStatus),
    identity: macId,
  });
  await cards.started;
  await settle();
  const el = (id) => win.document.getElementById(id);
  const text = (id) => el(id).textContent;
  return { win, n, cards, el, text, storage, sleeps, close: () => win.close() };
}

describe('update cards: start-up', () => {
  const cases = [
    ['no warning: the new console is confirmed once', {}, undefined, TEXT.autoLine, 1],
    ['a warning: shown, no confirmation', { warning: 'Invalid source text' }, undefined, 'Invalid source text', 0],
    ['isolated user data: no confirmation', {}, 'isolated', TEXT.isolated, 0],
  ];
  for (const [name, over, userMode, line, ready] of cases) {
    test(name, async () => {
      const t = await setup({ answers: { signed_update_status: status(over) }, userMode, stored: { consoleLastCheckedAt: NOW - 1000 } });
      assert.equal(t.text('signedUpdateState'), line);
      assert.equal(t.n.named('signed_update_ready').length, ready);
      assert.equal(t.cards.api.blocked, false);
      assert.equal(t.text('signedUpdateVersions'), '当前版本：0.4.38');
      t.close();
    });
  }

  test('an unusable status blocks receiver transfers and shows why', async () => {
    const t = await setup({ answers: { signed_update_status: { currentVersion: '0.4.38', artifacts: [] } }, stored: { consoleLastCheckedAt: NOW - 1000 } });
    assert.equal(t.text('signedUpdateState'), `${TEXT.startupFailed}${TEXT.localInvalid}`);
    assert.equal(t.text('signedUpdateReceiverState'), TEXT.readOnly);
    assert.equal(t.n.named('signed_update_ready').length, 0);
    assert.equal(t.cards.api.blocked, true);
    await assert.rejects(t.cards.api.beginTransfer({ deviceId: SHA('d'), layout: 5, version: '1', digest: SHA('e') }), { message: TEXT.pendingTransfer });
    t.close();
  });

  test('a failed confirmation is shown and keeps transfers blocked', async () => {
    const t = await setup({
      answers: { signed_update_status: status(), signed_update_ready: new Error('新控制台版本或路径不符，不能确认启动') },
      stored: { consoleLastCheckedAt: NOW - 1000 },
    });
    assert.equal(t.text('signedUpdateState'), `${TEXT.startupFailed}新控制台版本或路径不符，不能确认启动`);
    assert.equal(t.cards.api.blocked, true);
    t.close();
  });
});

describe('update cards: automatic check', () => {
  test('the smoke-test run never checks', async () => {
    const t = await setup({ answers: { app_mode: true, signed_update_status: status() } });
    await t.cards.api.startupCheck({ delay: 0 });
    assert.equal(t.n.named('signed_update_check').length, 0);
    assert.equal(t.n.named('app_mode').length, 1, 'asked once');
    t.close();
  });

  test('an unanswered run mode is asked again and nothing is checked meanwhile', async () => {
    const t = await setup({ answers: { app_mode: new Error('unknown command'), signed_update_status: status() } });
    await t.cards.api.startupCheck({ delay: 0 });
    assert.equal(t.n.named('signed_update_check').length, 0);
    assert.equal(t.n.named('app_mode').length, 2);
    t.close();
  });

  test('not due: no check; due: the check finds the console update and offers the install', async () => {
    const found = status({ consoleAvailable: true, sequence: 8, artifacts: [consoleArtifact('0.4.40')] });
    const t = await setup({ answers: { signed_update_status: status(), signed_update_check: found }, stored: { consoleLastCheckedAt: NOW - 3600_000 } });
    assert.equal(t.n.named('signed_update_check').length, 0);
    assert.equal(t.el('signedUpdateInstall').hidden, true);

    t.storage.setItem(SCHEDULE_KEY, JSON.stringify({ interval: 'daily', consoleLastCheckedAt: NOW - 86400_000 }));
    await t.cards.api.startupCheck({ delay: 600 });
    assert.deepEqual(t.sleeps, [600]);
    assert.equal(t.n.named('signed_update_check').length, 1);
    assert.equal(t.text('signedUpdateConsoleState'), '发现新版本 0.4.40');
    assert.equal(t.text('signedUpdateState'), TEXT.done);
    assert.deepEqual([t.el('signedUpdateInstall').hidden, t.el('signedUpdateInstall').disabled], [false, false]);
    assert.deepEqual([t.el('consoleUpdateDot').hidden, t.el('settingsUpdateDot').hidden], [false, false]);
    assert.equal(t.el('settingsUpdateDot').closest('a').title, TEXT.settingsTitleUpdate);
    const stored = JSON.parse(t.storage.getItem(SCHEDULE_KEY));
    assert.equal(stored.consoleLastCheckedAt, NOW);
    assert.deepEqual(stored.consoleUpdate, { version: '0.4.40', currentVersion: '0.4.38' });
    t.close();
  });

  test('a failed check leaves both cards saying so', async () => {
    const t = await setup({ answers: { signed_update_status: status(), signed_update_check: new Error('更新源暂不可用或未通过验证，继续使用当前版本。') } });
    assert.equal(t.text('signedUpdateConsoleState'), TEXT.consoleCheckFailed);
    assert.equal(t.text('signedUpdateReceiverState'), TEXT.cloudIncomplete);
    assert.equal(t.text('signedUpdateState'), '更新源暂不可用或未通过验证，继续使用当前版本。');
    t.close();
  });

  test('a cached newer console version shows as the last check\'s', async () => {
    const t = await setup({
      answers: { signed_update_status: status() },
      stored: { consoleLastCheckedAt: NOW - 1000, consoleUpdate: { version: '0.4.41', currentVersion: '0.4.38' } },
    });
    assert.equal(t.text('signedUpdateConsoleState'), '发现新版本 0.4.41（上次检查）');
    assert.equal(t.el('consoleUpdateDot').hidden, false);
    assert.equal(t.el('signedUpdateInstall').hidden, true, 'no install without a verified target');
    t.close();
  });
});

describe('update cards: release notes', () => {
  const SEEN_KEY = 'tovren.releaseNotes.seen.v1';
  const notes = (sequence) => ({
    product: 'tovren', schema: 1, scope: 'notes', sequence, issued: 1, expires: 2, channel_sha256: SHA('0'),
    console: { '0.4.38': { title: '稳定性', items: ['修复托盘菜单'] }, '0.4.40': { items: ['新的更新卡片'] } }, firmware: {}, shared: [],
  });
  const stored = { consoleLastCheckedAt: NOW - 1000 };
  const seenAt = (version) => ({ [SEEN_KEY]: JSON.stringify({ consoleVersion: version, firmwareByDevice: {}, seenSharedIds: [] }) });

  test('a first run only remembers the running version', async () => {
    const t = await setup({ answers: { signed_update_status: status(), signed_update_notes: notes(7) }, stored });
    assert.equal(t.el('signedUpdateConsoleNotes').hidden, true);
    assert.equal(t.n.named('signed_update_notes').length, 0);
    assert.equal(JSON.parse(t.storage.getItem(SEEN_KEY)).consoleVersion, '0.4.38');
    t.close();
  });

  test('after a console update its notes show once', async () => {
    const t = await setup({ answers: { signed_update_status: status(), signed_update_notes: notes(7) }, stored, entries: seenAt('0.4.37') });
    assert.equal(t.el('signedUpdateConsoleNotes').hidden, false);
    assert.match(t.text('signedUpdateConsoleNotes'), /v0\.4\.38 · 稳定性.*修复托盘菜单/);
    assert.equal(JSON.parse(t.storage.getItem(SEEN_KEY)).consoleVersion, '0.4.38');
    t.close();
  });

  test('notes bound to another sequence than the status are not shown', async () => {
    const t = await setup({ answers: { signed_update_status: status(), signed_update_notes: notes(6) }, stored, entries: seenAt('0.4.37') });
    assert.equal(t.el('signedUpdateConsoleNotes').hidden, true);
    t.close();
  });

  test('before a console update the notes of the versions above the running one show', async () => {
    const found = status({ consoleAvailable: true, sequence: 8, artifacts: [consoleArtifact('0.4.40')] });
    const t = await setup({ answers: { signed_update_status: status(), signed_update_check: found, signed_update_notes: notes(8) }, entries: seenAt('0.4.38') });
    assert.equal(t.el('signedUpdateConsoleNotes').hidden, false);
    assert.match(t.text('signedUpdateConsoleNotes'), /v0\.4\.40.*新的更新卡片/);
    assert.doesNotMatch(t.text('signedUpdateConsoleNotes'), /0\.4\.38/);
    t.close();
  });
});

describe('update cards: console install', () => {
  const found = status({ consoleAvailable: true, sequence: 8, artifacts: [consoleArtifact('0.4.40')] });

  test('hands the confirmed target over, after releasing the receiver and flushing', async () => {
    const progress = { task: 3, stage: 'downloading', sourceIndex: 2, sourceCount: 2, downloaded: 1048576, total: 4194304 };
    let t;
    t = await setup({
      answers: { signed_update_status: found, signed_update_install: () => { t.n.listeners['signed-update-progress']({ payload: progress }); return null; } },
      stored: { consoleLastCheckedAt: NOW - 1000 },
    });
    const flushed = [];
    t.win.tovrenUserData = { flush: async () => flushed.push('values') };
    t.win.tovrenDiagnostics = { flush: async () => flushed.push('log') };
    t.el('signedUpdateInstall').click();
    await settle();
    assert.equal(t.text('signedUpdateConsoleState'), '正在下载控制台（已切换备用源）：25%（1.00 / 4.00 MB）…');
    assert.equal(t.n.listeners['signed-update-progress'], undefined, 'progress is followed only during the install');
    const order = t.n.calls.map(([name]) => name).filter((name) => ['hid_ui_guard', 'signed_update_install'].includes(name));
    assert.deepEqual(order, ['hid_ui_guard', 'signed_update_install']);
    assert.deepEqual(flushed, ['values', 'log']);
    assert.deepEqual(t.n.named('signed_update_install')[0][1], { expectedVersion: '0.4.40', expectedSequence: 8, expectedSha256: SHA('a') });
    assert.deepEqual(t.n.named('hid_ui_guard')[0][1], { active: false });
    t.close();
  });

  test('a hand-over failure gets the retry hint; a busy receiver refuses before any call', async () => {
    const t = await setup({
      answers: { signed_update_status: found, signed_update_install: new Error('控制台更新尚未交接：更新助手预检失败，控制台保持运行') },
      stored: { consoleLastCheckedAt: NOW - 1000 },
    });
    t.el('signedUpdateInstall').click();
    await settle();
    assert.equal(t.text('signedUpdateConsoleState'), '控制台更新尚未交接：更新助手预检失败，控制台保持运行。关闭占用操作后可重试。');
    assert.equal(t.win.tovrenConsoleUpdatePending, false);

    t.win.tovrenReceiverUpdateState = { working: true };
    t.el('signedUpdateInstall').click();
    await settle();
    assert.equal(t.text('signedUpdateConsoleState'), TEXT.keepScene);
    assert.equal(t.n.named('signed_update_install').length, 1);
    t.close();
  });
});

describe('update cards: receiver', () => {
  const otaStatus = { state: 1, pending: false, trial: false, error: 0, layout: 5, slot: 16, target: 17, version: '1.0.0-ota1', mac: MAC };

  test('a cloud check shows the newer firmware and its dot; the transfer calls follow the open transaction', async () => {
    const deviceId = await macId(MAC);
    const device = { serialNumber: MAC.toUpperCase(), opened: true };
    const found = status({ sequence: 8, artifacts: [receiverArtifact(deviceId, '1.1.0-ota1')] });
    const t = await setup({
      answers: { signed_update_status: status(), signed_update_check: found, hid_status: { id: 1, vendorId: 1, productId: 2, serialNumber: MAC } },
      device, otaStatus,
    });
    assert.equal(t.text('signedUpdateReceiverConnection'), '当前固件版本：1.0.0-ota1');
    assert.equal(t.text('signedUpdateReceiverState'), '已发布最新版本：1.1.0-ota1（应用版本不同） · OTA 序号 12');
    assert.equal(t.el('receiverUpdateDot').hidden, false);
    assert.equal(t.n.named('signed_update_device_check').length, 0, 'the channel named the target');

    const api = t.cards.api;
    const id = await api.beginTransfer({ deviceId, layout: 5, version: '1.1.0-ota1', digest: SHA('b') });
    assert.match(id, /^[0-9a-f]{32}$/);
    assert.equal(api.blocked, true);
    await assert.rejects(api.beginTransfer({ deviceId, layout: 5, version: '1.1.0-ota1', digest: SHA('b') }), { message: TEXT.pendingTransfer });
    await assert.rejects(api.rejectTransfer('0'.repeat(32)), { message: TEXT.transferChanged });
    assert.deepEqual(t.n.named('signed_update_ota_intent')[0][1], {
      action: 'begin', intent: { transactionId: id, deviceId, layout: 5, version: '1.1.0-ota1', digest: SHA('b') },
    });

    assert.equal(await api.completeTransfer({ detail: { transactionId: id, deviceId, layout: 5, digest: SHA('b'), version: '1.1.1-ota1' } }), false, 'another version');
    t.win.dispatchEvent(new t.win.CustomEvent('tovren-receiver-update-complete', {
      detail: { transactionId: id, deviceId, layout: 5, digest: SHA('b'), version: '1.1.0-ota1', previousVersion: '1.0.0-ota1', slot: 'B' },
    }));
    await settle();
    assert.deepEqual(t.n.named('signed_update_ota_intent').map(([, a]) => a.action), ['begin', 'healthy']);
    assert.deepEqual(t.n.named('notify_receiver_update_complete')[0][1], { version: '1.1.0-ota1', slot: 'B' });
    assert.equal(t.text('signedUpdateReceiverState'), '已确认接收器应用版本：1.1.0-ota1（启动健康检查通过）');
    assert.equal(api.blocked, false);
    assert.equal(t.el('receiverUpdateDot').hidden, true);
    const stored = JSON.parse(t.storage.getItem(SCHEDULE_KEY));
    assert.deepEqual(stored.receiverUpdates, {});
    assert.deepEqual(stored.pendingFirmwareUpgrades, { [deviceId]: { fromVersion: '1.0.0-ota1', toVersion: '1.1.0-ota1' } });
    t.close();
  });

  test('a binding mismatch re-checks once; a package published nowhere says so', async () => {
    const answers = [new Error('Device/channel/expiry binding mismatch'), new Error('设备子清单不可用：https://u.example/: HTTP 404')];
    const t = await setup({
      answers: {
        signed_update_status: status(), signed_update_check: status({ sequence: 8 }),
        hid_status: { id: 1, vendorId: 1, productId: 2, serialNumber: MAC },
        signed_update_device_check: () => { throw answers.shift().message; },
      },
      device: { serialNumber: MAC, opened: true }, otaStatus,
    });
    assert.equal(t.n.named('signed_update_check').length, 2);
    assert.equal(t.n.named('signed_update_device_check').length, 2);
    assert.equal(t.text('signedUpdateReceiverState'), TEXT.notPublished);
    assert.equal(t.el('receiverUpdateDot').hidden, true);
    t.close();
  });

  test('USB serial number and firmware address that disagree refuse the receiver', async () => {
    const t = await setup({
      answers: { signed_update_status: status(), signed_update_check: status({ sequence: 8 }), hid_status: { id: 1, vendorId: 1, productId: 2, serialNumber: '020000000001' } },
      device: { serialNumber: '020000000001', opened: true }, otaStatus,
    });
    assert.equal(t.text('signedUpdateReceiverState'), TEXT.macConflict);
    assert.equal(t.n.named('signed_update_device_check').length, 0);
    t.close();
  });

  test('firmware answers the package with its receipt, which a moved release makes stale', async () => {
    const deviceId = await macId(MAC);
    let release = status({ sequence: 8, artifacts: [receiverArtifact(deviceId, '1.1.0-ota1')] });
    const t = await setup({
      answers: {
        signed_update_status: status(), signed_update_check: () => release,
        signed_update_firmware: () => ({ artifact: release.artifacts[0], bytes: [1, 2, 3], catalog: [4] }),
      },
      stored: { consoleLastCheckedAt: NOW - 1000 },
    });
    const api = t.cards.api;
    await assert.rejects(api.firmware({ deviceId, layout: 6 }), { message: TEXT.needLayout });
    const got = await api.firmware({ deviceId, layout: 5 });
    assert.deepEqual([...got.bytes], [1, 2, 3]);
    assert.equal(got.version, '1.1.0-ota1');
    assert.equal(api.assertFirmwareCurrent(got.receipt, got.artifact), true);

    release = status({ sequence: 9, artifacts: [receiverArtifact(deviceId, '1.2.0-ota1', '13', 'f')] });
    await api.preview();
    assert.throws(() => api.assertFirmwareCurrent(got.receipt), { message: TEXT.firmwareStale });

    // The service answering another package than the one found is refused.
    t.n.answers.signed_update_firmware = () => ({ artifact: receiverArtifact(deviceId, '1.2.0-ota1', '13', 'e'), bytes: [], catalog: [] });
    await assert.rejects(api.firmware({ deviceId, layout: 5 }), { message: TEXT.downloadTargetChanged });
    t.close();
  });
});

describe('update cards: receiver dialog, source change, skipped runs', () => {
  const otaStatus = { state: 1, pending: false, trial: false, error: 0, layout: 5, slot: 16, target: 17, version: '1.0.0-ota1', mac: MAC };

  test('the receiver button opens the dialog without its own preview and fills its version line', async () => {
    const deviceId = await macId(MAC);
    const t = await setup({
      answers: {
        signed_update_status: status(), signed_update_check: status({ sequence: 8, artifacts: [receiverArtifact(deviceId, '1.1.0-ota1')] }),
        hid_status: { id: 1, vendorId: 1, productId: 2, serialNumber: MAC },
      },
      device: { serialNumber: MAC, opened: true }, otaStatus, stored: { consoleLastCheckedAt: NOW - 1000 },
    });
    t.el('signedUpdateReceiverInstall').click();
    await until(() => t.text('signedUpdateReceiverState') === TEXT.dialogBusy);

    const dialog = t.win.document.createElement('dialog');
    dialog.id = 'usbOtaDialog';
    t.win.document.body.append(dialog);
    const seen = { preview: [], versions: [] };
    t.win.tovrenReceiverUpdatePanel = {
      operationEpoch: 4,
      open: async ({ preview } = {}) => { seen.preview.push(preview); dialog.setAttribute('open', ''); return true; },
      setVersions: (text, note) => seen.versions.push({ text, note }),
    };
    const checks = t.n.named('signed_update_check').length;
    t.el('signedUpdateReceiverInstall').click();
    await until(() => seen.versions.length === 2);
    assert.deepEqual(seen.preview, [false]);
    assert.equal(dialog.hasAttribute('open'), true);
    assert.equal(t.n.named('signed_update_check').length, checks + 1);
    assert.deepEqual(seen.versions, [
      { note: TEXT.dialogNote, text: TEXT.dialogChecking },
      { note: '', text: '当前固件版本：1.0.0-ota1 · 已发布最新版本：1.1.0-ota1' },
    ]);
    assert.equal(t.text('signedUpdateState'), TEXT.done);
    t.close();
  });

  test('a source change keeps only the interval and the pending notes, and forgets the receiver', async () => {
    const deviceId = await macId(MAC);
    const stored = {
      interval: 'weekly', consoleLastCheckedAt: NOW - 1000, receiverCheckedAt: { [deviceId]: NOW - 1000 },
      consoleUpdate: { version: '0.4.40', currentVersion: '0.4.38' }, receiverUpdates: { [deviceId]: { version: '1.1.0-ota1', sequence: '12' } },
      pendingFirmwareUpgrades: { [deviceId]: { fromVersion: '1.0.0-ota1', toVersion: '1.0.5-ota1' } },
    };
    const t = await setup({
      answers: {
        signed_update_status: status(), signed_update_source: (args) => status({ source: args.source }),
        hid_status: { id: 1, vendorId: 1, productId: 2, serialNumber: MAC },
      },
      device: { serialNumber: MAC, opened: true }, otaStatus, stored,
    });
    assert.equal(t.el('receiverUpdateDot').hidden, false);
    t.el('signedUpdateSource').value = '  https://mirror.example/  ';
    t.el('signedUpdateSourceSave').click();
    await settle();
    assert.deepEqual(t.n.named('signed_update_source')[0][1], { source: 'https://mirror.example/' });
    assert.deepEqual(JSON.parse(t.storage.getItem(SCHEDULE_KEY)), {
      interval: 'weekly', consoleLastCheckedAt: 0, receiverCheckedAt: {}, consoleUpdate: null, receiverUpdates: {},
      pendingFirmwareUpgrades: stored.pendingFirmwareUpgrades,
    });
    assert.equal(t.text('signedUpdateReceiverState'), TEXT.sourceSwitchedReceiver);
    assert.equal(t.text('signedUpdateState'), TEXT.sourceSaved);
    assert.equal(t.el('receiverUpdateDot').hidden, true);
    t.close();
  });

  test('a run skipped while the receiver is busy is repeated once it is idle', async () => {
    const t = await setup({ answers: { signed_update_status: status(), signed_update_check: status({ sequence: 8 }) } });
    // The start-up run already checked; make the console due again and the page busy.
    t.storage.setItem(SCHEDULE_KEY, JSON.stringify({ consoleLastCheckedAt: 0 }));
    t.win.configBusy = true;
    const before = t.n.named('signed_update_check').length;
    await t.cards.api.startupCheck({ delay: 0 });
    assert.equal(t.n.named('signed_update_check').length, before);
    t.win.configBusy = false;
    t.win.dispatchEvent(new t.win.Event('tovren-config-idle'));
    await settle();
    assert.equal(t.n.named('signed_update_check').length, before + 1);
    t.close();
  });

  test('a receiver disconnect forgets its target', async () => {
    const deviceId = await macId(MAC);
    const device = { serialNumber: MAC, opened: true };
    const t = await setup({
      answers: {
        signed_update_status: status(), signed_update_check: status({ sequence: 8, artifacts: [receiverArtifact(deviceId, '1.1.0-ota1')] }),
        hid_status: { id: 1, vendorId: 1, productId: 2, serialNumber: MAC },
      },
      device, otaStatus,
    });
    assert.equal(t.el('receiverUpdateDot').hidden, false);
    t.win.dispatchEvent(new t.win.CustomEvent('tovren-receiver-disconnected', { detail: device }));
    assert.equal(t.text('signedUpdateReceiverState'), TEXT.disconnected);
    assert.equal(t.text('signedUpdateReceiverConnection'), '当前固件版本：尚未连接');
    assert.equal(t.el('receiverUpdateDot').hidden, true);
    t.close();
  });
});

test('progress line: percentage, sizes, and the mirror note only from the second source on', () => {
  const cases = [
    [{ stage: 'downloading', sourceIndex: 1, sourceCount: 2, downloaded: 524288, total: 2097152 }, '正在下载控制台：25%（0.50 / 2.00 MB）…'],
    [{ stage: 'downloading', sourceIndex: 2, sourceCount: 2, downloaded: 2097152, total: 2097152 }, '正在下载控制台（已切换备用源）：100%（2.00 / 2.00 MB）…'],
    [{ stage: 'downloading', sourceIndex: 2, sourceCount: 1, downloaded: 1, total: 3 }, '正在下载控制台：33%（0.00 / 0.00 MB）…'],
    [{ stage: 'downloading', sourceIndex: 1, sourceCount: 1, downloaded: 9, total: 4 }, '正在下载控制台：100%（0.00 / 0.00 MB）…'],
    [{ stage: 'downloading', sourceIndex: 2, sourceCount: 3, downloaded: 5, total: 0 }, '正在下载控制台…'],
    [{ stage: 'verifying', sourceIndex: 0, sourceCount: 0, downloaded: 0, total: 0 }, '正在校验签名与文件完整性…'],
    [{ stage: 'staging' }, '校验通过，正在准备替换并自动重启…'],
    [{ stage: 'other' }, null],
  ];
  for (const [payload, line] of cases) assert.equal(progressLine(payload), line, JSON.stringify(payload));
});

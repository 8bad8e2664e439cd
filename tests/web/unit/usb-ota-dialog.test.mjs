// The receiver USB update dialog in jsdom over the modelled report-42 receiver: one board with a
// normal face and a maintenance face, swapped as the real one re-enumerates after commands 1 and 5.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { JSDOM } from 'jsdom';

import * as plain from '../../../web/src/updates/hid-upload.js';
import * as encrypted from '../../../web/src/updates/hid-upload-encrypted.js';
import { createOtaJournal } from '../../../web/src/updates/ota-journal.js';
import { COMPLETE_EVENT, createUsbOtaDialog, TEXT } from '../../../web/src/updates/usb-ota-dialog.js';
import { appImage, otaReceiver } from './ota-receiver-fake.mjs';
import { createFakeLocks, createFaultyStorage } from './support/fake-locks.mjs';

const MAC = '02a1b2c3d4e5';
const DEV = createHash('sha256').update(Buffer.from(MAC, 'hex')).digest('hex');
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const TX = '0123456789abcdef0123456789abcdef';
const PKG = Uint8Array.from({ length: 1500 }, (_, i) => (i * 5) & 0xff);
const CATALOG = Uint8Array.from({ length: 4096 }, (_, i) => (i * 3) & 0xff);
const NORMAL = { vendorId: 0x054c, productId: 0x0ce6, collections: [{ usagePage: 0xff00, usage: 1 }] };
const MAINTENANCE = { vendorId: 0xcafe, productId: 0x4041, collections: [{ usagePage: 0xff00, usage: 1 }] };

// The package checks have their own tests; here they answer the header of the test package.
const checks = {
  envelopeHeader: () => ({ device_id: DEV, layout: 5, recipient_id: 'aa'.repeat(32) }),
  async inspectEncrypted(pkg, catalog, options) {
    if (options.deviceId && options.deviceId !== DEV) throw new Error('密文包不属于此设备或容量');
    return { device_id: DEV, layout: 5, sequence: '7', sha256: sha(pkg), catalogSha256: sha(catalog) };
  },
};

// A host with one board. `face(kind, over)` makes a device of the board; `hooks` react to commands.
function world({ hooks = {} } = {}) {
  const listeners = new Set();
  const w = { devices: [], inventory: null, sent: [], faces: [] };
  w.face = (kind, over = {}) => {
    const r = otaReceiver({ layout: 5, version: '1.0.0', mac: MAC, ...over, hooks: {
      send: (command, rx) => {
        w.sent.push({ kind, command });
        return hooks[`${kind}:${command}`]?.(rx, w) ?? {};
      },
    } });
    Object.assign(r.device, kind === 'maintenance' ? MAINTENANCE : NORMAL, { opened: false });
    r.device.open = async function open() { this.opened = true; };
    w.faces.push(r);
    return r;
  };
  // The board re-enumerates: the old devices go, `next` comes.
  w.swap = (...next) => {
    const gone = w.devices;
    w.devices = next.map((r) => r.device);
    for (const device of gone) {
      device.opened = false;
      const event = new Event('disconnect');
      event.device = device;
      for (const fn of listeners) fn(event);
    }
  };
  w.hid = {
    async getDevices() { return [...w.devices]; },
    async requestDevice() { return [...w.devices]; },
    addEventListener: (type, fn) => { if (type === 'disconnect') listeners.add(fn); },
  };
  return w;
}

function fakeUpdates({ firmware } = {}) {
  const calls = [];
  const record = (name, answer) => async (...args) => {
    calls.push([name, ...args]);
    return typeof answer === 'function' ? answer(...args) : answer;
  };
  return {
    calls,
    of: (name) => calls.filter((c) => c[0] === name),
    activity: record('activity'),
    beginTransfer: record('beginTransfer', TX),
    rejectTransfer: record('rejectTransfer'),
    completeTransfer: record('completeTransfer'),
    assertFirmwareCurrent: record('assertFirmwareCurrent'),
    firmware: record('firmware', firmware ?? (() => ({
      bytes: Array.from(PKG), catalog: Array.from(CATALOG), version: '1.1.0', receipt: { sequence: 7 },
      artifact: { version: '1.1.0', sha256: sha(PKG), eota: { device_id: DEV, layout: 5, catalog: { sha256: sha(CATALOG) } } },
    }))),
  };
}

function setup({ hooks, updates = fakeUpdates(), desktop = true } = {}) {
  const dom = new JSDOM('<!doctype html><body><main class="dashboard"></main></body>', { url: 'http://127.0.0.1/' });
  const win = dom.window;
  const w = world({ hooks });
  let now = 0;
  const journal = createOtaJournal({ keyPart: 'ab'.repeat(32), storage: createFaultyStorage(), locks: createFakeLocks() });
  const completions = [];
  win.addEventListener(COMPLETE_EVENT, (event) => completions.push(event.detail));
  win.tovrenOnlineUpdates = updates;
  const dialog = createUsbOtaDialog({
    window: win, hid: () => w.hid, journal, checks, desktop,
    loadPlain: async () => plain, loadEncrypted: async () => encrypted,
    sleep: async (ms) => { now += ms; }, clock: () => (now += 1),
    timers: { setInterval: () => 0, clearInterval: () => {} },
  });
  return { win, w, dialog, journal, updates, completions };
}

// The board after its restart into the new slot: first on trial, then confirmed.
const restartedFace = (w) => {
  const r = w.face('normal', { state: 1, slot: 17, version: '1.1.0' });
  r.queued.push({ trial: 1 });
  return r;
};
const file = (name, bytes) => ({ name, size: bytes.length, arrayBuffer: async () => bytes.slice().buffer });
const ROLLBACK = '此密文刚才试运行已回滚，当前窗口不再重复安装同一密文。若是试运行期间误断电导致，请重启控制台后再试；若通电正常仍回滚，请等待新版本。';
const commands = (w, kind, command) => w.sent.filter((c) => c.kind === kind && c.command === command).length;

describe('receiver USB update dialog', () => {
  test('an online encrypted update runs to a confirmed slot and completes once, however often it is read', async () => {
    let after;
    const t = setup({ hooks: {
      'normal:1': (rx, w) => { w.swap(w.face('maintenance', { state: 2 })); return { apply: false }; },
      'maintenance:5': (rx, w) => { after = restartedFace(w); w.swap(after); return { apply: false }; },
    } });
    const board = t.w.face('normal', { state: 1 });
    t.w.devices = [board.device];

    assert.equal((await t.dialog.connect()).ok, true);
    assert.equal(t.dialog.state().deviceId, DEV);
    assert.equal((await t.dialog.downloadOnline()).ok, true);
    const done = await t.dialog.start();
    assert.equal(done.ok, true, done.message);
    assert.equal(done.message, TEXT.completed('1.1.0', 'B'));

    // Each command went out once: enter, open, catalog, ciphertext, commit, restart.
    assert.equal(commands(t.w, 'normal', 1), 1);
    assert.equal(commands(t.w, 'maintenance', 32), 1);
    assert.equal(commands(t.w, 'maintenance', 33), 79);
    assert.equal(commands(t.w, 'maintenance', 34), Math.ceil(PKG.length / 52));
    assert.equal(commands(t.w, 'maintenance', 35), 1);
    assert.equal(commands(t.w, 'maintenance', 5), 1);
    assert.deepEqual(t.updates.of('beginTransfer').map((c) => c[1]),
      [{ deviceId: DEV, layout: 5, digest: sha(PKG), version: '1.1.0' }]);
    // The online package is asserted current when downloaded and again under the journal lock.
    assert.deepEqual(t.updates.of('assertFirmwareCurrent').map((c) => c[1]), [{ sequence: 7 }, { sequence: 7 }]);
    assert.equal(t.journal.getPending(DEV), null);

    // Reading the updated receiver again, twice, completes nothing more.
    for (let i = 0; i < 2; i += 1) {
      const read = await t.dialog.connect(after.device);
      assert.equal(read.ok, true, read.message);
    }
    const expected = { version: '1.1.0', previousVersion: '1.0.0', deviceId: DEV, transactionId: TX, layout: 5,
      digest: sha(PKG), online: true, slot: 'B' };
    assert.deepEqual(t.updates.of('completeTransfer').map((c) => c[1]), [expected]);
    assert.deepEqual(t.completions, [expected]);
    assert.deepEqual(t.dialog.state().package, null);
    assert.equal(t.win.tovrenReceiverUpdateState.blocked, false);
    // Working around every operation, never left uncertain.
    assert.deepEqual(t.updates.of('activity').at(-1), ['activity', false, false]);
  });

  test('a restarted receiver that was not seen healthy blocks, and reconnecting it completes the attempt once', async () => {
    let after;
    const t = setup({ hooks: {
      // The restart leaves no receiver behind for the health watch.
      'maintenance:5': (rx, w) => { w.swap(); return { apply: false }; },
    } });
    const endpoint = t.w.face('maintenance', { state: 2 });
    t.w.devices = [endpoint.device];
    await t.dialog.connect();
    await t.dialog.downloadOnline();
    const lost = await t.dialog.start();
    assert.equal(lost.ok, false);
    assert.equal(lost.message, `${TEXT.blockedPrefix}未观察到目标槽位健康确认；不重发提交或重启，请保留现场`);
    assert.equal(t.journal.getPending(DEV).phase, 'VERIFYING');
    assert.equal(t.win.tovrenReceiverUpdateState.blocked, true);
    assert.equal((await t.dialog.start()).message, `${TEXT.blockedPrefix}${TEXT.pendingAttempt}`);

    after = t.w.face('normal', { state: 1, slot: 17, version: '1.1.0' });
    t.w.devices = [after.device];
    for (let i = 0; i < 2; i += 1) assert.equal((await t.dialog.connect()).ok, true);
    assert.equal(t.updates.of('completeTransfer').length, 1);
    assert.equal(t.completions.length, 1);
    assert.equal(t.journal.getPending(DEV), null);
    assert.equal(t.win.tovrenReceiverUpdateState.blocked, false);
    assert.equal(commands(t.w, 'maintenance', 5), 1);
  });

  test('a package the receiver refused in state 6 is refused again by the page, with no command sent', async () => {
    const refusal = '接收器拒绝密文升级：密文分块认证失败（错误码 -7）';
    const t = setup({ hooks: {
      'maintenance:33': (rx) => { Object.assign(rx.status, { state: 6, error: 0xfffffff9 }); return { apply: false }; },
    } });
    const endpoint = t.w.face('maintenance', { state: 2 });
    t.w.devices = [endpoint.device];
    await t.dialog.connect();
    const chosen = await t.dialog.choosePackage({ firmware: file('r.eota', PKG), catalog: file('candidate-catalog.bin', CATALOG) });
    assert.equal(chosen.message, TEXT.encryptedChecked('7', PKG.length));

    const first = await t.dialog.start();
    assert.equal(first.message, `${refusal}${TEXT.refusedTail}`);
    assert.equal(t.win.tovrenReceiverUpdateState.blocked, false);
    assert.equal(t.journal.getPending(DEV), null);
    const sent = t.w.sent.length;

    const replay = `此密文上次已被接收器拒收，禁止重放同一密文。${refusal}。请核对发布包或等待新版本。`;
    assert.equal((await t.dialog.start()).message, replay);
    // Read again: the receiver still reports its refusal, and the page still keeps the package back.
    assert.equal((await t.dialog.connect()).ok, true);
    assert.equal(t.dialog.state().status.state, 6);
    assert.equal((await t.dialog.start()).message, replay);
    assert.equal(t.w.sent.length, sent);
    // A local package opens no native intent.
    assert.equal(t.updates.of('beginTransfer').length, 0);
  });

  const waits = [
    ['a second endpoint beside the first', (w) => { w.swap(w.face('maintenance'), w.face('maintenance')); },
      TEXT.severalEndpoints],
    ['the endpoint while another receiver is still listed', (w) => {
      w.swap(w.face('maintenance'));
      w.inventory = [MAINTENANCE, NORMAL];
    }, TEXT.severalOrOld],
  ];
  for (const [name, appear, text] of waits) {
    test(`waiting for the update endpoint stops on ${name}`, async () => {
      const t = setup({ hooks: { 'normal:1': (rx, w) => { appear(w); return { apply: false }; } } });
      t.w.hid.getReceiverInventory = async () => t.w.inventory ?? t.w.devices;
      const board = t.w.face('normal', { state: 1 });
      t.w.devices = [board.device];
      await t.dialog.connect();
      await t.dialog.downloadOnline();
      const out = await t.dialog.start();
      assert.equal(out.message, `${TEXT.blockedPrefix}${text}`);
      assert.equal(commands(t.w, 'normal', 1), 1);
      assert.equal(t.w.sent.length, 1);
      assert.equal(t.journal.getPending(DEV).phase, 'ENTER_ARMED');
    });
  }

  test('a failure after the commit was sent leaves the dialog blocked and nothing is sent again', async () => {
    const t = setup({ hooks: { 'maintenance:35': () => ({ throws: new Error('USB 传输错误') }) } });
    const endpoint = t.w.face('maintenance', { state: 2 });
    t.w.devices = [endpoint.device];
    await t.dialog.connect();
    await t.dialog.downloadOnline();
    const out = await t.dialog.start();
    assert.equal(out.ok, false);
    assert.ok(out.message.startsWith(TEXT.blockedPrefix), out.message);
    assert.match(out.message, /USB 传输错误/);
    assert.equal(t.journal.getPending(DEV).phase, 'COMMIT_ARMED');
    assert.equal(t.win.document.getElementById('usbOtaConnect').textContent, TEXT.reconnect);
    assert.equal(t.win.document.getElementById('usbOtaStart').disabled, true);
    const sent = t.w.sent.length;

    for (const action of ['start', 'automatic', 'enterUpdateMode', 'exitUpdateMode']) {
      const refused = await t.dialog[action]();
      assert.equal(refused.ok, false, action);
      assert.ok(refused.message.startsWith(TEXT.blockedPrefix), `${action}: ${refused.message}`);
    }
    // Reading is allowed and does not decide: the receiver shows the transfer, not a boot.
    const read = await t.dialog.connect();
    assert.equal(read.message, TEXT.stillLocked);
    assert.equal(t.win.tovrenReceiverUpdateState.blocked, true);
    assert.equal(t.w.sent.length, sent);
    assert.equal(t.updates.of('rejectTransfer').length, 0);
    assert.equal(t.updates.of('completeTransfer').length, 0);
    // Unplugged while blocked: the page says what is still open.
    t.w.swap();
    assert.equal(t.dialog.message(), TEXT.disconnectedBlocked);
  });

  test('a plain image: update mode, upload and commit, the restart by the exit button, then the boot confirmed', async () => {
    const image = appImage({ version: '1.2.0-ota1' });
    let endpoint;
    let after;
    const base = { layout: 1, version: '1.0.0-ota1' };
    const t = setup({ hooks: {
      'normal:1': (rx, w) => { endpoint = w.face('maintenance', { ...base, state: 2 }); w.swap(endpoint); return { apply: false }; },
      'maintenance:5': (rx, w) => {
        after = w.face('normal', { ...base, state: 1, slot: 17, version: '1.2.0-ota1' });
        after.queued.push({ trial: 1 });
        w.swap(after);
        return { apply: false };
      },
    } });
    const board = t.w.face('normal', { ...base, state: 1 });
    t.w.devices = [board.device];
    await t.dialog.connect();
    assert.equal((await t.dialog.enterUpdateMode()).message, TEXT.enterPlain);
    assert.equal(t.journal.getPending(DEV).phase, 'ENTER_ARMED');
    assert.equal((await t.dialog.connect()).message, TEXT.enterConfirmed);
    assert.equal(t.journal.getPending(DEV), null);

    assert.equal((await t.dialog.choosePackage({ firmware: file('app.bin', image) })).message,
      TEXT.plainChecked('1.2.0-ota1', image.length));
    assert.equal((await t.dialog.start()).message, TEXT.plainCommitted);
    assert.deepEqual(Buffer.from(endpoint.image()), Buffer.from(image));
    assert.equal(t.journal.getPending(DEV).phase, 'COMMITTED');
    assert.equal((await t.dialog.exitUpdateMode()).message, TEXT.restarting);
    assert.equal(t.journal.getPending(DEV).phase, 'RESTART_ARMED');

    const done = await t.dialog.connect();
    assert.equal(done.message, TEXT.completed('1.2.0-ota1', 'B'));
    assert.equal(t.journal.getPending(DEV), null);
    assert.deepEqual(t.completions.map((d) => [d.version, d.slot, d.online, d.digest]),
      [['1.2.0-ota1', 'B', false, sha(image)]]);
    // A local image opens no native intent, so there is none to complete.
    assert.equal(t.updates.of('completeTransfer').length, 0);
    assert.deepEqual([commands(t.w, 'normal', 1), commands(t.w, 'maintenance', 6), commands(t.w, 'maintenance', 5)],
      [1, 1, 1]);
  });

  test('a receiver without an address is identified in update mode, confirmed once, then updated', async () => {
    const t = setup({ hooks: {
      'normal:1': (rx, w) => { w.swap(w.face('maintenance', { state: 2 })); return { apply: false }; },
      'maintenance:5': (rx, w) => { w.swap(restartedFace(w)); return { apply: false }; },
    } });
    const board = t.w.face('normal', { state: 1, mac: null });
    t.w.devices = [board.device];
    await t.dialog.connect();
    assert.equal(t.dialog.state().deviceId, null);
    assert.equal((await t.dialog.enterUpdateMode()).message, `${TEXT.confirmHead}${MAC} · 1.0.0 · A${TEXT.confirmTail}`);
    // Nothing starts until the identity is confirmed.
    assert.equal((await t.dialog.start()).message, TEXT.pendingAttempt);
    assert.equal((await t.dialog.confirmIdentity()).message, TEXT.identityConfirmed);
    assert.equal(t.journal.getPending(null), null);
    assert.equal(t.journal.getConfirmation(DEV).candidateId, DEV);
    assert.equal((await t.dialog.downloadOnline()).ok, true);

    const done = await t.dialog.start();
    assert.equal(done.message, TEXT.completed('1.1.0', 'B'));
    // The confirmation was spent by the transfer it allowed.
    assert.equal(t.journal.getConfirmation(DEV), null);
    assert.equal(commands(t.w, 'normal', 1), 1);
    assert.equal(t.updates.of('completeTransfer').length, 1);
  });

  test('a target that booted on trial and went back is a rollback, and the same package is not offered again', async () => {
    const t = setup({ hooks: {
      'maintenance:5': (rx, w) => {
        const back = w.face('normal', { state: 1 });
        back.queued.push({ slot: 17, target: 16, version: '1.1.0', trial: 1 });
        w.swap(back);
        return { apply: false };
      },
    } });
    t.w.devices = [t.w.face('maintenance', { state: 2 }).device];
    await t.dialog.connect();
    await t.dialog.downloadOnline();
    const watched = await t.dialog.start();
    assert.match(watched.message, /目标槽位或版本不匹配，升级未确认。.*可能已回退。$/);
    assert.equal(t.journal.getPending(DEV).targetTrialObserved, true);

    const read = await t.dialog.connect();
    assert.equal(read.message, ROLLBACK);
    assert.equal(t.journal.getPending(DEV), null);
    assert.deepEqual(t.updates.of('rejectTransfer').map((c) => c[1]), [TX]);
    assert.equal(t.updates.of('completeTransfer').length, 0);

    await t.dialog.downloadOnline();
    const sent = t.w.sent.length;
    assert.equal((await t.dialog.start()).message, ROLLBACK);
    assert.equal(t.w.sent.length, sent);
  });

  test('the automatic update runs its steps on the selected receiver, and refuses what it cannot do', async () => {
    const hooks = {
      'normal:1': (rx, w) => { w.swap(w.face('maintenance', { state: 2 })); return { apply: false }; },
      'maintenance:5': (rx, w) => { w.swap(restartedFace(w)); return { apply: false }; },
    };
    const t = setup({ hooks });
    const board = t.w.face('normal', { state: 1 });
    t.w.devices = [board.device];
    t.win.selectedDevice = board.device;
    const done = await t.dialog.automatic();
    assert.equal(done.message, TEXT.completed('1.1.0', 'B'));
    const text = (id) => t.win.document.getElementById(id).textContent;
    assert.equal(text('usbOtaStep'), TEXT.restartStep);
    assert.match(text('usbOtaElapsed'), /^已耗时 \d+ 秒$/);
    assert.equal(t.updates.of('completeTransfer').length, 1);

    // No update object; an address-less receiver in a plain browser without a typed MAC.
    const bare = setup({ hooks, updates: null });
    bare.w.devices = [bare.w.face('normal', { state: 1 }).device];
    assert.equal((await bare.dialog.automatic()).message, TEXT.noUpdates);
    const browser = setup({ hooks, desktop: false });
    browser.w.devices = [browser.w.face('normal', { state: 1, mac: null }).device];
    assert.equal((await browser.dialog.automatic()).message, TEXT.needsMac);
    assert.deepEqual([bare.w.sent.length, browser.w.sent.length], [0, 0]);
  });

  test('a changed update binding drops the downloaded package; an unplugged receiver is told apart', async () => {
    const t = setup();
    const board = t.w.face('normal', { state: 1 });
    t.w.devices = [board.device];
    await t.dialog.connect();
    await t.dialog.downloadOnline();
    assert.equal(t.dialog.state().package.online, true);
    t.win.dispatchEvent(new t.win.CustomEvent('tovren-ota-binding-invalidated'));
    assert.equal(t.dialog.message(), TEXT.bindingInvalidated);
    assert.equal(t.dialog.state().package, null);
    assert.equal((await t.dialog.start()).message, TEXT.noPackage);
    t.w.swap();
    assert.equal(t.dialog.message(), TEXT.disconnected);
    assert.equal(t.w.sent.length, 0);
  });

  test('a failure before any command was sent withdraws the intent and leaves nothing open', async () => {
    // An endpoint whose flash size is not its layout's: the upload stops at its first read.
    const t = setup();
    t.w.devices = [t.w.face('maintenance', { state: 2, flash: 16777216 }).device];
    await t.dialog.connect();
    await t.dialog.downloadOnline();
    const out = await t.dialog.start();
    assert.equal(out.message, '目标设备不是已就绪的密文维护端点');
    assert.deepEqual(t.updates.of('rejectTransfer').map((c) => c[1]), [TX]);
    assert.equal(t.journal.getPending(DEV), null);
    assert.equal(t.win.tovrenReceiverUpdateState.blocked, false);
    assert.equal(t.w.sent.length, 0);
    // Nothing was marked attempted: the same package may be started again.
    assert.equal((await t.dialog.start()).message, '目标设备不是已就绪的密文维护端点');
  });

  test('opening waits for the configuration work, and lets the update card preview unless it drives that itself', async () => {
    const updates = { ...fakeUpdates(), previews: 0 };
    updates.preview = async () => { updates.previews += 1; };
    const t = setup({ updates });
    const dialog = t.win.document.getElementById('usbOtaDialog');
    t.win.tovrenHidQueue = { whenFree: async () => false };
    assert.equal(await t.win.tovrenReceiverUpdatePanel.open(), false);
    assert.equal(t.dialog.message(), TEXT.busyOpen);
    assert.equal(dialog.hasAttribute('open'), false);

    t.win.tovrenHidQueue = { whenFree: async () => true };
    assert.equal(await t.win.tovrenReceiverUpdatePanel.open(), true);
    assert.equal(dialog.hasAttribute('open'), true);
    await t.dialog.close();
    await t.win.tovrenReceiverUpdatePanel.withPreview(() => t.win.tovrenReceiverUpdatePanel.open());
    assert.equal(updates.previews, 1);
  });
});

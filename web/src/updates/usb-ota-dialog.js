// The receiver USB update dialog (`usbOtaDialog`): connects the receiver, reads its identity and
// layout, puts it into update mode, takes a package (a local file or the update service's
// download), uploads it over report 42, restarts the receiver and confirms the new slot.
//
// Every attempt is written to the pages' receiver journal before its first command, and a signed
// online package also opens a native intent, so that a lost connection or a reload never leads to
// a command being sent twice: once a command's sending has started, an unconfirmed outcome leaves
// the dialog blocked and only status reads follow until one of them decides.
//
// The report-42 modules are the setup script's own (tests hand in theirs). The update object
// (`tovrenOnlineUpdates`, from the update cards in the desktop host or the browser update client)
// is looked up at each use.
import { deviceIdentity, MAX_EOTA, sha256 } from './encrypted-package.js';
import { redactForDisplay } from './display-redaction.js';
import {
  CATALOG_BYTES, checkLayout, classifyPendingTransfer, createReplayGuards, isEncryptedLayout,
  isMaintenanceDevice, MAINTENANCE_PRODUCT, MAINTENANCE_VENDOR, PLAIN_LIMIT, sameEndpoint, showsTargetTrial,
  STAGE_B_LAYOUTS, startingState, VENDOR_USAGE_PAGE,
} from './usb-ota-rules.js';
import { TEXT } from './usb-ota-texts.js';
import * as plainModule from './hid-upload.js';
import * as encryptedModule from './hid-upload-encrypted.js';
import { setData, setProp, setText as writeText } from '../kit/dom-writes.js';

const { fail, slotLetter } = plainModule;

export { TEXT };
export const UI_STATE_EVENT = 'tovren-ota-ui-state';
export const BINDING_INVALIDATED_EVENT = 'tovren-ota-binding-invalidated';
export const COMPLETE_EVENT = 'tovren-receiver-update-complete';

export const DEVICE_FILTERS = Object.freeze([
  { vendorId: MAINTENANCE_VENDOR, usagePage: VENDOR_USAGE_PAGE, usage: 1 },
  { vendorId: 0x054c, usagePage: VENDOR_USAGE_PAGE, usage: 1 },
  { vendorId: 0x057e, usagePage: VENDOR_USAGE_PAGE, usage: 2 },
]);
const ENDPOINT_FILTER = Object.freeze({
  vendorId: MAINTENANCE_VENDOR, productId: MAINTENANCE_PRODUCT, usagePage: VENDOR_USAGE_PAGE, usage: 1,
});
const ENDPOINT_WAIT_MS = 40000;
const ENDPOINT_POLL_MS = 250;
const AUTHORISE_AFTER_MS = 3000;
const OPEN_WAIT_MS = 2500;
const OPEN_POLLS = 100;
const OPEN_POLL_MS = 25;
const ELAPSED_MS = 500;
const CALL_MS = 4000;
const BUSY_NAME = 'usb-ota';

const messageOf = (error) => redactForDisplay(error?.message ?? String(error));
const isReceiver = (device) => DEVICE_FILTERS.some((f) => f.vendorId === device?.vendorId &&
  (device.collections ?? []).some((c) => (c.usagePage ?? VENDOR_USAGE_PAGE) === f.usagePage && c.usage === f.usage));
const ready = (s) => (s.state === 1 || s.state === 2) && !s.trial && !s.pending && !s.error;

// The dialog's markup, made once when the page does not carry it.
function buildMarkup(doc) {
  const dialog = doc.createElement('dialog');
  dialog.id = 'usbOtaDialog';
  dialog.className = 'usb-ota-dialog';
  dialog.setAttribute('aria-labelledby', 'usbOtaTitle');
  dialog.innerHTML = `
    <h2 id="usbOtaTitle"></h2>
    <p id="usbOtaVersions" class="note"></p>
    <p id="usbOtaVersionNote" class="note"></p>
    <div id="usbOtaNotes" class="release-notes"></div>
    <p id="usbOtaStatus" class="note" role="status"></p>
    <p id="usbOtaDeviceId" class="note"></p>
    <div class="settings-row">
      <button type="button" id="usbOtaAuto"></button>
      <button type="button" id="usbOtaConnect"></button>
      <button type="button" id="usbOtaClose"></button>
    </div>
    <p id="usbOtaStep" class="note"></p>
    <p id="usbOtaElapsed" class="note"></p>
    <progress id="usbOtaProgress" max="100" value="0" hidden></progress>
    <p id="usbOtaProgressText" class="note"></p>
    <p id="usbOtaMessage" class="note" role="alert" data-error="false"></p>
    <div class="settings-row" id="usbOtaConfirmRow" hidden>
      <button type="button" id="usbOtaConfirm"></button>
    </div>
    <button type="button" id="usbOtaAuthorize" hidden></button>
    <details id="usbOtaAdvanced">
      <summary id="usbOtaAdvancedTitle"></summary>
      <div class="settings-row">
        <label><span id="usbOtaMacLabel"></span> <input type="text" id="usbOtaMac" maxlength="17" autocomplete="off"></label>
      </div>
      <div class="settings-row">
        <label><span id="usbOtaFirmwareLabel"></span> <input type="file" id="usbOtaFirmwareFile" accept=".eota,.bin"></label>
        <label><span id="usbOtaCatalogLabel"></span> <input type="file" id="usbOtaCatalogFile" accept=".bin"></label>
        <label><span id="usbOtaProfileLabel"></span> <input type="file" id="usbOtaProfileFile" accept=".json"></label>
      </div>
      <div class="settings-row">
        <button type="button" id="usbOtaOnline"></button>
        <button type="button" id="usbOtaEnter"></button>
        <button type="button" id="usbOtaStart"></button>
        <button type="button" id="usbOtaExit"></button>
      </div>
    </details>`;
  const labels = {
    usbOtaTitle: TEXT.title, usbOtaAuto: TEXT.automatic, usbOtaConnect: TEXT.connect, usbOtaClose: TEXT.close,
    usbOtaConfirm: TEXT.confirm, usbOtaAuthorize: TEXT.authorise, usbOtaAdvancedTitle: TEXT.advanced,
    usbOtaMacLabel: TEXT.macLabel, usbOtaFirmwareLabel: TEXT.firmwareFile, usbOtaCatalogLabel: TEXT.catalogFile,
    usbOtaProfileLabel: TEXT.profileFile, usbOtaOnline: TEXT.online, usbOtaEnter: TEXT.enter, usbOtaStart: TEXT.start,
    usbOtaExit: TEXT.exit,
  };
  for (const [id, text] of Object.entries(labels)) dialog.querySelector(`#${id}`).textContent = text;
  (doc.body ?? doc.documentElement).appendChild(dialog);
  return dialog;
}

// Options: window; hid() (the page's navigator.hid); journal (the pages' receiver journal);
// checks (the package checks); updates() (the update object or null); desktop (the desktop host);
// loadPlain(), loadEncrypted() (the report-42 modules); sleep, clock (monotonic ms), timers.
export function createUsbOtaDialog({
  window: win = globalThis, hid = () => win.navigator?.hid, journal, checks,
  updates = () => win.tovrenOnlineUpdates ?? null, desktop = false,
  loadPlain = async () => plainModule, loadEncrypted = async () => encryptedModule,
  sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms)), clock = () => performance.now(),
  timers = globalThis,
} = {}) {
  const doc = win.document;
  const dialog = doc.getElementById('usbOtaDialog') ?? buildMarkup(doc);
  const $ = (id) => doc.getElementById(id);
  const guards = createReplayGuards();
  const Event = win.CustomEvent ?? globalThis.CustomEvent;

  const s = {
    open: false, working: false, blocked: false, epoch: 0, externalPreview: 0,
    device: null, status: null, address: null, deviceId: null,
    pkg: null, attempt: null, identity: null, candidate: null,
    waiting: false, dropped: false, stopped: false, completed: new Set(), pendingFor: null,
  };
  let modules = null;
  const load = async () => {
    if (!modules) {
      const [plain, encrypted] = await Promise.all([loadPlain(), loadEncrypted()]);
      modules = { plain, encrypted };
    }
    return modules;
  };

  // ---- view ----

  // Unchanged values are left alone: the upload reports its progress for every packet.
  const setText = (id, text) => writeText($(id), text);
  const say = (text, error = false) => {
    setText('usbOtaMessage', text);
    setData($('usbOtaMessage'), 'error', error ? 'true' : 'false');
  };
  const step = (text) => setText('usbOtaStep', text);
  const pendingRecord = () => {
    if (s.attempt) return s.attempt.record;
    if (!s.deviceId) return null;
    try {
      return journal.getPending(s.deviceId);
    } catch {
      return null;
    }
  };
  const hasPending = () => Boolean(pendingRecord());

  function publish() {
    const busy = s.working;
    const locked = s.blocked;
    const status = s.status;
    const set = (id, enabled) => setProp($(id), 'disabled', !enabled);
    set('usbOtaConnect', !busy);
    setText('usbOtaConnect', locked ? TEXT.reconnect : TEXT.connect);
    set('usbOtaAuto', !busy && !locked);
    set('usbOtaEnter', !busy && !locked && Boolean(status) && status.state === 1);
    set('usbOtaStart', !busy && !locked && Boolean(s.pkg));
    set('usbOtaExit', !busy && !locked && Boolean(status) && status.state !== 1);
    set('usbOtaOnline', !busy && !locked);
    set('usbOtaConfirm', !busy && !locked && Boolean(s.candidate));
    for (const id of ['usbOtaFirmwareFile', 'usbOtaCatalogFile', 'usbOtaProfileFile', 'usbOtaMac']) set(id, !busy && !locked);
    const confirmRow = $('usbOtaConfirmRow');
    if (confirmRow) confirmRow.hidden = !s.candidate;
    win.dispatchEvent?.(new Event(UI_STATE_EVENT, { detail: { working: busy, blocked: locked, open: s.open } }));
  }

  const showStatus = (status, expected) => {
    if (!modules) return;
    setText('usbOtaStatus', modules.plain.describeStatus(status, expected));
  };
  const expectedOf = (record) => (record ? {
    slot: record.targetSlot, version: record.targetVersion, previousSlot: record.previousSlot,
    previousVersion: record.previousVersion,
  } : undefined);

  // ---- the frame of every operation ----

  async function run(work) {
    if (s.working) {
      say(TEXT.operationRunning, true);
      return { ok: false, message: TEXT.operationRunning };
    }
    // Taken before the first wait, so that a second click meanwhile finds the dialog working.
    s.working = true;
    const u = updates();
    try {
      await u?.activity?.(true, false);
    } catch (error) {
      s.working = false;
      const message = messageOf(error);
      say(message, true);
      publish();
      return { ok: false, message };
    }
    s.dropped = false;
    s.stopped = false;
    s.epoch += 1;
    // The page's configuration work holds off while the dialog talks to the receiver.
    win.busy?.force?.(BUSY_NAME, true);
    publish();
    try {
      const message = await work();
      if (typeof message === 'string') say(message);
      return { ok: true, message };
    } catch (error) {
      const prefix = s.blocked ? TEXT.blockedPrefix : s.dropped ? TEXT.droppedPrefix : '';
      const message = `${prefix}${messageOf(error)}`;
      say(message, true);
      return { ok: false, message };
    } finally {
      s.working = false;
      s.waiting = false;
      win.busy?.force?.(BUSY_NAME, false);
      try {
        await u?.activity?.(false, s.blocked && !hasPending());
      } catch (error) {
        say(messageOf(error), true);
      }
      publish();
    }
  }

  // ---- device access ----

  async function openDevice(device) {
    const { plain } = await load();
    if (!device.opened) await plain.callDevice(device, 'open', [], CALL_MS);
    return device;
  }

  async function identityOf(device, status) {
    const { plain } = await load();
    const usb = plain.serialAddress(device);
    if (usb && status.mac && usb !== status.mac) fail('USB 序列号与固件状态 MAC 冲突，升级未确认');
    const address = usb ?? status.mac ?? null;
    return { address, deviceId: address ? await deviceIdentity(address) : null };
  }

  async function send(device, command, onSend) {
    const { plain } = await load();
    await plain.callDevice(device, 'sendFeatureReport', [plain.REPORT, plain.packet(command)], CALL_MS, onSend);
  }

  async function closeDevice(device) {
    if (!device) return;
    try {
      const { plain } = await load();
      await plain.callDevice(device, 'close', [], CALL_MS);
    } catch {
      // A device that is already gone needs no closing.
    }
  }

  async function present() {
    const list = await hid()?.getDevices?.();
    return Array.isArray(list) ? list : [];
  }

  // Waits for the one maintenance endpoint of the receiver (`expectedId`, or any receiver that
  // shows an address when null) to report update mode in `layout`.
  async function waitForEndpoint({ expectedId, layout, previous }) {
    const { plain } = await load();
    s.waiting = true;
    const started = clock();
    const deadline = started + ENDPOINT_WAIT_MS;
    let asked = false;
    try {
      while (clock() <= deadline && !s.stopped) {
        const endpoints = (await present()).filter(isMaintenanceDevice);
        if (endpoints.length > 1) fail(TEXT.severalEndpoints);
        if (endpoints.length === 1) {
          const inventory = typeof hid()?.getReceiverInventory === 'function'
            ? await hid().getReceiverInventory().catch(() => null) : null;
          if (Array.isArray(inventory) && (inventory.filter(isMaintenanceDevice).length > 1 ||
              inventory.some((entry) => !isMaintenanceDevice(entry)))) {
            fail(TEXT.severalOrOld);
          }
          const device = endpoints[0];
          let status = null;
          try {
            await openDevice(device);
            status = await plain.readStatus(device, CALL_MS);
          } catch {
            status = null; // still enumerating; ask again on the next round
          }
          if (status) {
            const { address, deviceId } = await identityOf(device, status);
            if (!deviceId || (expectedId && deviceId !== expectedId)) fail(TEXT.endpointIdentity);
            if (status.layout === layout && status.state === 2 && !status.pending && !status.trial && !status.error &&
                (!previous || startingState(previous, status))) {
              return { device, status, address, deviceId };
            }
          }
        } else if (!desktop && !asked && clock() - started >= AUTHORISE_AFTER_MS) {
          asked = true;
          const button = $('usbOtaAuthorize');
          if (button) button.hidden = false;
          say(TEXT.authoriseNote);
        }
        await sleep(ENDPOINT_POLL_MS);
      }
      return fail(TEXT.endpointTimeout);
    } finally {
      s.waiting = false;
      const button = $('usbOtaAuthorize');
      if (button) button.hidden = true;
    }
  }

  function adopt(device, status, identity) {
    s.device = device;
    s.status = status;
    s.address = identity.address;
    s.deviceId = identity.deviceId;
    setText('usbOtaDeviceId', identity.deviceId && isEncryptedLayout(status.layout) ? TEXT.deviceIdLine(identity.deviceId) : '');
  }

  // ---- connect and read ----

  async function chooseDevice() {
    const list = await hid()?.requestDevice?.({ filters: DEVICE_FILTERS.map((f) => ({ ...f })) });
    return Array.isArray(list) && list.length > 0 ? list[0] : null;
  }

  async function selectedReceiver() {
    if (win.selectedDevice) return win.selectedDevice;
    return (await present()).find(isReceiver) ?? chooseDevice();
  }

  async function connectTo(device) {
    const { plain } = await load();
    await openDevice(device);
    const known = s.pendingFor;
    const watch = (record, seen) => plain.observeBoot(device, {
      sleep, clock,
      onStatus: (st) => {
        if (showsTargetTrial(record, st)) seen.trial = true;
        showStatus(st, expectedOf(record));
      },
    });
    const first = await watch(known ? journal.getPending(known) : null, {});
    checkLayout(first.layout);
    const identity = await identityOf(device, first);
    if (known && identity.deviceId !== known) fail(TEXT.notProven);
    adopt(device, first, identity);
    if (!identity.deviceId) return offerAnonymousConfirmation();
    const record = journal.getPending(identity.deviceId);
    if (!record) {
      s.blocked = false;
      s.pendingFor = null;
      s.attempt = null;
      return undefined;
    }
    // A pending attempt is decided on a read made for it, never on a status seen before.
    s.pendingFor = identity.deviceId;
    const seen = {};
    let status;
    try {
      status = await watch(record, seen);
      const again = await identityOf(device, status);
      if (again.deviceId !== identity.deviceId) fail(TEXT.notProven);
    } catch (error) {
      // The read that was to decide the attempt did not: it stays locked.
      s.blocked = true;
      throw error;
    }
    s.status = status;
    return reviewPending(record, status, seen.trial === true);
  }

  async function offerAnonymousConfirmation() {
    const record = journal.getPending(null);
    if (record?.phase === 'AWAIT_IDENTITY_CONFIRM' && s.candidate) return askConfirmation(s.candidate);
    return undefined;
  }

  // A pending attempt of this receiver, decided from a fresh read.
  async function reviewPending(record, status, trialSeen) {
    const deviceId = s.deviceId;
    if (record.kind === 'enter' && status.state === 2 && startingState(record, status) && !status.pending &&
        !status.trial && !status.error) {
      await journal.withLock(deviceId, async (tx) => tx.finish(record.transactionId, 'uncommitted'));
      s.blocked = false;
      s.pendingFor = null;
      s.attempt = null;
      return TEXT.enterConfirmed;
    }
    if (trialSeen && record.commitPossible && !record.targetTrialObserved) {
      // Kept in the record, so that a later read still knows the target booted on trial.
      await journal.withLock(deviceId, async (tx) => {
        if (tx.pending?.transactionId === record.transactionId && !tx.pending.targetTrialObserved) tx.observedTrial();
      });
    }
    const outcome = classifyPendingTransfer(record, status, deviceId, { trialObserved: trialSeen || s.attempt?.trialSeen });
    if (outcome === 'locked') {
      s.blocked = true;
      return TEXT.stillLocked;
    }
    // The read status's address gave this record's device id.
    if (outcome === 'healthy') return complete(record, { ...status, identityVerified: true });
    const key = record.digest ? guards.keyOf(deviceId, record.digest) : null;
    await journal.withLock(deviceId, async (tx) => {
      const held = tx.pending;
      if (!held || held.transactionId !== record.transactionId) fail(TEXT.changedStop);
      if (outcome === 'rollback' && !held.targetTrialObserved) tx.observedTrial();
      if (held.nativeIntent) await updates()?.rejectTransfer?.(held.transactionId);
      tx.finish(held.transactionId, outcome);
    });
    s.blocked = false;
    s.pendingFor = null;
    s.attempt = null;
    if (outcome === 'rollback') {
      if (key) guards.markRolledBack(key);
      return guards.blocks(key) ?? TEXT.uncommitted;
    }
    if (key) guards.forgetAttempt(key);
    return status.state === 2 ? TEXT.uncommittedMaintenance : TEXT.uncommitted;
  }

  // ---- complete ----

  async function complete(record, status) {
    return journal.withLock(record.deviceId, async (tx) => {
      const held = tx.pending;
      if (!held || held.transactionId !== record.transactionId) fail(TEXT.changedStop);
      return completeInLock(tx, held, status);
    });
  }

  // ---- enter update mode and the anonymous identification ----

  const recordFields = (status, over) => ({
    kind: 'transfer', nativeIntent: false, layout: status.layout, flash: status.flash, capacity: status.capacity,
    previousSlot: status.slot, targetSlot: 33 - status.slot, previousVersion: status.version, targetVersion: null,
    digest: null, catalogSha256: null, sequence: null, online: false, ...over,
  });

  function requireDevice() {
    if (!s.device || !s.status) fail(TEXT.noDevice);
    return { device: s.device, status: s.status };
  }

  async function enterUpdateMode() {
    const { device, status } = requireDevice();
    if (status.state !== 1 || status.trial || status.pending || status.error) fail(TEXT.notRunning);
    if (hasPending()) fail(TEXT.pendingAttempt);
    if (!s.deviceId) return anonymousIdentification(device, status);
    const deviceId = s.deviceId;
    return journal.withLock(deviceId, async (tx) => {
      const record = tx.begin(recordFields(status, { kind: 'enter' }), undefined,
        s.identity?.deviceId === deviceId ? s.identity.transactionId : undefined);
      let sent = false;
      try {
        await send(device, 1, () => {
          sent = true;
          tx.advance('ENTER_ARMED');
        });
      } catch (error) {
        if (!sent) tx.finish(record.transactionId, 'uncommitted');
        else s.blocked = true;
        throw error;
      }
      s.identity = null;
      s.pendingFor = deviceId;
      if (status.layout === 1) return TEXT.enterPlain;
      const found = await waitUncertain({ expectedId: deviceId, layout: status.layout, previous: tx.pending });
      tx.advance('MAINTENANCE');
      tx.finish(record.transactionId, 'uncommitted');
      s.pendingFor = null;
      adopt(found.device, found.status, found);
      showStatus(found.status);
      return TEXT.enterReady;
    });
  }

  async function anonymousIdentification(device, status) {
    const typed = $('usbOtaMac')?.value?.trim() ?? '';
    let expectedId;
    if (typed) {
      try {
        expectedId = await deviceIdentity(typed);
      } catch {
        fail(TEXT.badMac);
      }
    }
    step(TEXT.anonymousStep);
    return journal.withLock(null, async (tx) => {
      const fields = recordFields(status, { kind: 'anonymous' });
      if (expectedId) fields.expectedDeviceId = expectedId;
      tx.begin(fields);
      try {
        await send(device, 1);
      } catch (error) {
        s.blocked = true;
        fail(`${TEXT.enterUncertain}${messageOf(error)}`);
      }
      const found = await waitUncertain({ expectedId: expectedId ?? null, layout: status.layout, previous: tx.pending });
      tx.advance('AWAIT_IDENTITY_CONFIRM', found.deviceId);
      s.candidate = found;
      return askConfirmation(found);
    });
  }

  // The wait after a command that went out: whatever stops it leaves the outcome open.
  async function waitUncertain(options) {
    try {
      return await waitForEndpoint(options);
    } catch (error) {
      s.blocked = true;
      throw error;
    }
  }

  function askConfirmation(found) {
    return `${TEXT.confirmHead}${found.address} · ${found.status.version} · ${slotLetter(found.status.slot)}${TEXT.confirmTail}`;
  }

  async function confirmIdentity() {
    const found = s.candidate;
    if (!found) fail(TEXT.noCandidate);
    const { plain } = await load();
    return journal.withLock(null, async (tx) => {
      const record = tx.pending;
      if (!record || record.phase !== 'AWAIT_IDENTITY_CONFIRM' || record.candidateId !== found.deviceId) {
        fail(TEXT.noCandidate);
      }
      const status = await plain.readStatus(found.device, CALL_MS);
      const identity = await identityOf(found.device, status);
      if (identity.deviceId !== record.candidateId || !startingState(record, status) || status.state !== 2 ||
          status.pending || status.trial || status.error) {
        fail(TEXT.endpointIdentity);
      }
      tx.finish(record.transactionId, 'confirmed');
      s.identity = { deviceId: identity.deviceId, transactionId: record.transactionId };
      s.candidate = null;
      adopt(found.device, status, identity);
      showStatus(status);
      return TEXT.identityConfirmed;
    });
  }

  // ---- packages ----

  async function readFile(file, min, max, sizeText) {
    const size = file?.size;
    if (!Number.isSafeInteger(size) || size < min || size > max) fail(sizeText);
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (bytes.length !== size) fail(TEXT.incomplete);
    return bytes;
  }

  async function choosePackage({ firmware, catalog, profile } = {}) {
    if (!firmware) fail(TEXT.noFile);
    const encrypted = String(firmware.name ?? '').toLowerCase().endsWith('.eota');
    if (catalog && catalog.size !== CATALOG_BYTES) fail(TEXT.catalogSize);
    const bytes = await readFile(firmware, 1, encrypted ? MAX_EOTA : PLAIN_LIMIT, TEXT.fileSize);
    s.pkg = null;
    if (encrypted) {
      if (!catalog) fail(TEXT.catalogRequired);
      const catalogBytes = await readFile(catalog, CATALOG_BYTES, CATALOG_BYTES, TEXT.catalogSize);
      const header = checks.envelopeHeader(bytes.subarray(0, 960), bytes.length);
      let keyset = null;
      let minimumSequence = '0';
      if (STAGE_B_LAYOUTS.includes(header.layout)) {
        if (!profile) fail(TEXT.profileRequired);
        const record = await checks.readPublicProfile(profile);
        if (record.device !== header.device_id || record.usb_layout !== header.layout ||
            record.recipient !== header.recipient_id) {
          fail(TEXT.profileMismatch);
        }
        keyset = record.keyset;
        minimumSequence = record.minimum_sequence;
      }
      const inspection = await checks.inspectEncrypted(bytes, catalogBytes, { minimumSequence, keyset });
      s.pkg = {
        kind: 'encrypted', bytes, catalog: catalogBytes, digest: inspection.sha256 ?? await sha256(bytes),
        catalogSha256: inspection.catalogSha256, sequence: inspection.sequence, layout: inspection.layout,
        deviceId: inspection.device_id, version: null, online: false, keyset, minimumSequence, current: true,
      };
      return TEXT.encryptedChecked(inspection.sequence, bytes.length);
    }
    if (s.status && isEncryptedLayout(s.status.layout)) fail(TEXT.encryptedOnly);
    const { plain } = await load();
    const description = await plain.inspectOta(bytes);
    s.pkg = {
      kind: 'plain', bytes, digest: description.sha256, catalogSha256: null, sequence: null, layout: 1, deviceId: null,
      version: description.version, online: false, current: true,
    };
    return TEXT.plainChecked(description.version, bytes.length);
  }

  async function downloadOnline() {
    const { device, status } = requireDevice();
    const deviceId = s.deviceId;
    if (!isEncryptedLayout(status.layout) || !deviceId) fail(TEXT.onlineNeedsDevice);
    if (hasPending()) fail(TEXT.pendingAttempt);
    const u = updates();
    if (!u) fail(TEXT.noUpdates);
    let got;
    try {
      got = await u.firmware({ deviceId, layout: status.layout });
    } catch (error) {
      fail(`${TEXT.onlineFailed}${messageOf(error)}`);
    }
    if (s.device !== device || s.deviceId !== deviceId) fail(TEXT.deviceChangedDuring);
    const artifact = got?.artifact ?? {};
    const target = artifact.eota ?? null;
    const bytes = Uint8Array.from(got?.bytes ?? []);
    const catalog = Uint8Array.from(got?.catalog ?? []);
    const minimumSequence = got?.minimumSequence ?? '0';
    const inspection = await checks.inspectEncrypted(bytes, catalog, {
      deviceId, layout: status.layout, expectedTarget: target ?? undefined, minimumSequence,
      keyset: target?.keyset ?? null,
    });
    const digest = inspection.sha256 ?? await sha256(bytes);
    if (digest !== artifact.sha256 || inspection.catalogSha256 !== target?.catalog?.sha256) fail(TEXT.digestMismatch);
    const pkg = {
      kind: 'encrypted', bytes, catalog, digest, catalogSha256: inspection.catalogSha256, sequence: inspection.sequence,
      layout: inspection.layout, deviceId: inspection.device_id, version: got.version ?? artifact.version ?? null,
      online: true, receipt: got.receipt ?? null, artifact, expectedTarget: target, keyset: target?.keyset ?? null,
      minimumSequence, current: true,
    };
    await assertCurrent(pkg);
    if (s.device !== device || s.deviceId !== deviceId) fail(TEXT.deviceChangedDuring);
    s.pkg = pkg;
    return TEXT.onlineReady(pkg.version ?? '', pkg.sequence);
  }

  async function assertCurrent(pkg) {
    if (!pkg.online) return;
    if (!pkg.receipt) fail(TEXT.noReceipt);
    await updates()?.assertFirmwareCurrent?.(pkg.receipt, {
      deviceId: pkg.deviceId, layout: pkg.layout, version: pkg.version, sha256: pkg.digest,
      catalogSha256: pkg.catalogSha256, sequence: pkg.sequence,
    });
  }

  // ---- start ----

  async function start() {
    if (s.blocked || hasPending() || journal.getPending(null)) fail(TEXT.pendingAttempt);
    const { device, status } = requireDevice();
    const pkg = s.pkg;
    if (!pkg) fail(TEXT.noPackage);
    const deviceId = s.deviceId ?? (s.identity && s.identity.deviceId);
    if (status.state === 6 && deviceId) {
      const key = guards.keyOf(deviceId, pkg.digest);
      if (guards.refusal(key)) guards.check(key);
    }
    if (!ready(status)) fail(TEXT.notReady);
    if (pkg.kind === 'plain' && (status.layout !== 1 || !s.address)) fail(TEXT.plainNeedsAddress);
    if (pkg.kind === 'encrypted' && !isEncryptedLayout(status.layout)) fail(TEXT.wrongPackage);
    if (!s.deviceId) return anonymousIdentification(device, status);
    if (pkg.kind === 'encrypted' && (pkg.deviceId !== deviceId || pkg.layout !== status.layout)) fail(TEXT.wrongPackage);
    const key = guards.keyOf(deviceId, pkg.digest);
    guards.check(key);
    const { plain, encrypted } = await load();

    return journal.withLock(deviceId, async (tx) => {
      if (tx.pending) fail(TEXT.pendingAttempt);
      await assertCurrent(pkg);
      const u = updates();
      const transactionId = pkg.online ? await u.beginTransfer({ deviceId, layout: status.layout, digest: pkg.digest,
        version: pkg.version ?? '' }) : undefined;
      let record;
      try {
        record = tx.begin(recordFields(status, {
          kind: 'transfer', nativeIntent: Boolean(transactionId), targetVersion: pkg.version ?? null, digest: pkg.digest,
          catalogSha256: pkg.catalogSha256, sequence: pkg.sequence, online: pkg.online,
        }), transactionId, s.identity?.deviceId === deviceId ? s.identity.transactionId : undefined);
      } catch (error) {
        if (transactionId) await u.rejectTransfer?.(transactionId);
        throw error;
      }
      const attempt = { record, key, sent: false, trialSeen: false, startedRunning: status.state === 1 };
      s.attempt = attempt;
      s.pendingFor = deviceId;
      attempt.device = device;
      const address = s.address;
      // Checked as each named command's sending starts; a throw here stops the command.
      const hook = (phase) => {
        if (!['maintenance', 'open', 'commit'].includes(phase)) {
          attempt.sent = true;
          return;
        }
        const now = tx.pending;
        if (!pkg.current || s.pkg !== pkg || s.device !== attempt.device || s.address !== address || !now ||
            now.transactionId !== record.transactionId) {
          fail(TEXT.changedStop);
        }
        attempt.sent = true;
        if (phase === 'commit') tx.advance('COMMIT_ARMED');
        else {
          if (phase === 'maintenance') tx.advance('ENTER_ARMED');
          else if (now.phase !== 'UPLOADING') tx.advance('UPLOADING');
          guards.markAttempted(key);
        }
        attempt.record = tx.pending;
      };
      try {
        const message = pkg.kind === 'plain'
          ? await startPlain({ tx, pkg, status, device, plain, hook, attempt })
          : await startEncrypted({ tx, pkg, status, device, plain, encrypted, hook, attempt, deviceId });
        return message;
      } catch (error) {
        return failStart({ error, tx, attempt, transactionId, u });
      }
    });
  }

  async function failStart({ error, tx, attempt, transactionId, u }) {
    const record = tx.pending;
    if (!attempt.sent) {
      if (transactionId) await u?.rejectTransfer?.(transactionId);
      if (record) tx.finish(record.transactionId, 'uncommitted');
      s.attempt = null;
      s.pendingFor = null;
      throw error;
    }
    const refusal = error?.receiverError !== undefined && record && !record.commitPossible;
    if (refusal) {
      const text = messageOf(error);
      if (attempt.startedRunning) {
        try {
          await send(s.device, 4);
        } catch {
          // The refusal stands either way; the receiver leaves update mode on its own restart.
        }
      }
      await closeDevice(s.device);
      if (transactionId) await u?.rejectTransfer?.(transactionId);
      tx.finish(record.transactionId, 'uncommitted');
      guards.markRefused(attempt.key, text);
      s.attempt = null;
      s.pendingFor = null;
      // The receiver's last answer was its refusal.
      s.status = { ...s.status, state: 6 };
      fail(`${text}${TEXT.refusedTail}`);
    }
    s.blocked = true;
    throw error;
  }

  async function startPlain({ tx, pkg, status, device, plain, hook }) {
    const bar = $('usbOtaProgress');
    if (bar) bar.hidden = false;
    setText('usbOtaProgressText', TEXT.uploading);
    await plain.upload(device, pkg.bytes, {
      sleep, clock, snapshot: status, onCommand: hook,
      isCurrent: () => s.device === device && !s.stopped,
      progress: (sent, total) => {
        if (bar) { bar.max = total; bar.value = sent; }
        setText('usbOtaProgressText', `${TEXT.uploading} ${Math.floor((sent / total) * 100)}%`);
      },
    });
    tx.advance('COMMITTED');
    s.attempt.record = tx.pending;
    const after = await plain.readStatus(device, CALL_MS);
    s.status = after;
    showStatus(after);
    if (after.state !== 5 || !startingState(tx.pending, after)) fail(TEXT.readbackIncomplete);
    return TEXT.plainCommitted;
  }

  async function startEncrypted({ tx, pkg, status, device, plain, encrypted, hook, attempt, deviceId }) {
    let endpoint = device;
    if (status.state === 1) {
      await send(device, 1, () => hook('maintenance'));
      const found = await waitForEndpoint({ expectedId: deviceId, layout: status.layout, previous: tx.pending });
      tx.advance('MAINTENANCE');
      attempt.record = tx.pending;
      adopt(found.device, found.status, found);
      attempt.device = found.device;
      endpoint = found.device;
    }
    const first = await plain.readStatus(endpoint, CALL_MS);
    const identity = await identityOf(endpoint, first);
    if (identity.deviceId !== deviceId || !startingState(tx.pending, first)) fail(TEXT.endpointMismatch);
    const bar = $('usbOtaProgress');
    if (bar) bar.hidden = false;
    const progress = encrypted.uploadProgress(bar, $('usbOtaProgressText'), { clock, timers });
    let result;
    try {
      result = await encrypted.uploadEncrypted(endpoint, pkg.bytes, pkg.catalog, {
        checks, deviceId, layout: status.layout, expectedTarget: pkg.expectedTarget ?? undefined,
        minimumSequence: pkg.minimumSequence ?? '0', keyset: pkg.keyset ?? undefined, onCommand: hook,
        progress: (sent, total) => progress.update(sent, total), isCurrent: () => s.device === endpoint && !s.stopped,
        sleep, clock,
        timingSink: (summary) => encrypted.recordOtaTiming(summary, {
          log: (...args) => win.tovrenDiagnostics?.record?.(...args), flush: () => win.tovrenDiagnostics?.flush?.(),
          storage: win.localStorage,
        }),
      });
    } finally {
      progress.stop();
    }
    const record = tx.pending;
    if (result.slot !== record.targetSlot || result.previousSlot !== record.previousSlot ||
        result.previousVersion !== record.previousVersion) {
      fail(TEXT.slotsChanged);
    }
    tx.advance('COMMITTED');
    step(TEXT.restartStep);
    // The record says the restart may have gone out before it does.
    tx.advance('RESTART_ARMED');
    await encrypted.restartEncrypted(endpoint, { isCurrent: () => s.device === endpoint });
    tx.advance('VERIFYING');
    attempt.record = tx.pending;
    s.waiting = true;
    const health = await encrypted.observeEncryptedHealth(() => healthSource(deviceId), {
      layout: record.layout, slot: record.targetSlot, version: record.targetVersion ?? undefined, deviceId, sleep, clock,
      onStatus: (st) => {
        if (showsTargetTrial(record, st) && !attempt.trialSeen) {
          attempt.trialSeen = true;
          tx.observedTrial();
        }
        showStatus(st, expectedOf(record));
      },
    });
    s.waiting = false;
    s.status = health;
    return completeInLock(tx, tx.pending, health);
  }

  async function healthSource(deviceId) {
    // Any vendor interface that is not the maintenance endpoint: the USB output mode decides which
    // vendor id the restarted receiver shows.
    const list = (await present()).filter((d) => !isMaintenanceDevice(d) &&
      (d.collections ?? []).some((c) => c.usagePage === VENDOR_USAGE_PAGE));
    if (list.length !== 1) return null;
    const device = list[0];
    const { plain } = await load();
    const usb = plain.serialAddress(device);
    if (usb && (await deviceIdentity(usb)) !== deviceId) return null;
    try {
      await openDevice(device);
    } catch {
      return null;
    }
    s.device = device;
    return device;
  }

  // The completion of an attempt whose journal lock is already held.
  async function completeInLock(tx, record, health) {
    const ok = health.version && health.identityVerified && health.state === 1 && !health.pending && !health.trial &&
      !health.error && health.layout === record.layout && health.flash === record.flash &&
      health.capacity === record.capacity && health.slot === record.targetSlot &&
      (record.targetVersion === null || health.version === record.targetVersion);
    if (!ok) fail(TEXT.completeMismatch);
    const key = [record.deviceId, health.version, health.slot, record.digest, record.transactionId].join('|');
    const detail = {
      version: health.version, previousVersion: record.previousVersion, deviceId: record.deviceId,
      transactionId: record.transactionId, layout: record.layout, digest: record.digest, online: record.online,
      slot: slotLetter(health.slot),
    };
    if (!s.completed.has(key)) {
      if (record.nativeIntent) {
        try {
          await updates()?.completeTransfer?.(detail);
        } catch {
          fail(TEXT.healthNotSaved);
        }
      }
      tx.finish(record.transactionId, 'healthy');
      s.completed.add(key);
      win.dispatchEvent?.(new Event(COMPLETE_EVENT, { detail }));
    }
    s.blocked = false;
    s.pendingFor = null;
    s.attempt = null;
    s.pkg = null;
    s.identity = null;
    return TEXT.completed(health.version, slotLetter(health.slot));
  }

  // ---- exit ----

  async function exitUpdateMode() {
    if (s.blocked) fail(TEXT.pendingAttempt);
    const { device, status } = requireDevice();
    if (status.state === 1 && !isMaintenanceDevice(device)) fail(TEXT.exitNotAllowed);
    const record = pendingRecord();
    if (record && record.kind === 'transfer' && record.layout === 1 && record.phase === 'COMMITTED' &&
        status.state === 5 && sameEndpoint(record, status)) {
      await journal.withLock(record.deviceId, async (tx) => {
        try {
          await send(device, 5, () => {
            tx.advance('RESTART_ARMED');
            if (s.attempt) s.attempt.record = tx.pending;
          });
        } catch (error) {
          s.blocked = true;
          throw error;
        }
      });
    } else if (record) {
      fail(TEXT.pendingAttempt);
    } else {
      try {
        await send(device, 4);
      } catch (error) {
        s.blocked = true;
        throw error;
      }
    }
    await closeDevice(device);
    s.status = null;
    return TEXT.restarting;
  }

  // ---- automatic update ----

  async function automatic() {
    if (s.blocked || hasPending()) fail(TEXT.pendingAttempt);
    if (!updates()) fail(TEXT.noUpdates);
    const begun = clock();
    const tick = () => setText('usbOtaElapsed', TEXT.elapsed(Math.floor((clock() - begun) / 1000)));
    tick();
    const timer = timers.setInterval(tick, ELAPSED_MS);
    try {
      step(TEXT.stepConnect);
      const device = await selectedReceiver();
      if (!device) return TEXT.cancelled;
      const read = await connectTo(device);
      if (s.blocked || hasPending()) return read;
      if (!isEncryptedLayout(s.status.layout)) fail(TEXT.needsFirstInstall);
      if (!s.deviceId) {
        const typed = $('usbOtaMac')?.value?.trim();
        if (!typed && !desktop) fail(TEXT.needsMac);
        if (!s.identity) return anonymousIdentification(s.device, s.status);
      }
      step(TEXT.stepDownload);
      await downloadOnline();
      step(TEXT.stepUpload);
      return await start();
    } finally {
      timers.clearInterval(timer);
      tick();
    }
  }

  // ---- open, close, disconnect ----

  async function open({ preview = true } = {}) {
    const queue = win.tovrenHidQueue;
    let free = false;
    if (typeof queue?.whenFree === 'function') {
      free = await queue.whenFree(() => true, OPEN_WAIT_MS);
    } else {
      for (let i = 0; i < OPEN_POLLS && win.configBusy === true; i += 1) await sleep(OPEN_POLL_MS);
      free = win.configBusy !== true;
    }
    if (!free) {
      say(TEXT.busyOpen, true);
      return false;
    }
    s.open = true;
    try {
      if (typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
      else dialog.setAttribute('open', '');
    } catch {
      dialog.setAttribute('open', '');
    }
    publish();
    if (preview && s.externalPreview === 0) {
      try {
        await updates()?.preview?.();
      } catch (error) {
        setText('usbOtaVersionNote', messageOf(error));
      }
    }
    return true;
  }

  function resetView() {
    s.pkg = null;
    s.candidate = null;
    s.status = null;
    setText('usbOtaStep', '');
    setText('usbOtaElapsed', '');
    setText('usbOtaProgressText', '');
  }

  async function close() {
    s.stopped = true;
    const device = s.device;
    s.device = null;
    // The page's own connection keeps the receiver it selected; the dialog closes what it opened.
    if (device !== win.selectedDevice) await closeDevice(device);
    if (!hasPending() && !s.blocked && !s.working) {
      resetView();
      s.deviceId = null;
      s.address = null;
    }
    s.open = false;
    try {
      if (typeof dialog.close === 'function' && dialog.open) dialog.close();
    } catch { /* not modal */ }
    dialog.removeAttribute('open');
    publish();
  }

  function onDisconnect(event) {
    const device = event?.device;
    if (!device || device !== s.device) return;
    if (s.waiting) {
      say(TEXT.waitingReconnect);
      return;
    }
    if (s.working) s.dropped = true;
    s.device = null;
    say(s.blocked || hasPending() ? TEXT.disconnectedBlocked : TEXT.disconnected, true);
    publish();
  }

  function onBindingInvalidated() {
    if (s.pkg?.online) {
      s.pkg.current = false;
      s.pkg = null;
      say(TEXT.bindingInvalidated, true);
      publish();
    }
  }

  function attachHid() {
    const target = hid();
    target?.addEventListener?.('disconnect', onDisconnect);
  }
  attachHid();
  win.addEventListener?.(BINDING_INVALIDATED_EVENT, onBindingInvalidated);

  // ---- buttons ----

  const files = () => ({
    firmware: $('usbOtaFirmwareFile')?.files?.[0], catalog: $('usbOtaCatalogFile')?.files?.[0],
    profile: $('usbOtaProfileFile')?.files?.[0],
  });
  const api = {
    open,
    close,
    connect: (device) => run(async () => {
      const chosen = device ?? await chooseDevice();
      if (!chosen) return TEXT.cancelled;
      return connectTo(chosen);
    }),
    enterUpdateMode: () => run(enterUpdateMode),
    confirmIdentity: () => run(confirmIdentity),
    choosePackage: (chosen) => run(() => choosePackage(chosen ?? files())),
    downloadOnline: () => run(downloadOnline),
    start: () => run(start),
    exitUpdateMode: () => run(exitUpdateMode),
    automatic: () => run(automatic),
    authorise: async () => {
      await hid()?.requestDevice?.({ filters: [{ ...ENDPOINT_FILTER }] });
    },
    state: () => ({
      working: s.working, blocked: s.blocked, open: s.open, deviceId: s.deviceId, status: s.status,
      package: s.pkg ? { kind: s.pkg.kind, digest: s.pkg.digest, online: s.pkg.online } : null,
      candidate: Boolean(s.candidate), pending: pendingRecord(),
    }),
    message: () => $('usbOtaMessage')?.textContent ?? '',
  };
  const click = (id, fn) => $(id)?.addEventListener('click', () => { fn(); });
  click('usbOtaConnect', () => api.connect());
  click('usbOtaEnter', api.enterUpdateMode);
  click('usbOtaConfirm', api.confirmIdentity);
  click('usbOtaOnline', api.downloadOnline);
  click('usbOtaStart', api.start);
  click('usbOtaExit', api.exitUpdateMode);
  click('usbOtaAuto', api.automatic);
  click('usbOtaClose', () => api.close());
  click('usbOtaAuthorize', () => api.authorise().catch((error) => say(messageOf(error), true)));
  // The package is checked again whichever of its files changes last.
  for (const id of ['usbOtaFirmwareFile', 'usbOtaCatalogFile', 'usbOtaProfileFile']) {
    $(id)?.addEventListener('change', () => {
      if (files().firmware) api.choosePackage();
    });
  }
  dialog.addEventListener?.('cancel', (event) => {
    event.preventDefault?.();
    api.close();
  });

  // ---- page globals ----

  const state = {};
  Object.defineProperties(state, {
    blocked: { get: () => s.blocked, enumerable: true },
    working: { get: () => s.working, enumerable: true },
  });
  win.tovrenReceiverUpdateState = state;
  // The update card's hand-off (it fills the release-notes box `usbOtaNotes` itself):
  // `open(options)` opens the dialog (false while the receiver is busy;
  // `preview: false` leaves the version line to the card), `setVersions(text, note)` fills the
  // version line, `withPreview(work)` runs the card's own preview while the dialog leaves its own
  // out, and `operationEpoch` counts the dialog's operations so that a late preview answer can be
  // recognised as stale.
  const panel = {
    open: (options) => open(options),
    setVersions(text, note) {
      setText('usbOtaVersions', text);
      if (note !== undefined) setText('usbOtaVersionNote', note);
    },
    async withPreview(work) {
      s.externalPreview += 1;
      try {
        return await work();
      } finally {
        s.externalPreview -= 1;
      }
    },
  };
  Object.defineProperty(panel, 'operationEpoch', { get: () => s.epoch, enumerable: true });
  win.tovrenReceiverUpdatePanel = panel;
  publish();
  return api;
}


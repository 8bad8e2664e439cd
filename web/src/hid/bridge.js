// The desktop host's `navigator.hid`: WebHID device objects over the native `hid_` commands, so the
// same page code runs here and in a plain browser. One current device at most; staleness is decided
// by counters (status calls, the device's operation counter), never by time.
import { RECEIVER_TIMEOUT_MS } from './native-call.js';
import { VENDOR_USAGE_PAGE, PAYLOAD_LENGTH } from './report-table.js';
import { hex } from './report-codec.js';

export const STALE_TEXT = '接收器已断开或操作已取消';
export const NOT_OPEN_TEXT = '设备未打开';
export const INVENTORY_TEXT = '接收器列表不可用';
export const WRITE_LENGTH_TEXT = '需要 1 字节报告编号和 63 字节数据';
const PASSIVE_TIMEOUT_MS = 1200;
const PASSIVE_BATCH_TIMEOUT_MS = 1800;
const LOGGED_READS = new Set([10, 11]);
const IDENTITY_KEYS = ['id', 'vendorId', 'productId', 'productName', 'serialNumber', 'connectionKey', 'displaySwitchSupported'];

const toView = (bytes) => new DataView(Uint8Array.from(bytes ?? []).buffer);
const toArray = (data) => {
  if (ArrayBuffer.isView(data)) return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
  if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
  return Array.from(data ?? []);
};

export function createHidBridge({ caller, diagnostics, timers = {}, permissionBlock = () => null }) {
  const now = timers.now ?? (() => Date.now());
  const hid = new EventTarget();
  let current = null;
  let statusCounter = 0;

  const stale = () => new DOMException(STALE_TEXT, 'NetworkError');

  class BridgeDevice {
    constructor(info) {
      for (const key of IDENTITY_KEYS) this[key] = info[key];
      this.collections = [{ usagePage: VENDOR_USAGE_PAGE, usage: info.vendorId === 0x057e ? 2 : 1 }];
      this.opened = false;
      this.sessionToken = undefined;
      this.operation = 0;
      this.opening = null;
    }

    fresh(op) {
      return this.opened && current === this && this.operation === op;
    }

    async open() {
      const op = ++this.operation;
      if (this.opening) await this.opening.catch(() => {});
      const attempt = (async () => {
        const info = await caller.receiver('hid_status', {});
        if (!info || info.id !== this.id || current !== this || this.operation !== op) throw stale();
        const release = (token) => {
          if (token === undefined || token === null) return;
          caller.call('hid_ui_session', { id: this.id, active: false, token }).catch(() => {});
        };
        const token = await caller.receiver('hid_ui_session', { id: this.id, active: true }, { onLate: release });
        if (current !== this || this.operation !== op) { release(token); throw stale(); }
        this.sessionToken = token;
        this.opened = true;
      })();
      this.opening = attempt;
      try {
        await attempt;
      } finally {
        if (this.opening === attempt) this.opening = null;
      }
    }

    async close() {
      this.operation += 1;
      const token = this.sessionToken;
      this.opened = false;
      this.sessionToken = undefined;
      if (token !== undefined) await caller.receiver('hid_ui_session', { id: this.id, active: false, token });
    }

    closeIfSame(op) {
      if (this.operation === op) this.close().catch(() => {});
    }

    async receiveFeatureReport(report) {
      if (!this.opened) throw new DOMException(NOT_OPEN_TEXT, 'InvalidStateError');
      const op = this.operation;
      const bytes = await caller.receiver('hid_read', { id: this.id, report }, { onExpire: () => this.closeIfSame(op) });
      if (!this.fresh(op)) throw stale();
      if (LOGGED_READS.has(report)) {
        diagnostics?.record('info', 'hid.read', { report, length: bytes.length, payload: hex(bytes) });
      }
      return toView(bytes);
    }

    async receiveFeatureReportPassive(report, { timeoutMs = PASSIVE_TIMEOUT_MS } = {}) {
      if (!this.opened) throw new DOMException(NOT_OPEN_TEXT, 'InvalidStateError');
      const op = this.operation;
      const bytes = await caller.receiver('hid_read', { id: this.id, report }, { timeoutMs });
      if (!this.fresh(op)) throw stale();
      return toView(bytes);
    }

    async receiveFeatureReportsPassive(reports, { timeoutMs = PASSIVE_BATCH_TIMEOUT_MS } = {}) {
      if (!this.opened) throw new DOMException(NOT_OPEN_TEXT, 'InvalidStateError');
      const op = this.operation;
      const replies = await caller.receiver('hid_read_batch', { id: this.id, reports: Array.from(reports) }, { timeoutMs });
      if (!this.fresh(op)) throw stale();
      return Array.from(replies ?? [], toView);
    }

    async sendFeatureReport(report, data) {
      if (!this.opened) throw new DOMException(NOT_OPEN_TEXT, 'InvalidStateError');
      const op = this.operation;
      const payload = toArray(data);
      // A cut or padded payload would reach the receiver shifted; refuse it as the native side does.
      if (payload.length !== PAYLOAD_LENGTH) throw new DOMException(WRITE_LENGTH_TEXT, 'NetworkError');
      await caller.receiver('hid_write', {
        id: this.id, report, data: payload, sessionToken: this.sessionToken, expiresAt: now() + RECEIVER_TIMEOUT_MS,
      }, { onExpire: () => this.closeIfSame(op) });
      if (!this.fresh(op)) throw stale();
    }
  }

  function dispatch(type, device) {
    const event = new Event(type);
    event.device = device;
    hid.dispatchEvent(event);
  }

  // Device change rule: a new identity (or none) expires the old device before the new one appears.
  function applyIdentity(info) {
    const next = info && typeof info === 'object' && info.id !== undefined ? info : null;
    if (current && next && next.id === current.id) return;
    if (!current && !next) return;
    const old = current;
    current = null;
    if (old) {
      old.close().catch(() => {});
      dispatch('disconnect', old);
    }
    if (next) {
      current = new BridgeDevice(next);
      dispatch('connect', current);
    }
  }

  hid.getDevices = async () => {
    const mine = ++statusCounter;
    const info = await caller.receiver('hid_status', {});
    if (mine === statusCounter) applyIdentity(info);
    return current ? [current] : [];
  };

  hid.getReceiverInventory = async () => {
    const list = await caller.receiver('hid_inventory', {});
    if (!Array.isArray(list)) throw new Error(INVENTORY_TEXT);
    return list;
  };

  hid.requestDevice = async ({ filters = [] } = {}) => {
    const devices = await hid.getDevices();
    const matches = devices.filter((device) => filters.length === 0 || filters.some((filter) => {
      const collection = device.collections[0];
      return (filter.vendorId === undefined || filter.vendorId === device.vendorId)
        && (filter.productId === undefined || filter.productId === device.productId)
        && (filter.usagePage === undefined || filter.usagePage === VENDOR_USAGE_PAGE)
        && (filter.usage === undefined || filter.usage === collection.usage);
    }));
    if (matches.length === 0 && !current) {
      const block = permissionBlock();
      if (block) throw new DOMException(block.message, 'NotAllowedError');
    }
    return matches;
  };

  // A `native-hid-status` event counts as the newest status: answers of earlier calls are dropped.
  hid.applyStatusEvent = (info) => {
    statusCounter += 1;
    applyIdentity(info);
  };
  hid.current = () => current;

  return hid;
}

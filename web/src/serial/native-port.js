// The pages' Web Serial over the serial_* commands: navigator.serial with a port chooser, and
// port objects whose streams, signals and close speak to one native session at a time.
//
//   const serial = createNativeSerial({ invoke, window });
//   win.navigator.serial = serial.serial;   // requestPort(), getPorts()
//   const port = await serial.portNamed('/dev/ttyACM0');   // no chooser
//
// invoke(name, args) -> Promise: the host's command function (rejects with the error text).

export const NO_PORTS_TEXT = '未发现串口，请连接 USB 烧录接口';
export const CHOOSER_CANCELLED_TEXT = '已取消选择';
export const CHOOSER_TITLE = '选择烧录串口';
export const CHOOSER_CONNECT = '连接';
export const CHOOSER_CANCEL = '取消';
export const ALREADY_OPEN_TEXT = '串口已打开';
export const BAD_SESSION_TEXT = '无效的串口会话编号';
export const OPEN_CANCELLED_TEXT = '串口打开已取消';
export const STALE_WRITE_TEXT = '旧串口会话失效';
export const SESSION_ENDED_TEXT = '串口会话已结束';
export const NO_SUCH_PORT_TEXT = '串口不存在';

function domError(win, message, name) {
  const Ctor = win.DOMException ?? globalThis.DOMException;
  return new Ctor(message, name);
}

function asBytes(chunk) {
  if (chunk instanceof ArrayBuffer) return new Uint8Array(chunk);
  if (ArrayBuffer.isView(chunk)) return new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength);
  return Uint8Array.from(chunk);
}

// One listed port ({ name, serialNumber, vendorId, productId }).
export class NativeSerialPort {
  #invoke;
  #win;
  #entry;
  #generation = 0;
  #sessionId = null;
  #opening = false;
  #readable = null;
  #writable = null;
  #readController = null;

  constructor(entry, { invoke, window: win = globalThis }) {
    this.#entry = entry;
    this.#invoke = invoke;
    this.#win = win;
  }

  get name() { return this.#entry.name; }
  get readable() { return this.#readable; }
  get writable() { return this.#writable; }

  getInfo() {
    const info = {};
    if (this.#entry.vendorId != null) info.usbVendorId = this.#entry.vendorId;
    if (this.#entry.productId != null) info.usbProductId = this.#entry.productId;
    return info;
  }

  // Only the baud rate counts: the native side always opens 8N1 without flow control.
  async open({ baudRate } = {}) {
    if (this.#sessionId !== null || this.#opening) throw domError(this.#win, ALREADY_OPEN_TEXT, 'InvalidStateError');
    this.#opening = true;
    const generation = ++this.#generation;
    let id;
    try {
      id = await this.#invoke('serial_open', { name: this.#entry.name, baudRate });
    } finally {
      this.#opening = false;
    }
    if (!Number.isSafeInteger(id) || id <= 0) throw new Error(BAD_SESSION_TEXT);
    if (generation !== this.#generation) {
      // Closed while the open was under way: the new session is not kept.
      await this.#invoke('serial_close', { sessionId: id }).catch(() => {});
      throw domError(this.#win, OPEN_CANCELLED_TEXT, 'AbortError');
    }
    this.#sessionId = id;
    this.#buildStreams(id, generation);
  }

  async setSignals({ dataTerminalReady, requestToSend } = {}) {
    if (this.#sessionId === null) throw domError(this.#win, SESSION_ENDED_TEXT, 'InvalidStateError');
    await this.#invoke('serial_signals', {
      sessionId: this.#sessionId,
      dtr: typeof dataTerminalReady === 'boolean' ? dataTerminalReady : null,
      rts: typeof requestToSend === 'boolean' ? requestToSend : null,
    });
  }

  async close() {
    this.#generation += 1;
    const id = this.#sessionId;
    this.#sessionId = null;
    try { this.#readController?.close(); } catch { /* already closed or cancelled */ }
    this.#readController = null;
    this.#readable = null;
    this.#writable = null;
    if (id !== null) await this.#invoke('serial_close', { sessionId: id });
  }

  #current(id, generation) { return this.#sessionId === id && this.#generation === generation; }

  #buildStreams(id, generation) {
    const invoke = this.#invoke;
    let cancelled = false;
    const Readable = this.#win.ReadableStream ?? globalThis.ReadableStream;
    const Writable = this.#win.WritableStream ?? globalThis.WritableStream;
    this.#readable = new Readable({
      start: (controller) => { this.#readController = controller; },
      // Asks until something arrived; the native read waits up to 60 ms each time.
      pull: async (controller) => {
        while (!cancelled && this.#current(id, generation)) {
          let bytes;
          try {
            bytes = await invoke('serial_read', { sessionId: id });
          } catch (error) {
            if (!cancelled && this.#current(id, generation)) controller.error(error);
            return;
          }
          if (cancelled || !this.#current(id, generation)) return;
          if (Array.isArray(bytes) && bytes.length > 0) {
            controller.enqueue(Uint8Array.from(bytes));
            return;
          }
        }
      },
      cancel: () => { cancelled = true; },
    }, { highWaterMark: 0 });  // reads only while the page reads
    this.#writable = new Writable({
      write: async (chunk) => {
        if (!this.#current(id, generation)) throw domError(this.#win, STALE_WRITE_TEXT, 'InvalidStateError');
        await invoke('serial_write', { sessionId: id, data: Array.from(asBytes(chunk)) });
      },
    });
  }
}

// The chooser: a modal with the port names; resolves to the chosen entry, or null when cancelled.
function choosePort(win, entries) {
  const doc = win.document;
  return new Promise((resolve) => {
    const overlay = doc.createElement('div');
    overlay.className = 'serial-chooser';
    const box = doc.createElement('div');
    box.className = 'serial-chooser-box';
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    const title = doc.createElement('h2');
    title.id = 'serialChooserTitle';
    title.textContent = CHOOSER_TITLE;
    box.setAttribute('aria-labelledby', title.id);
    const select = doc.createElement('select');
    select.id = 'serialChooserPort';
    entries.forEach((entry, index) => {
      const option = doc.createElement('option');
      option.value = String(index);
      option.textContent = entry.name;
      select.append(option);
    });
    const actions = doc.createElement('div');
    actions.className = 'serial-chooser-actions';
    const connect = doc.createElement('button');
    connect.type = 'button';
    connect.id = 'serialChooserConnect';
    connect.textContent = CHOOSER_CONNECT;
    const cancel = doc.createElement('button');
    cancel.type = 'button';
    cancel.id = 'serialChooserCancel';
    cancel.textContent = CHOOSER_CANCEL;
    actions.append(connect, cancel);
    box.append(title, select, actions);
    overlay.append(box);

    const finish = (entry) => {
      doc.removeEventListener('keydown', onKey, true);
      overlay.remove();
      resolve(entry);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') { event.preventDefault(); finish(null); }
    };
    connect.addEventListener('click', () => finish(entries[Number(select.value)] ?? null));
    cancel.addEventListener('click', () => finish(null));
    doc.addEventListener('keydown', onKey, true);
    doc.body.append(overlay);
    select.focus?.();
  });
}

async function listPorts(invoke) {
  const entries = await invoke('serial_list', {});
  return Array.isArray(entries) ? entries : [];
}

export function createNativeSerial({ invoke, window: win = globalThis, choose = choosePort }) {
  const portOf = (entry) => new NativeSerialPort(entry, { invoke, window: win });
  const serial = {
    // Filters are not applied: the chooser lists every port.
    async requestPort() {
      const entries = await listPorts(invoke);
      if (entries.length === 0) throw domError(win, NO_PORTS_TEXT, 'NotFoundError');
      const chosen = await choose(win, entries);
      if (!chosen) throw domError(win, CHOOSER_CANCELLED_TEXT, 'NotFoundError');
      return portOf(chosen);
    },
    async getPorts() { return []; },
  };
  return {
    serial,
    // The port the system names `name`, without asking the user (the smoke test's probe).
    async portNamed(name) {
      const entry = (await listPorts(invoke)).find((e) => e.name === name);
      if (!entry) throw domError(win, NO_SUCH_PORT_TEXT, 'NotFoundError');
      return portOf(entry);
    },
  };
}

// Replaces navigator.serial; returns the layer.
export function installSerialBridge({ invoke, window: win = globalThis }) {
  const layer = createNativeSerial({ invoke, window: win });
  Object.defineProperty(win.navigator, 'serial', { value: layer.serial, configurable: true });
  return layer;
}

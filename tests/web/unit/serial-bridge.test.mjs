import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { Transport } from 'esptool-js';
import {
  createNativeSerial, installSerialBridge, NO_PORTS_TEXT, CHOOSER_CANCELLED_TEXT, CHOOSER_TITLE, ALREADY_OPEN_TEXT,
  BAD_SESSION_TEXT, OPEN_CANCELLED_TEXT, STALE_WRITE_TEXT, SESSION_ENDED_TEXT, NO_SUCH_PORT_TEXT,
} from '../../../web/src/serial/native-port.js';
import { createSerialLoader } from '../../../web/src/serial/loader.js';

const ACM = { name: '/dev/ttyACM0', serialNumber: 'A1B2', vendorId: 0x303a, productId: 0x1001 };
const PLAIN = { name: '/dev/ttyS0', serialNumber: null, vendorId: null, productId: null };

function page() {
  return new JSDOM('<!doctype html><body></body>', { url: 'http://127.0.0.1/index.html' }).window;
}

// The serial_ commands as the native side answers them: one session counter, one open port;
// `incoming` is what serial_read hands out, one array per non-empty answer (after `idle` empties).
function nativeSerial({ ports = [ACM, PLAIN] } = {}) {
  const calls = [];
  const s = { counter: 0, open: false, incoming: [], written: [], idle: 2, openAnswer: null, readError: null, hold: null };
  const invoke = async (name, args) => {
    calls.push([name, args]);
    switch (name) {
      case 'serial_list': return ports;
      case 'serial_open': {
        if (s.hold) await s.hold;
        if (s.openAnswer !== null) return s.openAnswer;
        if (s.open) throw '请先断开已连接的烧录串口';
        s.open = true;
        s.counter += 1;
        return s.counter;
      }
      case 'serial_read': {
        if (args.sessionId !== s.counter) throw '串口会话已变化，旧请求未执行';
        if (s.readError) throw s.readError;
        const next = s.idle > 0 ? (s.idle -= 1, []) : (s.incoming.shift() ?? []);
        // Nothing arrived: the native read waits out its time-out first.
        if (next.length === 0) await new Promise((resolve) => setTimeout(resolve, 1));
        return next;
      }
      case 'serial_write':
        if (args.sessionId !== s.counter) throw '串口会话已变化，旧请求未执行';
        s.written.push(args.data);
        return null;
      case 'serial_signals': return null;
      case 'serial_close':
        if (args.sessionId === s.counter && s.open) { s.open = false; s.counter += 1; }
        return null;
      default: throw new Error(`unexpected ${name}`);
    }
  };
  return { invoke, calls, s, names: () => calls.map(([n]) => n) };
}

async function rejectsWith(promise, name, message) {
  await assert.rejects(promise, (error) => {
    assert.equal(error.message, message);
    if (name) assert.equal(error.name, name);
    return true;
  });
}

describe('the port chooser', () => {
  test('no ports, cancel, Escape and connect', async () => {
    const win = page();
    const none = createNativeSerial({ invoke: nativeSerial({ ports: [] }).invoke, window: win });
    await rejectsWith(none.serial.requestPort(), 'NotFoundError', NO_PORTS_TEXT);
    assert.deepEqual(await none.serial.getPorts(), []);

    const native = nativeSerial();
    const layer = installSerialBridge({ invoke: native.invoke, window: win });
    assert.equal(win.navigator.serial, layer.serial);
    const pick = async (act) => {
      const chosen = win.navigator.serial.requestPort({ filters: [{ usbVendorId: 0x303a }] });
      await new Promise((resolve) => setTimeout(resolve, 0));
      const doc = win.document;
      assert.equal(doc.querySelector('.serial-chooser h2').textContent, CHOOSER_TITLE);
      assert.deepEqual([...doc.querySelectorAll('#serialChooserPort option')].map((o) => o.textContent),
        [ACM.name, PLAIN.name]);
      act(doc);
      try { return await chosen; } finally { assert.equal(doc.querySelector('.serial-chooser'), null); }
    };
    await rejectsWith(pick((doc) => doc.getElementById('serialChooserCancel').click()), 'NotFoundError', CHOOSER_CANCELLED_TEXT);
    await rejectsWith(pick((doc) => doc.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Escape' }))),
      'NotFoundError', CHOOSER_CANCELLED_TEXT);
    const plain = await pick((doc) => {
      doc.getElementById('serialChooserPort').value = '1';
      doc.getElementById('serialChooserConnect').click();
    });
    assert.deepEqual(plain.getInfo(), {});
    const acm = await pick((doc) => doc.getElementById('serialChooserConnect').click());
    assert.deepEqual(acm.getInfo(), { usbVendorId: 0x303a, usbProductId: 0x1001 });
  });
});

describe('NativeSerialPort', () => {
  test('open passes only the name and baud rate and refuses a second open', async () => {
    const native = nativeSerial();
    const port = await createNativeSerial({ invoke: native.invoke, window: page() }).portNamed(ACM.name);
    await port.open({ baudRate: 115200, dataBits: 8, stopBits: 1, bufferSize: 4096, parity: 'none', flowControl: 'none' });
    assert.deepEqual(native.calls.at(-1), ['serial_open', { name: ACM.name, baudRate: 115200 }]);
    assert.ok(port.readable && port.writable);
    await rejectsWith(port.open({ baudRate: 115200 }), 'InvalidStateError', ALREADY_OPEN_TEXT);
    await port.close();
    assert.deepEqual(native.calls.at(-1), ['serial_close', { sessionId: 1 }]);
    assert.equal(port.readable, null);
    assert.equal(port.writable, null);
    await port.open({ baudRate: 921600 });
    assert.deepEqual(native.calls.at(-1), ['serial_open', { name: ACM.name, baudRate: 921600 }]);
  });

  test('an answer that is no session id is refused', async () => {
    for (const answer of [0, -1, 1.5, '3', null, 2 ** 53]) {
      const native = nativeSerial();
      native.s.openAnswer = answer ?? undefined;
      const port = await createNativeSerial({ invoke: native.invoke, window: page() }).portNamed(ACM.name);
      await rejectsWith(port.open({ baudRate: 115200 }), null, BAD_SESSION_TEXT);
      assert.equal(port.readable, null, String(answer));
    }
  });

  test('a close during the open cancels it and closes the new session; an open under way blocks another', async () => {
    const native = nativeSerial();
    let release;
    native.s.hold = new Promise((resolve) => { release = resolve; });
    const port = await createNativeSerial({ invoke: native.invoke, window: page() }).portNamed(ACM.name);
    const opening = port.open({ baudRate: 115200 });
    await rejectsWith(port.open({ baudRate: 115200 }), 'InvalidStateError', ALREADY_OPEN_TEXT);
    await port.close();
    assert.ok(!native.names().includes('serial_close'));  // no session yet
    release();
    await rejectsWith(opening, 'AbortError', OPEN_CANCELLED_TEXT);
    assert.deepEqual(native.calls.at(-1), ['serial_close', { sessionId: 1 }]);
    assert.equal(native.s.open, false);
    assert.equal(port.readable, null);
  });

  test('reads ask again after empty answers; writes send numbers; old streams refuse', async () => {
    const native = nativeSerial();
    native.s.incoming = [[1, 2, 3], [250]];
    const port = await createNativeSerial({ invoke: native.invoke, window: page() }).portNamed(ACM.name);
    await port.open({ baudRate: 115200 });
    const reader = port.readable.getReader();
    assert.deepEqual(await reader.read(), { value: Uint8Array.of(1, 2, 3), done: false });
    assert.deepEqual(await reader.read(), { value: Uint8Array.of(250), done: false });
    assert.equal(native.names().filter((n) => n === 'serial_read').length, 4);  // two empties first
    reader.releaseLock();

    const writer = port.writable.getWriter();
    await writer.write(Uint8Array.of(0xc0, 0, 0xff));
    await writer.write(new Uint8Array([9, 8, 7, 6]).subarray(1, 3));
    assert.deepEqual(native.s.written, [[0xc0, 0, 0xff], [8, 7]]);

    await port.close();
    await rejectsWith(writer.write(Uint8Array.of(1)), 'InvalidStateError', STALE_WRITE_TEXT);
    assert.equal(native.s.written.length, 2);
  });

  test('a read error errors the stream', async () => {
    const native = nativeSerial();
    const port = await createNativeSerial({ invoke: native.invoke, window: page() }).portNamed(ACM.name);
    await port.open({ baudRate: 115200 });
    native.s.readError = '串口读取失败：Input/output error';
    native.s.idle = 0;
    await assert.rejects(port.readable.getReader().read(), (e) => e === '串口读取失败：Input/output error');
  });

  test('signals send null for an absent member and need a session', async () => {
    const native = nativeSerial();
    const port = await createNativeSerial({ invoke: native.invoke, window: page() }).portNamed(ACM.name);
    await rejectsWith(port.setSignals({ dataTerminalReady: true }), 'InvalidStateError', SESSION_ENDED_TEXT);
    await port.open({ baudRate: 115200 });
    await port.setSignals({ dataTerminalReady: false, requestToSend: true, break: false });
    await port.setSignals({ requestToSend: false });
    assert.deepEqual(native.calls.filter(([n]) => n === 'serial_signals').map(([, a]) => a), [
      { sessionId: 1, dtr: false, rts: true },
      { sessionId: 1, dtr: null, rts: false },
    ]);
  });

  test("the flasher's transport connects, writes frames, reads and disconnects through it", async () => {
    const native = nativeSerial();
    native.s.incoming = [[0xc0, 1, 0xc0]];
    native.s.idle = 0;
    const port = await createNativeSerial({ invoke: native.invoke, window: page() }).portNamed(ACM.name);
    const transport = new Transport(port, false);
    await transport.connect(115200, { bufferSize: 1024 });
    assert.equal(transport.getPid(), 0x1001);
    const loop = transport.readLoop();
    await transport.write(Uint8Array.of(0x08, 0xc0));
    assert.deepEqual(native.s.written, [[0xc0, 0x08, 0xdb, 0xdc, 0xc0]]);
    await transport.disconnect();
    await loop;
    assert.equal(native.s.open, false);
    assert.equal(port.readable, null);
    assert.deepEqual(Array.from(transport.buffer), [0xc0, 1, 0xc0]);
  });
});

describe('the serial probe loader', () => {
  // A flasher stand-in: records what the loader does with it.
  function flasher({ failMain = null } = {}) {
    const seen = [];
    class FakeTransport {
      constructor(port) { this.port = port; seen.push(['transport', port.name]); }
      async disconnect() { seen.push(['disconnect']); }
    }
    class FakeLoader {
      constructor(options) { this.options = options; seen.push(['loader', options.baudrate]); }
      async main() {
        this.options.terminal.writeLine('Connecting...');
        if (failMain) throw new Error(failMain);
        this.chip = { CHIP_NAME: 'ESP32-S3' };
        return 'ESP32-S3';
      }
    }
    const resetToApplication = async (transport) => { seen.push(['reset', transport.port.name]); };
    return { seen, importFlasher: async () => ({ ESPLoader: FakeLoader, Transport: FakeTransport, resetToApplication }) };
  }

  test('opens the named port, answers the chip, resets and closes', async () => {
    const native = nativeSerial();
    const f = flasher();
    const open = createSerialLoader({ layer: createNativeSerial({ invoke: native.invoke, window: page() }), importFlasher: f.importFlasher });
    const log = [];
    const loader = await open(ACM.name, { baudRate: 115200, log: (line) => log.push(line) });
    assert.equal(loader.chip, 'ESP32-S3');
    await loader.resetToApp();
    await loader.close();
    assert.deepEqual(f.seen, [['transport', ACM.name], ['loader', 115200], ['reset', ACM.name], ['disconnect']]);
    assert.deepEqual(log, ['Connecting...']);
  });

  test('an unknown port and a failed connect are errors, and the failed connect lets go of the port', async () => {
    const native = nativeSerial();
    const layer = createNativeSerial({ invoke: native.invoke, window: page() });
    await rejectsWith(createSerialLoader({ layer, importFlasher: flasher().importFlasher })('/dev/ttyUSB7', { baudRate: 115200 }),
      'NotFoundError', NO_SUCH_PORT_TEXT);
    const f = flasher({ failMain: 'Failed to connect with the device' });
    await rejectsWith(createSerialLoader({ layer, importFlasher: f.importFlasher })(ACM.name, { baudRate: 115200 }),
      null, 'Failed to connect with the device');
    assert.deepEqual(f.seen.at(-1), ['disconnect']);
  });
});

// Small synthetic ESP32-S3 flash contents for the serial flashing tests, and a board behind a
// fake flasher loader that keeps a whole flash in memory.
import md5 from 'js-md5';

import { appImage } from '../ota-receiver-fake.mjs';

export { appImage, md5 };

export const EXPECTED = [
  ['nvs', 1, 2, 0x9000, 0x6000],
  ['phy_init', 1, 1, 0xf000, 0x1000],
  ['factory', 0, 0, 0x10000, 0x100000],
];
const NIBBLE = { 4194304: 2, 8388608: 3, 16777216: 4 };
export const nibbleOf = (flashBytes) => NIBBLE[flashBytes];

// A 4096-byte table with the given entries and an MD5 entry over them (`badMd5` flips one digit).
export function partitionTable(entries = EXPECTED, { badMd5 = false, flags = 0 } = {}) {
  const t = Buffer.alloc(4096, 0xff);
  entries.forEach(([label, type, subtype, offset, size], i) => {
    const at = i * 32;
    t.writeUInt16LE(0x50aa, at);
    t[at + 2] = type;
    t[at + 3] = subtype;
    t.writeUInt32LE(offset, at + 4);
    t.writeUInt32LE(size, at + 8);
    t.fill(0, at + 12, at + 28);
    t.write(label, at + 12);
    t.writeUInt32LE(flags, at + 28);
  });
  const at = entries.length * 32;
  t.writeUInt16LE(0xebeb, at);
  const digest = Buffer.from(md5(new Uint8Array(t.subarray(0, at))), 'hex');
  if (badMd5) digest[0] ^= 1;
  digest.copy(t, at + 16);
  return new Uint8Array(t);
}

// Bootloader at 0, table at 0x8000, empty NVS, application at 0x10000.
export function fullImage({ flashBytes = 4194304, bootFlash = flashBytes, appFlash = flashBytes, table = partitionTable(),
  version = '1.4.0', edit } = {}) {
  const boot = appImage({ version: 'boot', flashNibble: nibbleOf(bootFlash) ?? 7 });
  const app = appImage({ version, flashNibble: nibbleOf(appFlash) ?? 7 });
  const b = new Uint8Array(65536 + app.length).fill(0xff);
  b.set(boot, 0);
  b.set(table, 32768);
  b.set(app, 65536);
  edit?.(b);
  return b;
}

// A board in download mode behind a flasher loader: `flash` is its whole memory.
export function fakeBoard({ flashBytes = 4194304, contents = null, mac = 'f4:12:fa:01:02:03', chip = 'ESP32-S3', sizeText,
  verifyLine = true, eraseAnswer = 0, md5Answer = null } = {}) {
  const flash = new Uint8Array(flashBytes).fill(0xff);
  if (contents) flash.set(contents, 0);
  const board = { flash, calls: [], signals: [], mac, sizeText: sizeText ?? `${flashBytes / 1048576}MB` };
  board.loader = (terminal = { writeLine() {}, write() {} }) => ({
    chip: { CHIP_NAME: chip, readMac: async () => board.mac },
    async main() { board.calls.push('main'); },
    async detectFlashSize() { board.calls.push('detectFlashSize'); return board.sizeText; },
    async readFlash(addr, size) { board.calls.push(`readFlash ${addr} ${size}`); return flash.slice(addr, addr + size); },
    async writeFlash(options) {
      board.calls.push('writeFlash');
      for (const { data, address } of options.fileArray) {
        options.reportProgress?.(0, 0, data.length);
        flash.set(data, address);
        options.reportProgress?.(0, data.length, data.length);
        const wanted = options.calculateMD5Hash?.(data);
        terminal.writeLine(`Wrote ${data.length} bytes at 0x${address.toString(16)}`);
        if (wanted && verifyLine && md5(flash.subarray(address, address + data.length)) === wanted) {
          terminal.writeLine('Hash of data verified.');
        }
      }
      terminal.writeLine('Leaving...');
    },
    async eraseFlash() { board.calls.push('eraseFlash'); flash.fill(0xff); return eraseAnswer; },
    async flashMd5sum(addr, size) { board.calls.push(`flashMd5sum ${addr} ${size}`); return md5Answer ?? md5(flash.subarray(addr, addr + size)); },
  });
  return board;
}

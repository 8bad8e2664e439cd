// The flashing dialog on the real main page markup, over a board behind a fake flasher.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

import { installFirmwareDialog, TEXT } from '../../../web/src/firmware/dialog.js';
import { resetToApplication } from '../../../web/src/firmware/restart.js';
import { appImage, fakeBoard, fullImage, md5 } from './support/flash-board.mjs';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8');
const SHIPPED = '{"schema":2,"unavailable":true,"encryptedOnly":true,"items":[]}';

function page({ board, catalog = SHIPPED, files = {}, secure = true } = {}) {
  const win = new JSDOM(PAGE, { url: 'http://127.0.0.1/index.html' }).window;
  Object.defineProperty(win, 'isSecureContext', { value: secure });
  const seen = { signals: [], disconnects: 0, events: [] };
  const port = new win.EventTarget();
  Object.defineProperty(win.navigator, 'serial', { value: { requestPort: async () => port }, configurable: true });
  class Transport {
    constructor(device) { this.device = device; }
    async setDTR(v) { seen.signals.push(`dtr ${v}`); }
    async setRTS(v) { seen.signals.push(`rts ${v}`); }
    async disconnect() { seen.disconnects += 1; }
  }
  class ESPLoader {
    constructor({ transport, terminal }) {
      this.transport = transport;
      Object.assign(this, board.loader(terminal));
    }
  }
  const loadFlasher = async () => ({
    ESPLoader, Transport, md5, resetToApplication: (t) => resetToApplication(t, async () => {}),
  });
  const fetch = async (url) => {
    const body = url === './firmware/catalog.json' ? catalog : files[url];
    if (body === undefined) return { ok: false, status: 404 };
    return { ok: true, text: async () => body, arrayBuffer: async () => body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength) };
  };
  win.addEventListener('firmware-flash-complete', (e) => seen.events.push(e.detail));
  const dialog = installFirmwareDialog({ window: win, loadFlasher, fetch });
  const $ = (id) => win.document.getElementById(id);
  // Lets the dialog's awaited work run to its end.
  const settle = async () => {
    for (let i = 0; i < 2000; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 1));
      if (i > 5 && dialog.state.operation === null && !dialog.state.opening) return;
    }
    throw new Error('the dialog did not settle');
  };
  const click = async (id) => { $(id).click(); await settle(); };
  const chooseFile = async (bytes, name = 'firmware.bin') => {
    Object.defineProperty($('firmwareFile'), 'files', {
      configurable: true, value: [{ name, size: bytes.length, arrayBuffer: async () => bytes.buffer.slice(0) }],
    });
    $('firmwareFile').dispatchEvent(new win.Event('change'));
    await settle();
  };
  return { win, $, dialog, seen, port, settle, click, chooseFile };
}

describe('the serial flashing dialog', () => {
  test('with the shipped list only a local file can be flashed: an application update, verified and restarted', async () => {
    const board = fakeBoard({ contents: fullImage({ version: '1.4.0' }) });
    const p = page({ board });
    await p.click('firmwareOpen');
    assert.equal(p.$('firmwareDialog').hasAttribute('open'), true);
    assert.equal(p.$('firmwareState').textContent, '此构建未附带固件，请选择本地固件文件；可以选择本地 .bin 文件。');
    assert.equal(p.$('bundledFirmwareUse').disabled, true);
    assert.equal(p.$('bundledFirmwareSelect').options.length, 0);

    const app = appImage({ version: '1.5.0' });
    await p.chooseFile(app);
    await p.click('flashConnect');
    assert.equal(p.$('flashTarget').textContent, '4MB · 已安装本项目固件，使用应用升级并保留配对和校准');
    assert.equal(p.win.tovrenFlashState.active, true);
    assert.equal(p.$('flashDisconnect').textContent, '重启并断开');
    assert.equal(p.$('flashStart').disabled, false);
    assert.equal(p.$('firmwareClose').disabled, false);

    await p.click('flashStart');
    assert.equal(p.$('firmwareState').textContent, TEXT.success);
    assert.deepEqual(Array.from(board.flash.subarray(65536, 65536 + app.length)), Array.from(app));
    assert.equal(p.$('flashProgress').value, 100);
    assert.equal(p.seen.events.length, 1);
    assert.equal(p.seen.events[0].verified, true);
    assert.equal(p.seen.events[0].version, '1.5.0');
    assert.match(p.seen.events[0].sha256, /^[0-9a-f]{64}$/);
    assert.deepEqual(p.seen.signals, ['dtr false', 'rts true', 'rts false']);
    assert.equal(p.seen.disconnects, 1);
    assert.equal(p.win.tovrenFlashState.active, false);
    assert.match(p.$('flashLog').textContent, /Hash of data verified\./);

    await p.click('firmwareClose');
    assert.equal(p.$('firmwareDialog').hasAttribute('open'), false);
  });

  test('a blank board takes no application image; a full image needs the install confirmation', async () => {
    const board = fakeBoard();
    const p = page({ board });
    await p.click('firmwareOpen');
    await p.chooseFile(appImage({ version: '1.5.0' }));
    await p.click('flashConnect');
    assert.equal(p.$('flashTarget').textContent, '4MB · 未检测到固件，需要完整首次烧录');
    assert.equal(p.$('flashStart').disabled, true);
    assert.equal(p.$('flashInstallConfirmRow').hidden, false);
    // A blank board stays in download mode when let go.
    assert.equal(p.$('flashDisconnect').textContent, '保持下载模式并断开');

    await p.chooseFile(fullImage({ version: '1.5.0' }));
    assert.equal(p.$('flashStart').disabled, true);
    p.$('flashInstallConfirm').checked = true;
    p.$('flashInstallConfirm').dispatchEvent(new p.win.Event('change'));
    assert.equal(p.$('flashStart').disabled, false);
    await p.click('flashStart');
    assert.equal(p.$('firmwareState').textContent, TEXT.success);
    assert.equal(board.flash[65536], 0xe9);
  });

  const failedWrites = [
    ['the flasher never reports the verified hash', { verifyLine: false }, () => {},
      '更新未确认：未收到固件写入校验成功结果。请重新连接串口并检测设备。'],
    ['the board changed since it was detected', {}, (board) => { board.flash[65600] ^= 1; },
      '更新未确认：烧录目标已变化或不支持，请重新连接核对。请重新连接串口并检测设备。'],
  ];
  for (const [name, options, meanwhile, text] of failedWrites) {
    test(`a failed write is no success and does not restart the board: ${name}`, async () => {
      const board = fakeBoard({ contents: fullImage(), ...options });
      const p = page({ board });
      await p.click('firmwareOpen');
      await p.chooseFile(appImage({ version: '1.5.0' }));
      await p.click('flashConnect');
      meanwhile(board);
      await p.click('flashStart');
      assert.equal(p.$('firmwareState').textContent, text);
      assert.deepEqual(p.seen.events, []);
      assert.deepEqual(p.seen.signals, []);
      assert.equal(p.seen.disconnects, 1);
      assert.equal(p.$('flashConnect').disabled, false);
      assert.equal(p.win.tovrenFlashState.active, false);
    });
  }

  test('the whole-flash erase needs the consent box, proves the flash blank and keeps download mode', async () => {
    const board = fakeBoard({ contents: fullImage() });
    const p = page({ board });
    await p.click('firmwareOpen');
    await p.click('flashConnect');
    await p.click('flashErase');
    assert.equal(p.$('flashEraseDialog').hasAttribute('open'), true);
    assert.equal(p.$('flashEraseConfirm').disabled, true);
    p.$('flashEraseConsent').checked = true;
    p.$('flashEraseConsent').dispatchEvent(new p.win.Event('change'));
    await p.click('flashEraseConfirm');
    assert.equal(p.$('firmwareState').textContent, TEXT.erased);
    assert.ok(board.flash.every((b) => b === 0xff));
    assert.ok(board.calls.includes('flashMd5sum 0 4194304'));
    assert.equal(p.$('flashTarget').textContent, '4MB · 未检测到固件，需要完整首次烧录');
    assert.equal(p.$('flashDisconnect').textContent, '保持下载模式并断开');
    await p.click('flashDisconnect');
    assert.deepEqual(p.seen.signals, []);
  });

  test('a built-in image is taken for the detected board, and one that differs from its list entry is refused', async () => {
    const image = fullImage({ version: '1.6.0' });
    const digest = (await import('node:crypto')).createHash('sha256').update(image).digest('hex');
    const item = { id: 'r', name: '接收器完整固件', file: 'r.bin', version: '1.6.0', bytes: image.length, sha256: digest,
      chip: 'ESP32-S3', type: 'full', address: '0x0', flashBytes: 4194304 };
    const catalog = JSON.stringify({ schema: 2, items: [item] });
    const p = page({ board: fakeBoard(), catalog, files: { './firmware/r.bin': image } });
    await p.click('firmwareOpen');
    assert.equal(p.$('bundledFirmwareUse').disabled, false);
    await p.click('flashConnect');
    assert.match(p.$('firmwareState').textContent, /已选择随包固件：接收器完整固件$/);
    p.$('flashInstallConfirm').checked = true;
    p.$('flashInstallConfirm').dispatchEvent(new p.win.Event('change'));
    assert.equal(p.$('flashStart').disabled, false);

    const changed = page({ board: fakeBoard(), catalog: JSON.stringify({ schema: 2, items: [{ ...item, sha256: 'ab'.repeat(32) }] }),
      files: { './firmware/r.bin': image } });
    await changed.click('firmwareOpen');
    await changed.click('bundledFirmwareUse');
    assert.equal(changed.$('firmwareState').textContent, '随包固件与清单不一致，文件可能损坏');
  });

  test('a port that goes away shows the port-lost text and is let go without a restart', async () => {
    const p = page({ board: fakeBoard({ contents: fullImage() }) });
    await p.click('firmwareOpen');
    await p.click('flashConnect');
    assert.equal(p.win.tovrenFlashState.active, true);
    p.port.dispatchEvent(new p.win.Event('disconnect'));
    await p.settle();
    assert.equal(p.$('firmwareState').textContent, '烧录串口已断开。请重新连接并检测目标设备。');
    assert.deepEqual(p.seen.signals, []);
    assert.equal(p.win.tovrenFlashState.active, false);
  });

  test('without Web Serial in a secure page nothing can connect', async () => {
    const p = page({ board: fakeBoard(), secure: false });
    await p.click('firmwareOpen');
    assert.equal(p.$('firmwareState').textContent, TEXT.noSerial);
    assert.equal(p.$('flashConnect').disabled, true);
  });
});

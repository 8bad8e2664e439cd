// The checks of serial flashing: which image a file is, what the receiver's flash holds, whether
// an image may be written there, and the built-in firmware list. Read-only: nothing here writes.
//
// MD5 comes from the flasher's MD5 package and is handed in (`md5(bytes) -> hex`), because that
// package is loaded only with the flasher.
import { hex, sha256 } from '../updates/encrypted-package.js';
import { asBytes, inspectAppImage, PROJECT_NAME, zText } from '../updates/hid-upload.js';

export const MAX_IMAGE_BYTES = 1114112;
export const APP_LIMIT = 1048576;
export const BOOT_BOUND = 32768;
export const TABLE_AT = 32768;
export const TABLE_BYTES = 4096;
export const NVS_FROM = 36864;
export const APP_AT = 65536;
export const BOOT_READ_BYTES = 66048;
const MIN_FULL_BYTES = APP_AT + 288;
const PROJECT_AT = APP_AT + 80;
const APP_DESC_MAGIC = 0xabcd5432;
const CHIP_ESP32S3 = 9;
const ENTRY_MAGIC = 0x50aa;
const MD5_MAGIC = 0xebeb;
const MIB = 1048576;
export const FLASH_CHOICES = [4194304, 8388608, 16777216];

// The receiver's own partition table, in this order.
export const EXPECTED_PARTITIONS = Object.freeze([
  { label: 'nvs', type: 1, subtype: 2, offset: 0x9000, size: 0x6000 },
  { label: 'phy_init', type: 1, subtype: 1, offset: 0xf000, size: 0x1000 },
  { label: 'factory', type: 0, subtype: 0, offset: 0x10000, size: 0x100000 },
]);

export const TEXT = Object.freeze({
  imageTooLarge: '文件超过支持的镜像大小',
  fullSize: '完整镜像大小无效',
  fullTable: '完整镜像分区表不匹配或校验失败',
  fullFlash: '完整镜像的启动程序与应用 Flash 配置不一致',
  fullNvs: '完整镜像不应包含个人 NVS 数据',
  bootHeader: 'ESP32-S3 镜像头无效',
  bootSegmentHeader: '镜像段头缺失',
  bootSegmentBounds: '镜像段超出边界',
  bootChecksum: '镜像校验和无效',
  bootDigest: '镜像 SHA-256 无效',
  mac: '无法确认烧录目标 MAC',
  flashSize: '无法确认 Flash 容量，已停止自动选择固件',
  bootRead: '读取启动区域不完整，不能判断首次烧录或更新',
  targetChanged: '烧录目标已变化或不支持，请重新连接核对',
  catalogList: '随包固件列表无效',
  catalogItem: '随包固件信息无效',
});

export const LABELS = Object.freeze({
  blank: ' · 未检测到固件，需要完整首次烧录',
  compatible: ' · 已安装本项目固件，使用应用升级并保留配对和校准',
  unsupported: ' · 现有启动环境缺失、属于其他项目或容量配置不匹配，禁止自动写入，请使用对应的迁移或恢复工具',
});

const fail = (message) => {
  throw new Error(message);
};
const view = (b) => new DataView(b.buffer, b.byteOffset, b.byteLength);

// The flash size an image header asks for, in bytes; 0 when the header says nothing usable.
export function flashSizeOfHeader(bytes, at = 0) {
  const b = asBytes(bytes);
  if (!b || b.length < at + 4 || b[at] !== 0xe9) return 0;
  const s = b[at + 3] >> 4;
  return s <= 7 ? 2 ** (20 + s) : 0;
}

// True when the 4096 bytes are exactly the receiver's partition table with a matching MD5 entry.
export function checkPartitionTable(table, md5) {
  const t = asBytes(table);
  if (!t || t.length < TABLE_BYTES || typeof md5 !== 'function') return false;
  const v = view(t);
  const found = [];
  for (let at = 0; at + 32 <= TABLE_BYTES; at += 32) {
    const magic = v.getUint16(at, true);
    if (magic === ENTRY_MAGIC) {
      if (v.getUint32(at + 28, true) !== 0) return false;
      found.push({
        label: zText(t.subarray(at + 12, at + 28)), type: t[at + 2], subtype: t[at + 3],
        offset: v.getUint32(at + 4, true), size: v.getUint32(at + 8, true),
      });
      continue;
    }
    if (magic !== MD5_MAGIC) return false;
    if (md5(t.slice(0, at)) !== hex(t.subarray(at + 16, at + 32))) return false;
    return found.length === EXPECTED_PARTITIONS.length
      && EXPECTED_PARTITIONS.every((e, i) => Object.keys(e).every((k) => found[i][k] === e[k]));
  }
  return false;
}

// An ESP32-S3 image header with its segments, checksum and appended digest inside
// min(size, bound); answers where the image ends.
export async function checkBootloaderImage(image, bound) {
  const b = asBytes(image);
  if (!b || b.length < 24 || b[0] !== 0xe9 || b[1] < 1 || b[1] > 16 || view(b).getUint16(12, true) !== CHIP_ESP32S3) {
    fail(TEXT.bootHeader);
  }
  const v = view(b);
  const limit = Math.min(b.length, bound);
  let at = 24;
  let checksum = 0xef;
  for (let i = 0; i < b[1]; i += 1) {
    if (at + 8 > limit) fail(TEXT.bootSegmentHeader);
    const length = v.getUint32(at + 4, true);
    at += 8;
    if (length === 0 || length > limit - at) fail(TEXT.bootSegmentBounds);
    for (let k = at; k < at + length; k += 1) checksum ^= b[k];
    at += length;
  }
  const padded = at - (at % 16) + 16;
  if ((b[23] !== 0 && b[23] !== 1) || padded > limit || b[padded - 1] !== checksum) fail(TEXT.bootChecksum);
  if (b[23] === 0) return padded;
  if (padded + 32 > limit || (await sha256(b.subarray(0, padded))) !== hex(b.subarray(padded, padded + 32))) {
    fail(TEXT.bootDigest);
  }
  return padded + 32;
}

const hasProjectApp = (b) => b.length > PROJECT_AT + 32 && b[APP_AT] === 0xe9
  && zText(b.subarray(PROJECT_AT, PROJECT_AT + 32)) === PROJECT_NAME;

// What a firmware file is: a full image for address 0 (bootloader, partition table, empty NVS,
// application) or an application image for 0x10000.
export async function classifyFirmwareImage(bytes, { md5 } = {}) {
  const b = asBytes(bytes);
  if (b && b.length > MAX_IMAGE_BYTES) fail(TEXT.imageTooLarge);
  if (b && b.length > MIN_FULL_BYTES && hasProjectApp(b)) {
    if (b.length < MIN_FULL_BYTES || b.length > MAX_IMAGE_BYTES) fail(TEXT.fullSize);
    await checkBootloaderImage(b, BOOT_BOUND);
    if (!checkPartitionTable(b.subarray(TABLE_AT, TABLE_AT + TABLE_BYTES), md5)) fail(TEXT.fullTable);
    const app = await inspectAppImage(b.subarray(APP_AT), APP_LIMIT);
    const flashBytes = flashSizeOfHeader(b, 0);
    if (flashBytes === 0 || flashBytes !== flashSizeOfHeader(b, APP_AT)) fail(TEXT.fullFlash);
    if (!b.subarray(NVS_FROM, APP_AT).every((x) => x === 0xff)) fail(TEXT.fullNvs);
    return { version: app.version, size: b.length, sha256: await sha256(b), type: 'full', address: 0, flashBytes };
  }
  const app = await inspectAppImage(b, APP_LIMIT);
  return { ...app, type: 'application', address: APP_AT, flashBytes: flashSizeOfHeader(b, 0) };
}

// "aa:bb:cc:dd:ee:ff" in any case or separator -> 12 lower-case digits of a unicast, non-zero address.
export function normaliseMac(text) {
  const digits = typeof text === 'string' ? text.replace(/[:\-\s]/g, '').toLowerCase() : '';
  if (!/^[0-9a-f]{12}$/.test(digits) || /^0+$/.test(digits) || (parseInt(digits.slice(0, 2), 16) & 1) !== 0) return null;
  return digits;
}

async function compatibleLayout(boot, flashBytes, md5) {
  try {
    await checkBootloaderImage(boot, BOOT_BOUND);
  } catch {
    return null;
  }
  const v = view(boot);
  const structural = checkPartitionTable(boot.subarray(TABLE_AT, TABLE_AT + TABLE_BYTES), md5)
    && boot[APP_AT] === 0xe9 && v.getUint16(APP_AT + 12, true) === CHIP_ESP32S3
    && v.getUint32(APP_AT + 32, true) === APP_DESC_MAGIC && hasProjectApp(boot);
  if (!structural) return null;
  return {
    version: zText(boot.subarray(APP_AT + 48, APP_AT + 80)),
    sizesAgree: flashSizeOfHeader(boot, 0) === flashBytes && flashSizeOfHeader(boot, APP_AT) === flashBytes,
  };
}

// A read-only look at the connected chip: its address, flash size and boot area decide between a
// first install, an application update and a board that must not be written automatically.
export async function detectFlashTarget(loader, { md5 } = {}) {
  let mac = null;
  try {
    mac = normaliseMac(await loader.chip.readMac(loader));
  } catch { /* reported below */ }
  if (!mac) fail(TEXT.mac);
  let sizeText;
  try {
    sizeText = await loader.detectFlashSize();
  } catch { /* reported below */ }
  const size = /^(1|2|4|8|16|32|64|128)MB$/.exec(typeof sizeText === 'string' ? sizeText : '');
  if (!size) fail(TEXT.flashSize);
  const flashBytes = Number(size[1]) * MIB;
  const boot = asBytes(await loader.readFlash(0, BOOT_READ_BYTES));
  if (!boot || boot.length !== BOOT_READ_BYTES) fail(TEXT.bootRead);
  const target = { mac, bootDigest: await sha256(boot), flashBytes };
  if (boot.every((x) => x === 0xff)) {
    return { ...target, mode: 'install', reason: 'blank', label: sizeText + LABELS.blank };
  }
  const found = await compatibleLayout(boot, flashBytes, md5);
  if (found?.sizesAgree) {
    return { ...target, mode: 'update', reason: 'compatible', version: found.version, label: sizeText + LABELS.compatible };
  }
  return {
    ...target, mode: 'unsupported', reason: found ? 'flash_mismatch' : 'incomplete_or_other', label: sizeText + LABELS.unsupported,
  };
}

export const isSupported = (target) => (target?.mode === 'install' && target.reason === 'blank')
  || (target?.mode === 'update' && target.reason === 'compatible');

const typeFor = (target) => (target?.mode === 'update' ? 'application' : 'full');

export function fits(image, target) {
  return Boolean(image && isSupported(target)) && image.flashBytes === target.flashBytes && image.type === typeFor(target);
}

// The first built-in item for the target's flash size and kind of image.
export function builtInImageFor(catalog, target) {
  if (!isSupported(target)) return null;
  return (catalog?.items ?? []).find((item) => item.flashBytes === target.flashBytes && item.type === typeFor(target)) ?? null;
}

const SAME_KEYS = ['mode', 'reason', 'flashBytes', 'version', 'bootDigest', 'mac'];

// Detects again; the board must still be the one the user confirmed.
export async function confirmTargetUnchanged(loader, remembered, options) {
  let now = null;
  try {
    now = await detectFlashTarget(loader, options);
  } catch { /* any failure means the target cannot be confirmed */ }
  if (!isSupported(remembered) || !isSupported(now) || SAME_KEYS.some((k) => now[k] !== remembered[k])) fail(TEXT.targetChanged);
  return now;
}

// ---- built-in firmware list ----

const FILE_NAME = /^[A-Za-z0-9][A-Za-z0-9._-]*\.bin$/;
const isText = (v) => typeof v === 'string';

function checkItem(item, schema) {
  if (item === null || typeof item !== 'object' || Array.isArray(item)) return false;
  const full = item.type === 'full';
  if (!full && item.type !== 'application') return false;
  const flashRequired = schema === 2 || full || item.flashBytes !== undefined;
  return isText(item.id) && item.id !== '' && isText(item.name) && item.name !== '' && isText(item.file)
    && FILE_NAME.test(item.file) && isText(item.version) && Number.isInteger(item.bytes) && item.bytes >= 288
    && item.bytes <= (full ? MAX_IMAGE_BYTES : APP_LIMIT) && isText(item.sha256) && /^[0-9a-f]{64}$/.test(item.sha256)
    && item.chip === 'ESP32-S3' && item.address === (full ? '0x0' : '0x10000')
    && (!flashRequired || FLASH_CHOICES.includes(item.flashBytes));
}

// The parsed `firmware/catalog.json`: { unavailable: true, items: [] } when the build ships none,
// else its checked items.
export function validateCatalog(json) {
  if (json === null || typeof json !== 'object' || Array.isArray(json) || (json.schema !== 1 && json.schema !== 2)) {
    fail(TEXT.catalogList);
  }
  if (json.unavailable !== undefined && typeof json.unavailable !== 'boolean') fail(TEXT.catalogList);
  if (json.unavailable === true) return { schema: json.schema, unavailable: true, items: [] };
  if (!Array.isArray(json.items) || json.items.length === 0) fail(TEXT.catalogList);
  const ids = new Set();
  for (const item of json.items) {
    if (!checkItem(item, json.schema) || ids.has(item.id)) fail(TEXT.catalogItem);
    ids.add(item.id);
  }
  return { schema: json.schema, unavailable: false, items: json.items.map((item) => ({ ...item })) };
}

// The two writing operations of serial flashing over a connected flasher loader: writing one
// image with the flasher's own MD5 read-back, and erasing the whole flash with a read-back of
// its MD5 against an all-0xFF image. Both trust nothing they were not told by the loader.
import { confirmTargetUnchanged, detectFlashTarget, isSupported } from './serial-flash.js';

export { createFlashLog, LOG_LIMIT } from './flash-log.js';
export const VERIFIED_LINE = 'Hash of data verified.';
const ERASE_STEP = 65536;
const MIB = 1048576;

export const TEXT = Object.freeze({
  noMd5: '校验组件未加载，请刷新网页',
  writeUnverified: '未收到固件写入校验成功结果',
  eraseTarget: '目标不支持整片擦除',
  eraseSize: 'Flash 容量未确认，不能清空',
  eraseTools: '缺少整片擦除或校验组件，尚未清空',
  eraseSizeChanged: '设备容量已变化，请重新连接确认',
  eraseMd5: '擦除校验组件异常，尚未清空',
  eraseConnection: '烧录连接已变化，已停止',
  eraseRefused: '设备没有确认整片擦除成功',
  eraseReadBack: '整片擦除读回校验未通过',
  eraseNotBlank: '整片校验后未检测为空板，请重新连接确认',
});

const fail = (message) => {
  throw new Error(message);
};

// Writes one image at its address. Success needs the flasher's own verified-hash line in the log
// written during this write: a flasher that skipped or lost its MD5 read-back does not count.
export async function writeFirmware({ loader, bytes, address, md5, log, onProgress = () => {}, onWritten = () => {} }) {
  if (typeof md5 !== 'function') fail(TEXT.noMd5);
  const transcript = log.transcript();
  try {
    await loader.writeFlash({
      fileArray: [{ data: bytes, address }],
      flashMode: 'keep',
      flashFreq: 'keep',
      flashSize: 'keep',
      eraseAll: false,
      compress: true,
      calculateMD5Hash: (image) => md5(image),
      reportProgress: (_file, written, total) => onProgress(total > 0 ? Math.min(99, (written / total) * 100) : 0),
    });
    onWritten();
    if (!transcript.text().includes(VERIFIED_LINE)) fail(TEXT.writeUnverified);
  } finally {
    transcript.stop();
  }
}

const isPowerOfTwoFlash = (n) => Number.isInteger(n) && n >= MIB && n <= 128 * MIB && (n & (n - 1)) === 0;

async function blankMd5(md5, size) {
  const hasher = md5.create();
  const step = new Uint8Array(ERASE_STEP).fill(0xff);
  for (let done = 0; done < size; done += ERASE_STEP) hasher.update(step.subarray(0, Math.min(ERASE_STEP, size - done)));
  return hasher.hex();
}

// Erases the whole flash of a supported target and proves it blank by the chip's MD5 of every
// byte; answers the target detected afterwards (a blank board).
export async function eraseWholeFlash({ loader, target, md5, isCurrent = () => true }) {
  if (!isSupported(target)) fail(TEXT.eraseTarget);
  const size = target.flashBytes;
  if (!isPowerOfTwoFlash(size)) fail(TEXT.eraseSize);
  if (typeof loader?.eraseFlash !== 'function' || typeof loader.flashMd5sum !== 'function'
    || typeof loader.detectFlashSize !== 'function' || typeof md5?.create !== 'function') fail(TEXT.eraseTools);
  if ((await loader.detectFlashSize()) !== `${size / MIB}MB`) fail(TEXT.eraseSizeChanged);
  let expected;
  try {
    expected = await blankMd5(md5, size);
  } catch {
    expected = null;
  }
  if (typeof expected !== 'string' || !/^[0-9a-f]{32}$/.test(expected)) fail(TEXT.eraseMd5);
  await confirmTargetUnchanged(loader, target, { md5 });
  if (!isCurrent()) fail(TEXT.eraseConnection);
  if ((await loader.eraseFlash()) !== 0) fail(TEXT.eraseRefused);
  const readBack = await loader.flashMd5sum(0, size);
  if (String(readBack).toLowerCase() !== expected) fail(TEXT.eraseReadBack);
  let after = null;
  try {
    after = await detectFlashTarget(loader, { md5 });
  } catch { /* reported below */ }
  if (after?.mode !== 'install' || after.reason !== 'blank') fail(TEXT.eraseNotBlank);
  return after;
}

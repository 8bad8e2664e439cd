// The serial flashing dialog `firmwareDialog`: choose a built-in or local image, connect the
// board's serial bootloader, look at what its flash holds, then write and verify, or erase the
// whole flash; restart the board into its application when done.
//
//   installFirmwareDialog({ window, loadFlasher })
//
// loadFlasher() -> Promise<{ ESPLoader, Transport, resetToApplication, md5 }>, loaded on first use.
// The image and flash checks are loaded when the dialog first opens: they share the report-42
// upload's image check, which the page does not load before it is needed.
import { errorText } from '../host/error-text.js';
import { redactForDisplay } from '../updates/display-redaction.js';
import { createFlashLog } from './flash-log.js';

const loadChecks = () => Promise.all([import('./serial-flash.js'), import('./flash-ops.js')])
  .then(([rules, ops]) => ({ ...rules, ...ops, TEXT: undefined, OPS_TEXT: ops.TEXT }));

export const CATALOG_URL = './firmware/catalog.json';
export const BAUD_RATE = 115200;
export const CHIP = 'ESP32-S3';
const BUSY_NAME = 'firmware-dialog';
const QUEUE_WAIT_MS = 2500;
const IDLE_TRIES = 80;
const IDLE_STEP_MS = 25;
const NATIVE_NO_PORTS = '未发现串口，请连接 USB 烧录接口';
const MAX_IMAGE_BYTES = 1114112;

export const TEXT = Object.freeze({
  noSerial: '此浏览器未提供 Web Serial，请在桌面 Chrome / Edge 的 localhost 或 HTTPS 页面打开。',
  catalogFetch: '无法读取随包固件列表',
  catalogNone: '此构建未附带固件，请选择本地固件文件',
  catalogBad: '随包固件列表无效',
  localHint: '；可以选择本地 .bin 文件。',
  choose: '请选择随包固件或本地 .bin 文件，然后连接设备。',
  chooseLocal: '请选择本地 .bin 固件文件，然后连接设备。',
  builtInFetch: '无法读取随包固件文件',
  builtInMismatch: '随包固件与清单不一致，文件可能损坏',
  localTooLarge: '文件超过支持的完整镜像大小',
  cancelled: '已取消选择串口。',
  chip: '芯片型号不匹配，仅支持 ESP32-S3',
  connectFailed: '连接失败：',
  connectHint: '。请检查 USB 连接、端口选择和串口占用后重试。',
  noBuiltIn: '没有与此设备匹配的随包固件，请选择本地固件文件。',
  mismatch: '镜像与目标设备不匹配',
  writing: '正在写入固件…',
  verifying: '写入完成，正在校验…',
  success: '烧录及校验成功。请拔掉 COM/USB 串口线，给接收器断电重启，再返回控制台确认连接。',
  successUnconfirmed: '烧录及校验成功，但启动未确认。请拔掉 COM/USB 串口线，给接收器断电重启。',
  writeFailed: '更新未确认：',
  retryHint: '。请重新连接串口并检测设备。',
  portLost: '烧录串口已断开。请重新连接并检测目标设备。',
  restartFailed: '重启未确认：',
  closeFailed: '关闭串口未确认：',
  keepDownload: '保持下载模式并断开',
  restart: '重启并断开',
  erasing: '正在清空整片 Flash 并读回校验…',
  erased: '整片 Flash 已清空并读回校验为空；接收器保持下载模式，可以进行首次完整烧录。',
  leave: '固件操作仍在进行，离开页面可能损坏接收器固件。',
});

const TYPE_NAMES = { full: '完整镜像', application: '应用镜像' };
const sizeText = (bytes) => (bytes > 0 ? `${bytes / 1048576} MB Flash` : 'Flash 容量未标明');
const describeImage = (d, name) => [name, `版本 ${d.version || '未知'}`, TYPE_NAMES[d.type], sizeText(d.flashBytes),
  `SHA-256 ${d.sha256.slice(0, 12)}…`].filter(Boolean).join(' · ');

function showDialog(el) {
  if (el.open) return;
  try {
    if (typeof el.showModal === 'function') { el.showModal(); return; }
  } catch { /* not connected or not supported: fall back to the attribute */ }
  el.setAttribute('open', '');
}
function hideDialog(el) {
  if (typeof el.close === 'function' && el.open) {
    try { el.close(); } catch { /* below */ }
  }
  el.removeAttribute('open');
}

// The built-in chooser when the page's markup lacks it (the plain-browser pages).
function ensureChooser(doc, dialog) {
  if (doc.getElementById('bundledFirmwareUse')) return;
  const row = doc.createElement('div');
  row.className = 'firmware-row';
  const label = doc.createElement('label');
  label.append('网页随包固件 ');
  const select = doc.createElement('select');
  select.id = 'bundledFirmwareSelect';
  label.append(select);
  const use = doc.createElement('button');
  use.type = 'button';
  use.id = 'bundledFirmwareUse';
  use.textContent = '使用此固件';
  row.append(label, use);
  const file = doc.getElementById('firmwareFile');
  const anchor = file?.closest('label') ?? file;
  if (anchor?.parentNode) anchor.parentNode.insertBefore(row, anchor);
  else dialog.append(row);
}

export function installFirmwareDialog({ window: win = globalThis, loadFlasher, fetch: fetchFn } = {}) {
  const doc = win.document;
  const dialog = doc.getElementById('firmwareDialog');
  if (!dialog) return null;
  ensureChooser(doc, dialog);
  const $ = (id) => doc.getElementById(id);
  const el = {
    open: $('firmwareOpen'), close: $('firmwareClose'), state: $('firmwareState'), select: $('bundledFirmwareSelect'),
    use: $('bundledFirmwareUse'), file: $('firmwareFile'), image: $('firmwareImage'), connect: $('flashConnect'),
    disconnect: $('flashDisconnect'), target: $('flashTarget'), confirmRow: $('flashInstallConfirmRow'),
    confirm: $('flashInstallConfirm'), progress: $('flashProgress'), start: $('flashStart'), erase: $('flashErase'),
    log: $('flashLog'), eraseDialog: $('flashEraseDialog'), eraseConsent: $('flashEraseConsent'),
    eraseConfirm: $('flashEraseConfirm'), eraseCancel: $('flashEraseCancel'),
  };
  const doFetch = fetchFn ?? ((...args) => win.fetch(...args));
  const flashState = { active: false };
  win.tovrenFlashState = flashState;

  const s = {
    catalog: null, catalogMessage: null, image: null, port: null, transport: null, loader: null, target: null,
    operation: null, opening: false, portLost: false, erased: false, written: false, serialOk: false, onPortGone: null,
  };
  const log = createFlashLog({ onChange: (text) => { if (el.log) { el.log.textContent = text; el.log.scrollTop = el.log.scrollHeight; } } });

  let c = null;  // the checks, once loaded
  let flasher = null;
  const getFlasher = () => {
    if (!flasher) {
      flasher = Promise.resolve().then(() => loadFlasher()).catch((error) => {
        flasher = null;
        throw error;
      });
    }
    return flasher;
  };
  const md5 = async () => {
    try { return (await getFlasher())?.md5 ?? null; } catch { return null; }
  };

  const message = (error) => redactForDisplay(errorText(error));
  const setState = (text, { toLog = true } = {}) => {
    if (el.state) el.state.textContent = text;
    if (toLog && text) log.line(text);
  };
  const keepDownload = () => !s.written && (s.erased || s.target?.mode === 'install');

  function render() {
    const busy = s.operation !== null;
    const connected = s.loader !== null;
    flashState.active = busy || connected;
    const items = s.catalog?.items ?? [];
    if (el.select) el.select.disabled = busy || items.length === 0;
    if (el.use) el.use.disabled = busy || items.length === 0;
    if (el.file) el.file.disabled = busy;
    if (el.connect) el.connect.disabled = busy || connected || !s.serialOk || c === null;
    if (el.disconnect) {
      el.disconnect.disabled = busy || !connected;
      el.disconnect.textContent = keepDownload() ? TEXT.keepDownload : TEXT.restart;
    }
    const install = s.target?.mode === 'install';
    if (el.confirmRow) el.confirmRow.hidden = !(connected && install);
    if (el.confirm) el.confirm.disabled = busy || !(connected && install);
    const ready = connected && c !== null && c.fits(s.image?.description, s.target) && (!install || el.confirm?.checked === true);
    if (el.start) el.start.disabled = busy || !ready;
    if (el.erase) el.erase.disabled = busy || !connected || c === null || !c.isSupported(s.target) || s.loader?.chip?.CHIP_NAME !== CHIP;
    if (el.close) el.close.disabled = busy || s.opening;
    if (el.eraseConfirm) el.eraseConfirm.disabled = busy || el.eraseConsent?.checked !== true;
  }

  const setProgress = (value) => { if (el.progress) el.progress.value = value; };

  async function run(name, work) {
    if (s.operation) return undefined;
    s.operation = name;
    render();
    try {
      return await work();
    } finally {
      s.operation = null;
      render();
    }
  }

  // ---- opening and the built-in list ----

  async function waitForIdle() {
    const queue = win.tovrenHidQueue;
    if (typeof queue?.whenFree === 'function') {
      try {
        if (await queue.whenFree(() => true, QUEUE_WAIT_MS)) return win.configBusy !== true;
      } catch { /* counted as busy */ }
      return false;
    }
    for (let i = 0; i < IDLE_TRIES && win.configBusy === true; i += 1) {
      await new Promise((resolve) => win.setTimeout(resolve, IDLE_STEP_MS));
    }
    return win.configBusy !== true;
  }

  let catalogLoad = null;
  function loadCatalog() {
    catalogLoad ??= (async () => {
      let json;
      try {
        const response = await doFetch(CATALOG_URL, { cache: 'no-store' });
        if (!response.ok) throw new Error(String(response.status));
        json = await response.text();
      } catch {
        return { catalog: null, message: TEXT.catalogFetch };
      }
      try {
        const catalog = c.validateCatalog(JSON.parse(json));
        return { catalog, message: catalog.unavailable ? TEXT.catalogNone : null };
      } catch (error) {
        return { catalog: null, message: error instanceof SyntaxError ? TEXT.catalogBad : error.message };
      }
    })();
    return catalogLoad;
  }

  function fillChooser() {
    if (!el.select) return;
    el.select.textContent = '';
    for (const item of s.catalog?.items ?? []) {
      const option = doc.createElement('option');
      option.value = item.id;
      option.textContent = `${item.name} · ${item.version}`;
      el.select.append(option);
    }
  }

  async function open() {
    if (dialog.open || dialog.hasAttribute('open') || s.opening) return true;
    s.opening = true;
    render();
    try {
      if (!(await waitForIdle())) return false;
      await show();
      return true;
    } finally {
      s.opening = false;
      render();
    }
  }

  async function show() {
    win.firmwarePanelOpen = true;
    win.busy?.force?.(BUSY_NAME, true);
    showDialog(dialog);
    s.serialOk = Boolean(win.navigator?.serial) && win.isSecureContext === true;
    render();
    getFlasher().catch((error) => log.line(message(error)));
    try {
      c ??= await loadChecks();
    } catch (error) {
      setState(message(error));
      return;
    }
    const { catalog, message: note } = await loadCatalog();
    s.catalog = catalog;
    s.catalogMessage = note;
    fillChooser();
    if (!s.serialOk) setState(TEXT.noSerial);
    else if (note) setState(note + TEXT.localHint);
    else if (!s.loader && !s.image) setState(s.catalog?.items.length ? TEXT.choose : TEXT.chooseLocal, { toLog: false });
  }

  async function close() {
    if (s.operation) return false;
    if (s.loader) await run('disconnect', () => disconnect({ restart: true }));
    hideDialog(el.eraseDialog ?? doc.createElement('dialog'));
    hideDialog(dialog);
    win.firmwarePanelOpen = false;
    win.busy?.force?.(BUSY_NAME, false);
    render();
    return true;
  }

  // ---- images ----

  function dropImage() {
    s.image = null;
    if (el.image) el.image.textContent = '';
  }

  async function takeImage(bytes, name, builtIn = null) {
    const description = await c.classifyFirmwareImage(bytes, { md5: await md5() });
    if (builtIn && (description.size !== builtIn.bytes || description.version !== builtIn.version
      || description.sha256 !== builtIn.sha256 || description.type !== builtIn.type
      || description.flashBytes !== builtIn.flashBytes)) {
      throw new Error(TEXT.builtInMismatch);
    }
    s.image = { bytes, description, builtIn };
    if (el.image) el.image.textContent = describeImage(description, name);
    return description;
  }

  async function useBuiltIn(item) {
    let bytes;
    try {
      const response = await doFetch(`./firmware/${item.file}`, { cache: 'no-store' });
      if (!response.ok) throw new Error(String(response.status));
      bytes = new Uint8Array(await response.arrayBuffer());
    } catch {
      throw new Error(TEXT.builtInFetch);
    }
    return takeImage(bytes, item.name, item);
  }

  async function chooseBuiltIn() {
    const item = s.catalog?.items.find((i) => i.id === el.select?.value);
    if (!item) return;
    await run('image', async () => {
      try {
        await useBuiltIn(item);
        setState(`已选择随包固件：${item.name}`);
      } catch (error) {
        dropImage();
        setState(message(error));
      }
    });
  }

  async function chooseLocal() {
    const file = el.file?.files?.[0];
    if (!file) return;
    await run('image', async () => {
      try {
        if (file.size > MAX_IMAGE_BYTES) throw new Error(TEXT.localTooLarge);
        await takeImage(new Uint8Array(await file.arrayBuffer()), file.name);
        setState(`已选择本地固件：${file.name}`);
      } catch (error) {
        dropImage();
        setState(message(error));
      }
    });
  }

  // ---- connection ----

  const connection = () => ({ port: s.port, transport: s.transport, loader: s.loader, target: s.target, image: s.image });
  const sameConnection = (a) => !s.portLost && Object.keys(a).every((k) => s[k] === a[k]);

  function watchPort(port) {
    const gone = (event) => {
      if (event?.target && event.target !== port && event.port !== port) return;
      if (s.port !== port) return;
      s.portLost = true;
      setState(TEXT.portLost);
      if (!s.operation) run('disconnect', () => disconnect({ restart: false }));
    };
    const sources = [port, win.navigator?.serial].filter((t) => typeof t?.addEventListener === 'function');
    for (const t of sources) t.addEventListener('disconnect', gone);
    s.onPortGone = () => { for (const t of sources) t.removeEventListener('disconnect', gone); };
  }

  // Forgets the connection; restarts the board unless asked not to, the port is gone or the
  // board is to stay in download mode. Answers whether the restart (when due) and the close were
  // confirmed.
  async function disconnect({ restart }) {
    const { port, transport } = s;
    const lost = s.portLost;
    const stay = keepDownload();
    s.onPortGone?.();
    Object.assign(s, { port: null, transport: null, loader: null, target: null, onPortGone: null, erased: false, written: false });
    if (el.target) el.target.textContent = '';
    if (el.confirm) el.confirm.checked = false;
    let confirmed = true;
    if (restart && !lost && !stay && transport) {
      try {
        await (await getFlasher()).resetToApplication(transport);
      } catch (error) {
        confirmed = false;
        log.line(TEXT.restartFailed + message(error));
      }
    }
    try {
      if (transport) await transport.disconnect();
      else if (port) await port.close();
    } catch (error) {
      confirmed = false;
      if (!lost) log.line(TEXT.closeFailed + message(error));
    }
    s.portLost = false;
    return confirmed;
  }

  async function connect() {
    await run('connect', async () => {
      let port;
      try {
        port = await win.navigator.serial.requestPort();
      } catch (error) {
        if (error?.name === 'NotFoundError' && error.message !== NATIVE_NO_PORTS) {
          setState(TEXT.cancelled);
          return;
        }
        setState(TEXT.connectFailed + message(error) + TEXT.connectHint);
        return;
      }
      try {
        const f = await getFlasher();
        const transport = new f.Transport(port, false);
        const loader = new f.ESPLoader({ transport, baudrate: BAUD_RATE, terminal: log.terminal, debugLogging: false });
        Object.assign(s, { port, transport, loader, portLost: false, erased: false, written: false });
        watchPort(port);
        await loader.main();
        if (loader.chip?.CHIP_NAME !== CHIP) throw new Error(TEXT.chip);
        const target = await c.detectFlashTarget(loader, { md5: f.md5 });
        if (s.loader !== loader || s.portLost) throw new Error(TEXT.portLost);
        s.target = target;
        if (el.target) el.target.textContent = target.label;
        let note = target.label;
        if (c.isSupported(target) && (!s.image || s.image.builtIn)) {
          const item = c.builtInImageFor(s.catalog, target);
          if (item) {
            // A built-in file that cannot be used is reported; the connection stays for a local file.
            try {
              await useBuiltIn(item);
              note += ` · 已选择随包固件：${item.name}`;
            } catch (error) {
              dropImage();
              note += ` · ${message(error)}`;
            }
          } else {
            note += ` · ${TEXT.noBuiltIn}`;
          }
        }
        setState(note);
      } catch (error) {
        const text = s.portLost ? TEXT.portLost : TEXT.connectFailed + message(error) + TEXT.connectHint;
        await disconnect({ restart: false });
        setState(text);
      }
    });
  }

  // ---- write and erase ----

  async function write() {
    await run('write', async () => {
      const at = connection();
      const { loader, target } = at;
      const lost = () => new Error(TEXT.portLost);
      try {
        const f = await getFlasher().catch(() => null);
        if (typeof f?.md5 !== 'function') throw new Error(c.OPS_TEXT.noMd5);
        const description = await c.classifyFirmwareImage(at.image.bytes, { md5: f.md5 });
        if (!sameConnection(at)) throw lost();
        await c.confirmTargetUnchanged(loader, target, { md5: f.md5 });
        if (!sameConnection(at)) throw lost();
        if (!c.fits(description, target)) throw new Error(TEXT.mismatch);
        setProgress(0);
        setState(TEXT.writing);
        await c.writeFirmware({
          loader, bytes: at.image.bytes, address: description.address, md5: f.md5, log,
          onProgress: (percent) => setProgress(percent),
          onWritten: () => setState(TEXT.verifying),
        });
        if (!sameConnection(at)) throw lost();
        setProgress(100);
        s.written = true;
        const confirmed = await disconnect({ restart: true });
        setState(confirmed ? TEXT.success : TEXT.successUnconfirmed);
        win.dispatchEvent(new win.CustomEvent('firmware-flash-complete', {
          detail: { verified: true, version: description.version, sha256: description.sha256 },
        }));
      } catch (error) {
        const text = s.portLost || !sameConnection(at) ? TEXT.portLost : TEXT.writeFailed + message(error) + TEXT.retryHint;
        if (s.loader) await disconnect({ restart: false });
        setState(text);
      }
    });
  }

  async function erase() {
    hideDialog(el.eraseDialog);
    await run('erase', async () => {
      const at = connection();
      try {
        setState(TEXT.erasing);
        const f = await getFlasher().catch(() => null);
        const blank = await c.eraseWholeFlash({ loader: at.loader, target: at.target, md5: f?.md5, isCurrent: () => sameConnection(at) });
        if (!sameConnection(at)) throw new Error(TEXT.portLost);
        s.target = blank;
        s.erased = true;
        if (el.target) el.target.textContent = blank.label;
        let note = TEXT.erased;
        if (!s.image || s.image.builtIn || !c.fits(s.image.description, blank)) {
          const item = c.builtInImageFor(s.catalog, blank);
          if (item) {
            await useBuiltIn(item);
            note += ` 已选择随包固件：${item.name}`;
          }
        }
        setState(note);
      } catch (error) {
        const text = s.portLost || !sameConnection(at) ? TEXT.portLost : message(error) + TEXT.retryHint;
        if (s.loader) await disconnect({ restart: false });
        setState(text);
      }
    });
  }

  function openErase() {
    if (!el.eraseDialog || s.operation || !s.loader || c === null || !c.isSupported(s.target)) return;
    if (el.eraseConsent) el.eraseConsent.checked = false;
    render();
    showDialog(el.eraseDialog);
  }

  // ---- wiring ----

  el.open?.addEventListener('click', () => { open(); });
  el.close?.addEventListener('click', () => { close(); });
  el.use?.addEventListener('click', () => { chooseBuiltIn(); });
  el.file?.addEventListener('change', () => { chooseLocal(); });
  el.connect?.addEventListener('click', () => { connect(); });
  el.disconnect?.addEventListener('click', () => {
    run('disconnect', async () => {
      const stay = keepDownload();
      const confirmed = await disconnect({ restart: true });
      setState(stay ? '已断开，接收器保持下载模式。' : confirmed ? '已重启接收器并断开串口。' : '已断开串口，重启未确认。');
    });
  });
  el.confirm?.addEventListener('change', render);
  el.start?.addEventListener('click', () => { write(); });
  el.erase?.addEventListener('click', openErase);
  el.eraseConsent?.addEventListener('change', render);
  el.eraseConfirm?.addEventListener('click', () => { if (el.eraseConsent?.checked) erase(); });
  el.eraseCancel?.addEventListener('click', () => hideDialog(el.eraseDialog));
  // Escape closes through the same path, and not while an operation runs.
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    close();
  });
  win.addEventListener('beforeunload', (event) => {
    if (!s.operation) return;
    event.preventDefault();
    event.returnValue = TEXT.leave;
  });
  render();

  return { open, close, get state() { return { ...s, catalog: s.catalog }; } };
}

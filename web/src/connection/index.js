// Puts the connect flow on the page: the connect button (#test), the connection log (#log), the
// connection line (#result), the recovery panel (#configRecovery) with its repair button
// (#configRepair), and the listeners for the setup guide and a lost receiver.
//
//   import { installConnection } from '../connection/index.js';
//   const connection = installConnection({ fullConfig });   // once
//
// Feature panels join the flow with joinConnectionPanel (kit/connection-panels.js). Page globals set
// here: selectedDevice, tovrenRecoveryActive, tovrenConnectionPanels. A receiver that
// times out in the receiver layer arrives as its time-out event.
import { createConnectionFlow } from './flow.js';
import { connectionPanels } from '../kit/connection-panels.js';
import { DEVICE_TIMEOUT_EVENT } from '../hid/events.js';

const CONTAINER_ID = 'connectionTest';
const RECOVERY_TEXT_ID = 'configRecoveryText';
const GUIDE_EVENT = 'tovren-guide-finished';

// The page shell provides these elements in its connection view; a page without them gets a
// minimal block of its own so the flow never writes into nothing.
function ensureElements(doc) {
  let box = doc.getElementById(CONTAINER_ID);
  const need = (id) => !doc.getElementById(id);
  if (need('test') || need('log') || need('configRecovery')) {
    if (!box) {
      box = doc.createElement('section');
      box.id = CONTAINER_ID;
      box.className = 'connection-test';
      // Not a card: the router hides cards by view, and the connection stays on every view.
      const main = doc.querySelector('main.dashboard');
      if (main) main.prepend(box); else doc.body.appendChild(box);
    }
    if (need('test')) {
      const button = doc.createElement('button');
      button.id = 'test';
      button.type = 'button';
      button.textContent = '连接接收器';
      box.appendChild(button);
    }
    if (need('log')) {
      const area = doc.createElement('textarea');
      area.id = 'log';
      area.readOnly = true;
      area.rows = 12;
      box.appendChild(area);
    }
    if (need('configRecovery')) {
      const panel = doc.createElement('div');
      panel.id = 'configRecovery';
      panel.hidden = true;
      const text = doc.createElement('p');
      text.id = RECOVERY_TEXT_ID;
      const repair = doc.createElement('button');
      repair.id = 'configRepair';
      repair.type = 'button';
      repair.textContent = '修复配置';
      repair.disabled = true;
      panel.append(text, repair);
      box.appendChild(panel);
    }
  }
  if (need('result')) {
    const line = doc.createElement('span');
    line.id = 'result';
    (doc.querySelector('.connection') ?? box ?? doc.body).appendChild(line);
  }
}

function createView(win) {
  const doc = win.document;
  const el = (id) => doc.getElementById(id);
  return {
    line(text, connected) {
      const line = el('result');
      if (!line) return;
      line.textContent = text;
      line.dataset.connected = connected ? 'true' : 'false';
    },
    // textContent, as the report validator writes its raw-bytes line the same way.
    log(text) {
      const area = el('log');
      if (!area) return;
      area.textContent += `${text}\n`;
      area.scrollTop = area.scrollHeight;
    },
    clearLog() {
      const area = el('log');
      if (area) area.textContent = '';
    },
    showRecovery(text) {
      const panel = el('configRecovery');
      if (!panel) return;
      panel.hidden = text === null;
      const target = el(RECOVERY_TEXT_ID) ?? panel.querySelector('[data-recovery-text]');
      if (target) target.textContent = text ?? '';
    },
    setButton(disabled) {
      const button = el('test');
      if (button) button.disabled = disabled;
    },
    clickConnect(detail) {
      el('test')?.dispatchEvent(new (win.CustomEvent ?? CustomEvent)('click', { detail }));
    },
    refreshControls: () => {},
  };
}

// `fullConfig()`: the presets' full-configuration reader and writer, for the recovery repair.
export function installConnection({ window: win = globalThis, timers, random, confirm, inHost, fullConfig } = {}) {
  const doc = win.document;
  ensureElements(doc);
  const view = createView(win);
  const panels = connectionPanels(win);
  const flow = createConnectionFlow({ window: win, view, timers, random, confirm, inHost, panels, fullConfig });
  // The repair button is usable only during recovery, with a repair writer, while nothing holds the lock.
  view.refreshControls = () => {
    const repair = doc.getElementById('configRepair');
    if (repair) repair.disabled = !flow.canRepair();
  };
  if (win.selectedDevice === undefined) win.selectedDevice = null;
  win.tovrenRecoveryActive = false;

  doc.getElementById('test').addEventListener('click', (event) => {
    const detail = event.detail && typeof event.detail === 'object' ? event.detail : {};
    flow.connect(detail);
  });
  doc.getElementById('configRepair')?.addEventListener('click', () => { if (flow.canRepair()) flow.repair(); });
  win.addEventListener('tovren-config-idle', view.refreshControls);

  win.addEventListener(GUIDE_EVENT, (event) => {
    const detail = event.detail ?? {};
    const hostMode = inHost ?? Boolean(win.__WVHOST__);
    if (hostMode && win.selectedDevice && panels.unappliedDraft()) return;
    view.clickConnect({ fromGuide: true, device: detail.device, id: detail.id, storageWarning: detail.storageWarning });
  });

  // navigator.hid may be replaced by the host bridge after this runs: listen on whichever is there
  // at load and at each connect.
  const watched = new WeakSet();
  const watch = () => {
    const hid = win.navigator?.hid;
    if (!hid || typeof hid.addEventListener !== 'function' || watched.has(hid)) return;
    watched.add(hid);
    hid.addEventListener('disconnect', (event) => flow.drop(event.device));
  };
  watch();
  doc.getElementById('test').addEventListener('click', watch, { capture: true });
  if (doc.readyState !== 'complete') win.addEventListener('load', watch, { once: true });

  win.addEventListener(DEVICE_TIMEOUT_EVENT, (event) => {
    event.preventDefault();
    flow.drop(event.detail, { timeout: true });
  });
  const handle = { ...flow, panels, watch };
  view.refreshControls();
  return handle;
}

// Dashboard and receiver-protocol script of the main page.
import { showReceiver } from './connection.js';
import { createRouter } from './router.js';
import { installTheme } from './theme.js';
import { installConnection } from '../connection/index.js';
import { mountLogView } from '../diagnostics/log-view.js';
import { invoke } from '../host/bridge.js';
import { installStandby } from '../features/standby/index.js';
import { installPairing } from '../features/pairing/index.js';
import { installMapping } from '../features/mapping/index.js';
import { installCalibration } from '../features/calibration/index.js';
import { installAutomation } from '../features/turbo/index.js';
import { installUsbMode } from '../features/usb-mode/index.js';
import { installVibration } from '../features/vibration/index.js';
import { installPresets } from '../features/presets/index.js';
import { installLedSlots } from '../features/led-slots/index.js';
import { installGames } from '../features/games/index.js';
import { installPresetFiles } from '../features/presets/files-card.js';
import { installPresetStore } from '../features/presets/store.js';
import { installPresetCard } from '../features/presets/custom-card.js';

function start() {
  const line = document.getElementById('result');
  if (line && !line.textContent) showReceiver(null);
  installTheme({ window });
  window.tovrenRouter = createRouter({ window });
  window.tovrenRouter.install();
  if (!window.tovrenConnection) installConnection({ window });
  if (!window.tovrenHostWakeInstalled) installStandby({ window });
  if (!window.tovrenHostSwitch) installPairing({ window });
  if (!window.tovrenMapping) installMapping({ window });
  if (!window.tovrenCalibration) installCalibration({ window });
  const logView = document.getElementById('diagnosticsLogView');
  if (logView) mountLogView(logView, { invoke });
  if (!window.tovrenAutomation) installAutomation({ window });
  if (!window.tovrenRuntime) installUsbMode({ window });
  if (!window.tovrenVibration) installVibration({ window });
  if (!window.tovrenPresets) installPresets({ window });
  if (!window.tovrenPresetStore && window.__WVHOST__) installPresetStore({ window, invoke });
  if (!window.tovrenPresetCard) installPresetCard({ window });
  if (!window.tovrenLedSlots) installLedSlots({ window });
  if (!window.tovrenGames) installGames({ window, invoke });
  if (!window.tovrenPresetFiles) installPresetFiles({ window, invoke });
  document.documentElement.dataset.dashboard = 'ready';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();

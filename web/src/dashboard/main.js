// Dashboard and receiver-protocol script of the main page.
import { showReceiver } from './connection.js';
import { createRouter } from './router.js';
import { installTheme } from './theme.js';
import { installConnection } from '../connection/index.js';
import { mountLogView } from '../diagnostics/log-view.js';
import { hasHost, invoke, listen } from '../host/bridge.js';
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
import { installAppSettings } from '../features/app-settings/index.js';
import { installDisplaySwitch } from '../features/display-switch/index.js';
import { installGameAudio } from '../features/game-audio/index.js';
import { installReleaseNotes } from '../updates/release-notes.js';
import { installControllerHotkey } from '../features/controller-hotkey/index.js';
import { installGamepadNavigation } from '../features/gamepad-nav/index.js';

function start() {
  const line = document.getElementById('result');
  if (line && !line.textContent) showReceiver(null);
  installTheme({ window });
  installReleaseNotes(window);
  const router = createRouter({ window });
  router.install();
  // A feature reaches another through what it is given here: a function answering the other's
  // handle, so a feature installed later is found when the call comes. The order is the page's.
  const h = { router };
  const commandRunning = () => h.calibration?.commandRunning() === true;
  const recordSnapshot = (change) => h.presets?.record(change);
  const usbMode = () => h.usbMode?.control.current();
  h.connection = installConnection({ window, fullConfig: () => h.presets?.fullConfig });
  if (!window.tovrenHostWakeInstalled) installStandby({ window, usbModeControl: () => h.usbMode?.control });
  if (!window.tovrenHostSwitch) installPairing({ window });
  h.mapping = installMapping({ window, recordSnapshot });
  h.calibration = installCalibration({ window, usbModeControl: () => h.usbMode?.control });
  const logView = document.getElementById('diagnosticsLogView');
  if (logView) mountLogView(logView, { invoke });
  h.automation = installAutomation({ window });
  h.settings = installAppSettings({ window, invoke, listen, host: hasHost() });
  h.displaySwitch = installDisplaySwitch({ window, invoke, listen, host: hasHost() });
  h.controllerHotkey = installControllerHotkey({ window, invoke, listen, host: hasHost() });
  h.usbMode = installUsbMode({ window, presets: () => h.presets, batteryNoticesActive: () => h.settings.battery.active() });
  h.vibration = installVibration({ window, runtime: h.usbMode, recordSnapshot, usbMode, refreshLayout: (device) => h.mapping.refreshLayout(device) });
  h.presets = installPresets({ window, usbMode });
  h.vibration.use({ fullConfig: h.presets.fullConfig });
  // The audio-to-haptics commands exist only in the desktop host.
  if (hasHost()) h.gameAudio = installGameAudio({ window, invoke });
  if (!window.tovrenPresetStore && window.__WVHOST__) installPresetStore({ window, invoke, presetCard: () => h.presetCard });
  h.presetCard = installPresetCard({ window, automation: () => h.automation, ledSlots: () => h.ledSlots, presets: () => h.presets, usbMode });
  h.ledSlots = installLedSlots({ window, runtime: () => h.usbMode, calibrationRunning: commandRunning });
  h.games = installGames({ window, invoke, presetCard: () => h.presetCard, calibrationRunning: commandRunning });
  if (!window.tovrenPresetFiles) installPresetFiles({ window, invoke, usbMode, busyLock: () => h.games?.lock });
  // Navigation pauses while a calibration reads the sticks (the gyro in its two still phases, and
  // the setup guide's stick calibration).
  const calibrating = () => window.tovrenCalibrationNavPaused === true || [1, 4].includes(h.calibration?.gyro.record()?.phase)
    || window.tovrenSetup?.calibrating === true;
  h.gamepadNavigation = installGamepadNavigation({ window, listen, host: hasHost(), calibrating });
  // The features' handles, for whoever on the page follows the start (a test host does).
  window.dispatchEvent(new CustomEvent('tovren-dashboard-installed', { detail: h }));
  document.documentElement.dataset.dashboard = 'ready';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();

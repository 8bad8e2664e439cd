// Native bridge script of the main page: page start-up against the desktop host.
// It collects uncaught errors for the self-test, mirrors the stored values, installs the receiver
// layer, asks the run mode and answers the native close and quit requests. The connection line
// belongs to the connect flow.
import { hasHost, invoke, listen } from '../host/bridge.js';
import { receiverUpdateWorking } from '../kit/busy.js';
import { collectPageErrors, startNativeBridge } from '../dashboard/native-start.js';
import { installUserDataMirror } from '../storage/user-data-mirror.js';
import { installHidBridge } from '../hid/index.js';
import { installSerialBridge } from '../serial/native-port.js';
import { createSerialLoader } from '../serial/loader.js';
import * as reportCodec from '../hid/report-codec.js';
import * as reportTable from '../hid/report-table.js';

// From the very start, so that an error in any later step is reported too.
const startupErrors = collectPageErrors(window);

// Stored values next: every later script reads its settings from the mirrored storage.
installUserDataMirror({ window, invoke, host: hasHost() });

// The main page script hands out its features' handles once they are installed.
let dashboard = null;
window.addEventListener('tovren-dashboard-installed', (event) => { dashboard = event.detail; });

// ---- Receiver layer: navigator.hid over the hid_ commands, tovrenHidQueue, busy, auto-connect ----
// Installed before the feature scripts run. Auto-connect starts only once the run mode is known
// (never in the smoke-test modes); from then on a status event also tries to connect.
let hidReconnecting = false;
const hidLayer = hasHost()
  ? installHidBridge({
    invoke,
    window,
    autoConnect: false,
    // The periodic reconnect leaves the receiver alone while an update works on it.
    isUpdateRunning: () => receiverUpdateWorking(window),
    // Invalid stored preset data stops the automatic connecting until the user has dealt with it.
    migrationFailed: () => window.tovrenPresetStore?.hasBadData?.() === true,
    // A receiver the connect flow tested but could not select is not tested again every cycle.
    alreadyTested: (device) => dashboard?.connection?.testedOnly?.(device) === true,
    listen: (name, handler) => listen(name, ({ payload }) => (hidReconnecting && name === 'native-hid-status'
      ? hidLayer.autoConnect.onStatusEvent(payload) : handler(payload))),
  })
  : null;
// The dashboard script takes the report table and codec from here; without a host there is no
// validator to add to them.
if (!hidLayer) window.tovrenReports = { ...reportTable, ...reportCodec };
const hidReceivers = hidLayer && {
  list: () => hidLayer.hid.getDevices(),
  startReconnect: () => { hidReconnecting = true; hidLayer.autoConnect.start(); },
};
// ---- end of the receiver layer ----

// ---- Serial layer: navigator.serial over the serial_ commands ----
// The flasher comes through the setup module the page loads anyway, which loads it on demand; it
// is imported by address so that this script stays small.
const SETUP_MODULE = './c.671ec9e2d66b877d.js';
const serialLayer = hasHost() ? installSerialBridge({ invoke, window }) : null;
const serialLoader = serialLayer && createSerialLoader({
  layer: serialLayer,
  importFlasher: () => import(new URL(SETUP_MODULE, window.location.href).href).then((setup) => setup.loadFlasher()),
});

async function start() {
  if (!hasHost()) return;
  // `receivers` lists through the device shim and starts the reconnect once those are installed.
  await startNativeBridge({
    invoke,
    listen,
    window,
    errors: startupErrors,
    receivers: hidReceivers,
    dashboard: () => dashboard,
    openSerial: serialLoader,
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();

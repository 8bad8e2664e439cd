// Native bridge script of the main page: page start-up against the desktop host.
// It asks the run mode, keeps the connection line in step with the receiver status
// events, and collects uncaught errors for the self-test.
import { hasHost, invoke, listen } from '../host/bridge.js';
import { showReceiver } from '../dashboard/connection.js';
import { installUserDataMirror } from '../storage/user-data-mirror.js';

// Stored values first: every later script reads its settings from the mirrored storage.
installUserDataMirror({ window, invoke, host: hasHost() });

const startupErrors = [];
window.addEventListener('error', (event) => startupErrors.push(String(event.message)));
window.addEventListener('unhandledrejection', (event) => startupErrors.push(String(event.reason)));
window.tovrenStartupErrors = startupErrors;

async function start() {
  if (!hasHost()) return;
  listen('native-hid-status', ({ payload }) => showReceiver(payload));
  const mode = await invoke('app_mode').catch((error) => {
    startupErrors.push(String(error));
    return false;
  });
  document.documentElement.dataset.appMode = mode === true ? 'smoke' : 'normal';
  const status = await invoke('hid_status').catch(() => null);
  showReceiver(status);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();

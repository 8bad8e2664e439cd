// Dashboard and receiver-protocol script of the main page.
import { showReceiver } from './connection.js';

function start() {
  const line = document.getElementById('result');
  if (line && !line.textContent) showReceiver(null);
  document.documentElement.dataset.dashboard = 'ready';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();

// The connection line of the top bar (`result`).
export const NOT_CONNECTED = '尚未连接';

export function showReceiver(identity) {
  const line = document.getElementById('result');
  if (!line) return;
  const connected = Boolean(identity && typeof identity === 'object');
  line.textContent = connected ? String(identity.productName || identity.id) : NOT_CONNECTED;
  line.dataset.connected = connected ? 'true' : 'false';
}

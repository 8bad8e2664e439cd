// The host API of the embedded pages, window.__WVHOST__: invoke(name, args) calls one native
// command and resolves to its JSON reply or rejects with its error text; listen(event, handler)
// receives native events ({event, payload}) and returns a function that stops listening.
// The native side injects this script with `hostConfig` bound; it picks the transport once:
// the desktop window's script message handler, or the test host's HTTP bridge.
import { errorText } from './error-text.js';
/* global hostConfig */

const listeners = new Map();

function dispatch(event, payload) {
  const handlers = listeners.get(event);
  if (!handlers) return;
  for (const handler of [...handlers]) {
    try {
      handler({ event, payload });
    } catch (error) {
      // A failing listener must not stop the others; report it like any uncaught error.
      setTimeout(() => {
        throw error;
      });
    }
  }
}

function listen(event, handler) {
  if (typeof handler !== 'function') throw new TypeError('handler must be a function');
  let handlers = listeners.get(event);
  if (!handlers) listeners.set(event, (handlers = new Set()));
  const entry = (message) => handler(message);
  handlers.add(entry);
  return () => handlers.delete(entry);
}

function messageHandlerTransport(config) {
  const handler = window.webkit.messageHandlers[config.handler];
  const nonce = config.nonce;
  return (name, args) =>
    handler.postMessage({ nonce, name, args }).then(
      // The reply is the JSON text of the value (an object handed over would lose its key order).
      (text) => (typeof text === 'string' ? JSON.parse(text) : null),
      (error) => {
        throw errorText(error);
      },
    );
}

function httpTransport(config) {
  const base = config.base;
  let cursor = config.eventCursor;
  const poll = async () => {
    for (;;) {
      try {
        const response = await fetch(`${base}events?after=${cursor}`, { cache: 'no-store' });
        if (!response.ok) throw new Error(`events ${response.status}`);
        const batch = await response.json();
        cursor = batch.next;
        for (const item of batch.events) dispatch(item.event, item.payload);
      } catch {
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
    }
  };
  poll();
  return async (name, args) => {
    let response;
    try {
      response = await fetch(`${base}invoke`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ name, args }),
        cache: 'no-store',
      });
    } catch (error) {
      throw errorText(error);
    }
    const body = await response.json().catch(() => null);
    if (body && body.ok === true) return body.value ?? null;
    throw body && typeof body.error === 'string' ? body.error : `bridge ${response.status}`;
  };
}

(() => {
  if (window.__WVHOST__ || window.location.origin !== hostConfig.origin) return;
  const send = hostConfig.transport === 'http' ? httpTransport(hostConfig) : messageHandlerTransport(hostConfig);
  const invoke = (name, args) => {
    if (typeof name !== 'string') return Promise.reject('command name must be a string');
    const body = args === undefined ? {} : args;
    return send(name, body);
  };
  const api = Object.freeze({ invoke, listen });
  Object.defineProperty(window, '__WVHOST__', { value: api, enumerable: false });
  Object.defineProperty(window, '__dispatch', { value: dispatch, enumerable: false });
})();

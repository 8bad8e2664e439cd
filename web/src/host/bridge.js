// The one function through which page code reaches the native side, over whichever host
// transport exists; without a host (a plain browser) every call fails with one text.
export const NO_HOST = '桌面宿主不可用';

export function hasHost() {
  return typeof window !== 'undefined' && Boolean(window.__WVHOST__);
}

export function invoke(name, args = {}) {
  if (!hasHost()) return Promise.reject(NO_HOST);
  return window.__WVHOST__.invoke(name, args);
}

export function listen(event, handler) {
  if (!hasHost()) return () => {};
  return window.__WVHOST__.listen(event, handler);
}

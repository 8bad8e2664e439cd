// Page storage pieces: the in-memory stand-in for the web view's local storage, and the page
// global `tovrenStorage` through which the pages read and write their stored values.

// Same operations as the web view's Storage (length, key, getItem, setItem, removeItem, clear),
// keys and values converted to text, kept only for the life of the page.
export function createMemoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries).map(([key, value]) => [String(key), String(value)]));
  return {
    get length() {
      return map.size;
    },
    key(index) {
      const keys = [...map.keys()];
      const at = Number(index) >>> 0;
      return at < keys.length ? keys[at] : null;
    },
    getItem(key) {
      const value = map.get(String(key));
      return value === undefined ? null : value;
    },
    setItem(key, value) {
      map.set(String(key), String(value));
    },
    removeItem(key) {
      map.delete(String(key));
    },
    clear() {
      map.clear();
    },
  };
}

// `tovrenStorage` over whichever storage `current()` answers at the moment of the call.
//   read(key, parser?) -> {state: 'inaccessible', error} | {state: 'missing'}
//                       | {state: 'valid', raw, value} | {state: 'corrupt', raw, error}
//   getItem(key) -> raw text or null (a storage error is rethrown); setItem, removeItem write through.
export function createPageStorage(current) {
  return Object.freeze({
    read(key, parser) {
      let raw;
      try {
        raw = current().getItem(key);
      } catch (error) {
        return { state: 'inaccessible', error };
      }
      if (raw === null || raw === undefined) return { state: 'missing' };
      if (typeof parser !== 'function') return { state: 'valid', raw, value: raw };
      try {
        return { state: 'valid', raw, value: parser(raw) };
      } catch (error) {
        return { state: 'corrupt', raw, error };
      }
    },
    getItem: (key) => current().getItem(key),
    setItem: (key, value) => current().setItem(key, value),
    removeItem: (key) => current().removeItem(key),
  });
}

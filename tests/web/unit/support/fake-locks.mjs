// A Web Locks stand-in with the two modes and `ifAvailable`: a request that cannot be granted at
// once runs its callback with null, as the browser's does. Waiting requests are not modelled, so a
// caller that would wait fails loudly instead.
export function createFakeLocks() {
  const held = new Map(); // name -> { mode, count }
  const requests = [];
  return {
    requests,
    held,
    async request(name, options, callback) {
      requests.push({ name, ...options });
      if (!options?.ifAvailable) throw new Error(`lock ${name} requested without ifAvailable`);
      const mode = options.mode ?? 'exclusive';
      const current = held.get(name);
      const grantable = !current || (mode === 'shared' && current.mode === 'shared');
      if (!grantable) return callback(null);
      held.set(name, { mode, count: (current?.count ?? 0) + 1 });
      try {
        return await callback({ name, mode });
      } finally {
        const now = held.get(name);
        if (now.count === 1) held.delete(name);
        else now.count -= 1;
      }
    },
  };
}

// A Storage over a Map with fault knobs: `dropWrites` ignores setItem, `failWrites` throws as a
// full quota does, `keepOnRemove` ignores removeItem.
export function createFaultyStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  const faults = { dropWrites: false, failWrites: false, keepOnRemove: false };
  return {
    faults,
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem(key, value) {
      if (faults.failWrites) throw new Error('QuotaExceededError');
      if (!faults.dropWrites) map.set(key, String(value));
    },
    removeItem(key) {
      if (!faults.keepOnRemove) map.delete(key);
    },
  };
}

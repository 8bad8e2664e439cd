// A manual clock for the page modules: timers fire only when a test advances time.
export function fakeTimers(start = 1_700_000_000_000) {
  let current = start;
  let seq = 0;
  const pending = new Map();
  const settle = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };
  const timers = {
    now: () => current,
    setTimeout(fn, ms = 0) {
      const id = ++seq;
      pending.set(id, { at: current + Math.max(0, ms), fn, id });
      return id;
    },
    clearTimeout(id) { pending.delete(id); },
    yield: () => new Promise((r) => setImmediate(r)),
    pendingCount: () => pending.size,
    settle,
    // Run every timer due within `ms`, in time order, letting promises settle between them.
    async advance(ms) {
      const end = current + ms;
      await settle();
      for (;;) {
        const due = [...pending.values()].filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
        if (!due) break;
        pending.delete(due.id);
        current = due.at;
        due.fn();
        await settle();
      }
      current = end;
      await settle();
    },
  };
  return timers;
}

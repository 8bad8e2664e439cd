// `tovrenHidQueue`: every page operation on the receiver runs here, one job at a time, interactive
// work ahead of background polls, each device call guarded by a 4-second lease. A call that times out
// is never repeated: the device is invalidated and stays "draining" until the stuck call settles.

export const BUSY_TEXT = '设备正忙，请稍后重试';
export const RECOVERY_TEXT = '配置恢复期间暂停独立配置操作';
export const LEASE_BUSY_TEXT = '上一次设备操作尚未结束，请稍后重连';
export const LEASE_DEAD_TEXT = '设备会话已失效，请重新连接';
export const LEASE_TIMEOUT_TEXT = '设备操作超时，写入结果待核对，请重新连接';
export const NO_DEVICE_TEXT = '接收器未连接';
export const LEASE_TIMEOUT_MS = 4000;
const BUSY_POLL_MS = 15;
const WAITER_POLL_MS = 50;
const DEFAULT_WAIT_MS = 2500;
const LEASED_METHODS = ['open', 'sendFeatureReport', 'receiveFeatureReport', 'receiveFeatureReportPassive',
  'receiveFeatureReportsPassive', 'close'];
export const COALESCE_KEYS = Object.freeze(['runtime-poll', 'stick-calibration', 'gyro-calibration', 'virtual-trigger',
  'auto-standby', 'host-wake', 'idle-hide', 'host-switch', 'receiver-hotkeys']);

// `timers`: { setTimeout, clearTimeout, now, yield? }. `window` supplies the page state the queue obeys: `configBusy`, `busy` (the lock function),
// `tovrenRecoveryActive`, `document.visibilityState`. `onTimeout(device)` is the page's time-out handler.
export function createHidQueue({ window: win = globalThis, timers = {}, onTimeout = () => {}, draining } = {}) {
  const setT = timers.setTimeout ?? globalThis.setTimeout.bind(globalThis);
  const clearT = timers.clearTimeout ?? globalThis.clearTimeout.bind(globalThis);
  const now = timers.now ?? (() => Date.now());
  const sleep = (ms) => new Promise((resolve) => setT(resolve, ms));
  // Lets other page work queue up between background jobs.
  const yieldOnce = timers.yield ?? (() => new Promise((resolve) => globalThis.setTimeout(resolve, 0)));
  const drainingDevices = draining ?? win.tovrenDrainingDevices ?? new Set();

  const interactive = [];
  const passive = [];
  let looping = false;
  let activeJob = null;
  let runningKey = null;
  let waiters = [];
  let externalWaiters = 0;
  const generations = new WeakMap();
  const leases = new WeakMap();

  const busyFlag = () => win.configBusy === true;
  const hidden = () => win.document?.visibilityState === 'hidden';
  const generation = (device) => generations.get(device) ?? 0;
  const isCurrent = (job) => generation(job.device) === job.generation && (!job.isCurrent || job.isCurrent() !== false);

  function wake() {
    const list = waiters;
    waiters = [];
    for (const fn of list) fn();
  }

  function signalOrTimeout(ms) {
    return new Promise((resolve) => {
      const timer = setT(done, ms);
      function done() { clearT(timer); resolve(); }
      waiters.push(done);
    });
  }

  function invalidate(device) {
    generations.set(device, generation(device) + 1);
    const held = leases.get(device);
    if (held) held.dead = true;
  }

  function lease(device) {
    if (drainingDevices.has(device) || leases.has(device)) throw new Error(LEASE_BUSY_TEXT);
    const originals = {};
    const held = { dead: false };
    const guarded = (name) => (...args) => {
      if (held.dead) return Promise.reject(new Error(LEASE_DEAD_TEXT));
      return new Promise((resolve, reject) => {
        let settled = false;
        const timer = setT(() => {
          if (settled) return;
          settled = true;
          invalidate(device);
          drainingDevices.add(device);
          call.catch(() => {}).then(() => (name === 'close' ? undefined : originals.close?.call(device)))
            .catch(() => {}).then(() => drainingDevices.delete(device));
          reject(new Error(LEASE_TIMEOUT_TEXT));
          try { onTimeout(device); } catch { /* the handler's own failure must not mask the time-out */ }
        }, LEASE_TIMEOUT_MS);
        const call = Promise.resolve().then(() => originals[name].apply(device, args));
        call.then((value) => {
          if (settled) return;
          settled = true;
          clearT(timer);
          if (held.dead) reject(new Error(LEASE_DEAD_TEXT)); else resolve(value);
        }, (error) => {
          if (settled) return;
          settled = true;
          clearT(timer);
          reject(held.dead ? new Error(LEASE_DEAD_TEXT) : error);
        });
      });
    };
    for (const name of LEASED_METHODS) {
      if (typeof device[name] !== 'function') continue;
      originals[name] = device[name];
      device[name] = guarded(name);
    }
    held.close = () => originals.close?.call(device);
    held.release = () => {
      if (leases.get(device) !== held) return;
      leases.delete(device);
      for (const [name, fn] of Object.entries(originals)) device[name] = fn;
    };
    leases.set(device, held);
    return held;
  }

  function setBusy(lockUI) {
    if (lockUI && typeof win.busy === 'function') win.busy(true);
    else win.configBusy = true;
  }

  function undoBusy(lockUI) {
    if (lockUI && typeof win.busy === 'function') win.busy(false);
    // A passive job held the flag without the page lock. Panels that drew their controls meanwhile
    // disabled them; the lock's own state comes back and, when idle, is announced so they redraw.
    else if (typeof win.busy?.refresh === 'function') win.busy.refresh();
    else win.configBusy = false;
  }

  async function runJob(job) {
    const isPassive = job.priority === 'passive';
    if (isPassive && ((hidden() && !job.allowHidden) || busyFlag())) return job.resolve(undefined);
    if (!isCurrent(job)) return job.resolve(undefined);
    if (!isPassive && busyFlag()) {
      const deadline = now() + (job.waitMs ?? DEFAULT_WAIT_MS);
      while (busyFlag()) {
        if (!isCurrent(job)) return job.resolve(undefined);
        if (now() >= deadline) return job.reject(new Error(BUSY_TEXT));
        await sleep(BUSY_POLL_MS);
      }
      if (!isCurrent(job)) return job.resolve(undefined);
    }
    const lockUI = !isPassive && job.lockUI !== false;
    setBusy(lockUI);
    activeJob = job;
    runningKey = isPassive ? job.coalesceKey ?? null : null;
    let failed = false;
    let error;
    let result;
    let held = null;
    const device = job.device;
    try {
      if (win.tovrenRecoveryActive && !job.repair) throw new Error(RECOVERY_TEXT);
      held = lease(device);
      if (job.openDevice !== false && !device.opened) await device.open();
      if (isCurrent(job)) result = await job.work(device);
    } catch (e) {
      failed = true;
      error = e;
    }
    try {
      if (job.closeDevice !== false && device.opened) {
        // A dead lease refuses every call, but the session must still end: close past it.
        const close = held?.dead && !drainingDevices.has(device) ? () => held.close() : () => device.close();
        await close();
      }
    } catch (e) {
      if (!failed) { failed = true; error = e; }
    } finally {
      // Whatever went wrong above, the busy flag and the running job must not stay set.
      held?.release();
      activeJob = null;
      runningKey = null;
      undoBusy(lockUI);
      wake();
    }
    if (failed) job.reject(error); else job.resolve(result);
    return undefined;
  }

  function mayRunPassive() {
    return passive.length > 0 && externalWaiters === 0 && !busyFlag();
  }

  async function loop() {
    if (looping) return;
    looping = true;
    try {
      for (;;) {
        let job = interactive.shift();
        if (!job) {
          if (externalWaiters > 0 || passive.length === 0) break;
          job = passive.shift();
        }
        await runJob(job);
        if (interactive.length === 0 && passive.length > 0 && externalWaiters === 0) await yieldOnce();
      }
    } finally {
      looping = false;
    }
    if (interactive.length > 0 || mayRunPassive()) loop();
  }

  function run(device, work, options = {}) {
    // Callers take the device from a list that may be empty by now (receiver gone or reconnecting).
    if (!device || typeof device !== 'object') return Promise.reject(new Error(NO_DEVICE_TEXT));
    const job = {
      device, work, priority: options.priority === 'passive' ? 'passive' : 'interactive',
      coalesceKey: options.coalesceKey, lockUI: options.lockUI, repair: options.repair,
      openDevice: options.openDevice, closeDevice: options.closeDevice, allowHidden: options.allowHidden,
      waitMs: options.waitMs, isCurrent: options.isCurrent, generation: generation(device),
    };
    if (job.priority === 'passive' && job.coalesceKey !== undefined
      && (runningKey === job.coalesceKey || passive.some((j) => j.coalesceKey === job.coalesceKey))) {
      return Promise.resolve(undefined);
    }
    const promise = new Promise((resolve, reject) => { job.resolve = resolve; job.reject = reject; });
    (job.priority === 'passive' ? passive : interactive).push(job);
    loop();
    return promise;
  }

  async function whenFree(predicate = () => true, limitMs = DEFAULT_WAIT_MS) {
    externalWaiters += 1;
    try {
      const deadline = now() + limitMs;
      for (;;) {
        if (!predicate()) return false;
        if (!busyFlag() && !activeJob) return predicate();
        const left = deadline - now();
        if (left <= 0) return false;
        await signalOrTimeout(Math.min(WAITER_POLL_MS, left));
      }
    } finally {
      externalWaiters -= 1;
      if (externalWaiters === 0 && !busyFlag()) kick();
    }
  }

  function kick() {
    wake();
    loop();
  }

  function passiveRead(device, report, options) {
    if (typeof device.receiveFeatureReportPassive === 'function') return device.receiveFeatureReportPassive(report, options);
    return device.receiveFeatureReport(report);
  }

  async function passiveReadBatch(device, reports, options) {
    if (typeof device.receiveFeatureReportsPassive === 'function') return device.receiveFeatureReportsPassive(reports, options);
    const out = [];
    for (const report of reports) out.push(await device.receiveFeatureReport(report));
    return out;
  }

  return {
    run,
    whenFree,
    kick,
    passiveRead,
    passiveReadBatch,
    lease,
    invalidate,
    isRuntimePoll: () => Boolean(activeJob) && activeJob.priority === 'passive' && runningKey === 'runtime-poll'
      && interactive.length === 0 && externalWaiters === 0,
    hasPendingInteractive: () => interactive.length > 0 || externalWaiters > 0,
    pendingCounts: () => ({
      interactive: interactive.length, passive: passive.length, running: Boolean(activeJob),
      externalInteractiveWaiters: externalWaiters,
    }),
    isDraining: (device) => drainingDevices.has(device),
  };
}

// The page lock `busy(on)`: sets `configBusy`, disables the controls that must not act meanwhile,
// tells each feature panel, and on release announces "tovren-config-idle" and kicks the queue.
// Panels and guides that hold the receiver for longer set a named force with `busy.force(name, on)`.
export const BUSY_HOOKS = ['hostWakeBusy', 'idleHideBusy', 'hostSwitchBusy', 'receiverHotkeysBusy'];

export function createBusyLock({ window: win = globalThis, onIdle = () => {} } = {}) {
  const forces = new Set();
  let requested = false;
  function apply() {
    const effective = requested || forces.size > 0;
    win.configBusy = effective;
    const doc = win.document;
    if (doc?.querySelectorAll) {
      for (const el of doc.querySelectorAll('[data-busy-lock], #configRepair')) el.disabled = effective;
    }
    for (const name of BUSY_HOOKS) {
      if (typeof win[name] === 'function') {
        try { win[name](effective); } catch { /* one panel's fault must not keep the lock stuck */ }
      }
    }
    if (!effective) {
      if (typeof win.dispatchEvent === 'function') win.dispatchEvent(new (win.Event ?? Event)('tovren-config-idle'));
      onIdle();
    }
    return effective;
  }
  function busy(on) {
    requested = Boolean(on);
    return apply();
  }
  busy.force = (name, on) => {
    if (on) forces.add(name); else forces.delete(name);
    return apply();
  };
  // Puts `configBusy` back to the lock's own state after something else set it.
  busy.refresh = () => apply();
  // Whether the lock itself is held; `configBusy` is also set during a passive read.
  busy.locked = () => requested || forces.size > 0;
  return busy;
}

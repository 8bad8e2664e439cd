// The LED tab of the presets card: the receiver's four LED slots of the current USB output mode, the
// writing or clearing of a slot with a bank preset, the link records that carry later preset
// changes into the slots, and the watch of the active slot during the runtime poll.
//
//   const ledSlots = installLedSlots({ window, runtime, calibrationRunning });   // once
//
// The handle: { syncAfterPresetChange(change) -> text to append, refresh() }.
// change: { kind: 'overwrite' | 'rename', preset: { id, name, data }, oldName, oldData }.
import { USB_MODE_NAMES } from '../../hid/report-table.js';
import { joinConnectionPanel, connectionPanels, PRESET_SLOTS } from '../../kit/connection-panels.js';
import { SLOT_COUNT, SLOT_REPORT, SlotError, cutName, receiverDigest, linkKey, parseLink, parseSlotReply } from './slot-codec.js';
import { readAllSlots, readWholeSlot, writeSlot } from './slots.js';
import { readFullConfig } from '../../kit/full-config.js';
import { calibrating as calibrationShowing } from '../../kit/busy.js';
import { errorText, sleeper } from '../../kit/report-io.js';

export const LED_TEXTS = Object.freeze({
  unsupported: '需更新支持灯位预设的固件。',
  keep: '请选择操作（保留现状）',
  clear: '明确清除此灯位',
  saved: (name) => `设备已保存：${name || '未命名预设'}`,
  unlinked: '设备未关联',
  unread: '未读取',
  undecodable: (reason) => `已占用，内容无法解析：${reason}`,
  noActive: '当前未选用灯位预设',
  active: (n) => `当前预设：灯位 ${n}`,
  activeUnknown: '当前灯位未确认',
  title: (mode) => `${mode} 指示灯预设（4 / 16）`,
  readPaused: '灯位关联未读全，已暂停保存。请重新读取灯位。',
  readDone: '已读取接收器保存的灯位关联。',
  confirmClear: (n, name) => `确认清除灯位 ${n} 的已保存预设“${name}”？`,
  linked: (n, name) => `灯位 ${n} 已关联“${name}”，已写入设备并回读确认。`,
  cleared: (n) => `灯位 ${n} 已清除关联，已写入设备并回读确认。`,
  failed: (message) => `关联未确认：${message}`,
  slotModified: (n) => `灯位 ${n} 已被修改，请重新保存关联`,
  legacyAmbiguous: '旧关联无法唯一确认，请重新保存关联',
  synced: (list) => `灯位 ${list} 已同步。`,
  syncPartial: (details) => `灯位同步未全部确认。${details}`,
  syncUnread: ' 灯位未读全，未同步。',
  retry: '重新读取灯位',
  save: '保存到灯位',
  changed: '接收器或预设已改变',
});

const WATCH_MS = 500;
const BANK_KEY = 'tovren.presets.v2.mode';
// Connection slots whose panels are read again after the controller switched LED slots.
const REREAD_SLOTS = ['gains', 'ordinaryAlgorithm', 'xboxCustom', 'referenceTuning', 'hdReserve', 'hdAudio', 'virtualTrigger'];

const sameBytes = (a, b) => !!a && !!b && a.length === b.length && Array.from(a).every((v, i) => v === b[i]);

// `runtime()`: the runtime panel, re-read after a slot switch; `calibrationRunning()`: a stick or gyro
// command runs; `sliderDragging()`: a slider is being dragged (no background poll then).
export function createLedSlots({
  window: win = globalThis, timers = {}, random, subtle, confirm,
  runtime = () => null, calibrationRunning = () => false, sliderDragging = () => false,
} = {}) {
  const doc = win.document;
  const now = timers.now ?? (() => Date.now());
  const sleep = sleeper(timers);
  const rand = random ?? (() => Math.floor(Math.random() * 256));
  const ask = confirm ?? ((text) => (typeof win.confirm === 'function' ? win.confirm(text) : false));
  const el = (id) => doc.getElementById(id);
  const state = {
    device: null, ctx: null, mode: null, supported: false, overview: null, readFailed: false, digest: null,
    memLinks: new Map(), decode: [], writing: false, status: '', nextWatch: 0, lastActive: null, session: 0,
  };

  function ensureCard() {
    if (el('ledSlotRows')) return;
    const title = el('controllerPresetTitle');
    const card = title?.closest('section') ?? doc.body;
    const rows = doc.createElement('div');
    rows.id = 'ledSlotRows';
    for (let n = 0; n < SLOT_COUNT; n++) {
      const row = doc.createElement('div');
      row.className = 'led-slot';
      row.innerHTML = `<span class="led-slot-name">灯位 ${n + 1}</span> <select id="ledSlotChoice${n}" data-busy-lock></select>`
        + ` <button type="button" id="ledSlotSave${n}" data-busy-lock>${LED_TEXTS.save}</button>`
        + ` <span id="ledSlotSaved${n}" class="note"></span>`;
      rows.appendChild(row);
    }
    const active = doc.createElement('p');
    active.id = 'ledSlotActive';
    active.className = 'note';
    const retry = doc.createElement('button');
    retry.type = 'button';
    retry.id = 'ledSlotRetry';
    retry.textContent = LED_TEXTS.retry;
    const status = doc.createElement('p');
    status.id = 'ledSlotStatus';
    status.className = 'note';
    status.setAttribute('role', 'status');
    card.append(active, rows, retry, status);
    retry.addEventListener('click', () => { void refresh(); });
    for (let n = 0; n < SLOT_COUNT; n++) el(`ledSlotSave${n}`).addEventListener('click', () => { void saveSlot(n); });
  }

  // The bank of the mode as page storage holds it; null with an error when unreadable.
  function bank() {
    const read = win.tovrenStorage?.read?.(`${BANK_KEY}${state.mode}`, (raw) => JSON.parse(raw));
    if (!read || read.state === 'missing') return { items: [] };
    if (read.state !== 'valid' || !Array.isArray(read.value?.items)) return { items: [], error: true };
    return { items: read.value.items };
  }

  const clearValue = (items) => {
    let v = 'clear';
    while (items.some((p) => p.id === v)) v += '-';
    return v;
  };

  function linkGet(slot) {
    const key = state.digest ? linkKey(state.digest, state.mode, slot) : null;
    if (!key) return { link: state.memLinks.get(`${state.mode}.${slot}`) };
    const raw = win.tovrenStorage?.getItem?.(key);
    if (raw === null || raw === undefined) return { link: undefined };
    try { return { link: parseLink(raw) }; } catch (e) { return { error: e.message }; }
  }

  function linkSet(slot, value) {
    if (!state.digest) { state.memLinks.set(`${state.mode}.${slot}`, value); return; }
    win.tovrenStorage.setItem(linkKey(state.digest, state.mode, slot), JSON.stringify(value));
  }

  function render() {
    ensureCard();
    const title = el('controllerPresetTitle');
    if (title && state.mode !== null) title.textContent = LED_TEXTS.title(USB_MODE_NAMES[state.mode]);
    const { items } = bank();
    const ready = state.supported && state.overview && !state.readFailed;
    for (let n = 0; n < SLOT_COUNT; n++) {
      const select = el(`ledSlotChoice${n}`);
      const keep = select.value;
      select.replaceChildren();
      const add = (value, text) => { const o = doc.createElement('option'); o.value = value; o.textContent = text; select.appendChild(o); };
      add('', LED_TEXTS.keep);
      add(clearValue(items), LED_TEXTS.clear);
      for (const p of items) add(p.id, p.name);
      select.value = [...select.options].some((o) => o.value === keep) ? keep : '';
      select.disabled = !ready || state.writing;
      el(`ledSlotSave${n}`).disabled = !ready || state.writing;
      const s = state.overview?.slots[n];
      let saved = LED_TEXTS.unread;
      if (s && state.decode[n]) saved = LED_TEXTS.undecodable(state.decode[n]);
      else if (s) saved = s.holds ? LED_TEXTS.saved(s.name) : LED_TEXTS.unlinked;
      el(`ledSlotSaved${n}`).textContent = saved;
    }
    const a = state.overview?.active;
    el('ledSlotActive').textContent = !state.overview ? LED_TEXTS.activeUnknown
      : a === 255 ? LED_TEXTS.noActive : LED_TEXTS.active(a + 1);
    el('ledSlotRetry').disabled = !state.supported || !state.device || state.writing;
    el('ledSlotStatus').textContent = state.supported || !state.device ? state.status : LED_TEXTS.unsupported;
  }

  const current = (device, session) => () => state.device === device && state.session === session
    && win.selectedDevice === device && !!state.supported;

  async function readOverview(io, isCurrent) {
    try {
      const all = await readAllSlots(io, { mode: state.mode, sleep, isCurrent });
      if (!isCurrent()) return;
      state.overview = all;
      state.decode = [];
      state.readFailed = false;
      state.lastActive = all.active;
      state.status = LED_TEXTS.readDone;
    } catch (error) {
      if (!isCurrent()) return;
      state.overview = null;
      state.readFailed = true;
      state.status = LED_TEXTS.readPaused;
      win.tovrenDiagnostics?.record?.('warn', 'controller_presets.unavailable',
        { report: SLOT_REPORT, mode: state.mode, reason: errorText(error) });
    }
  }

  const panel = {
    async connect(ctx) {
      state.session += 1;
      state.device = ctx.device;
      state.ctx = ctx;
      state.mode = ctx.facts?.usbMode ?? null;
      state.supported = Boolean(ctx.caps?.ledSlots && ctx.caps?.fullConfiguration) && state.mode !== null;
      state.overview = null;
      state.status = '';
      state.memLinks = new Map();
      state.digest = await receiverDigest(ctx.device?.serialNumber, subtle ?? win.crypto?.subtle).catch(() => null);
      if (state.supported) await readOverview(ctx.io, () => ctx.isCurrent() && state.device === ctx.device);
      if (ctx.isCurrent()) render();
    },
    reset() {
      state.session += 1;
      Object.assign(state, { device: null, ctx: null, mode: null, supported: false, overview: null, readFailed: false,
        digest: null, decode: [], writing: false, status: '', lastActive: null });
      state.memLinks = new Map();
      render();
    },
  };

  async function refresh() {
    const device = state.device;
    if (!device || !state.supported || state.writing) return;
    const isCurrent = current(device, state.session);
    try {
      await win.tovrenHidQueue.run(device, (d) => readOverview(d, isCurrent), { isCurrent });
    } catch (error) {
      if (isCurrent()) state.status = LED_TEXTS.failed(errorText(error));
    }
    if (isCurrent()) render();
  }

  const header = () => ({ format: state.overview.format, size: state.overview.size, pages: state.overview.pages, mode: state.mode });

  // One slot write inside a queue job; `preset` null clears. Answers writeSlot's result.
  async function writeOne(d, n, preset, stillValid) {
    const known = state.overview.slots[n];
    const out = await writeSlot(d, {
      slot: n, known, header: header(), preset, stillValid, random: rand, sleep,
      readFull: async () => (await readFullConfig(d, { mode: state.mode, sleep, isCurrent: stillValid })).block,
      storeLink: async (value) => linkSet(n, value),
    });
    state.overview.slots[n] = { ...known, holds: !!preset, revision: out.revision, name: out.name };
    state.overview.mask = preset ? state.overview.mask | (1 << n) : state.overview.mask & ~(1 << n);
    state.decode[n] = null;
    return out;
  }

  const calibrating = () => calibrationShowing(win, calibrationRunning);

  async function saveSlot(n) {
    const device = state.device;
    const select = el(`ledSlotChoice${n}`);
    const value = select?.value ?? '';
    if (!device || !state.overview || state.readFailed || state.writing || value === '') return;
    const { items, error } = bank();
    const clearing = value === clearValue(items);
    const preset = clearing ? null : items.find((p) => p.id === value);
    const slot = state.overview.slots[n];
    if (!clearing && !preset) return;
    if (clearing && slot.holds && !ask(LED_TEXTS.confirmClear(n + 1, slot.name || '未命名预设'))) return;
    const isCurrent = current(device, state.session);
    const mode = state.mode;
    const revision = slot.revision;
    const stillValid = () => isCurrent() && state.mode === mode && state.overview?.slots[n]?.revision === revision
      && !calibrating() && !bank().error && !error && (clearing || bank().items.some((p) => p.id === value));
    state.writing = true;
    render();
    try {
      await win.tovrenHidQueue.run(device, async (d) => {
        try {
          const out = await writeOne(d, n, preset ? { id: preset.id, name: preset.name, data: preset.data } : null, stillValid);
          state.status = preset ? LED_TEXTS.linked(n + 1, out.name) : LED_TEXTS.cleared(n + 1);
          select.value = '';
        } catch (e) {
          if (e instanceof SlotError && e.kind === 'modified') {
            select.value = '';
            await readOverview(d, isCurrent);
          } else if (e instanceof SlotError && /无法解析/.test(e.message)) {
            state.decode[n] = e.message;
          }
          throw e;
        }
      }, { isCurrent });
    } catch (e) {
      if (isCurrent()) state.status = LED_TEXTS.failed(errorText(e));
    } finally {
      state.writing = false;
      if (state.device === device) render();
    }
  }

  // After the custom-preset card overwrote or renamed a preset: rewrites the slots linked to it.
  async function syncAfterPresetChange(change) {
    const device = state.device;
    if (!device || !state.supported) return '';
    if (!state.overview || state.readFailed) return LED_TEXTS.syncUnread;
    const { preset, kind, oldName, oldData } = change;
    const isCurrent = current(device, state.session);
    const done = [];
    const problems = [];
    const { items } = bank();
    try {
      await win.tovrenHidQueue.run(device, async (d) => {
        for (let n = 0; n < SLOT_COUNT; n++) {
          const s = state.overview.slots[n];
          if (!s.holds) continue;
          const { link, error } = linkGet(n);
          if (error) { problems.push(error); break; }
          let target = null;
          if (link) {
            if (link.id !== preset.id) continue;
            if (link.revision !== s.revision) { problems.push(LED_TEXTS.slotModified(n + 1)); break; }
            target = s;
          } else if (link === undefined && s.name === cutName(oldName)) {
            const whole = await readWholeSlot(d, { ...header(), slot: n });
            const others = items.filter((p) => p.id !== preset.id && cutName(p.name) === s.name);
            if (!sameBytes(whole.block, oldData?.full) || others.length > 0) {
              problems.push(LED_TEXTS.legacyAmbiguous);
              continue;
            }
            target = s;
          } else {
            continue;
          }
          let data = preset.data;
          if (kind === 'rename') {
            const whole = await readWholeSlot(d, { ...header(), slot: n });
            data = { ...preset.data, full: Array.from(whole.block) };
          }
          const revision = target.revision;
          const stillValid = () => isCurrent() && state.overview?.slots[n]?.revision === revision && !calibrating();
          try {
            await writeOne(d, n, { id: preset.id, name: preset.name, data }, stillValid);
            done.push(n + 1);
          } catch (e) {
            problems.push(`灯位 ${n + 1}：${errorText(e)}`);
            break;
          }
        }
      }, { isCurrent });
    } catch (e) {
      problems.push(errorText(e));
    }
    if (isCurrent()) render();
    let out = '';
    if (done.length) out += LED_TEXTS.synced(done.join('、'));
    if (problems.length) out += LED_TEXTS.syncPartial(problems.join('；'));
    return out;
  }

  // Runtime-poll hook (inside the poll's queue job, so the busy flag is set): notices the
  // controller's slot switch and reads the panels again.
  // `due`: the runtime panel's full refresh asks now, whatever the poll pace.
  async function watch(io, { due = false } = {}) {
    const o = state.overview;
    if (!o || state.readFailed || state.writing || !state.supported || o.mask === 0) return;
    if ((!due && now() < state.nextWatch) || doc.visibilityState === 'hidden' || calibrating()
      || sliderDragging() === true || win.tovrenHidQueue?.hasPendingInteractive?.() === true) return;
    state.nextWatch = now() + WATCH_MS;
    try {
      const passive = win.tovrenHidQueue?.passiveRead ? await win.tovrenHidQueue.passiveRead(io, SLOT_REPORT)
        : await io.receiveFeatureReport(SLOT_REPORT);
      const r = parseSlotReply(passive, { mode: state.mode });
      if (r.active === state.lastActive) return;
      if (r.active === 255 || !((r.mask >> r.active) & 1) || r.save === 1) {
        state.lastActive = r.active; o.active = r.active; render();
        return;
      }
      const device = state.device;
      const ctx = { ...state.ctx, io, isCurrent: () => state.device === device && win.selectedDevice === device };
      for (const panel of connectionPanels(win).inSlot('gains')) await panel.connect(ctx);
      const again = parseSlotReply(await io.receiveFeatureReport(SLOT_REPORT), { mode: state.mode });
      if (again.active !== r.active || again.mask !== r.mask || again.save === 1) throw new SlotError(LED_TEXTS.changed);
      for (const slot of REREAD_SLOTS.filter((s) => s !== 'gains')) {
        for (const panel of connectionPanels(win).inSlot(slot)) await panel.connect(ctx);
      }
      // The runtime panel reads itself in a job of its own, after this poll.
      Promise.resolve(runtime()?.refresh?.()).catch(() => {});
      state.lastActive = r.active;
      o.active = r.active;
      render();
    } catch {
      state.nextWatch = now() + WATCH_MS;
    }
  }

  return { panel, render, refresh, saveSlot, syncAfterPresetChange, watch, state };
}

export function installLedSlots({ window: win = globalThis, ...options } = {}) {
  const slots = createLedSlots({ window: win, ...options });
  slots.render();
  joinConnectionPanel(PRESET_SLOTS.presets, slots.panel, win);
  options.runtime?.()?.onPoll?.((io) => slots.watch(io));
  options.runtime?.()?.onFullRefresh?.((io) => slots.watch(io, { due: true }));
  return { syncAfterPresetChange: slots.syncAfterPresetChange, refresh: slots.refresh };
}

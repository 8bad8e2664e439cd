// The games view of the desktop host: per USB output mode the game rules (program, preset while it
// runs, exit policy), the automatic-switch switch, pause and resume, the engine's status line, the
// pages' UI guard towards the native side, and the panel refresh after the engine switched presets.
//
//   installGames({ window, invoke });   // once; does nothing without the desktop host
//
// Page global: tovrenReleaseUiGuard() sends hid_ui_guard with active false.
import { busyDialogOpen, calibrating as calibrationShowing, consoleUpdatePending } from '../../kit/busy.js';
import { joinConnectionPanel, connectionPanels, PRESET_SLOTS, CONNECT_ORDER } from '../../kit/connection-panels.js';
import { readFullConfig } from '../../kit/full-config.js';
import { extendPresetData } from '../../kit/preset-block.js';
import {
  GAMES_TEXTS as T, bankItems, errorText, exitValueOf, isFull, modeName, nameFromPath, ruleFromForm, statusView,
} from './model.js';

export const TICK_MS = 1500;
export const REFRESH_TRIES = 3;

const CARD = `
<p id="gamesStatus" class="note" role="status" data-tone="muted"></p>
<div class="settings-row">
  <button type="button" id="gamesPause"></button>
  <button type="button" id="gamesResume" hidden>恢复自动切换</button>
  <button type="button" id="gamesRefresh">刷新</button>
</div>
<div class="settings-row">
  <label>模式 <select id="gamesMode"><option value="0">DS5</option><option value="1">Xbox</option><option value="2">DSE</option><option value="3">TOVREN</option></select></label>
  <label><input type="checkbox" id="gamesEnabled"> 自动切换</label>
  <span id="gamesRuleCount" class="note"></span>
</div>
<p id="gamesEmpty" class="note"></p>
<ul id="gamesRules" class="games-rules"></ul>
<form id="gamesForm" class="games-form">
  <span id="gamesFormBadge" class="pill"></span> <h3 id="gamesFormTitle"></h3>
  <label>游戏名称 <input id="gamesName" maxlength="80"></label>
  <label><span id="gamesPathLabel">程序路径</span> <input id="gamesPath"></label>
  <button type="button" id="gamesChoose">选择程序</button>
  <button type="button" id="gamesScan">读取运行程序</button>
  <label><span id="gamesFoundLabel">运行中的程序</span> <select id="gamesFound"><option value="">先读取运行程序</option></select></label>
  <label>游戏运行时 <select id="gamesPreset"></select></label>
  <label>游戏退出后 <select id="gamesExit"></select></label>
  <label><input type="checkbox" id="gamesRuleEnabled" checked> 启用</label>
  <button type="button" id="gamesSave"></button>
  <button type="button" id="gamesCancel"></button>
  <p id="gamesHint" class="note"></p>
  <p id="gamesError" class="note error" role="alert"></p>
</form>`;

const CONTROLS = ['gamesPause', 'gamesResume', 'gamesRefresh', 'gamesMode', 'gamesEnabled', 'gamesName', 'gamesPath',
  'gamesChoose', 'gamesScan', 'gamesFound', 'gamesPreset', 'gamesExit', 'gamesRuleEnabled', 'gamesSave', 'gamesCancel'];

// `presetCard()`: the custom-preset card, which shows the preset a game switched to;
// `calibrationRunning()`: a stick or gyro command runs.
export function createGamesView({
  window: win = globalThis, invoke, timers = {}, platform, newId, presetCard = () => null, calibrationRunning = () => false,
} = {}) {
  const doc = win.document;
  const setI = timers.setInterval ?? globalThis.setInterval.bind(globalThis);
  const el = (id) => doc.getElementById(id);
  const linux = (platform ?? win.__TOVREN_PLATFORM__) === 'linux';
  const uuid = newId ?? (() => win.crypto.randomUUID());
  const state = {
    config: null, status: null, edit: null, autoName: true, modePicked: false, mode: 0, busy: false, seq: 0,
    loaded: false, refreshing: false, handledGeneration: null, failures: { generation: null, count: 0 }, ctx: null,
    guard: Promise.resolve(), suffix: '', want: null, shown: null,
  };

  function mount() {
    const title = el('gamePresetsTitle');
    const card = title?.closest('section');
    if (!card || el('gamesStatus')) return;
    card.insertAdjacentHTML('beforeend', CARD);
    if (linux) {
      el('gamesPathLabel').textContent = T.linuxPathLabel;
      el('gamesPath').placeholder = T.linuxPlaceholder;
      el('gamesFoundLabel').textContent = T.linuxListLabel;
      el('gamesScan').textContent = T.linuxScan;
      el('gamesFound').options[0].textContent = T.linuxEmptyList;
    }
    el('gamesMode').addEventListener('change', () => { state.modePicked = true; state.mode = Number(el('gamesMode').value); clearForm(); render(); });
    el('gamesName').addEventListener('input', () => { state.autoName = el('gamesName').value === ''; renderForm(); });
    el('gamesPath').addEventListener('input', renderForm);
    el('gamesSave').addEventListener('click', () => action(saveForm));
    el('gamesCancel').addEventListener('click', () => { clearForm(); render(); });
    el('gamesEnabled').addEventListener('change', () => {
      const on = el('gamesEnabled').checked;
      void action(() => saveMode(rules(), on));
    });
    el('gamesPause').addEventListener('click', () => action(() => invoke('games_pause', { paused: !(state.status?.paused === true) })));
    el('gamesResume').addEventListener('click', () => action(() => invoke('games_pause', { paused: false })));
    el('gamesRefresh').addEventListener('click', () => { state.failures = { generation: null, count: 0 }; void refresh(); });
    el('gamesChoose').addEventListener('click', () => action(chooseProgram, { keepHint: true }));
    el('gamesScan').addEventListener('click', () => action(readGames));
    el('gamesFound').addEventListener('change', () => { if (el('gamesFound').value) fillPath(el('gamesFound').value); });
  }

  const rules = () => state.config?.rules?.[state.mode] ?? [];
  const items = () => bankItems(state.config, state.mode);

  function setError(text) {
    el('gamesError').textContent = text;
    const files = el('presetFilesStatus');
    if (files && text) files.textContent = text;
  }

  function fillPath(path) {
    el('gamesPath').value = path;
    if (state.autoName || !el('gamesName').value) {
      el('gamesName').value = nameFromPath(path);
      state.autoName = true;
    }
    renderForm();
  }

  function clearForm() {
    state.edit = null;
    state.autoName = true;
    el('gamesName').value = '';
    el('gamesPath').value = '';
    el('gamesPreset').value = '';
    el('gamesExit').value = 'before';
    el('gamesRuleEnabled').checked = true;
  }

  // The view's busy lock, which the preset files' actions share: one at a time, the controls
  // disabled meanwhile. Answers null without running `work` while another one runs.
  async function lock(work) {
    if (state.busy) return null;
    state.busy = true;
    render();
    try {
      return await work();
    } finally {
      state.busy = false;
      render();
    }
  }

  async function action(fn, { keepHint = false } = {}) {
    if (!state.loaded) return;
    const ran = await lock(async () => {
      setError('');
      if (!keepHint) el('gamesHint').textContent = '';
      try {
        await fn();
      } catch (e) {
        setError(errorText(e));
      }
      return true;
    });
    if (!ran) return;
    await refresh().catch((e) => setError(errorText(e)));
    render();
  }

  const saveMode = (list, enabled) => invoke('games_save', { mode: state.mode, revision: state.config.revision, rules: list, enabled });

  async function saveForm() {
    const list = rules();
    let revision = state.config.revision;
    if (state.edit) {
      const cur = list.find((r) => r.id === state.edit.id);
      if (state.edit.revision !== state.config.revision || !cur || JSON.stringify(cur) !== state.edit.json) throw new Error(T.stale);
      revision = state.edit.revision;
    }
    const rule = ruleFromForm({
      id: state.edit?.id, name: el('gamesName').value, path: el('gamesPath').value, presetId: el('gamesPreset').value,
      enabled: el('gamesRuleEnabled').checked, exit: el('gamesExit').value,
    }, items(), uuid);
    const next = state.edit ? list.map((r) => (r.id === state.edit.id ? rule : r)) : [...list, rule];
    await invoke('games_save', { mode: state.mode, revision, rules: next, enabled: state.config.enabled[state.mode] === true });
    clearForm();
  }

  async function removeRule(id) {
    if (state.edit?.id === id) clearForm();
    await saveMode(rules().filter((r) => r.id !== id), state.config.enabled[state.mode] === true);
  }

  function startEdit(rule) {
    state.edit = { id: rule.id, revision: state.config.revision, json: JSON.stringify(rule) };
    state.autoName = false;
    el('gamesName').value = rule.name;
    el('gamesPath').value = rule.path;
    el('gamesRuleEnabled').checked = rule.enabled !== false;
    state.want = { preset: rule.presetId, exit: exitValueOf(rule) };
    render();
  }

  async function chooseProgram() {
    let path;
    try {
      path = await invoke('game_choose_exe', {});
    } catch (e) {
      if (linux) {
        el('gamesHint').textContent = `${T.chooseFailed}${T.chooseHint}`;
        return;
      }
      throw e;
    }
    if (typeof path === 'string' && path) fillPath(path);
    else if (linux) el('gamesHint').textContent = T.chooseHint;
  }

  async function readGames() {
    const calls = [invoke('game_processes', {}), linux ? invoke('game_installed_steam', {}) : Promise.resolve([])];
    const [procs, steam] = await Promise.allSettled(calls);
    const select = el('gamesFound');
    select.replaceChildren();
    const seen = new Set();
    const groups = [];
    const addGroup = (label, entries) => {
      const g = doc.createElement('optgroup');
      g.label = label;
      for (const [value, text] of entries) {
        if (seen.has(value)) continue;
        seen.add(value);
        const o = doc.createElement('option');
        o.value = value;
        o.textContent = text;
        g.appendChild(o);
      }
      if (g.children.length) groups.push(g);
    };
    if (steam.status === 'fulfilled' && Array.isArray(steam.value)) {
      addGroup(T.steamGroup, steam.value.filter((s) => typeof s?.path === 'string').map((s) => [s.path, T.steamEntry(s.name ?? '', s.path)]));
    }
    if (procs.status === 'fulfilled' && Array.isArray(procs.value)) {
      addGroup(T.runningGroup, procs.value.filter((p) => typeof p?.path === 'string' && p.path)
        .map((p) => [p.path, T.runningEntry(nameFromPath(p.path), p.path)]));
    }
    const first = doc.createElement('option');
    first.value = '';
    first.textContent = groups.length ? T.pickGame : T.noGames;
    select.append(first, ...groups);
    const errors = [];
    if (procs.status === 'rejected') errors.push(T.processesFailed(errorText(procs.reason)));
    if (steam.status === 'rejected') errors.push(T.steamFailed(errorText(steam.reason)));
    if (errors.length) throw new Error(errors.join(' · '));
  }

  function option(select, value, text, disabled = false) {
    const o = doc.createElement('option');
    o.value = value;
    o.textContent = text;
    o.disabled = disabled;
    select.appendChild(o);
  }

  function renderForm() {
    const editing = Boolean(state.edit);
    el('gamesFormBadge').textContent = editing ? T.badgeEdit : T.badgeNew;
    el('gamesFormTitle').textContent = editing ? T.titleEdit : T.titleNew;
    el('gamesSave').textContent = editing ? T.saveEdit : T.saveNew;
    el('gamesCancel').textContent = editing ? T.cancelEdit : T.cancelNew;
    const empty = !editing && !el('gamesName').value && !el('gamesPath').value;
    el('gamesCancel').disabled = state.busy || empty;
  }

  function renderSelectors() {
    const bank = items();
    const preset = el('gamesPreset');
    const want = state.want;
    state.want = null;
    const keepPreset = want ? want.preset : preset.value;
    preset.replaceChildren();
    option(preset, '', T.presetPlaceholder);
    for (const p of bank) option(preset, p.id, isFull(p) ? p.name : `${p.name}${T.legacySuffix}`, !isFull(p));
    if (keepPreset && !bank.some((p) => p.id === keepPreset)) option(preset, keepPreset, T.presetChanged);
    preset.value = keepPreset;
    const exit = el('gamesExit');
    const keepExit = (want ? want.exit : exit.value) || 'before';
    exit.replaceChildren();
    option(exit, 'before', T.exitBefore);
    option(exit, 'keep', T.exitKeepOption);
    for (const p of bank.filter(isFull)) option(exit, `preset:${p.id}`, T.exitApply(p.name));
    if (![...exit.options].some((o) => o.value === keepExit)) option(exit, keepExit, T.exitUnavailable, true);
    exit.value = keepExit;
  }

  function renderRules() {
    const list = el('gamesRules');
    list.replaceChildren();
    const bank = items();
    const detected = (state.status?.detected ?? []).filter((d) => d.mode === state.mode);
    const mode = modeName(state.mode);
    for (const rule of rules()) {
      const li = doc.createElement('li');
      li.dataset.ruleId = rule.id;
      const span = (cls, text) => { const s = doc.createElement('span'); s.className = cls; s.textContent = text; li.appendChild(s); return s; };
      span('game-name', rule.name);
      const hit = detected.find((d) => d.ruleId === rule.id);
      if (hit) span('pill detected', hit.viaLauncher ? T.detectedVia : T.detected);
      if (state.edit?.id === rule.id) span('pill', T.editing);
      if (rule.enabled === false) span('pill', T.disabled);
      const preset = bank.find((p) => p.id === rule.presetId);
      span('chip', preset ? T.chip(mode, preset.name) : T.chipMissing(mode));
      let exit = T.exitKeep;
      if (rule.restore && rule.restorePresetId) {
        const p = bank.find((x) => x.id === rule.restorePresetId);
        exit = p && isFull(p) ? T.exitPreset(p.name) : T.exitMissing;
      } else if (rule.restore) exit = T.exitRestore;
      span('exit', exit);
      span('path', rule.path).title = rule.path;
      const edit = doc.createElement('button');
      edit.type = 'button';
      edit.textContent = state.edit?.id === rule.id ? T.editingButton : T.edit;
      edit.disabled = state.busy;
      edit.addEventListener('click', () => startEdit(rule));
      const del = doc.createElement('button');
      del.type = 'button';
      del.textContent = T.remove;
      del.disabled = state.busy;
      del.addEventListener('click', () => action(() => removeRule(rule.id)));
      li.append(edit, del);
      list.appendChild(li);
    }
  }

  function renderStatus() {
    if (!state.status) { el('gamesPause').textContent = T.pause; return; }
    const v = statusView(state.status, state.config ?? {});
    const line = el('gamesStatus');
    line.textContent = v.text + state.suffix;
    line.dataset.tone = v.tone;
    el('gamesResume').hidden = !v.showResume;
    el('gamesPause').textContent = v.pauseLabel;
  }

  // What render() shows: a periodic refresh that changes none of it leaves the view alone, so an
  // idle window does not rebuild the selectors and the rule list every tick.
  const shown = () => JSON.stringify([state.status, state.config?.revision, state.mode, state.suffix, state.busy,
    state.loaded, state.edit?.id ?? null, state.want]);

  function render() {
    if (!el('gamesStatus')) return;
    renderAll();
    state.shown = shown();
  }

  function renderAll() {
    el('gamesMode').value = String(state.mode);
    if (state.config) {
      const list = rules();
      el('gamesEnabled').checked = state.config.enabled?.[state.mode] === true;
      el('gamesRuleCount').textContent = T.count(list.length, list.filter((r) => r.enabled !== false).length);
      el('gamesEmpty').textContent = list.length ? '' : T.empty(modeName(state.mode));
      renderRules();
    }
    renderSelectors();
    renderForm();
    renderStatus();
    for (const id of CONTROLS) if (id !== 'gamesCancel') el(id).disabled = state.busy || !state.loaded;
  }

  function followMode(mode) {
    if (state.modePicked || mode === null || mode === undefined) return;
    if (state.mode !== mode) { state.mode = mode; clearForm(); }
  }

  // One games_state round: only the newest answer counts, and never an older configuration.
  async function refresh() {
    const seq = ++state.seq;
    const answer = await invoke('games_state', {});
    if (seq !== state.seq) return false;
    if (state.config && answer.config.revision < state.config.revision) return false;
    state.status = answer.status;
    followMode(answer.status.mode);
    if (!state.config || answer.config.revision !== state.config.revision) state.config = answer.config;
    state.suffix = '';
    await panelRefresh(answer.status);
    if (shown() !== state.shown) render();
    return true;
  }

  const calibrating = () => calibrationShowing(win, calibrationRunning);
  const dialogOpen = () => busyDialogOpen(win);

  // After the engine switched presets: read the receiver's block, re-read the panels from it and,
  // when it is the rule's preset, show that in the custom-preset card.
  async function panelRefresh(status) {
    const generation = status.generation;
    if (generation === undefined || generation === state.handledGeneration) return;
    // The generation found at load is the starting point, not a switch to follow.
    if (state.handledGeneration === null) { state.handledGeneration = generation; return; }
    const f = state.failures;
    if (f.generation === generation && f.count >= REFRESH_TRIES) { state.suffix = T.refreshStopped; return; }
    const device = win.selectedDevice;
    const ctx = state.ctx;
    if (win.tovrenRecoveryActive === true || state.busy || win.configBusy === true || calibrating() || dialogOpen()) return;
    if (!device || !ctx || ctx.device !== device || !ctx.caps?.fullConfiguration || ctx.facts?.usbMode !== status.mode) return;
    if (win.tovrenPresetStore?.receiverReady && win.tovrenPresetStore.receiverReady(device) !== true) return;
    const isCurrent = () => win.selectedDevice === device;
    try {
      await win.tovrenHidQueue.run(device, async (d) => {
        const { block } = await readFullConfig(d, { mode: status.mode, sleep: (ms) => new Promise((r) => globalThis.setTimeout(r, ms)), isCurrent });
        const panelCtx = { ...ctx, io: d, isCurrent };
        for (const { slot } of CONNECT_ORDER) {
          if (slot === 'select') continue;
          for (const panel of connectionPanels(win).inSlot(slot)) await panel.connect(panelCtx);
        }
        const id = status.activePresetId ?? status.restoredPresetId;
        const preset = bankItems(state.config, status.mode).find((p) => p.id === id);
        if (preset && isFull(preset)) {
          const extended = extendPresetData(preset.data, block).full;
          if (extended.length === block.length && extended.every((v, i) => v === block[i])) {
            const text = status.activePresetId ? T.appliedActive(preset.name) : T.appliedRestored(preset.name);
            presetCard()?.showGamePreset?.({ mode: status.mode, id: preset.id, status: text });
          }
        }
      }, { isCurrent });
      state.handledGeneration = generation;
      state.failures = { generation: null, count: 0 };
    } catch (error) {
      state.failures = { generation, count: f.generation === generation ? f.count + 1 : 1 };
      state.suffix = state.failures.count >= REFRESH_TRIES ? T.refreshStopped : T.refreshFailed;
      win.tovrenDiagnostics?.record?.('warn', 'game_presets.refresh_failed', { mode: status.mode, generation, error: errorText(error) });
    }
  }

  function guardActive() {
    if (consoleUpdatePending(win)) return false;
    const configWork = win.configBusy === true && win.tovrenHidQueue?.isRuntimePoll?.() !== true;
    return configWork || calibrating() || dialogOpen();
  }

  const sendGuard = (active) => {
    state.guard = state.guard.then(() => invoke('hid_ui_guard', { active })).catch(() => {});
    return state.guard;
  };

  async function tick() {
    if (state.refreshing) return;
    state.refreshing = true;
    try {
      await sendGuard(guardActive());
      if (state.loaded && !state.busy) await refresh();
    } catch {
      // The next tick asks again.
    } finally {
      state.refreshing = false;
    }
  }

  async function start() {
    mount();
    // Labels and selectors first, so that a failed load still shows a labelled (disabled) view.
    render();
    try {
      await win.tovrenPresetStore?.ready?.();
      await refresh();
      state.loaded = true;
      render();
      await refresh();
      const mode = state.status?.mode;
      const files = el('presetFilesMode');
      if (files && mode !== null && mode !== undefined) files.value = String(mode);
    } catch (e) {
      const line = el('gamesStatus');
      if (line) { line.textContent = T.unavailable(errorText(e)); line.dataset.tone = 'paused'; }
    }
  }

  const panel = {
    async connect(ctx) { state.ctx = ctx; },
    reset() { state.ctx = null; },
  };

  return { start, tick, refresh, render, panel, state, lock, sendGuard, releaseGuard: () => sendGuard(false), every: (ms) => setI(tick, ms) };
}

export function installGames({ window: win = globalThis, invoke, ...options } = {}) {
  if (!win.__WVHOST__ || typeof invoke !== 'function') return null;
  const view = createGamesView({ window: win, invoke, ...options });
  joinConnectionPanel(PRESET_SLOTS.presets, view.panel, win);
  win.tovrenReleaseUiGuard = view.releaseGuard;
  void view.start();
  view.every(TICK_MS);
  return view;
}

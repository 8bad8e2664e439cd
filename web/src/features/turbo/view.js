// The turbo and macro editors on the automation view's two cards. They edit the draft only; the
// device buttons and status lines are wired by ./index.js.
import {
  SOURCE_LABELS, MAX_STEPS, MAX_RATE, MACRO_MODE_NAMES, keyLabel, roundMs, triggerConflict, emptyMacro,
} from '../../kit/turbo-block.js';

export const TURBO_GROUPS = Object.freeze([
  ['右面板动作键 (ABXY)', [3, 0, 2, 1]],
  ['方向键区 (D-Pad)', [15, 12, 14, 13]],
  ['肩键与扳机', [4, 5, 6, 7]],
  ['背键与摇杆下压', [19, 18, 10, 11]],
  ['功能与系统键', [8, 9, 16, 17, 20]],
]);
export const TURBO_MODE_CARDS = Object.freeze([
  ['hold', '按住连发', '按住持续触发，松手即停 · 适合点射'],
  ['toggle', '开关切换', '按一下开启，再按关闭 · 适合刷图挂机'],
]);
export const RATE_PRESETS = Object.freeze([5, 10, 15, 20, 30]);
export const MACRO_MODE_HELP = Object.freeze({
  once: '按一下触发键，按顺序执行一轮。',
  hold: '按住触发键持续循环，松手即停。',
  toggle: '按一下开始循环，再按一下停止。',
});
export const STEP_PRESETS = Object.freeze([50, 100, 200]);
export const DEFAULT_STEP_MS = 100;
export const QUICK_ADD = Object.freeze([1, 0, 3, 2, 4, 5, 6, 7, 15, 12, 14, 13]);
const A = 1;
const B = 0;
const btn = (button, duration) => ({ type: 'button', button, duration });
const wait = (duration) => ({ type: 'wait', duration });
export const TEMPLATES = Object.freeze([
  { name: '双连击取消', mode: 'once', steps: [btn(A, 50), wait(80), btn(A, 50), btn(B, 50)],
    hint: '单次示例：A → 等待 → A → B；可按游戏映射替换按键。' },
  { name: '循环拾取', mode: 'hold', steps: [btn(A, 50), wait(200)], hint: '按住循环示例：A → 等待；先绑定触发键，再应用测试。' },
  { name: '长按蓄力', mode: 'once', steps: [btn(A, 1000)], hint: '单次示例：按住 A 1000 ms，然后松开。' },
]);

export const turboSummary = (buttons) => (buttons.length
  ? `已选 ${buttons.length} 键：${buttons.map(keyLabel).join(' · ')}` : '尚未选择按键');
export const rateHint = (rate) => `约每 ${Math.round(1000 / rate)} ms 点 1 次`;
export const ratePreview = (rate) => `节奏预览 · 每秒 ${rate} 次，每次按住约 ${Math.floor(1000 / rate / 2)} ms`;
export const macroSummary = (m) => `${m.steps.length} / ${MAX_STEPS} 步 · 单轮 ${roundMs(m)} ms（按键后松开 10 ms）`;
export function slotLine(m) {
  if (m.steps.length === 0) return '空闲槽位 · 0 步';
  return `${MACRO_MODE_NAMES[m.mode]} · ${m.steps.length} 步 · ${roundMs(m)} ms`;
}

function h(doc, tag, attrs = {}, children = []) {
  const el = doc.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') el.textContent = v;
    else if (k === 'class') el.className = v;
    else if (k === 'role' || k.startsWith('data-') || k.startsWith('aria-')) el.setAttribute(k, v);
    else el[k] = v;
  }
  for (const c of children) if (c) el.append(c);
  return el;
}

function deviceRow(doc, ids, labels) {
  return h(doc, 'div', { class: 'automation-device' }, ids.map((id, i) => h(doc, 'button', { type: 'button', id, text: labels[i], disabled: true, 'data-busy-lock': '' })));
}

// Builds both editors. `draft` is ./editor.js's; answers { render(), turboCard, macroCard }.
export function mountEditors({ doc, turboCard, macroCard, draft }) {
  let slot = 0;
  let stepMs = DEFAULT_STEP_MS;
  let templateHint = '';

  // ---- turbo ----
  const turboBox = h(doc, 'div', { class: 'turbo-editor' });
  for (const [label, sources] of TURBO_GROUPS) {
    turboBox.append(h(doc, 'fieldset', { class: 'turbo-group' }, [h(doc, 'legend', { text: label }),
      ...sources.map((s) => h(doc, 'button', { type: 'button', class: 'turbo-key', 'data-source': String(s), text: SOURCE_LABELS[s], 'aria-pressed': 'false' }))]));
  }
  const summary = h(doc, 'p', { id: 'turboSummary', class: 'note' });
  const modes = h(doc, 'div', { class: 'turbo-modes' }, TURBO_MODE_CARDS.map(([mode, title, help]) => h(doc, 'button', {
    type: 'button', class: 'mode-card', 'data-turbo-mode': mode, 'aria-pressed': 'false',
  }, [h(doc, 'strong', { text: title }), h(doc, 'span', { text: help })])));
  const rate = h(doc, 'input', { type: 'range', id: 'turboRate', min: 1, max: MAX_RATE, step: 1 });
  const presets = h(doc, 'div', { class: 'rate-presets' }, RATE_PRESETS.map((n) => h(doc, 'button', { type: 'button', 'data-rate': String(n), text: `${n} 次/秒` })));
  const hint = h(doc, 'p', { id: 'turboRateHint', class: 'note' });
  const preview = h(doc, 'p', { id: 'turboRatePreview', class: 'note' });
  turboBox.append(summary, modes, rate, presets, hint, preview,
    deviceRow(doc, ['automationApply', 'automationSave', 'automationRead', 'automationStop'], ['应用连发', '应用并保存', '载入设备', '停止全部']),
    h(doc, 'button', { type: 'button', id: 'automationDraftSave', text: '保存草稿' }),
    h(doc, 'p', { id: 'turboDraftState', class: 'note', role: 'status' }));
  turboCard?.append(turboBox);

  turboBox.addEventListener('click', (event) => {
    const key = event.target.closest?.('[data-source]');
    const mode = event.target.closest?.('[data-turbo-mode]');
    const preset = event.target.closest?.('[data-rate]');
    if (key) {
      const s = Number(key.dataset.source);
      draft.edit((d) => {
        const at = d.turbo.buttons.indexOf(s);
        if (at >= 0) d.turbo.buttons.splice(at, 1); else d.turbo.buttons.push(s);
        d.turbo.buttons.sort((a, b) => a - b);
      });
    } else if (mode) draft.edit((d) => { d.turbo.mode = mode.dataset.turboMode; });
    else if (preset) draft.edit((d) => { d.turbo.rate = Number(preset.dataset.rate); });
  });
  rate.addEventListener('input', () => draft.edit((d) => { d.turbo.rate = Number(rate.value); }));

  // ---- macros ----
  const macroBox = h(doc, 'div', { class: 'macro-editor' });
  const slots = h(doc, 'div', { class: 'macro-slots' }, [0, 1, 2, 3].map((i) => h(doc, 'button', {
    type: 'button', id: `macroSlot${i}`, class: 'macro-slot', 'data-slot': String(i), 'aria-pressed': 'false',
  })));
  const name = h(doc, 'input', { type: 'text', id: 'macroName', maxLength: 32, placeholder: '宏名称' });
  const trigger = h(doc, 'select', { id: 'macroTrigger' }, [h(doc, 'option', { value: '', text: '未绑定' }),
    ...SOURCE_LABELS.map((label, i) => h(doc, 'option', { value: String(i), text: label }))]);
  const mode = h(doc, 'select', { id: 'macroMode' }, Object.entries(MACRO_MODE_NAMES).map(([v, t]) => h(doc, 'option', { value: v, text: t })));
  const modeHelp = h(doc, 'p', { id: 'macroModeHelp', class: 'note' });
  const warning = h(doc, 'p', { id: 'macroTriggerWarning', class: 'warning' });
  const durations = h(doc, 'div', { class: 'step-presets' }, STEP_PRESETS.map((ms) => h(doc, 'button', { type: 'button', 'data-step-ms': String(ms), text: `${ms} ms`, 'aria-pressed': 'false' })));
  const quick = h(doc, 'div', { class: 'quick-add' }, [...QUICK_ADD.map((s) => h(doc, 'button', { type: 'button', 'data-add-button': String(s), text: SOURCE_LABELS[s] })),
    h(doc, 'button', { type: 'button', id: 'macroAddWait', 'data-add-wait': '1', text: '暂停输出' })]);
  const templates = h(doc, 'div', { class: 'macro-templates' }, TEMPLATES.map((t, i) => h(doc, 'button', { type: 'button', 'data-template': String(i), text: t.name })));
  const templateLine = h(doc, 'p', { id: 'macroTemplateHint', class: 'note' });
  const steps = h(doc, 'ol', { id: 'macroSteps', class: 'macro-steps' });
  const stepSummary = h(doc, 'p', { id: 'macroSummary', class: 'note' });
  macroBox.append(slots, name, trigger, mode, modeHelp, warning, durations, quick, templates, templateLine, steps, stepSummary,
    deviceRow(doc, ['macroDeviceApply', 'macroDeviceSave', 'macroDeviceRead', 'macroDeviceStop'], ['应用宏', '应用并保存', '载入设备', '停止全部']),
    h(doc, 'button', { type: 'button', id: 'macroDraftSave', text: '保存草稿' }),
    h(doc, 'p', { id: 'macroDraftState', class: 'note', role: 'status' }));
  macroCard?.append(macroBox);

  const current = (d) => d.macros[slot];
  const addStep = (step) => draft.edit((d) => { if (current(d).steps.length < MAX_STEPS) current(d).steps.push(step); });

  macroBox.addEventListener('click', (event) => {
    const t = event.target.closest?.('button');
    if (!t) return;
    const ds = t.dataset;
    if (ds.slot !== undefined) { slot = Number(ds.slot); templateHint = ''; render(); return; }
    if (ds.stepMs !== undefined) { stepMs = Number(ds.stepMs); render(); return; }
    if (ds.addButton !== undefined) { addStep({ type: 'button', button: Number(ds.addButton), duration: stepMs }); return; }
    if (ds.addWait !== undefined) { addStep({ type: 'wait', duration: stepMs }); return; }
    if (ds.template !== undefined) {
      const tpl = TEMPLATES[Number(ds.template)];
      templateHint = tpl.hint;
      draft.edit((d) => {
        const m = current(d);
        m.steps = tpl.steps.map((s) => ({ ...s }));
        m.mode = tpl.mode;
        if (!m.name) m.name = tpl.name;
      });
      return;
    }
    if (ds.stepAction !== undefined) {
      const k = Number(ds.step);
      draft.edit((d) => {
        const list = current(d).steps;
        if (ds.stepAction === 'copy' && list.length < MAX_STEPS) list.splice(k + 1, 0, { ...list[k] });
        else if (ds.stepAction === 'up' && k > 0) [list[k - 1], list[k]] = [list[k], list[k - 1]];
        else if (ds.stepAction === 'down' && k < list.length - 1) [list[k + 1], list[k]] = [list[k], list[k + 1]];
        else if (ds.stepAction === 'delete') list.splice(k, 1);
      });
    }
  });
  name.addEventListener('input', () => draft.edit((d) => { current(d).name = name.value; }));
  trigger.addEventListener('change', () => draft.edit((d) => { current(d).trigger = trigger.value === '' ? null : Number(trigger.value); }));
  mode.addEventListener('change', () => draft.edit((d) => { current(d).mode = mode.value; }));
  steps.addEventListener('change', (event) => {
    const el = event.target;
    const k = Number(el.dataset.step);
    if (!Number.isInteger(k)) return;
    draft.edit((d) => {
      const s = current(d).steps[k];
      if (!s) return;
      if (el.dataset.field === 'duration') s.duration = Number(el.value);
      if (el.dataset.field === 'button') s.button = Number(el.value);
    });
  });

  function renderSteps(m) {
    steps.replaceChildren(...m.steps.map((s, k) => {
      const kind = s.type === 'wait' ? h(doc, 'span', { text: '等待' })
        : h(doc, 'select', { 'data-step': String(k), 'data-field': 'button' }, SOURCE_LABELS.map((label, i) => h(doc, 'option', { value: String(i), text: label, selected: i === s.button })));
      const actions = [['copy', '复制'], ['up', '上移'], ['down', '下移'], ['delete', '删除']].map(([a, text]) => h(doc, 'button', {
        type: 'button', 'data-step': String(k), 'data-step-action': a, text,
        disabled: (a === 'copy' && m.steps.length >= MAX_STEPS) || (a === 'up' && k === 0) || (a === 'down' && k === m.steps.length - 1),
      }));
      return h(doc, 'li', { class: 'macro-step' }, [kind,
        h(doc, 'input', { type: 'number', min: 10, max: 10000, step: 1, value: String(s.duration), 'data-step': String(k), 'data-field': 'duration' }),
        h(doc, 'span', { text: 'ms' }), ...actions]);
    }));
  }

  function render() {
    const d = draft.get();
    for (const el of turboBox.querySelectorAll('[data-source]')) el.setAttribute('aria-pressed', String(d.turbo.buttons.includes(Number(el.dataset.source))));
    for (const el of turboBox.querySelectorAll('[data-turbo-mode]')) el.setAttribute('aria-pressed', String(el.dataset.turboMode === d.turbo.mode));
    for (const el of turboBox.querySelectorAll('[data-rate]')) el.setAttribute('aria-pressed', String(Number(el.dataset.rate) === d.turbo.rate));
    summary.textContent = turboSummary(d.turbo.buttons);
    rate.value = String(d.turbo.rate);
    hint.textContent = rateHint(d.turbo.rate);
    preview.textContent = ratePreview(d.turbo.rate);

    d.macros.forEach((m, i) => {
      const card = slots.children[i];
      card.setAttribute('aria-pressed', String(i === slot));
      card.replaceChildren(h(doc, 'b', { text: String(i + 1).padStart(2, '0') }), h(doc, 'span', { text: m.name || `宏 ${i + 1}` }),
        h(doc, 'span', { text: m.trigger === null ? '未绑定' : keyLabel(m.trigger) }), h(doc, 'span', { text: slotLine(m) }));
    });
    const m = d.macros[slot] ?? emptyMacro();
    if (doc.activeElement !== name) name.value = m.name;
    trigger.value = m.trigger === null ? '' : String(m.trigger);
    mode.value = m.mode;
    modeHelp.textContent = MACRO_MODE_HELP[m.mode] ?? '';
    const other = triggerConflict(d, slot);
    warning.textContent = other >= 0 ? `此触发键已用于宏 ${other + 1}，请更换触发键后再下发。` : '';
    for (const el of durations.children) el.setAttribute('aria-pressed', String(Number(el.dataset.stepMs) === stepMs));
    const full = m.steps.length >= MAX_STEPS;
    for (const el of quick.children) el.disabled = full;
    templateLine.textContent = templateHint;
    renderSteps(m);
    stepSummary.textContent = macroSummary(m);
  }

  return { render, turboBox, macroBox, selectSlot: (i) => { slot = i; render(); } };
}

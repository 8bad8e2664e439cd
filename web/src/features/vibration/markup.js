// The controls of the vibration and trigger panels, put into their cards of the page shell.
import { CHANNELS } from './gains.js';
import { CUSTOM_GROUPS, CUSTOM_PARAMETERS, PROFILE, TUNING } from './algorithms.js';
import { VT_PRESETS } from './triggers.js';

const CHANNEL_LABELS = ['总强度', '普通震动', 'HD 震动', '扳机反馈'];
const TUNING_LABELS = ['冲击', '主体', '瞬态纹理', '持续间隔', '持续深度'];

function slider(id, { min, max, step, label, lock = false }) {
  return `<label class="slider-row" for="${id}"><span>${label}</span>
    <input type="range" id="${id}" min="${min}" max="${max}" step="${step}"${lock ? ' data-busy-lock' : ''} disabled>
    <output id="${id}Label">—</output></label>`;
}

function gainsMarkup() {
  const rows = CHANNELS.map(({ id }, ch) => `<div id="${id}Row" class="gain-row">${
    slider(id, { min: 0, max: 100, step: 1, label: CHANNEL_LABELS[ch], lock: true })}</div>`);
  return `<div class="vibration-gains">
  ${rows[0]}
  <div id="sources" hidden>${rows.slice(1).join('')}</div>
  <div class="button-row">
    <button type="button" id="readGain" data-busy-lock disabled>读取当前值</button>
    <button type="button" id="saveGain" data-busy-lock disabled hidden>保存到设备</button>
    <button type="button" id="resetGain" data-busy-lock disabled>恢复默认</button>
  </div>
  <p id="gainState" class="note" role="status">连接后读取震动参数</p>
  <p id="saveState" class="note" role="status"></p>
  <div class="switch-row">
    <label><input type="checkbox" id="triggerToggle" data-busy-lock disabled> 自适应混合扳机震动</label>
    <span id="triggerState" class="note" role="status"></span>
  </div>
  <p id="triggerHelp" class="help">将开枪、拉弓等扳机效果转成震动。</p>
</div>`;
}

function customControl(p) {
  const id = `xboxParam${p.n}`;
  const control = p.unit === 'switch'
    ? `<input type="checkbox" id="${id}" data-busy-lock disabled>`
    : `<input type="range" id="${id}" min="${p.min}" max="${p.max}" step="${p.step}" data-busy-lock disabled>`;
  return `<div class="param-row"><label for="${id}">${p.label}</label>${control}<output id="${id}Value">—</output>
    <p id="${id}Help" class="help">${p.help}</p></div>`;
}

function algorithmsMarkup() {
  const tuning = TUNING.map((spec, i) => slider(spec.id, { ...spec, label: TUNING_LABELS[i] })).join('');
  const groups = CUSTOM_GROUPS.map((g) => `<fieldset id="xboxCustomGroup${g.params[0]}" class="param-group">
    <legend>${g.title}</legend>${g.params.map((n) => customControl(CUSTOM_PARAMETERS[n])).join('')}</fieldset>`).join('');
  return `<div class="vibration-algorithms">
  <div class="switch-row">
    <label><input type="checkbox" id="ordinaryAlgorithmToggle" data-busy-lock disabled> 普通震动处理</label>
    <select id="ordinaryProfile" data-busy-lock disabled hidden>
      <option value="" hidden>—</option>
      <option value="${PROFILE.DEFAULT}">默认（仿枪械触觉反馈）</option>
      <option value="${PROFILE.CUSTOM}">自定义（传统转子）</option>
    </select>
  </div>
  <p id="ordinaryAlgorithmState" class="note" role="status">连接后读取算法</p>
  <section id="referenceTuningPanel" class="sub-panel" hidden>
    <h3>默认档位参数</h3>${tuning}
    <div class="button-row">
      <button type="button" id="referenceRead" data-busy-lock disabled>读取参数</button>
      <button type="button" id="referenceSave" data-busy-lock disabled>保存到设备</button>
      <button type="button" id="referenceDefaults" data-busy-lock disabled>恢复默认</button>
    </div>
    <p id="referenceTuningState" class="note" role="status"></p>
  </section>
  <details id="xboxCustomPanel" class="sub-panel" hidden>
    <summary>自定义（传统转子）参数</summary>
    <label><input type="checkbox" id="xboxCustomBypass" data-busy-lock disabled> 原始对照（暂时旁路）</label>
    ${groups}
    <div class="button-row">
      <button type="button" id="xboxCustomRead" data-busy-lock disabled>读取</button>
      <button type="button" id="xboxCustomSave" data-busy-lock disabled>保存到设备</button>
      <button type="button" id="xboxCustomDefaults" data-busy-lock disabled>恢复默认</button>
    </div>
    <p id="xboxCustomState" class="note" role="status">选择 自定义（传统转子）后调节；松开滑块应用，保存后断电保留。</p>
  </details>
</div>`;
}

function virtualTriggerMarkup() {
  const side = (p, name) => {
    const presets = VT_PRESETS.filter((x) => x.side === p)
      .map((x) => `<button type="button" data-vt-side="${p}" data-vt-ms="${x.ms}" disabled>${x.ms} ms</button>`).join('');
    return `<div class="vt-side">
    <label><input type="checkbox" id="vt${p}On" disabled> ${name}</label>
    <input type="range" id="vt${p}Ms" min="0" max="500" step="5" value="80" disabled>
    <div class="vt-presets">${presets}</div>
    <p id="vt${p}Curve" class="note">未开启 · 直接输出 255</p>
    <p><span id="vt${p}Value">—</span> · <span id="vt${p}Stats">尚无记录</span></p>
  </div>`;
  };
  return `<section id="virtualTriggerPanel" class="virtual-trigger">
  <p id="vtMode" class="note"></p>
  ${side('L', '左扳机')}${side('R', '右扳机')}
  <div class="button-row">
    <button type="button" id="vtApply" data-busy-lock disabled>应用调试</button>
    <button type="button" id="vtOff" data-busy-lock disabled>关闭</button>
    <button type="button" id="vtRead" data-busy-lock disabled>读取</button>
  </div>
  <p id="vtState" class="note" role="status">连接接收器后读取；随自适应混合扳机联动。</p>
</section>`;
}

function audioMarkup() {
  const toggle = (id, line, label) => `<div class="switch-row">
    <label><input type="checkbox" id="${id}" data-busy-lock disabled> ${label}</label>
    <p id="${line}" class="note" role="status">连接接收器后读取。</p></div>`;
  return `<div class="audio-conversion">
  <label class="slider-row" for="triggerHdMix"><span>HD 保留比例</span>
    <input type="range" id="triggerHdMix" min="0" max="100" step="1" data-busy-lock disabled>
    <output id="triggerHdMixLabel">—</output></label>
  <p id="triggerHdMixState" class="note" role="status">连接接收器后读取。</p>
  ${toggle('audioResponseToggle', 'audioResponseState', '频响补偿')}
  ${toggle('audioLayerToggle', 'audioLayerState', '层次与冲击优化')}
  ${toggle('audioAntialiasToggle', 'audioAntialiasState', '前置滤波')}
</div>`;
}

const CARD_CONTENT = Object.freeze([
  ['vibrationTitle', gainsMarkup],
  ['linearOptimizationTitle', algorithmsMarkup],
  ['virtualTriggerTitle', virtualTriggerMarkup],
  ['audioConversionTitle', audioMarkup],
]);

// Adds each panel to the card whose title it names, unless the page already has its controls.
export function mountVibrationMarkup(doc) {
  for (const [title, build] of CARD_CONTENT) {
    const heading = doc.getElementById(title);
    const card = heading?.closest('.card') ?? heading?.parentElement;
    if (!card) continue;
    const holder = doc.createElement('div');
    holder.innerHTML = build();
    const first = holder.querySelector('[id]');
    if (first && doc.getElementById(first.id)) continue;
    card.append(...holder.childNodes);
  }
}

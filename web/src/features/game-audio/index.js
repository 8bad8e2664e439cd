// The "触觉声场" section of the vibration page: the audio-to-haptics switch, its devices and its
// parameters over the game_audio_ commands. Edits apply live (120 ms after the last one, one call
// after another); the status is read every second while nothing is pending.
//
//   installGameAudio({ window, invoke, timers });   // once, desktop host only
import { errorText } from '../../kit/report-io.js';

export const GAME_AUDIO_TEXTS = Object.freeze({
  title: '触觉声场',
  enable: '启用转换',
  impact: '环境滤震',
  wave: '低频波形',
  defaultEndpoint: 'Windows 默认播放设备',
  autoOutput: '自动选择唯一接收器',
  mix: '叠加普通震动',
  refresh: '刷新设备',
  save: '保存参数',
  read: '读取当前值',
  defaults: '恢复默认',
  ready: '触觉声场已就绪，默认关闭。',
  applyFailed: '参数应用失败，已恢复上一次生效值。',
  saved: '已保存触觉声场参数。',
  saveFailed: '保存失败：',
  readDone: '已读取当前生效参数。',
  defaultsDone: '已恢复默认参数，可保存以保留设置。',
  peak: ' · 峰值 ',
  dropped: '% · 丢弃帧 ',
});
export const EDIT_DELAY_MS = 120;
export const POLL_MS = 1000;

// Sliders: key, range, step, how the value is shown.
export const GAME_AUDIO_SLIDERS = Object.freeze([
  { key: 'sensitivityDb', label: '输入灵敏度', min: -18, max: 18, step: 0.5, show: (v) => `${v} dB` },
  { key: 'cutoffHz', label: '低频截止', min: 60, max: 280, step: 5, show: (v) => `${v} Hz` },
  { key: 'ceilingDb', label: '输出软上限', min: -18, max: -1, step: 0.5, show: (v) => `${v} dBFS` },
  { key: 'suppression', label: '人声与背景抑制', min: 0, max: 1, step: 0.05, show: (v) => `${Math.round(v * 100)}%` },
  { key: 'impact', label: '瞬态冲击', min: 0, max: 1, step: 0.05, show: (v) => `${Math.round(v * 100)}%`, impactOnly: true },
  { key: 'detail', label: '质感细节', min: 0, max: 1, step: 0.05, show: (v) => `${Math.round(v * 100)}%`, impactOnly: true },
]);
const sliderId = (key) => `gameAudio_${key}`;
// The dispatcher's answer for a command it does not have: a host without the game audio.
const notProvided = (error) => /^Command \S+ not found$/.test(errorText(error));

function markup() {
  const T = GAME_AUDIO_TEXTS;
  const sliders = GAME_AUDIO_SLIDERS.map((s) => `<label class="slider-row" for="${sliderId(s.key)}"><span>${s.label}</span>
    <input type="range" id="${sliderId(s.key)}" min="${s.min}" max="${s.max}" step="${s.step}">
    <output id="${sliderId(s.key)}Label">—</output></label>`).join('');
  return `<section id="gameAudioPanel" class="sub-panel">
  <h3>${T.title}</h3>
  <div class="switch-row"><label><input type="checkbox" id="gameAudioEnabled"> ${T.enable}</label></div>
  <label class="select-row">模式 <select id="gameAudioMode">
    <option value="impact">${T.impact}</option><option value="wave">${T.wave}</option></select></label>
  <label class="select-row">游戏声音 <select id="gameAudioEndpoint"><option value="">${T.defaultEndpoint}</option></select></label>
  <label class="select-row">触觉输出 <select id="gameAudioOutput"><option value="">${T.autoOutput}</option></select></label>
  <div class="button-row"><button type="button" id="gameAudioRefresh">${T.refresh}</button></div>
  <label><input type="checkbox" id="gameAudioMix"> ${T.mix}</label>
  ${sliders}
  <div class="button-row">
    <button type="button" id="gameAudioSave">${T.save}</button>
    <button type="button" id="gameAudioRead">${T.read}</button>
    <button type="button" id="gameAudioDefaults">${T.defaults}</button>
  </div>
  <p id="gameAudioStatus" class="note" role="status"></p>
  <p id="gameAudioNote" class="note" role="status"></p>
</section>`;
}

function mount(doc) {
  if (doc.getElementById('gameAudioPanel')) return true;
  const heading = doc.getElementById('audioConversionTitle');
  const card = heading?.closest('.card') ?? heading?.parentElement;
  if (!card) return false;
  const holder = doc.createElement('div');
  holder.innerHTML = markup();
  card.append(...holder.childNodes);
  return true;
}

export function statusLine(status) {
  const message = String(status?.message ?? '');
  if (!status?.running) return message;
  const peaks = Array.isArray(status.peak) ? status.peak.map((p) => (Number.isFinite(p) ? p : 0)) : [0];
  return `${message}${GAME_AUDIO_TEXTS.peak}${Math.round(Math.max(...peaks) * 100)}${GAME_AUDIO_TEXTS.dropped}${status.droppedFrames ?? 0}`;
}

export function installGameAudio({ window: win = globalThis, invoke, timers = win }) {
  const doc = win.document;
  if (!mount(doc)) return null;
  const el = (id) => doc.getElementById(id);
  const st = {
    applied: null,     // the parameters last confirmed by the native side
    local: null,       // what the controls show
    running: false,
    modeEdited: false,
    editTimer: null,
    chain: Promise.resolve(),
    calls: 0,          // calls in flight
    first: true,
  };

  function showParams(p) {
    st.local = { ...p };
    el('gameAudioMode').value = p.mode;
    el('gameAudioMix').checked = p.mixOrdinary === true;
    for (const s of GAME_AUDIO_SLIDERS) {
      el(sliderId(s.key)).value = String(p[s.key]);
      el(`${sliderId(s.key)}Label`).textContent = s.show(p[s.key]);
    }
    refreshControls();
  }

  function refreshControls() {
    for (const id of ['gameAudioMode', 'gameAudioEndpoint', 'gameAudioOutput', 'gameAudioRefresh']) el(id).disabled = st.running;
    const wave = st.local?.mode === 'wave';
    for (const s of GAME_AUDIO_SLIDERS) if (s.impactOnly) el(sliderId(s.key)).disabled = wave;
    el('gameAudioEnabled').checked = st.running;
  }

  const note = (text) => { el('gameAudioNote').textContent = text; };

  // Calls run one after another; `pending` keeps the status poll away meanwhile.
  function call(name, args) {
    st.calls += 1;
    const run = st.chain.then(() => invoke(name, args));
    st.chain = run.catch(() => {}).finally(() => { st.calls -= 1; });
    return run;
  }

  function sendEdit() {
    st.editTimer = null;
    const args = { params: { ...st.local }, modeEdited: st.modeEdited };
    st.modeEdited = false;
    return call('game_audio_params', args).then((p) => {
      st.applied = { ...p };
      showParams(p);
    }, () => {
      if (st.applied) showParams(st.applied);
      note(GAME_AUDIO_TEXTS.applyFailed);
    });
  }

  function edit(change) {
    if (!st.local) return;
    Object.assign(st.local, change);
    if ('mode' in change) st.modeEdited = true;
    refreshControls();
    if (st.editTimer !== null) timers.clearTimeout(st.editTimer);
    st.editTimer = timers.setTimeout(sendEdit, EDIT_DELAY_MS);
  }

  async function flushEdit() {
    if (st.editTimer === null) return;
    timers.clearTimeout(st.editTimer);
    await sendEdit();
  }

  function adopt(status) {
    if (status?.params && JSON.stringify(status.params) !== JSON.stringify(st.applied)) {
      st.applied = { ...status.params };
      showParams(status.params);
    }
    st.running = status?.running === true;
    refreshControls();
    const line = statusLine(status);
    el('gameAudioStatus').textContent = st.first && !line ? GAME_AUDIO_TEXTS.ready : line;
    st.first = false;
  }

  async function reload() {
    adopt(await call('game_audio_status', {}));
  }

  function fillSelect(id, devices) {
    const select = el(id);
    const keep = select.value;
    while (select.options.length > 1) select.remove(1);
    for (const d of devices) {
      const option = doc.createElement('option');
      option.value = d.id;
      option.textContent = d.name;
      select.append(option);
    }
    select.value = [...select.options].some((o) => o.value === keep) ? keep : '';
  }

  async function refreshDevices() {
    try {
      const [endpoints, outputs] = await Promise.all([call('game_audio_endpoints', {}), call('game_audio_outputs', {})]);
      fillSelect('gameAudioEndpoint', endpoints);
      fillSelect('gameAudioOutput', outputs);
    } catch (error) {
      note(errorText(error));
    }
  }

  el('gameAudioEnabled').addEventListener('change', async () => {
    const enabled = el('gameAudioEnabled').checked;
    try {
      await call('game_audio_set', { enabled, endpoint: el('gameAudioEndpoint').value, output: el('gameAudioOutput').value });
      st.running = enabled;
    } catch (error) {
      note(errorText(error));
    }
    refreshControls();
  });
  el('gameAudioMode').addEventListener('change', () => edit({ mode: el('gameAudioMode').value }));
  el('gameAudioMix').addEventListener('change', () => edit({ mixOrdinary: el('gameAudioMix').checked }));
  for (const s of GAME_AUDIO_SLIDERS) {
    el(sliderId(s.key)).addEventListener('input', () => {
      const v = Number(el(sliderId(s.key)).value);
      el(`${sliderId(s.key)}Label`).textContent = s.show(v);
      edit({ [s.key]: v });
    });
  }
  el('gameAudioRefresh').addEventListener('click', refreshDevices);
  el('gameAudioSave').addEventListener('click', async () => {
    await flushEdit();
    try {
      await call('game_audio_save', {});
      note(GAME_AUDIO_TEXTS.saved);
    } catch (error) {
      note(`${GAME_AUDIO_TEXTS.saveFailed}${errorText(error)}`);
    }
  });
  el('gameAudioRead').addEventListener('click', async () => {
    try {
      await reload();
      note(GAME_AUDIO_TEXTS.readDone);
    } catch (error) {
      note(errorText(error));
    }
  });
  el('gameAudioDefaults').addEventListener('click', async () => {
    try {
      await call('game_audio_defaults', {});
      await reload();
      note(GAME_AUDIO_TEXTS.defaultsDone);
    } catch (error) {
      note(errorText(error));
    }
  });

  function poll() {
    const idle = st.editTimer === null && st.calls === 0;
    const done = idle ? reload().then(() => true, (error) => !notProvided(error)) : Promise.resolve(true);
    done.then((again) => {
      if (again) timers.setTimeout(poll, POLL_MS);
      else el('gameAudioPanel').hidden = true;
    });
  }
  poll();
  refreshDevices();
  return { state: st, flushEdit };
}

// The games view's pure parts: the status line and its tone, exit policies, names from program
// paths, the bank presets of a mode and the rule built from the form with its refusals.
import { USB_MODE_NAMES } from '../../hid/report-table.js';

export const GAMES_TEXTS = Object.freeze({
  unavailable: (e) => `游戏关联和预设文件不可用：${e}`,
  notConnected: '未连接',
  receiver: (mode) => `接收器：${mode}`,
  detectedElsewhere: (rule, mode) => ` · 已识别「${rule}」，关联模式为 ${mode}`,
  pause: '暂停自动切换',
  resume: '恢复自动切换',
  count: (n, k) => (n ? `${n} 条 · ${k} 启用` : '0 条'),
  empty: (mode) => `${mode} 还没有关联游戏。`,
  detected: '已识别',
  detectedVia: '已识别游戏本体',
  editing: '编辑中',
  disabled: '已停用',
  chip: (mode, name) => `${mode} → ${name}`,
  chipMissing: (mode) => `${mode} → 预设已删除，请重新选择`,
  exitPreset: (name) => `退出 → ${name}`,
  exitMissing: '退出 → 预设不可用，请重新选择',
  exitRestore: '退出后恢复原参数',
  exitKeep: '退出后保留',
  edit: '编辑',
  editingButton: '正在编辑',
  remove: '删除',
  presetPlaceholder: '选择此模式的完整预设',
  legacySuffix: '（需覆盖为完整预设）',
  presetChanged: '预设已变化，请重新核对',
  exitBefore: '恢复进入游戏前的参数',
  exitKeepOption: '保留退出时的参数',
  exitApply: (name) => `应用预设 · ${name}`,
  exitUnavailable: '退出预设不可用，请重新选择',
  badgeEdit: '正在编辑', badgeNew: '新增规则',
  titleEdit: '编辑游戏', titleNew: '添加游戏',
  saveEdit: '更新关联', saveNew: '保存关联',
  cancelEdit: '取消编辑', cancelNew: '清空填写',
  stale: '关联已被修改或删除，保留编辑草稿，请重新核对',
  needPreset: '请选择此模式的完整预设',
  chooseFailed: '打开系统文件窗口失败。',
  chooseHint: '若系统文件窗口未打开，可用「读取游戏」从 Steam 库或运行中列表点选。',
  pickGame: '请选择游戏',
  noGames: '未找到可选游戏',
  steamGroup: '已安装的 Steam 应用',
  runningGroup: '正在运行的程序',
  steamEntry: (name, path) => `${name} · AppID ${path.slice(6)}`,
  runningEntry: (file, path) => `${file} · ${path}`,
  processesFailed: (r) => `读取运行程序失败：${r}`,
  steamFailed: (r) => `读取 Steam 库失败：${r}`,
  refreshFailed: ' · 参数显示未同步',
  refreshStopped: ' · 参数显示未同步，请点击刷新',
  appliedActive: (name) => `游戏关联，已应用预设「${name}」，参数回读一致。`,
  appliedRestored: (name) => `游戏已退出，已应用预设「${name}」，参数回读一致。`,
  linuxPathLabel: '程序路径或 Steam 游戏',
  linuxPlaceholder: '从游戏列表选择，或填写程序路径',
  linuxListLabel: 'Steam 库与运行中的游戏',
  linuxScan: '读取游戏',
  linuxEmptyList: '先读取游戏列表',
});

export const modeName = (mode) => USB_MODE_NAMES[mode] ?? String(mode);
export { errorText } from '../../kit/report-io.js';

export const exitValueOf = (rule) => {
  if (!rule.restore) return 'keep';
  return rule.restorePresetId ? `preset:${rule.restorePresetId}` : 'before';
};

// The presets of a mode's bank (its stored text in the configuration); an unreadable bank is empty.
export function bankItems(config, mode) {
  const raw = config?.banks?.[mode];
  if (typeof raw !== 'string') return [];
  try {
    const bank = JSON.parse(raw);
    return Array.isArray(bank?.items) ? bank.items.filter((p) => p && typeof p.id === 'string') : [];
  } catch {
    return [];
  }
}

export const isFull = (preset) => Array.isArray(preset?.data?.full);

// The name a program path suggests: without "wine:", the folder part and a final ".exe", 80 code points.
export function nameFromPath(path) {
  let s = String(path ?? '').trim();
  if (s.toLowerCase().startsWith('wine:')) s = s.slice(5);
  s = s.slice(Math.max(s.lastIndexOf('\\'), s.lastIndexOf('/')) + 1);
  if (s.toLowerCase().endsWith('.exe')) s = s.slice(0, -4);
  return Array.from(s).slice(0, 80).join('');
}

const ruleOf = (config, mode, id) => config?.rules?.[mode]?.find((r) => r.id === id);

// Status line, tone and the pause buttons from a games_state answer.
export function statusView(status = {}, config = {}) {
  const message = typeof status.message === 'string' ? status.message : '';
  let text = status.mode === null || status.mode === undefined ? GAMES_TEXTS.notConnected : GAMES_TEXTS.receiver(modeName(status.mode));
  if (message) text += ` · ${message}`;
  const matches = (status.detected ?? []).filter((d) => config.enabled?.[d.mode] && ruleOf(config, d.mode, d.ruleId)?.enabled);
  if (matches.length && !matches.some((d) => d.mode === status.mode)) {
    text += GAMES_TEXTS.detectedElsewhere(ruleOf(config, matches[0].mode, matches[0].ruleId).name, modeName(matches[0].mode));
  }
  const paused = status.paused === true;
  const refused = status.recovery === 'refused';
  let tone = 'listening';
  if (paused || refused || status.suspended === true || message.includes('退出预设不可用')) tone = 'paused';
  else if (status.mode === null || status.mode === undefined || ['未启用', '已关闭', '未连接'].some((w) => message.includes(w))) tone = 'muted';
  return { text, tone, showResume: !paused && (refused || status.suspended === true),
    pauseLabel: paused ? GAMES_TEXTS.resume : GAMES_TEXTS.pause };
}

// The rule the form describes. `form`: { id, name, path, presetId, enabled, exit }; `items` the
// mode's presets; `newId()` a fresh UUID. Throws the refusal text.
export function ruleFromForm(form, items, newId) {
  const preset = items.find((p) => p.id === form.presetId);
  if (!preset || !isFull(preset)) throw new Error(GAMES_TEXTS.needPreset);
  const rule = { id: form.id ?? newId(), name: String(form.name ?? '').trim(), path: String(form.path ?? '').trim(),
    presetId: preset.id, enabled: form.enabled !== false, restore: form.exit !== 'keep' };
  if (String(form.exit).startsWith('preset:')) {
    const exitId = form.exit.slice(7);
    if (!isFull(items.find((p) => p.id === exitId))) throw new Error(GAMES_TEXTS.exitUnavailable);
    rule.restorePresetId = exitId;
  }
  return rule;
}

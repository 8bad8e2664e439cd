import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { createGamesView } from '../../../web/src/features/games/index.js';
import { statusView, nameFromPath, ruleFromForm, GAMES_TEXTS as T } from '../../../web/src/features/games/model.js';
import { fullBlock, presetOf, fullReceiver } from './presets-fake.mjs';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8');
const FULL = { id: 'p1', name: '竞速', data: presetOf(fullBlock()) };
const FULL2 = { id: 'p2', name: '射击', data: presetOf(fullBlock(998, { gains: [50, 50, 50, 50] })) };
const LEGACY = { id: 'old', name: '旧的', data: { ...presetOf(fullBlock()), full: undefined } };
const bankText = (items) => JSON.stringify({ version: 1, items, lastApplied: null });

// A native side over one configuration: saves need the current revision and raise it.
function host({ items = [FULL, FULL2, LEGACY], rules = [], status = {}, choose = null, processes = [], steam = [] } = {}) {
  const n = {
    config: { schema: 1, revision: 1, banks: [bankText(items), null, null, null], enabled: [true, false, false, false],
      rules: [rules, [], [], []] },
    status: { paused: false, mode: 0, message: '监听中', activeGame: null, activePresetId: null, detected: [], generation: 0,
      restoredPresetId: null, recovery: null, suspended: false, ...status },
    calls: [],
  };
  n.invoke = async (name, args) => {
    n.calls.push([name, args]);
    switch (name) {
      case 'games_state': return structuredClone({ status: n.status, config: n.config });
      case 'games_save':
        if (args.revision !== n.config.revision) throw '游戏预设配置已被其他窗口修改，请刷新后重试';
        n.config.rules[args.mode] = args.rules;
        n.config.enabled[args.mode] = args.enabled;
        n.config.revision += 1;
        return null;
      case 'games_pause': n.status.paused = args.paused; return null;
      case 'game_choose_exe': if (choose instanceof Error) throw choose.message; return choose;
      case 'game_processes': if (processes instanceof Error) throw processes.message; return processes;
      case 'game_installed_steam': return steam;
      case 'hid_ui_guard': return null;
      default: throw `unknown ${name}`;
    }
  };
  return n;
}

async function view(options = {}, { platform = 'linux' } = {}) {
  const { window: win } = new JSDOM(PAGE, { url: 'http://localhost/' });
  const n = host(options);
  let id = 0;
  const links = { presetCard: null };
  const v = createGamesView({ window: win, invoke: n.invoke, platform, newId: () => `new-${++id}`, timers: { setInterval: () => 0 },
    presetCard: () => links.presetCard });
  await v.start();
  const el = (x) => win.document.getElementById(x);
  const set = (x, value) => { el(x).value = value; el(x).dispatchEvent(new win.Event('input')); };
  const click = async (x) => { el(x).click(); await settle(); };
  const settle = () => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => setTimeout(r, 0)));
  return { win, n, v, el, set, click, settle, links };
}

const RULE = { id: 'r1', name: 'Game', path: 'C:\\Games\\game.exe', presetId: 'p1', enabled: true, restore: true };

test('status line, tone and pause buttons', () => {
  const config = { enabled: [true, false, false, false], rules: [[RULE], [], [], []] };
  const cases = [
    [{ mode: null, message: '未连接接收器' }, '未连接 · 未连接接收器', 'muted', false, T.pause],
    [{ mode: 2, message: '监听中', detected: [{ mode: 0, ruleId: 'r1', viaLauncher: false }] },
      '接收器：DSE · 监听中 · 已识别「Game」，关联模式为 DS5', 'listening', false, T.pause],
    [{ mode: 0, message: '监听中', detected: [{ mode: 0, ruleId: 'r1' }] }, '接收器：DS5 · 监听中', 'listening', false, T.pause],
    [{ mode: 1, message: 'x', paused: true }, '接收器：Xbox · x', 'paused', false, T.resume],
    [{ mode: 1, message: 'x', recovery: 'refused' }, '接收器：Xbox · x', 'paused', true, T.pause],
    [{ mode: 1, message: 'x', suspended: true }, '接收器：Xbox · x', 'paused', true, T.pause],
    [{ mode: 1, message: '退出预设不可用' }, '接收器：Xbox · 退出预设不可用', 'paused', false, T.pause],
    [{ mode: 1, message: '自动切换已关闭' }, '接收器：Xbox · 自动切换已关闭', 'muted', false, T.pause],
  ];
  for (const [status, text, tone, resume, label] of cases) {
    assert.deepEqual(statusView(status, config), { text, tone, showResume: resume, pauseLabel: label }, text);
  }
  // A detection of a mode whose switching is off is not named.
  assert.equal(statusView({ mode: 2, message: 'm', detected: [{ mode: 1, ruleId: 'r1' }] }, config).text, '接收器：DSE · m');
});

test('names from program paths and rules from the form', () => {
  assert.equal(nameFromPath('wine:C:\\Games\\Foo.EXE'), 'Foo');
  assert.equal(nameFromPath('/home/u/.steam/bar.exe'), 'bar');
  assert.equal(nameFromPath(`C:\\${'名'.repeat(90)}.exe`), '名'.repeat(80));
  const items = [FULL, LEGACY];
  assert.deepEqual(ruleFromForm({ name: ' G ', path: ' C:\\g.exe ', presetId: 'p1', exit: 'keep' }, items, () => 'u1'),
    { id: 'u1', name: 'G', path: 'C:\\g.exe', presetId: 'p1', enabled: true, restore: false });
  assert.equal(ruleFromForm({ id: 'r', presetId: 'p1', exit: 'preset:p1' }, items, () => 'x').restorePresetId, 'p1');
  assert.throws(() => ruleFromForm({ presetId: 'old', exit: 'before' }, items, () => 'x'), { message: T.needPreset });
  assert.throws(() => ruleFromForm({ presetId: 'gone', exit: 'before' }, items, () => 'x'), { message: T.needPreset });
  assert.throws(() => ruleFromForm({ presetId: 'p1', exit: 'preset:old' }, items, () => 'x'), { message: T.exitUnavailable });
});

test('rendering a mode: counts, pills, chips, exit tags and the form selectors', async () => {
  const rules = [
    { ...RULE, restorePresetId: 'p2' },
    { id: 'r2', name: 'Two', path: 'C:\\two.exe', presetId: 'gone', enabled: false, restore: false },
    { id: 'r3', name: 'Three', path: 'C:\\3.exe', presetId: 'p1', enabled: true, restore: true, restorePresetId: 'old' },
  ];
  const { el } = await view({ rules, status: { detected: [{ mode: 0, ruleId: 'r1', viaLauncher: true }] } });
  assert.equal(el('gamesRuleCount').textContent, '3 条 · 2 启用');
  const rows = [...el('gamesRules').children].map((li) => [...li.querySelectorAll('span')].map((s) => s.textContent));
  assert.deepEqual(rows, [
    ['Game', '已识别游戏本体', 'DS5 → 竞速', '退出 → 射击', 'C:\\Games\\game.exe'],
    ['Two', '已停用', 'DS5 → 预设已删除，请重新选择', '退出后保留', 'C:\\two.exe'],
    ['Three', 'DS5 → 竞速', '退出 → 预设不可用，请重新选择', 'C:\\3.exe'],
  ]);
  const presetOptions = [...el('gamesPreset').options].map((o) => [o.textContent, o.disabled]);
  assert.deepEqual(presetOptions, [['选择此模式的完整预设', false], ['竞速', false], ['射击', false], ['旧的（需覆盖为完整预设）', true]]);
  assert.deepEqual([...el('gamesExit').options].map((o) => o.textContent),
    ['恢复进入游戏前的参数', '保留退出时的参数', '应用预设 · 竞速', '应用预设 · 射击']);
  assert.equal(el('gamesFormTitle').textContent, '添加游戏');
  assert.equal(el('gamesCancel').disabled, true);
  assert.equal(el('gamesStatus').dataset.tone, 'listening');
});

test('saving a new rule appends it; editing replaces in place; a rule changed elsewhere keeps the draft', async () => {
  const { n, el, set, click, win } = await view({ rules: [RULE] });
  set('gamesName', 'New');
  set('gamesPath', 'C:\\new.exe');
  el('gamesPreset').value = 'p2';
  el('gamesExit').value = 'keep';
  await click('gamesSave');
  assert.deepEqual(n.config.rules[0].map((r) => r.id), ['r1', 'new-1']);
  assert.deepEqual(n.config.rules[0][1], { id: 'new-1', name: 'New', path: 'C:\\new.exe', presetId: 'p2', enabled: true, restore: false });
  assert.equal(el('gamesName').value, '');

  el('gamesRules').children[0].querySelector('button').click();
  assert.equal(el('gamesFormTitle').textContent, '编辑游戏');
  assert.equal(el('gamesSave').textContent, '更新关联');
  assert.equal(el('gamesExit').value, 'before');
  set('gamesName', 'Renamed');
  await click('gamesSave');
  assert.deepEqual(n.config.rules[0].map((r) => r.name), ['Renamed', 'New']);

  // Another window edits the same rule meanwhile: our refresh sees a new revision, the save refuses.
  el('gamesRules').children[0].querySelector('button').click();
  set('gamesName', 'Mine');
  n.config.rules[0] = [{ ...n.config.rules[0][0], name: 'Theirs' }, n.config.rules[0][1]];
  n.config.revision += 1;
  await click('gamesRefresh');
  await click('gamesSave');
  assert.equal(el('gamesError').textContent, T.stale);
  assert.equal(el('gamesName').value, 'Mine');
  assert.equal(n.config.rules[0][0].name, 'Theirs');
  assert.equal(win.document.getElementById('presetFilesStatus').textContent, T.stale);
});

test('a rule whose preset was deleted must get a full preset again', async () => {
  const { n, el, set, click } = await view({ rules: [{ ...RULE, presetId: 'gone' }] });
  el('gamesRules').children[0].querySelector('button').click();
  assert.equal(el('gamesPreset').selectedOptions[0].textContent, '预设已变化，请重新核对');
  set('gamesName', 'Game');
  await click('gamesSave');
  assert.equal(el('gamesError').textContent, T.needPreset);
  assert.equal(n.calls.filter(([c]) => c === 'games_save').length, 0);
});

test('switch, delete, pause and resume go to the native side', async () => {
  const { n, el, click, win } = await view({ rules: [RULE, { ...RULE, id: 'r2', path: 'C:\\b.exe' }], status: { recovery: 'refused' } });
  el('gamesEnabled').checked = false;
  el('gamesEnabled').dispatchEvent(new win.Event('change'));
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(n.config.enabled[0], false);
  assert.equal(n.config.rules[0].length, 2);
  el('gamesRules').children[0].querySelectorAll('button')[1].click();
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(n.config.rules[0].map((r) => r.id), ['r2']);
  assert.equal(el('gamesResume').hidden, false);
  await click('gamesPause');
  assert.equal(n.status.paused, true);
  assert.equal(el('gamesPause').textContent, '恢复自动切换');
  await click('gamesResume');
  assert.deepEqual(n.calls.filter(([c]) => c === 'games_pause').map(([, a]) => a), [{ paused: true }, { paused: false }]);
});

test('choosing and reading games fill path and name; failures and hints on Linux', async () => {
  const a = await view({ choose: '/opt/games/Foo.exe', processes: [{ pid: 1, path: '/usr/bin/bar' }, { pid: 2, path: '/usr/bin/bar' }],
    steam: [{ name: 'Baz', path: 'steam:570' }] });
  await a.click('gamesChoose');
  assert.equal(a.el('gamesPath').value, '/opt/games/Foo.exe');
  assert.equal(a.el('gamesName').value, 'Foo');
  a.set('gamesName', 'Typed');
  await a.click('gamesScan');
  const found = a.el('gamesFound');
  assert.deepEqual([...found.querySelectorAll('optgroup')].map((g) => [g.label, [...g.children].map((o) => o.textContent)]),
    [['已安装的 Steam 应用', ['Baz · AppID 570']], ['正在运行的程序', ['bar · /usr/bin/bar']]]);
  found.value = '/usr/bin/bar';
  found.dispatchEvent(new a.win.Event('change'));
  assert.equal(a.el('gamesPath').value, '/usr/bin/bar');
  assert.equal(a.el('gamesName').value, 'Typed');
  assert.equal(a.el('gamesScan').textContent, '读取游戏');

  const b = await view({ choose: new Error('no portal'), processes: new Error('denied') });
  await b.click('gamesChoose');
  assert.equal(b.el('gamesHint').textContent, `${T.chooseFailed}${T.chooseHint}`);
  await b.click('gamesScan');
  assert.equal(b.el('gamesError').textContent, '读取运行程序失败：denied');
  assert.equal(b.el('gamesFound').options[0].textContent, '未找到可选游戏');
  const c = await view({ choose: null });
  await c.click('gamesChoose');
  assert.equal(c.el('gamesHint').textContent, T.chooseHint);
});

test('refresh follows the receiver mode until the user picks one, and ignores older configurations', async () => {
  const { n, v, el, win } = await view({ status: { mode: 2 } });
  assert.equal(el('gamesMode').value, '2');
  assert.equal(win.document.getElementById('presetFilesMode').value, '2');
  el('gamesMode').value = '1';
  el('gamesMode').dispatchEvent(new win.Event('change'));
  n.status.mode = 3;
  await v.refresh();
  assert.equal(el('gamesMode').value, '1');
  n.config.revision = 0;
  n.config.rules[1] = [RULE];
  await v.refresh();
  assert.equal(el('gamesRuleCount').textContent, '0 条');
  assert.equal(el('gamesEmpty').textContent, 'Xbox 还没有关联游戏。');
});

test('the UI guard goes out in order with the page busy state; start failures are shown', async () => {
  const { n, v, win } = await view();
  win.configBusy = true;
  await v.tick();
  win.configBusy = false;
  win.tovrenConsoleUpdatePending = true;
  win.calibrationActive = () => true;
  await v.tick();
  await v.releaseGuard();
  assert.deepEqual(n.calls.filter(([c]) => c === 'hid_ui_guard').map(([, a]) => a.active), [true, false, false]);

  const { window: w2 } = new JSDOM(PAGE, { url: 'http://localhost/' });
  const broken = createGamesView({ window: w2, invoke: async () => { throw '配置文件损坏'; }, timers: { setInterval: () => 0 } });
  await broken.start();
  const doc2 = w2.document;
  assert.equal(doc2.getElementById('gamesStatus').textContent, '游戏关联和预设文件不可用：配置文件损坏');
  // The view is labelled and held disabled, not left as bare buttons and empty selects.
  assert.deepEqual(['gamesPause', 'gamesSave', 'gamesCancel', 'gamesFormBadge', 'gamesFormTitle']
    .map((id) => doc2.getElementById(id).textContent), [T.pause, T.saveNew, T.cancelNew, T.badgeNew, T.titleNew]);
  assert.deepEqual([...doc2.getElementById('gamesPreset').options].map((o) => o.textContent), [T.presetPlaceholder]);
  assert.deepEqual([...doc2.getElementById('gamesExit').options].map((o) => o.textContent), [T.exitBefore, T.exitKeepOption]);
  assert.ok(['gamesPause', 'gamesSave', 'gamesMode', 'gamesEnabled'].every((id) => doc2.getElementById(id).disabled));
});

test('after an engine switch the panels are re-read and the preset shown; failures are logged and stop after three', async () => {
  const { n, v, win, el, click, links } = await view();
  const diag = [];
  const shown = [];
  win.tovrenDiagnostics = { record: (...a) => diag.push(a) };
  links.presetCard = { showGamePreset: (x) => shown.push(x) };
  let fail = true;
  const reads = [];
  const { connectionPanels } = await import('../../../web/src/kit/connection-panels.js');
  const leave = connectionPanels(win).join('gains', { connect: async (ctx) => { reads.push(ctx.io); if (fail) throw new Error('gain read'); } });
  const r = fullReceiver({ block: fullBlock() });
  win.selectedDevice = r.device;
  win.tovrenHidQueue = { run: async (d, fn) => fn(d) };
  await v.panel.connect({ device: r.device, caps: { fullConfiguration: true }, facts: { usbMode: 0 } });
  n.status.generation = 1;
  n.status.activePresetId = 'p1';
  for (let i = 0; i < 4; i++) await v.refresh();
  assert.equal(diag.length, 3);
  assert.deepEqual(diag[0], ['warn', 'game_presets.refresh_failed', { mode: 0, generation: 1, error: 'gain read' }]);
  assert.ok(el('gamesStatus').textContent.endsWith(T.refreshStopped));
  assert.equal(reads.length, 3);
  fail = false;
  await click('gamesRefresh');
  assert.equal(reads.length, 4);
  assert.deepEqual(shown, [{ mode: 0, id: 'p1', status: '游戏关联，已应用预设「竞速」，参数回读一致。' }]);
  assert.equal(el('gamesStatus').textContent, '接收器：DS5 · 监听中');
  await v.refresh();
  assert.equal(reads.length, 4, 'a handled generation is not read again');
  leave();
});

test('a periodic refresh with nothing new leaves the view\'s elements alone; any change renders', async () => {
  const { n, v, win, el } = await view({ rules: [RULE] });
  let records = [];
  const observer = new win.MutationObserver((list) => { records.push(...list); });
  observer.observe(win.document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const taken = () => { const all = [...records, ...observer.takeRecords()]; records = []; return all; };
  const row = el('gamesRules').firstElementChild;
  await v.tick();
  await v.tick();
  assert.deepEqual(taken(), [], 'an unchanged answer writes nothing');
  assert.equal(el('gamesRules').firstElementChild, row);
  const cases = [
    ['status', () => { n.status.message = '已暂停'; }, () => assert.equal(el('gamesStatus').textContent, '接收器：DS5 · 已暂停')],
    ['configuration', () => { n.config.revision += 1; n.config.rules[0] = [{ ...RULE, name: 'Other' }]; },
      () => assert.equal(el('gamesRules').querySelector('.game-name').textContent, 'Other')],
  ];
  for (const [name, change, check] of cases) {
    change();
    await v.tick();
    check();
    assert.ok(taken().length > 0, name);
  }
  observer.disconnect();
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parse, merge, diffSections, summarizeImport, parseForBrowser, exportText, downloadName, readLibrary } from '../../../web/src/features/presets/files.js';
import { checkName } from '../../../web/src/features/presets/custom-card.js';
import { createPresetFiles, BANK_KEY, EMPTY_BANK } from '../../../web/src/features/presets/files-card.js';
import { createMemoryStorage, createPageStorage } from '../../../web/src/storage/page-storage.js';
import { shortBlock, fullBlock, presetOf } from './presets-fake.mjs';

const short = (over = {}) => ({ gains: [100, 100, 100, 100], mapping: Array.from({ length: 21 }, (_, i) => i), deadzone: [0, 5, 95, 5, 95], trigger: false, ...over });
const fileOf = (items, over = {}) => JSON.stringify({ format: 'tovren-presets', version: 1, mode: 1, modeName: 'Xbox', items, ...over });
const item = (name, data = short(), id = `id-${name}`) => ({ id, name, data });
const throwsText = (fn, text) => assert.throws(fn, (e) => { assert.equal(e.message, text); return true; });
const counter = () => { let n = 0; return () => `new-${++n}`; };

test('parse refuses bad files with the right text, and the mode before any item', () => {
  const cases = [
    ['not a string', 5, '文件超过 1 MiB'],
    ['over 1 MiB of bytes', fileOf([item('A')]).replace('"A"', `"${'预'.repeat(400000)}"`), '文件超过 1 MiB'],
    ['not JSON', '{', '不是支持的预设文件'],
    ['wrong format', fileOf([item('A')], { format: 'x' }), '不是支持的预设文件'],
    ['version 2', fileOf([item('A')], { version: 2 }), '不是支持的预设文件'],
    ['mode 4', fileOf([item('A')], { mode: 4 }), '不是支持的预设文件'],
    ['no items', fileOf([]), '不是支持的预设文件'],
    ['101 items', fileOf(Array.from({ length: 101 }, (_, i) => item(`P${i}`))), '不是支持的预设文件'],
    ['other mode, bad item', fileOf([{ bogus: true }], { mode: 2 }), '文件所属模式不匹配，请先选择相同模式后重新导入'],
    ['blank name', fileOf([item('  ')]), '文件中预设编号或名称无效、重复'],
    ['41 code points', fileOf([item('名'.repeat(41))]), '文件中预设编号或名称无效、重复'],
    ['duplicate id', fileOf([item('A', short(), 'x'), item('B', short(), 'x')]), '文件中预设编号或名称无效、重复'],
    ['duplicate name', fileOf([item('A', short(), 'x'), item('A', short(), 'y')]), '文件中预设编号或名称无效、重复'],
    ['id over 128 bytes', fileOf([item('A', short(), '预'.repeat(43))]), '文件中预设编号或名称无效、重复'],
    ['bad data', fileOf([item('A', short({ trigger: 1 }))]), '预设参数格式无效'],
  ];
  for (const [label, text, expected] of cases) throwsText(() => parse(text, 1), expected, label);
  const emoji = '😀'.repeat(40);
  const got = parse(fileOf([item(emoji, short(), 'e'), item('B', presetOf(fullBlock(998)))]), 1);
  assert.deepEqual(got.map((i) => i.name), [emoji, 'B']);
  assert.equal(got[1].data.full.length, 998);
});

test('merge keeps existing items and renames colliding imports with the next free suffix', () => {
  const existing = [item('A', short(), 'e1'), item('B', short(), 'e2')];
  const once = merge(existing, [item('A'), item('C')], counter());
  assert.deepEqual(once.map((i) => [i.id, i.name]), [['e1', 'A'], ['e2', 'B'], ['new-1', 'A（导入1）'], ['new-2', 'C']]);
  const twice = merge(once, [item('A')], counter());
  assert.equal(twice.at(-1).name, 'A（导入2）');
  // A fresh id that collides is drawn again.
  const ids = ['e1', 'e1', 'fresh'];
  assert.equal(merge(existing, [item('Z')], () => ids.shift()).at(-1).id, 'fresh');
  const long = '名'.repeat(40);
  const cut = merge([item(long)], [item(long)], counter()).at(-1).name;
  assert.equal(cut, `${'名'.repeat(35)}（导入1）`);
  // Code points on the desktop, UTF-16 code units in a plain browser.
  const wide = '😀'.repeat(40);
  assert.equal([...merge([item(wide)], [item(wide)], counter()).at(-1).name].length, 40);
  assert.equal(merge([item(wide)], [item(wide)], counter(), { unit: 'codeUnits' }).at(-1).name.length, 40);
  throwsText(() => merge(Array.from({ length: 99 }, (_, i) => item(`P${i}`)), [item('X'), item('Y')], counter()), '合并后超过此模式 100 个预设的上限');
});

test('diffSections names the differing groups in order', () => {
  const block = fullBlock(998);
  const edit = (changes) => { const b = Uint8Array.from(block); for (const [o, v] of changes) b[o] = v; return presetOf(b); };
  const base = presetOf(block);
  const cases = [
    ['missing side', base, null, ['预设数据']],
    ['identical', base, presetOf(Uint8Array.from(block)), []],
    ['gains and dead zones', short(), short({ gains: [90, 100, 100, 100], deadzone: [0, 6, 95, 5, 95] }), ['震动增益', '摇杆死区']],
    ['mapping', short(), short({ mapping: Array(21).fill(2) }), ['按键映射']],
    ['trigger switch', short(), short({ trigger: true }), ['扳机/音频']],
    ['audio byte 991', base, edit([[991, block[991] ^ 1]]), ['扳机/音频']],
    ['custom vibration 40', base, edit([[40, block[40] + 1]]), ['自定义震动']],
    ['BLE byte 68', base, edit([[68, (block[68] + 1) % 4]]), ['布局/连接率']],
    ['macro byte 500', base, edit([[500, block[500] ^ 1]]), ['宏与连发']],
    ['one side full', short(), { ...short(), full: undefined }, []],
    ['only one has a block', presetOf(shortBlock()), { ...presetOf(shortBlock()), full: undefined }, ['扩展完整参数']],
    ['blocks of other lengths', presetOf(shortBlock()), presetOf(block), ['扳机/音频', '宏与连发']],
  ];
  for (const [label, a, b, expected] of cases) {
    const bData = b && b.full === undefined ? Object.fromEntries(Object.entries(b).filter(([k]) => k !== 'full')) : b;
    assert.deepEqual(diffSections(a, bData), expected, label);
  }
});

test('summarizeImport counts identical presets and labels the renamed ones', () => {
  const existing = [item('A', short(), 'e1'), item('B', short({ trigger: true }), 'e2')];
  const incoming = [item('A'), item('B'), item('C', short({ trigger: true })), item('D', short({ gains: [1, 1, 1, 1] }))];
  const merged = merge(existing, incoming, counter());
  const { collisions, identicalCount } = summarizeImport(existing, incoming, merged);
  assert.equal(identicalCount, 2);
  assert.deepEqual(collisions.map((c) => c.label), ['A（导入1）（参数相同）', 'B（导入1）（差异：扳机/音频）']);
  assert.deepEqual(collisions[1], { originalName: 'B', renamedName: 'B（导入1）', identical: false, sections: ['扳机/音频'], label: 'B（导入1）（差异：扳机/音频）' });
});

test('plain-browser file helpers: empty list allowed, store item rules, export text and names', () => {
  assert.deepEqual(parseForBrowser(fileOf([]), 1), []);
  throwsText(() => parseForBrowser(fileOf([item('A', short(), '')]), 1), '预设名称或编号无效');
  throwsText(() => parseForBrowser(fileOf([]), 0), '文件所属模式不匹配，请先选择相同模式后重新导入');
  assert.equal(exportText(2, [item('A')]), `{"format":"tovren-presets","version":1,"mode":2,"items":[${JSON.stringify(item('A'))}]}`);
  assert.equal(downloadName(2, null), 'tovren-presets-edge.json');
  assert.equal(downloadName(3, '赛车'), 'tovren-presets-tovren-赛车.json');
  throwsText(() => exportText(0, Array.from({ length: 40 }, (_, i) => item(`P${i}`, presetOf(fullBlock(998))))
    .concat([{ id: 'big', name: 'x'.repeat(1048576) }])), '导出超过 1 MiB，请分批导出');
});

// The native bank check counts names in code points; a bank it stored must read back on the page,
// while a name typed into the card still has to fit in 40 UTF-16 units.
test('the bank reader takes every name the native check takes; create and rename count UTF-16 units', () => {
  const bank = (name) => ({ version: 1, items: [item(name)], lastApplied: null });
  for (const name of ['😀'.repeat(25), '😀'.repeat(40), '名'.repeat(40)]) {
    assert.equal(readLibrary(bank(name)).items[0].name, name);
    assert.equal(parseForBrowser(fileOf([item(name)]), 1)[0].name, name);
  }
  throwsText(() => readLibrary(bank('😀'.repeat(41))), '预设名称或编号无效');
  throwsText(() => readLibrary(bank('名'.repeat(41))), '预设名称或编号无效');
  assert.equal(checkName(` ${'😀'.repeat(20)} `), '😀'.repeat(20));
  throwsText(() => checkName('😀'.repeat(21)), '请输入 1–40 字的预设名称');
  throwsText(() => checkName('名'.repeat(41)), '请输入 1–40 字的预设名称');
});

// A fake desktop host: native banks with a revision, games_bank compare-and-set.
function desktop({ banks = [null, null, null, null] } = {}) {
  const native = { revision: 7, banks: [...banks] };
  const calls = [];
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === 'games_state') return { status: {}, config: { revision: native.revision, banks: [...native.banks] } };
    if (name === 'games_bank') {
      if (native.banks[args.mode] !== args.expected) throw '预设已被其他窗口修改，请关闭并重新打开控制台';
      native.banks[args.mode] = args.raw;
      native.revision += 1;
      return null;
    }
    if (name === 'preset_export') return args.id === 'cancel' ? null : '/home/u/presets.json';
    throw new Error(`unexpected ${name}`);
  };
  return { native, calls, invoke };
}
function pageWindow(entries = {}) {
  const target = new EventTarget();
  const memory = createMemoryStorage(entries);
  const events = [];
  target.addEventListener('storage', (e) => events.push(e.key));
  return Object.assign(target, { tovrenStorage: createPageStorage(() => memory), Event, memory, events });
}
const fileBlob = (text) => ({ size: new TextEncoder().encode(text).length, text: async () => text });
const bankOf = (items, lastApplied = null) => JSON.stringify({ version: 1, items, lastApplied });
const rejects = (promise, text) => assert.rejects(promise, (e) => { assert.equal(e.message, text); return true; });

test('desktop import previews, commits natively with the old text, mirrors the bank and announces it', async () => {
  const host = desktop({ banks: [null, bankOf([item('A', short(), 'e1')], 'e1'), null, null] });
  const win = pageWindow();
  const files = createPresetFiles({ window: win, invoke: host.invoke, host: true, newId: counter() });
  const file = fileBlob(fileOf([item('A'), item('B', short({ trigger: true }))]));
  assert.equal(await files.choose(file, 1), 'Xbox：准备导入 2 个预设，合并后共 3 个（其中 1 项与现有预设参数完全一致）。同名项将另存：A（导入1）（参数相同）');
  await rejects(files.importPending(0), '请重新选择导入文件');
  assert.equal(await files.importPending(1), '已合并导入 2 个 Xbox 预设，未修改设备参数。');
  const bank = JSON.parse(host.native.banks[1]);
  assert.deepEqual(bank.items.map((i) => i.name), ['A', 'A（导入1）', 'B']);
  assert.equal(bank.lastApplied, 'e1');
  const commit = host.calls.find(([n]) => n === 'games_bank')[1];
  assert.equal(commit.expected, bankOf([item('A', short(), 'e1')], 'e1'));
  assert.equal(commit.appliedDevice, null);
  assert.equal(win.memory.getItem(`${BANK_KEY}1`), host.native.banks[1]);
  assert.deepEqual(win.events, [`${BANK_KEY}1`]);
  // A second import of the same file goes on with suffix 2.
  await files.choose(file, 1);
  await files.importPending(1);
  assert.equal(JSON.parse(host.native.banks[1]).items.at(-2).name, 'A（导入2）');
  await rejects(files.importPending(1), '请重新选择导入文件');
});

test('desktop import refusals: size, empty file, a bank changed in another window, local write failure', async () => {
  const host = desktop();
  const win = pageWindow();
  const files = createPresetFiles({ window: win, invoke: host.invoke, host: true, newId: counter() });
  await rejects(files.choose({ size: 0, text: async () => '' }, 1), '文件大小无效');
  await rejects(files.choose({ size: 1048577, text: async () => '' }, 1), '文件超过 1 MiB');
  await rejects(files.choose(fileBlob(fileOf([])), 1), '不是支持的预设文件');
  await files.choose(fileBlob(fileOf([item('A')])), 1);
  host.native.banks[1] = EMPTY_BANK;
  host.native.revision += 1;
  await rejects(files.importPending(1), '预设库已变化，请重新选择文件核对');
  await rejects(files.importPending(1), '请重新选择导入文件');
  assert.equal(host.calls.filter(([n]) => n === 'games_bank').length, 0);

  // The native commit lands, the page copy cannot be written: the page is told not to import twice.
  const failing = pageWindow();
  let writes = 0;
  failing.tovrenStorage = { ...failing.tovrenStorage, getItem: () => null, setItem: () => { writes += 1; throw new Error('quota'); } };
  const other = createPresetFiles({ window: failing, invoke: host.invoke, host: true, newId: counter() });
  await other.choose(fileBlob(fileOf([item('A')])), 1);
  assert.equal(await other.importPending(1), '已导入，界面同步失败，请勿重复导入。');
  assert.equal(JSON.parse(host.native.banks[1]).items.length, 1);
  assert.equal(writes, 2);
});

test('desktop export reports count and path, or a cancelled dialog', async () => {
  const host = desktop({ banks: [bankOf([item('A'), item('B')]), null, null, null] });
  const files = createPresetFiles({ window: pageWindow(), invoke: host.invoke, host: true });
  assert.equal(await files.exportPresets(0, null), '已导出 2 个 DS5 预设：/home/u/presets.json');
  assert.equal(await files.exportPresets(0, 'id-A'), '已导出 1 个 DS5 预设：/home/u/presets.json');
  assert.equal(await files.exportPresets(0, 'cancel'), '已取消导出。');
  assert.deepEqual(host.calls.filter(([n]) => n === 'preset_export').map(([, a]) => a), [{ mode: 0, id: null }, { mode: 0, id: 'id-A' }, { mode: 0, id: 'cancel' }]);
});

test('plain-browser import merges into page storage, keeps lastApplied and refuses a changed bank', async () => {
  const key = `${BANK_KEY}1`;
  const win = pageWindow({ [key]: bankOf([item('A', short(), 'e1')], 'e1') });
  const files = createPresetFiles({ window: win, host: false, newId: counter() });
  assert.equal(await files.choose(fileBlob(fileOf([])), 1), 'Xbox：准备导入 0 个预设，合并后共 1 个。导入项：无');
  const file = fileBlob(fileOf([item('A')]));
  assert.equal(await files.choose(file, 1), 'Xbox：准备导入 1 个预设，合并后共 2 个。导入项：A（导入1）');
  assert.equal(await files.importPending(1), '已合并导入 1 个 Xbox 预设，未修改设备参数。');
  const bank = JSON.parse(win.memory.getItem(key));
  assert.deepEqual(bank.items.map((i) => i.name), ['A', 'A（导入1）']);
  assert.equal(bank.lastApplied, 'e1');
  assert.deepEqual(win.events, [key]);

  await files.choose(file, 1);
  win.memory.setItem(key, bankOf([]));
  await rejects(files.importPending(1), '文件或预设库已变化，请重新选择文件核对');
  await rejects(files.importPending(1), '请重新选择导入文件');
  win.memory.setItem(key, 'not json');
  await rejects(files.choose(file, 1), '预设存储格式无效');
});

test('the files tab lists the mode\'s presets, follows the receiver mode and shows failures in its status', async () => {
  const { JSDOM } = await import('jsdom');
  const { readFileSync } = await import('node:fs');
  const { installPresetFiles } = await import('../../../web/src/features/presets/files-card.js');
  const html = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8');
  const dom = new JSDOM(html);
  const win = dom.window;
  const memory = createMemoryStorage({ [`${BANK_KEY}1`]: bankOf([item('赛车')]) });
  win.tovrenStorage = createPageStorage(() => memory);
  const links = { usbMode: undefined };
  installPresetFiles({ window: win, host: false, usbMode: () => links.usbMode });
  const $ = (id) => win.document.getElementById(id);
  const settle = () => new Promise((r) => setImmediate(r));
  await settle();
  assert.equal($('presetFilesPreset').textContent, '当前模式暂无可导出的预设');
  assert.equal($('presetFilesExportOne').disabled, true);
  links.usbMode = 1;
  win.dispatchEvent(new win.Event('tovren-receiver-connected'));
  await settle();
  assert.equal($('presetFilesPreset').textContent, '赛车');
  $('presetFilesImport').click();
  await settle();
  assert.equal($('presetFilesStatus').textContent, '请重新选择导入文件');
  assert.equal(typeof win.tovrenPresetFiles.merge, 'function');
});

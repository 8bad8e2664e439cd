// The pages' mirror of their stored values over a jsdom window and a fake native store.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';
import { installUserDataMirror, mergeThreeWay, TEXT } from '../../../web/src/storage/user-data-mirror.js';
import { createMemoryStorage, createPageStorage } from '../../../web/src/storage/page-storage.js';
import { createDiagnostics } from '../../../web/src/diagnostics/recorder.js';

const PAGE = '<!doctype html><body><div class="connection"><span id="result"></span></div>' +
  '<p id="userDataState"></p><button id="userDataOpen">open</button></body>';

const settle = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };

// The native store as the page sees it: a revisioned file, and a second window that saves into it.
function fakeStore({ revision = 0, values = null } = {}) {
  const disk = { revision, values };
  const calls = [];
  let fault = null;
  let hold = null;
  const save = ({ values: next, expectedRevision }) => {
    if (fault) throw fault;
    if (expectedRevision !== disk.revision) return { revision: disk.revision, conflict: { ...(disk.values ?? {}) } };
    if (disk.values && JSON.stringify(disk.values) === JSON.stringify(next)) return { revision: disk.revision, conflict: null };
    disk.revision += 1;
    disk.values = { ...next };
    return { revision: disk.revision, conflict: null };
  };
  const invoke = async (name, args) => {
    calls.push({ name, args: structuredClone(args) });
    if (hold) await hold.promise;
    if (name === 'user_data_save') return save(args);
    if (name === 'user_data_directory') return '/home/u/.config/com.tovren.console.native/user-data';
    if (name === 'user_data_open') throw '无法启动文件管理器';
    throw `no ${name}`;
  };
  return {
    disk,
    calls,
    invoke,
    saves: () => calls.filter((c) => c.name === 'user_data_save'),
    otherWindow(values) { disk.values = { ...values }; disk.revision += 1; },
    fail(text) { fault = text; },
    heal() { fault = null; },
    holdCalls() { let release; hold = { promise: new Promise((r) => { release = r; }) }; return () => { hold = null; release(); }; },
  };
}

function page({ mode = 'normal', values = null, revision = 0, recovery = null, stored = {}, store, wrap } = {}) {
  const dom = new JSDOM(PAGE, { url: 'http://localhost/' });
  const win = dom.window;
  for (const [key, value] of Object.entries(stored)) win.localStorage.setItem(key, value);
  const native = win.localStorage;
  Object.assign(win, {
    __TOVREN_USER_MODE__: mode, __TOVREN_USER_VALUES__: values, __TOVREN_USER_REVISION__: revision,
    __TOVREN_USER_RECOVERY__: recovery,
  });
  win.tovrenDiagnostics = createDiagnostics({ window: {} });
  const fake = store ?? fakeStore({ revision, values });
  const invoke = wrap ? wrap(fake.invoke) : fake.invoke;
  const api = installUserDataMirror({ window: win, invoke, host: true });
  const loaded = new Promise((r) => (win.document.readyState === 'complete' ? r() : win.addEventListener('load', r)));
  return { win, native, fake, api, loaded };
}

const tovrenKeys = (storage) => {
  const out = {};
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key.startsWith('tovren.')) out[key] = storage.getItem(key);
  }
  return out;
};

test('three-way merge: local, remote, both and the same change', () => {
  const cases = [
    // name, base, local, remote, changes (or null for a clash)
    ['nothing changed', { 'tovren.a': '1' }, { 'tovren.a': '1' }, { 'tovren.a': '1' }, []],
    ['only local changed', { 'tovren.a': '1' }, { 'tovren.a': '2' }, { 'tovren.a': '1' }, []],
    ['only remote changed', { 'tovren.a': '1' }, { 'tovren.a': '1' }, { 'tovren.a': '3' }, [['tovren.a', '3']]],
    ['both made the same change', { 'tovren.a': '1' }, { 'tovren.a': '2' }, { 'tovren.a': '2' }, []],
    ['both changed it differently', { 'tovren.a': '1' }, { 'tovren.a': '2' }, { 'tovren.a': '3' }, null],
    ['remote added a key', {}, {}, { 'tovren.b': 'x' }, [['tovren.b', 'x']]],
    ['remote removed a key', { 'tovren.a': '1' }, { 'tovren.a': '1' }, {}, [['tovren.a', undefined]]],
    ['local removed, remote kept', { 'tovren.a': '1' }, {}, { 'tovren.a': '1' }, []],
    ['local removed, remote changed', { 'tovren.a': '1' }, {}, { 'tovren.a': '9' }, null],
    ['both added different values', {}, { 'tovren.a': '1' }, { 'tovren.a': '2' }, null],
    ['independent keys', { 'tovren.a': '1', 'tovren.b': '1' }, { 'tovren.a': '2', 'tovren.b': '1' },
      { 'tovren.a': '1', 'tovren.b': '5' }, [['tovren.b', '5']]],
  ];
  for (const [name, base, local, remote, changes] of cases) {
    const merged = mergeThreeWay(base, local, remote);
    if (changes === null) assert.deepEqual(merged, { ok: false }, name);
    else assert.deepEqual(merged, { ok: true, changes }, name);
  }
});

describe('normal mode', () => {
  test('the stored file replaces the page\'s tovren keys at start, other keys stay, nothing is saved', async () => {
    const { native, fake } = page({
      values: { 'tovren.theme': 'light' }, revision: 4,
      stored: { 'tovren.theme': 'dark', 'tovren.old': 'x', 'other.key': 'kept' },
    });
    await settle();
    assert.deepEqual(tovrenKeys(native), { 'tovren.theme': 'light' });
    assert.equal(native.getItem('other.key'), 'kept');
    assert.equal(fake.saves().length, 0);
  });

  test('first run: the page\'s own tovren keys are copied into the new file', async () => {
    const { api, fake } = page({ stored: { 'tovren.theme': 'light', 'other.key': 'x' } });
    await api.flush();
    assert.deepEqual(fake.saves().map((c) => c.args), [{ values: { 'tovren.theme': 'light' }, expectedRevision: 0 }]);
    assert.deepEqual(fake.disk, { revision: 1, values: { 'tovren.theme': 'light' } });
  });

  test('changes in one go are saved together; a change during a save is saved after it', async () => {
    const { win, api, fake } = page({ values: {}, revision: 1 });
    win.localStorage.setItem('tovren.a', '1');
    win.localStorage.setItem('tovren.b', '2');
    win.localStorage.removeItem('tovren.a');
    const release = fake.holdCalls();
    await settle();
    assert.equal(fake.saves().length, 1);
    win.localStorage.setItem('tovren.c', '3');
    win.localStorage.setItem('tovren.c', '4');
    release();
    await api.flush();
    assert.deepEqual(fake.saves().map((c) => c.args), [
      { values: { 'tovren.b': '2' }, expectedRevision: 1 },
      { values: { 'tovren.b': '2', 'tovren.c': '4' }, expectedRevision: 2 },
    ]);
    assert.deepEqual(fake.disk, { revision: 3, values: { 'tovren.b': '2', 'tovren.c': '4' } });
    assert.equal(api.error(), null);
  });

  test('a change made just as a save ends is saved without waiting for a flush', async () => {
    let win;
    let once = true;
    // The change lands in the last moment of the save: after its reply was read, before it has
    // wound down.
    const wrap = (invoke) => async (name, args) => {
      const reply = await invoke(name, args);
      if (name !== 'user_data_save' || !once) return reply;
      once = false;
      return {
        conflict: reply.conflict,
        get revision() {
          queueMicrotask(() => win.localStorage.setItem('tovren.late', 'x'));
          return reply.revision;
        },
      };
    };
    const opened = page({ values: {}, revision: 1, wrap });
    win = opened.win;
    win.localStorage.setItem('tovren.a', '1');
    await settle();
    assert.deepEqual(opened.fake.saves().map((c) => c.args.values), [
      { 'tovren.a': '1' }, { 'tovren.a': '1', 'tovren.late': 'x' },
    ]);
    assert.deepEqual(opened.fake.disk, { revision: 3, values: { 'tovren.a': '1', 'tovren.late': 'x' } });
  });

  test('other keys and session storage request no save; clear always does', async () => {
    const { win, api, fake } = page({ values: { 'tovren.a': '1' }, revision: 1 });
    win.localStorage.setItem('other.key', 'x');
    win.sessionStorage.setItem('tovren.a', '2');
    win.localStorage.removeItem('other.key');
    await api.flush();
    assert.equal(fake.saves().length, 0);
    win.localStorage.clear();
    await api.flush();
    assert.deepEqual(fake.saves().map((c) => c.args.values), [{}]);
    assert.deepEqual(fake.disk.values, {});
  });

  test('tovrenStorage reads states and writes through the mirror', async () => {
    const { win, api, fake } = page({ values: { 'tovren.json': '{"a":1}', 'tovren.bad': '{' }, revision: 1 });
    const storage = win.tovrenStorage;
    assert.deepEqual(storage.read('tovren.none'), { state: 'missing' });
    assert.deepEqual(storage.read('tovren.json', JSON.parse), { state: 'valid', raw: '{"a":1}', value: { a: 1 } });
    const corrupt = storage.read('tovren.bad', JSON.parse);
    assert.equal(corrupt.state, 'corrupt');
    assert.equal(corrupt.raw, '{');
    assert.ok(corrupt.error instanceof SyntaxError);
    storage.setItem('tovren.theme', 'dark');
    storage.removeItem('tovren.bad');
    await api.flush();
    assert.deepEqual(fake.disk.values, { 'tovren.json': '{"a":1}', 'tovren.theme': 'dark' });

    const broken = createPageStorage(() => { throw new Error('SecurityError'); });
    assert.equal(broken.read('tovren.x').state, 'inaccessible');
    assert.throws(() => broken.getItem('tovren.x'), /SecurityError/);
  });
});

describe('conflicts', () => {
  test('another window\'s change is merged in and the merged values are saved', async () => {
    const store = fakeStore({ revision: 3, values: { 'tovren.a': '1', 'tovren.b': '1' } });
    const { win, api } = page({ values: { 'tovren.a': '1', 'tovren.b': '1' }, revision: 3, store });
    store.otherWindow({ 'tovren.a': '1', 'tovren.b': '2', 'tovren.new': 'n' });
    win.localStorage.setItem('tovren.a', 'mine');
    await api.flush();
    const merged = { 'tovren.a': 'mine', 'tovren.b': '2', 'tovren.new': 'n' };
    assert.deepEqual(tovrenKeys(win.localStorage), merged);
    assert.deepEqual(store.disk, { revision: 5, values: merged });
    assert.deepEqual(store.saves().map((c) => c.args.expectedRevision), [3, 4]);
    assert.equal(api.error(), null);
  });

  test('the same key changed in both windows keeps the local draft, reports, and a retry saves it', async () => {
    const store = fakeStore({ revision: 1, values: { 'tovren.a': '1', 'tovren.b': '1' } });
    const { win, api, loaded } = page({ values: { 'tovren.a': '1', 'tovren.b': '1' }, revision: 1, store });
    await loaded;
    store.otherWindow({ 'tovren.a': 'theirs', 'tovren.b': '2' });
    win.localStorage.setItem('tovren.a', 'mine');
    await settle();
    assert.equal(api.error(), TEXT.clash);
    // Nothing was taken over, not even the other window's unrelated change.
    assert.deepEqual(tovrenKeys(win.localStorage), { 'tovren.a': 'mine', 'tovren.b': '1' });
    assert.deepEqual(store.disk.values, { 'tovren.a': 'theirs', 'tovren.b': '2' });
    const entry = win.tovrenDiagnostics.recent().at(-1);
    assert.deepEqual([entry.level, entry.event, entry.data.error], ['error', 'user_data.save.failed', TEXT.clash]);
    assert.equal(win.document.getElementById('userDataState').textContent,
      `用户数据保存失败：${TEXT.clash}，请勿退出，检查磁盘权限后重试。`);
    // The user's retry (here the flush before close) writes the draft over the disk state it now knows.
    await api.flush();
    assert.equal(api.error(), null);
    assert.deepEqual(store.disk, { revision: 3, values: { 'tovren.a': 'mine', 'tovren.b': '1' } });
  });

  test('five conflicts in a row fail with their text', async () => {
    const store = fakeStore({ revision: 1, values: {} });
    let round = 0;
    // Another window saves before each of ours.
    const wrap = (invoke) => async (name, args) => {
      if (name === 'user_data_save') store.otherWindow({ 'tovren.other': String(++round) });
      return invoke(name, args);
    };
    const { win, api } = page({ values: {}, revision: 1, store, wrap });
    win.localStorage.setItem('tovren.a', '1');
    await settle();
    assert.equal(api.error(), TEXT.keepsChanging);
    assert.equal(store.saves().length, 5);
    assert.equal(win.localStorage.getItem('tovren.other'), '4');
  });
});

describe('failures and flush', () => {
  test('a failed save is reported; flush retries once and rejects; the next change saves again', async () => {
    const { win, api, fake, loaded } = page({ values: { 'tovren.a': '1' }, revision: 1 });
    await loaded;
    await settle();
    fake.fail('无法锁定配置目录：lock acquisition failed because the operation would block');
    win.localStorage.setItem('tovren.a', '2');
    await settle();
    const text = '无法锁定配置目录：lock acquisition failed because the operation would block';
    assert.equal(api.error(), text);
    assert.equal(win.document.getElementById('userDataState').textContent,
      `用户数据保存失败：${text}，请勿退出，检查磁盘权限后重试。`);
    const entry = win.tovrenDiagnostics.recent().at(-1);
    assert.deepEqual([entry.event, entry.data.error], ['user_data.save.failed', text]);
    await assert.rejects(api.flush(), (error) => error.message === text);
    assert.equal(fake.saves().length, 2);
    fake.heal();
    win.localStorage.setItem('tovren.b', '3');
    await api.flush();
    assert.equal(api.error(), null);
    assert.deepEqual(fake.disk, { revision: 2, values: { 'tovren.a': '2', 'tovren.b': '3' } });
  });

  test('flush waits for a running save', async () => {
    const { win, api, fake } = page({ values: {}, revision: 0 });
    const release = fake.holdCalls();
    win.localStorage.setItem('tovren.a', '1');
    let done = false;
    const flushed = api.flush().then(() => { done = true; });
    await settle();
    assert.equal(done, false);
    release();
    await flushed;
    assert.deepEqual(fake.disk, { revision: 1, values: { 'tovren.a': '1' } });
  });
});

describe('recovery modes', () => {
  const isolatedText = '主设置与备份均不可用，已隔离载入默认设置，保留浏览器原副本。';

  test('isolated: the page works on a private empty copy; the web view\'s own stays and nothing is saved', async () => {
    const { win, native, api, fake, loaded } = page({
      mode: 'isolated', recovery: isolatedText, stored: { 'tovren.theme': 'light', 'tovren.x': '1' },
    });
    assert.notEqual(win.localStorage, native);
    assert.equal(win.localStorage.getItem('tovren.theme'), null);
    win.localStorage.setItem('tovren.theme', 'dark');
    win.tovrenStorage.setItem('tovren.y', '2');
    win.localStorage.removeItem('tovren.x');
    assert.equal(win.tovrenStorage.getItem('tovren.theme'), 'dark');
    await api.flush();
    assert.deepEqual(tovrenKeys(native), { 'tovren.theme': 'light', 'tovren.x': '1' });
    assert.equal(fake.saves().length, 0);
    await loaded;
    await settle();
    const note = win.document.querySelector('.connection p.note[role="status"]');
    assert.equal(note.textContent, `${isolatedText} ${TEXT.temporary}`);
  });

  test('backup: the page sees the backup\'s values while the newer web-view copy is kept aside', async () => {
    const backup = { 'tovren.theme': 'dark' };
    const { win, native, api, fake } = page({
      mode: 'backup', values: backup, revision: 6, recovery: '已从备份载入设置。',
      stored: { 'tovren.theme': 'light', 'tovren.newer': 'kept' },
    });
    assert.deepEqual(tovrenKeys(win.localStorage), backup);
    win.localStorage.setItem('tovren.theme', 'light');
    await api.flush();
    assert.deepEqual(tovrenKeys(native), { 'tovren.theme': 'light', 'tovren.newer': 'kept' });
    assert.equal(fake.saves().length, 0);
  });

  test('a recovery text alone stops saving; the settings block shows folder, note and last error', async () => {
    const { win, api, fake, loaded } = page({ values: { 'tovren.a': '1' }, revision: 2, recovery: '已从备份载入设置。' });
    win.localStorage.setItem('tovren.a', '2');
    await api.flush();
    assert.equal(fake.saves().length, 0);
    await loaded;
    await settle();
    const state = win.document.getElementById('userDataState');
    assert.deepEqual([...state.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent), [
      '用户数据目录：/home/u/.config/com.tovren.console.native/user-data', TEXT.directoryNote,
      `已从备份载入设置。 ${TEXT.temporary}`,
    ]);
    win.document.getElementById('userDataOpen').click();
    await settle();
    assert.equal(state.textContent, '无法打开目录：无法启动文件管理器');
  });

  test('outside the host only tovrenStorage is installed, over the browser\'s own storage', () => {
    const dom = new JSDOM(PAGE, { url: 'http://localhost/' });
    const win = dom.window;
    const setItem = win.Storage.prototype.setItem;
    assert.equal(installUserDataMirror({ window: win, invoke: () => assert.fail('no host'), host: false }), null);
    assert.equal(win.tovrenUserData, undefined);
    assert.equal(win.Storage.prototype.setItem, setItem);
    win.tovrenStorage.setItem('tovren.a', '1');
    assert.equal(win.localStorage.getItem('tovren.a'), '1');
  });
});

test('memory storage has the Storage operations with text keys and values', () => {
  const storage = createMemoryStorage({ 'tovren.a': 1 });
  storage.setItem(2, true);
  assert.equal(storage.length, 2);
  assert.deepEqual([storage.key(0), storage.key(1), storage.key(2), storage.key(-1)], ['tovren.a', '2', null, null]);
  assert.deepEqual([storage.getItem('tovren.a'), storage.getItem('2'), storage.getItem('x')], ['1', 'true', null]);
  storage.removeItem('2');
  assert.equal(storage.length, 1);
  storage.clear();
  assert.equal(storage.length, 0);
});

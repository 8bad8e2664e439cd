import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JSDOM } from 'jsdom';

import {
  baseSemver, cmpSemver, collectPostUpdateNotes, collectPreUpdateNotes, formatSectionsText, inVersionRange,
  installReleaseNotes, markNotesSeen, normalizeSeenState, renderNotesSections, SEEN_STORAGE_KEY,
} from '../../../web/src/updates/release-notes.js';

const deviceId = (n) => n.toString(16).padStart(64, '0');

const notes = {
  console: {
    '0.4.38': { items: ['installed already'] },
    '0.4.39': { title: '修复', items: ['修复连接问题'] },
    '0.4.40': { items: ['新增设置', '', 'x\ty', '  改进性能  '] },
    '0.5.0': { items: ['too new'] },
  },
  firmware: { '1.2.0': { items: ['固件改进'] } },
  shared: [
    { id: 'seen-one', console: '0.4.39', items: ['already seen'] },
    { id: 'both', console: '0.4.40', firmware: '1.2.0', items: ['共享说明'] },
    { id: 'both', console: '0.4.40', items: ['repeated id'] },
    { id: 'bad id', console: '0.4.40', items: ['bad id'] },
    { id: 'fw-only', firmware: '1.2.0', title: '接收器说明', items: ['仅固件'] },
    { id: 'no-items', console: '0.4.40', items: [] },
  ],
};

test('versions: base form, order and ranges', () => {
  for (const [text, base] of [
    ['0.4.38', '0.4.38'], [' 1.2.3-beta.1+build.5 ', '1.2.3'], ['1.2.3+x', '1.2.3'], ['01.2.3', null], ['1.2', null],
    ['1.2.3-.x', null], ['1.2.3-', null], ['123456789.0.0', null], [42, null],
  ]) assert.equal(baseSemver(text), base, String(text));
  assert.equal(cmpSemver('0.4.40', '0.4.39'), 1);
  assert.equal(cmpSemver('0.4.9', '0.4.10'), -1);
  assert.equal(cmpSemver('1.0.0-rc.1', '1.0.0'), 0);
  assert.equal(inVersionRange('0.4.39', '0.4.38', '0.4.40'), true);
  assert.equal(inVersionRange('0.4.40', '0.4.38', '0.4.40'), true);
  assert.equal(inVersionRange('0.4.38', '0.4.38', '0.4.40'), false);
  assert.equal(inVersionRange('0.4.39', '0.4.40', '0.4.38'), false, 'a range that runs backwards');
  assert.equal(inVersionRange('0.4.39-beta', '0.4.38', '0.4.40'), false, 'only plain versions');
});

test('before an update: the versions above the installed one, newest first, then unseen shared notes', () => {
  const r = collectPreUpdateNotes(notes, {
    consoleFrom: '0.4.38', consoleTo: '0.4.40', firmwareFrom: '1.1.0', firmwareTo: '1.2.0', seenSharedIds: ['seen-one'],
  });
  assert.deepEqual(r.sections.map((s) => [s.kind, s.badge, s.version, s.title, s.sharedId]), [
    ['console', '控制台', '0.4.40', 'v0.4.40', null],
    ['console', '控制台', '0.4.39', 'v0.4.39 · 修复', null],
    ['firmware', '接收器固件', '1.2.0', 'v1.2.0', null],
    ['shared', '通用', null, '控制台 v0.4.40 / 接收器 v1.2.0', 'both'],
    ['shared', '通用', null, '接收器说明', 'fw-only'],
  ]);
  // Empty items and items with control characters are dropped, the rest trimmed.
  assert.deepEqual(r.sections[0].items, ['新增设置', '改进性能']);
  assert.deepEqual(r.sharedIds, ['both', 'fw-only']);

  // Only the console range: firmware-only notes stay out.
  const consoleOnly = collectPreUpdateNotes(notes, { consoleFrom: '0.4.38', consoleTo: '0.4.39' });
  assert.deepEqual(consoleOnly.sections.map((s) => s.title), ['v0.4.39 · 修复', '控制台 v0.4.39']);
  assert.equal(collectPreUpdateNotes(notes, { consoleFrom: '0.4.40', consoleTo: '0.4.40' }), null);
  assert.equal(collectPreUpdateNotes(notes, { consoleFrom: '0.5.0', consoleTo: '0.6.0' }), null);
  assert.equal(collectPreUpdateNotes(null, { consoleFrom: '0.4.38', consoleTo: '0.4.40' }), null);
});

test('at most five versions per kind, and long texts are cut', () => {
  const many = { console: {}, firmware: {}, shared: [] };
  for (let i = 1; i <= 7; i += 1) many.console[`1.0.${i}`] = { title: 't'.repeat(90), items: Array(14).fill('i'.repeat(210)) };
  const r = collectPreUpdateNotes(many, { consoleFrom: '1.0.0', consoleTo: '1.0.7' });
  assert.deepEqual(r.sections.map((s) => s.version), ['1.0.7', '1.0.6', '1.0.5', '1.0.4', '1.0.3']);
  assert.equal(r.sections[0].title, `v1.0.7 · ${'t'.repeat(80)}`);
  assert.equal(r.sections[0].items.length, 12);
  assert.equal(r.sections[0].items[0].length, 200);
});

test('after an update: the kind\'s notes and its shared notes with their version', () => {
  const r = collectPostUpdateNotes(notes, { kind: 'firmware', fromVersion: '1.1.0', toVersion: '1.2.0', seenSharedIds: ['both'] });
  assert.deepEqual(r.sections.map((s) => [s.kind, s.version, s.sharedId]), [['firmware', '1.2.0', null], ['shared', '1.2.0', 'fw-only']]);
  assert.deepEqual(r.sharedIds, ['fw-only']);
  assert.equal(r.summary, '固件改进');
  assert.equal(r.kind, 'firmware');
  assert.equal(collectPostUpdateNotes(notes, { kind: 'other', fromVersion: '1.1.0', toVersion: '1.2.0' }), null);
  assert.equal(collectPostUpdateNotes(notes, { kind: 'console', fromVersion: '0.5.0', toVersion: '0.5.1' }), null);
});

test('seen state: rebuilt from anything, newest device kept, limits held', () => {
  assert.deepEqual(normalizeSeenState('junk'), { consoleVersion: null, firmwareByDevice: {}, seenSharedIds: [] });
  assert.deepEqual(normalizeSeenState({
    consoleVersion: '0.4.38-beta', firmwareByDevice: { [deviceId(1)]: '1.0.0', short: '1.0.0', [deviceId(2)]: 'x' },
    seenSharedIds: ['a', 'a', 'b c', 7, 'b'],
  }), { consoleVersion: '0.4.38', firmwareByDevice: { [deviceId(1)]: '1.0.0' }, seenSharedIds: ['a', 'b'] });

  let state = normalizeSeenState(null);
  for (let i = 1; i <= 32; i += 1) state = markNotesSeen(state, { deviceId: deviceId(i), firmwareVersion: '1.0.0' });
  state = markNotesSeen(state, { deviceId: deviceId(1), firmwareVersion: '1.1.0' });  // updated again: newest now
  state = markNotesSeen(state, { deviceId: deviceId(33), firmwareVersion: '1.0.0' });
  const ids = Object.keys(state.firmwareByDevice);
  assert.equal(ids.length, 32);
  assert.equal(ids.includes(deviceId(2)), false, 'the device updated longest ago is dropped');
  assert.equal(state.firmwareByDevice[deviceId(1)], '1.1.0');
  assert.deepEqual(ids.slice(-2), [deviceId(1), deviceId(33)]);

  state = markNotesSeen(state, { consoleVersion: '0.4.40' });
  state = markNotesSeen(state, { consoleVersion: '0.4.39' });
  assert.equal(state.consoleVersion, '0.4.40', 'never lowered');
  state = markNotesSeen(state, { sharedIds: Array.from({ length: 70 }, (_, i) => `id-${i}`) });
  state = markNotesSeen(state, { sharedIds: ['id-69', 'bad id'] });
  assert.equal(state.seenSharedIds.length, 64);
  assert.equal(state.seenSharedIds[0], 'id-6');
  assert.equal(state.seenSharedIds.at(-1), 'id-69');
  assert.equal(SEEN_STORAGE_KEY, 'tovren.releaseNotes.seen.v1');
});

const hostile = [{
  kind: 'console', badge: '控制台', version: '0.4.40', title: 'v0.4.40 · <img src=x onerror=alert(1)>',
  items: ['<b>粗体</b>', '<script>x()</script>'], sharedId: null,
}, { kind: 'shared', badge: '通用', version: null, title: '通用更新', items: ['一'], sharedId: 'n' }];

test('rendering sets text only, never markup', () => {
  const dom = new JSDOM('<div id="box" hidden></div>');
  const doc = dom.window.document;
  const box = doc.getElementById('box');
  box.innerHTML = '<p>old</p>';
  assert.equal(renderNotesSections(box, hostile, doc), true);
  assert.equal(box.hidden, false);
  assert.equal(box.querySelectorAll('img, b, script, p').length, 0);
  const sections = box.querySelectorAll('.update-notes-section');
  assert.equal(sections.length, 2);
  const first = sections[0];
  assert.equal(first.querySelector('.update-notes-heading .update-notes-badge').dataset.kind, 'console');
  assert.equal(first.querySelector('.update-notes-title').textContent, 'v0.4.40 · <img src=x onerror=alert(1)>');
  assert.deepEqual([...first.querySelectorAll('.update-notes-items li')].map((li) => li.textContent),
    ['<b>粗体</b>', '<script>x()</script>']);

  assert.equal(renderNotesSections(box, [], doc), false);
  assert.equal(box.hidden, true);
  assert.equal(box.childNodes.length, 0);

  // Without a document: the text form.
  const plain = doc.createElement('div');
  assert.equal(renderNotesSections(plain, hostile), true);
  assert.equal(plain.children.length, 0);
  assert.equal(plain.textContent, formatSectionsText(hostile));
  assert.equal(formatSectionsText(hostile),
    '[控制台] v0.4.40 · <img src=x onerror=alert(1)>\n• <b>粗体</b>\n• <script>x()</script>\n\n[通用] 通用更新\n• 一');
});

test('the page global is one frozen object', () => {
  const win = {};
  const api = installReleaseNotes(win);
  assert.equal(win.tovrenReleaseNotes, api);
  assert.equal(Object.isFrozen(api), true);
  assert.deepEqual(Object.keys(api).sort(), ['SEEN_STORAGE_KEY', 'baseSemver', 'cmpSemver', 'collectPostUpdateNotes',
    'collectPreUpdateNotes', 'formatSectionsText', 'inVersionRange', 'markNotesSeen', 'normalizeSeenState',
    'renderNotesSections']);
  assert.equal(installReleaseNotes(win), api);
});

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import {
  installGameAudio, GAME_AUDIO_TEXTS as T, EDIT_DELAY_MS, POLL_MS, statusLine,
} from '../../../web/src/features/game-audio/index.js';
import { fakeTimers } from './support/fake-timers.mjs';

const PAGE = readFileSync(new URL('../../../web/pages/index.html', import.meta.url), 'utf8')
  .replace(/<script[^>]*><\/script>/g, '');

const DEFAULTS = Object.freeze({
  version: 2, mode: 'impact', sensitivityDb: 3, cutoffHz: 145, impact: 0.75, suppression: 0.9, detail: 0.25,
  ceilingDb: -2, mixOrdinary: false,
});

// A native side holding live parameters and a status; `fail` names calls that reject.
function native() {
  const n = {
    params: { ...DEFAULTS }, running: false, message: '', calls: [], fail: {},
    endpoints: [{ id: 'spk', name: 'Desk Speakers' }], outputs: [{ id: 'haptic', name: 'DualSense Wireless Controller' }],
  };
  n.invoke = async (name, args) => {
    n.calls.push([name, args]);
    if (n.fail[name]) throw n.fail[name];
    switch (name) {
      case 'game_audio_status':
        return { running: n.running, recovering: false, message: n.message, frames: 0, peak: [0.123, 0.5], droppedFrames: 7, params: { ...n.params } };
      case 'game_audio_params': {
        const mode = args.modeEdited ? args.params.mode : n.params.mode;
        n.params = { ...args.params, mode };
        return { ...n.params };
      }
      case 'game_audio_defaults': n.params = { ...DEFAULTS, mode: n.params.mode }; return null;
      case 'game_audio_save': return null;
      case 'game_audio_set': n.running = args.enabled; n.message = args.enabled ? '触觉声场：Desk Speakers' : '触觉声场已关闭'; return null;
      case 'game_audio_endpoints': return n.endpoints;
      case 'game_audio_outputs': return n.outputs;
      default: throw new Error(`Command ${name} not found`);
    }
  };
  n.names = () => n.calls.map(([name]) => name);
  return n;
}

function page() {
  const win = new JSDOM(PAGE, { url: 'http://127.0.0.1/index.html' }).window;
  const el = (id) => win.document.getElementById(id);
  const timers = fakeTimers();
  const n = native();
  installGameAudio({ window: win, invoke: n.invoke, timers });
  const input = (id, value) => { el(id).value = String(value); el(id).dispatchEvent(new win.Event('input')); };
  const change = (id, value) => {
    if (typeof value === 'boolean') el(id).checked = value; else el(id).value = value;
    el(id).dispatchEvent(new win.Event('change'));
  };
  return { win, el, timers, n, input, change };
}

describe('game audio view', { timeout: 10000 }, () => {
  test('first display, device lists, and the running state locks the selections', async () => {
    const p = page();
    await p.timers.settle();
    assert.equal(p.el('gameAudioStatus').textContent, T.ready);
    assert.equal(p.el('gameAudioEndpoint').options[0].textContent, T.defaultEndpoint);
    assert.deepEqual([...p.el('gameAudioOutput').options].map((o) => o.value), ['', 'haptic']);
    assert.equal(p.el('gameAudio_cutoffHzLabel').textContent, '145 Hz');

    p.change('gameAudioEndpoint', 'spk');
    p.change('gameAudioEnabled', true);
    await p.timers.settle();
    assert.deepEqual(p.n.calls.find(([name]) => name === 'game_audio_set')[1], { enabled: true, endpoint: 'spk', output: '' });
    for (const id of ['gameAudioMode', 'gameAudioEndpoint', 'gameAudioOutput', 'gameAudioRefresh']) assert.equal(p.el(id).disabled, true, id);
    await p.timers.advance(POLL_MS);
    assert.equal(p.el('gameAudioStatus').textContent, '触觉声场：Desk Speakers · 峰值 50% · 丢弃帧 7');

    // A refresh keeps a selection that is still listed and drops one that is gone.
    p.change('gameAudioEnabled', false);
    await p.timers.settle();
    p.n.endpoints = [];
    p.el('gameAudioRefresh').click();
    await p.timers.settle();
    assert.equal(p.el('gameAudioEndpoint').value, '');
  });

  test('edits go out 120 ms after the last one, the mode only when edited, a failure restores', async () => {
    const p = page();
    await p.timers.settle();
    p.input('gameAudio_cutoffHz', 200);
    p.input('gameAudio_cutoffHz', 210);
    await p.timers.advance(EDIT_DELAY_MS - 1);
    assert.equal(p.n.names().filter((c) => c === 'game_audio_params').length, 0);
    await p.timers.advance(1);
    const sent = p.n.calls.filter(([c]) => c === 'game_audio_params');
    assert.equal(sent.length, 1);
    assert.equal(sent[0][1].params.cutoffHz, 210);
    assert.equal(sent[0][1].modeEdited, false);

    p.change('gameAudioMode', 'wave');
    assert.equal(p.el('gameAudio_impact').disabled, true);
    assert.equal(p.el('gameAudio_detail').disabled, true);
    await p.timers.advance(EDIT_DELAY_MS);
    assert.equal(p.n.calls.at(-1)[1].modeEdited, true);
    assert.equal(p.n.params.mode, 'wave');

    p.n.fail.game_audio_params = '低频截止超出范围';
    p.input('gameAudio_cutoffHz', 280);
    await p.timers.advance(EDIT_DELAY_MS);
    assert.equal(p.el('gameAudioNote').textContent, T.applyFailed);
    assert.equal(p.el('gameAudio_cutoffHz').value, '210');
    assert.equal(p.el('gameAudio_cutoffHzLabel').textContent, '210 Hz');
  });

  test('save flushes a pending edit; read and defaults reload; texts for each answer', async () => {
    const p = page();
    await p.timers.settle();
    p.input('gameAudio_sensitivityDb', -6);
    p.el('gameAudioSave').click();
    await p.timers.settle();
    const names = p.n.names();
    assert.ok(names.indexOf('game_audio_params') < names.indexOf('game_audio_save'));
    assert.equal(p.n.params.sensitivityDb, -6);
    assert.equal(p.el('gameAudioNote').textContent, T.saved);

    p.n.fail.game_audio_save = '用户数据目录无效';
    p.el('gameAudioSave').click();
    await p.timers.settle();
    assert.equal(p.el('gameAudioNote').textContent, `${T.saveFailed}用户数据目录无效`);

    p.n.params.cutoffHz = 100;
    p.el('gameAudioRead').click();
    await p.timers.settle();
    assert.equal(p.el('gameAudio_cutoffHz').value, '100');
    assert.equal(p.el('gameAudioNote').textContent, T.readDone);

    p.el('gameAudioDefaults').click();
    await p.timers.settle();
    assert.equal(p.el('gameAudio_sensitivityDbLabel').textContent, '3 dB');
    assert.equal(p.el('gameAudioNote').textContent, T.defaultsDone);
  });

  test('a host without the game audio hides the section and stops asking', async () => {
    const p = page();
    p.n.fail.game_audio_status = 'Command game_audio_status not found';
    await p.timers.advance(POLL_MS * 3);
    assert.equal(p.el('gameAudioPanel').hidden, true);
    assert.equal(p.n.names().filter((c) => c === 'game_audio_status').length, 1);

    const q = page();
    q.n.fail.game_audio_status = '接收器接口暂不可用';
    await q.timers.advance(POLL_MS * 3);
    assert.equal(q.el('gameAudioPanel').hidden, false);  // a passing failure: it keeps reading
    assert.ok(q.n.names().filter((c) => c === 'game_audio_status').length >= 3);
  });

  test('status line', () => {
    assert.equal(statusLine({ running: false, message: '触觉声场已关闭' }), '触觉声场已关闭');
    assert.equal(statusLine({ running: true, message: 'm', peak: [null, 0.004], droppedFrames: 0 }), 'm · 峰值 0% · 丢弃帧 0');
  });
});

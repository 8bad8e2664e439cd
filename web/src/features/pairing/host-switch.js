// The controller pairing and host switching panel, built into every `data-host-switch` element:
// shows the binding state the receiver reports and sends it the pairing, switching and unbinding
// commands, watching each until the receiver reports it done. Page global `tovrenHostSwitch`.
import { joinConnectionPanel, RESET_ONLY_SLOT } from '../../kit/connection-panels.js';
import { decodeReply, errorText, randomByte as cryptoByte, sleeper } from '../../kit/report-io.js';
import { scheduleRefresh, isShown, el } from '../../kit/setting-group.js';
import { pageLockHeld } from '../../kit/busy.js';
import * as P from './protocol.js';

const { ACTIONS, CMD_STATES } = P;
export const COMMAND_POLLS = 20;
export const COMMAND_POLL_MS = 100;
const IDENTITY_REPORT = 1;

export const TEXTS = Object.freeze({
  title: '手柄配对与双主机切换',
  detailInitial: '连接接收器后可配对手柄、升级双主机或切换 PC / QKV。',
  statusInitial: '连接接收器后读取',
  noResult: '设置与状态直接从接收器读取。',
  missing: '当前接收器固件版本不支持控制台直接控制绑定，请先在「设置 → 接收器更新」升级固件。',
  readFailed: (m) => `读取失败：${m}；可点“刷新状态”重试`,
  sending: '正在向接收器发送绑定指令…',
  changed: '绑定状态刚刚在其他位置被修改，已自动刷新，请重新点击。',
  retry: '状态已更新，请重试',
  inProgress: '接收器正在处理上一个绑定操作，请稍后再试',
  disconnected: '接收器已断开',
  notAccepted: '设备未接受请求',
  rejected: (e) => `操作被接收器拒绝 (${e})`,
  timeout: '指令提交超时，请点“刷新状态”确认',
  failed: (m) => `操作未完成：${m}`,
  confirmOther: '确认执行解绑操作？',
  advanced: '高级解绑与清空',
  advancedNote: '物理按键：短按 BOOT = 配对 / 取消 / 连回 PC；按住 BOOT 5 秒红灯四闪后松开 = 清空本地记录并重配。以下清空操作需手柄当前在线。',
  confirmYes: '确认执行',
  confirmNo: '取消',
  refresh: '刷新状态',
  pauseDual: '切到 QKV',
  pauseSingle: '暂停让路（去绑 QKV）',
});

export const QUESTIONS = Object.freeze({
  [ACTIONS.UNBIND_PC]: '确认「仅解绑 PC（保留 QKV）」？将从手柄移除本 PC 密钥并仅保留 QKV，随后接收器会移除本地绑定并断连。',
  [ACTIONS.UNBIND_ALL]: '确认「清空全部绑定」？将清空手柄内的所有主机记录以及接收器本地绑定，之后需重新配对。',
});

const BUTTONS = [
  [ACTIONS.START_PAIRING, '配对 / 换绑手柄'],
  [ACTIONS.CANCEL_PAIRING, '取消配对'],
  [ACTIONS.PAUSE_FOR_QKV, TEXTS.pauseDual],
  [ACTIONS.RESUME_PC, '连回 PC'],
];
const ADVANCED = [[ACTIONS.UNBIND_PC, '仅解绑 PC（保留 QKV）'], [ACTIONS.UNBIND_ALL, '清空全部绑定']];

class CommandError extends Error {}

const randomByte = () => cryptoByte();

function build(doc, root) {
  if (root.querySelector('[data-host-switch-status]')) return;
  const head = el(doc, 'div', { cls: 'host-switch-head' });
  head.append(el(doc, 'h3', { cls: 'host-switch-title', text: TEXTS.title }),
    el(doc, 'span', { cls: 'host-switch-badge', text: '未连接', attrs: { 'data-host-switch-badge': '', 'data-tone': 'muted' } }));
  const detail = el(doc, 'p', { cls: 'host-switch-detail', text: TEXTS.detailInitial, attrs: { 'data-host-switch-detail': '' } });
  const actions = el(doc, 'div', { cls: 'host-switch-actions' });
  const button = (action, text) => {
    const b = el(doc, 'button', { text, attrs: { type: 'button', 'data-host-action': String(action) } });
    b.disabled = true;
    return b;
  };
  for (const [action, text] of BUTTONS) actions.append(button(action, text));
  const refresh = el(doc, 'button', { text: TEXTS.refresh, attrs: { type: 'button', 'data-host-switch-refresh': '' } });
  actions.append(refresh);
  const confirm = el(doc, 'div', { cls: 'host-switch-confirm', attrs: { 'data-host-switch-confirm': '', role: 'alertdialog' } });
  confirm.hidden = true;
  const yes = el(doc, 'button', { text: TEXTS.confirmYes, attrs: { type: 'button', 'data-host-switch-yes': '' } });
  const no = el(doc, 'button', { text: TEXTS.confirmNo, attrs: { type: 'button', 'data-host-switch-no': '' } });
  confirm.append(el(doc, 'p', { attrs: { 'data-host-switch-question': '' } }), yes, no);
  const advanced = el(doc, 'details', { cls: 'host-switch-advanced' });
  advanced.append(el(doc, 'summary', { text: TEXTS.advanced }), el(doc, 'p', { cls: 'note', text: TEXTS.advancedNote }));
  for (const [action, text] of ADVANCED) advanced.append(button(action, text));
  const status = el(doc, 'p', { cls: 'note host-switch-status', text: TEXTS.statusInitial, attrs: { 'data-host-switch-status': '', role: 'status' } });
  root.append(head, detail, actions, confirm, advanced, status);
}

export function installHostSwitch({ window: win = globalThis, timers = {}, random = randomByte } = {}) {
  if (win.tovrenHostSwitch) return win.tovrenHostSwitch;
  const doc = win.document;
  const sleep = sleeper(timers);
  const roots = () => [...doc.querySelectorAll('[data-host-switch]')];
  const decode = (view, id) => decodeReply(win, view, id);

  const state = {
    device: null, capability: undefined, record: null, sending: false, refreshing: false, pageBusy: false,
    pending: null, status: TEXTS.statusInitial, detail: null, noteAt: null,
  };

  const receiverCurrent = () => Boolean(state.device) && win.selectedDevice === state.device;
  const isCurrentFor = (device) => () => win.selectedDevice === device && state.device === device;
  // A background read holds no lock: an action asked for meanwhile queues behind it.
  const pageBusy = () => state.pageBusy || pageLockHeld(win);

  function forget(device) {
    Object.assign(state, { device, capability: undefined, record: null, pending: null, status: TEXTS.statusInitial, detail: null, noteAt: null });
  }

  function follow() {
    const device = win.selectedDevice ?? null;
    if (device !== state.device) { forget(device); render(); }
    return device;
  }

  // A message (and a replaced detail) stays until the receiver's record moves on from `seen`.
  function note(text, seen = state.record) {
    state.status = text;
    state.noteAt = P.fingerprint(seen);
  }

  function show(record) {
    state.record = record;
    if (state.noteAt === null || state.noteAt !== P.fingerprint(record)) {
      state.noteAt = null;
      state.detail = null;
      state.status = P.describeResult(record.result) || TEXTS.noResult;
    }
  }

  function actionDisabled() {
    const r = state.record;
    return state.sending || !receiverCurrent() || state.capability !== true || !r || pageBusy() || P.commandActive(r);
  }

  function render() {
    const r = state.record;
    const f = r?.flags ?? {};
    const described = P.describeState(r);
    const blocked = actionDisabled();
    const bound = Boolean(f.dual || f.pc);
    const rules = {
      [ACTIONS.START_PAIRING]: { hidden: Boolean(f.pairing), disabled: blocked || f.pairing },
      [ACTIONS.CANCEL_PAIRING]: { hidden: !f.pairing, disabled: blocked || !f.pairing },
      [ACTIONS.PAUSE_FOR_QKV]: { hidden: !(bound && !f.paused), disabled: blocked || f.pairing, text: f.dual ? TEXTS.pauseDual : TEXTS.pauseSingle },
      [ACTIONS.RESUME_PC]: { hidden: !(bound && f.paused), disabled: blocked || f.pairing },
      [ACTIONS.UNBIND_PC]: { hidden: false, disabled: blocked || !f.ready || !f.qkv || f.pairing },
      [ACTIONS.UNBIND_ALL]: { hidden: false, disabled: blocked || !f.ready || f.pairing },
    };
    for (const root of roots()) {
      const badge = root.querySelector('[data-host-switch-badge]');
      if (badge) {
        badge.textContent = described.badge;
        badge.setAttribute('data-tone', described.tone);
      }
      const detail = root.querySelector('[data-host-switch-detail]');
      if (detail) detail.textContent = state.detail ?? (r || state.device ? described.detail : TEXTS.detailInitial);
      for (const b of root.querySelectorAll('[data-host-action]')) {
        const rule = rules[Number(b.getAttribute('data-host-action'))];
        if (!rule) continue;
        b.hidden = rule.hidden;
        b.disabled = Boolean(rule.disabled);
        if (rule.text) b.textContent = rule.text;
      }
      const refresh = root.querySelector('[data-host-switch-refresh]');
      if (refresh) refresh.disabled = state.sending || !receiverCurrent() || pageBusy();
      const box = root.querySelector('[data-host-switch-confirm]');
      if (box) {
        box.hidden = !state.pending;
        const q = box.querySelector('[data-host-switch-question]');
        if (q) q.textContent = state.pending?.question ?? '';
        const yes = box.querySelector('[data-host-switch-yes]');
        if (yes) yes.disabled = blocked;
      }
      const status = root.querySelector('[data-host-switch-status]');
      if (status) status.textContent = state.status;
    }
  }
  const draw = () => { try { render(); } catch { /* drawing must never break a queue job */ } };

  function skipped(force) {
    if (state.refreshing || state.sending) return true;
    const queue = win.tovrenHidQueue;
    if (!queue || win.document?.visibilityState === 'hidden') return true;
    if (state.capability === false && !force) return true;
    if (!force && !roots().some(isShown)) return true;
    if (doc.getElementById('firmwareDialog')?.open || win.tovrenBrowserGuideActive === true) return true;
    return false;
  }

  // A forced refresh re-reads the capability and reads as an ordinary interactive job.
  async function refresh({ force = false } = {}) {
    const device = follow();
    if (!device || skipped(force)) return;
    const queue = win.tovrenHidQueue;
    const isCurrent = isCurrentFor(device);
    state.refreshing = true;
    try {
      await queue.run(device, async (d) => {
        if (state.capability === undefined || force) {
          const view = force ? await d.receiveFeatureReport(IDENTITY_REPORT) : await queue.passiveRead(d, IDENTITY_REPORT);
          const identity = decode(view, IDENTITY_REPORT);
          if (!isCurrent()) return;
          state.capability = Boolean(identity.caps?.hostSwitch);
        }
        if (!state.capability) { state.record = null; state.status = TEXTS.missing; state.noteAt = null; return; }
        const view = force ? await d.receiveFeatureReport(P.REPORT_ID) : await queue.passiveRead(d, P.REPORT_ID);
        if (!isCurrent()) return;
        show(P.decode(readBytes(view)));
      }, force ? { lockUI: false, isCurrent } : { priority: 'passive', coalesceKey: 'host-switch', lockUI: false, isCurrent });
    } catch (error) {
      // The next good read replaces a read failure.
      if (isCurrent()) { state.status = TEXTS.readFailed(errorText(error)); state.noteAt = null; }
    } finally {
      state.refreshing = false;
      draw();
    }
  }

  function ask(action) {
    state.pending = { action, fingerprint: P.fingerprint(state.record), question: QUESTIONS[action] ?? TEXTS.confirmOther };
    draw();
  }

  function cancelConfirm() {
    state.pending = null;
    draw();
  }

  async function confirmPending() {
    const pending = state.pending;
    if (!pending || actionDisabled()) return false;
    state.pending = null;
    if (P.fingerprint(state.record) !== pending.fingerprint) {
      state.detail = TEXTS.changed;
      state.noteAt = P.fingerprint(state.record);
      draw();
      return false;
    }
    return run(pending.action, pending.fingerprint);
  }

  // Unbinding actions only ask first; "确认执行" sends them.
  async function send(action) {
    if (state.sending || !receiverCurrent() || state.capability !== true || !state.record) return false;
    if (!Number.isInteger(action) || action < ACTIONS.START_PAIRING || action > ACTIONS.UNBIND_ALL) return false;
    if (P.isUnbinding(action)) { ask(action); return false; }
    return run(action, null);
  }

  async function run(action, askedFingerprint) {
    const device = state.device;
    const isCurrent = isCurrentFor(device);
    const shown = state.record;
    state.sending = true;
    state.status = TEXTS.sending;
    state.noteAt = null;
    state.detail = null;
    draw();
    let ok = false;
    let seen = shown;
    try {
      const done = await win.tovrenHidQueue.run(device, async (d) => {
        const fresh = P.decode(readBytes(await d.receiveFeatureReport(P.REPORT_ID)));
        seen = fresh;
        const unbinding = P.isUnbinding(action);
        const moved = fresh.generation !== shown.generation
          || (unbinding && (P.fingerprint(fresh) !== askedFingerprint || !fresh.flags.ready || fresh.flags.pairing
            || (action === ACTIONS.UNBIND_PC && !fresh.flags.qkv)));
        if (moved) {
          show(fresh);
          state.detail = TEXTS.changed;
          throw new CommandError(TEXTS.retry);
        }
        if (P.commandActive(fresh)) { show(fresh); throw new CommandError(TEXTS.inProgress); }
        const token = random() & 0xff;
        await d.sendFeatureReport(P.REPORT_ID, P.encode(action, token, fresh.generation, unbinding));
        for (let poll = 0; poll < COMMAND_POLLS; poll++) {
          if (poll > 0) await sleep(COMMAND_POLL_MS);
          if (!isCurrent()) throw new CommandError(TEXTS.disconnected);
          const reply = P.decode(readBytes(await d.receiveFeatureReport(P.REPORT_ID)));
          seen = reply;
          if (!isCurrent()) throw new CommandError(TEXTS.disconnected);
          if (!P.matchesCommand(reply, action, token, fresh.generation)) throw new CommandError(TEXTS.notAccepted);
          if (reply.cmdState === CMD_STATES.REJECTED) { show(reply); throw new CommandError(TEXTS.rejected(reply.error)); }
          if (reply.cmdState === CMD_STATES.DONE) { show(reply); return true; }
        }
        throw new CommandError(TEXTS.timeout);
      }, { lockUI: false, isCurrent });
      if (done !== true) throw new CommandError(TEXTS.disconnected);
      ok = true;
    } catch (error) {
      if (state.device === device) note(TEXTS.failed(errorText(error)), seen);
    } finally {
      state.sending = false;
      draw();
    }
    return ok;
  }

  // Replies go through the page validator first when there is one, so refused bytes are logged.
  function readBytes(view) {
    if (win.tovrenReports?.decodeReply) win.tovrenReports.decodeReply(view, P.REPORT_ID);
    return view;
  }

  for (const root of roots()) {
    build(doc, root);
    root.addEventListener('click', (event) => {
      const target = event.target?.closest?.('button');
      if (!target || target.disabled) return;
      if (target.hasAttribute('data-host-action')) send(Number(target.getAttribute('data-host-action')));
      else if (target.hasAttribute('data-host-switch-refresh')) refresh({ force: true });
      else if (target.hasAttribute('data-host-switch-yes')) confirmPending();
      else if (target.hasAttribute('data-host-switch-no')) cancelConfirm();
    });
  }

  win.hostSwitchBusy = (on) => { state.pageBusy = Boolean(on); draw(); };
  win.addEventListener?.('tovren-receiver-connected', () => { refresh({ force: true }); });
  joinConnectionPanel(RESET_ONLY_SLOT, { reset: () => { forget(null); state.sending = false; state.refreshing = false; draw(); } }, win);
  // After a hash change the router shows the new view first, so that refresh waits a tick.
  const stopTimer = scheduleRefresh(win, timers, () => refresh(), { hashNextTick: true });
  draw();

  const handle = {
    refresh,
    send,
    confirm: confirmPending,
    cancel: cancelConfirm,
    status: () => ({
      status: state.status, record: state.record, capability: state.capability, sending: state.sending,
      ...P.describeState(state.record),
    }),
    pendingConfirm: () => (state.pending ? { ...state.pending } : null),
    render: draw,
    stop: stopTimer,
  };
  win.tovrenHostSwitch = handle;
  return handle;
}

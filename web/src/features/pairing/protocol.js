// The controller pairing and host switching report (44): its values, decoding, the command
// payload and the texts that explain a binding state. Page global `tovrenHostProtocol`.
import { decodeReport, encodeReport, payloadOf } from '../../hid/report-codec.js';

export const REPORT_ID = 44;
export const SCHEMA = 2;
// The receiver firmware unbinds only when a command carries this byte.
export const CONFIRM_MAGIC = 0xc3;

export const ACTIONS = Object.freeze({
  START_PAIRING: 1, CANCEL_PAIRING: 2, PAUSE_FOR_QKV: 3, RESUME_PC: 4, UNBIND_PC: 5, UNBIND_ALL: 6,
});
export const UNBINDING = Object.freeze([ACTIONS.UNBIND_PC, ACTIONS.UNBIND_ALL]);
export const CMD_STATES = Object.freeze({ IDLE: 0, QUEUED: 1, RUNNING: 2, DONE: 3, REJECTED: 4 });

const RESULT_LIST = [
  ['IDLE', ''],
  ['BIND_DUAL_VERIFIED', '已完成 PC + QKV 双主机绑定并读回核验。'],
  ['ALREADY_DUAL_VERIFIED', '手柄中已包含当前 PC 与 QKV 记录，已自动同步双主机状态。'],
  ['BIND_PC_VERIFIED', '已完成 PC 绑定并验证通信密钥。'],
  ['PENDING', '正在读写并核验手柄配对表…'],
  ['PAIRING_WAITING', '已进入配对模式（蓝灯呼吸），请长按手柄顶部 SYNC。'],
  ['PAIRING_CANCELLED', '已取消本次配对。'],
  ['PAIRING_TIMEOUT', '配对等待已超时（60 秒），需要时请重新点击“配对 / 换绑手柄”。'],
  ['UNBOUND_PC', '已仅解绑 PC 接收器并保留 QKV 记录。'],
  ['UNBOUND_ALL', '已清空手柄与接收器的全部绑定并读回核验。'],
  ['TABLE_FULL', '手柄已有 2 台其他主机记录且不含本机，请先在下方“清空全部绑定”后再配对。'],
  ['DISCONNECTED', '手柄未连接就绪或中途断开连接。'],
  ['TIMEOUT', '手柄应答超时，请保持靠近并重试。'],
  ['RESTORED_ORIGINAL', '双主机写入失败，已自动回滚恢复手柄原有配对记录。'],
  ['ERROR', '上次操作未完成，请检查连接后重试。'],
];
export const RESULTS = Object.freeze(Object.fromEntries(RESULT_LIST.map(([name], value) => [name, value])));
const RESULT_TEXTS = RESULT_LIST.map(([, text]) => text);

const FLAG_BITS = Object.freeze({ pc: 0, qkv: 1, pairing: 2, paused: 3, dual: 4, busy: 5, ready: 6 });

export const TEXTS = Object.freeze({
  badAction: '无效的双主机操作指令',
  needsConfirm: '危险解绑操作需要二次确认',
});

export function payload(buffer) {
  return payloadOf(REPORT_ID, buffer);
}

// The record of a reply (64 bytes with the report number, or the 63 payload bytes).
export function decode(buffer) {
  const r = decodeReport(REPORT_ID, buffer);
  const flags = Object.fromEntries(Object.entries(FLAG_BITS).map(([name, bit]) => [name, Boolean((r.flags >> bit) & 1)]));
  return {
    schema: r.schema, flags, result: r.result, cmdState: r.cmdState, lastAction: r.lastAction,
    lastToken: r.lastToken, generation: r.generation, error: r.error,
  };
}

// True when the record acknowledges this command: same action and token, generation one past the sent one.
export function matchesCommand(record, action, token, generation) {
  return Boolean(record) && record.lastAction === action && record.lastToken === token
    && record.generation === ((generation + 1) >>> 0);
}

export const isUnbinding = (action) => UNBINDING.includes(action);

// The 63 payload bytes of a command.
export function encode(action, token, generation, confirmed = false) {
  if (!Number.isInteger(action) || action < ACTIONS.START_PAIRING || action > ACTIONS.UNBIND_ALL) throw new Error(TEXTS.badAction);
  if (isUnbinding(action) && confirmed !== true) throw new Error(TEXTS.needsConfirm);
  return encodeReport(REPORT_ID, {
    schema: SCHEMA, action, token: token & 0xff, confirm: isUnbinding(action) ? CONFIRM_MAGIC : 0, generation: generation >>> 0,
  });
}

export function fingerprint(record) {
  if (!record) return '';
  const f = record.flags;
  const bits = Object.keys(FLAG_BITS).map((k) => (f[k] ? 1 : 0)).join('');
  return `${bits}|${record.generation}|${record.cmdState}|${record.result}`;
}

export const commandActive = (record) => Boolean(record)
  && (record.flags.busy || record.cmdState === CMD_STATES.QUEUED || record.cmdState === CMD_STATES.RUNNING);

export function describeResult(result) {
  return RESULT_TEXTS[result] ?? '';
}

// Badge, detail and tone of a binding state; the first matching row wins.
export function describeState(record) {
  if (!record) return { badge: '未连接', detail: '连接接收器后可查看并管理手柄与双主机绑定状态。', tone: 'muted' };
  const f = record.flags;
  if (commandActive(record)) {
    return { badge: '写入核验中…', detail: '正在读取、写入并核验手柄蓝牙配对表，期间请勿拔线或断电…', tone: 'busy' };
  }
  if (f.pairing) {
    return {
      badge: '等待手柄 SYNC 配对…',
      detail: '请长按手柄顶部 SYNC 至配对灯快闪并松手。若手柄内已有 QKV 记录（先休眠/关机 QKV），会自动保留并合并为双主机。',
      tone: 'busy',
    };
  }
  if (f.dual) {
    let detail = '双主机绑定有效；按手柄按键即可唤醒重连 PC，更换手柄可点“配对 / 换绑手柄”。';
    if (f.ready) detail = '手柄已连接 PC；长按 C 约 2 秒松开后按 HOME 可切到 QKV，或直接点“切到 QKV”。';
    else if (f.paused) detail = '接收器当前暂停让路；QKV 休眠且手柄灯熄灭后按 A/B/X/Y 或点“连回 PC”。';
    return { badge: f.paused ? 'PC + QKV 双主机（已切到 QKV）' : 'PC + QKV 双主机', detail, tone: 'ok' };
  }
  if (f.pc) {
    return {
      badge: '仅 PC',
      detail: f.ready
        ? '当前仅绑定本 PC。若之后想同时切回 QKV：先在 QKV 进入「手柄 → 更改握法/顺序」配对手柄并休眠/关机 QKV，再点“配对 / 换绑手柄”长按 SYNC，即可自动合并为双主机。'
        : '已保存 PC 绑定记录；按手柄按键即可唤醒重连 PC。',
      tone: 'ok',
    };
  }
  return {
    badge: '未绑定',
    detail: '先让 QKV 休眠或关机，点击“配对 / 换绑手柄”（或短按接收器 BOOT）并长按手柄顶部 SYNC；若手柄已有 QKV 记录会自动保留并合并。',
    tone: 'muted',
  };
}

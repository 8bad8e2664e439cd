import { test } from 'node:test';
import assert from 'node:assert/strict';
import { REPORTS, CUSTOM_PARAMETER_LIMITS, UNCONFIRMED_TEXT } from '../../../web/src/hid/report-table.js';
import {
  decodeReport, encodeReport, frameReport, ReportError, checkFullBlock, confirmWrite, pollSaveState, capabilities,
} from '../../../web/src/hid/report-codec.js';
import { createReportValidator } from '../../../web/src/hid/validator.js';

const seq = (n, f = (i) => i) => Array.from({ length: n }, (_, i) => f(i));
const mins = (first, count) => Object.fromEntries(seq(count, (i) => [`current${first + i}`, CUSTOM_PARAMETER_LIMITS[first + i][0]])
  .concat(seq(count, (i) => [`saved${first + i}`, CUSTOM_PARAMETER_LIMITS[first + i][1]])));
const dz = (prefix, [a, b, c, d, e]) => ({
  [`${prefix}Flags`]: a, [`${prefix}LeftInner`]: b, [`${prefix}LeftOuter`]: c, [`${prefix}RightInner`]: d, [`${prefix}RightOuter`]: e,
});

// One valid reply per report (and per schema), with the limits that must be refused.
// A bad case is [payload offset, byte value, text], applied to the valid reply's bytes.
const CASES = [
  { report: 1, values: { magic: 'QKCF', capabilities: 0xc3, firmware: 'fw-1.2.3', ext40: 0x06, ext47: 0x04 },
    bad: [[4, 2, '配置接口标识、版本或能力不符合预期'], [7, 0xc2, '配置接口标识、版本或能力不符合预期'],
      [0, 0x58, '配置接口标识、版本或能力不符合预期']] },
  { report: 2, values: { data: seq(63, (i) => 255 - i) } },
  { report: 3, values: { total: 100 }, bad: [[1, 101, '总震动强度配置格式不符合预期'], [2, 1, '总震动强度配置格式不符合预期']] },
  { report: 4, values: { save: 2, requestedTotal: 50, savedValid: 1, savedTotal: 60, token: 9, error: 0 },
    bad: [[1, 4, '保存状态格式不符合预期'], [16, 1, '保存状态格式不符合预期']] },
  { report: 5, values: { format: 1, gains: [100, 50, 20, 0] }, bad: [[2, 101, '总震动强度配置格式不符合预期'], [5, 1, '总震动强度配置格式不符合预期']] },
  { report: 5, values: { format: 2, total: 200, ordinary: 150, hd: 280, trigger: 360 },
    bad: [[7, 0x69, '增益状态格式无效'], [9, 1, '增益状态格式无效'], [0, 3, '增益状态格式无效']] },
  { report: 6, values: { format: 2, save: 2, requestedTotal: 200, savedValid: 1, savedTotal: 120, token: 1,
    savedOrdinary: 200, savedHdLow: 24, savedHdHigh: 1, savedTriggerLow: 104, savedTriggerHigh: 1, requestedOrdinary: 0 },
    bad: [[16, 2, '保存增益无效'], [2, 201, '保存状态格式无效'], [20, 1, '保存状态格式无效']] },
  { report: 7, values: { generation: 0xfffffffe, targets: seq(21, (i) => 120 + i) },
    bad: [[26, 142, '设备映射格式不符合预期'], [1, 20, '设备映射格式不符合预期'], [27, 1, '设备映射格式不符合预期']] },
  { report: 8, values: { save: 3, token: 2, savedValid: 1, error: 0x1234, saved: seq(21), requested: seq(21, (i) => 141 - i) },
    bad: [[49, 142, '映射保存状态格式不符合预期']] },
  { report: 9, values: { connected: 1, levelValid: 1, level: 5, levelAgeMs: 0xffffffff, voltageValid: 1, voltageMv: 3900,
    secondPresent: 1, secondValid: 1, secondLevel: 7, temperatureValid: 1, temperature: -150 },
    bad: [[4, 0, '手柄状态格式不符合预期'], [19, 1, '手柄状态格式不符合预期'], [36, 1, '手柄状态格式不符合预期']] },
  { report: 10, values: { ...dz('', [3, 50, 55, 0, 100]), generation: 7 },
    bad: [[1, 4, '死区配置格式不符合预期'], [3, 54, '死区配置格式不符合预期'], [5, 101, '死区配置格式不符合预期'], [10, 1, '死区配置格式不符合预期']] },
  { report: 11, values: { save: 2, token: 4, savedValid: 1, ...dz('saved', [1, 10, 90, 20, 95]), ...dz('requested', [1, 10, 90, 20, 95]) },
    bad: [[16, 54, '死区保存状态格式不符合预期'], [9, 51, '死区保存状态格式不符合预期'], [1, 4, '死区保存状态格式不符合预期'],
      [18, 1, '死区保存状态格式不符合预期']] },
  { report: 12, values: { phase: 6, valid: 1, token: 3, center: 100, left: 32, right: 0, error: 7, session: 9, generation: 2,
    leftMask: 0xffffffff, rightMask: 1, storageError: 5 },
    bad: [[1, 7, 'Report 12 数据格式无效'], [44, 31, 'Report 12 数据格式无效'], [45, 1, 'Report 12 数据格式无效']] },
  { report: 13, values: { flags: 3, time: 1000, ble: 77, usb: 1e6, epoch: 4 }, bad: [[2, 1, '回报率数据格式无效'], [1, 4, '回报率数据格式无效']] },
  { report: 13, values: { flags: 1, motorPresent: 1, vibrating: 1, left: 1023, right: 0, leftPeak: 1023, rightPeak: 5,
    leftFull: 1000, rightFull: 0, windowMs: 2000 },
    bad: [[60, 0xcf, '输出数据格式无效'], [37, 4, '输出数据格式无效'], [62, 1, '回报率数据格式无效']] },
  { report: 14, values: { supported: 1, connected: 1, selected: 1, units: 3, state: 2, token: 8, event: -3, minimumCode: 2,
    targetUnits: 3, phy: 2, presetCode: 6 },
    bad: [[52, 5, '预设蓝牙档位状态格式无效'], [16, 5, '蓝牙模式状态格式无效'], [6, 4, '蓝牙模式状态格式无效']] },
  { report: 15, values: { format: 2, save: 2, request: 7, slot: 3, holds: 1, active: 255, mask: 9, mode: 1, revision: 5,
    page: 1, pages: 2, size: 69 },
    bad: [[0, 4, '灯位预设格式无效，请更新控制台及固件'], [1, 4, '灯位预设格式无效，请更新控制台及固件'],
      [3, 4, '灯位预设格式无效，请更新控制台及固件'], [4, 2, '灯位预设格式无效，请更新控制台及固件'],
      [5, 4, '灯位预设格式无效，请更新控制台及固件'], [6, 16, '灯位预设格式无效，请更新控制台及固件'],
      [7, 4, '灯位预设格式无效，请更新控制台及固件'], [14, 70, '灯位预设格式无效，请更新控制台及固件']] },
  { report: 15, values: { format: 3, slot: 0, active: 0, mask: 1, mode: 3, page: 22, pages: 23, size: 998 },
    bad: [[14, 0xe7, '灯位预设格式无效，请更新控制台及固件']] },
  { report: 16, values: { mode: 3, pending: 255, token: 1, error: -1 },
    bad: [[3, 14, '模式状态格式无效'], [2, 4, '模式状态格式无效'], [2, 254, '模式状态格式无效'], [10, 1, '模式状态格式无效']] },
  { report: 17, values: { mode: 1, available: 1, value: 1, save: 2, highestProfile: 5, enabledMask: 0b010 },
    bad: [[7, 0b101, '普通震动算法状态格式无效'], [2, 0, '普通震动算法状态格式无效'], [12, 1, '普通震动算法状态格式无效'],
      [6, 6, '普通震动算法状态格式无效']] },
  { report: 18, values: { mode: 1, available: 1, value: 5, highestProfile: 5, enabledMask: 0b010, profile5Mask: 0b011 },
    bad: [[12, 0b010, '普通震动算法状态格式无效'], [3, 4, '普通震动算法状态格式无效'], [14, 1, '普通震动算法状态格式无效'],
      [6, 6, '普通震动算法状态格式无效']] },
  { report: 19, values: { mode: 1, value: 1, save: 2, token: 5, requested: 1 }, bad: [[2, 2, 'Xbox 布局状态格式无效']] },
  { report: 20, values: { mode: 1, state: 2, count: 21, generation: 3, savedValid: 1, ...mins(0, 21), bypass: 1 },
    bad: [[20, 49, '自定义参数状态格式无效'], [7, 20, '自定义参数状态格式无效'], [59, 1, '自定义参数状态格式无效']] },
  { report: 21, values: { mode: 1, count: 7, generation: 3, ...mins(21, 7) },
    bad: [[18, 0, '自定义参数状态格式无效'], [31, 1, '自定义参数状态格式无效']] },
  { report: 22, values: { usbModeCode: 3, controllerConnected: 1, schema: 1, bleFlags: 0x0b, lastReportAgeMs: 0xffffffff,
    lastConnectStatus: -2, mountReportCompletedCapped: 9 }, bad: [[0, 2, 'Report 22 数据格式无效']] },
  { report: 23, values: { mode: 0, state: 2, profile: 5, current: [200, 0, 100], saved: [1, 2, 3], period: 60, depth: 100,
    savedPeriod: 210, savedDepth: 0 },
    bad: [[0, 2, '需更新支持持续纹理的固件'], [0, 4, '默认震动参数状态格式无效'], [22, 65, '默认震动参数状态格式无效'],
      [23, 110, '默认震动参数状态格式无效'], [26, 1, '默认震动参数状态格式无效']] },
  { report: 25, values: { format: 2, state: 2, mode: 3, owner: 7, page: 21, pages: 22, size: 998, revision: 12, error: 0,
    data: seq(47, (i) => i * 3) },
    bad: [[6, 70, '需升级支持完整预设的固件'], [5, 21, '需升级支持完整预设的固件'], [2, 4, '需升级支持完整预设的固件']] },
  { report: 25, values: { format: 1, state: 0, size: 69, pages: 2 }, bad: [[6, 0xe6, '需升级支持完整预设的固件']] },
  { report: 26, values: { phase: 4, valid: 1, progress: 100, error: 4, session: 2, biasX: -5, biasY: 300, biasZ: -32768 },
    bad: [[0, 1, 'Report 26 数据格式无效'], [6, 1, 'Report 26 数据格式无效'], [22, 1, 'Report 26 数据格式无效']] },
  { report: 27, values: { state: 4, token: 6, generation: 2, session: 3, crc: 0xdeadbeef, savedCrc: 1, runningMask: 3, saved: 1,
    toggleMask: 0x100000 }, bad: [[20, 0x97, '固件宏容量不匹配，请更新控制台'], [1, 6, '连发/宏状态无效'], [31, 1, '连发/宏状态无效']] },
  { report: 28, values: { generation: 1, offset: 49, pageLength: 49, data: seq(49, (i) => i + 1) }, bad: [[13, 50, 'Report 28 数据格式无效']] },
  { report: 29, values: { enabled: 1, sleeping: 1, save: 2, token: 4, link: 3, lights: 1, generation: 9, error: -7, minutes: 120 },
    bad: [[20, 0, 'Report 29 数据格式无效'], [20, 121, 'Report 29 数据格式无效'], [7, 1, 'Report 29 数据格式无效'], [22, 1, 'Report 29 数据格式无效']] },
  { report: 30, values: { enabled: 1, save: 2, ledPresent: 1, ledEnabled: 1, ledSave: 3, ledToken: 2, ledGeneration: 5 },
    bad: [[12, 2, 'Report 30 数据格式无效'], [24, 1, 'Report 30 数据格式无效']] },
  { report: 30, values: { enabled: 0, save: 0 }, bad: [[14, 1, 'Report 30 数据格式无效']] },
  { report: 31, values: { schema: 1, mask: 3, leftRamp: 100, rightRamp: 5, token: 1, generation: 8, leftValue: 255, leftDown: 1,
    leftLastMs: 500, rightCount: 123456, features: 7 },
    bad: [[2, 7, 'Report 31 数据格式无效'], [10, 2, 'Report 31 数据格式无效'], [29, 8, 'Report 31 数据格式无效'], [30, 1, 'Report 31 数据格式无效']] },
  { report: 31, values: { schema: 2, leftRamp: 7, rightRamp: 100 }, bad: [[3, 101, 'Report 31 数据格式无效'], [0, 3, 'Report 31 数据格式无效']] },
  { report: 32, values: { enabled: 1, token: 3, generation: 4 }, bad: [[7, 1, 'Report 32 数据格式无效']] },
  { report: 33, values: { percent: 100, token: 3, generation: 4 }, bad: [[1, 101, 'Report 33 数据格式无效']] },
  { report: 34, values: { save: 2, token: 1, generation: 3, mask: 0x205, supported: 0x3ff },
    bad: [[13, 0x04, '快捷键设置格式无效'], [3, 1, '快捷键设置格式无效'], [16, 1, '快捷键设置格式无效']] },
  { report: 37, values: { schema: 1, enabled: 1, optimized: 1, compensated: 1, layered: 1 }, bad: [[10, 1, 'Report 37 数据格式无效']] },
  { report: 37, values: { schema: 2, enabled: 1, optimized: 0, antialias: 1 },
    bad: [[8, 1, 'Report 37 数据格式无效'], [11, 1, 'Report 37 数据格式无效']] },
  { report: 41, values: { supported: 1 }, bad: [[20, 0, '叠加普通震动需要更新配套固件']] },
  { report: 42, values: { state: 2, capacity: 1572864, flash: 4194304, layout: 1, slot: 16, target: 17, version: '1.0-ota1',
    addressMarker1: 0x4d, addressCheck: 0xa5 ^ 0x02 ^ 0x11 ^ 0x22 ^ 0x33 ^ 0x44 ^ 0x55, address: [0x02, 0x11, 0x22, 0x33, 0x44, 0x55] },
    bad: [[0, 2, '接收器不支持 USB 双槽升级 v1']] },
  { report: 44, values: { flags: 0x53, result: 14, cmdState: 4, lastAction: 6, lastToken: 9, generation: 3, error: -1 },
    bad: [[0, 1, '固件版本较旧，请先在「设置 → 接收器更新」更新接收器固件'], [0, 3, '双主机绑定状态格式无效'],
      [1, 0x80, '双主机绑定状态格式无效'], [2, 1, '双主机绑定状态格式无效'], [16, 1, '双主机绑定状态格式无效']] },
  { report: 45, values: { enabled: 1, save: 2, token: 1, generation: 2, hidden: 1 }, bad: [[12, 2, 'Report 45 数据格式无效'], [13, 1, 'Report 45 数据格式无效']] },
  { report: 46, values: { action: 1, reason: 3, sequence: 5, t1: 100, t2: 200 },
    bad: [[3, 1, '显示器切换事件格式无效'], [1, 4, '显示器切换事件格式无效'], [0, 2, '显示器切换事件格式无效'],
      [2, 0, '显示器切换事件序列号与动作不一致'], [40, 1, '显示器切换事件保留字节非零']] },
  { report: 46, values: { sequence: 0 }, bad: [[1, 1, '显示器切换事件序列号与动作不一致']] },
];

const reply = (c) => frameReport(c.report, encodeReport(c.report, c.values, { direction: 'get' }));

test('every report of the table has a valid sample here', () => {
  const covered = new Set(CASES.map((c) => c.report));
  assert.deepEqual(Object.keys(REPORTS).map(Number).filter((n) => !covered.has(n)), []);
});

for (const c of CASES) {
  const label = `report ${c.report}${c.values.format ?? c.values.schema ? ` form ${c.values.format ?? c.values.schema}` : ''}`;
  test(`${label}: valid bytes decode to the values written`, () => {
    const decoded = decodeReport(c.report, reply(c));
    for (const [key, value] of Object.entries(c.values)) assert.deepEqual(decoded[key], value, key);
    // Re-encoding the decoded record gives the same bytes.
    assert.deepEqual(encodeReport(c.report, decoded, { direction: 'get' }), reply(c).subarray(1));
  });

  test(`${label}: limits, reserved bytes, length and id are refused with the report's text`, () => {
    for (const [offset, value, text] of c.bad ?? []) {
      const bytes = reply(c);
      bytes[1 + offset] = value;
      assert.throws(() => decodeReport(c.report, bytes), (e) => e instanceof ReportError && e.message === text,
        `payload byte ${offset} = ${value}`);
    }
    const good = reply(c);
    const lengthText = REPORTS[c.report].texts?.length ?? `Report ${c.report} 格式错误，预期 1 字节 ID + 63 字节数据`;
    const wrongId = good.slice(); wrongId[0] = c.report + 1;
    for (const bytes of [good.subarray(0, 62), Uint8Array.from([...good, 0]), wrongId, new Uint8Array(0)]) {
      assert.throws(() => decodeReport(c.report, bytes), (e) => e.reason === 'length' && e.message === lengthText);
    }
  });
}

test('63-byte forms: accepted for reports 44, 34 and 22 (and 42), refused for the others', () => {
  for (const c of CASES) {
    const payload = reply(c).subarray(1);
    if (REPORTS[c.report].short63) {
      assert.deepEqual(decodeReport(c.report, payload), decodeReport(c.report, reply(c)));
    } else {
      assert.throws(() => decodeReport(c.report, payload), (e) => e.reason === 'length');
    }
  }
  assert.deepEqual([44, 34, 22].filter((n) => !REPORTS[n].short63), []);
});

test('report 1: capability bits, the update-mode magic and the display-switch bit', () => {
  const identity = decodeReport(1, reply(CASES[0]));
  assert.equal(identity.maintenance, false);
  assert.equal(identity.firmware, 'fw-1.2.3');
  assert.equal(identity.caps.configInterface && identity.caps.gains && identity.caps.stickCalibration, true);
  assert.equal(identity.caps.halfStepGains, true);
  assert.equal(identity.caps.reportRates, true);
  assert.equal(identity.caps.displaySwitch, true);
  assert.equal(identity.caps.fourGains, false);
  const update = frameReport(1, [0x51, 0x4b, 0x55, 0x50, 9, 9, 9]);
  assert.equal(decodeReport(1, update).maintenance, true);
  assert.equal(capabilities({ capabilities: 0, ext42: 0x04 }).fullConfiguration, true);
});

test('gain limits follow the gain scale and the four-channel capability', () => {
  const r3 = frameReport(3, [1, 200]);
  assert.throws(() => decodeReport(3, r3));
  assert.equal(decodeReport(3, r3, { gainScale: 2 }).total, 200);
  const r5 = reply(CASES.find((c) => c.report === 5 && c.values.format === 2));
  assert.throws(() => decodeReport(5, r5, { fourGains: false }), /增益状态格式无效/);
  const r6 = decodeReport(6, reply(CASES.find((c) => c.report === 6)));
  assert.deepEqual(r6.saved, [120, 200, 280, 360]);
});

test('report 11: the older firmware form is accepted and takes the saved profile as requested', () => {
  const bytes = frameReport(11, encodeReport(11, { save: 2, token: 0, savedValid: 1, ...dz('saved', [2, 5, 80, 6, 90]),
    ...dz('requested', [0, 0, 0, 0, 0]) }, { direction: 'get' }));
  const decoded = decodeReport(11, bytes);
  assert.equal(decoded.legacy, true);
  assert.deepEqual([decoded.requestedFlags, decoded.requestedLeftOuter, decoded.requestedRightOuter], [2, 80, 90]);
  bytes[1 + 2] = 1; // a token makes it a current-form reply without a requested profile
  assert.throws(() => decodeReport(11, bytes), (e) => e.reason === 'requested_profile');
});

test('report 13 with the motor block all zero means no motor output; report 31 schema 2 is in 5 ms units', () => {
  assert.equal(decodeReport(13, reply(CASES.find((c) => c.report === 13))).motor, false);
  const v2 = decodeReport(31, reply(CASES.find((c) => c.report === 31 && c.values.schema === 2)));
  assert.equal(v2.leftRamp, 7);
  // Bytes 18 and 28 lie between named fields and below the reserved tail: not examined.
  const gaps = reply(CASES.find((c) => c.report === 31 && c.values.schema === 1));
  gaps[1 + 18] = 0xff; gaps[1 + 28] = 1;
  assert.equal(decodeReport(31, gaps).rightValue, 0);
});

test('report 18 masks: mutual exclusion and capability of each profile', () => {
  const c = CASES.find((x) => x.report === 18);
  const caps = { profile2: false, profile3: true, profile4: false, profile5: true };
  assert.equal(decodeReport(18, reply(c), { caps }).value, 5);
  const withP2 = frameReport(18, encodeReport(18, { ...c.values, profile5Mask: 0b001, profile2Mask: 0b010, value: 2 }, { direction: 'get' }));
  assert.equal(decodeReport(18, withP2).value, 2);
  assert.throws(() => decodeReport(18, withP2, { caps }), /普通震动算法状态格式无效/);
});

test('modes must equal the current mode where the report belongs to it', () => {
  const c = CASES.find((x) => x.report === 19);
  assert.equal(decodeReport(19, reply(c), { mode: 1 }).value, 1);
  assert.throws(() => decodeReport(19, reply(c), { mode: 2 }), /Xbox 布局状态格式无效/);
});

test('report 42 address: taken only with the marker, a matching check byte and a unicast address', () => {
  const c = CASES.find((x) => x.report === 42);
  assert.equal(decodeReport(42, reply(c)).mac, '021122334455');
  const wrongCheck = reply(c); wrongCheck[1 + 56] ^= 1;
  assert.equal(decodeReport(42, wrongCheck).mac, null);
  const multicast = frameReport(42, encodeReport(42, { ...c.values, address: [3, 0x11, 0x22, 0x33, 0x44, 0x55],
    addressCheck: 0xa5 ^ 3 ^ 0x11 ^ 0x22 ^ 0x33 ^ 0x44 ^ 0x55 }, { direction: 'get' }));
  assert.equal(decodeReport(42, multicast).mac, null);
});

test('set reports: encoder refuses out-of-range values and fills fixed bytes', () => {
  assert.deepEqual(Array.from(encodeReport(29, { enabled: 1, token: 5, generation: 7, minutes: 30, lights: 1 }).subarray(0, 10)),
    [1, 1, 5, 7, 0, 0, 0, 30, 0, 1]);
  for (const [report, values] of [[29, { minutes: 0 }], [16, { target: 4 }], [44, { action: 7 }], [31, { schema: 1, leftRamp: 3 }],
    [14, { target: 4 }], [10, { LeftOuter: 54 }], [7, { targets: seq(20) }], [3, { total: 256 }]]) {
    assert.throws(() => encodeReport(report, values), ReportError, `report ${report} ${JSON.stringify(values)}`);
  }
  const set = encodeReport(7, { generation: 5, targets: seq(21) });
  assert.deepEqual(decodeReport(7, frameReport(7, set), { direction: 'set' }).targets, seq(21));
});

function block(length) {
  const b = new Uint8Array(length);
  b.set([200, 200, 24, 104], 0);
  b.set(seq(21, (i) => i), 4);
  b.set([3, 50, 55, 0, 100, 1, 7, 7, 1], 25);
  CUSTOM_PARAMETER_LIMITS.forEach(([min], i) => { b[34 + i] = min; });
  b.set([200, 0, 100, 60, 100, 1, 6], 62);
  if (length > 69) {
    b.set([1, 30, 1, 0, 0xff, 0xff, 0x1f, 0], 69);
    const macro = 69 + 8;
    b.set([3, 2, 2, 3, 0x41, 0x42, 0x43], macro);
    b.set([0, 5, 10, 0, 1, 255, 0x10, 0x27], macro + 100);
    b[69 + 8 + 228] = 3; // a second macro with trigger 3 but no steps
    b.set([1, 100], 989);
  }
  if (length >= 998) { b[996] = 1; b[997] = 1; }
  return b;
}

test('full configuration block: valid forms pass, each broken rule is found', () => {
  for (const n of [69, 991, 996, 998]) assert.equal(checkFullBlock(block(n)), undefined, `length ${n}`);
  const broken = [
    [69, 68, 5, 'bleCode'], [69, 65, 65, 'period'], [69, 27, 54, 'leftOuter'], [69, 34 + 4, 49, 'param4'],
    [991, 69, 2, 'automation.version'], [991, 69 + 6, 0x20, 'automation.mask'], [991, 69 + 8 + 228 + 2, 1, 'automation.duplicateTrigger'],
    [991, 69 + 8 + 100 + 4 + 1, 0, 'automation.stepSource'], [991, 69 + 8 + 100 + 2, 9, 'automation.stepDuration'],
    [991, 69 + 8 + 10, 1, 'automation.namePadding'], [991, 990, 101, 'hdReserve'], [998, 996, 2, 'gains'], [996, 993, 4, 'virtualMask'],
  ];
  for (const [n, offset, value, reason] of broken) {
    const b = block(n);
    b[offset] = value;
    assert.equal(checkFullBlock(b), reason, `${n}@${offset}=${value}`);
  }
  assert.equal(checkFullBlock(new Uint8Array(70)), 'length');
});

test('confirmation rule: token, counter and every written value, else 未确认', () => {
  const readBack = { token: 7, generation: 0, enabled: 1, mask: [1, 2] };
  assert.deepEqual(confirmWrite({ token: 7, readBack, counter: { before: 0xffffffff }, values: { enabled: 1, mask: [1, 2] } }),
    { confirmed: true, reason: null, text: null });
  const cases = [
    [{ token: 8, readBack, counter: { before: 0xffffffff } }, 'token'],
    [{ token: 7, readBack, counter: { before: 0 } }, 'generation'],
    [{ token: 7, readBack, values: { enabled: 0 } }, 'value:enabled'],
    [{ token: 7, readBack, values: { mask: [1, 3] } }, 'value:mask'],
    [{ token: 7, readBack: null }, 'readback'],
  ];
  for (const [input, reason] of cases) {
    const verdict = confirmWrite(input);
    assert.equal(verdict.confirmed, false);
    assert.equal(verdict.reason, reason);
    assert.equal(verdict.text, UNCONFIRMED_TEXT);
  }
});

test('save state polling stops at done or failed and reports 未确认 when the tries run out', async () => {
  const sleep = async () => {};
  const states = [{ token: 1, save: 1 }, { token: 2, save: 2 }, { token: 2, save: 1 }, { token: 2, save: 2 }];
  let i = 0;
  const done = await pollSaveState(async () => states[i++], { tries: 5, intervalMs: 100, sleep, token: 2 });
  assert.equal(done.outcome, 'done');
  assert.equal(i, 2);
  const failed = await pollSaveState(async () => ({ token: 2, save: 3 }), { tries: 5, intervalMs: 100, sleep, token: 2 });
  assert.equal(failed.outcome, 'failed');
  const never = await pollSaveState(async () => ({ token: 2, save: 1 }), { tries: 3, intervalMs: 100, sleep, token: 2 });
  assert.deepEqual([never.outcome, never.text], ['unconfirmed', UNCONFIRMED_TEXT]);
});

test('decoding through the page validator refuses a wrong length or id with the report\'s own text where it has one', () => {
  const lines = [];
  const { validate, decodeReply } = createReportValidator({ log: (l) => lines.push(l) });
  for (const [report, text] of [[44, '双主机绑定报告长度或编号无效'], [34, '快捷键报告长度或编号无效'],
    [46, '显示器切换事件报告长度或编号无效'], [32, 'Report 32 格式错误，预期 1 字节 ID + 63 字节数据']]) {
    const wrongId = new Uint8Array(64); wrongId[0] = report + 1; wrongId[1] = 1;
    for (const bytes of [wrongId, new Uint8Array(62)]) {
      // The plain check keeps its one text for every report.
      assert.throws(() => validate(bytes, report), { message: `Report ${report} 格式错误，预期 1 字节 ID + 63 字节数据` });
      assert.throws(() => decodeReply(bytes, report), { message: text }, `decodeReply ${report}`);
    }
  }
  assert.equal(lines.length, 16, 'every refused buffer is logged');
});

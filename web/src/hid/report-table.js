// The receiver's feature reports as data: layout, limits and texts of every report, in one place.
// The pages' codec reads it, and web/tools/gen-report-header.mjs turns it into the JSON fixture and
// the C++ header the native side and the simulated receiver build from, so the three cannot drift.
//
// Offsets count the 63 payload bytes after the report number. A field is
//   { name, offset, type, count?, length?, eq?, min?, max?, oneOf?, step?, bits? }
// type: u8 u16 u32 i16 i32 (little-endian), ascii (length bytes), utf8z (length bytes, NUL-ended),
// bytes (length raw bytes). `count` repeats a scalar field at consecutive offsets.
// `zeroFrom`: every byte from that offset to 62 must be zero; `zero`: further offsets that must be 0.

export const REPORT_LENGTH = 64;
export const PAYLOAD_LENGTH = 63;

export const SAVE_STATE = Object.freeze({ IDLE: 0, SAVING: 1, DONE: 2, FAILED: 3 });
export const UNCONFIRMED_TEXT = '未确认';
export const MAINTENANCE_VENDOR_ID = 0xcafe;
export const MAINTENANCE_PRODUCT_ID = 0x4041;
export const VENDOR_USAGE_PAGE = 0xff00;
export const MAGIC_CONFIG = 'QKCF';
export const MAGIC_UPDATE = 'QKUP';
export const USB_MODE_NAMES = Object.freeze(['DS5', 'Xbox', 'DSE', 'TOVREN']);

// Common field patterns of the configuration reports.
export const COMMON_FIELDS = Object.freeze({
  schema: { type: 'u8', meaning: 'layout version; unknown values are refused' },
  token: { type: 'u8', meaning: 'chosen by the writer, echoed in the status after that write' },
  generation: { type: 'u32', meaning: 'revision of the stored setting, +1 per accepted change (mod 2^32)' },
  session: { type: 'u32', meaning: 'counter of a multi-step procedure' },
  save: { type: 'u8', max: 3, meaning: '0 idle, 1 saving, 2 done, 3 failed' },
  error: { type: 'i32', meaning: 'receiver error code of the last failed operation' },
});

// Report 1 capability bits: [payload byte, bit, key, report numbers it enables].
export const CAPABILITY_BITS = Object.freeze([
  [7, 0, 'configInterface', []],
  [7, 1, 'gains', [3, 4]],
  [7, 2, 'gainSave', [4, 6]],
  [7, 3, 'fourGains', [5, 6]],
  [7, 4, 'mapping', [7, 8]],
  [7, 5, 'runtimeStatus', [9]],
  [7, 6, 'deadZones', [10, 11]],
  [7, 7, 'stickCalibration', [12]],
  [40, 0, 'roundedSquare', []],
  [40, 1, 'halfStepGains', []],
  [40, 2, 'reportRates', [13]],
  [40, 3, 'bleInterval', [14]],
  [40, 4, 'ledSlots', [15]],
  [40, 5, 'usbMode', [16]],
  [40, 6, 'algorithmSwitch', [17]],
  [40, 7, 'algorithmProfiles', [18]],
  [41, 0, 'xboxLayout', [19]],
  [41, 1, 'profile2', []],
  [41, 2, 'profile3', [20]],
  [41, 3, 'parameterExtension', [21]],
  [41, 5, 'profile4', []],
  [41, 6, 'profile5', []],
  [41, 7, 'referenceTuning', [23]],
  [42, 1, 'profilesAllModes', []],
  [42, 2, 'fullConfiguration', [25]],
  [42, 3, 'gyroCalibration', [26]],
  [42, 4, 'automation', [27, 28]],
  [42, 5, 'autoStandby', [29]],
  [42, 6, 'hostWake', [30]],
  [42, 7, 'virtualTrigger', [31, 34]],
  [47, 0, 'textureSwitch', [32]],
  [47, 1, 'idleHide', [45]],
  [47, 2, 'displaySwitch', [46]],
  [47, 3, 'textureHelp3', []],
  [47, 4, 'textureHelp4', []],
  [47, 5, 'hdReserve', [33]],
  [47, 6, 'backPaddles', []],
  [47, 7, 'hostSwitch', [44]],
  [48, 1, 'keyboardTargets', []],
  [48, 5, 'hdAudioOptions', [37]],
  [48, 6, 'hdAudioLayering', []],
  [48, 7, 'hdAudioAntialias', []],
]);

// Numbers among 1-46 the receiver does not use.
export const UNUSED_REPORTS = Object.freeze([24, 35, 36, 38, 39, 40, 43]);

const f = (name, offset, type, rule = {}) => ({ name, offset, type, ...rule });
const u8 = (name, offset, rule) => f(name, offset, 'u8', rule);
const u16 = (name, offset, rule) => f(name, offset, 'u16', rule);
const u32 = (name, offset, rule) => f(name, offset, 'u32', rule);
const i16 = (name, offset, rule) => f(name, offset, 'i16', rule);
const i32 = (name, offset, rule) => f(name, offset, 'i32', rule);
const flag = (name, offset) => u8(name, offset, { max: 1 });
const save = (offset) => u8('save', offset, { max: 3 });
const one = (offset = 0, name = 'schema') => u8(name, offset, { eq: 1 });
const profile = (prefix, offset) => [
  u8(`${prefix}Flags`, offset, { max: 3 }),
  u8(`${prefix}LeftInner`, offset + 1, { max: 50 }),
  u8(`${prefix}LeftOuter`, offset + 2, { min: 55, max: 100 }),
  u8(`${prefix}RightInner`, offset + 3, { max: 50 }),
  u8(`${prefix}RightOuter`, offset + 4, { min: 55, max: 100 }),
];
const BLE_CODES = [2, 3, 4, 6];
// Highest profile number of the ordinary-vibration algorithm (the default tuned profile).
export const HIGHEST_PROFILE = 5;

// Limits of the 28 custom algorithm parameters, [min, max] by parameter number.
export const CUSTOM_PARAMETER_LIMITS = Object.freeze([
  [0, 200], [0, 200], [0, 64], [0, 64], [50, 200], [50, 200], [0, 42],
  [0, 84], [0, 42], [0, 84], [0, 1], [0, 1], [1, 128], [0, 100],
  [1, 12], [1, 16], [0, 100], [0, 100], [0, 100], [0, 100], [0, 100],
  [0, 1], [0, 100], [1, 84], [0, 1], [1, 32], [0, 200], [1, 42],
]);
const params = (prefix, offset, first, count) =>
  Array.from({ length: count }, (_, i) => {
    const [min, max] = CUSTOM_PARAMETER_LIMITS[first + i];
    return u8(`${prefix}${first + i}`, offset + i, { min, max });
  });

export const MAPPING_SOURCES = 21;
export const MAPPING_TARGET_LIMIT = 141;
export const GAIN_LIMITS = Object.freeze([200, 200, 280, 360]);

// Full configuration block carried by report 25.
export const FULL_BLOCK = Object.freeze({
  sizes: [69, 991, 996, 998],
  pageBytes: 47,
  dataOffset: 16,
  text: '需升级支持完整预设的固件',
  automation: { offset: 69, length: 920, macros: 4, macroOffset: 8, macroLength: 228, steps: 32,
    nameLength: 96, sources: 21, noTrigger: 255, minStepMs: 10, maxStepMs: 10000, maxTurboRate: 30 },
  gainHighBytes: [996, 997],
  fields: [
    f('gainsLow', 0, 'u8', { count: 4 }),
    f('mapping', 4, 'u8', { count: 21, max: 141 }),
    u8('deadzoneFlags', 25, { max: 3 }), u8('leftInner', 26, { max: 50 }), u8('leftOuter', 27, { min: 55, max: 100 }),
    u8('rightInner', 28, { max: 50 }), u8('rightOuter', 29, { min: 55, max: 100 }),
    flag('trigger', 30), u8('enabledMask', 31, { max: 7 }), u8('customMask', 32, { max: 7 }), flag('xboxLayout', 33),
    ...params('param', 34, 0, 28),
    f('tuning', 62, 'u8', { count: 3, max: 200 }),
    u8('period', 65, { min: 60, max: 210, step: 10 }), u8('depth', 66, { max: 100, step: 10 }),
    flag('bypass', 67), u8('bleCode', 68, { oneOf: BLE_CODES }),
    flag('triggerFeedback', 989), u8('hdReserve', 990, { max: 100 }),
    flag('audioFlag1', 991), flag('audioFlag2', 992), u8('virtualMask', 993, { max: 3 }),
    u8('virtualRamp1', 994, { max: 100 }), u8('virtualRamp2', 995, { max: 100 }),
    u8('hdGainHigh', 996), u8('triggerGainHigh', 997),
  ],
});

const LENGTH_OR_ID = (n) => `Report ${n} 格式错误，预期 1 字节 ID + 63 字节数据`;
export const lengthOrIdText = LENGTH_OR_ID;

// The report table. `native`: the native side reads or writes this report itself.
// `short63`: a 63-byte reply without the report number is accepted too.
// `texts`: the text shown when a reply is refused (`malformed`), or for a specific reason.
export const REPORTS = Object.freeze({
  1: {
    name: 'identity', direction: 'get', native: true,
    texts: { malformed: '配置接口标识、版本或能力不符合预期' },
    get: {
      variantBy: f('magic', 0, 'ascii', { length: 4 }),
      variants: {
        QKCF: {
          fields: [
            f('magic', 0, 'ascii', { length: 4 }), u8('version', 4, { eq: 1 }), u8('payloadLength', 5, { eq: 63 }),
            u8('kind', 6, { eq: 1 }), u8('capabilities', 7, { bits: 0xff }),
            f('firmware', 8, 'utf8z', { length: 32 }),
            u8('ext40', 40), u8('ext41', 41), u8('ext42', 42), u8('ext47', 47), u8('ext48', 48),
          ],
        },
        // A receiver in firmware-update mode: nothing else is checked.
        QKUP: { fields: [f('magic', 0, 'ascii', { length: 4 })] },
      },
    },
  },
  2: {
    name: 'loopback', direction: 'both',
    get: { fields: [f('data', 0, 'bytes', { length: 63 })] },
    set: { fields: [f('data', 0, 'bytes', { length: 63 })] },
  },
  3: {
    name: 'single gain', direction: 'both', texts: { malformed: '总震动强度配置格式不符合预期' },
    get: { fields: [one(0, 'format'), u8('total', 1)], zeroFrom: 2 },
    set: { fields: [one(0, 'format'), u8('total', 1)] },
  },
  4: {
    name: 'single gain save state', direction: 'both', texts: { malformed: '保存状态格式不符合预期' },
    get: {
      fields: [one(0, 'format'), save(1), u8('requestedTotal', 2), flag('savedValid', 3), u8('savedTotal', 4),
        u8('token', 5), u32('error', 6)],
      zero: [16, 17, 18, 19],
    },
    set: { fields: [one(0, 'format'), u8('command', 1, { eq: 1 }), u8('total', 2), u8('token', 3)] },
  },
  5: {
    name: 'four gains', direction: 'both', texts: { malformed: '增益状态格式无效', format1: '总震动强度配置格式不符合预期' },
    get: {
      variantBy: u8('format', 0),
      variants: {
        1: { fields: [u8('format', 0), f('gains', 1, 'u8', { count: 4 })], zeroFrom: 5 },
        2: {
          fields: [u8('format', 0), u16('total', 1, { max: 200 }), u16('ordinary', 3, { max: 200 }),
            u16('hd', 5, { max: 280 }), u16('trigger', 7, { max: 360 })],
          zeroFrom: 9,
        },
      },
    },
    set: {
      variantBy: u8('format', 0),
      variants: {
        1: { fields: [u8('format', 0), f('gains', 1, 'u8', { count: 4 })] },
        2: { fields: [u8('format', 0), u16('total', 1, { max: 200 }), u16('ordinary', 3, { max: 200 }),
          u16('hd', 5, { max: 280 }), u16('trigger', 7, { max: 360 })] },
      },
    },
  },
  6: {
    name: 'four-gain save state', direction: 'both',
    texts: { malformed: '保存状态格式无效', gains: '保存增益无效', format1: '保存状态格式不符合预期' },
    get: {
      variantBy: u8('format', 0),
      variants: {
        1: {
          fields: [u8('format', 0), save(1), u8('requestedTotal', 2), flag('savedValid', 3), u8('savedTotal', 4),
            u8('token', 5), u32('error', 6), f('saved', 10, 'u8', { count: 3 }), f('requested', 13, 'u8', { count: 3 })],
          zero: [16, 17, 18, 19],
        },
        2: {
          fields: [u8('format', 0), save(1), u8('requestedTotal', 2, { max: 200 }), flag('savedValid', 3),
            u8('savedTotal', 4, { max: 200 }), u8('token', 5), u32('error', 6),
            u8('savedOrdinary', 10, { max: 200 }), u8('savedHdLow', 11), u8('savedTriggerLow', 12),
            u8('requestedOrdinary', 13, { max: 200 }), u8('requestedHdLow', 14), u8('requestedTriggerLow', 15),
            u8('savedHdHigh', 16), u8('savedTriggerHigh', 17), u8('requestedHdHigh', 18), u8('requestedTriggerHigh', 19)],
          zeroFrom: 20,
        },
      },
    },
    set: {
      variantBy: u8('format', 0),
      variants: {
        1: { fields: [u8('format', 0), u8('command', 1, { eq: 1 }), u8('total', 2), u8('token', 3),
          u8('ordinary', 4), u8('hd', 5), u8('trigger', 6)] },
        2: { fields: [u8('format', 0), u8('command', 1, { eq: 1 }), u8('total', 2), u8('token', 3),
          u8('ordinary', 4), u8('hdLow', 5), u8('triggerLow', 6), u8('hdHigh', 7), u8('triggerHigh', 8)] },
      },
    },
  },
  7: {
    name: 'button mapping', direction: 'both', texts: { malformed: '设备映射格式不符合预期' },
    get: { fields: [one(), u8('sources', 1, { eq: 21 }), u32('generation', 2), f('targets', 6, 'u8', { count: 21, max: 141 })],
      zeroFrom: 27 },
    set: { fields: [one(), u8('sources', 1, { eq: 21 }), u32('generation', 2), f('targets', 6, 'u8', { count: 21, max: 141 })] },
  },
  8: {
    name: 'mapping save state', direction: 'both', texts: { malformed: '映射保存状态格式不符合预期' },
    get: { fields: [one(), save(1), u8('token', 2), flag('savedValid', 3), u32('error', 4),
      f('saved', 8, 'u8', { count: 21, max: 141 }), f('requested', 29, 'u8', { count: 21, max: 141 })] },
    set: { fields: [one(), u8('command', 1, { eq: 1 }), u8('token', 2), f('targets', 3, 'u8', { count: 21, max: 141 })] },
  },
  9: {
    name: 'runtime status', direction: 'both', native: true, texts: { malformed: '手柄状态格式不符合预期' },
    get: {
      fields: [one(), flag('adaptiveTrigger', 1), flag('connected', 2), flag('levelValid', 3), u8('level', 4),
        flag('chargingKnown', 5), flag('charging', 6), u8('chargeComplete', 7), u32('levelAgeMs', 8),
        flag('voltageValid', 16), u16('voltageMv', 17), u32('voltageAgeMs', 20),
        flag('secondPresent', 24), flag('secondValid', 25), u8('secondLevel', 26),
        flag('temperatureValid', 32), i16('temperature', 34)],
      zero: [19],
      zeroFrom: 36,
    },
    set: { fields: [one(), flag('adaptiveTrigger', 1)] },
  },
  10: {
    name: 'dead-zone profile', direction: 'both', texts: { malformed: '死区配置格式不符合预期' },
    get: { fields: [one(), ...profile('', 1), u32('generation', 6)], zeroFrom: 10 },
    set: { fields: [one(), ...profile('', 1), u32('generation', 6)] },
  },
  11: {
    name: 'dead-zone save state', direction: 'both', texts: { malformed: '死区保存状态格式不符合预期' },
    get: { fields: [one(), save(1), u8('token', 2), flag('savedValid', 3),
      ...profile('saved', 8).map((x) => ({ ...x, lazy: true })),
      ...profile('requested', 13).map((x) => ({ ...x, lazy: true }))], zeroFrom: 18 },
    set: { fields: [one(), u8('command', 1, { eq: 1 }), u8('token', 2), ...profile('', 3)] },
  },
  12: {
    name: 'stick calibration', direction: 'both', native: true,
    get: { fields: [one(), u8('phase', 1, { max: 6 }), flag('valid', 2), u8('token', 3), u8('center', 4, { max: 100 }),
      u8('left', 5, { max: 32 }), u8('right', 6, { max: 32 }), u8('error', 7, { max: 7 }), u32('session', 8),
      u32('generation', 12), u32('leftMask', 16), u32('rightMask', 20), u32('storageError', 36),
      u8('sectors', 44, { eq: 32 })], zeroFrom: 45 },
    set: { fields: [one(), u8('command', 1, { min: 1, max: 4 }), u8('token', 2), u32('session', 3)] },
  },
  13: {
    name: 'report rates and motor output', direction: 'get', native: true,
    texts: { malformed: '回报率数据格式无效', motor: '输出数据格式无效' },
    get: { fields: [one(), u8('flags', 1, { max: 3 }), u32('time', 4), u32('ble', 8), u32('usb', 12), u32('epoch', 24),
      u8('motorPresent', 32), u8('vibrating', 33), u16('left', 36), u16('right', 38), u16('leftPeak', 40),
      u16('rightPeak', 42), u16('leftFull', 44), u16('rightFull', 46), u16('windowMs', 60)], zero: [2, 3, 62] },
  },
  14: {
    name: 'BLE connection interval', direction: 'both', texts: { malformed: '蓝牙模式状态格式无效', preset: '预设蓝牙档位状态格式无效' },
    get: { fields: [one(), flag('supported', 1), flag('connected', 2), flag('selected', 3), u16('units', 4),
      u8('state', 6, { max: 3 }), u8('token', 7), u32('error', 8), i32('event', 12),
      u8('minimumCode', 16, { oneOf: [0, ...BLE_CODES] }), u8('targetUnits', 17, { oneOf: [0, ...BLE_CODES] }),
      flag('byte18', 18), u8('phy', 19, { max: 2 }), u8('presetCode', 52, { oneOf: [0, 1, ...BLE_CODES], text: 'preset' })] },
    set: { fields: [one(), flag('selected', 1), u8('token', 2), u8('target', 3, { oneOf: [0, 2, 3, 6] }),
      u8('phy', 4, { max: 2 })] },
  },
  15: {
    name: 'LED-slot presets', direction: 'both', texts: { malformed: '灯位预设格式无效，请更新控制台及固件' },
    get: {
      variantBy: u8('format', 0),
      variants: {
        2: { fields: [u8('format', 0), save(1), u8('request', 2), u8('slot', 3, { max: 3 }), flag('holds', 4),
          u8('active', 5, { oneOf: [0, 1, 2, 3, 255] }), u8('mask', 6, { max: 15 }), u8('mode', 7, { max: 3 }),
          u32('revision', 8), u8('page', 12), u8('pages', 13), u8('size', 14, { eq: 69 }),
          f('data', 16, 'bytes', { length: 47 })] },
        3: { fields: [u8('format', 0), save(1), u8('request', 2), u8('slot', 3, { max: 3 }), flag('holds', 4),
          u8('active', 5, { oneOf: [0, 1, 2, 3, 255] }), u8('mask', 6, { max: 15 }), u8('mode', 7, { max: 3 }),
          u32('revision', 8), u8('page', 12), u8('pages', 13), u16('size', 14, { oneOf: [991, 996, 998] }),
          f('data', 16, 'bytes', { length: 47 })] },
      },
    },
    set: { fields: [u8('format', 0, { min: 2, max: 3 }), u8('operation', 1, { max: 2 }), u8('slot', 2, { max: 3 }),
      u8('request', 3), flag('holds', 4), u8('mode', 5, { max: 3 }), u8('page', 6), u32('revision', 8),
      f('data', 16, 'bytes', { length: 47 })] },
  },
  16: {
    name: 'USB output mode', direction: 'both', texts: { malformed: '模式状态格式无效' },
    get: { fields: [one(), u8('mode', 1, { max: 3 }), u8('pending', 2, { oneOf: [0, 1, 2, 3, 255] }),
      u8('byte3', 3, { eq: 15 }), u8('token', 5), i32('error', 6)], zeroFrom: 10 },
    set: { fields: [one(), u8('target', 1, { max: 3 }), u8('token', 2)] },
  },
  17: {
    name: 'ordinary-vibration algorithm switch', direction: 'both', texts: { malformed: '普通震动算法状态格式无效' },
    get: { fields: [one(), u8('mode', 1, { max: 3 }), flag('available', 2), flag('value', 3), save(4), u8('token', 5),
      u8('highestProfile', 6, { max: HIGHEST_PROFILE }), u8('enabledMask', 7, { max: 7 }), u32('error', 8)], zeroFrom: 12 },
    set: { fields: [one(), u8('mode', 1, { max: 3 }), flag('value', 2), u8('token', 3)] },
  },
  18: {
    name: 'algorithm profile', direction: 'both', texts: { malformed: '普通震动算法状态格式无效' },
    get: { fields: [one(), u8('mode', 1, { max: 3 }), flag('available', 2), u8('value', 3), save(4), u8('token', 5),
      u8('highestProfile', 6, { max: HIGHEST_PROFILE }), u8('enabledMask', 7, { max: 7 }), u32('error', 8),
      u8('profile2Mask', 12, { bits: 0x02 }), u8('profile3Mask', 13, { max: 7 }),
      u8('profile4Mask', 14, { bits: 0x02 }), u8('profile5Mask', 15, { max: 7 })], zeroFrom: 16 },
    set: { fields: [one(), u8('mode', 1, { max: 3 }), u8('value', 2, { max: HIGHEST_PROFILE }), u8('token', 3)] },
  },
  19: {
    name: 'Xbox face-button layout', direction: 'both', texts: { malformed: 'Xbox 布局状态格式无效' },
    get: { fields: [one(), u8('mode', 1, { max: 3 }), flag('value', 2), save(3), u8('token', 4), flag('requested', 5)],
      zeroFrom: 10 },
    set: { fields: [one(), flag('value', 1), u8('token', 2)] },
  },
  20: {
    name: 'custom algorithm parameters 0-20', direction: 'both', texts: { malformed: '自定义参数状态格式无效' },
    get: { fields: [one(), u8('mode', 1, { max: 3 }), u8('state', 2, { max: 3 }), u8('token', 3), u8('command', 4, { max: 3 }),
      flag('savedValid', 5), flag('dirty', 6), u8('count', 7, { eq: 21 }), u32('generation', 8),
      ...params('current', 16, 0, 21), ...params('saved', 37, 0, 21), flag('bypass', 58)], zeroFrom: 59 },
    set: { fields: [one(), u8('command', 1, { max: 3 }), u8('token', 2), u32('generation', 3),
      ...params('value', 7, 0, 21), flag('bypass', 28)] },
  },
  21: {
    name: 'custom algorithm parameters 21-27', direction: 'both', texts: { malformed: '自定义参数状态格式无效' },
    get: { fields: [one(), u8('mode', 1, { max: 3 }), u8('state', 2, { max: 3 }), u8('token', 3), u8('command', 4, { max: 3 }),
      flag('savedValid', 5), flag('dirty', 6), u8('count', 7, { eq: 7 }), u32('generation', 8),
      ...params('current', 16, 21, 7), ...params('saved', 23, 21, 7), flag('bypass', 30)], zeroFrom: 31 },
    set: { fields: [one(), u8('command', 1, { max: 3 }), u8('token', 2), u32('generation', 3), ...params('value', 7, 21, 7)] },
  },
  22: {
    name: 'firmware diagnostic counters', direction: 'get', native: true, short63: true,
    // Only the format byte is checked; counters are taken as they are.
    get: { fields: [one(0, 'format'), u8('usbModeCode', 1), u8('controllerConnected', 2), u8('schema', 3),
      u8('usbFlags', 4), u8('bleFlags', 5), u8('flags', 6), u32('uptimeMs', 8), u32('lastReportAgeMs', 12),
      u16('suspendCount', 16), u16('resumeCount', 18), u16('mountCount', 20), u16('umountCount', 22),
      u16('busResetCount', 24), u16('usbRecoveryCount', 26), u16('hidEndpointKickCount', 28),
      u16('advCount', 30), u16('reqCount', 32), u16('acceptedCount', 34), u16('rejectedCount', 36),
      u16('sleepReattachCount', 38), u16('pauseReattachCount', 40), u16('hostInitCount', 42),
      u16('scanStartCount', 44), u16('scanCompleteCount', 46), u16('connectSuccessCount', 48),
      u16('connectFailureCount', 50), u16('disconnectCount', 52), u16('staleRecoveryCount', 54),
      i16('lastScanStartRc', 56), i16('lastConnectStatus', 58), i16('lastDisconnectReason', 60),
      u8('mountReportCompletedCapped', 62)] },
  },
  23: {
    name: 'reference tuning', direction: 'both', texts: { malformed: '默认震动参数状态格式无效', schema: '需更新支持持续纹理的固件' },
    get: { fields: [u8('schema', 0, { eq: 3 }), u8('mode', 1, { max: 3 }), u8('state', 2, { max: 3 }), u8('token', 3),
      u8('command', 4, { max: 2 }), flag('savedValid', 5), flag('dirty', 6), u8('profile', 7, { eq: 5 }),
      u32('generation', 8), u32('error', 12), f('current', 16, 'u8', { count: 3, max: 200 }),
      f('saved', 19, 'u8', { count: 3, max: 200 }), u8('period', 22, { min: 60, max: 210, step: 10 }),
      u8('depth', 23, { max: 100, step: 10 }), u8('savedPeriod', 24, { min: 60, max: 210, step: 10 }),
      u8('savedDepth', 25, { max: 100, step: 10 })], zeroFrom: 26 },
    set: { fields: [u8('schema', 0, { eq: 3 }), u8('command', 1, { max: 2 }), u8('token', 2), u32('generation', 3),
      f('values', 7, 'u8', { count: 3, max: 200 }), u8('period', 10, { min: 60, max: 210, step: 10 }),
      u8('depth', 11, { max: 100, step: 10 })] },
  },
  25: {
    name: 'full configuration block', direction: 'both', native: true, texts: { malformed: '需升级支持完整预设的固件' },
    get: {
      variantBy: u8('format', 0),
      variants: {
        1: { fields: [u8('format', 0), u8('state', 1, { max: 3 }), u8('mode', 2, { max: 3 }), u8('owner', 3),
          u8('page', 4), u8('pages', 5), u8('size', 6), u32('revision', 8), i32('error', 12),
          f('data', 16, 'bytes', { length: 47 })] },
        2: { fields: [u8('format', 0), u8('state', 1, { max: 3 }), u8('mode', 2, { max: 3 }), u8('owner', 3),
          u8('page', 4), u8('pages', 5), u16('size', 6), u32('revision', 8), i32('error', 12),
          f('data', 16, 'bytes', { length: 47 })] },
      },
    },
    set: { fields: [u8('format', 0, { min: 1, max: 2 }), u8('operation', 1, { max: 3 }), u8('mode', 2, { max: 3 }),
      u8('request', 3), u8('page', 4), u32('revision', 8), f('data', 16, 'bytes', { length: 47 })] },
  },
  26: {
    name: 'gyro calibration', direction: 'both',
    get: { fields: [u8('schema', 0, { eq: 2 }), u8('phase', 1, { max: 4 }), flag('valid', 2), u8('token', 3),
      u8('progress', 4, { max: 100 }), u8('error', 5, { max: 4 }), u32('session', 8), i16('biasX', 12),
      i16('biasY', 14), i16('biasZ', 16)], zero: [6, 7], zeroFrom: 22 },
    set: { fields: [one(), u8('command', 1, { min: 1, max: 2 }), u8('token', 2), u32('session', 3)] },
  },
  27: {
    name: 'turbo and macro status', direction: 'both', texts: { malformed: '连发/宏状态无效', capacity: '固件宏容量不匹配，请更新控制台' },
    get: { fields: [one(), u8('state', 1, { max: 5 }), u8('token', 2), u8('error', 3), u32('generation', 4),
      u32('session', 8), u32('crc', 12), u32('savedCrc', 16), u16('capacity', 20, { eq: 920 }),
      u8('runningMask', 22), flag('saved', 23), flag('saving', 24), u32('toggleMask', 27)], zeroFrom: 31 },
    set: { fields: [one(), u8('command', 1, { min: 1, max: 5 }), u8('token', 2), u32('generation', 3),
      u32('session', 7), u32('crc', 11)] },
  },
  28: {
    name: 'turbo and macro block pages', direction: 'both',
    get: { fields: [one(), u8('direction', 1, { eq: 2 }), u8('token', 2), u32('generation', 3), u32('session', 7),
      u16('offset', 11, { max: 919 }), u8('pageLength', 13, { max: 49 }), f('data', 14, 'bytes', { length: 49 })] },
    set: { fields: [one(), u8('direction', 1, { min: 1, max: 2 }), u8('token', 2), u32('generation', 3),
      u32('session', 7), u16('offset', 11, { max: 919 }), u8('pageLength', 13, { max: 49 }),
      f('data', 14, 'bytes', { length: 49 })] },
  },
  29: {
    name: 'automatic stand-by', direction: 'both',
    get: { fields: [one(), flag('enabled', 1), flag('sleeping', 2), save(3), u8('token', 4), u8('link', 5, { max: 3 }),
      flag('lights', 6), u32('generation', 8), i32('error', 12), u16('minutes', 20, { min: 1, max: 120 })],
      zero: [7], zeroFrom: 22 },
    set: { fields: [one(), flag('enabled', 1), u8('token', 2), u32('generation', 3),
      u16('minutes', 7, { min: 1, max: 120 }), flag('lights', 9)] },
  },
  30: {
    name: 'host wake and board LED', direction: 'both',
    get: { fields: [one(), flag('enabled', 1), save(2), u8('token', 3), u32('generation', 4), i32('error', 8),
      flag('ledPresent', 12), flag('ledEnabled', 13), u8('ledSave', 14, { max: 3 }), u8('ledToken', 15),
      u32('ledGeneration', 16), i32('ledError', 20)], zeroFrom: 24 },
    set: { fields: [u8('kind', 0, { min: 1, max: 2 }), flag('enabled', 1), u8('token', 2), u32('generation', 3)] },
  },
  31: {
    name: 'virtual trigger', direction: 'both',
    get: {
      variantBy: u8('schema', 0),
      variants: Object.fromEntries([1, 2].map((schema) => [schema, {
        fields: [u8('schema', 0), u8('mask', 1, { max: 3 }),
          u8('leftRamp', 2, schema === 1 ? { max: 100, step: 5 } : { max: 100 }),
          u8('rightRamp', 3, schema === 1 ? { max: 100, step: 5 } : { max: 100 }),
          u8('token', 4), u32('generation', 5),
          u8('leftValue', 9), flag('leftDown', 10), u8('leftLastPeak', 11), u16('leftLastMs', 12), u32('leftCount', 14),
          u8('rightValue', 19), flag('rightDown', 20), u8('rightLastPeak', 21), u16('rightLastMs', 22),
          u32('rightCount', 24), u8('features', 29, { max: 7 })],
        zeroFrom: 30,
      }])),
    },
    set: {
      variantBy: u8('schema', 0),
      variants: Object.fromEntries([1, 2].map((schema) => [schema, {
        fields: [u8('schema', 0), u8('mask', 1, { max: 3 }),
          u8('leftRamp', 2, schema === 1 ? { max: 100, step: 5 } : { max: 100 }),
          u8('rightRamp', 3, schema === 1 ? { max: 100, step: 5 } : { max: 100 }),
          u8('token', 4), u32('generation', 5)],
      }])),
    },
  },
  32: {
    name: 'texture switch', direction: 'both',
    get: { fields: [one(), flag('enabled', 1), u8('token', 2), u32('generation', 3)], zeroFrom: 7 },
    set: { fields: [one(), flag('enabled', 1), u8('token', 2), u32('generation', 3)] },
  },
  33: {
    name: 'HD reserve ratio', direction: 'both',
    get: { fields: [one(), u8('percent', 1, { max: 100 }), u8('token', 2), u32('generation', 3)], zeroFrom: 7 },
    set: { fields: [one(), u8('percent', 1, { max: 100 }), u8('token', 2), u32('generation', 3)] },
  },
  34: {
    name: 'receiver hotkey switches', direction: 'both', short63: true,
    texts: { malformed: '快捷键设置格式无效', length: '快捷键报告长度或编号无效' },
    get: { fields: [one(), save(1), u8('token', 2), u32('generation', 4), i32('error', 8), u16('mask', 12),
      u16('supported', 14)], zero: [3], zeroFrom: 16 },
    set: { fields: [one(), u16('mask', 1), u8('token', 3), u32('generation', 4)] },
  },
  37: {
    name: 'HD audio conversion options', direction: 'both',
    get: {
      variantBy: u8('schema', 0),
      variants: {
        1: { fields: [u8('schema', 0), flag('enabled', 1), u8('token', 2), u32('generation', 3), flag('optimized', 7),
          flag('compensated', 8), flag('layered', 9)], zeroFrom: 10 },
        2: { fields: [u8('schema', 0), flag('enabled', 1), u8('token', 2), u32('generation', 3), flag('optimized', 7),
          flag('compensated', 8), flag('layered', 9), flag('antialias', 10)], zeroFrom: 11 },
      },
    },
    set: {
      variantBy: u8('schema', 0),
      variants: {
        1: { fields: [u8('schema', 0), flag('enabled', 1), u8('token', 2), u32('generation', 3), flag('optimized', 7),
          flag('compensated', 8), flag('layered', 9)] },
        2: { fields: [u8('schema', 0), flag('enabled', 1), u8('token', 2), u32('generation', 3), flag('optimized', 7),
          flag('compensated', 8), flag('layered', 9), flag('antialias', 10)] },
      },
    },
  },
  41: {
    name: 'game audio vibration overlay', direction: 'both', native: true,
    texts: { malformed: '叠加普通震动需要更新配套固件' },
    // Support read: report byte 21 (payload 20) is 1 on firmware with the overlay.
    get: { fields: [u8('supported', 20, { eq: 1 })] },
    set: { fields: [u8('command', 0, { eq: 4 }), flag('overlay', 1)] },
  },
  42: {
    name: 'firmware update transfer and receiver address', direction: 'both', native: true, short63: true,
    texts: { malformed: '接收器不支持 USB 双槽升级 v1' },
    get: { fields: [one(0, 'format'), u8('state', 1), u8('pending', 2), u8('trial', 3), u32('session', 4),
      u32('total', 8), u32('offset', 12), u32('error', 16), u32('capacity', 20), u32('flash', 24), u8('layout', 28),
      u8('slot', 29), u8('target', 30), f('version', 31, 'utf8z', { length: 23 }),
      u8('addressMarker0', 54), u8('addressMarker1', 55), u8('addressCheck', 56), f('address', 57, 'bytes', { length: 6 })] },
    set: { fields: [one(0, 'format'), u8('command', 1, { oneOf: [1, 2, 3, 4, 5, 6, 32, 33, 34, 35] }), u32('session', 2),
      u32('offset', 6), u8('dataLength', 10, { max: 52 }), f('data', 11, 'bytes', { length: 52 })] },
  },
  44: {
    name: 'controller pairing and host switching', direction: 'both', short63: true,
    texts: { malformed: '双主机绑定状态格式无效', length: '双主机绑定报告长度或编号无效',
      schema: '固件版本较旧，请先在「设置 → 接收器更新」更新接收器固件' },
    get: { fields: [u8('schema', 0, { eq: 2 }), u8('flags', 1, { bits: 0x7f }), u8('result', 3, { max: 14 }),
      u8('cmdState', 4, { max: 4 }), u8('lastAction', 5, { max: 6 }), u8('lastToken', 6), u32('generation', 8),
      i32('error', 12)], zero: [2, 7], zeroFrom: 16 },
    set: { fields: [u8('schema', 0, { eq: 2 }), u8('action', 1, { min: 1, max: 6 }), u8('token', 2), u8('confirm', 3),
      u32('generation', 4)] },
  },
  45: {
    name: 'idle hide', direction: 'both',
    get: { fields: [one(), flag('enabled', 1), save(2), u8('token', 3), u32('generation', 4), i32('error', 8),
      flag('hidden', 12)], zeroFrom: 13 },
    set: { fields: [one(), flag('enabled', 1), u8('token', 2), u32('generation', 3)] },
  },
  46: {
    name: 'display-switch events', direction: 'get', native: true,
    texts: { length: '显示器切换事件报告长度或编号无效', malformed: '显示器切换事件格式无效',
      reserved: '显示器切换事件保留字节非零', sequence: '显示器切换事件序列号与动作不一致' },
    get: { fields: [one(), u8('action', 1, { max: 3 }), u8('reason', 2, { max: 3 }), u32('sequence', 4),
      u32('t1', 8), u32('t2', 12)], zero: [3], zeroFrom: 16 },
  },
});

// Reports the native side reads or writes itself; their layouts reach native code through the header.
export const NATIVE_REPORTS = Object.freeze(
  Object.entries(REPORTS).filter(([, r]) => r.native).map(([n]) => Number(n)));

// A receiver with only the short live reports (gains, mapping, dead zones, trigger and their save
// states) for the custom-preset tests; `fail` hooks make one write misbehave. It starts from a fresh
// receiver's full-block values.
import { DEFAULTS } from '../../support/receiver-defaults.mjs';
import { fieldView, frame } from './support/report-layout.mjs';

const DZ = ['Flags', 'LeftInner', 'LeftOuter', 'RightInner', 'RightOuter'];
const named = (prefix, values) => Object.fromEntries(DZ.map((n, i) => [`${prefix}${n}`, values[i]]));
const reply = (id, values, variant) => new DataView(frame(id, values, { variant }).buffer);
const block = DEFAULTS.fullBlock;

export function shortReceiver({ gains = block.gainsLow, mapping = block.mapping,
  deadzone = [block.deadzoneFlags, block.leftInner, block.leftOuter, block.rightInner, block.rightOuter], trigger = false,
  fail = {} } = {}) {
  const r = { gains: [...gains], mapping: [...mapping], deadzone: [...deadzone], trigger, mapGen: 7, dzGen: 3, sent: [],
    saves: {}, fail };
  const save = (id, state, token, saved, requested) => ({ id, state, token, saved, requested });
  r.device = {
    opened: true,
    async receiveFeatureReport(id) {
      if (id === 5) {
        const [total, ordinary, hd, trig] = r.gains;
        return reply(5, { format: 2, total, ordinary, hd, trigger: trig }, 2);
      }
      if (id === 7) return reply(7, { schema: 1, sources: r.mapping.length, generation: r.mapGen, targets: r.mapping });
      if (id === 10) return reply(10, { schema: 1, ...named('', r.deadzone), generation: r.dzGen });
      if (id === 9) return reply(9, { schema: 1, adaptiveTrigger: r.trigger ? 1 : 0, connected: 1, levelValid: 1, level: 5 });
      const s = r.saves[id];
      const status = { schema: 1, save: s?.state, token: s?.token, savedValid: 1 };
      if (id === 6) {
        const [a, b, c, d] = s.saved;
        const [e, f, g, h] = s.requested;
        return reply(6, { format: 2, save: s.state, requestedTotal: e, savedValid: 1, savedTotal: a, token: s.token,
          savedOrdinary: b, savedHdLow: c & 0xff, savedTriggerLow: d & 0xff, requestedOrdinary: f, requestedHdLow: g & 0xff,
          requestedTriggerLow: h & 0xff, savedHdHigh: c >> 8, savedTriggerHigh: d >> 8, requestedHdHigh: g >> 8,
          requestedTriggerHigh: h >> 8 }, 2);
      }
      if (id === 8) return reply(8, { ...status, saved: s.saved, requested: s.requested });
      if (id === 11) return reply(11, { ...status, ...named('saved', s.saved), ...named('requested', s.requested) });
      throw new Error(`report ${id} unsupported`);
    },
    async sendFeatureReport(id, data) {
      const p = Array.from(data);
      r.sent.push({ id, p });
      if (![5, 6, 7, 8, 9, 10, 11].includes(id)) return;
      const v = fieldView(Uint8Array.from(data), id, { direction: 'set', framed: false, variant: id === 5 || id === 6 ? 2 : undefined });
      if (id === 5) r.gains = ['total', 'ordinary', 'hd', 'trigger'].map((n) => v.get(n));
      if (id === 7) {
        if (r.fail.mapping && r.fail.mapping-- > 0) return;
        r.mapping = v.get('targets'); r.mapGen += 1;
      }
      if (id === 10) { r.deadzone = DZ.map((n) => v.get(n)); r.dzGen += 1; }
      if (id === 9) r.trigger = v.get('adaptiveTrigger') === 1;
      if (id === 6) {
        const g = [v.get('total'), v.get('ordinary'), v.get('hdLow') | (v.get('hdHigh') << 8),
          v.get('triggerLow') | (v.get('triggerHigh') << 8)];
        r.saves[6] = save(6, r.fail.save6 ?? 2, v.get('token'), g, g);
      }
      if (id === 8) r.saves[8] = save(8, 2, v.get('token'), v.get('targets'), v.get('targets'));
      if (id === 11) {
        const values = DZ.map((n) => v.get(n));
        r.saves[11] = save(11, 2, v.get('token'), values, values);
      }
    },
  };
  return r;
}

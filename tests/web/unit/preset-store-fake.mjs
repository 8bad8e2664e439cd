// A receiver with only the short live reports (gains, mapping, dead zones, trigger and their save
// states) for the custom-preset tests; `fail` hooks make one write misbehave.
const frame = (id, bytes) => { const out = new Uint8Array(64); out[0] = id; out.set(bytes, 1); return new DataView(out.buffer); };
const u32 = (v) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff];

export function shortReceiver({ gains = [100, 100, 100, 100], mapping = Array.from({ length: 21 }, (_, i) => i),
  deadzone = [0, 5, 95, 5, 95], trigger = false, fail = {} } = {}) {
  const r = { gains: [...gains], mapping: [...mapping], deadzone: [...deadzone], trigger, mapGen: 7, dzGen: 3, sent: [],
    saves: {}, fail };
  const save = (id, state, token, saved, requested) => ({ id, state, token, saved, requested });
  r.device = {
    opened: true,
    async receiveFeatureReport(id) {
      if (id === 5) return frame(5, [2, ...r.gains.flatMap((g) => [g & 0xff, g >> 8])]);
      if (id === 7) return frame(7, [1, 21, ...u32(r.mapGen), ...r.mapping]);
      if (id === 10) return frame(10, [1, ...r.deadzone, ...u32(r.dzGen)]);
      if (id === 9) return frame(9, [1, r.trigger ? 1 : 0, 1, 1, 5]);
      const s = r.saves[id];
      if (id === 6) {
        const [a, b, c, d] = s.saved;
        const [e, f, g, h] = s.requested;
        return frame(6, [2, s.state, e, 1, a, s.token, 0, 0, 0, 0, b, c & 0xff, d & 0xff, f, g & 0xff, h & 0xff, c >> 8, d >> 8, g >> 8, h >> 8]);
      }
      if (id === 8) return frame(8, [1, s.state, s.token, 1, 0, 0, 0, 0, ...s.saved, ...s.requested]);
      if (id === 11) return frame(11, [1, s.state, s.token, 1, 0, 0, 0, 0, ...s.saved, ...s.requested]);
      throw new Error(`report ${id} unsupported`);
    },
    async sendFeatureReport(id, data) {
      const p = Array.from(data);
      r.sent.push({ id, p });
      if (id === 5) r.gains = [0, 1, 2, 3].map((i) => p[1 + 2 * i] | (p[2 + 2 * i] << 8));
      if (id === 7) {
        if (r.fail.mapping && r.fail.mapping-- > 0) return;
        r.mapping = p.slice(6, 27); r.mapGen += 1;
      }
      if (id === 10) { r.deadzone = p.slice(1, 6); r.dzGen += 1; }
      if (id === 9) r.trigger = p[1] === 1;
      if (id === 6) {
        const g = [p[2], p[4], p[5] | (p[7] << 8), p[6] | (p[8] << 8)];
        r.saves[6] = save(6, r.fail.save6 ?? 2, p[3], g, g);
      }
      if (id === 8) r.saves[8] = save(8, 2, p[2], p.slice(3, 24), p.slice(3, 24));
      if (id === 11) r.saves[11] = save(11, 2, p[2], p.slice(3, 8), p.slice(3, 8));
    },
  };
  return r;
}

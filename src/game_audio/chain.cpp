/*
 * Turns captured stereo frames into a haptic signal and carries them from the capture rate to the
 * render rate. Each frame passes gain, high-pass and low-pass, then either a level gate (wave
 * mode) or a ducked bed with synthesised bursts (impact mode), and last a soft limiter. Impact
 * mode updates its envelopes on every frame but decides about onsets at a lower rate, leaving the
 * decision in ImpactBlock for the frames that follow. A chain must come from build_haptic_filters,
 * since a default one has zero coefficients.
 */
#include "game_audio/chain.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define TOVREN_HAVE_MXCSR 1
#endif

namespace game_audio {
namespace {

float sq(float x) { return x * x; }

// Frames since an onset, in milliseconds, in float so a long quiet stretch never wraps.
float frames_ms(std::uint32_t frames, std::uint32_t fs) {
    return static_cast<float>(frames) * 1000.0f / static_cast<float>(fs);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    // Staying at the maximum matters for since_onset: wrapping to 0 would look like a fresh hit
    // and duck the bed.
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

float sign_of(float x) { return std::signbit(x) ? -1.0f : 1.0f; }

float input_sample(float x, float gain) {
    // A single NaN or infinity would stay in the recursive filter state and spoil every later
    // frame.
    if (!std::isfinite(x)) return 0.0f;
    return std::clamp(x, -1.0f, 1.0f) * gain;
}

float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

void build_impact(ImpactBlock& b, std::uint32_t fs) {
    b = ImpactBlock{};
    design_biquad(b.low_a, fs, kImpactLowHz, kImpactLowQA, BiquadKind::LowPass);
    design_biquad(b.low_b, fs, kImpactLowHz, kImpactLowQB, BiquadKind::LowPass);
    for (std::size_t k = 0; k < b.band.size(); ++k) design_biquad(b.band[k], fs, kBandHz[k], kBandQ, BiquadKind::BandPass);
    b.fs = fs;
    // At 48000 Hz this gives 96, so analyse runs 500 times a second. Rates below 1000 Hz use 1; a
    // countdown of 0 would wrap at its first decrement.
    const std::uint32_t d = fs / kAnalysisRate;
    b.decimation = d < 2 ? 1 : d;
    b.countdown = b.decimation;
    const float rate = static_cast<float>(fs);
    const float analysis_rate = rate / static_cast<float>(b.decimation);
    b.c5 = smoothing(5.0f, rate);
    b.c2_5 = smoothing(2.5f, rate);
    b.c8_analysis = smoothing(8.0f, analysis_rate);
    b.c4 = smoothing(4.0f, rate);
    // Multiplying by this on each frame shrinks a burst by a factor of e every 5 ms.
    b.decay = 1.0f - b.c5;
    b.floor_rise = smoothing(110.0f, analysis_rate);
    b.floor_fall = smoothing(48.0f, analysis_rate);
}

// Runs once per decimation period on envelopes that impact_frame keeps current. It may start a
// burst and sets the bed's target gain. held is the hold count from before this frame's decrement.
void analyse(ImpactBlock& b, const Params& p, Frame h, std::uint32_t held) {
    const float s = p.suppression;
    std::array<float, 7> mag{};
    for (std::size_t k = 0; k < mag.size(); ++k) mag[k] = std::sqrt(b.band_power[k]);
    const float low_mag = std::sqrt(b.low_env);
    b.slow_low += (low_mag - b.slow_low) * b.c8_analysis;

    // The tiny offsets keep the divisions by e and the logarithm finite in silence.
    float e = 1e-12f, log_sum = 0.0f;
    for (float bp : b.band_power) {
        e += bp;
        log_sum += std::log(bp + 1e-12f);
    }
    // Geometric mean over arithmetic mean of the band powers: 1 when all seven are equal, near 0
    // when one dominates.
    const float flat = std::min(1.0f, std::exp(log_sum / 7.0f) / (e / 7.0f));
    const float m = b.band_power[2] + b.band_power[3] + b.band_power[4] + b.band_power[5];

    float flux = 0.0f;
    // Only rises since the previous analysis count, so a decaying sound adds no flux.
    for (std::size_t k = 0; k < mag.size(); ++k) flux += std::max(0.0f, mag[k] - b.prev_band_mag[k]) * kFluxWeights[k];
    b.prev_band_mag = mag;

    const float low_rms = std::sqrt(0.5f * (b.low_power[0] + b.low_power[1]));
    // Stays at 1 when suppression is 0. Otherwise it drops as the low band's share of the energy
    // falls towards 0.12, and less so for a peaky spectrum dominated by the middle bands.
    const float keep = 1.0f - s * (1.0f - smoothstep((std::min(b.low_env / e, 1.0f) - 0.12f) / 0.4f) *
                                              (1.0f - 0.8f * (1.0f - flat) * smoothstep((m / e - 0.22f) / 0.52f)));
    // The level must clear a multiple of the tracked floor; with suppression 0.5 that is 1.6
    // times. The floor is updated only afterwards, so a hit is not measured against a floor it has
    // already raised.
    const float excess = std::max(0.0f, low_rms - (0.9f * s + 1.15f) * b.low_floor);
    const float raw = (0.25f * flat + 0.45f) * flux + excess;
    b.low_floor += (low_rms - b.low_floor) * (low_rms > b.low_floor ? b.floor_rise : b.floor_fall);
    const float presence = smoothstep((low_mag - 0.003f) / 0.012f) * keep * keep;
    const float onset = sq(1.0f - s * (1.0f - smoothstep((low_rms * low_rms / e - 0.23f) / 0.39f))) * raw;

    const bool recent_strong = b.hit_strength >= 0.5f && frames_ms(b.since_onset, b.fs) < 96.0f;
    // A weaker onset within 96 ms of a strong hit, while the low end still rings above 36% of its
    // peak, is taken as that hit's tail and starts no burst.
    const bool echo = recent_strong && b.slow_low > 0.36f * b.slow_low_peak && onset < 0.85f * b.last_onset_strength;
    if (held < 2 && flux > std::max(0.075f * low_rms, 0.004f) && excess > 0.006f && onset > 0.013f && !echo &&
        p.impact > 0.0f) {
        // An onset between 0.013 and 0.045 still starts a burst, but with strength 0, so it
        // neither ducks the bed nor arms the echo test; full strength comes at 0.245.
        b.hit_strength = smoothstep((onset - 0.045f) / 0.2f);
        const float a = (1.0f + 0.6f * b.hit_strength) * std::sqrt(3.0f * onset) * p.impact;
        const float pmax = std::max({b.low_power[0], b.low_power[1], 1e-12f});
        // The louder channel gets the full amplitude and the other follows its level: powers of
        // 0.04 and 0.01 give a and a/2. The sign comes from the current low-passed sample.
        for (std::size_t ch = 0; ch < 2; ++ch) b.burst_amp[ch] = sign_of(h[ch]) * std::sqrt(b.low_power[ch] / pmax) * a;
        b.harmonic = p.detail * (b.band_power[4] + b.band_power[5] + b.band_power[6]) / e;
        // Blocks new onsets for about 32 ms, 1536 frames at 48000 Hz. The product is formed in 64
        // bits because a large rate would overflow 32.
        const std::uint64_t hold = static_cast<std::uint64_t>(b.fs) * 32u / 1000u;
        b.hold = static_cast<std::uint32_t>(std::min<std::uint64_t>(hold, std::numeric_limits<std::uint32_t>::max()));
        b.since_onset = 0;
        b.last_onset_strength = onset;
        // Restarts the peak at this hit, so the ducking below is released by the decay of this hit
        // and not of an older, louder one.
        b.slow_low_peak = b.slow_low;
        b.phase = 0.0f;
    }
    b.slow_low_peak = std::fmax(b.slow_low_peak, b.slow_low);

    const float ms = frames_ms(b.since_onset, b.fs);
    // Reaches 1 once the slow low level has dropped 23% below its peak.
    const float s1 = smoothstep((1.0f - b.slow_low / std::max(b.slow_low_peak, 1e-6f)) / 0.23f);
    // The fades run from 46 to 111 ms, from 10 to 26 ms and from 160 to 250 ms after the onset.
    // With strength 1, impact at least 0.75 and s1 at 0, the bed at 30 ms is cut to 1 - 0.93 *
    // 0.68, about 0.37; from 250 ms on it is no longer ducked.
    const float s2 = smoothstep((ms - 46.0f) / 65.0f);
    const float s3 = smoothstep((ms - 10.0f) * 0.0625f);
    const float s4 = smoothstep((ms - 160.0f) / 90.0f);
    const float duck = 1.0f - 0.93f * b.hit_strength * std::min(p.impact / 0.75f, 1.0f) *
                                  std::max(s1, 0.68f * (1.0f - s2)) * (1.0f - s4) * s3;
    b.bed_target = presence * duck;
}

// bin is the high-passed signal and feeds the detectors; c is also low-passed and is what gets
// played as the bed. The cutoff setting therefore does not affect detection.
Frame impact_frame(HapticFilters& st, Frame bin, Frame c) {
    ImpactBlock& b = st.impact;
    for (std::size_t k = 0; k < b.band.size(); ++k) {
        const Frame y = biquad_step_stereo(b.band[k], bin);
        b.band_power[k] += (0.5f * (sq(y[0]) + sq(y[1])) - b.band_power[k]) * b.c5;
    }
    const Frame h = biquad_step_stereo(b.low_a, bin);
    for (std::size_t ch = 0; ch < 2; ++ch) b.low_power[ch] += (sq(h[ch]) - b.low_power[ch]) * b.c2_5;
    // Second section in series with low_a, together a fourth-order Butterworth low-pass. low_power
    // is taken after the first section, low_env after both.
    const Frame t = biquad_step_stereo(b.low_b, h);
    b.low_env += (0.5f * (sq(t[0]) + sq(t[1])) - b.low_env) * b.c5;
    const std::uint32_t held = b.hold;
    b.hold = b.hold > 0 ? b.hold - 1 : 0;
    if (--b.countdown == 0) {
        analyse(b, st.params, h, held);
        b.countdown = b.decimation;
    }

    // The target changes only when analyse runs; gliding to it over about 4 ms avoids steps in the
    // output.
    b.bed_gain += (b.bed_target - b.bed_gain) * b.c4;
    b.since_onset = saturating_add(b.since_onset, 1);
    if (b.burst_amp[0] == 0.0f && b.burst_amp[1] == 0.0f) return {c[0] * b.bed_gain, c[1] * b.bed_gain};
    const float wave = std::sin(b.phase) + b.harmonic * std::sin(2.0f * b.phase);
    // Wrapping keeps the phase small enough for float precision, and losing a full turn leaves
    // both the sine and its second harmonic continuous.
    b.phase = std::fmod(b.phase + kPulseStep / static_cast<float>(b.fs), kTwoPi);
    const float ms = frames_ms(b.since_onset, b.fs);
    // Attack time is 1 ms for strength 0 and 0.7 ms for strength 1.
    const float ramp = std::min(1.0f, ms / (1.0f - 0.3f * b.hit_strength));
    if (ms > 6.0f) {
        for (float& amp : b.burst_amp) {
            amp *= b.decay;
            // An exponential decay would take very long to reach exactly zero, which the early
            // return above needs.
            if (std::fabs(amp) < 1e-6f) amp = 0.0f;
        }
    }
    return {c[0] * b.bed_gain + b.burst_amp[0] * wave * ramp, c[1] * b.bed_gain + b.burst_amp[1] * wave * ramp};
}

Frame wave_frame(HapticFilters& st, Frame c) {
    WaveBlock& w = st.wave;
    w.power += (0.5f * (sq(c[0]) + sq(c[1])) - w.power) * w.c4;
    const float r = std::sqrt(w.power);
    // The learned floor counts for at most 0.012, so a long loud passage cannot shut itself out.
    // With suppression 1 and that floor, the gate opens from 0.014 and is fully open at 0.023.
    const float gate = smoothstep((r - 0.002f - std::min(w.floor, 0.012f) * st.params.suppression) / 0.009f);
    // Rises slowly (340 ms) and falls fast (45 ms), so the floor follows the quiet stretches more
    // than the peaks.
    w.floor += (r - w.floor) * (r > w.floor ? w.c340 : w.c45);
    return {c[0] * gate, c[1] * gate};
}

}  // namespace

float smoothing(float t_ms, float rate) { return 1.0f - std::exp(-1000.0f / (t_ms * rate)); }

float smoothstep(float x) {
    x = std::clamp(x, 0.0f, 1.0f);
    return x * x * (3.0f - 2.0f * x);
}

void design_biquad(Biquad& s, std::uint32_t fs, float frequency, float q, BiquadKind kind) {
    // frequency must lie below fs / 2; just above it the sine and alpha turn negative and the
    // section becomes unstable.
    const float w0 = frequency * kTwoPi / static_cast<float>(fs);
    const float sn = std::sin(w0), cs = std::cos(w0);
    const float alpha = sn / (q + q);
    float b0 = 0, b1 = 0, b2 = 0;
    switch (kind) {
        case BiquadKind::LowPass:
            b0 = (1.0f - cs) * 0.5f;
            b1 = 1.0f - cs;
            b2 = b0;
            break;
        case BiquadKind::HighPass:
            b0 = 0.5f * (1.0f + cs);
            b1 = -(1.0f + cs);
            b2 = b0;
            break;
        case BiquadKind::BandPass:
            b0 = alpha;
            b1 = 0.0f;
            b2 = -alpha;
            break;
    }
    const float a0 = 1.0f + alpha;
    s.b0 = b0 / a0;
    s.b1 = b1 / a0;
    s.b2 = b2 / a0;
    s.a1 = -2.0f * cs / a0;
    s.a2 = (1.0f - alpha) / a0;
    // Clearing the state suits a new filter; a caller changing a running one has to save and put
    // back z1 and z2, as reset_haptic_filters does.
    s.z1 = {};
    s.z2 = {};
}

Frame biquad_step_stereo(Biquad& s, Frame in) {
    Frame out{};
    for (std::size_t ch = 0; ch < 2; ++ch) {
        const float x = in[ch];
        const float y = s.b0 * x + s.z1[ch];
        // z1 takes the previous z2, so it must be updated first.
        s.z1[ch] = s.b1 * x - s.a1 * y + s.z2[ch];
        s.z2[ch] = s.b2 * x - s.a2 * y;
        out[ch] = y;
    }
    return out;
}

HapticFilters build_haptic_filters(std::uint32_t fs, const Params& params) {
    HapticFilters st;
    st.mode = params.mode;
    st.params = params;
    st.fs = fs;
    const float rate = static_cast<float>(fs);
    if (params.mode == Mode::Wave) {
        st.wave = WaveBlock{0.0f, 0.0f, smoothing(4.0f, rate), smoothing(340.0f, rate), smoothing(45.0f, rate)};
    } else {
        build_impact(st.impact, fs);
    }
    design_biquad(st.high_pass, fs, kHighPassHz, kButterworthQ, BiquadKind::HighPass);
    design_biquad(st.low_pass, fs, params.cutoff_hz, kButterworthQ, BiquadKind::LowPass);
    st.gain = db_to_gain(params.sensitivity_db);
    st.ceiling = db_to_gain(params.ceiling_db);
    return st;
}

void reset_haptic_filters(HapticFilters& st, const Params& params) {
    if (params.mode != st.mode) {
        st = build_haptic_filters(st.fs, params);
        return;
    }
    if (params.cutoff_hz != st.params.cutoff_hz) {
        // Kept across the redesign, because a sudden zero state would be heard or felt as a click.
        const auto z1 = st.low_pass.z1, z2 = st.low_pass.z2;
        design_biquad(st.low_pass, st.fs, params.cutoff_hz, kButterworthQ, BiquadKind::LowPass);
        st.low_pass.z1 = z1;
        st.low_pass.z2 = z2;
    }
    st.gain = db_to_gain(params.sensitivity_db);
    st.ceiling = db_to_gain(params.ceiling_db);
    // Stored last, since the cutoff comparison above needs the old values.
    st.params = params;
}

// Linear up to 55% of the ceiling, then bent so that the ceiling is approached but not passed.
// With ceiling 1, an input of 1.0 gives 0.55 + 0.45 * 0.45 / 0.9 = 0.775. The ceiling must be
// above 0 or the division becomes 0/0.
float soft_limit(float y, float ceiling) {
    const float knee = 0.55f * ceiling;
    const float range = ceiling - knee;
    const float a = std::fabs(y);
    const float over = std::max(0.0f, a - knee);
    return sign_of(y) * (std::min(a, knee) + range * over / (over + range));
}

Frame process_haptic_frame(HapticFilters& st, Frame in) {
    const Frame x{input_sample(in[0], st.gain), input_sample(in[1], st.gain)};
    const Frame b = biquad_step_stereo(st.high_pass, x);
    const Frame c = biquad_step_stereo(st.low_pass, b);
    const Frame y = st.mode == Mode::Wave ? wave_frame(st, c) : impact_frame(st, b, c);
    return {soft_limit(y[0], st.ceiling), soft_limit(y[1], st.ceiling)};
}

void FrameQueue::push(Frame f) {
    if (size_ == buf_.size()) {
        std::vector<Frame> grown(buf_.size() * 2);
        // Unrolls the ring so the oldest frame lands at index 0. Doubling works from the start
        // because the constructor reserves at least one slot.
        for (std::size_t i = 0; i < size_; ++i) grown[i] = buf_[(head_ + i) % buf_.size()];
        buf_.swap(grown);
        head_ = 0;
    }
    buf_[(head_ + size_) % buf_.size()] = f;
    ++size_;
}

bool FrameQueue::pop(Frame& out) {
    if (size_ == 0) return false;
    out = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --size_;
    return true;
}

std::size_t FrameQueue::drop_oldest(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
    return n;
}

void resample_step(Resampler& r, Frame cur, FrameQueue& queue) {
    if (r.primed) {
        // position is where the next output lies between prev (0) and cur (1). With step 0.5 each
        // new frame yields outputs at 0.5 and 1.0; with step 2 every second frame yields one. The
        // small tolerance keeps rounding from delaying an output due exactly at cur. step must be
        // positive or the loop would not end.
        while (r.position <= 1.000000001) {
            const float t = static_cast<float>(r.position);
            queue.push({r.prev[0] + (cur[0] - r.prev[0]) * t, r.prev[1] + (cur[1] - r.prev[1]) * t});
            r.position += r.step;
        }
        r.position -= 1.0;
    } else {
        queue.push(cur);
    }
    r.primed = true;
    r.prev = cur;
}

std::uint32_t set_flush_to_zero(bool on) {
#ifdef TOVREN_HAVE_MXCSR
    // The whole control register is returned, so restore_float_mode also brings back rounding and
    // exception bits. It belongs to the calling thread, so both calls must be made there.
    const std::uint32_t previous = _mm_getcsr();
    constexpr std::uint32_t kFtzDaz = 0x8040;
    _mm_setcsr(on ? (previous | kFtzDaz) : (previous & ~kFtzDaz));
    return previous;
#else
    (void)on;
    return 0;
#endif
}

void restore_float_mode(std::uint32_t previous) {
#ifdef TOVREN_HAVE_MXCSR
    _mm_setcsr(previous);
#else
    (void)previous;
#endif
}

}  // namespace game_audio

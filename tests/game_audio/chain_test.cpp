/*
 * Drives the haptic filter chain with made-up stereo signals, frame by frame, and checks both the
 * output and the state left in the filters. build_haptic_filters makes a chain for a sample rate
 * and a set of parameters, process_haptic_frame moves it on by one frame, and reset_haptic_filters
 * changes its parameters in place. Frames must go in one after another, because a chain remembers
 * earlier ones. The biquad, the limiter, the resampler, the frame queue and the flush-to-zero
 * switch are also tested apart from the chain.
 */
#include "game_audio/chain.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace game_audio;

constexpr float kPi = 3.14159265f;

Params impact_params() { return Params{}; }
Params wave_params() {
    Params p;
    p.mode = Mode::Wave;
    return p;
}

// Steady-state amplitude of a biquad driven by a unit sine.
float gain_at(BiquadKind kind, float centre, float q, float probe, std::uint32_t fs = 48000) {
    Biquad s;
    design_biquad(s, fs, centre, q, kind);
    float peak = 0;
    for (int i = 0; i < static_cast<int>(fs); ++i) {
        const float x = std::sin(2 * kPi * probe * static_cast<float>(i) / static_cast<float>(fs));
        const Frame y = biquad_step_stereo(s, {x, -x});
        if (i > static_cast<int>(fs) / 2) peak = std::max(peak, std::fabs(y[0]));
        EXPECT_FLOAT_EQ(y[0], -y[1]);  // channels are filtered alike and apart
    }
    return peak;
}

TEST(HapticChain, BiquadFormsPassAndStopWhereTheyShould) {
    struct Case {
        const char* name;
        BiquadKind kind;
        float centre, probe, low, high;
    } cases[] = {
        {"low-pass passes far below", BiquadKind::LowPass, 145, 10, 0.98f, 1.02f},
        {"low-pass at cutoff is -3 dB", BiquadKind::LowPass, 145, 145, 0.69f, 0.72f},
        {"low-pass stops far above", BiquadKind::LowPass, 145, 3000, 0.0f, 0.01f},
        {"high-pass stops far below", BiquadKind::HighPass, 24, 1, 0.0f, 0.01f},
        {"high-pass passes far above", BiquadKind::HighPass, 24, 500, 0.98f, 1.02f},
        {"band-pass peaks at 0 dB", BiquadKind::BandPass, 250, 250, 0.98f, 1.02f},
        {"band-pass stops an octave and more away", BiquadKind::BandPass, 1000, 100, 0.0f, 0.15f},
    };
    // Far from its cutoff a second-order filter falls with the square of the distance: 145 against
    // 3000 Hz gives (145/3000)² ≈ 0.0023, under the 0.01 allowed. At the cutoff, -3 dB is about
    // 0.707.
    for (const auto& c : cases) {
        const float g = gain_at(c.kind, c.centre, c.kind == BiquadKind::BandPass ? kBandQ : kButterworthQ, c.probe);
        EXPECT_GE(g, c.low) << c.name;
        EXPECT_LE(g, c.high) << c.name;
    }
}

TEST(HapticChain, SoftLimiterPassesBelowTheKneeAndNeverReachesTheCeiling) {
    for (float ceiling : {0.125f, 0.79432821f, 0.89125094f}) {
        const float knee = 0.55f * ceiling;
        for (float y : {0.0f, 0.01f, knee * 0.5f, knee}) {
            EXPECT_FLOAT_EQ(soft_limit(y, ceiling), y);
            EXPECT_FLOAT_EQ(soft_limit(-y, ceiling), -y);
        }
        // Starts at the knee, where output still equals input. The inputs below must stay in
        // rising order for the comparison with last to mean anything; they do, as the ceilings
        // tried are under 1.
        float last = knee;
        for (float y : {knee * 1.01f, ceiling, 1.0f, 10.0f}) {
            const float out = soft_limit(y, ceiling);
            EXPECT_GT(out, last) << y;  // rises, never flat
            EXPECT_LT(out, ceiling) << y;
            EXPECT_FLOAT_EQ(soft_limit(-y, ceiling), -out);
            last = out;
        }
        EXPECT_LE(soft_limit(1e30f, ceiling), ceiling);  // in float it may round onto the ceiling
        EXPECT_GE(soft_limit(-1e30f, ceiling), -ceiling);
    }
}

TEST(HapticChain, NonFiniteInputIsSilenceAndOutOfRangeIsClampedBeforeTheGain) {
    for (Params p : {impact_params(), wave_params()}) {
        p.sensitivity_db = 18;
        // Four chains, because filters have memory and exact equality needs the same history on
        // both sides. a and b compare zeros with non-finite samples, c and d compare full-scale
        // samples with larger ones. The gain of 18 dB, about 7.9 times, pushes the signal towards
        // the limiter.
        auto a = build_haptic_filters(48000, p);
        auto b = build_haptic_filters(48000, p);
        auto c = build_haptic_filters(48000, p);
        auto d = build_haptic_filters(48000, p);
        const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
        for (int i = 0; i < 4800; ++i) {
            const float tone = std::sin(2 * kPi * 60 * static_cast<float>(i) / 48000.0f);
            const bool spoil = i % 7 == 0;
            const Frame clean{spoil ? 0.0f : tone, tone};
            const Frame dirty{spoil ? bad[i % 3] : tone, tone};
            EXPECT_EQ(process_haptic_frame(a, clean), process_haptic_frame(b, dirty)) << i;
            // 3.5 and 1.0 clamp to the same sample; so do -9 and -1.
            const float big = tone > 0 ? 3.5f : -9.0f, unit = tone > 0 ? 1.0f : -1.0f;
            const Frame x = process_haptic_frame(c, {big, big}), y = process_haptic_frame(d, {unit, unit});
            EXPECT_EQ(x, y) << i;
            EXPECT_LT(std::fabs(x[0]), c.ceiling);
        }
    }
}

TEST(HapticChain, AnalysisRunsAboutFiveHundredTimesASecond) {
    struct Case {
        std::uint32_t fs, decimation;
    } cases[] = {{999, 1}, {800, 1}, {1000, 2}, {44100, 88}, {48000, 96}, {192000, 384}};
    // The interval is fs / 500 rounded down: 48000 gives 96, 44100 gives 88 (from 88.2) and 999
    // gives 1. The countdown starts with one full interval.
    for (auto c : cases) {
        auto st = build_haptic_filters(c.fs, impact_params());
        EXPECT_EQ(st.impact.decimation, c.decimation) << c.fs;
        EXPECT_EQ(st.impact.countdown, c.decimation) << c.fs;
    }
}

// Silence, then a low thump: a decaying 60 Hz burst as a game's impact sounds.
std::vector<Frame> thump_after_silence(std::uint32_t fs, int silent_ms = 300, int thump_ms = 80) {
    std::vector<Frame> out;
    // At 48 kHz the defaults give 14400 silent frames and 3840 of thump, followed by a quarter
    // second of silence, 12000 frames, in which the pulse can die away.
    const int silent = static_cast<int>(fs) * silent_ms / 1000, thump = static_cast<int>(fs) * thump_ms / 1000;
    out.resize(silent, Frame{});
    for (int i = 0; i < thump; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(fs);
        const float v = 0.9f * std::exp(-t * 30.0f) * std::sin(2 * kPi * 60 * t);
        out.push_back({v, 0.5f * v});
    }
    out.resize(out.size() + fs / 4, Frame{});
    return out;
}

TEST(HapticChain, ImpactOnsetStartsAPulseWithItsHoldAndStaysUnderTheCeiling) {
    auto st = build_haptic_filters(48000, impact_params());
    bool onset = false;
    float peak = 0;
    for (const Frame& f : thump_after_silence(48000)) {
        const Frame y = process_haptic_frame(st, f);
        peak = std::max({peak, std::fabs(y[0]), std::fabs(y[1])});
        // Looks at the first frame that shows a hold: 32 × 48 = 1536 frames. The lower bound
        // leaves room for one analysis interval of 96.
        if (!onset && st.impact.hold > 0) {
            onset = true;
            // 32 ms at 48 kHz, counted from the frame after the onset.
            EXPECT_GE(st.impact.hold, 1536u - 96u);
            EXPECT_LE(st.impact.hold, 1536u);
            EXPECT_NE(st.impact.burst_amp[0], 0.0f);
            EXPECT_LT(std::fabs(st.impact.burst_amp[1]), std::fabs(st.impact.burst_amp[0]) * 1.01f);
        }
    }
    EXPECT_TRUE(onset);
    EXPECT_GT(peak, 0.05f);
    EXPECT_LT(peak, st.ceiling);
    EXPECT_EQ(st.impact.burst_amp, (std::array<float, 2>{0, 0}));  // decayed away in the quiet tail
}

TEST(HapticChain, ImpactZeroNeverStartsAnOnset) {
    Params p = impact_params();
    p.impact = 0;
    auto st = build_haptic_filters(48000, p);
    // The chain is not rebuilt between rounds, so an onset that needs earlier thumps to build up
    // would show as well. The ASSERTs stop at the first bad frame instead of reporting thousands.
    for (int round = 0; round < 5; ++round) {
        for (const Frame& f : thump_after_silence(48000, 100, 60)) {
            process_haptic_frame(st, f);
            ASSERT_EQ(st.impact.hold, 0u);
            ASSERT_EQ(st.impact.burst_amp, (std::array<float, 2>{0, 0}));
        }
    }
}

TEST(HapticChain, OnsetHoldSaturatesAndTimeSinceOnsetNeverWraps) {
    auto st = build_haptic_filters(48000, impact_params());
    // Three short of the largest value, so ten frames carry the counter to the limit and beyond.
    // If it wrapped it would end near 6, and an onset long past would look recent.
    st.impact.since_onset = std::numeric_limits<std::uint32_t>::max() - 3;
    for (int i = 0; i < 10; ++i) {
        const Frame y = process_haptic_frame(st, {0.5f, 0.5f});
        EXPECT_TRUE(std::isfinite(y[0]));
    }
    EXPECT_EQ(st.impact.since_onset, std::numeric_limits<std::uint32_t>::max());
}

TEST(HapticChain, WaveModeGatesQuietInputAndPassesALowTone) {
    auto measure = [](float amplitude, float hz) {
        auto st = build_haptic_filters(48000, wave_params());
        float peak = 0;
        for (int i = 0; i < 48000; ++i) {
            const float v = amplitude * std::sin(2 * kPi * hz * static_cast<float>(i) / 48000.0f);
            const Frame y = process_haptic_frame(st, {v, v});
            // Skips the first half second, while the filters and the gate are still settling.
            if (i > 24000) peak = std::max(peak, std::fabs(y[0]));
        }
        return peak;
    };
    EXPECT_EQ(measure(0.0f, 60), 0.0f);
    EXPECT_LT(measure(0.0005f, 60), 1e-4f);  // below the gate
    EXPECT_GT(measure(0.5f, 60), 0.2f);      // a loud bass note comes through
    EXPECT_LT(measure(0.5f, 4000), 0.01f);   // treble is filtered out
}

TEST(HapticChain, ResetKeepsStateForTheSameModeAndStartsAfreshForAnother) {
    auto st = build_haptic_filters(48000, wave_params());
    // Fills the filter memories and the wave levels with values other than the initial ones;
    // otherwise the checks that they survive the reset could pass on untouched state.
    for (int i = 0; i < 2000; ++i) process_haptic_frame(st, {0.3f * std::sin(i * 0.01f), 0.1f});
    const auto power = st.wave.power, floor = st.wave.floor;
    const auto z1 = st.low_pass.z1, hp = st.high_pass.z1;

    Params p = wave_params();
    p.cutoff_hz = 200;
    p.sensitivity_db = -6;
    p.ceiling_db = -10;
    // With the mode unchanged, coefficients, gain and ceiling follow the new parameters while the
    // memories stay, so a live edit does not restart the sound from silence. The new gain is
    // 10^(-6/20), about 0.501, and the ceiling 10^(-10/20), about 0.316.
    reset_haptic_filters(st, p);
    EXPECT_EQ(st.wave.power, power);
    EXPECT_EQ(st.wave.floor, floor);
    EXPECT_EQ(st.low_pass.z1, z1);
    EXPECT_EQ(st.high_pass.z1, hp);
    Biquad fresh;
    design_biquad(fresh, 48000, 200, kButterworthQ, BiquadKind::LowPass);
    EXPECT_EQ(st.low_pass.b0, fresh.b0);
    EXPECT_EQ(st.low_pass.a1, fresh.a1);
    EXPECT_FLOAT_EQ(st.gain, std::pow(10.0f, -6.0f / 20));
    EXPECT_FLOAT_EQ(st.ceiling, std::pow(10.0f, -10.0f / 20));
    EXPECT_EQ(st.params, p);

    p.mode = Mode::Impact;
    // A change of mode clears the memories, since the other mode has its own state. The sample
    // rate is kept, and so the interval is again 48000 / 500 = 96.
    reset_haptic_filters(st, p);
    EXPECT_EQ(st.mode, Mode::Impact);
    EXPECT_EQ(st.low_pass.z1, (std::array<float, 2>{0, 0}));
    EXPECT_EQ(st.impact.decimation, 96u);
    EXPECT_EQ(st.fs, 48000u);
}

TEST(HapticChain, ResamplerEmitsOnePerFrameAtRatioOneAndInterpolatesOtherwise) {
    FrameQueue q(4);
    Resampler same(1.0);
    for (int i = 0; i < 100; ++i) resample_step(same, {static_cast<float>(i), -static_cast<float>(i)}, q);
    ASSERT_EQ(q.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        Frame f;
        ASSERT_TRUE(q.pop(f));
        EXPECT_EQ(f, (Frame{static_cast<float>(i), -static_cast<float>(i)}));
    }

    // The ratio is input rate over output rate, here 0.91875 input frames per output frame, so
    // 44100 frames in give about 48000 out. The queue is empty again after the loop above and can
    // be reused.
    Resampler up(44100.0 / 48000.0);
    const int n = 44100;
    for (int i = 0; i < n; ++i) resample_step(up, {static_cast<float>(i), 0}, q);
    EXPECT_NEAR(static_cast<double>(q.size()), 48000.0, 2.0);
    // A ramp comes out as a ramp: every output step is the ratio.
    Frame prev, cur;
    ASSERT_TRUE(q.pop(prev));
    for (int i = 0; i < 1000 && q.pop(cur); ++i, prev = cur) EXPECT_NEAR(cur[0] - prev[0], 44100.0 / 48000.0, 1e-3) << i;
    // Half an input frame per output frame gives about 20 frames for 10. The bound of 18 leaves
    // room for those held back at the ends.
    Resampler r(0.5);
    FrameQueue q2;
    for (int i = 0; i < 10; ++i) resample_step(r, {static_cast<float>(i), 0}, q2);
    std::vector<float> got;
    for (Frame f; q2.pop(f);) got.push_back(f[0]);
    ASSERT_GE(got.size(), 18u);
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i] - got[i - 1], 0.5f) << i;
}

TEST(HapticChain, FrameQueueGrowsInOrderAndDropsTheOldest) {
    FrameQueue q(2);
    for (int i = 0; i < 3; ++i) q.push({static_cast<float>(i), 0});
    Frame f;
    ASSERT_TRUE(q.pop(f));
    EXPECT_EQ(f[0], 0);
    // Frames 1 and 2 are still held when 37 more arrive, which makes 39. Dropping five removes 1
    // to 5, so the next one out is 6.
    for (int i = 3; i < 40; ++i) q.push({static_cast<float>(i), 0});  // wraps, then grows
    EXPECT_EQ(q.drop_oldest(5), 5u);
    for (int want = 6; want < 40; ++want) {
        ASSERT_TRUE(q.pop(f));
        EXPECT_EQ(f[0], static_cast<float>(want));
    }
    EXPECT_FALSE(q.pop(f));
    EXPECT_EQ(q.drop_oldest(3), 0u);
}

TEST(HapticChain, FlushToZeroTurnsDenormalsIntoZero) {
    // volatile makes the multiplication happen at run time, in the mode then set, rather than
    // while compiling. 3 × 1e-39 is still below the smallest normal float, about 1.18e-38.
    volatile float tiny = 1e-39f;  // a denormal
    const auto previous = set_flush_to_zero(true);
    volatile float product = tiny * 3.0f;
    // Compared before the mode is restored. The restore also matters for the tests that run later
    // on this thread.
    const bool flushed = product == 0.0f;
    restore_float_mode(previous);
    volatile float again = tiny * 3.0f;
#if defined(__x86_64__)
    EXPECT_TRUE(flushed);
    EXPECT_NE(again, 0.0f);
#else
    (void)flushed;
    (void)again;
#endif
}

}  // namespace

#pragma once
// The haptic signal chain: captured stereo frames in, a stereo haptic signal out. One chain is
// owned by one capture session and driven from its thread only; nothing here locks or allocates
// per frame (the render queue grows only when a burst outruns its reserved room).
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "game_audio/service.h"

namespace game_audio {

using Frame = std::array<float, 2>;

enum class BiquadKind : std::uint8_t { LowPass = 0, HighPass = 1, BandPass = 2 };

// Transposed direct form II, one state pair per channel; coefficients already divided by a0.
struct Biquad {
    float a1 = 0, a2 = 0, b0 = 0, b1 = 0, b2 = 0;
    std::array<float, 2> z1{}, z2{};
};

inline constexpr float kButterworthQ = 0.70710677f;
inline constexpr float kHighPassHz = 24.0f;
inline constexpr float kImpactLowHz = 119.0f;
inline constexpr float kImpactLowQA = 0.5411961f;
inline constexpr float kImpactLowQB = 1.306563f;
inline constexpr std::array<float, 7> kBandHz{62.5f, 125.0f, 250.0f, 500.0f, 1000.0f, 2000.0f, 3500.0f};
inline constexpr float kBandQ = 1.05f;
inline constexpr std::array<float, 7> kFluxWeights{1.0f, 1.0f, 0.2f, 0.1f, 0.1f, 0.15f, 0.2f};
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kPulseStep = 590.61945f;  // 2*pi*94 Hz
inline constexpr std::uint32_t kAnalysisRate = 500;

// Resets the state.
void design_biquad(Biquad& section, std::uint32_t fs, float frequency, float q, BiquadKind kind);
Frame biquad_step_stereo(Biquad& section, Frame in);

// c(T, r) = 1 - exp(-1000 / (T * r)).
float smoothing(float t_ms, float rate);
// x clamped to [0, 1], then x^2 (3 - 2x).
float smoothstep(float x);

struct ImpactBlock {
    Biquad low_a, low_b;
    std::array<float, 2> low_power{}, burst_amp{};
    std::array<Biquad, 7> band{};
    std::array<float, 7> band_power{}, prev_band_mag{};
    float low_env = 0, low_floor = 0, bed_gain = 0, bed_target = 0;
    std::uint32_t since_onset = 0;  // frames, saturating
    float last_onset_strength = 0, hit_strength = 0, slow_low = 0, slow_low_peak = 0;
    std::uint32_t hold = 0;
    float phase = 0, harmonic = 0;
    std::uint32_t fs = 0, decimation = 1, countdown = 1;
    float c5 = 0, c2_5 = 0, c8_analysis = 0, c4 = 0, decay = 0;
    float floor_rise = 0, floor_fall = 0;  // c(110, fs/d), c(48, fs/d)
};

struct WaveBlock {
    float power = 0, floor = 0, c4 = 0, c340 = 0, c45 = 0;
};

struct HapticFilters {
    Mode mode = Mode::Impact;
    WaveBlock wave;
    ImpactBlock impact;  // in use in impact mode only
    Params params;
    std::uint32_t fs = 0;
    Biquad high_pass, low_pass;
    float gain = 1, ceiling = 1;
};

HapticFilters build_haptic_filters(std::uint32_t fs, const Params& params);
Frame process_haptic_frame(HapticFilters& state, Frame in);
// Same mode: filters and envelopes stay; a new cutoff redesigns only the low-pass coefficients.
// Another mode: a fresh chain at the same rate.
void reset_haptic_filters(HapticFilters& state, const Params& params);
float soft_limit(float y, float ceiling);

// Stereo frames waiting to be rendered, oldest first.
class FrameQueue {
public:
    explicit FrameQueue(std::size_t reserve = 0) : buf_(reserve ? reserve : 1) {}
    void push(Frame f);
    bool pop(Frame& out);
    std::size_t drop_oldest(std::size_t n);  // removes up to n; answers how many went
    void clear() { head_ = size_ = 0; }
    std::size_t size() const { return size_; }

private:
    std::vector<Frame> buf_;
    std::size_t head_ = 0, size_ = 0;
};

// Linear resampler from the capture rate to the render rate.
struct Resampler {
    double position = 1.0, step = 1.0;
    bool primed = false;
    Frame prev{};
    explicit Resampler(double ratio = 1.0) { reset(ratio); }
    void reset(double ratio) {
        position = step = ratio;
        primed = false;
    }
};
void resample_step(Resampler& r, Frame cur, FrameQueue& queue);

// Flush-to-zero and denormals-are-zero for the calling thread's float arithmetic; answers the
// previous setting so a caller can put it back.
std::uint32_t set_flush_to_zero(bool on);
void restore_float_mode(std::uint32_t previous);

}  // namespace game_audio

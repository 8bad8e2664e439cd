// The haptic chain alone and the capture path (decode -> chain -> resample -> render queue), per
// signal: noise, an impulse train, and silence after loud input (the filters' tails decaying into
// denormals), with flush-to-zero on and off. Figures: frames per second on one core (items/s),
// that as a multiple of real time at the input rate, and the worst time for one 480-frame block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "game_audio/chain.h"
#include "game_audio/session.h"

namespace {

using namespace game_audio;

enum Signal { kNoise = 0, kImpulses = 1, kSilenceAfterLoud = 2 };
constexpr std::size_t kBlock = 480;

// Ten seconds of stereo input at `rate`.
std::vector<Frame> make_signal(Signal s, std::uint32_t rate) {
    std::vector<Frame> out(static_cast<std::size_t>(rate) * 10);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.8f, 0.8f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        switch (s) {
            case kNoise: out[i] = {noise(rng), noise(rng)}; break;
            case kImpulses: out[i] = (i % (rate / 8) < 48) ? Frame{0.9f, -0.9f} : Frame{0, 0}; break;
            case kSilenceAfterLoud: out[i] = i < rate / 2 ? Frame{noise(rng), noise(rng)} : Frame{0, 0}; break;
        }
    }
    return out;
}

void report(benchmark::State& state, std::size_t frames, double worst_block_s, std::uint32_t rate = 48000) {
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(frames) / static_cast<double>(rate), benchmark::Counter::kIsRate);
    state.counters["worst_block_us"] = worst_block_s * 1e6;
}

void BM_Chain(benchmark::State& state) {
    const auto signal = static_cast<Signal>(state.range(0));
    const bool ftz = state.range(1) != 0;
    const auto previous = set_flush_to_zero(ftz);
    const auto input = make_signal(signal, 48000);
    Params p;
    p.mode = state.range(2) ? Mode::Impact : Mode::Wave;
    auto chain = build_haptic_filters(48000, p);
    std::size_t at = 0, frames = 0;
    double worst = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kBlock; ++i) {
            benchmark::DoNotOptimize(process_haptic_frame(chain, input[at]));
            at = at + 1 == input.size() ? 0 : at + 1;
        }
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        frames += kBlock;
    }
    report(state, frames, worst);
    restore_float_mode(previous);
}

// Float32 stereo bytes as the capture delivers them, through the whole per-frame path.
void BM_CapturePath(benchmark::State& state) {
    const auto signal = static_cast<Signal>(state.range(0));
    const bool ftz = state.range(1) != 0;
    const std::uint32_t rate = static_cast<std::uint32_t>(state.range(2));
    const auto previous = set_flush_to_zero(ftz);
    const auto input = make_signal(signal, rate);
    std::vector<std::uint8_t> bytes(input.size() * 8);
    std::memcpy(bytes.data(), input.data(), bytes.size());
    MixFormat f;
    f.tag = kTagFloat;
    f.bits = 32;
    f.channels = 2;
    f.rate = rate;
    f.block_align = 8;
    auto chain = build_haptic_filters(rate, Params{});
    Resampler resampler(static_cast<double>(rate) / 48000.0);
    const std::size_t max_queue = 48000 * kMaxQueueMs / 1000;
    FrameQueue queue(max_queue * 2 + 1024);
    std::size_t at = 0, frames = 0;
    double worst = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kBlock; ++i) {
            const Frame y = process_haptic_frame(chain, read_stereo_frame(bytes.data() + at * 8, f));
            resample_step(resampler, y, queue);
            if (queue.size() > max_queue) queue.drop_oldest(queue.size() - max_queue);
            at = at + 1 == input.size() ? 0 : at + 1;
        }
        benchmark::DoNotOptimize(queue.size());
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        frames += kBlock;
    }
    report(state, frames, worst, rate);
    restore_float_mode(previous);
}

}  // namespace

// Args: signal (0 noise, 1 impulse train, 2 silence after loud), flush-to-zero, mode (1 impact, 0 wave).
BENCHMARK(BM_Chain)->ArgsProduct({{kNoise, kImpulses, kSilenceAfterLoud}, {1, 0}, {1, 0}});
// Args: signal, flush-to-zero, capture rate (rendered at 48 kHz).
BENCHMARK(BM_CapturePath)->ArgsProduct({{kNoise, kImpulses, kSilenceAfterLoud}, {1, 0}, {48000, 44100}});

BENCHMARK_MAIN();

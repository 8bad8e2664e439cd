// The latency the conversion adds through PulseAudio: clicks played into a speaker sink are found
// on that sink's monitor and, converted, on the haptic sink's monitor; the gap between the two
// is measured over at least 50 clicks (median, p95, max), beside the render buffer the server
// granted. Starts its own PulseAudio server with null sinks and a simulated receiver in DS5 mode.
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "game_audio/linux/pulse_audio_system.h"
#include "game_audio/session.h"
#include "support/pulse_server.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace game_audio;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
// Two extra periods are played on top of these, and 50 pairs are enough for a result, so a few
// clicks may go missing.
constexpr int kClicks = 60;
constexpr int kClickEveryMs = 400;

// Times (seconds on the steady clock) at which a source's channel `ch` of `channels` rises above
// `threshold` after at least 100 ms below it.
struct OnsetRecorder {
    std::vector<double> onsets;
    std::thread thread;
    std::atomic<bool> stop{false};

    // A null or unparsable `map` falls back to PulseAudio's default channel order for that many
    // channels. If the stream cannot be opened, the thread ends at once and leaves `onsets` empty.
    OnsetRecorder(const char* source, int channels, int ch, float threshold, const char* map) {
        thread = std::thread([=, this] {
            pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, static_cast<std::uint8_t>(channels)};
            pa_channel_map cm;
            if (!map || !pa_channel_map_parse(&cm, map)) pa_channel_map_init_auto(&cm, channels, PA_CHANNEL_MAP_DEFAULT);
            // Only the fragment size is asked for; the other fields stay at the server's defaults.
            // For stereo floats 2 ms is 96 frames of 8 bytes, 768 bytes, which matches the read
            // size below.
            pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                static_cast<std::uint32_t>(pa_usec_to_bytes(2000, &spec))};
            int err = 0;
            pa_simple* s = pa_simple_new(nullptr, "latency bench", PA_STREAM_RECORD, source, "onsets", &spec, &cm, &attr, &err);
            if (!s) return;
            const int frames = kRate / 500;  // 2 ms reads
            std::vector<float> buf(static_cast<std::size_t>(frames * channels));
            // Starts as a full second of silence, so a click at the very start of the recording
            // still counts.
            int quiet = kRate;
            while (!stop.load()) {
                if (pa_simple_read(s, buf.data(), buf.size() * sizeof(float), &err) < 0) break;
                const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
                const double latency = static_cast<double>(pa_simple_get_latency(s, &err)) / 1e6;
                for (int i = 0; i < frames; ++i) {
                    const float v = std::fabs(buf[static_cast<std::size_t>(i * channels + ch)]);
                    if (v > threshold) {
                        // The end of the block is `latency` older than `now`, and sample i lies
                        // (frames - i) samples before that end: of 96 frames, i = 0 goes back a
                        // further 2 ms and i = 48 a further 1 ms.
                        if (quiet >= kRate / 10) onsets.push_back(now - latency - static_cast<double>(frames - i) / kRate);
                        // The 60 Hz thump crosses zero about every 8 ms, far less than the 100 ms
                        // needed to re-arm, so one thump gives one onset.
                        quiet = 0;
                    } else {
                        ++quiet;
                    }
                }
            }
            pa_simple_free(s);
        });
    }
    // The loop looks at `stop` between reads, so the join waits for the read in progress.
    ~OnsetRecorder() {
        stop = true;
        thread.join();
    }
};

// Nearest rank on a sorted copy: 60 values at p = 0.95 give floor(56.05 + 0.5) = 56, the 57th
// smallest. `v` must not be empty, since size() - 1 would wrap; main asks only once it has 50
// gaps.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)))];
}

}  // namespace

int main() {
    test_support::TempDir tmp;
    constexpr char kMap[] = "front-left,front-right,rear-left,rear-right";
    test_support::PulseServer pulse(tmp / "pulse",
                                    {{"spk", 2, kRate, "float32le", "Desk Speakers", ""},
                                     {"haptic", 4, kRate, "s16le", "DualSense Wireless Controller", kMap}},
                                    "spk");
    if (!pulse.ready()) {
        std::fprintf(stderr, "PulseAudio did not start\n");
        return 1;
    }
    test_support::SimReceiver sim{common::system_clock()};
    sim.add_receiver();
    auto backend = std::make_shared<hid::SharedBackend>(sim, common::system_clock());
    std::uint64_t connection = 0;
    {
        // The lock is confined to this block, so it is free again before the conversion thread
        // starts using the same backend.
        auto lock = backend->lock_backend().value();
        lock->connect_blocking();
        connection = lock->identity()->id;
    }
    auto audio = make_pulse_audio_system();
    std::uint32_t granted = 0;
    {
        auto en = audio->create_enumerator();
        auto fmt = en.value()->mix_format("haptic");
        // A trial stream, opened only to read the buffer size and gone before the conversion
        // starts. `granted` stays 0 if it is refused.
        auto render = en.value()->open_render("haptic", fmt.value(), kStreamBuffer);
        if (render) granted = render.value()->buffer_frames();
    }

    CaptureThreadInputs in;
    in.session.audio = audio.get();
    in.session.backend = backend;
    in.session.connection = connection;
    in.session.params = std::make_shared<Locked<Params>>();
    in.session.params->value.mode = Mode::Wave;
    in.session.status = std::make_shared<Locked<CaptureStatus>>();
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.ended = std::make_shared<std::atomic<bool>>(false);
    // Kept aside because `in` is moved into the thread on the next line.
    auto stop = in.stop;
    std::thread conversion(audio_haptics_capture_thread, std::move(in));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<double> spk_onsets, haptic_onsets;
    {
        OnsetRecorder spk("spk.monitor", 2, 0, 0.1f, nullptr);
        OnsetRecorder haptic("haptic.monitor", 4, 2, 0.01f, kMap);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
        int err = 0;
        pa_simple* player = pa_simple_new(nullptr, "latency bench", PA_STREAM_PLAYBACK, "spk", "clicks", &spec, nullptr,
                                          nullptr, &err);
        // One period is 400 ms, 19200 stereo frames or 38400 floats. The thump fills the first 960
        // frames; the 380 ms of zeros after it re-arm the recorders.
        std::vector<float> period(static_cast<std::size_t>(kRate * kClickEveryMs / 1000 * 2), 0.0f);
        for (int i = 0; i < kRate / 50; ++i) {  // a 20 ms, 60 Hz thump
            const float v = 0.9f * std::sin(6.2831853f * 60.0f * static_cast<float>(i) / kRate);
            period[static_cast<std::size_t>(2 * i)] = period[static_cast<std::size_t>(2 * i + 1)] = v;
        }
        for (int c = 0; c < kClicks + 2 && player; ++c) pa_simple_write(player, period.data(), period.size() * sizeof(float), &err);
        if (player) {
            pa_simple_drain(player, &err);
            pa_simple_free(player);
        }
        // Draining covers the speaker stream only, while the last click may still be passing
        // through the conversion. The wait equals the longest gap accepted below.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        spk_onsets = spk.onsets;
        haptic_onsets = haptic.onsets;
    }
    // The conversion works through a plain pointer to `audio`, so it has to be joined before
    // main's locals are destroyed.
    stop->store(true);
    conversion.join();

    std::vector<double> gaps;
    for (double t : spk_onsets) {
        // The search starts 50 ms early to absorb errors in the two latency estimates, and stops
        // short of the next click 400 ms later. A click played at 1.000 s and converted at 1.030 s
        // gives 30 ms; one whose conversion was missed finds the next at about 1.430 s and is left
        // out.
        auto it = std::lower_bound(haptic_onsets.begin(), haptic_onsets.end(), t - 0.05);
        if (it != haptic_onsets.end() && *it - t < 0.3) gaps.push_back((*it - t) * 1000.0);
    }
    std::printf("render buffer granted: %u frames (%.1f ms at %d Hz)\n", granted, granted * 1000.0 / kRate, kRate);
    std::printf("clicks: %zu played onsets, %zu converted onsets, %zu paired\n", spk_onsets.size(), haptic_onsets.size(),
                gaps.size());
    if (gaps.size() < 50) {
        std::printf("fewer than 50 paired clicks: no figure\n");
        return 1;
    }
    std::printf("added latency ms: median %.1f, p95 %.1f, max %.1f\n", percentile(gaps, 0.5), percentile(gaps, 0.95),
                *std::max_element(gaps.begin(), gaps.end()));
    return 0;
}

// Capture and render sessions against a PulseAudio server of the test's own: null sinks stand in
// for the speakers and for the receiver's four-channel haptic interface, and the simulated
// receiver (DS5 mode) answers the backend checks and report 41.
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "game_audio/commands.h"
#include "game_audio/linux/pulse_audio_system.h"
#include "common/json_write.h"
#include "game_audio/overlay.h"
#include "game_audio/session.h"
#include "support/pulse_server.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace game_audio;
using namespace std::chrono_literals;
using test_support::NullSink;

// The order gives the sample index within a frame: 0 and 1 are the front pair, 2 and 3 the rear
// pair. The tests expect haptics in the rear pair only.
constexpr char kHapticMap[] = "front-left,front-right,rear-left,rear-right";
// The first string is the sink name, which the tests use as device id, and the description is what
// status messages and device lists show.
const NullSink kSpeakers{"spk", 2, 48000, "float32le", "Desk Speakers", ""};
const NullSink kHeadphones{"phones", 2, 48000, "s16le", "Headphones", ""};
const NullSink kHaptic{"haptic", 4, 48000, "s16le", "DualSense Wireless Controller", kHapticMap};

// Produces one second of interleaved samples with the same value on all channels, so 48000 Hz
// stereo gives 96000 floats. A 60 Hz tone fits 60 whole cycles into that second, which lets a
// player loop it without a jump at the seam.
std::vector<float> tone(int rate, float hz, float amplitude, int channels = 2) {
    std::vector<float> out;
    for (int i = 0; i < rate; ++i)
        for (int ch = 0; ch < channels; ++ch)
            out.push_back(amplitude * std::sin(6.2831853f * hz * static_cast<float>(i) / static_cast<float>(rate)));
    return out;
}

// Polls `ready` every millisecond for up to `limit`.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last check after the deadline catches a condition that became true during the final
    // sleep, and makes a zero limit still test once.
    return ready();
}

// The conversion thread shares status, parameters and the two flags with the test through shared
// pointers, but gets the audio system as a raw pointer. The fixture must therefore outlive the
// thread, which is why TearDown joins it before the members are destroyed.
class PulseSession : public ::testing::Test {
public:
    test_support::TempDir tmp;
    std::unique_ptr<test_support::PulseServer> pulse;
    test_support::SimReceiver sim{common::system_clock()};
    std::string receiver_path;
    std::shared_ptr<hid::SharedBackend> backend = std::make_shared<hid::SharedBackend>(sim, common::system_clock());
    std::uint64_t connection = 0;
    std::shared_ptr<AudioSystem> audio = make_pulse_audio_system();
    SharedStatus status = std::make_shared<Locked<CaptureStatus>>();
    SharedParams params = std::make_shared<Locked<Params>>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::thread conversion;
    std::set<std::string> seen;  // every status message observed while waiting

    // The new server is constructed before the assignment releases an old one, and both would use
    // the same directory. Tests that start a server in a loop therefore reset pulse at the end of
    // each pass.
    void start_server(std::vector<NullSink> sinks, const std::string& default_sink = "spk") {
        pulse = std::make_unique<test_support::PulseServer>(tmp / "pulse", sinks, default_sink);
        ASSERT_TRUE(pulse->ready());
    }
    // The receiver has to exist before connect_blocking can find it. The id stored here is what
    // start() passes to the session, so this must run before start() when a receiver is wanted.
    void connect_receiver(test_support::ReceiverSpec spec = {}) {
        receiver_path = sim.add_receiver(spec);
        auto lock = backend->lock_backend().value();
        lock->connect_blocking();
        ASSERT_TRUE(lock->identity());
        connection = lock->identity()->id;
    }
    // Parameters set before this call are in place when the thread begins. With with_receiver
    // false the backend pointer is left at its default, so the session has no receiver to work
    // with.
    void start(const std::string& endpoint = {}, const std::string& output = {}, bool with_receiver = true) {
        CaptureThreadInputs in;
        in.session.audio = audio.get();
        in.session.endpoint = endpoint;
        in.session.output = output;
        if (with_receiver) in.session.backend = backend;
        in.session.connection = connection;
        in.session.params = params;
        in.session.status = status;
        in.stop = stop;
        in.ended = ended;
        conversion = std::thread(audio_haptics_capture_thread, std::move(in));
    }
    // Runs after a failed assertion too. The flag must be set before the join or the join could
    // wait forever, and destroying a std::thread that is still joinable would end the process.
    // Tests that have already joined skip the second step.
    void TearDown() override {
        stop->store(true);
        if (conversion.joinable()) conversion.join();
    }
    // Returns a copy taken under the lock and notes its message in seen. The history therefore
    // holds only messages that were current when a test polled; one that came and went between two
    // polls is missed.
    CaptureStatus snapshot() {
        std::lock_guard lock(status->m);
        seen.insert(status->value.message);
        return status->value;
    }
    bool message_starts(const std::string& prefix, std::chrono::milliseconds limit = 5s) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        return within(limit, [&] { return snapshot().message.rfind(prefix, 0) == 0; });
    }
    bool saw(const std::string& fragment) {
        // Looks only at messages already gathered and takes no new snapshot, so call it after a
        // wait that polled through snapshot().
        for (const auto& m : seen)
            if (m.find(fragment) != std::string::npos) return true;
        return false;
    }
    void set_params(const std::function<void(Params&)>& edit) {
        // The running session uses the same object, so edits are made under its lock.
        std::lock_guard lock(params->m);
        edit(params->value);
    }
    // Channel energies of what reached the haptic sink.
    std::array<double, 4> haptic_rms(int rate = 48000) {
        // Records from the sink's monitor, which carries what was played into it. The default rate
        // asks for a count of 12000.
        auto frames = test_support::record_frames("haptic.monitor", 4, rate, static_cast<std::size_t>(rate / 4), kHapticMap);
        EXPECT_FALSE(frames.empty());
        std::array<double, 4> sum{};
        // Samples are interleaved, so the index modulo 4 picks the channel. Each sum of squares is
        // then divided by the number of frames, a quarter of the samples, before the root is
        // taken: a constant 0.1 on one channel gives 0.1.
        for (std::size_t i = 0; i < frames.size(); ++i) sum[i % 4] += static_cast<double>(frames[i]) * frames[i];
        for (auto& s : sum) s = std::sqrt(s / (static_cast<double>(frames.size()) / 4));
        return sum;
    }
};

TEST_F(PulseSession, ALowToneReachesOnlyTheHapticChannelsAtBothCaptureRates) {
    for (int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        NullSink speakers = kSpeakers;
        // A copy is changed because the shared constant must keep its 48000 Hz for the other
        // tests.
        speakers.rate = rate;
        start_server({speakers, kHaptic});
        connect_receiver();
        set_params([](Params& p) { p.mode = Mode::Wave; });
        test_support::LoopPlayer player("spk", 2, rate, tone(rate, 60, 0.5f));
        start();
        ASSERT_TRUE(message_starts("触觉声场：Desk Speakers · 低频波形 · " + std::to_string(rate) + " Hz")) << snapshot().message;
        // Waits until more than half a second of sound has been captured, so the recording below
        // starts when the chain is already running.
        ASSERT_TRUE(within(3s, [&] { return snapshot().frames > static_cast<std::uint64_t>(rate) / 2; }));
        const auto rms = haptic_rms();
        // An exact zero is wanted here: the sink stores integer samples, and silence has no
        // rounding error.
        EXPECT_EQ(rms[0], 0.0);  // ordinary channels stay silent
        EXPECT_EQ(rms[1], 0.0);
        EXPECT_GT(rms[2], 0.05);  // the haptic pair carries the chain's output
        EXPECT_GT(rms[3], 0.05);
        const auto s = snapshot();
        EXPECT_GT(std::max(s.peak[0], s.peak[1]), 0.05f);
        EXPECT_FALSE(s.recovering);
        EXPECT_EQ(s.message.find("等待播放数据"), std::string::npos);

        stop->store(true);
        // Joining first makes the message read next the session's last one.
        conversion.join();
        EXPECT_EQ(snapshot().message, text::kSwitchedOff);
        // The next pass reuses the same flag, and its thread must not find it already set.
        stop->store(false);
        pulse.reset();
    }
}

TEST_F(PulseSession, CaptureFollowsTheDefaultDeviceWhenItChangesOrIsRemoved) {
    start_server({kSpeakers, kHeadphones, kHaptic});
    connect_receiver();
    test_support::LoopPlayer a("spk", 2, 48000, tone(48000, 60, 0.5f));
    test_support::LoopPlayer b("phones", 2, 48000, tone(48000, 60, 0.5f));
    start();
    ASSERT_TRUE(message_starts("触觉声场：Desk Speakers"));

    ASSERT_TRUE(pulse->set_default_sink("phones"));
    ASSERT_TRUE(message_starts("触觉声场：Headphones")) << snapshot().message;
    // This works because the wait above polled through snapshot() and so recorded the messages
    // that passed during the switch.
    EXPECT_TRUE(saw("正在恢复音频转换（1/6）：默认播放设备已切换"));

    // Without this, the recovery message from the first switch would satisfy the check further
    // down.
    seen.clear();
    ASSERT_TRUE(pulse->load_sink(kSpeakers));
    ASSERT_TRUE(pulse->set_default_sink("spk"));
    ASSERT_TRUE(message_starts("触觉声场：Desk Speakers"));
    // The captured device goes away: the stream fails instead of moving, and the session reopens
    // on the new default.
    ASSERT_TRUE(pulse->remove_sink("spk"));
    ASSERT_TRUE(pulse->set_default_sink("phones"));
    ASSERT_TRUE(message_starts("触觉声场：Headphones")) << snapshot().message;
    EXPECT_TRUE(saw("正在恢复音频转换（")) << snapshot().message;
    EXPECT_FALSE(snapshot().recovering);
    // A fresh message alone does not show that sound arrives. The counter must also grow by more
    // than 4800 frames, a tenth of a second at 48000 Hz.
    const auto frames = snapshot().frames;
    ASSERT_TRUE(within(3s, [&] { return snapshot().frames > frames + 4800; }));
}

TEST_F(PulseSession, ARemovedChosenDeviceGivesUpAfterSixRetries) {
    start_server({kSpeakers, kHeadphones, kHaptic});
    connect_receiver();
    // The device is named explicitly. Although the default sink remains available after the
    // removal, the session is expected to retry the chosen one and then stop, not move to another.
    start("phones");
    ASSERT_TRUE(message_starts("触觉声场：Headphones"));
    ASSERT_TRUE(pulse->remove_sink("phones"));
    const std::string give_up =
        std::string(text::kStoppedPrefix) + "播放设备暂不可用（0x80070490）" + text::kGiveUpSuffix;
    ASSERT_TRUE(within(15s, [&] { return snapshot().message == give_up; })) << snapshot().message;
    EXPECT_TRUE(saw("正在恢复音频转换（6/6）：播放设备暂不可用（0x80070490）"));
    // The final message and the ended flag are separate signals, so the flag gets up to a second
    // to follow.
    EXPECT_TRUE(within(1s, [&] { return ended->load(); }));
    EXPECT_FALSE(snapshot().recovering);
}

TEST_F(PulseSession, MixingOrdinaryVibrationRenewsTheOverlayAndStoppingSwitchesItOff) {
    start_server({kSpeakers, kHaptic});
    connect_receiver();
    set_params([](Params& p) { p.mix_ordinary = true; });
    start();
    // Counts overlay reports whose byte 2 has the given value; the comparison binds before the
    // addition, so each match adds 1.
    auto overlay_writes = [&](int on) {
        int n = 0;
        for (const auto& r : sim.sent(receiver_path)) n += r[0] == kOverlayReport && r[2] == on;
        return n;
    };
    ASSERT_TRUE(within(5s, [&] { return overlay_writes(1) >= 3; }));
    EXPECT_EQ(overlay_writes(0), 0);
    stop->store(true);
    // Once the thread has been joined no further write can come from it, so exactly one off
    // command can be demanded.
    conversion.join();
    EXPECT_EQ(overlay_writes(0), 1);
}

TEST_F(PulseSession, RefusedChoicesEndTheConversionWithTheirText) {
    struct Case {
        const char* name;
        std::string endpoint, output;
        test_support::ReceiverSpec receiver;
        bool second_haptic = false;
        std::string message;
    };
    test_support::ReceiverSpec other_mode;
    // Paired with 0x054C, this id is one that check_receiver_mode refuses in the format tests.
    other_mode.product_id = 0x05C4;
    Case cases[] = {
        {"receiver as the game-sound source", "haptic", "", {}, false, text::kReceiverAsInput},
        {"output that is not the receiver", "", "phones", {}, false, text::kOutputNotReceiver},
        {"receiver not in DS5 mode", "", "", other_mode, false, text::kNeedsDs5},
        {"two haptic interfaces, no container to tell them apart", "", "", {}, true, text::kChooseHapticInterface},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NullSink> sinks{kSpeakers, kHeadphones, kHaptic};
        if (c.second_haptic) sinks.push_back({"haptic2", 4, 48000, "s16le", "DualSense Wireless Controller", kHapticMap});
        start_server(sinks);
        // A simulator per case keeps receivers from piling up across passes. It is local to the
        // loop body and the backend refers to it, so the backend is released below before the
        // simulator goes out of scope.
        test_support::SimReceiver own{common::system_clock()};
        own.add_receiver(c.receiver);
        backend = std::make_shared<hid::SharedBackend>(own, common::system_clock());
        {
            auto lock = backend->lock_backend().value();
            lock->connect_blocking();
            connection = lock->identity()->id;
        }
        // The flag is left set by the previous case; without clearing it the wait below would
        // return at once.
        ended->store(false);
        start(c.endpoint, c.output);
        // The stop flag is never set here: the session must end by itself.
        ASSERT_TRUE(within(5s, [&] { return ended->load(); }));
        conversion.join();
        EXPECT_EQ(snapshot().message, std::string(text::kStoppedPrefix) + c.message);
        backend.reset();
        pulse.reset();
    }
}

TEST_F(PulseSession, DeviceListsSplitPlaybackDevicesFromTheReceiversHapticInterfaces) {
    start_server({kSpeakers, kHaptic, kHeadphones});
    // The boolean chooses the list: false for playback devices, true for haptic outputs. The
    // haptic sink is loaded between the other two, and the first list must skip it while keeping
    // their order.
    auto endpoints = enumerate_audio_devices(*audio, false);
    auto outputs = enumerate_audio_devices(*audio, true);
    ASSERT_TRUE(endpoints) << endpoints.error();
    ASSERT_TRUE(outputs) << outputs.error();
    EXPECT_EQ(common::json::write_compact(devices_json(endpoints.value())),
              R"([{"id":"spk","name":"Desk Speakers"},{"id":"phones","name":"Headphones"}])");
    EXPECT_EQ(common::json::write_compact(devices_json(outputs.value())),
              R"([{"id":"haptic","name":"DualSense Wireless Controller"}])");
    pulse.reset();
    // The same audio object is asked again with its server gone. It must return the connection
    // error, not the earlier list.
    auto gone = enumerate_audio_devices(*audio, false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Connection refused");
}

TEST_F(PulseSession, WithoutTheReceiverTheSessionCapturesAndAnalysesOnly) {
    start_server({kSpeakers, kHaptic});
    test_support::LoopPlayer player("spk", 2, 48000, tone(48000, 60, 0.5f));
    start({}, {}, false);
    ASSERT_TRUE(message_starts("触觉声场：Desk Speakers · 环境滤震 · 48000 Hz"));
    // More than 9600 frames is a fifth of a second at 48000 Hz, enough to show that capture runs
    // although all four haptic channels stay at exactly zero.
    ASSERT_TRUE(within(3s, [&] { return snapshot().frames > 9600; }));
    const auto rms = haptic_rms();
    for (double r : rms) EXPECT_EQ(r, 0.0);  // nothing rendered
    EXPECT_EQ(snapshot().dropped_frames, 0u);
}

}  // namespace

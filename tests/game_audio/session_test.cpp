// The session's opening order, main loop and outcomes over a scripted audio system and a fake
// clock, with the simulated receiver for the backend checks.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "game_audio/session.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/scripted_audio.h"
#include "support/sim_receiver.h"

namespace {

using namespace game_audio;
using test_support::eventually;

// Leaves channels at the MixFormat default. A block_align of 8 with 32-bit samples makes two
// floats per frame, the layout the loud packet in a later test writes by hand.
MixFormat stereo_float() {
    MixFormat f;
    f.tag = kTagFloat;
    f.bits = 32;
    f.block_align = 8;
    return f;
}
// Four channels in an 8-byte frame leave 2 bytes per sample, and the mask 0x33 has four bits set,
// one for each channel. Tag and bits stay at their defaults.
MixFormat haptic_pcm() {
    MixFormat f;
    f.channels = 4;
    f.block_align = 8;
    f.extensible = true;
    f.extra_size = 22;
    f.channel_mask = 0x33;
    return f;
}

// SessionInputs holds raw pointers to the audio, stop, retries and clock members, so a session
// thread has to be joined before the fixture is destroyed. The session runs on the fake clock,
// while the simulated receiver and its backend use the system clock. sim is declared ahead of
// backend because backend's initializer takes it.
class Session : public ::testing::Test {
public:
    test_support::FakeClock clock;
    test_support::ScriptedAudio audio;
    test_support::SimReceiver sim{common::system_clock()};
    std::shared_ptr<hid::SharedBackend> backend = std::make_shared<hid::SharedBackend>(sim, common::system_clock());
    std::atomic<bool> stop{false};
    std::atomic<int> retries{0};
    std::atomic<long long> wall{1'000'000};
    SessionInputs in;

    // Also called by hand between the refusal cases. It replaces devices, formats, parameters,
    // status and the connection id, but leaves stop, wall and the audio open counters as they
    // were.
    void SetUp() override {
        clock.set_real_pause(common::Millis(0));
        audio.devices = {{"spk", "Desk Speakers", true, {}}, {"haptic", "DualSense Wireless Controller", true, {}}};
        audio.default_id = "spk";
        audio.formats = {{"spk", stereo_float()}, {"haptic", haptic_pcm()}};
        connect({});
        in.audio = &audio;
        in.backend = backend;
        in.stop = &stop;
        in.params = std::make_shared<Locked<Params>>();
        in.status = std::make_shared<Locked<CaptureStatus>>();
        in.retries = &retries;
        in.clock = &clock;
        // fetch_add returns the old value, so successive reads are 1'000'000, 1'000'003 and so on:
        // time moves 3 ms per read, with no real waiting.
        in.wall_ms = [this] { return wall.fetch_add(3); };
    }
    // The receiver is added first so that connecting can find it. Connecting and reading the
    // identity happen under one backend lock, so the id belongs to the connection just made.
    void connect(const test_support::ReceiverSpec& spec) {
        sim.add_receiver(spec);
        auto lock = backend->lock_backend().value();
        lock->connect_blocking();
        in.connection = lock->identity()->id;
    }
    // Answers a copy taken under the lock, so callers may compare its fields while the session
    // thread goes on writing.
    CaptureStatus status() {
        std::lock_guard lock(in.status->m);
        return in.status->value;
    }
    // Runs one session on a thread until `until` holds (then stops it) and answers its outcome.
    Outcome run_until(const std::function<bool()>& until) {
        Outcome out;
        std::thread t([&] { out = run_audio_session(in); });
        const bool reached = eventually([&] { return until(); });
        // Set even when the condition was never met, so that join() can return; the failed wait is
        // reported only afterwards. out is read only after the join, so it needs no lock.
        stop = true;
        t.join();
        EXPECT_TRUE(reached);
        return out;
    }
};

TEST_F(Session, RefusalsComeBeforeAnyStreamIsOpened) {
    struct Case {
        const char* name;
        std::function<void(Session&)> arrange;
        Outcome::Kind kind;
        std::string message;
        bool hold_backend = false;
    } cases[] = {
        {"the receiver as the game-sound source", [](Session& s) { s.audio.default_id = "haptic"; },
         Outcome::Kind::Fatal, text::kReceiverAsInput},
        {"invalid parameters", [](Session& s) { s.in.params->value.cutoff_hz = 10; }, Outcome::Kind::Fatal,
         "低频截止超出范围"},
        {"a busy backend", [](Session&) {}, Outcome::Kind::Recoverable, text::kBackendBusy, true},
        {"another connection", [](Session& s) { s.in.connection += 1; }, Outcome::Kind::Fatal, text::kReceiverGone},
        {"an inactive device", [](Session& s) { s.audio.devices[0].active = false; }, Outcome::Kind::Recoverable,
         text::kDeviceInactive},
        {"a device that is gone", [](Session& s) { s.audio.default_id = "nothing"; }, Outcome::Kind::Recoverable,
         "播放设备暂不可用（0x80070490）"},
        {"a stop before opening", [](Session& s) { s.stop = true; }, Outcome::Kind::Stopped, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once; running it again keeps one case's arrangement
        // out of the next.
        SetUp();
        c.arrange(*this);
        std::optional<hid::SharedBackend::Lock> held;
        if (c.hold_backend) held.emplace(backend->lock_backend().value());
        const Outcome out = run_audio_session(in);
        // Held while the session runs, and given back before the next round, because connect()
        // calls value() on the backend lock.
        held.reset();
        EXPECT_EQ(out.kind, c.kind);
        EXPECT_EQ(out.message, c.message);
        // The counters are not reset between rounds, so zero here covers the earlier cases too.
        EXPECT_EQ(audio.loopback_opens, 0);
        EXPECT_EQ(audio.render_opens, 0);
        // SetUp does not clear stop, which the last case sets.
        stop = false;
    }
}

TEST_F(Session, AReceiverOutsideDs5ModeIsRefused) {
    test_support::SimReceiver other{common::system_clock()};
    test_support::ReceiverSpec spec;
    spec.product_id = 0x09CC;
    other.add_receiver(spec);
    backend = std::make_shared<hid::SharedBackend>(other, common::system_clock());
    backend->lock_backend().value()->connect_blocking();
    in.backend = backend;
    in.connection = backend->lock_backend().value()->identity()->id;
    const Outcome out = run_audio_session(in);
    EXPECT_EQ(out.kind, Outcome::Kind::Fatal);
    EXPECT_EQ(out.message, text::kNeedsDs5);
    // Both shared pointers are dropped here because the backend was built over the local `other`,
    // which is destroyed before the fixture's members are.
    in.backend.reset();
    backend.reset();
}

TEST_F(Session, SilentPacketsStillAdvanceTheChainAndTheRenderQueue) {
    // 20 packets of 480 frames are exactly the 9600 the wait asks for, so each packet has to count
    // although it carries no bytes.
    for (int i = 0; i < 20; ++i) audio.queue({{}, 480, true});
    const Outcome out = run_until([&] { return status().frames >= 9600 && audio.rendered_bytes() > 0; });
    EXPECT_EQ(out.kind, Outcome::Kind::Stopped);
    std::lock_guard lock(audio.m);
    for (auto b : audio.rendered) ASSERT_EQ(b, 0);
    EXPECT_EQ(audio.render_opens, 1);
    EXPECT_EQ(audio.loopback_opens, 1);
}

TEST_F(Session, ASignalReachesTheStatusPeakAndAModeChangeRenamesTheRun) {
    std::vector<std::uint8_t> loud(480 * 8);
    // 480 frames at 48000 Hz are 10 ms, or 0.6 of a 60 Hz cycle. The crest of 0.8 falls at frame
    // 200, so each packet holds it. Left and right get the same value.
    for (std::size_t i = 0; i < 480; ++i) {
        const float v = 0.8f * std::sin(6.2831853f * 60.0f * static_cast<float>(i) / 48000.0f);
        std::memcpy(loud.data() + i * 8, &v, 4);
        std::memcpy(loud.data() + i * 8 + 4, &v, 4);
    }
    // Tops the queue up whenever fewer than four packets wait, so the signal lasts as long as the
    // session. It ends on the stop flag that run_until sets, so it is joined after that call.
    std::thread feeder([&] {
        while (!stop) {
            bool low = false;
            {
                std::lock_guard lock(audio.m);
                low = audio.packets.size() < 4;
            }
            if (low) audio.queue({loud, 480, false});
            std::this_thread::yield();
        }
    });
    // Written without the lock because the session thread has not started; the change inside the
    // wait below does take it.
    in.params->value.mode = Mode::Wave;
    // The mode is switched only once the first name and a real peak have both been seen, and the
    // wait ends when the message carries the second name.
    Outcome out = run_until([&] {
        const auto s = status();
        if (s.message == "触觉声场：Desk Speakers · 低频波形 · 48000 Hz" && s.peak[0] > 0.01f) {
            std::lock_guard lock(in.params->m);
            in.params->value.mode = Mode::Impact;
        }
        return status().message == "触觉声场：Desk Speakers · 环境滤震 · 48000 Hz";
    });
    feeder.join();
    EXPECT_EQ(out.kind, Outcome::Kind::Stopped);
    EXPECT_EQ(retries.load(), 0);
}

TEST_F(Session, AWallClockJumpForwardReopensAndOneBackwardIsAccepted) {
    std::atomic<int> calls{0};
    in.wall_ms = [&] {
        const int n = ++calls;
        if (n == 50) wall -= 60'000;  // set back a minute: accepted
        if (n == 400) wall += 3'000;  // a resume
        return wall.fetch_add(3);
    };
    const Outcome out = run_audio_session(in);
    EXPECT_EQ(out.kind, Outcome::Kind::Recoverable);
    EXPECT_EQ(out.message, text::kResumed);
    // Nothing sets stop here, so the session ends by itself. Reaching call 400 shows that call 50,
    // which reads 59'997 ms earlier than call 49, did not end it. Call 400 reads 3'003 ms after
    // call 399.
    EXPECT_GE(calls.load(), 400);
}

TEST_F(Session, TheDefaultDeviceIsWatchedAndTheReceiverCheckedOnEveryTick) {
    std::thread t([&] {
        // rfind with position 0 is a starts-with test: the default is changed only after the
        // session has announced itself as running.
        eventually([&] { return status().message.rfind("触觉声场：", 0) == 0; });
        std::lock_guard lock(audio.m);
        audio.default_id = "other";
        audio.devices.push_back({"other", "Headphones", true, {}});
    });
    Outcome out = run_audio_session(in);
    t.join();
    EXPECT_EQ(out.kind, Outcome::Kind::Recoverable);
    EXPECT_EQ(out.message, text::kDefaultChanged);
    EXPECT_EQ(status().message, "触觉声场：Desk Speakers · 环境滤震 · 48000 Hz · 等待播放数据");

    in.endpoint = "spk";  // a chosen device is not followed; a receiver that goes away ends it
    std::thread unplug([&] {
        // The open count carries over from the first run, so 2 means the second session has its
        // stream. The default is still "other" at this point, yet the session is asked for "spk".
        eventually([&] { return audio.loopback_opens == 2; });
        sim.unplug(sim.enumerate(0, 0).value().at(0).path);
        backend->lock_backend().value()->connect_blocking();
    });
    out = run_audio_session(in);
    unplug.join();
    EXPECT_EQ(out.kind, Outcome::Kind::Fatal);
    EXPECT_EQ(out.message, text::kReceiverGone);
}

}  // namespace

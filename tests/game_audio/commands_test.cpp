// The game_audio_ commands over the managed Audio: parameters, defaults, status, saving and loading,
// and the conversion switch with its replacement rules.
#include "game_audio/commands.h"

#include <condition_variable>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/runtime.h"
#include "common/state_registry.h"
#include "game_audio/params.h"
#include "game_audio/session.h"
#include "game_audio/start_entry.h"
#include "support/eventually.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace game_audio;
using test_support::eventually;

// An audio system whose every connection waits at a gate, so a conversion can be held inside its
// opening while the test issues more commands.
struct GateAudio final : AudioSystem {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    common::Expected<std::shared_ptr<void>> init_thread() override { return std::shared_ptr<void>(); }
    // Counts the caller in, blocks until release() and then fails with "closed". A conversion
    // therefore gets no device: it is held while opening and ends with an error once let go. The
    // gate does not close again, so later callers pass straight to the error.
    AudioResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override {
        std::unique_lock lock(m);
        ++waiting;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --waiting;
        return common::Unexpected(AudioError{audio_code::kOther, "closed"});
    }
    void release() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
    int at_gate() {
        std::lock_guard lock(m);
        return waiting;
    }
};

class GameAudioCommands : public ::testing::Test {
public:
    // Members are built in the order declared: the backend refers to sim, and deps is filled from
    // audio, backend, gate and tmp, so these have to come first.
    test_support::SimReceiver sim{common::system_clock()};
    std::shared_ptr<hid::SharedBackend> backend = std::make_shared<hid::SharedBackend>(sim, common::system_clock());
    std::shared_ptr<GateAudio> gate = std::make_shared<GateAudio>();
    std::shared_ptr<Audio> audio = make_audio();
    test_support::TempDir tmp;
    CommandDeps deps{audio, backend, gate, tmp.path(), &common::system_clock()};

    void connect() {
        sim.add_receiver();
        // The lock is a temporary, released at the end of this statement; a command that follows
        // finds the backend free.
        backend->lock_backend().value()->connect_blocking();
    }
    void TearDown() override {
        // Has to come before the reset: a conversion still held at the gate could not end, and
        // waiting for it would hang.
        gate->release();
        audio.reset();  // stops and awaits what still runs
    }
    std::string set(bool enabled, const std::string& endpoint = {}, const std::string& output = {}) {
        // Folds the result into one string, "null" for success and the error text otherwise, so
        // one comparison covers both.
        auto r = game_audio_set(deps, enabled, endpoint, output);
        return r.ok ? std::string("null") : r.error;
    }
    CaptureStatus status() { return audio->status(); }
    std::shared_ptr<std::atomic<bool>> live_stop() {
        std::lock_guard lock(audio->slot_lock());
        // The address of the stop flag tells conversions apart: same pointer, same conversion.
        // Sharing it lets a test read the flag after the conversion has been replaced. Null means
        // the slot is empty.
        return audio->slot() ? audio->slot()->stop : nullptr;
    }
};

TEST_F(GameAudioCommands, SwitchingOffWithNothingRunningAndRefusalsBeforeAnyStart) {
    EXPECT_EQ(set(false), "null");
    EXPECT_EQ(status().message, text::kSwitchedOff);
    EXPECT_FALSE(status().running);

    EXPECT_EQ(set(true), text::kConnectReceiverFirst);  // no receiver
    connect();
    {
        // Held by this same thread while the command runs, so a command that waited for the lock
        // would never return. The braces release it before the next step.
        auto held = backend->lock_backend().value();
        EXPECT_EQ(set(true), text::kBackendUnavailable);  // tried once, never waited for
    }
    audio->exiting().store(true);
    EXPECT_EQ(set(true), text::kExiting);
    EXPECT_EQ(live_stop(), nullptr);  // nothing was started
}

TEST_F(GameAudioCommands, RepeatingTheSelectionKeepsTheConversionAndAChangeReplacesItOnceAtATime) {
    connect();
    EXPECT_EQ(set(true, "spk"), "null");
    EXPECT_TRUE(status().running);
    EXPECT_EQ(status().message, text::kOpening);
    // The conversion opens on another thread, so the test waits until it is really held at the
    // gate before it sends more commands.
    ASSERT_TRUE(eventually([&] { return gate->at_gate() == 1; }));
    const auto first = live_stop();

    EXPECT_EQ(set(true, "spk"), "null");  // same selection: nothing changes
    EXPECT_EQ(live_stop(), first);
    EXPECT_FALSE(first->load());

    EXPECT_EQ(set(true, "phones"), "null");  // replaced: the old one is told to stop
    // The replacement is accepted at once, though the first conversion is still inside its opening
    // and can only see the flag later.
    EXPECT_TRUE(first->load());
    const auto second = live_stop();
    EXPECT_NE(second, first);
    // The new thread still waits for the old one, which is held at the gate.
    EXPECT_EQ(set(true, "spk"), text::kReleasingOld);
    EXPECT_EQ(live_stop(), second);

    gate->release();
    // The failed opening ends the conversion on its own thread, so its ended flag is polled under
    // the slot lock.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(audio->slot_lock());
        return audio->slot()->ended->load();
    }));
    // A conversion that has ended makes room for a new one at once.
    EXPECT_EQ(set(false), "null");
    // Switched off at once, because the conversion had already ended. With a live one the same
    // command reports kStopping, as in the next test.
    EXPECT_EQ(status().message, text::kSwitchedOff);
}

TEST_F(GameAudioCommands, StoppingALiveConversionAndTheExitStep) {
    connect();
    ASSERT_EQ(set(true), "null");
    ASSERT_TRUE(eventually([&] { return gate->at_gate() == 1; }));
    EXPECT_EQ(set(false), "null");
    // running turns false with the command, although the thread is still at the gate; the message
    // tells the two states apart.
    EXPECT_EQ(status().message, text::kStopping);
    EXPECT_FALSE(status().running);
    EXPECT_TRUE(live_stop()->load());

    EXPECT_FALSE(audio->request_stop());  // its thread has not ended yet
    EXPECT_TRUE(audio->exiting().load());
    gate->release();
    // Calling it again is allowed and is how the exit step waits: it returns false until the
    // thread has ended, then empties the slot and returns true.
    ASSERT_TRUE(eventually([&] { return audio->request_stop(); }));
    EXPECT_EQ(live_stop(), nullptr);  // taken out of the slot
    EXPECT_EQ(status().message, text::kSwitchedOff);
}

Params params_with(const std::function<void(Params&)>& edit) {
    Params p;
    edit(p);
    return p;
}

common::Json params_arg(const Params& p) { return common::Json::parse(write_params(p)); }

TEST_F(GameAudioCommands, ParamsTakeEveryValueAndTheModeOnlyWhenEdited) {
    const Params wave = params_with([](Params& p) {
        p.mode = Mode::Wave;
        p.cutoff_hz = 200;
    });
    struct Case {
        const char* name;
        // Without this flag, a mode that differs from the live one counts as edited; with false,
        // the mode sent is ignored and the other values are still taken.
        std::optional<bool> mode_edited;
        Mode want;
    } cases[] = {{"modeEdited false keeps the live mode", false, Mode::Impact},
                 {"absent and different: edited", std::nullopt, Mode::Wave},
                 {"modeEdited true", true, Mode::Wave}};
    for (const auto& c : cases) {
        // Back to Impact for each case, since the wave parameters have to differ from the live
        // mode for the flag to matter.
        audio->set_params(Params{});
        auto r = game_audio_params(*audio, params_arg(wave), c.mode_edited);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(audio->params().mode, c.want) << c.name;
        EXPECT_EQ(audio->params().cutoff_hz, 200.0f) << c.name;
        ASSERT_TRUE(r.record);
        // The reply holds the parameters as applied, so its mode can differ from the one sent.
        EXPECT_EQ(r.value_text(), write_params(audio->params())) << c.name;
    }

    audio->set_params(Params{});
    auto extra = params_arg(wave);
    extra["loud"] = true;
    auto refused = game_audio_params(*audio, extra, std::nullopt);
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("unknown field `loud`"), std::string::npos) << refused.error;
    auto range = game_audio_params(*audio, params_arg(params_with([](Params& p) { p.cutoff_hz = 59.9f; })), true);
    EXPECT_EQ(range.error, "低频截止超出范围");
    // Covers both refusals: a call is taken whole or not at all, so the valid fields sent along
    // with a bad one are dropped too.
    EXPECT_EQ(audio->params(), Params{});  // nothing applied
}

TEST_F(GameAudioCommands, DefaultsKeepTheModeAndStatusReportsTheLiveParameters) {
    audio->set_params(params_with([](Params& p) {
        p.mode = Mode::Wave;
        p.impact = 0.1f;
        p.mix_ordinary = true;
    }));
    {
        // The scope gives the lock back before the commands below read the same status.
        std::lock_guard lock(audio->shared_status()->m);
        audio->shared_status()->value.peak = {0.5f, std::nanf("")};
        audio->shared_status()->value.frames = 7;
    }
    EXPECT_TRUE(apply_defaults(*audio).ok);
    Params want;
    want.mode = Mode::Wave;
    EXPECT_EQ(audio->params(), want);
    // Compared as text, which also fixes the key order and number forms such as 3.0. JSON has no
    // NaN, so the second peak is written as null.
    EXPECT_EQ(status_reply(*audio).value_text(),
              R"({"running":false,"recovering":false,"message":"","frames":7,"peak":[0.5,null],"droppedFrames":0,)"
              R"("params":{"version":2,"mode":"wave","sensitivityDb":3.0,"cutoffHz":145.0,"impact":0.75,)"
              R"("suppression":0.9,"detail":0.25,"ceilingDb":-2.0,"mixOrdinary":false}})");
}

std::string read_text(const std::filesystem::path& p) {
    // A file that cannot be opened gives an empty string, not an error.
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(GameAudioCommands, SavedParametersComeBackAtTheNextStartAndARefusedFileStays) {
    audio->set_params(params_with([](Params& p) { p.detail = 0.6f; }));
    ASSERT_TRUE(game_audio_save(*audio, tmp.path()).ok);
    const auto file = tmp.path() / kSettingsFile;
    EXPECT_EQ(read_text(file), write_params_pretty(audio->params()));

    struct Case {
        const char* name;
        std::string bytes;
        std::optional<float> detail;  // loaded, else the defaults stay
        std::string message;
    } cases[] = {
        {"the saved file", write_params_pretty(audio->params()), 0.6f, ""},
        {"version 1", R"({"version":1,"mode":"impact","sensitivityDb":3,"cutoffHz":145,"impact":0.75,)"
                      R"("suppression":0.9,"detail":0.6,"ceilingDb":-2,"mixOrdinary":false})",
         std::nullopt, std::string(kSettingsInvalidPrefix) + kVersionUnsupported},
        {"not JSON", "{", std::nullopt, std::string(kSettingsInvalidPrefix) + "EOF while parsing a value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        common::StateRegistry state;
        auto fresh = make_audio();
        state.put(fresh);
        common::Runtime runtime;
        std::ostringstream err;
        common::StartContext ctx{state, runtime, nullptr, common::system_clock(), err, false, tmp.path(), tmp.path()};
        auto entry = start_entry(fresh, backend, gate);
        {
            // The stream is a temporary, closed at the end of the statement, so the bytes are on
            // disk before build runs and can be compared afterwards.
            std::ofstream(file, std::ios::trunc) << c.bytes;
        }
        // nullopt in the refused cases too: bad settings do not stop the start. The defaults stay,
        // and the reason goes to both the status message and the error stream.
        EXPECT_EQ(entry.build(ctx, common::SettingsRead{common::SettingsRead::Kind::Present, c.bytes, {}}), std::nullopt);
        EXPECT_EQ(fresh->params().detail, c.detail.value_or(Params{}.detail)) << c.name;
        EXPECT_EQ(fresh->status().message, c.message) << c.name;
        EXPECT_EQ(err.str(), c.message.empty() ? "" : c.message + "\n") << c.name;
        EXPECT_EQ(read_text(file), c.bytes) << c.name;  // the file is only read
    }

    audio->set_params(params_with([](Params& p) { p.ceiling_db = 0; }));
    // Saving checks the ranges itself, so a value put straight into the live parameters is still
    // refused here.
    EXPECT_EQ(game_audio_save(*audio, tmp.path()).error, "输出软上限超出范围");
}

TEST_F(GameAudioCommands, TheTableHoldsEachCommandWithItsKindAndArgumentChecks) {
    common::CommandTable table;
    register_commands(table, deps);
    using common::CommandKind;
    const std::pair<const char*, CommandKind> kinds[] = {
        {"game_audio_set", CommandKind::Task},      {"game_audio_endpoints", CommandKind::Task},
        {"game_audio_outputs", CommandKind::Task},  {"game_audio_save", CommandKind::Task},
        {"game_audio_params", CommandKind::Sync},   {"game_audio_status", CommandKind::Sync},
        {"game_audio_defaults", CommandKind::Sync},
    };
    // Together with the look-ups below, the equal size shows that the table holds these commands
    // and no others.
    EXPECT_EQ(table.size(), std::size(kinds));
    for (auto [name, kind] : kinds) {
        const auto* command = table.find(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->kind, kind) << name;
    }
    const auto failure = [&](const char* name, const common::Json& args) -> std::string {
        // A body can fail in two ways, by throwing CommandFailure for bad arguments or by
        // returning a result with an error. Both become text here, and success becomes "ok".
        try {
            auto r = table.find(name)->body(args, {});
            return r.ok ? "ok" : r.error;
        } catch (const common::CommandFailure& e) {
            return e.what();
        }
    };
    EXPECT_EQ(failure("game_audio_set", {{"enabled", false}, {"endpoint", ""}}),
              "command game_audio_set missing required key output");
    EXPECT_NE(failure("game_audio_set", {{"enabled", "yes"}, {"endpoint", ""}, {"output", ""}}).find("invalid args"),
              std::string::npos);
    EXPECT_EQ(failure("game_audio_params", common::Json::object()), "command game_audio_params missing required key params");
    // An unknown argument of the command is ignored, unlike an unknown field inside params, which
    // is refused.
    EXPECT_EQ(failure("game_audio_set", {{"enabled", false}, {"endpoint", ""}, {"output", ""}, {"extra", 1}}), "ok");
}

}  // namespace

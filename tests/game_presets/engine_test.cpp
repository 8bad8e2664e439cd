// The game-preset watcher over a fake process table, the simulated receiver and a fake clock.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "game_presets/commands.h"
#include "game_presets/engine.h"
#include "game_presets/fixtures.h"
#include "serial/service.h"
#include "support/fake_clock.h"
#include "support/serial_port_double.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace game_presets {
namespace {

using namespace std::chrono_literals;
using game_presets_test::bank_text;
using game_presets_test::preset;
using game_presets_test::valid_block;
namespace tx = engine_text;

// A process table the test edits between rounds. A process in running is both readable and listed,
// one in unreadable is listed by its pid alone, and one in neither has exited; the engine's exit
// handling depends on that difference.
class FakeProcesses final : public ProcessTable {
public:
    std::vector<ProcessEntry> running;
    std::vector<std::uint32_t> unreadable;  // processes that exist but could not be opened or read
    std::optional<std::string> failure;
    int lists = 0;
    common::Expected<ProcessList> list_processes() override {
        // Counted before the failure check, so a failed listing counts as a scan too.
        ++lists;
        if (failure) return common::Unexpected(*failure);
        ProcessList list;
        list.entries = running;
        // Sorting makes the order independent of the order in which a test starts its games; the
        // tie between equal start times is settled by this order.
        sort_entries(list.entries);
        for (const auto& p : running) list.enumerated.push_back(p.pid);
        list.enumerated.insert(list.enumerated.end(), unreadable.begin(), unreadable.end());
        return list;
    }
};

constexpr char kGamePath[] = R"(C:\Games\Alpha\alpha.exe)";

// Joins the real Games, commands and watcher rounds to a simulated receiver, a fake process list
// and a fake clock. Rounds are run by hand through round(), so a test decides what changes between
// two of them. Members are public because the scenario functions further down work on an
// EngineTest from outside the class.
class EngineTest : public ::testing::Test {
public:
    test_support::TempDir tmp;
    // Declared ahead of the receiver, the backend and Games, which are built on it. Members are
    // destroyed in reverse order, so the clock outlives them.
    test_support::FakeClock clock;
    std::unique_ptr<test_support::SimReceiver> sim;
    std::unique_ptr<hid::SharedBackend> shared;
    std::shared_ptr<test_support::FullConfigModel> model;
    std::unique_ptr<Games> games;
    FakeProcesses processes;
    common::Runtime runtime;
    // deps() hands out a callback that reads this flag whenever it is asked, so flipping it also
    // affects a step already under way.
    bool unlocked = true;
    Block original, game_block, exit_block;
    std::string receiver_path;
    std::function<void()> on_config_read;  // runs once inside the next report-25 read
    std::function<void(const hid::Report&)> on_config_write;  // runs inside every report-25 write
    common::CommandTable commands;
    serial::Serial serial_state;

    // Builds the receiver from the handler table up, then connects the backend, then saves a
    // configuration with one enabled rule: the game gets p-game, and since no exit preset is
    // named, its exit brings back the block from before.
    void SetUp() override {
        original = valid_block(kBlock991);
        game_block = original;
        // The two presets differ from the original block in this single value, 150 for the game
        // and 60 for the exit, which is enough to tell the three blocks apart.
        game_block[at::kGains] = 150;
        exit_block = original;
        exit_block[at::kGains] = 60;
        auto table = test_support::SimReceiver::default_handlers();
        model = test_support::add_full_config_write_model(table, original);
        // The model's handler is copied before the slot is overwritten, as the wrapper has to call
        // it and not itself.
        auto inner = table[kFullConfigReport].get;
        table[kFullConfigReport].get = [this, inner](test_support::SimReceiver::Firmware& f, const hid::Report& r) {
            // The hook is taken out before it runs, so a later read does not run it again and a
            // hook that causes another read cannot call itself.
            if (auto hook = std::exchange(on_config_read, nullptr)) hook();
            return inner(f, r);
        };
        auto inner_set = table[kFullConfigReport].set;
        table[kFullConfigReport].set = [this, inner_set](test_support::SimReceiver::Firmware& f,
                                                         const hid::Report& r) {
            // Called before the model sees the report, so a hook can change the world just ahead
            // of the write's effect.
            if (on_config_write) on_config_write(r);
            return inner_set(f, r);
        };
        sim = std::make_unique<test_support::SimReceiver>(clock, table);
        receiver_path = sim->add_receiver();
        // The watcher reads this report before it writes: a phase in progress, or a report that
        // cannot be read, holds the preset back. Byte 2 stays 0 here so that ordinary tests get
        // past that gate.
        hid::Report calibration{};
        calibration[0] = kStickCalibrationReport;
        sim->set_report(receiver_path, kStickCalibrationReport, calibration);
        shared = std::make_unique<hid::SharedBackend>(*sim, clock);
        shared->lock_backend().value()->connect_blocking();

        Config config;
        config.enabled[0] = true;
        config.banks[0] = bank_text({preset("p-game", "竞速", game_block), preset("p-exit", "日常", exit_block)});
        config.rules[0].push_back(Rule{"r1", "Alpha", kGamePath, "p-game", true, true, std::nullopt});
        // Games starts empty with no file on disk, which agree, so the save below is accepted and
        // gives revision 1.
        games = std::make_unique<Games>(tmp.path() / kConfigFileName, Config{}, std::nullopt, clock);
        ASSERT_TRUE(games->store(config));
        // The fixture's unique_ptr owns the object, so the shared_ptr for the commands gets a
        // deleter that does nothing. With the default one the object would be deleted twice.
        register_commands(commands, std::shared_ptr<Games>(games.get(), [](Games*) {}), nullptr);
    }
    // Tracked threads are asked to stop and waited for while the members they point to still
    // exist. The wait uses the system clock because those threads run in real time.
    void TearDown() override {
        runtime.begin_shutdown();
        runtime.await_tracked(common::system_clock());
        if (sim) sim->release_hangs();
    }

    // Points at the fixture's own members, so the result must not be used after the test object is
    // gone. Being rebuilt for each round, it carries no state from one to the next.
    WatcherDeps deps() {
        WatcherDeps d;
        d.runtime = &runtime;
        d.backend = shared.get();
        d.devices = sim.get();
        d.games = games.get();
        d.processes = &processes;
        d.clock = &clock;
        d.serial = &serial_state;
        d.session_unlocked = [this] { return unlocked; };
        return d;
    }
    void round() { run_watcher_round(deps()); }
    common::Reply call(const std::string& name, const nlohmann::json& args) {
        return commands.find(name)->body(args, {});
    }
    // Changes the stored configuration as a save between rounds would.
    void edit_config(const std::function<void(Config&)>& change) {
        // The lock covers both reading the configuration and storing it, so the revision copied
        // into next is still the current one when store() compares it.
        std::lock_guard lock(games->mutex());
        Config next = games->config();
        change(next);
        auto saved = games->store(next);
        ASSERT_TRUE(saved) << saved.error();
    }
    // The pages applied a preset of mode 0's bank (unchanged) to the current receiver by hand.
    void manual_apply() {
        std::uint64_t device = 0;
        std::string bank;
        {
            std::lock_guard lock(games->mutex());
            device = shared->lock_backend().value()->live_identity()->id;
            bank = *games->config().banks[0];
        }
        // expected and raw are the same text, so the bank does not change; what the engine learns
        // comes from appliedDevice.
        auto r = call("games_bank", {{"mode", 0}, {"expected", bank}, {"raw", bank}, {"appliedDevice", device}});
        ASSERT_TRUE(r.ok) << r.error;
    }
    void set_calibration_phase(std::uint8_t phase) {
        hid::Report calibration{};
        calibration[0] = kStickCalibrationReport;
        calibration[2] = phase;
        sim->set_report(receiver_path, kStickCalibrationReport, calibration);
    }
    // Runs a reader under the Games lock. The auto return type gives back a copy, so no reference
    // into the engine state outlives the lock.
    template <class F>
    auto engine(F read) {
        std::lock_guard lock(games->mutex());
        return read(games->engine());
    }
    // Commits that reached the receivers of this table (one model serves them all, across replugs).
    int commits() {
        std::lock_guard lock(model->m);
        return model->commits;
    }
    Block stored() {
        std::lock_guard lock(model->m);
        return model->block;
    }
    std::string message() {
        std::lock_guard lock(games->mutex());
        return games->engine().message;
    }
    // Before anything is published this is JSON null, and looking up a key in it gives null again,
    // so a comparison with a stage fails normally instead of throwing.
    nlohmann::json status() {
        std::lock_guard lock(games->mutex());
        return games->engine().published.value_or(nullptr);
    }
    // The default pid 4242 is the one the unreadable-process scenarios list. Another pid with a
    // later start time stands for a new run of the game.
    void start_game(std::uint32_t pid = 4242, std::uint64_t started = 1000, const char* path = kGamePath) {
        processes.running.push_back({pid, started, path});
    }
    // Detection, then the apply after the stability delay.
    void run_until_active() {
        round();
        clock.advance(kStabilityDelay);
        round();
    }
};

TEST_F(EngineTest, LinkedGameIsAppliedAfterTheDelayAndRestoredOnExit) {
    start_game();
    round();
    EXPECT_EQ(message(), "已识别 Alpha，等待稳定后加载");
    EXPECT_EQ(status()["stage"], "pending_apply");
    EXPECT_EQ(stored(), original);

    clock.advance(1s);
    round();  // still within the stability delay
    EXPECT_EQ(stored(), original);

    // Two seconds have passed since detection. One was too short and two are enough, so the delay
    // lies above one second and at most at two.
    clock.advance(1s);
    round();
    EXPECT_EQ(stored(), game_block);
    EXPECT_EQ(message(), "Alpha → 竞速，参数回读一致");
    const auto s = status();
    EXPECT_EQ(s["stage"], "active");
    EXPECT_EQ(s["outcome"], "verified");
    EXPECT_EQ(s["reason"], "matched");
    EXPECT_EQ(s["length"], 1);
    EXPECT_EQ(s["mode"], 0);

    round();  // the game keeps running: nothing more is written
    EXPECT_EQ(message(), "已自动应用：Alpha");
    EXPECT_EQ(stored(), game_block);

    // The pid vanishes from the entries and from the enumerated list together, which is what makes
    // this an exit and not an unreadable process.
    processes.running.clear();
    round();
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(message(), tx::kExitRestored);
    EXPECT_EQ(status()["stage"], "finished");
}

TEST_F(EngineTest, ExitPresetIsAppliedWhenTheRuleNamesOne) {
    {
        std::lock_guard lock(games->mutex());
        Config next = games->config();
        next.rules[0][0].restorePresetId = "p-exit";
        auto saved = games->store(next);
        ASSERT_TRUE(saved) << saved.error();
    }
    start_game();
    run_until_active();
    ASSERT_EQ(stored(), game_block);
    processes.running.clear();
    round();
    // The named preset wins over the earlier block: 60 is stored, where the plain restore of the
    // test above would have brought back the original.
    EXPECT_EQ(stored(), exit_block);
    EXPECT_EQ(message(), "游戏已退出，已应用预设「日常」");
}

TEST_F(EngineTest, PauseStopsSwitchingAndAPauseDuringAStepWaitsForItsEnd) {
    {
        std::lock_guard lock(games->mutex());
        games->set_paused(true);
    }
    start_game();
    run_until_active();
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(message(), kStatusPaused);

    {
        std::lock_guard lock(games->mutex());
        games->set_paused(false);
    }
    // A pause asked for while the step reads the receiver is only a request until the step ends.
    on_config_read = [this] {
        std::lock_guard lock(games->mutex());
        games->set_paused(true);
        EXPECT_FALSE(games->engine().paused);
        EXPECT_EQ(games->engine().pause_request, EngineStatus::PauseRequest::Pause);
    };
    round();
    // The fields are read directly from here on, as message() and status() would ask for the lock
    // this thread already holds.
    std::lock_guard lock(games->mutex());
    EXPECT_TRUE(games->engine().paused);
    EXPECT_EQ(games->engine().message, kStatusPaused);
    // The game was detected in this very round, yet the pause taking effect at the step's end
    // drops the waiting switch.
    EXPECT_FALSE(games->engine().pending);
    EXPECT_EQ(games->engine().published.value()["stage"], "paused");
}

TEST_F(EngineTest, PagesSessionLockedAndSerialPortHoldTheEngineOff) {
    start_game();
    // The lease lies 60 seconds ahead and the run advances the clock by at most two, so it is
    // still in force in both rounds.
    shared->lock_backend().value()->guard_lease() = clock.now() + 60s;
    run_until_active();
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(status()["stage"], "ui_busy");
    EXPECT_EQ(message(), tx::kWaitUi);
    // Zero sends is stricter than an unchanged block: the full configuration is not even requested
    // while a page holds the receiver.
    EXPECT_EQ(sim->calls(test_support::SimOp::Send, kFullConfigReport), 0);

    shared->lock_backend().value()->guard_lease().reset();
    unlocked = false;
    run_until_active();
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(status()["stage"], "session_locked");
    EXPECT_EQ(message(), tx::kSessionLocked);

    unlocked = true;
    // Nothing was lost while the engine held off; with the obstacles gone, one ordinary run of
    // detection and delay applies the preset.
    run_until_active();
    EXPECT_EQ(stored(), game_block);
}

TEST_F(EngineTest, AnOpenSerialPortHoldsTheWriteOffAndAPresetWriteKeepsPortsFromOpening) {
    start_game();
    serial_state.port = std::make_shared<test_support::SerialPortDouble>();
    run_until_active();
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(status()["stage"], "serial_busy");
    EXPECT_EQ(sim->calls(test_support::SimOp::Send, kFullConfigReport), 0);

    // A serial command holding the state skips the round without a write.
    serial_state.port.reset();
    {
        std::unique_lock busy(serial_state.state);
        // The rounds need a thread of their own, since trying a mutex that the same thread already
        // owns is undefined. Joining while the lock is still held proves that the watcher skips
        // the round and does not wait for the serial command.
        std::thread([this] { run_until_active(); }).join();
    }
    EXPECT_EQ(stored(), original);

    // The transaction lock is held for the whole preset write and free again after the round.
    int writes_seen = 0, writes_with_lock_free = 0;
    on_config_write = [&](const hid::Report&) {
        ++writes_seen;
        // Getting the lock here means the preset write runs without it. It is given back at once
        // so that the probe does not hold up the code it watches.
        if (serial_state.transaction_lock.try_lock()) {
            ++writes_with_lock_free;
            serial_state.transaction_lock.unlock();
        }
    };
    run_until_active();
    EXPECT_EQ(stored(), game_block);
    // Without this check the zero on the next line would also hold if no write had been seen at
    // all.
    EXPECT_GT(writes_seen, 0);
    EXPECT_EQ(writes_with_lock_free, 0);
    EXPECT_TRUE(serial_state.transaction_lock.try_lock());
    serial_state.transaction_lock.unlock();
}

TEST_F(EngineTest, ASecondReceiverPausesSwitching) {
    // The different address makes this a second device next to the first. The engine does not pick
    // one of them; it leaves both alone and says so.
    sim->add_receiver(test_support::ReceiverSpec{.address = "a4c1385e7d21"});
    start_game();
    run_until_active();
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(message(), tx::kManyReceivers);
}

TEST_F(EngineTest, LauncherMatchReportsPackagedGame) {
    {
        std::lock_guard lock(games->mutex());
        Config next = games->config();
        // The rule names a launcher in the game's top folder, while the process that runs is
        // Alpha-Win64-Shipping.exe in a Binaries folder below Alpha. The match goes through that
        // layout and is reported as packaged_game with via_launcher set, not as an exact path.
        next.rules[0][0].path = R"(C:\Games\Alpha\Alpha.exe)";
        auto saved = games->store(next);
        ASSERT_TRUE(saved) << saved.error();
    }
    start_game(7, 1, R"(C:\Games\Alpha\Alpha\Binaries\Win64\Alpha-Win64-Shipping.exe)");
    round();
    EXPECT_EQ(status()["reason"], "packaged_game");
    std::lock_guard lock(games->mutex());
    ASSERT_EQ(games->engine().detected.size(), 1u);
    EXPECT_TRUE(games->engine().detected[0].via_launcher);
}

TEST_F(EngineTest, TheLatestStartedMatchIsChosen) {
    {
        std::lock_guard lock(games->mutex());
        Config next = games->config();
        next.rules[0].push_back(Rule{"r2", "Beta", R"(C:\Games\Beta\beta.exe)", "p-exit", true, false, std::nullopt});
        auto saved = games->store(next);
        ASSERT_TRUE(saved) << saved.error();
    }
    // Both rules match a running process. Beta started at 900 and Alpha at 500, so Beta's preset
    // is the one loaded.
    start_game(10, 500);
    start_game(11, 900, R"(C:\Games\Beta\beta.exe)");
    run_until_active();
    EXPECT_EQ(stored(), exit_block);
    EXPECT_EQ(message(), "Beta → 日常，参数回读一致");
}

TEST_F(EngineTest, ParametersChangedBeforeTheApplyAreKept) {
    start_game();
    round();
    Block manual = original;
    // One value changes after detection and before the write. The engine reads the block again
    // when the delay is over, finds something it did not expect and leaves it, so a change made by
    // hand in that gap survives.
    manual[at::kGains + 1] = 120;
    {
        std::lock_guard lock(model->m);
        model->block = manual;
    }
    clock.advance(kStabilityDelay);
    round();
    EXPECT_EQ(stored(), manual);
    EXPECT_EQ(commits(), 0);
    EXPECT_EQ(message(), tx::kSlotUnknown);
    // The process stays ignored while it runs: later rounds neither detect nor write.
    clock.advance(kStabilityDelay);
    round();
    EXPECT_EQ(status()["stage"], "suspended");
    EXPECT_EQ(commits(), 0);
}

TEST_F(EngineTest, ReconnectWithTheSameBlockIsTakenUpWithoutAWrite) {
    start_game();
    run_until_active();
    ASSERT_EQ(stored(), game_block);
    // Counts the chunks received, a finer measure than commits: a write given up before its commit
    // would still show here.
    const int commits_before = static_cast<int>(model->chunks.size());
    const std::string new_path = sim->replug(receiver_path);
    // The reconnect gives the receiver a new path, so the engine cannot go by the path and has to
    // recognise the device and its block.
    shared->lock_backend().value()->connect_blocking();
    round();
    EXPECT_EQ(message(), "已自动应用：Alpha");
    EXPECT_EQ(status()["stage"], "active");
    EXPECT_EQ(static_cast<int>(model->chunks.size()), commits_before);
}

TEST_F(EngineTest, ReconnectWithAnotherBlockRefusesAutomaticWrites) {
    start_game();
    run_until_active();
    ASSERT_EQ(stored(), game_block);
    sim->replug(receiver_path);
    {
        std::lock_guard lock(model->m);
        // A value that neither the preset nor the original explains. After the gap the engine can
        // no longer tell whose parameters these are, so it refuses further automatic writes.
        model->block[at::kGains + 2] = 90;
    }
    shared->lock_backend().value()->connect_blocking();
    round();
    EXPECT_EQ(message(), std::string(tx::kReconnectMismatch) + tx::kRefusedTail);
    EXPECT_EQ(status()["stage"], "refused");
    processes.running.clear();
    round();  // refused: the game's exit writes nothing
    // The game's value 150 is still there; an exit restore would have put the original value back.
    EXPECT_EQ(stored()[at::kGains], game_block[at::kGains]);
    {
        std::lock_guard lock(games->mutex());
        // Resuming after a refusal drops the old switch. The engine does not pick it up again with
        // a block it no longer trusts.
        games->set_paused(false);
        EXPECT_FALSE(games->engine().active);
    }
}

TEST_F(EngineTest, MaintenanceReceiverIsNeverWritten) {
    sim->unplug(receiver_path);
    // The new receiver reports other USB ids, by which the engine takes it to be in maintenance;
    // the stage says so and no commit is sent.
    receiver_path = sim->add_receiver(test_support::ReceiverSpec{.vendor_id = 0xCAFE, .product_id = 0x4041});
    shared->lock_backend().value()->connect_blocking();
    start_game();
    run_until_active();
    EXPECT_EQ(status()["stage"], "maintenance");
    EXPECT_EQ(commits(), 0);
}

TEST_F(EngineTest, ASaveDuringAStepIsRefused) {
    start_game();
    std::optional<common::Status> during;
    on_config_read = [&] {
        std::lock_guard lock(games->mutex());
        Config next = games->config();
        next.enabled[1] = true;
        during = games->store(next);
    };
    round();
    // An empty optional would mean that the hook never ran, so this proves that the save was tried
    // inside the step.
    ASSERT_TRUE(during);
    EXPECT_EQ(during->error(), kEngineChecking);
    // The refused save does not disturb the step, which goes on to report the game it found.
    EXPECT_EQ(message(), "已识别 Alpha，等待稳定后加载");
}

// games_save and games_bank tell the engine what their change means for its switches.
TEST_F(EngineTest, SavedRulesAndAManualApplyEndTheEnginesSwitch) {
    common::CommandTable table;
    auto shared_games = std::shared_ptr<Games>(games.get(), [](Games*) {});
    register_commands(table, shared_games, nullptr);
    const auto call = [&](const std::string& name, const nlohmann::json& args) {
        return table.find(name)->body(args, {});
    };

    // A manual apply of this bank while the switch waits: the engine writes nothing.
    start_game();
    round();
    std::uint64_t device = 0;
    std::string bank;
    {
        std::lock_guard lock(games->mutex());
        // The device id comes from the waiting switch itself, so the manual apply is reported for
        // the very receiver the engine is about to write to.
        device = games->engine().pending->device_id;
        bank = *games->config().banks[0];
    }
    auto r = call("games_bank", {{"mode", 0}, {"expected", bank}, {"raw", bank}, {"appliedDevice", device}});
    ASSERT_TRUE(r.ok) << r.error;
    clock.advance(kStabilityDelay);
    round();
    EXPECT_EQ(commits(), 0);
    EXPECT_EQ(message(), "Alpha" + std::string(tx::kKeptManual));

    // Disabling the rule ends the active switch without restoring anything.
    std::uint64_t revision = 0;
    {
        std::lock_guard lock(games->mutex());
        revision = games->config().revision;
    }
    nlohmann::json rule = rule_json(Rule{"r1", "Alpha", kGamePath, "p-game", false, true, std::nullopt});
    // The same rule id comes back with enabled set to false and the current revision, so the save
    // is accepted and the engine recognises the rule behind its switch.
    r = call("games_save", {{"mode", 0}, {"revision", revision}, {"enabled", true}, {"rules", {rule}}});
    ASSERT_TRUE(r.ok) << r.error;
    {
        std::lock_guard lock(games->mutex());
        EXPECT_FALSE(games->engine().active);
        EXPECT_EQ(games->engine().message, "关联已移除或停用，保留当前参数");
    }
    processes.running.clear();
    round();
    // Zero commits over the whole test: the manual apply cancelled the load, and the disabled rule
    // cancelled the restore.
    EXPECT_EQ(commits(), 0);
    EXPECT_EQ(stored(), original);
}

TEST_F(EngineTest, ProcessListFailureKeepsParameters) {
    processes.failure = "boom";
    round();
    EXPECT_EQ(message(), std::string(tx::kListFailed) + "boom");
}

TEST_F(EngineTest, RoundsWithNothingToMatchSkipTheProcessScan) {
    start_game();
    const auto disable_rule = [](Config& c) { c.rules[0][0].enabled = false; };
    edit_config(disable_rule);
    round();
    // With no enabled rule and no switch to watch over, listing processes could not change
    // anything, so the round leaves the table alone.
    EXPECT_EQ(processes.lists, 0);
    EXPECT_EQ(status()["stage"], "waiting");
    EXPECT_TRUE(engine([](const EngineStatus& e) { return e.detected.empty(); }));

    edit_config([](Config& c) { c.rules[0][0].enabled = true; });
    run_until_active();
    // One scan for detection and one for the apply.
    EXPECT_EQ(processes.lists, 2);
    // The rule switched off while its game runs: the game's exit must still be seen.
    edit_config(disable_rule);
    processes.running.clear();
    round();
    // The disabled rule alone would give no reason to scan, but the active switch does. The scan
    // finds the game gone, the original block returns, and with nothing left to watch the next
    // round stays at three scans.
    EXPECT_EQ(processes.lists, 3);
    EXPECT_EQ(stored(), original);
    round();
    EXPECT_EQ(processes.lists, 3);

    // A scan failure shows only in rounds that scan.
    processes.failure = "boom";
    round();
    EXPECT_NE(message(), std::string(tx::kListFailed) + "boom");
}

TEST_F(EngineTest, ShutdownEndsTheWatcherWithinItsBound) {
    auto d = deps();
    // The lambda keeps its own copy of the dependencies for the thread. Shutdown follows at once,
    // so the thread may be stopped before or during its first round, and both have to end within
    // the bound.
    runtime.spawn_tracked("game-presets", [d] { game_preset_scan_thread(d); });
    runtime.begin_shutdown();
    const auto out = runtime.await_tracked(common::system_clock());
    EXPECT_TRUE(out.all_stopped);
    EXPECT_TRUE(out.stragglers.empty());
}

// A pause asked for while the write waits for its acknowledgement stops the write there: no
// restage over a receiver that ignores commits.
TEST_F(EngineTest, APauseDuringAWriteStopsItsRetries) {
    model->ignore_commits = true;
    auto* m = model.get();
    bool asked = false;
    m->on_get = [&, m] {
        // Waits for the read that follows the first commit. The order of the two tests matters:
        // asked is set once a commit has been seen, so earlier reads do not use up the single
        // pause.
        if (m->commits != 1 || std::exchange(asked, true)) return;
        std::lock_guard lock(games->mutex());
        games->set_paused(true);
    };
    start_game();
    run_until_active();
    EXPECT_EQ(commits(), 1);
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(status()["stage"], "paused");
    EXPECT_EQ(status()["outcome"], "previous_receipt_only");
    EXPECT_EQ(message(), kStatusPaused);

    // Without the pause the apply restages twice, each time with the receipt as its guard.
    {
        std::lock_guard lock(games->mutex());
        games->set_paused(false);
    }
    asked = true;
    processes.running.clear();
    // A new pid and a later start time make this a new process, so what the engine decided about
    // the first run does not apply to it.
    start_game(4343, 2000);
    run_until_active();
    // One commit from the paused attempt plus three from this one, the first try and two restages.
    EXPECT_EQ(commits(), 4);
    EXPECT_EQ(status()["outcome"], "previous_receipt_only");
    EXPECT_EQ(message(), "Alpha 加载未确认，已暂停本次自动控制：接收器仍返回上一次的回执，已停止尝试，请核对当前参数");
    // The hook refers to local variables of this test, while the model lives on in the fixture, so
    // it is removed before they go out of scope.
    m->on_get = nullptr;
}

TEST_F(EngineTest, AStepMayWriteOnlyWhileNothingElseHoldsOrStopsIt) {
    const auto ready = [&] { return watcher_step_ready(deps()); };
    // Sets all three fields at once, so each line below starts from a known state and differs from
    // the ready one in a single point.
    const auto mark = [&](bool in_progress, EngineStatus::PauseRequest request, bool paused) {
        std::lock_guard lock(games->mutex());
        games->engine().step_in_progress = in_progress;
        games->engine().pause_request = request;
        games->engine().paused = paused;
    };
    using R = EngineStatus::PauseRequest;
    mark(true, R::None, false);
    EXPECT_TRUE(ready());
    mark(false, R::None, false);
    EXPECT_FALSE(ready()) << "step no longer marked";
    mark(true, R::Pause, false);
    EXPECT_FALSE(ready()) << "pause asked for";
    // Even a request to resume stops the step: requests are carried out when a step ends, so a
    // pending one of either kind has to be let through first.
    mark(true, R::Resume, false);
    EXPECT_FALSE(ready()) << "resume asked for";
    mark(true, R::None, true);
    EXPECT_FALSE(ready()) << "paused";
    mark(true, R::None, false);

    // A command holding the Games lock: the step gives way instead of waiting.
    std::promise<void> held, release;
    std::thread holder([&] {
        std::lock_guard lock(games->mutex());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_FALSE(ready()) << "lock held elsewhere";
    release.set_value();
    holder.join();
    // Ready again as soon as the lock is free, which shows that the lock alone was the cause.
    EXPECT_TRUE(ready());

    unlocked = false;
    EXPECT_FALSE(ready()) << "session locked";
    unlocked = true;
    // Shutdown comes last because the test has no way to take it back.
    runtime.begin_shutdown();
    EXPECT_FALSE(ready()) << "shutting down";
}

// An exit that begins while the chunks go out stops the write before its commit.
TEST_F(EngineTest, ShutdownDuringAWriteSendsNoCommit) {
    on_config_write = [this](const hid::Report& r) {
        if (r[2] == 2) runtime.begin_shutdown();  // the first chunk
    };
    start_game();
    run_until_active();
    EXPECT_EQ(commits(), 0);
    // The chunk during which shutdown began still arrives, but no second one follows, and without
    // a commit the receiver keeps its stored block.
    EXPECT_EQ(model->chunks.size(), 1u);
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(message(), std::string("Alpha 加载未确认，已暂停本次自动控制：未提交预设，") + kTransactionStale);
}

TEST_F(EngineTest, AManualApplyClearsTheActivePresetForLaterRoundsToo) {
    start_game();
    run_until_active();
    // Asks through the games_state command, the way the pages see it, so the published status is
    // tested as well as the engine's fields.
    const auto state = [&] { return call("games_state", {}).value["status"]; };
    EXPECT_EQ(state()["activePresetId"], "p-game");
    manual_apply();
    EXPECT_EQ(state()["activePresetId"], nullptr);
    // The round must not bring the preset back: the game still runs and its rule still names
    // p-game, but the parameters now belong to the user. The game's name stays.
    round();
    EXPECT_EQ(state()["activePresetId"], nullptr);
    EXPECT_EQ(state()["activeGame"], "Alpha");
    EXPECT_EQ(message(), "Alpha" + std::string(tx::kKeptManual));
}

TEST_F(EngineTest, EqualStartTimesTakeTheLaterProcessInTheList) {
    // The second rule's program sorts first in the process list.
    edit_config([](Config& c) {
        c.rules[0].push_back(Rule{"r2", "Aaa", R"(C:\Games\Aaa\aaa.exe)", "p-exit", true, false, std::nullopt});
    });
    start_game(10, 500);
    // Both processes started at 500, and this one has the higher pid. It still loses, because it
    // comes first in the sorted list and the later entry is taken, so neither pid nor the order of
    // starting decides.
    start_game(11, 500, R"(C:\Games\Aaa\aaa.exe)");
    run_until_active();
    EXPECT_EQ(stored(), game_block);
    EXPECT_EQ(message(), "Alpha → 竞速，参数回读一致");
}

TEST_F(EngineTest, RestoredPresetIdIsThatOfTheLastExit) {
    edit_config([](Config& c) { c.rules[0][0].restorePresetId = "p-exit"; });
    const auto restored = [&] { return call("games_state", {}).value["status"]["restoredPresetId"]; };
    start_game();
    run_until_active();
    processes.running.clear();
    round();
    ASSERT_EQ(message(), "游戏已退出，已应用预设「日常」");
    EXPECT_EQ(restored(), "p-exit");

    // The next game's rule restores the block from before its switch: no preset on exit.
    edit_config([](Config& c) { c.rules[0][0].restorePresetId.reset(); });
    start_game(4343, 2000);
    run_until_active();
    processes.running.clear();
    round();
    ASSERT_EQ(message(), tx::kExitRestored);
    // The second game switched from the exit block to its own preset and back. The stored values
    // equal p-exit, yet they were restored as a remembered block, so the reported preset id has to
    // be null.
    EXPECT_EQ(stored(), exit_block);
    EXPECT_EQ(restored(), nullptr);
}

TEST_F(EngineTest, AnApplyThatRefusesWritesIgnoresItsProcess) {
    // The commit goes through but the stored block differs from what was sent, so reading it back
    // cannot confirm the preset. The receiver's contents are then uncertain, and the engine stops
    // writing altogether.
    model->spoil_stored = true;
    start_game();
    run_until_active();
    const std::string text = "Alpha 加载未确认，已暂停本次自动控制：预设提交结果未确认：预设回读不一致";
    EXPECT_EQ(message(), text + tx::kRefusedTail);
    EXPECT_EQ(status()["stage"], "refused");
    engine([&](const EngineStatus& e) {
        ASSERT_EQ(e.ignored.size(), 1u);
        EXPECT_EQ(e.ignored[0].pid, 4242u);
        // The ignored entry keeps the reason without the refusal's closing text, which the engine
        // adds for display.
        EXPECT_EQ(e.ignored[0].text, text);
    });
}

// Watcher scenarios: what the engine shows after them.
struct Scenario {
    const char* name;
    std::function<void(EngineTest&)> run;
    const char* stage;
    std::string text;
    int commits;  // report-25 commits over the whole scenario
};
// GoogleTest prints the parameter when a case fails; with this it shows the scenario's name
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

// These strings must stand above kScenarios: objects in one file are initialised in the order they
// are defined, and the table joins them into its expected texts. Being std::string, they also
// allow + with plain character constants.
const std::string kRefusedTail = tx::kRefusedTail;
const std::string kDeleted = kPresetDeleted;

// Leaves one commit behind, which the scenarios' totals include. A failed ASSERT ends this helper
// and not the scenario that called it.
void active_game(EngineTest& t) {
    t.start_game();
    t.run_until_active();
    ASSERT_EQ(t.stored(), t.game_block);
}
// A game starts under a changed configuration and outlasts the stability delay.
void configured_game(EngineTest& t, const std::function<void(Config&)>& change) {
    t.edit_config(change);
    t.start_game();
    t.run_until_active();
}
void game_exits(EngineTest& t) {
    t.processes.running.clear();
    t.round();
}
// Changes the model directly, as a write from elsewhere would, so the commit count does not move.
void change_block_by_hand(EngineTest& t) {
    std::lock_guard lock(t.model->m);
    t.model->block[at::kGains + 1] = 120;
}

const Scenario kScenarios[] = {
    {"another_receiver_after_unplug",
     [](EngineTest& t) {
         active_game(t);
         t.sim->unplug(t.receiver_path);
         t.receiver_path = t.sim->add_receiver(test_support::ReceiverSpec{.address = "a4c1385e7d99"});
         // The report was set for the old path in SetUp, so the new receiver needs its own, or the
         // round would stop at the unreadable calibration.
         t.set_calibration_phase(0);
         t.shared->lock_backend().value()->connect_blocking();
         t.round();
     },
     "refused", tx::kNotSameReceiver + kRefusedTail, 1},
    {"usb_mode_changed_in_game",
     [](EngineTest& t) {
         active_game(t);
         {
             std::lock_guard lock(t.model->m);
             t.model->mode = 1;
         }
         t.round();
     },
     "refused", tx::kModeChanged + kRefusedTail, 1},
    {"game_process_unreadable",
     [](EngineTest& t) {
         active_game(t);
         t.processes.running.clear();
         // Listed by pid but absent from the readable entries: the game may well be running, so
         // this must not be taken for its exit.
         t.processes.unreadable = {4242};
         t.round();
         EXPECT_EQ(t.stored(), t.game_block);  // no exit action
     },
     "active", tx::kProcessUnreadable, 1},
    {"exit_restore_rejected",
     [](EngineTest& t) {
         active_game(t);
         // Set after the switch succeeded, so it hits the exit restore. The rejected commit is
         // counted too, which makes two.
         t.model->reject_commits = true;
         game_exits(t);
     },
     "refused", std::string(tx::kExitUnconfirmed) + "设备拒绝应用预设" + kRefusedTail, 2},
    {"manual_change_while_reconnecting",
     [](EngineTest& t) {
         active_game(t);
         t.sim->replug(t.receiver_path);
         t.shared->lock_backend().value()->connect_blocking();
         // Apart from this counter the scenario equals a plain reconnect with the same block,
         // which is taken up as active. The increase tells the engine that someone else wrote in
         // between, so an equal block no longer proves anything.
         t.shared->lock_backend().value()->write_counts()->mutating_not_led.fetch_add(1);
         t.round();
     },
     "refused", tx::kManualDuringReconnect + kRefusedTail, 1},
    {"receiver_gone_from_the_bus",
     [](EngineTest& t) {
         t.start_game();
         t.round();
         t.sim->unplug(t.receiver_path);
         t.round();
     },
     // The round ends before it publishes: the stage is the one of the round before.
     "pending_apply", tx::kReceiverReplaced, 0},
    {"exit_keeps_the_game_preset",
     [](EngineTest& t) {
         t.edit_config([](Config& c) { c.rules[0][0].restore = false; });
         active_game(t);
         game_exits(t);
         EXPECT_EQ(t.stored(), t.game_block);
     },
     "finished", tx::kExitKeptPreset, 1},
    {"exit_keeps_the_adjusted_parameters",
     [](EngineTest& t) {
         t.edit_config([](Config& c) { c.rules[0][0].restore = false; });
         active_game(t);
         t.manual_apply();
         // This round lets the engine notice the manual apply while the game is still running, and
         // that changes the closing text from the kept preset to the kept adjusted parameters.
         t.round();
         game_exits(t);
     },
     "finished", tx::kExitKeptAdjusted, 1},
    {"manual_change_in_game_skips_the_exit",
     [](EngineTest& t) {
         active_game(t);
         change_block_by_hand(t);
         t.round();
         EXPECT_EQ(t.message(), tx::kSlotUnknown);
         game_exits(t);
     },
     "finished", tx::kExitManual, 1},
    {"ignored_process_stays_ignored_while_unreadable",
     [](EngineTest& t) {
         active_game(t);
         change_block_by_hand(t);
         t.round();
         // The same pid and start time come back later, so this is the old process and not a new
         // run. Being unreadable for one round must not erase the decision to ignore it, even
         // after another full delay.
         const auto game = t.processes.running;
         t.processes.running.clear();
         t.processes.unreadable = {4242};
         t.round();
         t.processes.unreadable.clear();
         t.processes.running = game;
         t.round();
         t.clock.advance(kStabilityDelay);
         t.round();
     },
     "suspended", tx::kSlotUnknown, 1},
    {"exit_preset_missing_before_the_switch",
     [](EngineTest& t) { configured_game(t, [](Config& c) { c.rules[0][0].restorePresetId = "p-gone"; }); },
     "pending_apply", tx::kRestoreUnavailable + kDeleted, 0},
    {"exit_preset_missing_at_the_exit",
     [](EngineTest& t) {
         active_game(t);
         // Here the exit preset goes missing after the switch was made. At the exit there is
         // nothing valid to apply, and the engine keeps the game's block; it does not fall back to
         // the earlier one.
         t.edit_config([](Config& c) { c.rules[0][0].restorePresetId = "p-gone"; });
         t.round();
         game_exits(t);
         EXPECT_EQ(t.stored(), t.game_block);
     },
     "finished", tx::kExitPresetUnavailable + kDeleted, 1},
    {"switching_off_for_the_mode", [](EngineTest& t) { configured_game(t, [](Config& c) { c.enabled[0] = false; }); },
     "disabled", tx::kModeOff, 0},
    {"rule_preset_missing",
     [](EngineTest& t) { configured_game(t, [](Config& c) { c.rules[0][0].presetId = "p-gone"; }); },
     "pending_apply", "Alpha" + std::string(tx::kLoadFailed) + kDeleted, 0},
    {"stick_calibration_running",
     [](EngineTest& t) {
         t.set_calibration_phase(2);
         t.start_game();
         t.run_until_active();
     },
     "calibration", tx::kWaitUi, 0},
    {"stick_calibration_unreadable",
     [](EngineTest& t) {
         // Reading the calibration state fails here, where the scenario above reads a running
         // phase. Both hold the write off with the same text, and the stage tells them apart.
         t.sim->inject({.kind = test_support::Fault::Kind::Error, .op = test_support::SimOp::Get,
                        .report = kStickCalibrationReport, .times = -1});
         t.start_game();
         t.run_until_active();
     },
     "calibration_unreadable", tx::kWaitUi, 0},
};

// Deriving from the fixture gives each scenario its own receiver, configuration and files through
// SetUp.
class WatcherScenarioTest : public EngineTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(WatcherScenarioTest, StageAndText) {
    const Scenario& s = GetParam();
    s.run(*this);
    // Stage and text are compared separately because they can come from different rounds, as when
    // a round ends early after setting its message.
    EXPECT_EQ(status()["stage"], s.stage);
    EXPECT_EQ(message(), s.text);
    EXPECT_EQ(commits(), s.commits);
}

// The scenario names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Watcher, WatcherScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace game_presets

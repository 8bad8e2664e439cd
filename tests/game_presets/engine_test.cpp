// The game-preset watcher over a fake process table, the simulated receiver and a fake clock.
#include <gtest/gtest.h>

#include "game_presets/commands.h"
#include "game_presets/engine.h"
#include "game_presets/fixtures.h"
#include "support/fake_clock.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace game_presets {
namespace {

using namespace std::chrono_literals;
using game_presets_test::bank_text;
using game_presets_test::preset;
using game_presets_test::valid_block;
namespace tx = engine_text;

class FakeProcesses final : public ProcessTable {
public:
    std::vector<ProcessEntry> running;
    std::optional<std::string> failure;
    common::Expected<ProcessList> list_processes() override {
        if (failure) return common::Unexpected(*failure);
        ProcessList list;
        list.entries = running;
        for (const auto& p : running) list.enumerated.push_back(p.pid);
        return list;
    }
};

constexpr char kGamePath[] = R"(C:\Games\Alpha\alpha.exe)";

class EngineTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    test_support::FakeClock clock;
    std::unique_ptr<test_support::SimReceiver> sim;
    std::unique_ptr<hid::SharedBackend> shared;
    std::shared_ptr<test_support::FullConfigModel> model;
    std::unique_ptr<Games> games;
    FakeProcesses processes;
    common::Runtime runtime;
    bool unlocked = true;
    Block original, game_block, exit_block;
    std::string receiver_path;
    std::function<void()> on_config_read;  // runs once inside the next report-25 read

    void SetUp() override {
        original = valid_block(kBlock991);
        game_block = original;
        game_block[at::kGains] = 150;
        exit_block = original;
        exit_block[at::kGains] = 60;
        auto table = test_support::SimReceiver::default_handlers();
        model = test_support::add_full_config_write_model(table, original);
        auto inner = table[kFullConfigReport].get;
        table[kFullConfigReport].get = [this, inner](test_support::SimReceiver::Firmware& f, const hid::Report& r) {
            if (auto hook = std::exchange(on_config_read, nullptr)) hook();
            return inner(f, r);
        };
        sim = std::make_unique<test_support::SimReceiver>(clock, table);
        receiver_path = sim->add_receiver();
        hid::Report calibration{};
        calibration[0] = kStickCalibrationReport;
        sim->set_report(receiver_path, kStickCalibrationReport, calibration);
        shared = std::make_unique<hid::SharedBackend>(*sim, clock);
        shared->lock_backend().value()->connect_blocking();

        Config config;
        config.enabled[0] = true;
        config.banks[0] = bank_text({preset("p-game", "竞速", game_block), preset("p-exit", "日常", exit_block)});
        config.rules[0].push_back(Rule{"r1", "Alpha", kGamePath, "p-game", true, true, std::nullopt});
        games = std::make_unique<Games>(tmp.path() / kConfigFileName, Config{}, std::nullopt, clock);
        ASSERT_TRUE(games->store(config));
    }
    void TearDown() override {
        runtime.begin_shutdown();
        runtime.await_tracked(common::system_clock());
        if (sim) sim->release_hangs();
    }

    WatcherDeps deps() {
        WatcherDeps d;
        d.runtime = &runtime;
        d.backend = shared.get();
        d.devices = sim.get();
        d.games = games.get();
        d.processes = &processes;
        d.clock = &clock;
        d.session_unlocked = [this] { return unlocked; };
        return d;
    }
    void round() { run_watcher_round(deps()); }
    int commits() {
        int n = 0;
        for (const auto& r : sim->sent(receiver_path))
            if (r[0] == kFullConfigReport && r[2] == 3) ++n;
        return n;
    }
    Block stored() {
        std::lock_guard lock(model->m);
        return model->block;
    }
    std::string message() {
        std::lock_guard lock(games->mutex());
        return games->engine().message;
    }
    nlohmann::json status() {
        std::lock_guard lock(games->mutex());
        return games->engine().published.value_or(nullptr);
    }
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
    std::lock_guard lock(games->mutex());
    EXPECT_TRUE(games->engine().paused);
    EXPECT_EQ(games->engine().message, kStatusPaused);
    EXPECT_FALSE(games->engine().pending);
    EXPECT_EQ(games->engine().published.value()["stage"], "paused");
}

TEST_F(EngineTest, PagesSessionLockedAndSerialPortHoldTheEngineOff) {
    start_game();
    shared->lock_backend().value()->guard_lease() = clock.now() + 60s;
    run_until_active();
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(status()["stage"], "ui_busy");
    EXPECT_EQ(message(), tx::kWaitUi);
    EXPECT_EQ(sim->calls(test_support::SimOp::Send, kFullConfigReport), 0);

    shared->lock_backend().value()->guard_lease().reset();
    unlocked = false;
    run_until_active();
    EXPECT_EQ(stored(), original);
    EXPECT_EQ(status()["stage"], "session_locked");
    EXPECT_EQ(message(), tx::kSessionLocked);

    unlocked = true;
    run_until_active();
    EXPECT_EQ(stored(), game_block);
}

TEST_F(EngineTest, ASecondReceiverPausesSwitching) {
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
    const int commits_before = static_cast<int>(model->chunks.size());
    const std::string new_path = sim->replug(receiver_path);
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
        model->block[at::kGains + 2] = 90;
    }
    shared->lock_backend().value()->connect_blocking();
    round();
    EXPECT_EQ(message(), std::string(tx::kReconnectMismatch) + tx::kRefusedTail);
    EXPECT_EQ(status()["stage"], "refused");
    processes.running.clear();
    round();  // refused: the game's exit writes nothing
    EXPECT_EQ(stored()[at::kGains], game_block[at::kGains]);
    {
        std::lock_guard lock(games->mutex());
        games->set_paused(false);
        EXPECT_FALSE(games->engine().active);
    }
}

TEST_F(EngineTest, MaintenanceReceiverIsNeverWritten) {
    sim->unplug(receiver_path);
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
    ASSERT_TRUE(during);
    EXPECT_EQ(during->error(), kEngineChecking);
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
    r = call("games_save", {{"mode", 0}, {"revision", revision}, {"enabled", true}, {"rules", {rule}}});
    ASSERT_TRUE(r.ok) << r.error;
    {
        std::lock_guard lock(games->mutex());
        EXPECT_FALSE(games->engine().active);
        EXPECT_EQ(games->engine().message, "关联已移除或停用，保留当前参数");
    }
    processes.running.clear();
    round();
    EXPECT_EQ(commits(), 0);
    EXPECT_EQ(stored(), original);
}

TEST_F(EngineTest, ProcessListFailureKeepsParameters) {
    processes.failure = "boom";
    round();
    EXPECT_EQ(message(), std::string(tx::kListFailed) + "boom");
}

TEST_F(EngineTest, ShutdownEndsTheWatcherWithinItsBound) {
    auto d = deps();
    runtime.spawn_tracked("game-presets", [d] { game_preset_scan_thread(d); });
    runtime.begin_shutdown();
    const auto out = runtime.await_tracked(common::system_clock());
    EXPECT_TRUE(out.all_stopped);
    EXPECT_TRUE(out.stragglers.empty());
}

}  // namespace
}  // namespace game_presets

/*
 * Runs `setup_app` on a `SetupEnv` of fakes and checks which start steps ran, what they registered
 * and which texts came out. The fixture registers the backend, audio and runtime first, as the
 * program's entry does, and points every folder into a temporary directory. Tests call
 * `fill_hooks` when they need subsystems, change single entries after that, and only then start
 * setup. The hooks write what they were given into fixture members, which the tests compare with
 * `steps`, `err` and the registry. `TearDown` ends the threads that setup started.
 */
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/setup.h"
#include "user_data/user_data.h"
#include "common/commands.h"
#include "common/runtime.h"
#include "common/settings_file.h"
#include "common/state_registry.h"
#include "diagnostics/diagnostics.h"
#include "hid/backend.h"
#include "support/fake_clock.h"
#include "support/file_util.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"
#include "tovren_version.h"

namespace {

namespace fs = std::filesystem;
using namespace app;
using namespace std::chrono_literals;

// Holds the last parameters and message in plain members, so tests read them directly through the
// fixture's `audio` pointer.
struct FakeAudio final : game_audio::Audio {
    game_audio::Params current;
    std::string message;
    game_audio::Params params() override { return current; }
    void set_params(const game_audio::Params& p) override { current = p; }
    void set_status_message(std::string m) override { message = std::move(m); }
    game_audio::CaptureStatus status() override { return {}; }
    bool request_stop() override { return true; }
};

// Counts shutdowns so that a test can prove the exit slot reaches this very object, and reaches it
// once.
struct FakeDisplay final : display_switch::DisplaySwitch {
    void handle_switch_event_cycle(const display_switch::ReceiverView&, const display_switch::ReadSwitchReport&) override {}
    void shutdown() override { ++shutdowns; }
    int shutdowns = 0;
};

// Each number makes a type of its own. The registry is keyed by type, so placeholders for
// different subsystems stay apart and their place in the order can be checked.
template <int N>
struct Tag {};

// The subsystems' settings files and texts, by the names the cases use.
constexpr auto& kAudioSettingsFile = game_audio::kSettingsFile;
constexpr auto& kAudioInvalidPrefix = game_audio::kSettingsInvalidPrefix;
constexpr auto& kHotkeySettingsFile = controller_hotkey::kSettingsFile;
constexpr auto& kHotkeyDefaultStatus = controller_hotkey::kDefaultStatus;
constexpr auto& kHotkeyInvalidPrefix = controller_hotkey::kSettingsInvalidPrefix;
constexpr auto& kDisplaySettingsFile = display_switch::kSettingsFile;
constexpr auto& kDisplayUnreadablePrefix = display_switch::kSettingsUnreadablePrefix;
constexpr auto& kGamesSettingsFile = game_presets::kConfigFileName;
constexpr auto& kGamesInvalidPrefix = game_presets::kSettingsInvalidPrefix;

// A built entry whose build step runs `step` and fails with its text.
common::StartEntry built(std::function<std::optional<std::string>(common::StartContext&)> step) {
    // `built` marks the entry as present. An entry without it gives a "(not built)" step and its
    // build function has nothing to do.
    common::StartEntry entry;
    entry.built = true;
    // The step is captured by value because the entry outlives this call. The settings read is
    // ignored, so these entries don't depend on any file.
    entry.build = [step](common::StartContext& ctx, const common::SettingsRead&) { return step(ctx); };
    return entry;
}
// `std::function` accepts only callables that fit its signature, so a lambda without parameters
// picks this overload and one taking a `StartContext&` picks the other.
common::StartEntry built(std::function<std::optional<std::string>()> step) {
    return built([step](common::StartContext&) { return step(); });
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folders first, because tests call this before setup has made the user-data
// folder. The temporary stream is closed at the end of its statement, so the bytes are on file
// when the function returns.
void write_bytes(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

class SetupTest : public ::testing::Test {
protected:
    // First member, so destroyed last: the folder stays until everything that may still write into
    // it is gone.
    test_support::TempDir tmp;
    // Declared before the registry so the device outlives the backend's workers that use it.
    test_support::SimReceiver sim{common::system_clock()};
    common::StateRegistry state;
    std::shared_ptr<common::Runtime> runtime = std::make_shared<common::Runtime>();
    // Kept here as the fake's own type, while the registry holds the same object under its
    // interface.
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    std::ostringstream err;
    // Filled by setup through `env.steps`, with one text per step; a step left out still shows,
    // with "(skipped)" or "(not built)" after its name.
    std::vector<std::string> steps;
    SetupEnv env;
    fs::path user_dir;

    // What the hooks saw.
    std::optional<std::string> hotkey_status;
    controller_hotkey::Config hotkey_config;
    // Empty both when the hook saw no error and when it never ran. `display_threads` tells the two
    // apart, as the hook sets it on each call.
    std::optional<std::string> display_error;
    std::optional<bool> display_threads;
    std::optional<std::string> games_error, games_bytes;
    bool battery_started = false;

    // The variables are set for the whole process and overwrite old values, so each test moves
    // them to its own temporary folder.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (tmp.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (tmp.path() / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "run").c_str(), 1);
        // What the entry registers before setup.
        state.put(std::make_shared<hid::SharedBackend>(sim, common::system_clock()));
        // The type is named so that the object is registered as `game_audio::Audio`. Without it
        // the registry would file it under `FakeAudio`, where code asking for the interface would
        // not find it.
        state.put<game_audio::Audio>(audio);
        state.put(runtime);
        env.line = CommandLine({"tovren-console"});
        // `env` holds plain pointers into the fixture, so a test that wants another registry must
        // work on a copy of `env`.
        env.state = &state;
        env.err = &err;
        env.steps = &steps;
        // Folders are given as functions and not as paths, which lets a case throw from one.
        env.roaming_dir = [this] { return tmp.path() / "roaming"; };
        env.local_dir = [this] { return tmp.path() / "local"; };
        user_dir = tmp.path() / "roaming" / user_data::kUserDataDirName;
    }
    // The order matters: shutdown is announced first so that the tracked receiver status thread
    // can end, then it is waited for, for at most 5 s of real time. Diagnostics is stopped after
    // that, and only if setup got far enough to register it.
    void TearDown() override {
        runtime->begin_shutdown();
        EXPECT_TRUE(runtime->await_tracked(common::system_clock(), 5000ms).all_stopped);
        if (auto d = state.get<diagnostics::Diagnostics>()) d->stop();
    }

    // Every subsystem entry filled with a fake that records what it was given.
    void fill_hooks() {
        auto& h = env.entries;
        // Stands in for the subsystems' parsers: bytes containing "bad" throw, anything else
        // passes. The thrown text must turn up after each subsystem's own prefix.
        auto refuse = [](std::string_view bytes) {
            if (bytes.find("bad") != std::string_view::npos) throw std::runtime_error("expected a record");
        };
        h.signed_updates = signed_updates::start_entry([](const fs::path& dir, common::StateRegistry& s) {
            fs::create_directories(dir);
            s.put(std::make_shared<Tag<2>>());
        });
        // The 0.5 marks parameters that came from a parsed file. When the parser throws, the test
        // expects the default impact instead.
        h.game_audio = game_audio::start_entry([refuse](std::string_view b) {
            refuse(b);
            game_audio::Params p;
            p.impact = 0.5;
            return p;
        });
        // `enabled` becomes true only in the parse function, so a hook that sees it false was
        // handed the default configuration.
        h.controller_hotkey = controller_hotkey::start_entry(
            [refuse](std::string_view b) {
                refuse(b);
                controller_hotkey::Config c;
                c.enabled = true;
                return c;
            },
            [this](controller_hotkey::Config c, std::string text, common::StartContext& ctx) {
                hotkey_config = c;
                hotkey_status = text;
                ctx.state.put(std::make_shared<Tag<3>>());
            },
            [](common::Runtime&, common::StateRegistry&) {});
        // Returns the fake instead of registering it; the start entry does that, under the
        // `DisplaySwitch` interface. The hook also notes whether threads would be allowed, which
        // is the opposite of test mode.
        h.display_switch = display_switch::start_entry(
            [refuse](std::string_view b) {
                refuse(b);
                return display_switch::Config{};
            },
            [this](display_switch::Config, std::optional<std::string> error, common::StartContext& ctx) {
                display_error = error;
                display_threads = !ctx.test_mode;
                return std::make_shared<FakeDisplay>();
            });
        // The check returns nothing here, and the next hook gets the raw bytes. They are absent
        // when the check threw, and then the error is set.
        h.game_presets = game_presets::start_entry(
            refuse,
            [this](const std::optional<std::string>& bytes, const std::optional<std::string>& error,
                   common::StartContext& ctx) {
                games_bytes = bytes;
                games_error = error;
                ctx.state.put(std::make_shared<Tag<6>>());
            },
            [](common::Runtime&, common::StateRegistry&) {}, {});
        h.notifications = built([] { return std::optional<std::string>(); });
        h.web_sync = built([](common::StartContext& ctx) {
            ctx.state.put(std::make_shared<Tag<7>>());
            return std::optional<std::string>();
        });
        // Only sets a flag and starts no thread, which is why the runtime still counts a single
        // tracked thread after a full start.
        h.battery.thread = [this](common::Runtime&, hid::BatteryReceiver, common::StateRegistry&) {
            battery_started = true;
        };
        h.tray = built([] { return std::optional<std::string>(); });
        h.main_window = built([] { return std::optional<std::string>(); });
    }
    // Parts that must not run in test mode fail the test when they do.
    void forbid_desktop_work() {
        // Call it after `fill_hooks`, which would otherwise put the harmless fakes back.
        // `ADD_FAILURE` doesn't stop the start, so one run reports every forbidden part that was
        // reached.
        auto& h = env.entries;
        h.controller_hotkey.threads = [](common::StartContext&) { ADD_FAILURE() << "controller"; };
        h.game_presets.threads = [](common::StartContext&) { ADD_FAILURE() << "watcher"; };
        h.notifications = built([] {
            ADD_FAILURE() << "notification identity";
            return std::optional<std::string>();
        });
        h.battery.thread = [](common::Runtime&, hid::BatteryReceiver, common::StateRegistry&) {
            ADD_FAILURE() << "battery";
        };
    }
};

TEST_F(SetupTest, RunsTheStepsInOrderAndRegistersStateInOrder) {
    fill_hooks();
    ASSERT_EQ(setup_app(env), std::nullopt) << err.str();
    const std::vector<std::string> expected{
        "app_data_dir",        "user_data",      "local_data_dir",      "signed_updates",
        "game_audio_settings", "controller_hotkey", "display_switch",   "controller_threads",
        "diagnostics",         "game_presets",   "game_preset_watcher", "notification_identity",
        "web_sync",            "battery_thread", "receiver_status_thread", "autostart_marker",
        "tray",                "main_window"};
    // Compares the whole list, so an extra, missing or moved step fails the test. Later steps use
    // state registered by earlier ones, which makes the order part of the contract.
    EXPECT_EQ(steps, expected);

    // The first three come from the fixture's `SetUp`, the others from setup itself. Steps that
    // register nothing, such as the tray and the window, have no place here.
    const std::vector<std::type_index> order{
        typeid(hid::SharedBackend), typeid(game_audio::Audio), typeid(common::Runtime),
        typeid(user_data::UserData), typeid(Tag<2>), typeid(Tag<3>), typeid(display_switch::DisplaySwitch),
        typeid(diagnostics::Diagnostics), typeid(Tag<6>), typeid(Tag<7>)};
    EXPECT_EQ(state.order(), order);

    EXPECT_EQ(display_threads, true);
    EXPECT_TRUE(battery_started);
    EXPECT_EQ(runtime->tracked_count(), 1u);  // the receiver status thread
    EXPECT_EQ(err.str(), "");
}

TEST_F(SetupTest, EveryEntryRegistersItsCommandsAfterSetupAndFillsItsExitSlot) {
    fill_hooks();
    auto& e = env.entries;
    // The pointers lead into `env.entries`, so the hooks set through them below are the ones that
    // setup and `register_start_commands` use.
    const std::vector<std::pair<std::string, common::StartEntry*>> named{
        {"shell", &e.shell},           {"receiver", &e.receiver},       {"user_data", &e.user_data},
        {"signed_updates", &e.signed_updates}, {"game_audio", &e.game_audio}, {"hotkey", &e.controller_hotkey},
        {"display", &e.display_switch}, {"diagnostics", &e.diagnostics}, {"games", &e.game_presets},
        {"notifications", &e.notifications}, {"web_sync", &e.web_sync}, {"setup_guide", &e.setup_guide},
        {"tray", &e.tray},             {"main_window", &e.main_window}, {"serial", &e.serial}};
    for (const auto& [name, entry] : named) {
        // The init-capture gives each hook its own copy of the name, which it still needs when it
        // is called after this loop.
        entry->commands = [name = name](common::CommandTable& table, common::StateRegistry& s) {
            // The state setup built is there when the commands are registered.
            EXPECT_TRUE(s.has<user_data::UserData>() && s.has<diagnostics::Diagnostics>()) << name;
            EXPECT_TRUE(table.add(name, common::CommandKind::Sync,
                                  [](const common::Json&, const common::CallContext&) { return common::Reply(); }))
                << name;
        };
    }
    ASSERT_EQ(setup_app(env), std::nullopt) << err.str();
    common::CommandTable table;
    // Runs after `setup_app`, because the hooks above check for state that setup has to build
    // first.
    register_start_commands(env.entries, table, state);
    // Equal sizes together with the lookups below show that each entry added exactly its own
    // command.
    EXPECT_EQ(table.size(), named.size());
    for (const auto& [name, entry] : named) EXPECT_NE(table.find(name), nullptr) << name;

    ExitParts parts;
    add_stop_steps(env.entries, state, parts);
    ASSERT_TRUE(parts.stop_display_switch);
    parts.stop_display_switch();
    // The registry hands out the interface, so a cast is needed to reach the fake's counter.
    auto display = std::dynamic_pointer_cast<FakeDisplay>(state.get<display_switch::DisplaySwitch>());
    ASSERT_TRUE(display);
    EXPECT_EQ(display->shutdowns, 1);
    ExitParts none;  // subsystems not built leave their exit slots empty
    // Default entries have nothing built, so even with a filled registry no stop step may be
    // added.
    add_stop_steps(StartEntries{}, state, none);
    EXPECT_FALSE(none.stop_display_switch);
    EXPECT_FALSE(none.stop_audio_capture);
}

TEST_F(SetupTest, FirstStartCreatesTheStoreLogsAppStartAndWritesTheMarker) {
    ASSERT_EQ(setup_app(env), std::nullopt) << err.str();
    EXPECT_TRUE(fs::exists(user_dir / common::kConfigLockName));
    EXPECT_EQ(read_bytes(user_dir / kAutostartMarker), "1");
    EXPECT_EQ(state.get<user_data::UserData>()->mode(), user_data::Mode::Normal);
    EXPECT_EQ(hotkey_status, std::nullopt);  // no hotkey subsystem: nothing registered

    auto diag = state.get<diagnostics::Diagnostics>();
    ASSERT_TRUE(diag);
    EXPECT_EQ(diag->logs_dir(), tmp.path() / "local" / kLogsDir);
    // Stays false unless the event was logged at level "info" with the version as its only data.
    bool started = false;
    for (auto& e : diag->recent())
        if (e.event == "app.start") started = e.level == "info" && e.data == nlohmann::json{{"version", tovren::kConsoleVersion}};
    EXPECT_TRUE(started);
    // Subsystems not in this build leave visible, empty steps.
    for (const char* s : {"signed_updates (not built)", "controller_hotkey (not built)", "display_switch (not built)",
                          "tray (not built)", "main_window (not built)"})
        EXPECT_NE(std::find(steps.begin(), steps.end(), s), steps.end()) << s;
    EXPECT_NE(std::find(steps.begin(), steps.end(), "receiver_status_thread"), steps.end());
}

TEST_F(SetupTest, AnExistingMarkerIsNotRewritten) {
    // "kept" differs from the "1" that a first start writes, so any rewrite would show in the
    // bytes.
    write_bytes(user_dir / kAutostartMarker, "kept");
    ASSERT_EQ(setup_app(env), std::nullopt);
    EXPECT_EQ(read_bytes(user_dir / kAutostartMarker), "kept");
}

TEST_F(SetupTest, SmokeTestLeavesOutDesktopWorkButKeepsStatusThreadAndWindow) {
    fill_hooks();
    // Comes after `fill_hooks` so that the failing versions replace the fakes.
    forbid_desktop_work();
    env.line = CommandLine({"tovren-console", "--smoke-test"});
    ASSERT_EQ(setup_app(env), std::nullopt) << err.str();
    for (const char* s : {"controller_threads (skipped)", "game_preset_watcher (skipped)",
                          "notification_identity (skipped)", "battery_thread (skipped)", "autostart_marker (skipped)"})
        EXPECT_NE(std::find(steps.begin(), steps.end(), s), steps.end()) << s;
    // The display subsystem is still built in test mode, but it is told not to start threads.
    EXPECT_EQ(display_threads, false);
    EXPECT_TRUE(state.has<display_switch::DisplaySwitch>());
    EXPECT_FALSE(fs::exists(user_dir / kAutostartMarker));
    // The receiver status thread is the one that still runs.
    EXPECT_EQ(runtime->tracked_count(), 1u);
    EXPECT_EQ(steps.back(), "main_window");
    EXPECT_TRUE(state.has<diagnostics::Diagnostics>());
}

TEST_F(SetupTest, BackgroundStartBuildsTheTrayButNoWindow) {
    fill_hooks();
    // Replaces the entry after `fill_hooks`, so opening the window would fail the test by itself
    // and not just through the step text.
    env.entries.main_window = built([] {
        ADD_FAILURE() << "window opened";
        return std::optional<std::string>();
    });
    env.line = CommandLine({"tovren-console", "--background"});
    ASSERT_EQ(setup_app(env), std::nullopt);
    // The tray comes right before the window in the step order, so it must be the last step but
    // one.
    EXPECT_EQ(steps[steps.size() - 2], "tray");
    EXPECT_EQ(steps.back(), "main_window (skipped)");
    EXPECT_TRUE(battery_started);
}

TEST_F(SetupTest, BadSettingsFilesDegradeTheStartWithTheirTextsAndStayUntouched) {
    fill_hooks();
    // The step returns an error text, yet the start is expected to succeed: a failed notification
    // step is only written to `err`.
    env.entries.notifications = built([] { return std::optional<std::string>("no session bus"); });
    const std::map<std::string, std::string> bad{
        {user_data::kPreferencesFile, "{\"schema\":1,"},
        {kAudioSettingsFile, "bad audio"},
        {kHotkeySettingsFile, "bad hotkey"},
        {kGamesSettingsFile, "bad games"},
    };
    for (auto& [name, bytes] : bad) write_bytes(user_dir / name, bytes);
    fs::create_directories(user_dir / kDisplaySettingsFile);  // a folder where the file belongs: unreadable

    // Five unusable settings files and a failed notification step together still may not fail the
    // start.
    ASSERT_EQ(setup_app(env), std::nullopt) << err.str();

    // The user's bytes must survive, since a start that wrote defaults over a damaged file would
    // destroy what could still be repaired.
    for (auto& [name, bytes] : bad) EXPECT_EQ(read_bytes(user_dir / name), bytes) << name;
    auto store = state.get<user_data::UserData>();
    // The cut-off JSON in the preferences file causes this mode; the same store reports `Normal`
    // on a first start.
    EXPECT_EQ(store->mode(), user_data::Mode::Isolated);
    EXPECT_EQ(store->recovery(), std::string(user_data::kRecoveryIsolated));

    const std::string audio_text = std::string(kAudioInvalidPrefix) + "expected a record";
    EXPECT_EQ(audio->message, audio_text);
    EXPECT_EQ(audio->current.impact, game_audio::Params{}.impact);
    EXPECT_EQ(hotkey_status, std::string(kHotkeyInvalidPrefix) + "expected a record");
    EXPECT_FALSE(hotkey_config.enabled);  // the default configuration
    ASSERT_TRUE(display_error);
    // `rfind(prefix, 0)` looks only at position 0, so 0 means "starts with". The rest of the text
    // isn't fixed; the next check only asks that something follows the prefix.
    EXPECT_EQ(display_error->rfind(kDisplayUnreadablePrefix, 0), 0u) << *display_error;
    EXPECT_GT(display_error->size(), std::string(kDisplayUnreadablePrefix).size());
    EXPECT_EQ(games_error, std::string(kGamesInvalidPrefix) + "expected a record");
    EXPECT_EQ(games_bytes, std::nullopt);
    // Exactly the two lines setup itself writes.
    EXPECT_EQ(err.str(), audio_text + "\n" + kNotificationFailedPrefix + "no session bus\n");
}

TEST_F(SetupTest, ValidAndMissingModuleFilesGiveTheirValuesAndDefaults) {
    fill_hooks();
    write_bytes(user_dir / kAudioSettingsFile, "{}");
    // Holds real content so that the test can see the bytes reach the hook unchanged.
    write_bytes(user_dir / kGamesSettingsFile, "{\"rules\":[]}");
    ASSERT_EQ(setup_app(env), std::nullopt);
    EXPECT_EQ(audio->current.impact, 0.5);
    EXPECT_EQ(audio->message, "");
    EXPECT_EQ(hotkey_status, std::string(kHotkeyDefaultStatus));  // absent file
    // No display file was written either, and a missing file is not an error, unlike the
    // unreadable folder in the test above.
    EXPECT_EQ(display_error, std::nullopt);
    EXPECT_EQ(games_bytes, std::string("{\"rules\":[]}"));
    EXPECT_EQ(games_error, std::nullopt);
    EXPECT_EQ(err.str(), "");
}

TEST_F(SetupTest, FailingStepsFailTheStartWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(SetupEnv&)> arrange;
        std::string text;
    };
    const std::vector<Case> cases{
        {"tray", [](SetupEnv& e) { e.entries.tray = built([] { return std::optional<std::string>("tray refused"); }); },
         "tray refused"},
        {"window",
         [](SetupEnv& e) { e.entries.main_window = built([] { return std::optional<std::string>("no display"); }); },
         "no display"},
        {"roaming folder",
         [](SetupEnv& e) { e.roaming_dir = []() -> fs::path { throw std::runtime_error("no profile"); }; },
         "no profile"},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        // Each case has its own registry holding only the runtime, so there is no backend or audio
        // here and nothing carries over from an earlier case.
        common::StateRegistry fresh;
        auto rt = std::make_shared<common::Runtime>();
        fresh.put(rt);
        // Copies the prepared `env` and redirects the state and folders. `arrange` runs last, so a
        // case can still replace one of these functions.
        SetupEnv e = env;
        e.state = &fresh;
        e.roaming_dir = [&] { return dir.path() / "roaming"; };
        e.local_dir = [&] { return dir.path() / "local"; };
        c.arrange(e);
        EXPECT_EQ(setup_app(e), c.text) << c.name;
        // `TearDown` sees only the fixture's runtime and registry, so this run's threads are ended
        // here, before the registry and folder they use go out of scope.
        rt->begin_shutdown();
        rt->await_tracked(common::system_clock(), 5000ms);
        if (auto d = fresh.get<diagnostics::Diagnostics>()) d->stop();
    }
}

TEST_F(SetupTest, AHeldSettingsLockFailsTheStart) {
    test_support::FakeClock clock;  // the 5 s wait passes at once
    env.clock = &clock;
    // `held` must stay in scope until setup has returned, since it is what keeps the lock taken.
    auto held = common::lock_config_dir(user_dir);
    ASSERT_TRUE(held);
    auto error = setup_app(env);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind(common::kConfigLockFailedPrefix, 0), 0u) << *error;
    // Neither the store nor any later state may exist when the lock couldn't be had.
    EXPECT_FALSE(state.has<user_data::UserData>());
    EXPECT_FALSE(state.has<diagnostics::Diagnostics>());
}

}  // namespace

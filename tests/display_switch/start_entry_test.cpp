// The display switch's start-up entry as the shell runs it: settings file, managed state, the
// queue and threads outside test mode, the commands, and the stop.
#include "display_switch/start_entry.h"

#include <sstream>

#include "common/commands.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "rig.h"
#include "serial/service.h"
#include "support/file_util.h"

namespace {

using namespace ds_test;

// The start context refers to these members and the power factory captures this, so a Started must
// stay in place for as long as its service is in use.
struct Started {
    common::StateRegistry state;
    common::Runtime runtime;
    std::ostringstream err;
    std::shared_ptr<test_support::FakePower> power = std::make_shared<test_support::FakePower>();
    common::CommandTable table;

    std::shared_ptr<display_switch::Service> start(common::Clock& clock, const std::filesystem::path& dir,
                                                   bool test_mode, const common::SettingsRead& file,
                                                   StatusEvents& events) {
        auto monitors = std::make_shared<test_support::FakeMonitorApi>(clock);
        monitors->add("card0-DP-1");
        auto entry = display_switch::start_entry(
            {[monitors] { return std::shared_ptr<display_switch::MonitorApi>(monitors); },
             [this] { return std::shared_ptr<display_switch::PowerApi>(power); }});
        common::StartContext ctx{state, runtime, &events, clock, err, test_mode, dir, dir};
        EXPECT_TRUE(entry.built);
        // An empty result means that build succeeded. commands comes after it because it works
        // from the state that build filled.
        EXPECT_EQ(entry.build(ctx, file), std::nullopt);
        entry.commands(table, state);
        // entry is local to this call, so its stop is copied out for the test to run later.
        stop = entry.stop;
        // Null when the registered object is of another type, so callers check the result before
        // using it.
        return std::dynamic_pointer_cast<display_switch::Service>(state.get<display_switch::DisplaySwitch>());
    }
    std::function<void(common::StateRegistry&)> stop;
};

// The tests' own svc hides Rig's, which stays null; Rig serves here for its folder, events and
// diagnostics.
class StartEntry : public Rig {};

TEST_F(StartEntry, KeepsTheDefaultsForAFileWithAnExtraKey) {
    Started s;
    auto text = display_switch::config_file_text(switching_config());
    // Puts the key in front of the closing brace, the last character: {"a":1} would become
    // {"a":1,"extra": 1}. The text stays valid JSON, so the unknown key is the sole reason to
    // refuse it.
    text.insert(text.size() - 1, ",\"extra\": 1");
    auto svc = s.start(common::system_clock(), tmp.path(), true, {common::SettingsRead::Kind::Present, text, {}}, events);
    ASSERT_TRUE(svc);
    auto status = common::Json(svc->snapshot().value());
    // The file says true, so false shows that one unknown key discards the whole file and not just
    // that key.
    EXPECT_EQ(status["config"]["enabled"], false);
    EXPECT_EQ(status["message"].get<std::string>().rfind("读取显示器切换设置失败，原文件已保留：unknown field `extra`", 0), 0u)
        << status["message"];
    EXPECT_EQ(s.table.size(), 6u);
    // Test mode: no queue behind the commands, no resume notices.
    EXPECT_EQ(svc->test_switch("card0-DP-1", 0x11, 0x0F, 0).error(), display_switch::kNoWorkerText);
    EXPECT_FALSE(s.power->on_resume);
}

TEST_F(StartEntry, RunsTheWorkerOutsideTestModeAndItsStopEndsIt) {
    Started s;
    // Has to be in the state before start, since the worker may run as soon as build returns.
    s.state.put(std::make_shared<serial::Serial>());
    auto svc = s.start(common::system_clock(), tmp.path(), false, {}, events);
    ASSERT_TRUE(svc);
    EXPECT_TRUE(s.power->on_resume);
    // The worker answers the commands; a save goes into the user-data folder.
    auto refreshed = s.table.find("display_switch_refresh_monitors")->body(common::Json::object(), {});
    ASSERT_TRUE(refreshed.ok) << refreshed.error;
    EXPECT_EQ(refreshed.value["monitors"].size(), 1u);
    auto config = common::Json(display_switch::config_record(switching_config()));
    // Generation 0 is that of a service on which nothing has been saved yet.
    auto saved = s.table.find("display_switch_save")->body({{"config", config}, {"expectedGeneration", 0}}, {});
    ASSERT_TRUE(saved.ok) << saved.error;
    // Comparing parsed settings leaves the file's layout free to change.
    EXPECT_EQ(display_switch::parse_display_config(test_support::slurp(tmp / display_switch::kSettingsFile)),
              switching_config());

    s.stop(s.state);
    EXPECT_TRUE(svc->is_shut_down());
    EXPECT_FALSE(s.power->on_resume);
    // The table outlives the stop, so a late command has to get an error at once and not wait for
    // a worker that is gone.
    auto after = s.table.find("display_switch_refresh_monitors")->body(common::Json::object(), {});
    EXPECT_EQ(after.error, display_switch::kNoWorkerText);
}

}  // namespace

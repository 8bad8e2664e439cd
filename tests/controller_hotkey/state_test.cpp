/*
 * Follows the hotkey settings from raw values to live state: validation, the JSON file text,
 * saving, the commands and the state built at start. Parsing is strict and validates as well, so a
 * text with a bad hold time is refused just like a malformed one. Saves work on one shared
 * ControllerHotkey and must name its current generation; a changed configuration is written,
 * raises that number and is announced by a status event. The start cases hand a file reading to
 * the entry's build and then take the resulting object from the registry to inspect it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/clock.h"
#include "common/commands.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "controller_hotkey/start_entry.h"
#include "controller_hotkey/state.h"
#include "support/fake_controllers.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using controller_hotkey::Config;
using controller_hotkey::ControllerHotkey;
using controller_hotkey::Status;

Config config(bool enabled, std::vector<std::string> buttons, std::uint64_t hold) {
    return Config{enabled, std::move(buttons), hold};
}

TEST(HotkeySettings, ValidationRefusesBadButtonsBeforeBadHoldTimes) {
    struct Case {
        Config c;
        // No value means the configuration is accepted; otherwise this is the exact text expected.
        std::optional<std::string> refusal;
    };
    const std::string buttons = controller_hotkey::kBadButtons;
    const std::string hold = controller_hotkey::kBadHoldTime;
    // Both ends of the hold range are included: 300 and 5000 pass, 299 and 5001 do not. Buttons
    // must be one or two different known names. The last case is wrong in both respects, and the
    // button text has to win.
    const std::vector<Case> cases = {
        {config(false, {"lstick", "rstick"}, 800), std::nullopt},
        {config(true, {"a"}, 300), std::nullopt},
        {config(true, {"plus", "minus"}, 5000), std::nullopt},
        {config(true, {"b", "x"}, 1000), std::nullopt},
        {config(true, {}, 800), buttons},
        {config(true, {"a", "b", "x"}, 800), buttons},
        {config(true, {"a", "a"}, 800), buttons},
        {config(true, {"A"}, 800), buttons},  // names are lower case
        {config(true, {"home"}, 800), buttons},
        {config(true, {"a"}, 299), hold},
        {config(true, {"a"}, 5001), hold},
        {config(false, {"a"}, 0), hold},  // a switched-off configuration is checked too
        {config(true, {"zz"}, 1), buttons},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(controller_hotkey::validate_hotkey_config(c.c), c.refusal)
            << testing::PrintToString(c.c.buttons) << " " << c.c.hold_ms;
    }
}

TEST(HotkeySettings, FileTextAndItsStrictReading) {
    const Config c = config(true, {"l", "r"}, 1200);
    const std::string text = controller_hotkey::hotkey_config_file_text(c);
    // The text is compared byte for byte: two-space indentation, the keys in this order and no
    // newline at the end.
    EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"buttons\": [\n    \"l\",\n    \"r\"\n  ],\n  \"holdMs\": 1200\n}");
    EXPECT_EQ(controller_hotkey::parse_hotkey_config(text), c);

    // The texts fail for different reasons: an extra key, a missing key, a wrong type, a negative
    // number, a repeated key, a hold time below 300, an array in place of the object, and no text
    // at all. The repeated key needs its own case because many JSON readers quietly keep one of
    // the two values.
    const std::vector<std::string> refused = {
        R"({"enabled":true,"buttons":["a"],"holdMs":800,"extra":1})",
        R"({"enabled":true,"buttons":["a"]})",
        R"({"enabled":"yes","buttons":["a"],"holdMs":800})",
        R"({"enabled":true,"buttons":["a"],"holdMs":-1})",
        R"({"enabled":true,"enabled":true,"buttons":["a"],"holdMs":800})",
        R"({"enabled":true,"buttons":["a"],"holdMs":100})",
        R"([true,["a"],800])",
        "",
    };
    for (const std::string& bytes : refused) EXPECT_THROW(controller_hotkey::parse_hotkey_config(bytes), std::exception) << bytes;
}

TEST(HotkeySettings, StatusRecordKeepsItsOrder) {
    // The initialiser runs config, message, generation, supported, connected, while the record
    // puts generation second and message last. Comparing the dumped text is what catches a change
    // of order, since comparing JSON objects may ignore it.
    Status s{config(true, {"a"}, 900), "已关闭", 4, true, false};
    EXPECT_EQ(controller_hotkey::status_record(s).dump(),
              R"({"config":{"enabled":true,"buttons":["a"],"holdMs":900},"generation":4,"supported":true,)"
              R"("connected":false,"message":"已关闭"})");
}

struct SaveTest : testing::Test {
    test_support::TempDir dir;
    test_support::RecordingEvents events;
    // Starts from values that a successful save has to replace: generation 0, the message "x" and
    // connected set to true. A test can therefore tell a state left alone from one that was reset.
    std::shared_ptr<ControllerHotkey> hotkey =
        std::make_shared<ControllerHotkey>(dir.path(), Status{Config{}, "x", 0, true, true});
    fs::path file() const { return dir / controller_hotkey::kSettingsFile; }
};

TEST_F(SaveTest, ASaveWritesTheFileRaisesTheGenerationAndTellsThePages) {
    auto saved = controller_hotkey::save_hotkey_config(*hotkey, config(true, {"a", "b"}, 1000), 0, &events);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->generation, 1u);
    // The fixture began as connected, so false here shows that the save itself cleared the flag;
    // the message goes back to waiting along with it.
    EXPECT_FALSE(saved->connected);
    EXPECT_EQ(saved->message, controller_hotkey::kWaitingForInterfaces);
    EXPECT_EQ(test_support::slurp(file()), controller_hotkey::hotkey_config_file_text(config(true, {"a", "b"}, 1000)));
    ASSERT_EQ(events.named(controller_hotkey::kStatusEvent).size(), 1u);
    EXPECT_EQ(events.named(controller_hotkey::kStatusEvent)[0].payload["generation"], 1);

    // The same configuration again: nothing written, the generation stays, the status goes out.
    fs::remove(file());
    // With the file removed beforehand, a needless write would show up as a new file. The expected
    // generation is now 1, the number the first save returned.
    auto again = controller_hotkey::save_hotkey_config(*hotkey, config(true, {"a", "b"}, 1000), 1, &events);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->generation, 1u);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(events.named(controller_hotkey::kStatusEvent).size(), 2u);

    // Switching off says so.
    auto off = controller_hotkey::save_hotkey_config(*hotkey, config(false, {"a", "b"}, 1000), 1, &events);
    ASSERT_TRUE(off);
    // Expecting 1 was still right because the repeated save did not raise the number. Only the
    // enabled flag differs this time, and that is enough to make it 2.
    EXPECT_EQ(off->generation, 2u);
    EXPECT_EQ(off->message, controller_hotkey::kSwitchedOff);
}

TEST_F(SaveTest, RefusedSavesChangeNothing) {
    const Status before = hotkey->snapshot();
    // The configuration is valid, but the caller expects generation 1 while the state is at 0, so
    // this is refused for the number alone.
    auto stale = controller_hotkey::save_hotkey_config(*hotkey, config(true, {"a"}, 800), 1, &events);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), controller_hotkey::kGenerationMoved);
    // The generation is right here, leaving validation as the reason. Both the buttons and the
    // hold time are bad, and the button text is reported, as in the validation table.
    auto invalid = controller_hotkey::save_hotkey_config(*hotkey, config(true, {"a", "a"}, 10), 0, &events);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), controller_hotkey::kBadButtons);
    // A folder in the file's place: the write's own text.
    fs::create_directory(file());
    // A valid configuration with the right generation gets as far as the write, which cannot
    // replace a folder with the file.
    auto unwritable = controller_hotkey::save_hotkey_config(*hotkey, config(true, {"a"}, 800), 0, &events);
    ASSERT_FALSE(unwritable);
    // The wording depends on the system, so the test only asks that there is some.
    EXPECT_FALSE(unwritable.error().empty());
    const Status after = hotkey->snapshot();
    EXPECT_EQ(after.config, before.config);
    // The failed write matters most here: state may change and the event may go out only after the
    // file is written, or the pages would show settings that are not on disk.
    EXPECT_EQ(after.generation, 0u);
    EXPECT_EQ(after.message, "x");
    EXPECT_TRUE(events.named(controller_hotkey::kStatusEvent).empty());
}

TEST_F(SaveTest, CommandsAnswerTheRecordAndRefuseArgumentsThatAreNoConfig) {
    common::CommandTable table;
    controller_hotkey::register_commands(table, hotkey, &events);
    const common::Command* status = table.find("controller_hotkey_status");
    const common::Command* save = table.find("controller_hotkey_save");
    ASSERT_TRUE(status && save);
    // Reading the status is registered as a synchronous command, while the save, which writes a
    // file, is registered as a task.
    EXPECT_EQ(status->kind, common::CommandKind::Sync);
    EXPECT_EQ(save->kind, common::CommandKind::Task);
    auto r = status->body(common::Json::object(), {});
    ASSERT_TRUE(r.ok && r.record);
    // Compares text, not parsed values, so the command has to keep the record's key order too.
    EXPECT_EQ(r.value_text(), controller_hotkey::status_record(hotkey->snapshot()).dump());

    auto ok = save->body({{"config", {{"enabled", true}, {"buttons", {"x"}}, {"holdMs", 600}}}, {"expectedGeneration", 0}}, {});
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.value["generation"], 1);

    // An unknown key, a missing holdMs, a negative generation and a config that is no object.
    // Apart from the negative one, the generation given is the current one, so a stale number
    // cannot be the cause of the refusal.
    const std::vector<common::Json> bad = {
        {{"config", {{"enabled", true}, {"buttons", {"x"}}, {"holdMs", 600}, {"more", 1}}}, {"expectedGeneration", 1}},
        {{"config", {{"enabled", true}, {"buttons", {"x"}}}}, {"expectedGeneration", 1}},
        {{"config", {{"enabled", true}, {"buttons", {"x"}}, {"holdMs", 600}}}, {"expectedGeneration", -1}},
        {{"config", "x"}, {"expectedGeneration", 1}},
    };
    for (const common::Json& args : bad) {
        // Bad arguments must be thrown as CommandFailure, not returned as a failed reply; a normal
        // return is recorded as a test failure.
        try {
            auto reply = save->body(args, {});
            ADD_FAILURE() << "accepted " << args.dump() << " " << reply.error;
        } catch (const common::CommandFailure& e) {
            // Calling rfind with position 0 can match only at the very start, so this is a "begins
            // with" check.
            EXPECT_EQ(std::string(e.what()).rfind("invalid args `", 0), 0u) << e.what();
        }
    }
    // Still the 1 from the accepted save, so none of the bad calls reached the state.
    EXPECT_EQ(hotkey->snapshot().generation, 1u);
}

TEST(HotkeyStartEntry, TheFirstStatusLineFollowsTheFile) {
    test_support::TempDir dir;
    struct Case {
        common::SettingsRead file;
        Config config;
        std::string status;
    };
    using Kind = common::SettingsRead::Kind;
    const std::string on = controller_hotkey::hotkey_config_file_text(config(true, {"a"}, 700));
    const std::string off = controller_hotkey::hotkey_config_file_text(config(false, {"a"}, 700));
    // A missing, unreadable or invalid file leaves the default Config, while a valid one is taken
    // over even when switched off. In the last case 200 ms is below the minimum, so the line is
    // the invalid prefix followed by the validation text.
    const std::vector<Case> cases = {
        {{Kind::Absent, {}, {}}, Config{}, controller_hotkey::kDefaultStatus},
        {{Kind::Unreadable, {}, "Permission denied"}, Config{},
         std::string(controller_hotkey::kSettingsUnreadablePrefix) + "Permission denied"},
        {{Kind::Present, on, {}}, config(true, {"a"}, 700), controller_hotkey::kWaitingForInterfaces},
        {{Kind::Present, off, {}}, config(false, {"a"}, 700), controller_hotkey::kDefaultStatus},
        {{Kind::Present, R"({"enabled":true,"buttons":["a"],"holdMs":200})", {}}, Config{},
         std::string(controller_hotkey::kSettingsInvalidPrefix) + controller_hotkey::kBadHoldTime},
    };
    for (const Case& c : cases) {
        // A new registry for each case, because build puts its ControllerHotkey there and the next
        // case must not find the previous one.
        common::StateRegistry state;
        common::Runtime runtime;
        common::StartContext ctx{state, runtime, nullptr, common::system_clock(), std::cerr, false, dir.path(), {}};
        auto entry = controller_hotkey::start_entry(controller_hotkey::StartDeps{});
        ASSERT_TRUE(entry.built && entry.build);
        // No value means that start goes on, and this holds for unreadable and invalid files as
        // well.
        EXPECT_EQ(entry.build(ctx, c.file), std::nullopt);
        auto hotkey = state.get<ControllerHotkey>();
        ASSERT_TRUE(hotkey);
        const Status s = hotkey->snapshot();
        EXPECT_EQ(s.config, c.config) << c.status;
        EXPECT_EQ(s.message, c.status);
        EXPECT_EQ(s.generation, 0u);
        EXPECT_FALSE(s.connected);
        EXPECT_FALSE(s.supported);  // no desktop to ask in these entries
        EXPECT_EQ(hotkey->user_dir(), dir.path());
    }
    // With a file that has one key more, the line starts with the kept-file prefix.
    common::StateRegistry state;
    common::Runtime runtime;
    common::StartContext ctx{state, runtime, nullptr, common::system_clock(), std::cerr, false, dir.path(), {}};
    controller_hotkey::StartDeps deps;
    // The factory yields a null pointer, yet supported is expected to be true below: having a
    // factory is enough, and no real desktop is needed for it.
    deps.desktop = [] { return std::unique_ptr<controller_hotkey::DesktopWindows>(); };
    auto entry = controller_hotkey::start_entry(deps);
    entry.build(ctx, {Kind::Present, R"({"enabled":true,"buttons":["a"],"holdMs":800,"x":1})", {}});
    const Status s = state.get<ControllerHotkey>()->snapshot();
    // Only the prefix is compared, since the rest is the parser's own description of the extra
    // key.
    EXPECT_EQ(s.message.rfind(controller_hotkey::kSettingsInvalidPrefix, 0), 0u) << s.message;
    EXPECT_TRUE(s.supported);
    EXPECT_EQ(s.config, Config{});
}

}  // namespace

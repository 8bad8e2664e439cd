// The settings file, its checks, the standing messages and the save with its generation.
#include "display_switch/config.h"

#include "display_switch/start_entry.h"
#include "rig.h"

namespace {

using namespace ds_test;
using display_switch::Config;

const char kValid[] = R"({"enabled":true,"monitorId":"  card0-DP-1 ","pcInput":15,"qkvInput":17,"switchToQkv":true,)"
                      R"("sleepPcOnQkvSwitch":false,"switchToPc":true,"restoreOnPcWake":false})";

std::string replace(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(DisplayConfig, FileIsReadWithExactlyItsKeysAndChecked) {
    struct Case {
        const char* name;
        std::string text;
        const char* error_part;  // null: reads
    };
    const std::string long_id(513, 'a');
    const Case cases[] = {
        {"valid", kValid, nullptr},
        {"extra key", replace(kValid, "}", R"(,"extra":1})"), "unknown field `extra`"},
        {"missing key", replace(kValid, R"(,"restoreOnPcWake":false)", ""), "missing field `restoreOnPcWake`"},
        {"repeated key", replace(kValid, "}", R"(,"enabled":true})"), "duplicate field `enabled`"},
        {"code 256", replace(kValid, R"("pcInput":15)", R"("pcInput":256)"), "expected u8"},
        {"code 0", replace(kValid, R"("pcInput":15)", R"("pcInput":0)"), "信号源编码应为 1–255（例如 0x0F / 0x11）"},
        {"equal codes", replace(kValid, R"("pcInput":15)", R"("pcInput":17)"), "PC 与 QKV 的信号源编码不能相同"},
        {"equal codes without a monitor",
         replace(replace(kValid, R"("pcInput":15)", R"("pcInput":17)"), "  card0-DP-1 ", " "), nullptr},
        {"equal codes while off",
         replace(replace(kValid, R"("pcInput":15)", R"("pcInput":17)"), R"("enabled":true)", R"("enabled":false)"),
         nullptr},
        {"monitor id of 513 bytes", replace(kValid, "  card0-DP-1 ", long_id), "显示器标识长度超出限制"},
        {"monitor id of 512 bytes after trimming", replace(kValid, "  card0-DP-1 ", " " + long_id.substr(1) + " "),
         nullptr},
        {"not an object", "[]", "invalid type"},
    };
    for (const auto& c : cases) {
        try {
            Config config = display_switch::parse_display_config(c.text);
            EXPECT_EQ(c.error_part, nullptr) << c.name;
        } catch (const std::exception& e) {
            ASSERT_NE(c.error_part, nullptr) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << c.name << ": " << e.what();
        }
    }
    Config c = display_switch::parse_display_config(kValid);
    EXPECT_EQ(c.monitor_id, "card0-DP-1");
    EXPECT_FALSE(c.restore_on_pc_wake);
}

TEST(DisplayConfig, FileTextIsPrettyInKeyOrderAndReadsBack) {
    Config c = switching_config();
    std::string text = display_switch::config_file_text(c);
    EXPECT_EQ(text,
              "{\n  \"enabled\": true,\n  \"monitorId\": \"card0-DP-1\",\n  \"pcInput\": 15,\n  \"qkvInput\": 17,\n"
              "  \"switchToQkv\": true,\n  \"sleepPcOnQkvSwitch\": true,\n  \"switchToPc\": true,\n"
              "  \"restoreOnPcWake\": true\n}");
    EXPECT_EQ(display_switch::parse_display_config(text), c);
    EXPECT_EQ(Config{}, display_switch::parse_display_config(display_switch::config_file_text(Config{})));
}

TEST(DisplayConfig, UnusableFileKeepsTheDefaultsWithTheReason) {
    using common::SettingsRead;
    auto parse = [](std::string_view b) { return display_switch::parse_display_config(b); };
    auto bad = common::parse_settings<Config>(SettingsRead{SettingsRead::Kind::Present, replace(kValid, "}", R"(,"x":1})"), {}},
                                              display_switch::kSettings, parse);
    EXPECT_FALSE(bad.value);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->rfind("读取显示器切换设置失败，原文件已保留：unknown field `x`", 0), 0u) << *bad.error;
    auto unreadable = common::parse_settings<Config>(SettingsRead{SettingsRead::Kind::Unreadable, {}, "Permission denied"},
                                                     display_switch::kSettings, parse);
    EXPECT_EQ(unreadable.error, "读取显示器切换设置失败：Permission denied");
}

TEST(DisplayConfig, StandingMessages) {
    Config off;
    Config no_monitor = switching_config();
    no_monitor.monitor_id = " ";
    Config on = switching_config();
    using display_switch::display_switch_message;
    EXPECT_EQ(display_switch_message(off, true, true), "已关闭 · 开启后可配置目标显示器与信号源");
    EXPECT_EQ(display_switch_message(no_monitor, true, true), "已开启 · 请先选择目标显示器（选择前不会触发切屏）");
    EXPECT_EQ(display_switch_message(on, false, false), "已开启 · 等待连接接收器");
    EXPECT_EQ(display_switch_message(on, true, true), "已开启 · 双主机切换将自动联动显示器");
    EXPECT_EQ(display_switch_message(on, true, false),
              "已开启 · 当前接收器固件暂不支持切屏事件（仅电脑唤醒恢复可用），请更新固件");
}

class DisplaySave : public Rig {};

TEST_F(DisplaySave, GenerationGuardsTheSaveAndAnEqualConfigIsNotWritten) {
    make(Config{});
    auto config = switching_config();
    EXPECT_EQ(svc->save(config, 1).error(), "显示器切换设置已改变，请重新读取后重试");
    auto saved = svc->save(config, 0);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved.value()["config"]["generation"], 1);
    EXPECT_EQ(saved.value()["message"], "已开启 · 等待连接接收器");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], display_switch::config_file_text(config));
    auto again = svc->save(config, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value()["config"]["generation"], 1);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(svc->save(config, 0).error(), "显示器切换设置已改变，请重新读取后重试");
    auto entries = logged("display_switch.save");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].data["enabled"], true);
    EXPECT_EQ(entries[0].data["generation"], 1);
}

TEST_F(DisplaySave, RefusedOrUnwritableConfigChangesNothing) {
    make(Config{});
    auto bad = switching_config();
    bad.pc_input = bad.qkv_input;
    EXPECT_EQ(svc->save(bad, 0).error(), "PC 与 QKV 的信号源编码不能相同");
    bad.monitor_id = "";
    EXPECT_TRUE(svc->save(bad, 0));  // equal codes without a monitor are fine
    display_switch::Deps d;
    d.monitors = monitors;
    d.clock = clock;
    d.write_settings = [](std::string_view) -> common::Status { return common::Unexpected(std::string("No space left on device")); };
    auto failing = std::make_shared<display_switch::Service>(std::move(d), Config{}, std::nullopt);
    EXPECT_EQ(failing->save(switching_config(), 0).error(), "No space left on device");
    auto s = common::Json(failing->snapshot().value());
    EXPECT_EQ(s["config"]["generation"], 0);
    EXPECT_EQ(s["config"]["enabled"], false);
}

TEST_F(DisplaySave, StatusRecordHasItsKeysInOrderAndARisingRevision) {
    make(switching_config(), "读取显示器切换设置失败，原文件已保留：trailing characters at line 1 column 3");
    auto first = svc->snapshot().value();
    std::vector<std::string> keys;
    for (auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"supported", "config", "monitors", "receiverConnected", "firmwareSupported",
                                              "busy", "sleepPending", "revision", "message", "lastSwitchOutcome"}));
    EXPECT_EQ(first["config"].back(), 0);  // generation comes after the eight keys
    EXPECT_EQ(first["message"], "读取显示器切换设置失败，原文件已保留：trailing characters at line 1 column 3");
    EXPECT_TRUE(first["lastSwitchOutcome"].is_null());
    auto second = svc->snapshot().value();
    EXPECT_GT(second["revision"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>());
}

TEST_F(DisplaySave, ASaveCancelsTheRequestAndStartsTheTrackerAfresh) {
    make();
    ASSERT_FALSE(feed(1, 1, 3, 0, 0));
    ASSERT_TRUE(feed(2, 2, 3, 0, 0));
    auto generation = svc->generation();
    auto changed = switching_config();
    changed.qkv_input = 0x12;
    auto saved = svc->save(changed, 0);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved.value()["busy"]);
    EXPECT_GT(svc->generation(), generation);
    clock->advance(3s);
    EXPECT_FALSE(feed(3, 2, 3, 0, 0));  // the first report after the save only sets the baseline
    EXPECT_TRUE(feed(4, 1, 3, 0, 0));
}

}  // namespace

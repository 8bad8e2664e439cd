// The display_switch_* commands through the command table, with the worker thread running.
#include "display_switch/commands.h"

#include "common/commands.h"
#include "rig.h"
#include "support/eventually.h"

namespace {

using namespace ds_test;

class Commands : public Rig {
protected:
    common::CommandTable table;
    void SetUp() override {
        Rig::SetUp();
        monitors->add("card0-DP-1", "edid:DEL-a0b1-SN1@card0-DP-1", "DELL U2720Q");
        make(display_switch::Config{});
        svc->start_worker(queue);
        display_switch::register_commands(table, svc);
    }
    common::Reply call(const std::string& name, common::Json args = common::Json::object()) {
        const auto* c = table.find(name);
        EXPECT_NE(c, nullptr) << name;
        if (!c) return common::Reply::fail("missing");
        try {
            return c->body(args, {});
        } catch (const common::CommandFailure& e) {
            return common::Reply::fail(e.what());
        }
    }
};

TEST_F(Commands, SixCommandsTwoOfThemAnsweredAtOnce) {
    EXPECT_EQ(table.size(), 6u);
    EXPECT_EQ(table.find("display_switch_status")->kind, common::CommandKind::Sync);
    EXPECT_EQ(table.find("display_switch_cancel_sleep")->kind, common::CommandKind::Sync);
    for (const char* task : {"display_switch_save", "display_switch_refresh_monitors", "display_switch_read_current",
                             "display_switch_test"})
        EXPECT_EQ(table.find(task)->kind, common::CommandKind::Task) << task;
    auto a = call("display_switch_status");
    auto b = call("display_switch_cancel_sleep");
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_TRUE(a.record);
    EXPECT_GT(b.value["revision"].get<std::uint64_t>(), a.value["revision"].get<std::uint64_t>());
    EXPECT_EQ(a.value["supported"], true);
}

TEST_F(Commands, SaveReadsItsConfigStrictly) {
    auto config = common::Json(display_switch::config_record(switching_config()));
    auto saved = call("display_switch_save", {{"config", config}, {"expectedGeneration", 0}});
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.value["config"]["generation"], 1);
    auto extra = config;
    extra["x"] = 1;
    auto refused = call("display_switch_save", {{"config", extra}, {"expectedGeneration", 1}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.rfind("invalid args `config` for command `display_switch_save`: unknown field `x`", 0), 0u)
        << refused.error;
    auto missing = call("display_switch_save", {{"config", config}});
    EXPECT_EQ(missing.error, "command display_switch_save missing required key expectedGeneration");
}

TEST_F(Commands, RefreshAndReadCurrentGoThroughTheWorker) {
    auto refreshed = call("display_switch_refresh_monitors");
    ASSERT_TRUE(refreshed.ok) << refreshed.error;
    ASSERT_EQ(refreshed.value["monitors"].size(), 1u);
    EXPECT_EQ(refreshed.value["monitors"][0]["currentInput"], 15);
    EXPECT_EQ(events.last()["revision"], refreshed.value["revision"]);

    EXPECT_EQ(call("display_switch_read_current").error, "请先选择目标显示器");
    EXPECT_EQ(call("display_switch_read_current", {{"monitorId", "  "}}).error, "请先选择目标显示器");
    auto code = call("display_switch_read_current", {{"monitorId", "card0-dp-1"}});
    ASSERT_TRUE(code.ok) << code.error;
    EXPECT_EQ(code.value, 15);
    auto missing = call("display_switch_read_current", {{"monitorId", "card7-DP-7"}});
    EXPECT_EQ(missing.error, "未找到已选显示器（可能已断开或拔出）");
}

TEST_F(Commands, TestCommandRunsOnTheWorkerAndClearsBusy) {
    auto started = call("display_switch_test", {{"monitorId", "card0-DP-1"}, {"qkvInput", 17}, {"pcInput", 0},
                                                {"autoRestoreMs", 0}});
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_TRUE(started.value["busy"]);
    ASSERT_TRUE(test_support::eventually([&] { return !status()["busy"].get<bool>(); }));
    EXPECT_EQ(status()["message"], "已发送切到 HDMI1 (0x11) 测试指令");
    auto bad = call("display_switch_test", {{"monitorId", "card0-DP-1"}, {"qkvInput", 256}, {"pcInput", 15}});
    EXPECT_EQ(bad.error.rfind("invalid args `qkvInput` for command `display_switch_test`", 0), 0u) << bad.error;
}

}  // namespace

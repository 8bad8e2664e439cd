#include <gtest/gtest.h>

#include "diagnostics_commands/commands.h"
#include "support/fake_clock.h"
#include "support/fake_file_dialog.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace diagnostics;
using common::Json;

class CommandsTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    std::shared_ptr<Diagnostics> diag = Diagnostics::start(tmp / "logs");
    std::shared_ptr<test_support::FakeFileDialog> dialog = std::make_shared<test_support::FakeFileDialog>();
    test_support::FakeClock clock;
    common::CommandTable table;

    void SetUp() override {
        tmp.use_for_xdg();
        register_commands(table, diag, nullptr, dialog, clock);
    }
    // As the dispatcher runs a body: a thrown failure is the call's error.
    common::Reply call(std::string_view name, const Json& args = Json::object()) {
        const common::Command* c = table.find(name);
        if (!c) return common::Reply::fail("no such command");
        EXPECT_EQ(c->kind, common::CommandKind::Task) << name;
        try {
            return c->body(args, {});
        } catch (const common::CommandFailure& e) {
            return common::Reply::fail(e.what());
        }
    }
    static Json entries(std::size_t n) {
        Json list = Json::array();
        for (std::size_t i = 0; i < n; ++i) {
            list.push_back({{"time", "2024-01-01T00:00:00.000Z"}, {"level", "warn"}, {"event", "page.e"},
                            {"data", {{"reason", std::to_string(i)}}}});
        }
        return list;
    }
};

TEST_F(CommandsTest, RecordTakesUpTo32AndRefuses33Whole) {
    auto too_many = call("diagnostics_record", {{"entries", entries(33)}});
    ASSERT_FALSE(too_many.ok);
    EXPECT_EQ(too_many.error, "单次日志数量过多");
    EXPECT_TRUE(diag->recent().empty());

    auto ok = call("diagnostics_record", {{"entries", entries(32)}});
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_TRUE(ok.value.is_null());
    const auto recent = diag->recent();
    ASSERT_EQ(recent.size(), 32u);
    EXPECT_EQ(recent.front().data, (Json{{"reason", "0"}}));  // in list order
    EXPECT_EQ(recent.back().data, (Json{{"reason", "31"}}));
    EXPECT_EQ(recent.front().session, diag->session());     // the native session, not the page's
    EXPECT_EQ(recent.front().level, "warn");
}

TEST_F(CommandsTest, RecordAppliesTheLogRulesAndRefusesMalformedEntries) {
    Json list = Json::array({
        {{"level", "debug"}, {"event", "ui start!"}},                          // no data
        {{"level", "error"}, {"event", "ui.error"}, {"data", {{"error", "x"}, {"secret", "y"}}}},
        {{"level", "info"}, {"event", "e"}, {"data", "not an object"}},
    });
    ASSERT_TRUE(call("diagnostics_record", {{"entries", list}}).ok);
    const auto recent = diag->recent();
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].level, "info");
    EXPECT_EQ(recent[0].event, "uistart");
    EXPECT_EQ(recent[0].data, Json::object());
    EXPECT_EQ(recent[1].data, (Json{{"error", "x"}}));
    EXPECT_EQ(recent[2].data, Json::object());

    struct Case {
        Json args;
        std::string error;
    };
    const std::string prefix = "invalid args `entries` for command `diagnostics_record`: ";
    const Case cases[] = {
        {{{"entries", Json::array({{{"level", "info"}, {"event", "ok"}}, {{"event", "e"}}})}},
         prefix + "missing field `level`"},
        {{{"entries", Json::array({{{"level", "info"}}})}}, prefix + "missing field `event`"},
        {{{"entries", Json::array({{{"level", 5}, {"event", "e"}}})}}, prefix + "invalid type: a number, expected a string"},
        {{{"entries", Json::array({"text"})}}, prefix + "invalid type: a string, expected struct Input"},
        {Json::object(), "command diagnostics_record missing required key entries"},
    };
    for (const Case& c : cases) {
        auto r = call("diagnostics_record", c.args);
        ASSERT_FALSE(r.ok) << c.args;
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(diag->recent().size(), 3u);  // a bad entry logs none of its batch
}

TEST_F(CommandsTest, RecordSurvivesDeeplyNestedData) {
    // Parsed, not built: building the value from initialiser lists would copy it.
    constexpr std::size_t kDepth = 200000;
    const Json args = Json::parse(R"({"entries":[{"level":"info","event":"deep","data":{"slot":1,"name":)" +
                                  std::string(kDepth, '[') + std::string(kDepth, ']') + "}}]}");
    ASSERT_TRUE(call("diagnostics_record", args).ok);
    ASSERT_EQ(diag->recent().size(), 1u);
    EXPECT_EQ(diag->recent()[0].data, (Json{{"slot", 1}}));
}

TEST_F(CommandsTest, RecentAndStatus) {
    auto empty = call("diagnostics_status");
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value["directory"], (tmp / "logs").string());
    EXPECT_EQ(empty.value["fileLimit"], 2097152);
    EXPECT_EQ(empty.value["fileCount"], 3);
    EXPECT_EQ(empty.value["dropped"], 0);
    EXPECT_TRUE(empty.value["lastError"].is_null());
    EXPECT_TRUE(empty.value["writeError"].is_null());

    diag->log(Level::Info, "one");
    diag->log(Level::Error, "two", {{"error", "bad"}});
    diag->log(Level::Info, "three");
    auto status = call("diagnostics_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value["lastError"]["event"], "two");
    EXPECT_EQ(status.value["lastError"]["data"]["error"], "bad");

    auto recent = call("diagnostics_recent");
    ASSERT_TRUE(recent.ok);
    ASSERT_EQ(recent.value.size(), 3u);
    EXPECT_EQ(recent.value[0]["event"], "one");
    EXPECT_EQ(recent.value[2]["event"], "three");
    EXPECT_EQ(recent.value[0]["session"], diag->session());
    EXPECT_TRUE(recent.value[0]["time_ms"].is_number_unsigned());
}

TEST_F(CommandsTest, ExportAnswersPathOrNull) {
    auto cancelled = call("diagnostics_export");
    ASSERT_TRUE(cancelled.ok) << cancelled.error;
    EXPECT_TRUE(cancelled.value.is_null());

    const fs::path out = tmp / "export.log";
    dialog->answer(common::FileDialogAnswer::chosen(out));
    auto chosen = call("diagnostics_export");
    ASSERT_TRUE(chosen.ok) << chosen.error;
    EXPECT_EQ(chosen.value, out.string());
    EXPECT_TRUE(fs::exists(out));

    diag->log(Level::Info, "live");
    ASSERT_TRUE(diag->flush(std::chrono::seconds(5)));
    dialog->answer(common::FileDialogAnswer::chosen(tmp / "logs" / "Console.jsonl"));
    auto refused = call("diagnostics_export");
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "请导出到其他文件，不能覆盖正在记录的日志");
}

}  // namespace

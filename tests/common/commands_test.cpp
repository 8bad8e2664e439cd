#include "common/commands.h"

#include <gtest/gtest.h>

using common::Args;
using common::CommandFailure;
using common::Json;

namespace {
std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const CommandFailure& e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(CommandArgs, MissingAndMistypedKeysUseTheDispatcherTexts) {
    Json args = {{"keepalive", true}, {"count", 1.5}, {"name", 3}};
    Args a("close_window", args);
    EXPECT_EQ(failure_of([&] { a.boolean("keepAlive"); }), "command close_window missing required key keepAlive");
    EXPECT_EQ(failure_of([&] { a.integer("count"); }).rfind("invalid args `count` for command `close_window`", 0), 0u);
    EXPECT_EQ(failure_of([&] { a.text("name"); }).rfind("invalid args `name`", 0), 0u);
    EXPECT_FALSE(a.optional_text("absent").has_value());
}

TEST(CommandTable, LookupIsExactAndFirstRegistrationStays) {
    common::CommandTable table;
    EXPECT_TRUE(table.add("hid_read", common::CommandKind::Task, [](const Json&, const common::CallContext&) {
        return common::Reply::of(1);
    }));
    EXPECT_FALSE(table.add("hid_read", common::CommandKind::Sync, [](const Json&, const common::CallContext&) {
        return common::Reply::of(2);
    }));
    EXPECT_EQ(table.find("Hid_read"), nullptr);
    ASSERT_NE(table.find("hid_read"), nullptr);
    EXPECT_EQ(table.find("hid_read")->kind, common::CommandKind::Task);
}

TEST(CommandReply, ARecordKeepsItsDeclaredOrderAndAGenericValueItsByteOrder) {
    nlohmann::ordered_json record;
    record["id"] = 1;
    record["vendorId"] = 0x054C;
    record["connectionKey"] = "ab";
    EXPECT_EQ(common::Reply::of_record(record).value_text(), R"({"id":1,"vendorId":1356,"connectionKey":"ab"})");
    EXPECT_EQ(common::Reply::of_record(record).value, Json({{"connectionKey", "ab"}, {"id", 1}, {"vendorId", 1356}}));
    EXPECT_EQ(common::Reply::of({{"vendorId", 1}, {"id", 2}}).value_text(), R"({"id":2,"vendorId":1})");
    // Text that is not UTF-8 never makes the reply fail.
    EXPECT_EQ(common::Reply::of(std::string("a\xff")).value_text(), "\"a\xEF\xBF\xBD\"");
}

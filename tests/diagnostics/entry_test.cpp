#include <gtest/gtest.h>

#include <string>

#include "diagnostics/entry.h"

namespace {

using diagnostics::Entry;
using diagnostics::sanitize_event_data;
using diagnostics::sanitize_event_name;
using Json = nlohmann::json;

TEST(EventName, KeepsOnlyAllowedCharactersUpToSixtyFour) {
    EXPECT_EQ(sanitize_event_name("hid write failed!"), "hidwritefailed");
    EXPECT_EQ(sanitize_event_name("设备 !?"), "");
    EXPECT_EQ(sanitize_event_name(std::string(100, 'a')), std::string(64, 'a'));
    EXPECT_EQ(sanitize_event_name("app.start_x-1"), "app.start_x-1");
    // Redaction runs first: a credential cuts the rest before filtering.
    EXPECT_EQ(sanitize_event_name("auth.token=abc"), "auth.redacted");
}

TEST(EventData, AllowListAndPerKeyRules) {
    struct Case {
        const char* name;
        Json input;
        Json expected;
    };
    const Case cases[] = {
        {"ota numbers must be finite and not negative",
         {{"otaSetCount", 5}, {"otaSetP50Ms", -1}, {"unknownKey", 1}}, {{"otaSetCount", 5}}},
        {"ota negative zero passes, text refused", {{"otaGetP99Ms", -0.0}, {"otaGetCount", "3"}},
         {{"otaGetP99Ms", -0.0}}},
        {"payload needs an allowed report", {{"report", 2}, {"payload", "0a0b"}}, {{"report", 2}}},
        {"payload with report 25", {{"report", 25}, {"payload", "0a0b"}}, {{"report", 25}, {"payload", "0a0b"}}},
        {"payload with report as text", {{"report", "25"}, {"payload", "0a0b"}}, {{"report", "25"}}},
        {"text device_id dropped", {{"device_id", "abc"}}, Json::object()},
        {"numeric device_id kept", {{"device_id", 7}}, {{"device_id", 7}}},
        {"steam permission text fixed", {{"steamPermissionDenied", "EACCES /dev/hidraw3"}},
         {{"steamPermissionDenied", "Permission denied"}}},
        {"null, arrays, objects dropped", {{"error", nullptr}, {"name", {1, 2}}, {"mode", {{"a", 1}}}, {"save", true}},
         {{"save", true}}},
        {"text redacted", {{"error", "open /home/bob:1"}}, {{"error", "open /home/[user]:1"}}},
        {"array is empty object", Json::array({1, 2}), Json::object()},
        {"text is empty object", Json("x"), Json::object()},
        {"null is empty object", Json(nullptr), Json::object()},
        {"key match is case-sensitive", {{"Stage", "x"}, {"stage", "y"}}, {{"stage", "y"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_event_data(c.input), c.expected) << c.name;
    }
    // A 1300-character text keeps 1200 characters.
    const Json long_text = {{"reason", std::string(1300, 'x')}};
    EXPECT_EQ(sanitize_event_data(long_text)["reason"].get<std::string>().size(), 1200u);
}

TEST(EntryLine, CompactInDeclaredOrderWithSortedData) {
    Entry e;
    e.time_ms = 1700000000123;
    e.session = "1700000000000-42";
    e.level = "warn";
    e.event = "x.y";
    e.data = {{"stage", "s"}, {"connected", true}, {"Zeta", 1}};
    EXPECT_EQ(diagnostics::write_entry_line(e),
              "{\"time_ms\":1700000000123,\"session\":\"1700000000000-42\",\"level\":\"warn\",\"event\":\"x.y\","
              "\"data\":{\"Zeta\":1,\"connected\":true,\"stage\":\"s\"}}");
    EXPECT_EQ(diagnostics::entry_json(e).dump(), diagnostics::write_entry_line(e));
}

TEST(EntryLine, ParseAndNormalize) {
    const auto parsed = diagnostics::parse_entry_line(
        "  {\"time_ms\":5,\"session\":\"abc\",\"level\":\"Loud\",\"event\":\"a b!\",\"data\":{\"secret\":1,\"report\":2},"
        "\"extra\":0}");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(diagnostics::normalize_entry(*parsed),
              "{\"time_ms\":5,\"session\":\"history\",\"level\":\"info\",\"event\":\"ab\",\"data\":{\"report\":2}}");

    std::string long_session(49, '1');
    const auto kept = diagnostics::parse_entry_line(
        "{\"time_ms\":1,\"session\":\"12-3\",\"level\":\"error\",\"event\":\"e\",\"data\":{}}");
    ASSERT_TRUE(kept);
    EXPECT_EQ(diagnostics::normalize_entry(*kept),
              "{\"time_ms\":1,\"session\":\"12-3\",\"level\":\"error\",\"event\":\"e\",\"data\":{}}");
    auto too_long = *kept;
    too_long.session = long_session;
    EXPECT_NE(diagnostics::normalize_entry(too_long).find("\"session\":\"history\""), std::string::npos);

    for (const char* bad : {
             "not json",
             "{\"time_ms\":-1,\"session\":\"1\",\"level\":\"info\",\"event\":\"e\",\"data\":{}}",
             "{\"time_ms\":1.5,\"session\":\"1\",\"level\":\"info\",\"event\":\"e\",\"data\":{}}",
             "{\"session\":\"1\",\"level\":\"info\",\"event\":\"e\",\"data\":{}}",
             "{\"time_ms\":1,\"session\":\"1\",\"level\":\"info\",\"event\":\"e\",\"data\":[]}",
             "{\"time_ms\":1,\"time_ms\":2,\"session\":\"1\",\"level\":\"info\",\"event\":\"e\",\"data\":{}}",
             "[1,2]",
             "{\"time_ms\":1,\"session\":\"1\",\"level\":\"info\",\"event\":\"\xff\",\"data\":{}}",
         }) {
        EXPECT_FALSE(diagnostics::parse_entry_line(bad)) << bad;
    }
}

TEST(EntryLine, DeeplyNestedDataInAHistoryLineIsDroppedWithoutCrashing) {
    // Just under the history line limit; nested this deep a copy of the value overflows the stack.
    constexpr std::size_t kDepth = 65000;
    const std::string line = "{\"time_ms\":3,\"session\":\"1-1\",\"level\":\"info\",\"event\":\"e\",\"data\":{\"name\":" +
                             std::string(kDepth, '[') + std::string(kDepth, ']') + ",\"slot\":2}}";
    ASSERT_LT(line.size(), 131072u);
    const auto parsed = diagnostics::parse_entry_line(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(diagnostics::normalize_entry(*parsed),
              "{\"time_ms\":3,\"session\":\"1-1\",\"level\":\"info\",\"event\":\"e\",\"data\":{\"slot\":2}}");
}

}  // namespace

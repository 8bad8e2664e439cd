// The envelope of a page call, as both the window and the test host read it.
#include "app/host/bridge_call.h"

#include <gtest/gtest.h>

namespace {

using app::parse_bridge_call;

TEST(BridgeCall, DuplicateKeysAtAnyDepthRefuseTheCall) {
    struct Case {
        const char* text;
        const char* error;  // "" when the call reads
    };
    const Case cases[] = {
        // Last-wins would run hid_write under a harmless name.
        {R"({"name":"test_host_echo","name":"hid_write"})",
         "invalid command call: duplicate field `name` at line 1 column 31"},
        {R"({"name":"hid_write","args":{"report":1},"args":{"report":2}})",
         "invalid command call: duplicate field `args` at line 1 column 46"},
        {R"({"name":"hid_write","args":{"report":1,"report":2}})",
         "invalid command call: duplicate field `report` at line 1 column 47"},
        {R"({"name":"x","args":{"a":[{"b":{"c":1,"c":1}}]}})",
         "invalid command call: duplicate field `c` at line 1 column 40"},
        {R"({"name":"x","args":{"a":{"k":1},"b":{"k":1}}})", ""},
        {R"({"name":"x","args":{"a":1},"nonce":"n"})", ""},
    };
    for (const Case& c : cases) {
        auto call = parse_bridge_call(c.text);
        EXPECT_EQ(call ? std::string() : call.error(), c.error) << c.text;
    }
}

TEST(BridgeCall, EnvelopeFieldsUnknownKeysAndMalformedCalls) {
    auto call = parse_bridge_call(R"({"nonce":"abc","args":{"report":9,"extra":[1]},"name":"hid_read","more":1})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->name, "hid_read");
    EXPECT_EQ(call->nonce, std::optional<std::string>("abc"));
    EXPECT_EQ(call->args, (common::Json{{"report", 9}, {"extra", {1}}}));  // unknown argument keys kept

    auto bare = parse_bridge_call(R"({"name":"app_mode"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, common::Json::object());
    EXPECT_EQ(bare->nonce, std::nullopt);
    auto no_text_nonce = parse_bridge_call(R"({"name":"app_mode","nonce":7})");
    ASSERT_TRUE(no_text_nonce);
    EXPECT_EQ(no_text_nonce->nonce, std::nullopt);

    const std::pair<const char*, const char*> bad[] = {
        {"", "invalid command call: EOF while parsing a value at line 1 column 0"},
        {"[]", "invalid command call: invalid type: sequence, expected struct BridgeCall at line 1 column 2"},
        {R"({"args":{}})", "invalid command call: missing field `name` at line 1 column 11"},
        {R"({"name":1})", "invalid command call: invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"({"name":"x"} {})", "invalid command call: trailing characters at line 1 column 14"},
    };
    for (const auto& [text, error] : bad) {
        auto r = parse_bridge_call(text);
        EXPECT_EQ(r ? std::string("<ok>") : r.error(), error) << text;
    }
}

TEST(BridgeCall, NestingIsBoundedBeforeAnyCopy) {
    const std::size_t cap = common::json::kDefaultMaxDepth;
    auto nested = [](std::size_t depth) {
        return R"({"name":"test_host_echo","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // The envelope itself is one level.
    auto deepest = parse_bridge_call(nested(cap - 1));
    ASSERT_TRUE(deepest) << deepest.error();
    EXPECT_EQ(parse_bridge_call(nested(cap)).error(),
              "invalid command call: recursion limit exceeded at line 1 column " + std::to_string(32 + cap));
    // Deep enough to exhaust any stack if the arguments were copied recursively.
    auto huge = parse_bridge_call(nested(100000));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().rfind("invalid command call: recursion limit exceeded", 0), 0u) << huge.error();
}

}  // namespace

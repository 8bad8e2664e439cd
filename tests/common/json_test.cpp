/*
 * Checks the JSON reader and writer down to the exact error text, line and column. The sample
 * structs in rec each have a json_record overload that declares their keys, and read<T> turns text
 * into such a struct, a scalar or a container, while read_value yields a generic nlohmann value.
 * Most tests are tables of input and expected message, where "<ok>" stands for success. The writer
 * tests compare whole output strings and then feed output back through the reader, so a change in
 * key order, number format or escaping shows up as a text difference.
 */
#include "common/json.h"
#include "common/json_write.h"

#include <gtest/gtest.h>

#include <string>

namespace rec {

using common::json::ArrayForm;
using common::json::Record;

// Sample with required fields alone, readable as an object or as an array of exactly three
// elements.
struct Envelope {
    std::uint32_t schema = 0;
    std::string payload_hex;
    std::string signature_hex;
};

// The std::type_identity<Envelope> parameter makes rec an associated namespace, so an unqualified
// json_record call made elsewhere can find this overload by argument-dependent lookup. It has to
// stay in the same namespace as the struct.
const Record<Envelope>& json_record(std::type_identity<Envelope>) {
    // The order of the field calls matters: it gives the positions in the array form and the order
    // in which error messages list the keys. The static is a value, built on the first call, so
    // the returned reference stays valid afterwards.
    static const auto r = Record<Envelope>("Envelope")
                              .array_form()
                              .field("schema", &Envelope::schema)
                              .field("payloadHex", &Envelope::payload_hex)
                              .field("signatureHex", &Envelope::signature_hex);
    return r;
}

// Sample with two required fields and two that may be left out; the initializers supply what an
// absent key leaves behind.
struct Rule {
    std::string id;
    bool enabled = false;
    std::optional<std::string> restore;
    bool flagged = false;
};

const Record<Rule>& json_record(std::type_identity<Rule>) {
    static const auto r = Record<Rule>("Rule")
                              .array_form(ArrayForm::OptionalTail)
                              .ignore_unknown_keys()
                              .field("id", &Rule::id)
                              .field("enabled", &Rule::enabled)
                              .field("restore", &Rule::restore)
                              .optional("flag", &Rule::flagged, [](const common::json::Value&) { return true; });
    return r;
}

struct Blob {
    std::string path;
    std::uint64_t bytes = 0;
};

// No array_form here, so a Blob given as an array such as [1] is refused as a sequence.
const Record<Blob>& json_record(std::type_identity<Blob>) {
    static const auto r = Record<Blob>("Blob").field("path", &Blob::path).field("bytes", &Blob::bytes);
    return r;
}

// Puts the kinds of member side by side: nested record, list of records, optional record,
// fixed-size array, string map, untyped value and a field with its own reader.
struct Outer {
    Envelope env;
    std::vector<Blob> blobs;
    std::optional<Blob> extra;
    std::array<bool, 2> flags{};
    std::map<std::string, std::string> values;
    nlohmann::json any;
    std::string version;
};

const Record<Outer>& json_record(std::type_identity<Outer>) {
    static const auto r = Record<Outer>("Outer")
                              .field("env", &Outer::env)
                              .field("blobs", &Outer::blobs)
                              .field("extra", &Outer::extra)
                              .field("flags", &Outer::flags)
                              .field("values", &Outer::values)
                              .field("any", &Outer::any)
                              .field("version", &Outer::version, [](const common::json::Value& v) {
                                  // The kind is tested first, so string() is asked just of a value
                                  // that is a string. An empty string fails as well, and the text
                                  // passed to fail_value ends up after "expected" in the message.
                                  if (v.kind() != common::json::Value::Kind::String || v.string().empty()) {
                                      v.fail_value("a version");
                                  }
                                  return std::string(v.string());
                              });
    return r;
}

}  // namespace rec

namespace {

using common::json::Limits;
using common::json::read;
using common::json::read_value;

// 1 << 20 is 1048576 bytes. The other limits keep their defaults, which the depth test relies on.
const Limits kLimits{.max_bytes = 1 << 20};

// Folds success and failure into one string so that a table can hold both. The value read is
// dropped, so tests that care about the contents call read themselves.
template <class T>
std::string error_of(std::string_view text, Limits limits = kLimits) {
    auto r = read<T>(text, limits);
    return r ? std::string("<ok>") : r.error();
}

struct Case {
    std::string_view text;  // may hold NUL bytes
    const char* error;  // "<ok>" when the text reads
};

TEST(JsonRecord, EnvelopeObjectAndArrayFormsAndTheirErrors) {
    // The column tells where the reader noticed the problem. Wrong lengths and missing fields are
    // known at the closing bracket: [1,"ab"] fails at column 8. Unknown and duplicate keys are
    // reported at the key's closing quote, before the value is looked at, and a bad scalar at its
    // last character. 4294967296 is 2^32, one more than a u32 holds, so it is an invalid value and
    // not an invalid type.
    const Case cases[] = {
        {R"({"schema":1,"payloadHex":"ab","signatureHex":"cd"})", "<ok>"},
        {R"({"signatureHex":"cd","schema":1,"payloadHex":"ab"})", "<ok>"},
        {R"([1,"ab","cd"])", "<ok>"},
        {R"([1,"ab"])", "invalid length 2, expected struct Envelope with 3 elements at line 1 column 8"},
        {R"([1,"ab","cd",4])", "invalid length 4, expected struct Envelope with 3 elements at line 1 column 15"},
        {R"({"schema":1,"payloadHex":"ab","signatureHex":"cd","x":1})",
         "unknown field `x`, expected one of `schema`, `payloadHex`, `signatureHex` at line 1 column 53"},
        {R"({"schema":1,"payloadHex":"ab"})", "missing field `signatureHex` at line 1 column 30"},
        {R"({"schema":1,"schema":1,"payloadHex":"ab","signatureHex":"cd"})",
         "duplicate field `schema` at line 1 column 20"},
        {R"("x")", R"(invalid type: string "x", expected struct Envelope at line 1 column 3)"},
        {"null", "invalid type: null, expected struct Envelope at line 1 column 4"},
        {R"({"schema":"1","payloadHex":"ab","signatureHex":"cd"})",
         R"(invalid type: string "1", expected u32 at line 1 column 13)"},
        {R"({"schema":1,"payloadHex":null,"signatureHex":"cd"})",
         "invalid type: null, expected a string at line 1 column 29"},
        {R"(["1","ab","cd"])", R"(invalid type: string "1", expected u32 at line 1 column 4)"},
        {R"({"schema":4294967296,"payloadHex":"ab","signatureHex":"cd"})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of<rec::Envelope>(c.text), c.error) << c.text;
    }
    auto env = read<rec::Envelope>(R"([1,"ab","cd"])", kLimits);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->schema, 1u);
    EXPECT_EQ(env->payload_hex, "ab");
    EXPECT_EQ(env->signature_hex, "cd");
}

TEST(JsonRecord, OptionalKeysMayBeAbsentOrNullAndUnknownKeysMayBeIgnored) {
    auto absent = read<rec::Rule>(R"({"id":"a","enabled":true})", kLimits);
    // ASSERT_TRUE leaves the test on failure, so the dereferences below run on a successful
    // result. The streamed error() is evaluated just when the assertion fails.
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->restore);
    EXPECT_FALSE(absent->flagged);

    auto null = read<rec::Rule>(R"({"id":"a","enabled":true,"restore":null,"flag":null})", kLimits);
    ASSERT_TRUE(null) << null.error();
    EXPECT_FALSE(null->restore);
    // The field's reader would have returned true, so false here shows that null is handled before
    // that reader is called.
    EXPECT_FALSE(null->flagged);

    // The unknown key comes first and holds a nested value, so the reader has to skip all of it
    // and still pick up the fields behind it.
    auto given = read<rec::Rule>(R"({"zzz":[1,{"q":2}],"id":"a","enabled":false,"restore":"p","flag":7})", kLimits);
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(given->restore, "p");
    EXPECT_TRUE(given->flagged);

    auto tail = read<rec::Rule>(R"(["a",true])", kLimits);
    ASSERT_TRUE(tail) << tail.error();
    EXPECT_EQ(tail->id, "a");
    EXPECT_TRUE(tail->enabled);

    // Ignoring an unknown key does not switch off checking inside its value: the repeated k under
    // zzz is still refused. For {"id":"a"} the error names enabled, as the two fields after it may
    // be absent.
    const Case errors[] = {
        {R"(["a"])", "invalid length 1, expected struct Rule with 4 elements at line 1 column 5"},
        {R"(["a",true,null,null,1])", "invalid length 5, expected struct Rule with 4 elements at line 1 column 22"},
        {R"({"id":null,"enabled":true})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":"a"})", "missing field `enabled` at line 1 column 10"},
        {R"({"id":"a","enabled":true,"restore":5})", "invalid type: integer `5`, expected a string at line 1 column 36"},
        {R"({"id":"a","enabled":true,"zzz":{"k":1,"k":2}})", "duplicate field `k` at line 1 column 41"},
    };
    for (const Case& c : errors) {
        EXPECT_EQ(error_of<rec::Rule>(c.text), c.error) << c.text;
    }
}

TEST(JsonRecord, NestedRecordsArraysMapsAndCustomReaders) {
    const char* good = R"({"env":[1,"ab","cd"],"blobs":[{"path":"p","bytes":3},{"bytes":4,"path":"q"}],
"extra":null,"flags":[true,false],"values":{"b":"2","a":"1"},"any":{"z":[1.5,-2,null]},"version":"1.0"})";
    // The raw string contains a real line break between two members, which counts as plain
    // whitespace. The second blob has its keys in reverse order to show that objects are matched
    // by name.
    auto outer = read<rec::Outer>(good, kLimits);
    ASSERT_TRUE(outer) << outer.error();
    EXPECT_EQ(outer->env.signature_hex, "cd");
    ASSERT_EQ(outer->blobs.size(), 2u);
    EXPECT_EQ(outer->blobs[1].path, "q");
    EXPECT_EQ(outer->blobs[1].bytes, 4u);
    EXPECT_FALSE(outer->extra);
    EXPECT_EQ(outer->flags, (std::array<bool, 2>{true, false}));
    EXPECT_EQ(outer->values, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(outer->any, nlohmann::json::parse(R"({"z":[1.5,-2,null]})"));

    // A list, map or record of the wrong kind is reported at its last character, not its first:
    // for "blobs":{} the braces are columns 30 and 31, and the error says 31. Errors inside a
    // nested record name that record's field and position, so the env without payloadHex fails at
    // its own closing brace, column 19.
    const Case errors[] = {
        {R"({"env":[1,"ab","cd"],"blobs":[{"path":"p","bytes":3},5],"extra":null,"flags":[true,false],"values":{},"any":null,"version":"1"})",
         "invalid type: integer `5`, expected struct Blob at line 1 column 54"},
        {R"({"env":[1,"ab","cd"],"blobs":[{"path":"p"}],"extra":null,"flags":[true,false],"values":{},"any":null,"version":"1"})",
         "missing field `bytes` at line 1 column 42"},
        {R"({"env":[1,"ab","cd"],"blobs":[],"extra":[1],"flags":[true,false],"values":{},"any":null,"version":"1"})",
         "invalid type: sequence, expected struct Blob at line 1 column 43"},
        {R"({"env":[1,"ab","cd"],"blobs":{},"extra":null,"flags":[true,false],"values":{},"any":null,"version":"1"})",
         "invalid type: map, expected a sequence at line 1 column 31"},
        {R"({"env":[1,"ab","cd"],"blobs":[],"extra":null,"flags":[true],"values":{},"any":null,"version":"1"})",
         "invalid length 1, expected an array of length 2 at line 1 column 59"},
        {R"({"env":[1,"ab","cd"],"blobs":[],"extra":null,"flags":[true,false],"values":{"a":1},"any":null,"version":"1"})",
         "invalid type: integer `1`, expected a string at line 1 column 81"},
        {R"({"env":[1,"ab","cd"],"blobs":[],"extra":null,"flags":[true,false],"values":[],"any":null,"version":"1"})",
         "invalid type: sequence, expected a map at line 1 column 77"},
        {R"({"env":[1,"ab","cd"],"blobs":[],"extra":null,"flags":[true,false],"values":{},"any":null,"version":""})",
         R"(invalid value: string "", expected a version at line 1 column 101)"},
        {R"({"env":{"schema":1},"blobs":[],"extra":null,"flags":[true,false],"values":{},"any":null,"version":"1"})",
         "missing field `payloadHex` at line 1 column 19"},
    };
    for (const Case& c : errors) {
        EXPECT_EQ(error_of<rec::Outer>(c.text), c.error) << c.text;
    }
    // Arrays are not a form of this record.
    EXPECT_EQ(error_of<rec::Outer>("[]"), "invalid type: sequence, expected struct Outer at line 1 column 2");
}

TEST(JsonRecord, UnknownFieldTextListsTheDeclaredKeys) {
    // Two declared keys are joined with "or"; the three of Envelope are listed after "one of".
    EXPECT_EQ(error_of<rec::Blob>(R"({"x":1})"), "unknown field `x`, expected `path` or `bytes` at line 1 column 4");
}

TEST(JsonScalar, NumbersMustFitTheirWidth) {
    // Spelling decides the type before the range is checked. 256 is an integer that does not fit
    // u8, hence an invalid value, whereas 1.0 and 1e2 are floating point and thus an invalid type
    // even though both are whole numbers within range. -0 is accepted as zero.
    EXPECT_EQ(error_of<std::uint8_t>("255"), "<ok>");
    EXPECT_EQ(error_of<std::uint8_t>("0"), "<ok>");
    EXPECT_EQ(error_of<std::uint8_t>("-0"), "<ok>");
    EXPECT_EQ(error_of<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
    EXPECT_EQ(error_of<std::uint8_t>("-1"), "invalid value: integer `-1`, expected u8 at line 1 column 2");
    EXPECT_EQ(error_of<std::uint8_t>("1.0"), "invalid type: floating point `1.0`, expected u8 at line 1 column 3");
    EXPECT_EQ(error_of<std::uint8_t>("1e2"), "invalid type: floating point `100.0`, expected u8 at line 1 column 3");
    EXPECT_EQ(error_of<std::uint8_t>("true"), "invalid type: boolean `true`, expected u8 at line 1 column 4");
    EXPECT_EQ(error_of<std::uint16_t>("65535"), "<ok>");
    EXPECT_EQ(error_of<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
    EXPECT_EQ(error_of<std::uint32_t>("4294967295"), "<ok>");
    EXPECT_EQ(error_of<std::uint32_t>("4294967296"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(error_of<std::uint64_t>("18446744073709551615"), "<ok>");
    // 2^64 does not fit the widest integer, so it is read as a double and the complaint is about
    // type, not value. By contrast 9223372036854775808, below, still fits an unsigned 64-bit
    // integer and is reported as an integer out of range for i64.
    EXPECT_EQ(error_of<std::uint64_t>("18446744073709551616"),
              "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
    EXPECT_EQ(error_of<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
    EXPECT_EQ(error_of<std::int8_t>("-128"), "<ok>");
    EXPECT_EQ(error_of<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8 at line 1 column 4");
    EXPECT_EQ(error_of<std::int8_t>("128"), "invalid value: integer `128`, expected i8 at line 1 column 3");
    EXPECT_EQ(error_of<std::int64_t>("-9223372036854775808"), "<ok>");
    EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(error_of<double>("1"), "<ok>");
    // bool accepts no number, which makes it a handy target for seeing how floats are printed in
    // errors: 0.001 and 123.25 stay plain, while very small and very large values use an exponent
    // without a plus sign.
    EXPECT_EQ(error_of<bool>("0.001"), "invalid type: floating point `0.001`, expected a boolean at line 1 column 5");
    EXPECT_EQ(error_of<bool>("-1.5e-7"), "invalid type: floating point `-1.5e-7`, expected a boolean at line 1 column 7");
    EXPECT_EQ(error_of<bool>("1e300"), "invalid type: floating point `1e300`, expected a boolean at line 1 column 5");
    EXPECT_EQ(error_of<bool>("123.25"), "invalid type: floating point `123.25`, expected a boolean at line 1 column 6");
    EXPECT_EQ(error_of<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
    // Too large for a double, so it is refused while reading the number, even though the target
    // type is double.
    EXPECT_EQ(error_of<double>("1e400"), "number out of range at line 1 column 5");
    EXPECT_EQ(error_of<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(error_of<std::string>(" [] "), "invalid type: sequence, expected a string at line 1 column 3");

    // 2^64 - 1 has no exact double; a detour through one would round it to 2^64. Equality here
    // shows that the integer path is kept throughout.
    auto exact = read<std::uint64_t>("18446744073709551615", kLimits);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, 18446744073709551615ull);
    auto d = read<double>("-2", kLimits);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, -2.0);
}

TEST(JsonParse, SyntaxErrorsAreRefusedWithPositions) {
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1,]", "expected value at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\\qb\"", "invalid escape at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "invalid unicode code point at line 1 column 8"},
        {"/* c */ 1", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"01", "trailing characters at line 1 column 2"},
        {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
        // A NUL is no end of the text: what follows it is trailing garbage like any other byte.
        {std::string_view("[1]\0garbage", 11), "trailing characters at line 1 column 4"},
        {std::string_view("{\"a\":1}\0", 8), "trailing characters at line 1 column 8"},
        {std::string_view("123\0", 4), "trailing characters at line 1 column 4"},
        {std::string_view("[1] \0", 5), "trailing characters at line 1 column 5"},
        {std::string_view("[1]\n\0\n", 6), "trailing characters at line 2 column 1"},
        {std::string_view("\0", 1), "EOF while parsing a value at line 1 column 1"},
        {std::string_view("[1,\0]", 5), "EOF while parsing a value at line 1 column 4"},
    };
    for (const Case& c : cases) {
        auto r = read_value(c.text, kLimits);
        EXPECT_EQ(r ? std::string("<ok>") : r.error(), c.error) << c.text;
    }
}

TEST(JsonParse, DuplicateKeysAreRefusedAtEveryDepth) {
    // Keys are compared within one object, so k may occur in both a and b. The last text has ten
    // different keys before k4 comes again; each entry with its comma takes 7 columns, which puts
    // the closing quote of the repeat at column 75.
    const Case cases[] = {
        {R"({"a":1,"b":{"c":[{"d":1,"e":2,"d":3}]}})", "duplicate field `d` at line 1 column 33"},
        {R"([[[{"x":{},"x":{}}]]])", "duplicate field `x` at line 1 column 14"},
        {R"({"a":{"k":1},"b":{"k":1}})", "<ok>"},
        // past the small-list threshold, the set takes over
        {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k4":0})",
         "duplicate field `k4` at line 1 column 75"},
    };
    for (const Case& c : cases) {
        auto r = read_value(c.text, kLimits);
        EXPECT_EQ(r ? std::string("<ok>") : r.error(), c.error) << c.text;
    }
}

TEST(JsonParse, LaterKeyWinsOnlyInTheNamedTopLevelMembers) {
    // The first list names members of a top-level object, the second holds zero-based positions in
    // a top-level array. Position 1 is therefore the second element, and the same duplicate in the
    // first element is refused.
    const common::json::LaterKeyWins maps{{"m"}, {1}};
    // Limits stores a pointer to maps, so maps has to outlive every read that uses these limits.
    const Limits limits{.max_bytes = 1000, .later_key_wins = &maps};
    const Case cases[] = {
        {R"({"m":{"k":1,"k":2}})", R"({"m":{"k":2}})"},
        {R"([{},{"k":1,"k":2}])", R"([{},{"k":2}])"},
        {R"({"m":{"k":{"a":1,"a":2}}})", "duplicate field `a` at line 1 column 20"},  // not below it
        {R"({"n":{"k":1,"k":2}})", "duplicate field `k` at line 1 column 15"},        // another member
        {R"([{"k":1,"k":2},{}])", "duplicate field `k` at line 1 column 11"},         // another position
        {R"({"m":{},"m":{}})", "duplicate field `m` at line 1 column 11"},            // the top level itself
        {R"({"x":[{"k":1,"k":2}],"m":{}})", "duplicate field `k` at line 1 column 16"},
        {R"({"x":{"m":{"k":1,"k":2}}})", "duplicate field `k` at line 1 column 20"},  // "m" deeper down
    };
    for (const Case& c : cases) {
        auto r = read_value(c.text, limits);
        // Success is compared as written JSON rather than "<ok>", which shows that the later value
        // was kept and not merely that the text was accepted.
        EXPECT_EQ(r ? common::json::write_compact(*r) : r.error(), c.error) << c.text;
    }
    // The map reader keeps the later value.
    const auto m = common::json::read<std::map<std::string, std::map<std::string, int>>>(
        R"({"m":{"k":1,"j":0,"k":2}})", limits);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->at("m"), (std::map<std::string, int>{{"j", 0}, {"k", 2}}));
}

TEST(JsonParse, DepthCap) {
    // Arrays and objects count alike towards the depth. The error comes at the opening bracket
    // that goes one too deep: the fourth in [[[[]]]], or column 12 where an array opens inside two
    // objects and an array.
    const Limits three{.max_bytes = 100, .max_depth = 3};
    EXPECT_TRUE(read_value("[[[]]]", three));
    EXPECT_TRUE(read_value("[{\"a\":[]}]", three));
    EXPECT_EQ(read_value("[[[[]]]]", three).error(), "recursion limit exceeded at line 1 column 4");
    EXPECT_EQ(read_value("[{\"a\":{\"b\":[]}}]", three).error(), "recursion limit exceeded at line 1 column 12");

    // Exactly at the default cap, then one level more. Column 129 in the expected text ties the
    // default to 128, so changing that constant means changing this message.
    const std::string ok = std::string(common::json::kDefaultMaxDepth, '[') +
                           std::string(common::json::kDefaultMaxDepth, ']');
    const std::string deep = "[" + ok + "]";
    EXPECT_TRUE(read_value(ok, kLimits));
    EXPECT_EQ(read_value(deep, kLimits).error(), "recursion limit exceeded at line 1 column 129");
    // Far too deep for any stack if it were followed.
    const std::string huge = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(read_value(huge, kLimits));
}

TEST(JsonParse, ByteCapIsAppliedBeforeParsing) {
    const std::string text = R"({"a":"bcd"})";
    // The cap is inclusive: this text is 11 bytes long, so a cap of 11 reads it and 10 does not.
    // The size error carries no position because parsing has not begun.
    EXPECT_TRUE(read_value(text, {.max_bytes = text.size()}));
    EXPECT_EQ(read_value(text, {.max_bytes = text.size() - 1}).error(), "JSON input too large");
    // Refused on size even when the text would not parse at all.
    EXPECT_EQ(read_value("{{{{", {.max_bytes = 3}).error(), "JSON input too large");
}

TEST(JsonParse, Utf8IsCheckedEverywhere) {
    // The position is that of the last byte before the bad sequence, not of the bad byte: in the
    // third text the overlong form starts at column 4 and the error says 3. A stray byte after the
    // closing bracket is also reported as invalid UTF-8, not as trailing characters.
    const Case cases[] = {
        {"\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "<ok>"},
        {"\"\xFF\"", "invalid UTF-8 at line 1 column 1"},
        {"\"ab\xC0\xAF\"", "invalid UTF-8 at line 1 column 3"},          // overlong '/'
        {"\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 1"},        // surrogate
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 at line 1 column 1"},    // above U+10FFFF
        {"\"\xE4\xB8\"", "invalid UTF-8 at line 1 column 1"},            // cut short
        {"{\"k\":1,\n\"\xC3\":2}", "invalid UTF-8 at line 2 column 1"},  // in a key
        {"[1]\x80", "invalid UTF-8 at line 1 column 3"},                 // outside any string
    };
    for (const Case& c : cases) {
        auto r = read_value(c.text, kLimits);
        EXPECT_EQ(r ? std::string("<ok>") : r.error(), c.error) << c.text;
    }
    auto s = read<std::string>("\"\\u00e9\\ud83d\\ude00/\"", kLimits);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, "\xC3\xA9\xF0\x9F\x98\x80/");
}

TEST(JsonParse, GenericValuesKeepTheirKindsAndSortKeys) {
    auto v = read_value(R"({"b":[1,-1,1.5,true,null,"s"],"a":{}})", kLimits);
    ASSERT_TRUE(v) << v.error();
    // is_number_unsigned is the narrower test: in nlohmann::json is_number_integer holds for
    // unsigned values as well.
    EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
    EXPECT_TRUE((*v)["b"][1].is_number_integer());
    EXPECT_TRUE((*v)["b"][2].is_number_float());
    EXPECT_EQ(common::json::write_compact(*v), R"({"a":{},"b":[1,-1,1.5,true,null,"s"]})");
}

// ---- writers ----

TEST(JsonWrite, GenericObjectsInByteOrderRecordsInDeclaredOrder) {
    // The keys are given out of order on purpose. Order goes by byte value: Z is 0x5A, a is 0x61,
    // and the two-byte key starts with 0xC3, so it comes last.
    const nlohmann::json generic = {{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}, {"\xC3\xA9", 0}, {"Z", 0}};
    EXPECT_EQ(common::json::write_compact(generic), "{\"Z\":0,\"a\":{\"c\":3,\"d\":2},\"b\":1,\"\xC3\xA9\":0}");

    // ordered_json keeps insertion order, so the sequence of assignments below is the sequence
    // expected in the output.
    nlohmann::ordered_json record;
    record["schema"] = 1;
    record["payloadHex"] = "ab";
    record["signatureHex"] = "cd";
    record["data"] = generic["a"];  // a generic value inside a record keeps byte order
    EXPECT_EQ(common::json::write_compact(record),
              R"({"schema":1,"payloadHex":"ab","signatureHex":"cd","data":{"c":3,"d":2}})");
}

TEST(JsonWrite, PrettyUsesTwoSpacesAndNoTrailingNewline) {
    nlohmann::ordered_json record;
    record["schema"] = 1;
    // A plain nlohmann::json inside an ordered record: its two keys are entered in reverse and
    // come out sorted, while the outer keys stay as assigned.
    record["values"] = nlohmann::json{{"tovren.b", "2"}, {"tovren.a", "1"}};
    record["list"] = nlohmann::json::array({true, nullptr});
    // Empty containers have to be created explicitly, as a default-constructed value is null. Both
    // are written on one line, without a break between the brackets.
    record["empty"] = nlohmann::json::array();
    record["none"] = nlohmann::json::object();
    EXPECT_EQ(common::json::write_pretty(record),
              "{\n"
              "  \"schema\": 1,\n"
              "  \"values\": {\n"
              "    \"tovren.a\": \"1\",\n"
              "    \"tovren.b\": \"2\"\n"
              "  },\n"
              "  \"list\": [\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"empty\": [],\n"
              "  \"none\": {}\n"
              "}");
}

TEST(JsonWrite, StringsStayUtf8AndOnlyRequiredEscapesAreWritten) {
    const nlohmann::json s = "a/b \xC3\xA9\xE4\xB8\xAD \" \\ \t\n\x01\x1f\x7f";
    EXPECT_EQ(common::json::write_compact(s), "\"a/b \xC3\xA9\xE4\xB8\xAD \\\" \\\\ \\t\\n\\u0001\\u001f\x7f\"");
    // Bad bytes are replaced, never written through and never a failure.
    EXPECT_EQ(common::json::write_compact(nlohmann::json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonWrite, OutputIsStableThroughARoundTrip) {
    const std::string text =
        R"({"a":[1.0,0.1,-0.0,1e+300,18446744073709551615,-9223372036854775808],"b":"\u00e9","c":{"y":null,"x":false}})";
    auto first = read_value(text, kLimits);
    ASSERT_TRUE(first) << first.error();
    const std::string compact = common::json::write_compact(*first);
    EXPECT_EQ(compact,
              "{\"a\":[1.0,0.1,-0.0,1e+300,18446744073709551615,-9223372036854775808],\"b\":\"\xC3\xA9\","
              "\"c\":{\"x\":false,\"y\":null}}");
    // Reading the output and writing it again must give the same bytes. The pretty form is held to
    // the same rule below, starting from the first value.
    auto second = read_value(compact, kLimits);
    ASSERT_TRUE(second);
    EXPECT_EQ(common::json::write_compact(*second), compact);
    const std::string pretty = common::json::write_pretty(*first);
    auto third = read_value(pretty, kLimits);
    ASSERT_TRUE(third);
    EXPECT_EQ(common::json::write_pretty(*third), pretty);
}

}  // namespace

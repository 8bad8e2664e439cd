/*
 * Checks UTF-8 validation, repair and walking on fixed byte strings. One table drives the first
 * bad offset, the yes-or-no answer and the repaired text, so the three cannot drift apart. The
 * second test steps through a mixed string forwards, backwards and by count.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace utf8 = common::utf8;
using namespace std::string_literals;

// first_invalid returns npos when it finds no fault, so an offset of 0 still means a bad first
// byte.
constexpr std::size_t kValid = std::string_view::npos;
// U+FFFD encoded in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// Validation (settings file names, JSON input), the offset JSON reports, and the log's repair.
TEST(Utf8, ValidatesAndRepairsEveryInputTheSameWay) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t first_invalid;
        std::string repaired;
    };
    const std::string r = kReplacement;
    // A sequence that began correctly gets one replacement: E4 B8 at the end becomes one. In E0 80
    // AF the 80 may not follow E0, so each byte is replaced separately, giving three.
    const Case cases[] = {
        {"empty", "", kValid, ""},
        {"ASCII with an embedded NUL", "a\0b"s, kValid, "a\0b"s},
        {"two- three- and four-byte forms", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", kValid,
         "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"highest scalar U+10FFFF", "\xF4\x8F\xBF\xBF", kValid, "\xF4\x8F\xBF\xBF"},
        {"overlong two-byte slash", "\xC0\xAF", 0, r + r},
        {"overlong three-byte", "x\xE0\x80\xAF", 1, "x" + r + r + r},
        {"surrogate U+D800", "\xED\xA0\x80", 0, r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, r + r + r + r},
        {"lead byte F5", "\xF5\x80", 0, r + r},
        {"lone continuation byte", "ok\x80" "end", 2, "ok" + r + "end"},
        {"0xFF", "ok\xFF" "end", 2, "ok" + r + "end"},
        {"truncated at the end: one replacement for the started sequence", "a\xE4\xB8", 1, "a" + r},
        {"started sequence cut by ASCII", "\xF0\x9F" "a", 0, r + "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::first_invalid(c.input), c.first_invalid);
        EXPECT_EQ(utf8::is_valid(c.input), c.first_invalid == kValid);
        EXPECT_EQ(utf8::make_valid(c.input), c.repaired);
        EXPECT_TRUE(utf8::is_valid(utf8::make_valid(c.input)));
    }
}

TEST(Utf8, WalksAndCountsByScalar) {
    // The scalars start at bytes 0, 3 and 7 of 8, which gives the offsets used below.
    const std::string text = "\xE4\xB8\xAD\xF0\x9F\x98\x80" "a";  // 中, U+1F600, a
    std::size_t len = 0;
    EXPECT_EQ(utf8::decode(text, 0, len), U'\u4E2D');
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(utf8::decode(text, 3, len), U'\U0001F600');
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(utf8::previous(text, 7), 3u);
    EXPECT_EQ(utf8::previous(text, 3), 0u);

    EXPECT_EQ(utf8::take_scalars(text, 0), "");
    EXPECT_EQ(utf8::take_scalars(text, 2), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
    // Asking for more scalars than the three present returns the whole text.
    EXPECT_EQ(utf8::take_scalars(text, 9), text);

    for (char32_t c : {U' ', U'\t', U'\u00A0', U'\u2003', U'\u3000'}) EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
    // U+200B and U+FEFF are invisible, yet Unicode does not class them as white space.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u4E2D'}) EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
}

}  // namespace

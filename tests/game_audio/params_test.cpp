/*
 * Pins down the rules for the parameter record: which values validation accepts, the exact JSON
 * text the writers produce, and which JSON the reader takes or refuses. The default record links
 * the tests, since its compact and pretty texts are the writers' expected output and the pretty
 * one is also fed to the reader. Reading and validating are separate steps: read_params turns text
 * into a record or an error, validate_params returns a refusal text or nothing, and parse_params
 * does both in that order.
 */
#include "game_audio/params.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace game_audio;

// The comparison is on the whole text, so key order, the missing spaces and the .0 on whole floats
// all count.
constexpr char kDefaultsCompact[] =
    R"({"version":2,"mode":"impact","sensitivityDb":3.0,"cutoffHz":145.0,"impact":0.75,"suppression":0.9,)"
    R"("detail":0.25,"ceilingDb":-2.0,"mixOrdinary":false})";

// Two-space indentation and no newline after the closing brace are part of the expected text.
constexpr char kDefaultsPretty[] = R"({
  "version": 2,
  "mode": "impact",
  "sensitivityDb": 3.0,
  "cutoffHz": 145.0,
  "impact": 0.75,
  "suppression": 0.9,
  "detail": 0.25,
  "ceilingDb": -2.0,
  "mixOrdinary": false
})";

// Each edit starts from default parameters, so a case changes just what it names. Two cases break
// several rules at once to show the order: version 1 with a cutoff of 1 reports the version, and a
// cutoff of 300 with a bad impact and ceiling reports the cutoff. The not-a-number case matters
// because comparisons with NaN are false, so a test for below low or above high would let it
// through.
TEST(GameAudioParams, ValidationChecksVersionThenEachNumberInKeyOrder) {
    struct Case {
        const char* name;
        void (*edit)(Params&);
        const char* refusal;  // null: accepted
    } cases[] = {
        {"defaults", [](Params&) {}, nullptr},
        {"cutoff at its low bound", [](Params& p) { p.cutoff_hz = 60; }, nullptr},
        {"cutoff at its high bound", [](Params& p) { p.cutoff_hz = 280; }, nullptr},
        {"every other bound", [](Params& p) {
             p.sensitivity_db = -18; p.impact = 1; p.suppression = 0; p.detail = 1; p.ceiling_db = -1;
         }, nullptr},
        {"cutoff just below", [](Params& p) { p.cutoff_hz = 59.9f; }, "低频截止超出范围"},
        {"version 1", [](Params& p) { p.version = 1; p.cutoff_hz = 1; }, "触觉声场参数版本不受支持"},
        {"sensitivity above", [](Params& p) { p.sensitivity_db = 18.5f; }, "输入灵敏度超出范围"},
        {"impact below", [](Params& p) { p.impact = -0.01f; }, "瞬态冲击超出范围"},
        {"suppression not a number", [](Params& p) { p.suppression = std::nanf(""); }, "人声与背景抑制超出范围"},
        {"detail infinite", [](Params& p) { p.detail = std::numeric_limits<float>::infinity(); }, "质感细节超出范围"},
        {"ceiling at 0 dB", [](Params& p) { p.ceiling_db = 0; }, "输出软上限超出范围"},
        {"first failure wins", [](Params& p) { p.cutoff_hz = 300; p.ceiling_db = 5; p.impact = 2; }, "低频截止超出范围"},
    };
    for (const auto& c : cases) {
        Params p;
        c.edit(p);
        const auto got = validate_params(p);
        // The branch is needed because building a std::string from a null pointer is undefined;
        // null here means that no refusal is expected.
        if (c.refusal) {
            EXPECT_EQ(got, std::string(c.refusal)) << c.name;
        } else {
            EXPECT_EQ(got, std::nullopt) << c.name;
        }
    }
}

TEST(GameAudioParams, WrittenInKeyOrderWithShortestFloatForms) {
    EXPECT_EQ(write_params(Params{}), kDefaultsCompact);
    EXPECT_EQ(write_params_pretty(Params{}), kDefaultsPretty);
    // These values have no exact binary form or need many digits. 0.1f must come out as 0.1, not
    // as the longer decimal of its double value, and one third needs eight digits, 0.33333334.
    // JSON has no NaN, so suppression is written as null.
    Params p;
    p.mode = Mode::Wave;
    p.sensitivity_db = 0.1f;
    p.cutoff_hz = 61.3f;
    p.impact = 0.05f;
    p.suppression = std::nanf("");
    p.detail = 1.0f / 3.0f;
    p.ceiling_db = -17.5f;
    p.mix_ordinary = true;
    EXPECT_EQ(write_params(p),
              R"({"version":2,"mode":"wave","sensitivityDb":0.1,"cutoffHz":61.3,"impact":0.05,"suppression":null,)"
              R"("detail":0.33333334,"ceilingDb":-17.5,"mixOrdinary":true})");
    // What is written reads back to the same floats.
    p.suppression = 0.7f;
    // Suppression was given a number first, because a NaN never equals itself and the records
    // could not compare equal.
    auto back = read_params(write_params(p));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value(), p);
}

TEST(GameAudioParams, ReaderTakesTheSingleKeyModeAndTheArrayForm) {
    Params wave;
    wave.mode = Mode::Wave;
    wave.impact = 0.5f;
    // The mode may be a string or an object with one key whose value is null, and the record may
    // be an object or an array in key order. Whole numbers such as 3 and 145 are accepted for
    // float fields.
    struct Case {
        const char* text;
        Params want;
    } cases[] = {
        {kDefaultsPretty, Params{}},
        {R"({"version":2,"mode":{"wave":null},"sensitivityDb":3,"cutoffHz":145,"impact":0.5,"suppression":0.9,)"
         R"("detail":0.25,"ceilingDb":-2,"mixOrdinary":false})",
         wave},
        {R"([2,"wave",3.0,145.0,0.5,0.9,0.25,-2.0,false])", wave},
        {R"([2,{"impact":null},3.0,145.0,0.75,0.9,0.25,-2.0,false])", Params{}},
    };
    for (const auto& c : cases) {
        auto got = read_params(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error();
        EXPECT_EQ(got.value(), c.want) << c.text;
    }
}

TEST(GameAudioParams, ReaderRefusesWhatIsNotExactlyTheRecord) {
    // Holds every field except version and mode, so each case can supply, repeat or omit those two
    // in front of it.
    const std::string body = R"("sensitivityDb":3,"cutoffHz":145,"impact":0.75,"suppression":0.9,"detail":0.25,)"
                             R"("ceilingDb":-2,"mixOrdinary":false)";
    // Only a fragment of the error is compared, so the rest of the message may vary. The numbers
    // sit just past a limit: 256 is one more than an unsigned byte holds, and the array has 8 of
    // the 9 values.
    struct Case {
        std::string text;
        const char* contains;
    } cases[] = {
        {R"({"version":2,"mode":"impact",)" + body + R"(,"extra":1})", "unknown field `extra`"},
        {R"({"version":2,)" + body + "}", "missing field `mode`"},
        {R"({"version":2,"version":2,"mode":"impact",)" + body + "}", "duplicate field `version`"},
        {R"({"version":2,"mode":"loud",)" + body + "}", "unknown variant `loud`, expected `wave` or `impact`"},
        {R"({"version":2,"mode":{"wave":1},)" + body + "}", "invalid type"},
        {R"({"version":2,"mode":1,)" + body + "}", "invalid type: integer `1`"},
        {R"({"version":"2","mode":"impact",)" + body + "}", "invalid type: string \"2\""},
        {R"({"version":256,"mode":"impact",)" + body + "}", "expected u8"},
        {R"([2,"wave",3.0,145.0,0.5,0.9,0.25,-2.0])", "invalid length 8"},
        {"{", "EOF while parsing"},
    };
    for (const auto& c : cases) {
        auto got = read_params(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_NE(got.error().find(c.contains), std::string::npos) << c.text << " -> " << got.error();
    }
    // Parsing validates after reading.
    auto v1 = parse_params(R"({"version":1,"mode":"impact",)" + body + "}");
    // The text is a complete, well-formed record, so this refusal comes from validation and not
    // from the reader.
    ASSERT_FALSE(v1);
    EXPECT_EQ(v1.error(), "触觉声场参数版本不受支持");
}

}  // namespace

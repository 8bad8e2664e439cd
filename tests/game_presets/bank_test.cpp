/*
 * Tests the rules for a preset in its two forms: a JSON bank of named items with short fields such
 * as gains and mapping, and a full block of parameter bytes that an item may carry and that must
 * agree with those fields. Most tests take a valid block or bank text from the fixtures, change
 * one thing and compare the verdict, a yes or no for blocks and an exact message for banks. The
 * lookup test then takes a block out of a bank and fits it to the receiver's block. The last two
 * tests hold the limits against the hid report table, so a change to one side has to be made on
 * the other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "game_presets/bank.h"
#include "hid/report_table.h"
#include "hid/report_table_source.h"

namespace gp = game_presets;
using namespace game_presets_test;
using nlohmann::json;

namespace {

// Folds the result into one string, so a test compares verdicts directly and a failure prints the
// message that came instead.
std::string check(const std::string& text) {
    auto r = gp::validate_preset_bank(text);
    return r ? "ok" : r.error();
}

std::string check_items(const json& items, const json& last = nullptr) { return check(bank_text(items, last)); }
// Takes a vector so that a braced list of one item still becomes an array; nlohmann's own brace
// initialization may treat a single element as a plain copy.
std::string check_list(const std::vector<json>& items, const json& last = nullptr) {
    return check(bank_text(json(items), last));
}

// The id and name are fixed and valid, so a refusal can only come from the data.
json one(const json& data) { return json::array({{{"id", "a"}, {"name", "A"}, {"data", data}}}); }

}  // namespace

TEST(FullBlock, EveryFormPassesAndEveryRangeIsEnforced) {
    for (std::size_t n : {69u, 991u, 996u, 998u}) EXPECT_TRUE(gp::check_full_block(valid_block(n))) << n;
    for (std::size_t n : {0u, 68u, 70u, 990u, 997u, 999u}) EXPECT_FALSE(gp::check_full_block(Block(n, 0))) << n;

    // One byte of a valid block of the given size is overwritten, so the verdict belongs to that
    // byte alone.
    struct Case {
        std::size_t size, at;
        std::uint8_t value;
        bool ok;
    };
    // Pairs of rows mark a limit from both sides: byte 25 takes 3 but not 4, byte 68 takes 6 but
    // not 5. Byte 27 is refused at 54 and at 101, so it is bounded below and above. Byte 996 at 1
    // is refused because it adds 256 to the gain in byte 2.
    const Case cases[] = {
        {69, 0, 201, false},   {69, 2, 255, true},   {69, 3, 255, true},   {69, 4, 141, true},
        {69, 24, 142, false},  {69, 25, 3, true},    {69, 25, 4, false},   {69, 26, 51, false},
        {69, 27, 54, false},   {69, 27, 101, false}, {69, 29, 100, true},  {69, 30, 2, false},
        {69, 31, 7, true},     {69, 32, 8, false},   {69, 33, 2, false},   {69, 34 + 4, 49, false},
        {69, 34 + 12, 128, true}, {69, 34 + 12, 129, false}, {69, 34 + 27, 0, false}, {69, 62, 201, false},
        {69, 65, 65, false},   {69, 65, 210, true},  {69, 65, 220, false}, {69, 66, 70, true},
        {69, 66, 75, false},   {69, 66, 110, false}, {69, 67, 2, false},   {69, 68, 5, false},
        {69, 68, 6, true},     {991, 989, 2, false}, {991, 990, 101, false}, {996, 991, 2, false},
        {996, 993, 4, false},  {996, 994, 101, false}, {998, 995, 100, true}, {998, 997, 1, true}, {998, 996, 1, false},
    };
    for (const Case& c : cases) {
        Block b = valid_block(c.size);
        b[c.at] = c.value;
        EXPECT_EQ(gp::check_full_block(b), c.ok) << c.size << " byte " << c.at << " = " << int(c.value);
    }
}

TEST(FullBlock, HighGainBytesCountOnlyInTheLongestForm) {
    Block b = valid_block(998);
    b[2] = 24;
    b[996] = 1;
    // The gain is byte 2 plus 256 times byte 996: 24 + 256 = 280, the highest value allowed. A
    // high byte of 2 gives 24 + 512, which is over it.
    EXPECT_EQ(gp::full_block_gains(b)[2], 280);
    EXPECT_TRUE(gp::check_full_block(b));
    b[996] = 2;  // 536
    EXPECT_FALSE(gp::check_full_block(b));
    // This form ends at index 995, so it has no high byte to read and the gain is byte 2 alone.
    Block shorter = valid_block(996);
    shorter[2] = 255;
    EXPECT_EQ(gp::full_block_gains(shorter)[2], 255);
}

// The cases show a macro's layout, with offsets counted from macro_at(m, 0): trigger at 0, step
// count at 2, name length at 3, name from 4, and steps of four bytes from 100. A step holds its
// kind, its source and a little-endian duration in milliseconds.
TEST(FullBlock, AutomationRules) {
    struct Case {
        const char* what;
        void (*edit)(Block&);
        bool ok;
    };
    // Durations run from 10 to 10000 ms: 0x10 and 0x27 give 16 + 39 * 256 = 10000, and 0x11 gives
    // 10001. The source mask starts at kAutomation + 4, so in the byte at + 6 the value 16 is bit
    // 20 and 32 is bit 21. Bytes beyond a name's length or a step count must be zero, which is why
    // the empty macro has its step cleared as well as its count.
    const Case cases[] = {
        {"two macros with steps share a trigger", [](Block& b) { add_macro(b, 0, 3); add_macro(b, 1, 3); }, false},
        {"a shared trigger with one empty macro", [](Block& b) { add_macro(b, 0, 3); add_macro(b, 1, 3); b[macro_at(1, 2)] = 0; b[macro_at(1, 100)] = 0; b[macro_at(1, 101)] = 0; b[macro_at(1, 102)] = 0; }, true},
        {"a wait step with source 0", [](Block& b) { add_macro(b, 0, 3); b[macro_at(0, 100)] = 1; b[macro_at(0, 101)] = 0; }, false},
        {"a wait step with source 255", [](Block& b) { add_macro(b, 0, 3); b[macro_at(0, 100)] = 1; b[macro_at(0, 101)] = 255; }, true},
        {"9 ms", [](Block& b) { add_macro(b, 0, 3); b[macro_at(0, 102)] = 9; }, false},
        {"10001 ms", [](Block& b) { add_macro(b, 0, 3); b[macro_at(0, 102)] = 0x11; b[macro_at(0, 103)] = 0x27; }, false},
        {"10000 ms", [](Block& b) { add_macro(b, 0, 3); b[macro_at(0, 102)] = 0x10; b[macro_at(0, 103)] = 0x27; }, true},
        {"a byte after the name", [](Block& b) { b[macro_at(2, 3)] = 2; b[macro_at(2, 4)] = 'a'; b[macro_at(2, 5)] = 'b'; b[macro_at(2, 6)] = 'c'; }, false},
        {"a name of its length", [](Block& b) { b[macro_at(2, 3)] = 2; b[macro_at(2, 4)] = 'a'; b[macro_at(2, 5)] = 'b'; }, true},
        {"a step past the count", [](Block& b) { b[macro_at(3, 100 + 4 * 31)] = 1; }, false},
        {"version 2", [](Block& b) { b[at::kAutomation] = 2; }, false},
        {"turbo rate 31", [](Block& b) { b[at::kAutomation + 1] = 31; }, false},
        {"source bit 21", [](Block& b) { b[at::kAutomation + 6] = 32; }, false},
        {"source bit 20", [](Block& b) { b[at::kAutomation + 6] = 16; }, true},
        {"trigger 21", [](Block& b) { b[macro_at(0, 0)] = 21; }, false},
        {"33 steps", [](Block& b) { b[macro_at(0, 2)] = 33; }, false},
    };
    for (const Case& c : cases) {
        // Built anew for each case so that edits do not add up. The 69-byte form would be too
        // short for the macro offsets.
        Block b = valid_block(991);
        c.edit(b);
        EXPECT_EQ(gp::check_full_block(b), c.ok) << c.what;
    }
}

TEST(FullHeader, ChecksFormatSizeModeAndPages) {
    // Format 1 carries the size in byte 6 alone. Format 2 adds the high byte in byte 7, so 998
    // (0x3E6) is sent as 0xE6, 0x03.
    auto header = [](std::uint8_t format, std::uint16_t size, std::uint8_t mode, std::uint8_t pages) {
        std::array<std::uint8_t, 63> p{};
        p[0] = format;
        p[2] = mode;
        p[5] = pages;
        p[6] = static_cast<std::uint8_t>(size);
        if (format == 2) p[7] = static_cast<std::uint8_t>(size >> 8);
        return p;
    };
    auto ok = gp::check_full_header(header(1, 69, 3, 2));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok.value().size, 69);
    EXPECT_EQ(ok.value().pages, 2);
    auto longer = gp::check_full_header(header(2, 998, 0, 22));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer.value().size, 998);
    // Each header breaks one rule: an unknown format, 69 bytes in format 2, 991 in format 1, mode
    // 4, 21 pages where 991 bytes take 22, and a size that is no block form. All get the same
    // message.
    for (auto bad : {header(3, 69, 0, 2), header(2, 69, 0, 2), header(1, 991, 0, 22), header(2, 991, 4, 22),
                     header(2, 991, 0, 21), header(2, 990, 0, 22)}) {
        auto r = gp::check_full_header(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "需升级支持完整预设的固件");
    }
}

TEST(PresetBank, SizeVersionAndListRefusals) {
    EXPECT_EQ(check(gp::kEmptyBank), "ok");
    EXPECT_EQ(check(R"({"version":1,"items":[]})"), "ok");
    EXPECT_EQ(check(R"({"version":1,"items":[],"lastApplied":"x"})"), "默认预设编号无效");
    EXPECT_EQ(check(R"({"version":1,"items":[],"lastApplied":5})"), "默认预设编号无效");
    // The version must be a JSON integer; 1.0 equals 1 as a number but is refused.
    EXPECT_EQ(check(R"({"version":1.0,"items":[]})"), "预设版本或数量无效");
    EXPECT_EQ(check(R"({"version":"1","items":[]})"), "预设版本或数量无效");
    EXPECT_EQ(check(R"({"items":[]})"), "预设版本或数量无效");
    EXPECT_EQ(check(R"({"version":1})"), "预设列表无效");
    EXPECT_EQ(check(R"([1])"), "预设列表无效");
    EXPECT_EQ(check(R"({"version":1,"items":{}})"), "预设列表无效");
    EXPECT_EQ(check(R"({"version":1,"items":[],"extra":{"kept":true}})"), "ok");
    // A repeated key is refused rather than letting the last one win. Only part of the text is
    // compared here and in the next check.
    const auto dup = check(R"({"version":1,"version":1,"items":[]})");
    EXPECT_NE(dup.find("duplicate field `version`"), std::string::npos) << dup;
    EXPECT_NE(check("{").find("EOF"), std::string::npos);

    json many = json::array();
    // Ids and names all differ, so the count is the only thing that can fail: 101 is refused, and
    // 100 passes after the erase.
    for (int i = 0; i < 101; ++i) many.push_back(preset("id" + std::to_string(i), "n" + std::to_string(i), valid_block(69)));
    EXPECT_EQ(check_items(many), "预设版本或数量无效");
    many.erase(many.end() - 1);
    EXPECT_EQ(check_items(many), "ok");

    // The cap counts bytes of the text, before parsing.
    std::string padded = gp::kEmptyBank;
    // The spaces go in before the last character, where JSON ignores them, so the text stays valid
    // at exactly the cap and one more space tips it over.
    padded.insert(padded.size() - 1, gp::kBankMaxBytes - padded.size(), ' ');
    EXPECT_EQ(padded.size(), gp::kBankMaxBytes);
    EXPECT_EQ(check(padded), "ok");
    padded.insert(padded.size() - 1, " ");
    EXPECT_EQ(check(padded), "预设数据过大");
}

TEST(PresetBank, IdsAndNames) {
    const Block b = valid_block(69);
    // id and name are taken as json so that a case can pass a number where text is expected.
    auto item = [&](json id, json name) { return json{{"id", id}, {"name", name}, {"data", preset_data(b)}}; };
    EXPECT_EQ(check_list({item(std::string(128, 'x'), "A")}), "ok");
    EXPECT_EQ(check_list({item(std::string(129, 'x'), "A")}), "预设编号无效");
    EXPECT_EQ(check_list({item("", "A")}), "预设编号无效");
    EXPECT_EQ(check_list({item(7, "A")}), "预设编号无效");
    EXPECT_EQ(check_list({item("a", 7)}), "预设名称无效");
    std::string forty;
    // The character takes 3 bytes in UTF-8, so 40 of them are 120 bytes: the limit of 40 counts
    // characters. The id's 128 is tested with one-byte characters.
    for (int i = 0; i < 40; ++i) forty += "预";
    EXPECT_EQ(check_list({item("a", forty)}), "ok");
    EXPECT_EQ(check_list({item("a", forty + "设")}), "预设编号或名称重复、无效");
    EXPECT_EQ(check_list({item("a", "  ")}), "预设编号或名称重复、无效");
    // The ideographic space counts as blank too, so a name made of it and a tab is empty.
    EXPECT_EQ(check_list({item("a", "\u3000\t")}), "预设编号或名称重复、无效");
    // Names are compared as written: the trailing space makes the second one different.
    EXPECT_EQ(check_list({item("a", "A"), item("b", "A ")}), "ok");
    EXPECT_EQ(check_list({item("a", "A"), item("b", "A")}), "预设编号或名称重复、无效");
    EXPECT_EQ(check_list({item("a", "A"), item("a", "B")}), "预设编号或名称重复、无效");
    EXPECT_EQ(check_list({item("a", "A")}, "a"), "ok");
    EXPECT_EQ(check_list({item("a", "A")}, "b"), "默认预设编号无效");
}

TEST(PresetBank, PresetData) {
    const Block b = valid_block(69);
    auto with = [&](const char* key, json value) {
        json d = preset_data(b, false);
        // A discarded value stands for removing the key. Null cannot serve for that, because null
        // is itself a value under test.
        if (value.is_discarded()) d.erase(key); else d[key] = value;
        return check_items(one(d));
    };
    // Each gain sits at its own cap. 201 in the first slot and 281 in the third get the cap
    // message, while 361, above even the largest cap, gets the general one, as do a short list, a
    // negative number and 1.0.
    EXPECT_EQ(with("gains", {200, 200, 280, 360}), "ok");
    EXPECT_EQ(with("gains", {201, 0, 0, 0}), "增益超过上限");
    EXPECT_EQ(with("gains", {0, 0, 281, 0}), "增益超过上限");
    EXPECT_EQ(with("gains", {0, 0, 0, 361}), "预设参数无效");
    EXPECT_EQ(with("gains", {0, 0, 0}), "预设参数无效");
    EXPECT_EQ(with("gains", {0, 0, 0, -1}), "预设参数无效");
    EXPECT_EQ(with("gains", {0, 0, 0, 1.0}), "预设参数无效");
    EXPECT_EQ(with("mapping", std::vector<int>(21, 142)), "预设参数无效");
    EXPECT_EQ(with("mapping", std::vector<int>(20, 1)), "预设参数无效");
    // The first entry may be at most 3, the third must be at least 55 and the last at most 100;
    // each refusal below moves one of them by one, or drops an entry.
    EXPECT_EQ(with("deadzone", {3, 50, 55, 50, 100}), "ok");
    EXPECT_EQ(with("deadzone", {4, 50, 55, 50, 100}), "死区参数无效");
    EXPECT_EQ(with("deadzone", {3, 50, 54, 50, 100}), "死区参数无效");
    EXPECT_EQ(with("deadzone", {3, 50, 55, 50, 101}), "死区参数无效");
    EXPECT_EQ(with("deadzone", {3, 50, 55, 50}), "死区参数无效");
    EXPECT_EQ(with("trigger", 1), "扳机参数无效");
    EXPECT_EQ(with("trigger", json(json::value_t::discarded)), "扳机参数无效");
    EXPECT_EQ(with("full", nullptr), "完整预设无效");
    EXPECT_EQ(with("full", {256}), "完整预设无效");
    EXPECT_EQ(with("full", "x"), "完整预设无效");
    // These are 69 proper bytes, so the shape passes and the block's own ranges refuse it, hence
    // another message than for null, 256 or text.
    EXPECT_EQ(with("full", std::vector<int>(69, 0)), "完整预设参数无效");
    EXPECT_EQ(with("full", b), "ok");
    EXPECT_EQ(check_items(json::array({{{"id", "a"}, {"name", "A"}}})), "预设参数无效");
    EXPECT_EQ(check_items(json::array({{{"id", "a"}, {"name", "A"}, {"data", preset_data(b)}, {"note", 1}}})), "ok");
}

TEST(PresetBank, FullMustAgreeWithTheShortFields) {
    Block b = valid_block(998);
    b[2] = 24;
    b[996] = 1;  // HD gain 280
    // preset_data fills the short fields from the block, so the two agree until a line below
    // changes one.
    json d = preset_data(b);
    EXPECT_EQ(d["gains"][2], 280);
    EXPECT_EQ(check_items(one(d)), "ok");
    d["gains"][2] = 24;  // the low byte alone is not the gain
    EXPECT_EQ(check_items(one(d)), "完整预设参数无效");
    json other = preset_data(valid_block(69));
    // 100 is allowed for a mapping entry, so the refusal comes from the disagreement with the
    // block and not from a range.
    other["mapping"][3] = 100;
    EXPECT_EQ(check_items(one(other)), "完整预设参数无效");
    other = preset_data(valid_block(69));
    other["trigger"] = true;
    EXPECT_EQ(check_items(one(other)), "完整预设参数无效");
}

TEST(PresetLookup, FindAndExtend) {
    gp::Banks banks;
    const Block full = valid_block(69, true);
    // Mode 0 is left without a bank for the first lookup. "legacy" is saved without its full
    // block, so it can be found but not used.
    banks[1] = bank_text({preset("p", "Race", full), preset("legacy", "Old", full, false)});
    EXPECT_EQ(gp::find_full_preset(banks, 0, "p").error(), "当前模式没有预设");
    EXPECT_EQ(gp::find_full_preset(banks, 1, "gone").error(), "关联预设已删除，请重新选择");
    EXPECT_EQ(gp::find_full_preset(banks, 1, "legacy").error(), "此预设缺少完整参数，请先应用后覆盖保存");
    auto found = gp::find_full_preset(banks, 1, "p");
    ASSERT_TRUE(found);
    EXPECT_EQ(found.value().name, "Race");
    EXPECT_EQ(found.value().full, full);
    banks[2] = R"({"version":2,"items":[]})";
    EXPECT_EQ(gp::find_full_preset(banks, 2, "p").error(), "预设版本或数量无效");

    Block receiver = valid_block(998);
    receiver[989] = 0;
    receiver[993] = 1;
    receiver[996] = 1;
    // With byte 996 at 1, the gain reads 0 + 256, which stays within 280; the fixture's own low
    // byte would take it over.
    receiver[2] = 0;
    auto on = gp::prepare_preset_block(banks, 1, "p", receiver);
    ASSERT_TRUE(on) << on.error();
    // The result has the receiver's length, with the preset's 69 bytes in front. Byte 996 goes
    // from 1 to 0 because a 69-byte preset has no high gain byte, and a leftover 1 would add 256.
    // Byte 989 goes from 0 to 1 and 993 from 1 to 3, while byte 500 keeps the receiver's value.
    ASSERT_EQ(on.value().full.size(), 998u);
    EXPECT_EQ(on.value().full[989], 1);
    EXPECT_EQ(on.value().full[993], 3);
    EXPECT_EQ(on.value().full[996], 0);
    EXPECT_TRUE(std::equal(full.begin(), full.end(), on.value().full.begin()));
    EXPECT_EQ(on.value().full[500], receiver[500]);

    // A block built with false clears byte 993 but, unlike one built with true, leaves 989 alone.
    const Block off = valid_block(69, false);
    receiver[989] = 1;
    auto ext = gp::extend_preset_block(off, receiver);
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext.value()[989], 1);  // the receiver's value stays
    EXPECT_EQ(ext.value()[993], 0);

    // A preset longer than the receiver's block is refused rather than cut; one of equal length
    // comes back unchanged.
    EXPECT_EQ(gp::extend_preset_block(valid_block(998), valid_block(991)).error(), "预设包含新参数，请先升级固件");
    auto same = gp::extend_preset_block(valid_block(991), valid_block(991));
    ASSERT_TRUE(same);
    EXPECT_EQ(same.value(), valid_block(991));
}

TEST(FullBlock, LimitsAgreeWithThePagesTable) {
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(gp::kBlockSizes[i], hid::report_table::kFullBlockSizes[i]);
        EXPECT_EQ(gp::kGainLimits[i], hid::report_table::kGainLimits[i]);
    }
    EXPECT_EQ(gp::kBlockPageBytes, hid::report_table::kFullBlockPageBytes);
}

TEST(FullBlock, CustomParameterRangesAgreeWithThePagesTable) {
    std::ifstream in(hid::report_table::kJsonFixturePath);
    std::stringstream text;
    text << in.rdbuf();
    const json limits = json::parse(text.str()).at("customParameterLimits");
    ASSERT_EQ(limits.size(), 28u);
    for (std::size_t n = 0; n < 28; ++n) {
        const int min = limits[n][0], max = limits[n][1];
        Block b = valid_block(69);
        // Tries the largest allowed value, then one step outside each end, at the byte that
        // belongs to entry n of the JSON list.
        b[gp::at::kCustomParams + n] = static_cast<std::uint8_t>(max);
        EXPECT_TRUE(gp::check_full_block(b)) << n;
        // A limit of 255 has no next byte value: 256 would wrap to 0. For the same reason a
        // minimum of 0 is skipped below, where -1 would wrap to 255.
        if (max < 255) {
            b[gp::at::kCustomParams + n] = static_cast<std::uint8_t>(max + 1);
            EXPECT_FALSE(gp::check_full_block(b)) << n;
        }
        if (min > 0) {
            b[gp::at::kCustomParams + n] = static_cast<std::uint8_t>(min - 1);
            EXPECT_FALSE(gp::check_full_block(b)) << n;
        }
    }
}

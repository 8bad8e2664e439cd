/*
 * Feeds hand-built input reports and gamepad readings to the decoder and checks the resulting
 * snapshot: 17 button flags, four axes and an age. Two report layouts and the gamepad path must
 * all end in the same button indices and the same axis signs, with down positive. Further tests
 * cover which interfaces are selected for reading and how a snapshot is written as JSON. Most
 * tests walk a table, building a fresh input for each row, so rows do not influence each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "controller_hotkey/decode.h"
#include "support/fake_controllers.h"

namespace {

using controller_hotkey::InputLayout;

// Lists the set buttons in ascending order, so expected lists must be ascending too. Comparing the
// whole list also catches a button that is pressed but should not be.
std::vector<int> pressed(const controller_hotkey::ControllerSnapshot& s) {
    std::vector<int> out;
    for (std::size_t i = 0; i < s.buttons.size(); ++i)
        if (s.buttons[i]) out.push_back(static_cast<int>(i));
    return out;
}

// Builds a 64-byte report with id 1 and the four stick bytes at 128. b8 has no default because
// zero is not its rest value: a low nibble of 0 means up (index 12), while 0x08 is centred.
std::vector<std::uint8_t> report1(std::uint8_t b8, std::uint8_t b9 = 0, std::uint8_t b10 = 0) {
    std::vector<std::uint8_t> r(64, 0);
    r[0] = 1;
    r[1] = r[2] = r[3] = r[4] = 128;
    r[8] = b8;
    r[9] = b9;
    r[10] = b10;
    return r;
}

TEST(ControllerDecode, Report5ButtonBitsMapToTheStandardIndices) {
    struct Case {
        std::uint8_t b5, b6, b7;
        std::vector<int> indices;
    };
    // The bit order is not the index order: in the first byte 0x04, 0x08, 0x01 and 0x02 give
    // indices 0, 1, 2 and 3. The single-bit rows tie each bit to one index, and the last row shows
    // that all 17 can be down together.
    const std::vector<Case> cases = {
        {0x04, 0, 0, {0}},
        {0x01, 0, 0, {2}},
        {0x02, 0, 0, {3}},
        {0x08, 0, 0, {1}},
        {0x40, 0, 0, {5}},
        {0x80, 0, 0, {7}},
        {0, 0x10, 0, {16}},
        {0, 0x01, 0, {8}},
        {0, 0x02, 0, {9}},
        {0, 0x04, 0, {11}},
        {0, 0x08, 0, {10}},
        {0, 0, 0x01, {13}},
        {0, 0, 0x02, {12}},
        {0, 0, 0x04, {15}},
        {0, 0, 0x08, {14}},
        {0, 0, 0x40, {4}},
        {0, 0, 0x80, {6}},
        // Bits without a button: bit 4 and 5 of bytes 5 and 7, bits 5 to 7 of byte 6.
        {0x30, 0xE0, 0x30, {}},
        {0xFF, 0xFF, 0xFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const Case& c : cases) {
        auto s = controller_hotkey::decode_input_report(InputLayout::Report5, test_support::report5(c.b5, c.b6, c.b7));
        ASSERT_TRUE(s);
        // The casts make a failure print numbers; a uint8_t would be streamed as a character.
        EXPECT_EQ(pressed(*s), c.indices) << int(c.b5) << " " << int(c.b6) << " " << int(c.b7);
    }
}

TEST(ControllerDecode, Report5SticksAreTwelveBitValuesWithUpNegative) {
    struct Case {
        std::uint8_t b0, b1, b2;
        double x, y;
    };
    // Three bytes carry two 12-bit values. The low nibble of the middle byte is the top of X, its
    // high nibble the bottom of Y: 00 F8 FF gives X 0x800 and Y 0xFFF. With 0x800 as centre and
    // 2048 as divisor, 0xFFF reaches only 2047/2048. Y is negated, so a raw 0 becomes +1.
    const std::vector<Case> cases = {
        {0x00, 0x08, 0x80, 0.0, 0.0},           // raw X 0x800, raw Y 0x800
        {0x00, 0x00, 0x80, -1.0, 0.0},          // raw X 0
        {0xFF, 0x0F, 0x80, 2047.0 / 2048, 0.0},  // raw X 0xFFF
        {0x00, 0x08, 0x00, 0.0, 1.0},           // raw Y 0: down
        {0x00, 0xF8, 0xFF, 0.0, -2047.0 / 2048},  // raw Y 0xFFF: up
    };
    for (const Case& c : cases) {
        auto r = test_support::report5();
        r[14] = c.b0;  // the right stick; the left one stays centred
        r[15] = c.b1;
        r[16] = c.b2;
        auto s = controller_hotkey::decode_input_report(InputLayout::Report5, r);
        ASSERT_TRUE(s);
        EXPECT_DOUBLE_EQ(s->axes[2], c.x);
        EXPECT_DOUBLE_EQ(s->axes[3], c.y);
        EXPECT_DOUBLE_EQ(s->axes[0], 0.0);
        EXPECT_DOUBLE_EQ(s->axes[1], 0.0);
    }
}

TEST(ControllerDecode, Report1HatFaceAndShoulderBits) {
    struct Case {
        std::uint8_t b8, b9, b10;
        std::vector<int> indices;
    };
    // The low nibble of b8 is a direction counted clockwise from up in eighths, where odd values
    // press two buttons; 8 and 15 press none. The high nibble holds four separate bits, so 0x27 is
    // direction 7 (12 and 14) plus 0x20 (index 0). The bits of b9 map in order to 4 to 11, and of
    // b10 only bit 0 counts.
    const std::vector<Case> cases = {
        {0x08, 0, 0, {}},  // centred
        {0x0F, 0, 0, {}},
        {0x00, 0, 0, {12}},
        {0x01, 0, 0, {12, 15}},
        {0x02, 0, 0, {15}},
        {0x03, 0, 0, {13, 15}},
        {0x04, 0, 0, {13}},
        {0x05, 0, 0, {13, 14}},
        {0x06, 0, 0, {14}},
        {0x27, 0, 0, {0, 12, 14}},  // hat 7 and bit 5
        {0x18, 0, 0, {2}},
        {0x48, 0, 0, {1}},
        {0x88, 0, 0, {3}},
        {0x08, 0x01, 0, {4}},
        {0x08, 0x80, 0, {11}},
        {0x08, 0xFF, 0, {4, 5, 6, 7, 8, 9, 10, 11}},
        {0x08, 0, 0x01, {16}},
        {0x08, 0, 0xFE, {}},
    };
    for (const Case& c : cases) {
        auto s = controller_hotkey::decode_input_report(InputLayout::Report1, report1(c.b8, c.b9, c.b10));
        ASSERT_TRUE(s);
        EXPECT_EQ(pressed(*s), c.indices) << int(c.b8) << " " << int(c.b9) << " " << int(c.b10);
    }
}

TEST(ControllerDecode, Report1AxesKeepTheirSign) {
    // Unlike the other layout, Y is not negated here: 255 gives +1. The middle lies between two
    // byte values, so 127 and 128 sit half a step either side of zero: 0.5 / 127.5 is about
    // 0.0039.
    auto r = report1(0x08);
    r[1] = 0;
    r[2] = 255;
    r[3] = 128;
    r[4] = 127;
    auto s = controller_hotkey::decode_input_report(InputLayout::Report1, r);
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->axes[0], -1.0);
    EXPECT_DOUBLE_EQ(s->axes[1], 1.0);
    EXPECT_NEAR(s->axes[2], 0.0039, 0.0001);
    EXPECT_NEAR(s->axes[3], -0.0039, 0.0001);
}

TEST(ControllerDecode, ReportsOfTheWrongSizeOrIdAreNoReading) {
    // The short and long copies keep a valid start and differ by one byte, so only an exact size
    // check refuses them. The well-formed reports are then offered under each other's layout, and
    // the empty one has no id byte to look at.
    auto r5 = test_support::report5(0x04);
    auto short5 = r5;
    short5.pop_back();
    auto long5 = r5;
    long5.push_back(0);
    auto r1 = report1(0x08);
    EXPECT_FALSE(controller_hotkey::decode_input_report(InputLayout::Report5, short5));
    EXPECT_FALSE(controller_hotkey::decode_input_report(InputLayout::Report5, long5));
    EXPECT_FALSE(controller_hotkey::decode_input_report(InputLayout::Report5, r1));
    EXPECT_FALSE(controller_hotkey::decode_input_report(InputLayout::Report1, r5));
    EXPECT_FALSE(controller_hotkey::decode_input_report(InputLayout::Report1, {}));
}

TEST(ControllerDecode, GamepadReadingInTheStandardLayout) {
    using G = controller_hotkey::GamepadReading;
    // A pointer to member lets each row name the field to set, so one loop covers every plain
    // button.
    struct Case {
        bool G::*button;
        int index;
    };
    const std::vector<Case> cases = {
        {&G::a, 0},          {&G::b, 1},           {&G::x, 2},           {&G::y, 3},
        {&G::left_shoulder, 4}, {&G::right_shoulder, 5}, {&G::back, 8},   {&G::start, 9},
        {&G::left_stick, 10}, {&G::right_stick, 11}, {&G::dpad_up, 12},   {&G::dpad_down, 13},
        {&G::dpad_left, 14}, {&G::dpad_right, 15},
    };
    for (const Case& c : cases) {
        G g;
        g.*c.button = true;
        EXPECT_EQ(pressed(controller_hotkey::decode_gamepad(g)), std::vector<int>{c.index}) << c.index;
    }
    // Triggers press at more than half; the home button is never reported.
    G g;
    g.left_trigger = 16383;  // just below one half
    g.right_trigger = 16384;
    EXPECT_EQ(pressed(controller_hotkey::decode_gamepad(g)), std::vector<int>{7});
    // Both -32768 and -32767 must give exactly -1. Dividing by 32767 alone would put the lowest
    // value slightly below -1, outside the axis range.
    g.left_x = -32768;
    g.left_y = 32767;
    g.right_x = 0;
    g.right_y = -32767;
    auto s = controller_hotkey::decode_gamepad(g);
    EXPECT_DOUBLE_EQ(s.axes[0], -1.0);
    EXPECT_DOUBLE_EQ(s.axes[1], 1.0);  // down stays positive
    EXPECT_DOUBLE_EQ(s.axes[2], 0.0);
    EXPECT_DOUBLE_EQ(s.axes[3], -1.0);
    EXPECT_EQ(s.sample_age_ms, 0u);
}

TEST(ControllerDecode, OnlyTheReceiversControllerInterfacesAreSelected) {
    struct Case {
        std::uint16_t vid, pid, page, usage;
        std::optional<InputLayout> layout;
    };
    // All four numbers must fit. The first device counts only with page 0xFF00 and usage 1, the
    // others only with page 1 and usage 4 or 5; a matching page and usage on another product is
    // not enough.
    const std::vector<Case> cases = {
        {0x057E, 0x2069, 0xFF00, 1, InputLayout::Report5},
        {0x057E, 0x2069, 0xFF00, 2, std::nullopt},
        {0x057E, 0x2069, 0x0001, 5, std::nullopt},
        {0x054C, 0x0CE6, 0x0001, 4, InputLayout::Report1},
        {0x054C, 0x0CE6, 0x0001, 5, InputLayout::Report1},
        {0x054C, 0x0DF2, 0x0001, 5, InputLayout::Report1},
        {0x054C, 0x0CE6, 0x0001, 6, std::nullopt},
        {0x054C, 0x0CE6, 0xFF00, 1, std::nullopt},
        {0x054C, 0x05C4, 0x0001, 5, std::nullopt},
        {0xCAFE, 0x4037, 0x0001, 5, std::nullopt},  // the gamepad mode comes from the system
    };
    for (const Case& c : cases) {
        EXPECT_EQ(controller_hotkey::select_interface(c.vid, c.pid, c.page, c.usage), c.layout)
            << std::hex << c.vid << ":" << c.pid << " " << c.page << "/" << c.usage;
    }
}

TEST(ControllerDecode, SnapshotRecordWritesNonFiniteAxesAsNull) {
    controller_hotkey::ControllerSnapshot s{"pad", {}, {0.25, std::nan(""), INFINITY, -1.0}, 7};
    s.buttons[16] = true;
    auto record = controller_hotkey::snapshot_record(s);
    // JSON has no NaN or infinity, hence the nulls. Comparing the text also fixes the key order,
    // with id first, which a JSON type that sorts its keys would change.
    EXPECT_EQ(record.dump(), R"({"id":"pad","buttons":[false,false,false,false,false,false,false,false,false,false,)"
                             R"(false,false,false,false,false,false,true],"axes":[0.25,null,null,-1.0],"sampleAgeMs":7})");
}

}  // namespace

/*
 * Brings controller input into one ControllerSnapshot shape, so callers need not know which device
 * it came from. For HID, select_interface picks the layout from an interface's ids, and
 * decode_input_report uses that layout to check and decode its reports. System gamepads go through
 * decode_gamepad instead, and snapshot_record turns either result into JSON. Nothing is kept
 * between calls.
 */
#include "controller_hotkey/decode.h"

#include <algorithm>
#include <cmath>

namespace controller_hotkey {
namespace {

constexpr int kUnused = -1;

// Report 5: the standard index of each bit of bytes 5, 6 and 7.
constexpr int kReport5Buttons[3][8] = {
    {2, 3, 0, 1, kUnused, kUnused, 5, 7},
    {8, 9, 11, 10, 16, kUnused, kUnused, kUnused},
    {13, 12, 15, 14, kUnused, kUnused, 4, 6},
};

// Two 12-bit values in three bytes; Y flipped so that up is negative.
void report5_stick(std::span<const std::uint8_t> r, std::size_t o, double& x, double& y) {
    // Bytes 00 08 80 give raw_x = 0 + 256 * 8 = 2048 and raw_y = 0 + 16 * 128 = 2048, so both axes
    // read 0.
    const int raw_x = r[o] + 256 * (r[o + 1] & 0x0F);
    const int raw_y = (r[o + 1] >> 4) + 16 * r[o + 2];
    x = (raw_x - 2048) / 2048.0;
    y = -(raw_y - 2048) / 2048.0;
}

// Reads up to byte 16 without a bounds check; decode_input_report has checked the length first.
void decode_report5(std::span<const std::uint8_t> r, ControllerSnapshot& s) {
    for (int byte = 0; byte < 3; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            const int index = kReport5Buttons[byte][bit];
            if (index != kUnused && (r[5 + byte] >> bit) & 1) s.buttons[index] = true;
        }
    }
    report5_stick(r, 11, s.axes[0], s.axes[1]);
    report5_stick(r, 14, s.axes[2], s.axes[3]);
}

void decode_report1(std::span<const std::uint8_t> r, ControllerSnapshot& s) {
    // Maps 0..255 to -1..1. No byte gives exactly 0: 127 and 128 land about 0.004 to either side.
    for (int i = 0; i < 4; ++i) s.axes[i] = (r[1 + i] - 127.5) / 127.5;
    const int hat = r[8] & 0x0F;  // 0..7 clockwise from up; 8..15 centred
    if (hat < 8) {
        // Diagonals press two buttons: hat 1 sets 12 and 15, hat 7 sets 12 and 14.
        s.buttons[12] = hat == 0 || hat == 1 || hat == 7;
        s.buttons[15] = hat >= 1 && hat <= 3;
        s.buttons[13] = hat >= 3 && hat <= 5;
        s.buttons[14] = hat >= 5 && hat <= 7;
    }
    constexpr int kFace[4] = {2, 0, 1, 3};  // bits 4..7 of byte 8
    for (int bit = 0; bit < 4; ++bit)
        if ((r[8] >> (4 + bit)) & 1) s.buttons[kFace[bit]] = true;
    for (int bit = 0; bit < 8; ++bit)
        if ((r[9] >> bit) & 1) s.buttons[4 + bit] = true;
    if (r[10] & 1) s.buttons[16] = true;
}

// -32768 / 32767 falls just below -1, so the result is clamped.
double stick(std::int16_t v) { return std::max(-1.0, v / 32767.0); }

}  // namespace

nlohmann::ordered_json snapshot_record(const ControllerSnapshot& snapshot) {
    nlohmann::ordered_json out;
    out["id"] = snapshot.id;
    out["buttons"] = snapshot.buttons;
    auto axes = nlohmann::ordered_json::array();
    // JSON has no NaN or infinity, so such an axis is written as null and the array keeps its
    // positions.
    for (double a : snapshot.axes) axes.push_back(std::isfinite(a) ? nlohmann::ordered_json(a) : nullptr);
    out["axes"] = std::move(axes);
    out["sampleAgeMs"] = snapshot.sample_age_ms;
    return out;
}

std::uint8_t layout_report_id(InputLayout layout) { return layout == InputLayout::Report5 ? 5 : 1; }

std::optional<InputLayout> select_interface(std::uint16_t vendor_id, std::uint16_t product_id,
                                            std::uint16_t usage_page, std::uint16_t usage) {
    if (vendor_id == 0x057E && product_id == 0x2069 && usage_page == 0xFF00 && usage == 1) return InputLayout::Report5;
    if (vendor_id == 0x054C && (product_id == 0x0CE6 || product_id == 0x0DF2) && usage_page == 0x0001 &&
        (usage == 4 || usage == 5)) {
        return InputLayout::Report1;
    }
    return std::nullopt;
}

std::optional<ControllerSnapshot> decode_input_report(InputLayout layout, std::span<const std::uint8_t> report) {
    // The size test comes first, so an empty report is refused before its first byte is read.
    if (report.size() != kInputReportSize || report[0] != layout_report_id(layout)) return std::nullopt;
    ControllerSnapshot s;
    if (layout == InputLayout::Report5) {
        decode_report5(report, s);
    } else {
        decode_report1(report, s);
    }
    return s;
}

ControllerSnapshot decode_gamepad(const GamepadReading& g) {
    ControllerSnapshot s;
    s.buttons[0] = g.a;
    s.buttons[1] = g.b;
    s.buttons[2] = g.x;
    s.buttons[3] = g.y;
    s.buttons[4] = g.left_shoulder;
    s.buttons[5] = g.right_shoulder;
    // The trigger counts as pressed from 16384 up; 16383 / 32767 is still just under 0.5.
    s.buttons[6] = g.left_trigger / 32767.0 > 0.5;
    s.buttons[7] = g.right_trigger / 32767.0 > 0.5;
    s.buttons[8] = g.back;
    s.buttons[9] = g.start;
    s.buttons[10] = g.left_stick;
    s.buttons[11] = g.right_stick;
    s.buttons[12] = g.dpad_up;
    s.buttons[13] = g.dpad_down;
    s.buttons[14] = g.dpad_left;
    s.buttons[15] = g.dpad_right;
    // Y keeps its sign: the reading already has up as negative, unlike report 5.
    s.axes = {stick(g.left_x), stick(g.left_y), stick(g.right_x), stick(g.right_y)};
    return s;
}

}  // namespace controller_hotkey

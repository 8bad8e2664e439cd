#pragma once
// The controllers' readings in the common layout (standard gamepad order): the receiver's two HID
// input report layouts, and the system game controller's state. Pure functions.
#include <cstdint>
#include <optional>
#include <span>

#include "controller_hotkey/service.h"

namespace controller_hotkey {

enum class InputLayout {
    Report5,  // the console maker's controller type: input report 5
    Report1,  // DS5 and DSE types: input report 1
};

inline constexpr std::size_t kInputReportSize = 64;
std::uint8_t layout_report_id(InputLayout layout);

// The HID interfaces that are opened, with their layout; none for every other interface.
std::optional<InputLayout> select_interface(std::uint16_t vendor_id, std::uint16_t product_id,
                                            std::uint16_t usage_page, std::uint16_t usage);

// Buttons and axes of one valid report (exactly 64 bytes, the layout's report id first); none
// for any other report.
std::optional<ControllerSnapshot> decode_input_report(InputLayout layout, std::span<const std::uint8_t> report);

// A system game controller's state as its API gives it: stick axes -32768..32767 with positive Y
// down, triggers 0..32767.
struct GamepadReading {
    bool a = false, b = false, x = false, y = false;
    bool back = false, start = false;
    bool left_stick = false, right_stick = false;
    bool left_shoulder = false, right_shoulder = false;
    bool dpad_up = false, dpad_down = false, dpad_left = false, dpad_right = false;
    std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
    std::int16_t left_trigger = 0, right_trigger = 0;
};
// Index 16 (home) is never pressed: the receiver's gamepad mode leaves it to the system.
ControllerSnapshot decode_gamepad(const GamepadReading& reading);

}  // namespace controller_hotkey

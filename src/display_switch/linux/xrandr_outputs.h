#pragma once
// The desktop's outputs from XRandR: size, primary flag and EDID, to place each monitor found
// over DDC/CI. Empty without an X display.
#include <cstdint>
#include <string>
#include <vector>

namespace display_switch {

struct XrandrOutput {
    std::string name;
    int width = 0;
    int height = 0;
    bool primary = false;
    std::vector<std::uint8_t> edid;
};

std::vector<XrandrOutput> list_xrandr_outputs();

}  // namespace display_switch

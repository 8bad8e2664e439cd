/*
 * Describes the tray without touching a platform API: it lists the menu entries, paints the icon
 * from a few rectangles on a 32-unit grid and turns entry ids and clicks into calls on
 * TrayActions. The ids given out by tray_menu are the ones handle_tray_menu_event compares, so
 * both must change together.
 */
#include "app/tray.h"

#include <algorithm>

namespace app {
namespace {

struct Rgba {
    std::uint8_t r, g, b, a;
};
constexpr Rgba kIconBlue{0x28, 0x5D, 0xE5, 0xFF};
constexpr Rgba kIconWhite{0xFF, 0xFF, 0xFF, 0xFF};

// Inclusive rows and columns.
struct Rect {
    int top, bottom, left, right;
    bool holds(int row, int col) const { return row >= top && row <= bottom && col >= left && col <= right; }
};
// Units 2 to 29 make a square 28 wide, which leaves a transparent margin of 2 on each side.
constexpr Rect kIconSquare{2, 29, 2, 29};
constexpr Rect kIconCard{11, 21, 7, 24};
// The bars are 3 by 7 and 7 by 3 units and cross at row 16, column 11, inside the card.
constexpr Rect kPlusHorizontal{15, 17, 8, 14};
constexpr Rect kPlusVertical{13, 19, 10, 12};

}  // namespace

std::vector<TrayMenuEntry> tray_menu(bool startup_checked) {
    using Kind = TrayMenuEntry::Kind;
    return {
        {std::string(kTrayOpenId), Kind::Plain, std::string(kTrayOpenText), true, false},
        {std::string(kTrayStartupId), Kind::Check, std::string(kTrayStartupText), true, startup_checked},
        {std::string(kTrayGamePauseId), Kind::Plain, std::string(kTrayGamePauseText), true, false},
        {std::string(kTrayQuitId), Kind::Plain, std::string(kTrayQuitText), true, false},
    };
}

std::vector<std::uint8_t> icon_image(int size) {
    // Starts zeroed, so pixels skipped outside the square stay fully transparent.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4, 0);
    for (int row = 0; row < size; ++row) {
        for (int col = 0; col < size; ++col) {
            // Each pixel takes the colour of the artwork's 32-unit cell under its centre.
            const int r = (2 * row + 1) * kTrayIconSize / (2 * size);
            // At size 32 each pixel maps to its own cell. At size 16, column 1 gives 3 * 32 / 32 =
            // 3, inside the square, while column 0 gives 1, in the margin.
            const int c = (2 * col + 1) * kTrayIconSize / (2 * size);
            if (!kIconSquare.holds(r, c)) continue;
            const bool plus = kPlusHorizontal.holds(r, c) || kPlusVertical.holds(r, c);
            // The plus is cut out of the card, so the blue of the square shows through.
            const Rgba colour = kIconCard.holds(r, c) && !plus ? kIconWhite : kIconBlue;
            auto* px = &image[static_cast<std::size_t>((row * size + col) * 4)];
            px[0] = colour.r;
            px[1] = colour.g;
            px[2] = colour.b;
            px[3] = colour.a;
        }
    }
    return image;
}

TrayIconImage tray_icon_image() {
    TrayIconImage image{};
    const auto drawn = icon_image(kTrayIconSize);
    // Fits exactly: 32 * 32 pixels of 4 bytes are 4096 bytes, the size of the array.
    std::copy(drawn.begin(), drawn.end(), image.begin());
    return image;
}

void handle_tray_menu_event(std::string_view id, const TrayActions& actions) {
    if (id == kTrayOpenId) {
        if (actions.open_main_window) (void)actions.open_main_window();
    } else if (id == kTrayStartupId) {
        // The toggle reads the current state and then writes its opposite, so it needs both
        // callbacks.
        if (!actions.autostart_status || !actions.set_autostart) return;
        auto status = actions.autostart_status();
        // When the state cannot be read nothing is changed, because there is no known value to
        // invert.
        if (status) (void)actions.set_autostart(!status.value());
    } else if (id == kTrayGamePauseId) {
        if (actions.toggle_game_pause) actions.toggle_game_pause();
    } else if (id == kTrayQuitId) {
        if (actions.quit) actions.quit();
    }
}

void handle_tray_icon_event(TrayClick click, const TrayActions& actions) {
    if (click == TrayClick::LeftRelease && actions.open_main_window) (void)actions.open_main_window();
}

}  // namespace app

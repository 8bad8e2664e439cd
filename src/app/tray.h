#pragma once
// The tray icon: its image, tooltip and menu as plain data, and what its clicks and entries do.
// The icon itself is drawn by a platform tray (linux/sni_tray.h) from this model.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace app {

inline constexpr std::string_view kTrayTooltip = "Tovren · 原生 HID 自动连接";

inline constexpr std::string_view kTrayOpenId = "open";
inline constexpr std::string_view kTrayStartupId = "startup";
inline constexpr std::string_view kTrayGamePauseId = "game-pause";
inline constexpr std::string_view kTrayQuitId = "quit";

inline constexpr std::string_view kTrayOpenText = "打开控制台";
inline constexpr std::string_view kTrayStartupText = "登录后自动连接";
inline constexpr std::string_view kTrayGamePauseText = "暂停 / 恢复游戏预设自动切换";
inline constexpr std::string_view kTrayQuitText = "退出并断开连接";

inline constexpr int kTrayIconSize = 32;
// Straight (not premultiplied) RGBA, rows from the top.
using TrayIconImage = std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>;

struct TrayMenuEntry {
    enum class Kind { Plain, Check };
    std::string id;
    Kind kind = Kind::Plain;
    std::string text;
    bool enabled = true;
    bool checked = false;  // check entries only
};

// The four entries in their order; the start entry's mark is `startup_checked`.
std::vector<TrayMenuEntry> tray_menu(bool startup_checked);

// The blue square with the white card and its blue plus sign.
TrayIconImage tray_icon_image();
// The same artwork drawn at `size` x `size` pixels (the application icon's sizes), same layout.
std::vector<std::uint8_t> icon_image(int size);

// What the entries and the icon act on. An empty member does nothing.
struct TrayActions {
    std::function<std::optional<std::string>()> open_main_window;
    std::function<common::Expected<bool>()> autostart_status;
    std::function<common::Expected<bool>(bool enabled)> set_autostart;
    std::function<void()> toggle_game_pause;
    std::function<void()> quit;  // Lifecycle::tray_quit
};

enum class TrayClick { LeftRelease, Other };

// A chosen menu entry; errors of the actions are ignored.
void handle_tray_menu_event(std::string_view id, const TrayActions& actions);
// A click on the icon: the left button's release opens the main window.
void handle_tray_icon_event(TrayClick click, const TrayActions& actions);

// The tray as the rest of the program sees it once it is built.
class Tray {
public:
    virtual ~Tray() = default;
    // Sets the start entry's check mark. Any thread.
    virtual void set_startup_checked(bool checked) = 0;
};

}  // namespace app

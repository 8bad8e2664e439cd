#pragma once
// The event-loop side of a controller hotkey firing: the task the hotkey loop hands over shows
// or hides the window labelled "main" and answers once.
#include <functional>
#include <optional>
#include <string>

#include "controller_hotkey/service.h"

namespace common {
class EventSink;
}

namespace app {

inline constexpr char kHotkeyTriggeredEvent[] = "controller-hotkey-triggered";
inline constexpr char kHotkeyRequestExpired[] = "快捷键请求已过期";

// What the task uses; every call runs on the event-loop thread and never waits.
struct HotkeyWindowOps {
    std::function<bool(const controller_hotkey::HotkeyRequest&)> is_current;
    common::EventSink* events = nullptr;
    std::function<bool()> main_window_exists;
    std::function<std::optional<std::string>()> hide_main_window;
    std::function<std::optional<std::string>()> open_main_window;
};

// Refuses a request that is no longer current ("快捷键请求已过期", nothing else happens); else
// tells the pages (controller-hotkey-triggered), hides the window (none counts as done) or
// opens it, and answers with the outcome. The task is used up.
void on_controller_hotkey_triggered(controller_hotkey::HotkeyWindowTask task, const HotkeyWindowOps& ops);

}  // namespace app

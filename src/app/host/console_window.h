#pragma once
// The main window as the controller hotkey's loop sees it from its own thread: a copy of its
// state kept current on the event-loop thread, and the hand-over of a window task to that thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller_hotkey/service.h"

namespace app {

class PageHost;

// Whether the window system is X11 (an X server, or an X session's display), and its display name.
bool window_system_is_x11();
std::string x11_display_name();

class PageHostConsoleWindow final : public controller_hotkey::ConsoleWindow {
public:
    // `run` carries out a task on the event-loop thread.
    using TaskRunner = std::function<void(controller_hotkey::HotkeyWindowTask)>;
    // Event-loop thread; follows the host's window from now on.
    PageHostConsoleWindow(PageHost& host, TaskRunner run);

    controller_hotkey::MainWindowState main_window() const override;
    std::optional<std::string> post(controller_hotkey::HotkeyWindowTask task) override;
    void set_change_listener(std::function<void()> listener) override;

    // Event-loop thread: reads the window's state again.
    void refresh();

private:
    PageHost& host_;
    TaskRunner run_;
    mutable std::mutex mutex_;
    controller_hotkey::MainWindowState state_;
    std::function<void()> listener_;  // under mutex_
};

}  // namespace app

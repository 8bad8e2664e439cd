/*
 * Checks that a hotkey request is still current, then notifies the pages and shows or hides the
 * window, sending one reply on either path.
 */
#include "app/hotkey_window.h"

#include "common/commands.h"

namespace app {

void on_controller_hotkey_triggered(controller_hotkey::HotkeyWindowTask task, const HotkeyWindowOps& ops) {
    // A missing request or a missing check counts as expired, so nothing runs unverified.
    if (!task.request || !ops.is_current || !ops.is_current(*task.request)) {
        task.reply.send(std::string(kHotkeyRequestExpired));
        return;
    }
    if (ops.events) ops.events->emit(kHotkeyTriggeredEvent, nullptr);
    std::optional<std::string> outcome;
    if (task.hide) {
        if (ops.main_window_exists && ops.main_window_exists() && ops.hide_main_window) outcome = ops.hide_main_window();
    } else {
        outcome = ops.open_main_window ? ops.open_main_window() : std::optional<std::string>("控制台窗口不存在");
    }
    task.reply.send(std::move(outcome));  // discarded when the loop stopped waiting
}

}  // namespace app

#pragma once
// DesktopWindows over X11 with the window manager's EWMH hints: the foreground window is
// _NET_ACTIVE_WINDOW, a window's process _NET_WM_PID, activation the _NET_ACTIVE_WINDOW request,
// attention _NET_WM_STATE_DEMANDS_ATTENTION, the desktop's own window the client of type
// _NET_WM_WINDOW_TYPE_DESKTOP. Its own connection, used by one thread at a time.
#include <memory>
#include <string>

#include "common/expected.h"
#include "controller_hotkey/hotkey_loop.h"

namespace controller_hotkey {

// Connects to `display` (empty: $DISPLAY); the reason when there is no X server to talk to.
common::Expected<std::unique_ptr<DesktopWindows>> connect_x11_desktop(const std::string& display);

}  // namespace controller_hotkey

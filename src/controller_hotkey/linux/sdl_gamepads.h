#pragma once
// GamepadApi over SDL2's game controller API. SDL's own HIDAPI drivers stay off, so SDL never
// opens the receiver's HID interfaces itself; it sees the system's game controller devices only.
#include <memory>

#include "controller_hotkey/discovery.h"

namespace controller_hotkey {

// The process's one SDL game-controller session, made on first use (SDL keeps global state).
std::shared_ptr<GamepadApi> sdl_gamepads();

}  // namespace controller_hotkey

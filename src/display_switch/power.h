#pragma once
// The seam to the system's power management: resume notices and the request to sleep.
#include <functional>
#include <string>

#include "common/expected.h"

namespace display_switch {

class PowerApi {
public:
    virtual ~PowerApi() = default;
    // Asks to be told of every resume from sleep; `on_resume` runs inside poll(). False when the
    // system cannot tell.
    virtual bool watch_resume(std::function<void()> on_resume) = 0;
    // Hands over what arrived since the last call; called by the wake watcher on each pass.
    virtual void poll() = 0;
    virtual void unwatch_resume() = 0;
    // The system's answer whether this user may sleep the machine now ("yes", "no", "challenge",
    // ...), or the system's error text.
    virtual common::Expected<std::string> can_suspend() = 0;
    // Puts the machine to sleep; returns once the request was handed over (or after the wake).
    virtual common::Status suspend() = 0;
};

}  // namespace display_switch

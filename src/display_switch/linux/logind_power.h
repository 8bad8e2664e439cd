#pragma once
// Power management through logind on the system bus: resume notices from PrepareForSleep,
// CanSuspend and Suspend.
#include <memory>

#include "display_switch/power.h"

namespace display_switch {

std::shared_ptr<PowerApi> make_logind_power();

}  // namespace display_switch

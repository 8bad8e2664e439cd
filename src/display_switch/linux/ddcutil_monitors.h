#pragma once
// Monitors through libddcutil, loaded on first use (its start-up writes to standard output, which
// must stay clean in the one-shot modes), with the connector and the desktop geometry of each.
#include <memory>

#include "display_switch/monitor.h"

namespace display_switch {

std::shared_ptr<MonitorApi> make_ddcutil_monitor_api();

}  // namespace display_switch

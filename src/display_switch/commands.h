#pragma once
// The display_switch_* page commands.
#include <memory>

namespace common {
class CommandTable;
}

namespace display_switch {

class Service;

// display_switch_status and display_switch_cancel_sleep answer at once; _save, _refresh_monitors,
// _read_current and _test run as tasks.
void register_commands(common::CommandTable& table, std::shared_ptr<Service> service);

}  // namespace display_switch

#include "app/platform_commands.h"

namespace app {

void register_platform_commands(common::CommandTable& table) {
    // Null tells the pages there is no permission notice to show.
    table.add("linux_hid_permission_status", common::CommandKind::Task,
              [](const common::Json&, const common::CallContext&) { return common::Reply::null(); });
    table.add("linux_repair_permissions", common::CommandKind::Task,
              [](const common::Json&, const common::CallContext&) {
                  return common::Reply::fail(kPermissionRepairNotNeeded);
              });
}

}  // namespace app

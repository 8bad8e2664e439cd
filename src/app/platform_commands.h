#pragma once
// The two Linux device-permission commands the pages' device shim asks on this platform. They give
// the fixed answers: no permission block to report, and no repair to run.
#include "common/commands.h"

namespace app {

inline constexpr char kPermissionRepairNotNeeded[] = "仅 Linux 平台需要设备权限修复";

// Registers linux_hid_permission_status (answers null) and linux_repair_permissions (always fails).
void register_platform_commands(common::CommandTable& table);

}  // namespace app

#pragma once
// The two Linux device-permission commands the pages' device shim asks on this platform:
// linux_hid_permission_status tells whether the receiver's hidraw node is there but refused to
// this user, and linux_repair_permissions installs the receiver's udev rule through pkexec and
// the permission helper. The system side sits behind HidPermissionSystem.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/commands.h"
#include "hid/device_api.h"
#include "permission_helper/rule_install.h"

namespace app {

inline constexpr char kPermissionBlockedMessage[] = "无法访问接收器：当前用户没有接收器设备的读写权限。";
// Why the node is refused: no receiver rule is in effect, or the rule is there and the node is
// still refused (plugged in before the rule, or the user is not at the active seat).
inline constexpr char kReasonRuleMissing[] = "udev_rule_missing";
inline constexpr char kReasonAccessDenied[] = "access_denied";
inline constexpr char kRepairHelperMissing[] = "未安装权限修复程序或 pkexec";
inline constexpr char kRepairRefused[] = "系统未授予修复设备权限所需的授权";

// One hidraw node as enumeration lists it, with the kernel driver of its HID device.
struct HidrawNode {
    hid::InterfaceInfo interface;
    std::string driver;  // empty when unknown
};

class HidPermissionSystem {
public:
    virtual ~HidPermissionSystem() = default;
    virtual std::vector<HidrawNode> nodes() = 0;
    // 0 when the node opens for reading and writing, else the errno of the refused open.
    virtual int open_error(const std::string& path) = 0;
    // Whether the receiver rule is the one in effect where udev reads rules.
    virtual bool rule_installed() = 0;
    // Whether pkexec and the installed permission helper are there to run.
    virtual bool repair_available() = 0;
    // Runs the permission helper through pkexec and waits for it.
    virtual receiver_access::RunResult run_repair_helper() = 0;
};

// The pages' blocked record {blocked, message, reason, driver, rulesInstalled, canRepair} when a
// receiver node is refused for lack of permission and none opens; nothing otherwise.
std::optional<nlohmann::ordered_json> hid_permission_status(HidPermissionSystem& system);
// Nothing on success, else the text the page shows after "权限修复未完成：".
std::optional<std::string> repair_hid_permissions(HidPermissionSystem& system);

// Whether `name` holds `text` in the first of `dirs` (highest precedence first) that has a file
// of that name: udev takes a rule file by name from the first such folder, so a changed or masked
// copy there hides every other one.
bool rule_in_effect(const std::vector<std::filesystem::path>& dirs, std::string_view name, std::string_view text);

// This machine's hidraw nodes, udev folders, pkexec and the installed helper.
std::shared_ptr<HidPermissionSystem> linux_hid_permission_system();

void register_platform_commands(common::CommandTable& table, std::shared_ptr<HidPermissionSystem> system);
// The same over this machine.
void register_platform_commands(common::CommandTable& table);

}  // namespace app

/*
 * Decides whether a receiver's hidraw node is refused to this user, and runs the helper that
 * repairs it. Both work from what HidPermissionSystem reports and open no device themselves;
 * rule_in_effect alone reads files here. The repair gives back only success or an error text, so
 * whether a node opens afterwards takes a new status call. Both command handlers share one system
 * object.
 */
#include "app/platform_commands.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "hid/identity.h"

namespace app {

std::optional<nlohmann::ordered_json> hid_permission_status(HidPermissionSystem& system) {
    std::optional<HidrawNode> refused;
    for (const auto& node : system.nodes()) {
        if (!hid::is_receiver_interface(node.interface)) continue;
        const int error = system.open_error(node.interface.path);
        // One receiver node that opens means the console can reach a receiver: nothing blocks.
        if (error == 0) return std::nullopt;
        // Only permission errors count, as a node that is gone or busy is no matter of access
        // rights. The first refused node is kept for its driver name while the loop goes on,
        // because a later node that opens still cancels the finding.
        if ((error == EACCES || error == EPERM) && !refused) refused = node;
    }
    if (!refused) return std::nullopt;
    const bool installed = system.rule_installed();
    nlohmann::ordered_json record;
    record["blocked"] = true;
    record["message"] = kPermissionBlockedMessage;
    record["reason"] = installed ? kReasonAccessDenied : kReasonRuleMissing;
    record["driver"] = refused->driver.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(refused->driver);
    record["rulesInstalled"] = installed;
    record["canRepair"] = system.repair_available();
    return record;
}

std::optional<std::string> repair_hid_permissions(HidPermissionSystem& system) {
    if (!system.repair_available()) return std::string(kRepairHelperMissing);
    auto run = system.run_repair_helper();
    // The exit code is looked at only when the helper started.
    if (run.started && run.exit_code == 0) return std::nullopt;
    const std::string text = receiver_access::one_line(run.output);
    auto with_detail = [&text](const char* head) { return text.empty() ? std::string(head) : head + ("：" + text); };
    if (!run.started) return with_detail(kRepairHelperMissing);
    // pkexec ends with 126 when the authorisation dialog was dismissed and 127 when it was refused;
    // its own words follow ours. The helper's failures are already in the user's words.
    if (run.exit_code == 126 || run.exit_code == 127) return with_detail(kRepairRefused);
    // For other exit codes the helper's own line is enough; a silent helper that ended with 3 is
    // reported by that number.
    return text.empty() ? "权限修复程序退出码 " + std::to_string(run.exit_code) : text;
}

bool rule_in_effect(const std::vector<std::filesystem::path>& dirs, std::string_view name, std::string_view text) {
    for (const auto& dir : dirs) {
        const auto file = dir / name;
        std::error_code ec;
        // A dangling link (or one to /dev/null) still takes the name: udev reads it as empty.
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) continue;
        std::ifstream in(file, std::ios::binary);
        // The first folder holding the name decides. An unreadable file there means not in effect,
        // and the search does not go on to a copy in a later folder.
        if (!in) return false;
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Compared byte for byte, so a differing comment or final line break counts as another
        // rule.
        return content == text;
    }
    return false;
}

void register_platform_commands(common::CommandTable& table, std::shared_ptr<HidPermissionSystem> system) {
    table.add("linux_hid_permission_status", common::CommandKind::Task,
              [system](const common::Json&, const common::CallContext&) {
                  auto record = hid_permission_status(*system);
                  // A null reply tells the page that nothing is blocked.
                  return record ? common::Reply::of_record(std::move(*record)) : common::Reply::null();
              });
    table.add("linux_repair_permissions", common::CommandKind::Task,
              [system](const common::Json&, const common::CallContext&) {
                  auto error = repair_hid_permissions(*system);
                  return error ? common::Reply::fail(std::move(*error)) : common::Reply::null();
              });
}

void register_platform_commands(common::CommandTable& table) {
    register_platform_commands(table, linux_hid_permission_system());
}

}  // namespace app

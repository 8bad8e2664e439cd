// app::HidPermissionSystem on Linux: hidraw nodes from the HID enumeration with their driver from
// sysfs, a plain open for the access test, the udev rule folders, and pkexec for the helper.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/platform_commands.h"
#include "hid/linux/hidraw_device_api.h"
#include "tovren_receiver_rule.h"

namespace app {
namespace {

constexpr char kPkexec[] = "/usr/bin/pkexec";

// Takes the last component of the sysfs driver link: a target ending in "drivers/hid-generic"
// yields "hid-generic". An unreadable link, as for a device with no driver bound, yields an empty
// string instead of an exception.
std::string driver_of(const std::string& node_path) {
    const auto name = std::filesystem::path(node_path).filename();
    std::error_code ec;
    auto target = std::filesystem::read_symlink(std::filesystem::path("/sys/class/hidraw") / name / "device" / "driver", ec);
    return ec ? std::string() : target.filename().string();
}

class LinuxHidPermissionSystem final : public HidPermissionSystem {
public:
    std::vector<HidrawNode> nodes() override {
        std::vector<HidrawNode> out;
        auto list = api_->enumerate();
        // A failed enumeration looks the same to the caller as having no devices.
        if (!list) return out;
        for (const auto& i : list.value()) out.push_back(HidrawNode{i, driver_of(i.path)});
        return out;
    }
    int open_error(const std::string& path) override {
        // Asks for read and write together, so a node that is only readable reports an error. The
        // descriptor is closed again at once, and O_CLOEXEC keeps it out of programs started
        // meanwhile.
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }
    bool rule_installed() override {
        return rule_in_effect({"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                               "/usr/lib/udev/rules.d", "/lib/udev/rules.d"},
                              receiver_access::kRuleFileName, receiver_access::kRuleText);
    }
    bool repair_available() override {
        // Both programs must be executable by this user; whether authorisation will be granted is
        // known only once pkexec runs.
        return ::access(kPkexec, X_OK) == 0 && ::access(receiver_access::kHelperPath, X_OK) == 0;
    }
    receiver_access::RunResult run_repair_helper() override {
        return receiver_access::run_program({kPkexec, receiver_access::kHelperPath});
    }

private:
    std::unique_ptr<hid::DeviceApi> api_ = hid::make_hidraw_device_api();
};

}  // namespace

std::shared_ptr<HidPermissionSystem> linux_hid_permission_system() {
    // Each call creates a new instance with its own device API.
    return std::make_shared<LinuxHidPermissionSystem>();
}

}  // namespace app

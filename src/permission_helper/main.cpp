// The receiver permission helper: run as root through pkexec by the console's
// linux_repair_permissions, it installs the built-in udev rule, reloads udev and triggers the
// hidraw nodes. It takes no arguments, so nothing a caller passes can change what it writes.
#include <iostream>

#include <unistd.h>

#include "permission_helper/rule_install.h"

int main(int argc, char**) {
    if (argc != 1) {
        std::cerr << "权限修复程序不接受参数\n";
        return 2;
    }
    if (::geteuid() != 0) {
        std::cerr << "权限修复程序需要管理员权限\n";
        return 1;
    }
    auto error = receiver_access::install_receiver_rule("/etc/udev/rules.d", receiver_access::find_udevadm(),
                                                        receiver_access::run_program);
    if (error) {
        std::cerr << *error << '\n';
        return 1;
    }
    return 0;
}

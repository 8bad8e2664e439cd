// A console stand-in for the update transaction tests: the shell's three update modes with the
// real update helper and the test trust, and the health confirmation run at start instead of
// after the pages load. Test program only.
//
// Environment (test knobs, inherited by the consoles it starts):
//   TOVREN_DRIVER_FAST=1        short hand-over, parent and health waits
//   TOVREN_DRIVER_NO_CONFIRM=1  --update-health= never confirms and keeps running
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "app/update_modes.h"
#include "console_update/health.h"
#include "console_update/os.h"
#include "console_update/service.h"
#include "signed_updates/envelope.h"

#ifndef TOVREN_DRIVER_VERSION
#error "TOVREN_DRIVER_VERSION must name the driver's version"
#endif

namespace {

using namespace std::chrono_literals;

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == "1";
}

console_update::HelperContext context() {
    console_update::HelperContext c{TOVREN_DRIVER_VERSION, &console_update::verify_job_artifact, {}};
    if (env_on("TOVREN_DRIVER_FAST")) {
        c.timings.go_wait = 3s;
        c.timings.parent_wait = 3s;
        c.timings.health_wait = 3s;
    }
    return c;
}

app::Services services() {
    app::Services s;
    s.signed_updates = &signed_updates::make_offline;
    s.update_helper = [] { return console_update::make_update_helper(context()); };
    return s;
}

}  // namespace


int main(int argc, char** argv) {
    std::optional<std::string> apply, digest, inspect, recover, health;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        auto take = [&](std::string_view flag, std::optional<std::string>& out) {
            if (!out && a.starts_with(flag)) out = std::string(a.substr(flag.size()));
        };
        take("--apply-signed-update=", apply);
        take("--signed-job-sha256=", digest);
        take("--inspect-signed-update=", inspect);
        take("--recover-signed-update=", recover);
        take("--update-health=", health);
    }
    if (apply) return app::run_apply_update(*apply, digest, services());
    if (inspect) return app::run_inspect_update(*inspect, services(), std::cout, std::cerr);
    if (recover) return app::run_recover_update(*recover, services(), std::cerr);
    if (health) {
        if (!env_on("TOVREN_DRIVER_NO_CONFIRM") &&
            console_update::confirm_console_health(*health, TOVREN_DRIVER_VERSION, signed_updates::unix_now_secs()))
            return 0;
        // Like a console whose pages never came up: it keeps running until it is ended.
        for (;;) std::this_thread::sleep_for(1s);
    }
    // A plain start, as the restarted old console: leaves a mark beside itself.
    auto self = console_update::os::running_executable();
    if (self) std::ofstream(self->parent_path() / ("started-" + std::to_string(getpid()))) << "started";
    return 0;
}

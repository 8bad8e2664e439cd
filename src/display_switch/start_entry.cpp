/*
 * Wires the monitor and power seams, the clock and the settings writer into a Service, and passes
 * that build step with the parser and the command registration to the three-argument start_entry,
 * whose stop step later shuts the service down.
 */
#include "display_switch/start_entry.h"

#include "common/clock.h"
#include "common/settings_file.h"
#include "display_switch/commands.h"
#include "display_switch/display_switch.h"
#include "serial/service.h"

namespace display_switch {

common::StartEntry start_entry(StartDeps deps) {
    auto build = [deps](Config config, std::optional<std::string> error,
                        common::StartContext& ctx) -> std::shared_ptr<DisplaySwitch> {
        Deps d;
        d.monitors = deps.monitors();
        // With no power seam suspend_pc refuses and wake_pass skips its poll, so a test run cannot
        // put the machine to sleep.
        d.power = ctx.test_mode ? nullptr : deps.power();
        // The empty deleter leaves ownership with the caller, so the clock must outlive the
        // service.
        d.clock = std::shared_ptr<common::Clock>(&ctx.clock, [](common::Clock*) {});
        d.wall_ms = [] { return common::unix_now_ms(); };
        d.events = ctx.events;
        d.write_settings = [dir = ctx.user_dir](std::string_view bytes) {
            return common::write_user_file(dir, kSettingsFile, bytes);
        };
        if (auto serial_state = ctx.state.get<serial::Serial>())
            d.serial_busy = [serial_state] { return serial_state->in_use(); };
        d.smoke_test = ctx.test_mode;
        auto service = std::make_shared<Service>(std::move(d), std::move(config), std::move(error));
        if (!ctx.test_mode) service->start();
        return service;
    };
    auto commands = [](common::CommandTable& table, common::StateRegistry& state) {
        register_commands(table, std::dynamic_pointer_cast<Service>(state.get<DisplaySwitch>()));
    };
    return start_entry(&parse_display_config, build, commands);
}

}  // namespace display_switch

#pragma once
// The serial bridge's part in the windowed start: no settings file and no thread, only the
// serial_* commands over the `Serial` state the shell registered before the start.
#include <memory>

#include "common/startup.h"
#include "common/state_registry.h"
#include "serial/commands.h"

namespace serial {

// `legacy_writes`: the smoke test's plain-write mode.
inline common::StartEntry start_entry(std::shared_ptr<PortSystem> ports, bool legacy_writes) {
    common::StartEntry entry;
    entry.built = true;
    entry.commands = [ports = std::move(ports), legacy_writes](common::CommandTable& table,
                                                               common::StateRegistry& state) {
        if (auto serial_state = state.get<Serial>())
            register_commands(table, CommandDeps{serial_state, ports, &common::system_clock(), legacy_writes});
    };
    return entry;
}

}  // namespace serial

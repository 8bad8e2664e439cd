#pragma once
// The diagnostics commands' part in the windowed start: the log itself is the shell's own step;
// the entry registers the diagnostics_* commands over it once it runs.
#include <functional>
#include <memory>

#include "common/file_dialog.h"
#include "common/startup.h"
#include "common/state_registry.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics_commands/commands.h"

namespace diagnostics {

inline common::StartEntry start_entry(std::shared_ptr<hid::SharedBackend> backend,
                                      std::function<std::shared_ptr<common::FileDialog>()> file_dialog) {
    common::StartEntry entry;
    entry.built = true;
    entry.commands = [backend, file_dialog](common::CommandTable& table, common::StateRegistry& state) {
        register_commands(table, state.get<Diagnostics>(), backend, file_dialog());
    };
    return entry;
}

}  // namespace diagnostics

#pragma once
// The user-data store's part in the windowed start: the store itself is the shell's own step (a
// failure ends the start); the entry registers the user_data_* commands over the store it built.
#include "common/startup.h"
#include "common/state_registry.h"
#include "user_data/user_data.h"

namespace user_data {

inline common::StartEntry start_entry() {
    common::StartEntry entry;
    entry.built = true;
    entry.commands = [](common::CommandTable& table, common::StateRegistry& state) {
        register_commands(table, state.get<UserData>());
    };
    return entry;
}

}  // namespace user_data

/*
 * Builds the start entry out of four callbacks over shared owners: check and register the rules,
 * start the watcher, add the commands. Registration puts Games into the state registry, and the
 * watcher and commands look it up there, so it has to run before them. The process commands are
 * added even when no Games is registered.
 */
#include "game_presets/start_entry.h"

#include "common/clock.h"
#include "common/commands.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "game_presets/commands.h"
#include "game_presets/engine.h"
#include "game_presets/games.h"
#include "game_presets/linux/proc_process_list.h"
#include "game_presets/process_list.h"
#include "hid/backend.h"
#include "serial/service.h"

namespace game_presets {

common::StartEntry start_entry(StartDeps deps) {
    auto check = [](std::string_view bytes) { (void)games_config_from_file(bytes); };
    auto register_games = [](const std::optional<std::string>& bytes, const std::optional<std::string>& load_error,
                             common::StartContext& ctx) {
        // Without valid bytes the program runs on a default Config, and Games still receives the
        // load error next to it.
        auto config = bytes ? games_config_from_file(*bytes) : Config{};
        ctx.state.put(std::make_shared<Games>(ctx.user_dir / kConfigFileName, std::move(config), load_error));
    };
    auto watcher = [devices = deps.devices, backend = deps.backend](common::Runtime& rt, common::StateRegistry& state) {
        auto games = state.get<Games>();
        // Without Games there is nothing to watch, so no thread is started.
        if (!games) return;
        auto serial_state = state.get<serial::Serial>();
        auto processes = std::make_shared<ProcProcessList>();
        WatcherDeps w;
        w.runtime = &rt;
        w.backend = backend.get();
        w.devices = devices.get();
        w.serial = serial_state.get();
        w.games = games.get();
        w.processes = processes.get();
        w.clock = &common::system_clock();
        w.session_unlocked = [] { return session_unlocked(); };
        // The thread keeps what it points into alive.
        rt.spawn_tracked("game-presets", [w, games, serial_state, processes, devices, backend] {
            game_preset_scan_thread(w);
        });
    };
    auto commands = [file_dialog = deps.file_dialog](common::CommandTable& table, common::StateRegistry& state) {
        if (auto games = state.get<Games>()) register_commands(table, games, file_dialog());
        register_game_process_commands(table, std::make_shared<ProcProcessList>(), file_dialog());
    };
    // Four arguments select the inline overload in the header, so this is no recursion.
    return start_entry(check, register_games, watcher, commands);
}

}  // namespace game_presets

// The test host: the real dispatcher and the embedded pages served over loopback HTTP for a
// browser. Its first line of output is "PORT TOKEN URL". Standard input takes control lines:
//   emit EVENT JSON   send a native event to the pages
//   sim ...           turn a knob of the simulated receiver (SimHost::control); answers
//                     "sim ok" or "sim <reason>" on standard output
//   quit              end (so does the end of standard input)
// --sim-receiver attaches the simulated receiver at start; otherwise `sim plug` does.
// --first-run adds app_mode (false), autostart_status and the setup-guide commands.
// Options: --user-data=DIR, the folder the user-data store loads from and saves into (its
// `user-data` folder; a fresh temporary folder, removed at the end, when not given) and the
// diagnostics log writes into (its `logs` folder), which also
// gives the pages their stored values, mode and revision; --user-values=JSON and
// --user-recovery=TEXT override those page globals.
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/async_runtime.h"
#include "app/dispatcher.h"
#include "app/setup_commands.h"
#include "diagnostics_commands/commands.h"
#include "fake_file_dialog.h"
#include "common/clock.h"
#include "common/settings_file.h"
#include "controller_hotkey/start_entry.h"
#include "controller_hotkey/state.h"
#include "display_switch/commands.h"
#include "display_switch/display_switch.h"
#include "display_switch/start_entry.h"
#include "game_presets/commands.h"
#include "game_presets/games.h"
#include "game_presets/linux/proc_process_list.h"
#include "game_presets/process_list.h"
#include "support/fake_monitors.h"
#include "support/sim_host.h"
#include "user_data/user_data.h"
#include "test_host_server.h"

namespace {

std::optional<std::string> option(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.substr(0, name.size()) == name) return std::string(arg.substr(name.size()));
    }
    return std::nullopt;
}

bool flag(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == name) return true;
    return false;
}

app::PageGlobals globals_of(const user_data::UserData& store) {
    const user_data::PageGlobals stored = store.page_globals();
    app::PageGlobals globals;
    if (stored.values) globals.values = common::Json(*stored.values);
    globals.recovery = stored.recovery;
    globals.mode = stored.mode == user_data::Mode::Backup     ? app::LoadMode::Backup
                   : stored.mode == user_data::Mode::Isolated ? app::LoadMode::Isolated
                                                              : app::LoadMode::Normal;
    globals.revision = stored.revision;
    return globals;
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = option(argc, argv, "--user-data=").value_or("");
    const bool temporary = base.empty();
    if (temporary) {
        std::string pattern = std::string(g_get_tmp_dir()) + "/tovren-test-host-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("test host: mkdtemp");
            return 1;
        }
        base = pattern;
    }
    auto loaded = user_data::UserData::load(base);
    if (!loaded) {
        std::cerr << "test host: " << loaded.error() << '\n';
        return 1;
    }
    auto store = loaded.value();

    app::PageGlobals globals = globals_of(*store);
    if (auto values = option(argc, argv, "--user-values=")) {
        globals.values = common::Json::parse(*values, nullptr, false);
        if (globals.values.is_discarded() || !(globals.values.is_object() || globals.values.is_null())) {
            std::cerr << "--user-values= needs a JSON object\n";
            return 2;
        }
    }
    if (auto recovery = option(argc, argv, "--user-recovery=")) globals.recovery = recovery;

    common::CommandTable commands;
    app::AsyncRuntime runtime;
    app::Dispatcher dispatcher(commands, runtime);
    test_support::TestHostServer server(
        [&dispatcher](std::string_view name, common::Json args, common::CallContext ctx,
                      std::function<void(common::Reply)> reply) {
            dispatcher.dispatch(name, std::move(args), std::move(ctx), std::move(reply));
        },
        globals);
    test_support::add_test_host_commands(commands, server);
    // The display switch over two simulated monitors (no power management: nothing sleeps), its
    // settings file in the test folder, its worker running; the receiver status thread feeds it.
    auto monitors = std::make_shared<test_support::FakeMonitorApi>(common::system_clock());
    monitors->add("card0-DP-1", "edid:DEL-a0b1-SN1@card0-DP-1", "DELL U2720Q");
    monitors->add("card0-HDMI-A-1");
    display_switch::Deps display_deps;
    display_deps.monitors = monitors;
    display_deps.clock = std::shared_ptr<common::Clock>(&common::system_clock(), [](common::Clock*) {});
    display_deps.wall_ms = [] { return common::unix_now_ms(); };
    display_deps.events = &server;
    display_deps.write_settings = [dir = store->directory()](std::string_view bytes) {
        return common::write_user_file(dir, display_switch::kSettingsFile, bytes);
    };
    auto display = std::make_shared<display_switch::Service>(std::move(display_deps), display_switch::Config{},
                                                             std::nullopt);
    display->start_worker(display->open_queue());
    display_switch::register_commands(commands, display);

    // The controller hotkey's settings and status commands, its file in the test folder; no
    // controller threads run, so the status line changes only by saves and emitted events.
    controller_hotkey::Status hotkey_status;
    hotkey_status.message = controller_hotkey::kDefaultStatus;
    controller_hotkey::register_commands(
        commands, std::make_shared<controller_hotkey::ControllerHotkey>(store->directory(), hotkey_status), &server);

    bool plugged = false;
    for (int i = 1; i < argc; ++i) plugged = plugged || std::string_view(argv[i]) == "--sim-receiver";
    test_support::SimHost sim(commands, server, plugged, display);
    // The log lives beside the user data in the run's own folder, never in the user's log folder;
    // the export's save dialog answers --export-path=.
    const auto export_path = option(argc, argv, "--export-path=");
    diagnostics::register_commands(commands, diagnostics::start_diagnostics(std::filesystem::path(base) / "logs"),
                                   sim.backend(),
                                   std::make_shared<test_support::FakeFileDialog>(
                                       export_path ? common::FileDialogAnswer::chosen(*export_path)
                                                   : common::FileDialogAnswer::cancelled()));
    user_data::register_commands(commands, store);
    // --first-run: a normal (not smoke) run whose setup was never completed, so the pages' guide
    // opens by itself; setup_finish checks the simulated receiver and writes its record into the
    // user-data folder. Start at log-on is kept in memory, on at first.
    if (flag(argc, argv, "--first-run")) {
        commands.add("app_mode", common::CommandKind::Sync,
                     [](const common::Json&, const common::CallContext&) { return common::Reply::of(false); });
        auto autostart = std::make_shared<std::atomic<bool>>(true);
        commands.add("autostart_status", common::CommandKind::Sync,
                     [autostart](const common::Json&, const common::CallContext&) {
                         return common::Reply::of(autostart->load());
                     });
        app::register_setup_commands(commands, {sim.backend(), store->directory(), [autostart](bool on) {
                                                    autostart->store(on);
                                                    return common::Expected<bool>(on);
                                                }});
    }
    // Preset banks start empty in the test folder; exports answer the same --export-path=.
    game_presets::register_commands(
        commands,
        std::make_shared<game_presets::Games>(store->directory() / game_presets::kConfigFileName,
                                              game_presets::Config{}, std::nullopt),
        std::make_shared<test_support::FakeFileDialog>(export_path ? common::FileDialogAnswer::chosen(*export_path)
                                                                   : common::FileDialogAnswer::cancelled()));
    // The program dialog answers --game-exe= (cancelled without it); the process list is this machine's.
    const auto game_exe = option(argc, argv, "--game-exe=");
    game_presets::register_game_process_commands(
        commands, std::make_shared<game_presets::ProcProcessList>(),
        std::make_shared<test_support::FakeFileDialog>(game_exe ? common::FileDialogAnswer::chosen(*game_exe)
                                                                : common::FileDialogAnswer::cancelled()));

    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "test host: " << e.what() << '\n';
        return 1;
    }
    std::cout << server.port() << ' ' << server.token() << ' ' << server.page_url() << std::endl;

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread control([&server, &sim, loop] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "quit") break;
            if (line.rfind("sim ", 0) == 0) {
                std::cout << "sim " << sim.control(line.substr(4)) << std::endl;
                continue;
            }
            if (line.rfind("emit ", 0) == 0) {
                const std::string rest = line.substr(5);
                const auto space = rest.find(' ');
                const std::string event = rest.substr(0, space);
                common::Json payload = space == std::string::npos
                                           ? common::Json(nullptr)
                                           : common::Json::parse(rest.substr(space + 1), nullptr, false);
                if (event.empty() || payload.is_discarded()) {
                    std::cerr << "test host: emit EVENT JSON\n";
                    continue;
                }
                server.emit(event, payload);
                continue;
            }
            std::cerr << "test host: unknown control line\n";
        }
        g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    // Connection threads may still wait on an event poll: end without running destructors.
    if (temporary) {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    std::cout.flush();
    std::fflush(nullptr);
    _exit(0);
}

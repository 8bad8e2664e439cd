// The windowed run: the managed state the entry registers, the dispatcher, the main window with
// the embedded pages, and setup once the event loop runs.
#include "app/windowed.h"

#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "app/async_runtime.h"
#include "app/autostart.h"
#include "app/battery.h"
#include "app/dialogs/gtk_file_dialog.h"
#include "app/dispatcher.h"
#include "app/entry.h"
#include "app/host/main_loop.h"
#include "app/host/page_host.h"
#include "app/lifecycle.h"
#include "app/linux/single_instance_socket.h"
#include "app/linux/sni_tray.h"
#include "app/linux/xdg_autostart.h"
#include "app/notifications.h"
#include "app/platform_commands.h"
#include "app/setup.h"
#include "app/setup_commands.h"
#include "app/signals.h"
#include "app/smoke.h"
#include "app/user_data/user_data.h"
#include "app/web_sync.h"
#include "common/commands.h"
#include "common/paths.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "diagnostics/commands.h"
#include "diagnostics/diagnostics.h"
#if TOVREN_HAVE_GAME_PRESETS
#include "game_presets/commands.h"
#include "game_presets/engine.h"
#include "game_presets/games.h"
#include "game_presets/linux/proc_process_list.h"
#include "game_presets/process_list.h"
#endif
#include "hid/backend.h"
#include "hid/commands.h"
#include "hid/linux/hidraw_device_api.h"
#include "serial/service.h"

namespace app {
namespace {

// The stored page values as the window injects them.
PageGlobals page_globals_from(const user_data::UserData& store) {
    auto g = store.page_globals();
    PageGlobals out;
    if (g.values) {
        out.values = common::Json::object();
        for (const auto& [k, v] : *g.values) out.values[k] = v;
    }
    out.recovery = g.recovery;
    out.revision = g.revision;
    out.mode = g.mode == user_data::Mode::Backup     ? LoadMode::Backup
               : g.mode == user_data::Mode::Isolated ? LoadMode::Isolated
                                                     : LoadMode::Normal;
    return out;
}

}  // namespace

int run_windowed(const CommandLine& line, const Services& services, std::ostream& err) {
    (void)services;
    // One windowed instance per user: a later start hands its command line over and ends here.
    // Hand-overs are handled on the event loop once setup has finished; earlier ones wait for it.
    struct HandOvers {
        PageHost* host = nullptr;
        std::vector<HandOver> waiting;
    } hand_overs;
    auto instance = SingleInstanceSocket::claim(
        common::runtime_dir(), HandOver{current_working_dir(), line.args()}, [&hand_overs](HandOver message) {
            post_to_main_loop([&hand_overs, message = std::move(message)]() mutable {
                if (!hand_overs.host) return hand_overs.waiting.push_back(std::move(message));
                on_second_instance(message, [&] { return hand_overs.host->open_main_window(); });
            });
        });
    if (instance.role == SingleInstanceSocket::Role::HandedOver) return 0;
    if (auto error = init_window_system()) {
        err << kBuildFailedPrefix << *error << '\n';
        return kBuildFailedExit;
    }
    // Managed state in its order; game_audio::Audio goes after the backend once it is built.
    auto device_api = std::shared_ptr<hid::DeviceApi>(hid::make_hidraw_device_api());
    auto state = std::make_shared<common::StateRegistry>();
    auto backend = std::make_shared<hid::SharedBackend>(*device_api, common::system_clock());
    state->put(backend);
    auto runtime = std::make_shared<common::Runtime>();
    state->put(runtime);
    state->put(std::make_shared<serial::Serial>());

    common::CommandTable commands;
    AsyncRuntime async;
    Dispatcher dispatcher(commands, async);

    PageHost host(
        [&dispatcher](std::string_view name, common::Json args, common::CallContext ctx,
                      std::function<void(common::Reply)> reply) {
            dispatcher.dispatch(name, std::move(args), std::move(ctx), std::move(reply));
        },
        [state] {
            auto store = state->get<user_data::UserData>();
            return std::variant<PageGlobals, std::string>(store ? page_globals_from(*store) : PageGlobals{});
        });
    // The pages decide on a close; closing the last window keeps the program running, and only
    // an explicit quit ends the event loop. The update flags join once their subsystem is built.
    PageHostWindow main_window(host);
    Lifecycle lifecycle(main_window, host, KeepRunningSources{state->get<serial::Serial>(), {}, {}},
                        [] { quit_event_loop(); });
    register_shell_commands(commands, lifecycle, [] { return is_smoke_test(process_command_line()); });
    ExitSignalWatch exit_signals(lifecycle);
    // The smoke test ends the run with its verdict; the first test to finish decides.
    std::optional<int> smoke_status;
    auto smoke_exit = [&smoke_status](int status) {
        post_to_main_loop([&smoke_status, status] {
            if (!smoke_status) smoke_status = status;
            quit_event_loop();
        });
    };
    register_smoke_commands(commands, {[]() -> const CommandLine& { return process_command_line(); },
                                       [&host, backend, smoke_exit](common::Json details) {
                                           start_smoke_test({backend, page_host_smoke_window(host), std::move(details),
                                                             smoke_output_path(process_command_line()),
                                                             &common::system_clock(), smoke_exit});
                                       }});
    register_platform_commands(commands);
    // No console update can run in a build without the update transactions.
    hid::register_commands(commands, backend, *device_api, common::system_clock(), [] { return false; });
    host.set_close_request_handler([&lifecycle] { lifecycle.on_close_request(); });

    // Built by setup's tray step; the tray's start entry follows every change of the log-on entry.
    std::shared_ptr<Autostart> autostart;
    std::unique_ptr<SniTray> tray;

    // Setup runs once the event loop is ready; its failure ends the start.
    std::optional<std::string> setup_error;
    post_to_main_loop([&] {
        SetupEnv env;
        env.line = line;
        env.state = state.get();
        env.events = &host;
        env.err = &err;
        env.hooks.open_main_window = [&host] { return host.open_main_window(); };
        env.hooks.register_web_sync = [](common::StateRegistry& s) { s.put(std::make_shared<web_sync::Sync>()); };
#if TOVREN_HAVE_GAME_PRESETS
        env.hooks.check_games_config = [](std::string_view bytes) { (void)game_presets::games_config_from_file(bytes); };
        env.hooks.register_games = [](const std::optional<std::string>& bytes,
                                      const std::optional<std::string>& load_error, common::StateRegistry& s) {
            // Without the store there is no folder, and every save refuses.
            auto store = s.get<user_data::UserData>();
            const auto dir = store ? store->directory() : std::filesystem::path();
            auto config = bytes ? game_presets::games_config_from_file(*bytes) : game_presets::Config{};
            s.put(std::make_shared<game_presets::Games>(dir / game_presets::kConfigFileName, std::move(config),
                                                        load_error));
        };
        env.hooks.start_game_watcher = [device_api, backend](common::Runtime& rt, common::StateRegistry& s) {
            auto games = s.get<game_presets::Games>();
            if (!games) return;
            auto serial_state = s.get<serial::Serial>();
            auto processes = std::make_shared<game_presets::ProcProcessList>();
            game_presets::WatcherDeps deps;
            deps.runtime = &rt;
            deps.backend = backend.get();
            deps.devices = device_api.get();
            deps.serial = serial_state.get();
            deps.games = games.get();
            deps.processes = processes.get();
            deps.clock = &common::system_clock();
            deps.session_unlocked = [] { return game_presets::session_unlocked(); };
            // The thread keeps what it points into alive.
            rt.spawn_tracked("game-presets", [deps, games, serial_state, processes, device_api, backend] {
                game_presets::game_preset_scan_thread(deps);
            });
        };
#endif
        env.hooks.build_tray = [&]() -> std::optional<std::string> {
            auto program = running_executable();
            if (!program) return program.error();
            autostart = std::make_shared<Autostart>(std::make_shared<XdgAutostartStore>(xdg_config_home()),
                                                    autostart_entry(program.value()), &host);
            // Without a session bus there is nowhere to show an icon; the window works all the same.
            if (!session_bus_available()) return std::nullopt;
            const auto status = autostart->enabled();
            TrayActions actions;
            actions.open_main_window = [&host] { return host.open_main_window(); };
            actions.autostart_status = [a = autostart] { return a->enabled(); };
            actions.set_autostart = [a = autostart](bool on) { return a->set(on); };
            actions.quit = [&lifecycle] { lifecycle.tray_quit(); };
#if TOVREN_HAVE_GAME_PRESETS
            // The same pause flag as games_pause, under the preset state's lock.
            actions.toggle_game_pause = [state] {
                if (auto games = state->get<game_presets::Games>()) {
                    std::lock_guard lock(games->mutex());
                    games->set_paused(!games->engine().paused);
                }
            };
#endif
            auto built = SniTray::build(std::holds_alternative<bool>(status) && std::get<bool>(status), actions);
            if (auto* e = std::get_if<std::string>(&built)) return *e;
            tray = std::move(std::get<std::unique_ptr<SniTray>>(built));
            autostart->set_tray(tray.get());
            return std::nullopt;
        };
        env.hooks.register_notification_identity = [&err] {
            return register_notification_identity(*desktop_notifier(), err);
        };
        env.hooks.start_battery_thread = [&host](common::Runtime& rt, hid::BatteryReceiver receiver,
                                                 common::StateRegistry& registry) {
            start_battery_notice_thread(rt, std::move(receiver), battery_deps_from(registry, desktop_notifier(), &host, rt));
        };
        setup_error = setup_app(env);
        if (setup_error) {
            quit_event_loop();
            return;
        }
        // The commands of the state setup built. This runs before control returns to the event
        // loop, so no page command can arrive before they exist.
        user_data::register_commands(commands, state->get<user_data::UserData>());
        web_sync::register_commands(commands, state->get<web_sync::Sync>());
        if (auto store = state->get<user_data::UserData>()) {
            SetAutostart set_autostart;  // without the log-on entry, setup_finish refuses with its text
            if (autostart) set_autostart = [a = autostart](bool on) { return a->set(on); };
            register_setup_commands(commands, {backend, store->directory(), std::move(set_autostart)});
        }
        if (autostart) {
            state->put(autostart);
            register_autostart_commands(commands, autostart);
        }
        register_notification_commands(commands, desktop_notifier());
        diagnostics::register_commands(commands, state->get<diagnostics::Diagnostics>(), backend,
                                       make_gtk_file_dialog([&host] { return static_cast<void*>(host.window()); }));
#if TOVREN_HAVE_GAME_PRESETS
        if (auto games = state->get<game_presets::Games>()) {
            game_presets::register_commands(
                commands, games, make_gtk_file_dialog([&host] { return static_cast<void*>(host.window()); }));
        }
        game_presets::register_game_process_commands(
            commands, std::make_shared<game_presets::ProcProcessList>(),
            make_gtk_file_dialog([&host] { return static_cast<void*>(host.window()); }));
#endif
        hand_overs.host = &host;
        for (const auto& message : std::exchange(hand_overs.waiting, {})) {
            on_second_instance(message, [&host] { return host.open_main_window(); });
        }
    });
    run_event_loop();
    async.stop();
    if (setup_error) err << *setup_error << '\n';
    if (instance.guard) instance.guard->release();
    ExitParts parts;
    parts.runtime = runtime;
    parts.diagnostics = state->get<diagnostics::Diagnostics>();
    parts.end_process = end_process_now;
    const int status = setup_error ? kAbnormalExit : smoke_status.value_or(0);
    run_exit_sequence(parts, common::system_clock(), status);
    return status;
}

}  // namespace app

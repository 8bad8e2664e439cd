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
#include "app/hotkey_window.h"
#include "app/host/console_window.h"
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
#include "app/web_sync.h"
#include "common/commands.h"
#include "common/paths.h"
#include "console_update/install.h"
#include "tovren_version.h"
#include "console_update/service.h"
#include "signed_updates/service.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "controller_hotkey/linux/x11_desktop_windows.h"
#include "controller_hotkey/start_entry.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics_commands/start_entry.h"
#include "display_switch/linux/ddcutil_monitors.h"
#include "display_switch/linux/logind_power.h"
#include "display_switch/start_entry.h"
#include "game_audio/linux/pulse_audio_system.h"
#include "game_audio/start_entry.h"
#include "game_presets/games.h"
#include "game_presets/start_entry.h"
#include "hid/backend.h"
#include "hid/commands.h"
#include "hid/linux/hidraw_device_api.h"
#include "hid/status_thread.h"
#include "serial/port.h"
#include "serial/service.h"
#include "serial/start_entry.h"
#include "user_data/start_entry.h"
#include "user_data/user_data.h"

namespace app {
namespace {

// The console install's view of the HID backend: tried without waiting while admitting and
// checking; the owner's release waits, and goes on without the lock when it is poisoned.
class HidInstallGate final : public console_update::BackendGate {
public:
    explicit HidInstallGate(std::shared_ptr<hid::SharedBackend> backend) : backend_(std::move(backend)) {}
    Try try_with_lock(const std::function<void(bool)>& body) override {
        hid::SharedBackend::LockFailure why{};
        auto lock = backend_->try_lock(&why);
        if (!lock) return why == hid::SharedBackend::LockFailure::Poisoned ? Try::Poisoned : Try::Busy;
        body((*lock)->ui_busy());
        return Try::Ran;
    }
    void with_lock(const std::function<void()>& body) override {
        auto lock = backend_->lock_backend();
        body();
    }

private:
    std::shared_ptr<hid::SharedBackend> backend_;
};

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

// Hand-overs from later starts are handled on the event loop once setup has finished; earlier
// ones wait for it.
struct HandOvers {
    PageHost* host = nullptr;
    std::vector<HandOver> waiting;

    void arrive(HandOver message) {
        if (!host) return waiting.push_back(std::move(message));
        on_second_instance(message, [this] { return host->open_main_window(); });
    }
    void open_for(PageHost& ready) {
        host = &ready;
        for (auto& message : std::exchange(waiting, {})) arrive(std::move(message));
    }
};

// What the windowed run holds for its whole life. Managed state in its order.
struct Shell {
    std::shared_ptr<hid::DeviceApi> device_api{hid::make_hidraw_device_api()};
    std::shared_ptr<hid::SharedBackend> backend =
        std::make_shared<hid::SharedBackend>(*device_api, common::system_clock());
    std::shared_ptr<game_audio::Audio> audio = game_audio::make_audio();
    std::shared_ptr<game_audio::AudioSystem> audio_system = game_audio::make_pulse_audio_system();
    std::shared_ptr<common::Runtime> runtime = std::make_shared<common::Runtime>();
    std::shared_ptr<serial::Serial> serial_state = std::make_shared<serial::Serial>();
    std::shared_ptr<hid::StatusWatch> status_watch = std::make_shared<hid::StatusWatch>(*device_api);
    std::shared_ptr<common::StateRegistry> state = managed_state();
    common::CommandTable commands;
    AsyncRuntime async;
    Dispatcher dispatcher{commands, async};
    PageHost host{
        [this](std::string_view name, common::Json args, common::CallContext ctx,
               std::function<void(common::Reply)> reply) {
            dispatcher.dispatch(name, std::move(args), std::move(ctx), std::move(reply));
        },
        [state = state] {
            auto store = state->get<user_data::UserData>();
            return common::Expected<PageGlobals>(store ? page_globals_from(*store) : PageGlobals{});
        }};
    // The pages decide on a close; closing the last window keeps the program running, and only
    // an explicit quit ends the event loop; a receiver update or a console install keeps it running.
    PageHostWindow main_window{host};
    Lifecycle lifecycle{main_window, host,
                        KeepRunningSources{serial_state,
                                           [] { return console_update::update_flags().receiver_update_active.load(); },
                                           [] { return console_update::update_flags().console_install_word.load(); }},
                        [] { quit_event_loop(); }};
    ExitSignalWatch exit_signals{lifecycle};
    // The smoke test ends the run with its verdict; the first test to finish decides.
    std::optional<int> smoke_status;
    // Built by the tray's build step; the tray's start entry follows every change of the log-on entry.
    std::shared_ptr<Autostart> autostart;
    std::unique_ptr<SniTray> tray;
    // The main window for the controller hotkey's loop; its tasks run on the event loop.
    std::shared_ptr<PageHostConsoleWindow> console_window = std::make_shared<PageHostConsoleWindow>(
        host, [this](controller_hotkey::HotkeyWindowTask task) { on_controller_hotkey_triggered(std::move(task), hotkey_ops()); });

    Shell() {
        host.set_close_request_handler([this] { lifecycle.on_close_request(); });
        // The pages follow the receiver status for as long as the main window exists.
        host.set_window_changed_handler([this] {
            console_window->refresh();
            status_watch->set_observed(host.main_window_exists());
        });
    }

    std::shared_ptr<common::StateRegistry> managed_state() {
        auto registry = std::make_shared<common::StateRegistry>();
        registry->put(backend);
        registry->put(audio);
        registry->put(runtime);
        registry->put(serial_state);
        registry->put(status_watch);
        return registry;
    }
    HotkeyWindowOps hotkey_ops() {
        HotkeyWindowOps ops;
        ops.is_current = [state = state](const controller_hotkey::HotkeyRequest& request) {
            return controller_hotkey::hotkey_request_is_current(request, *state, common::system_clock());
        };
        ops.events = &host;
        ops.main_window_exists = [this] { return host.main_window_exists(); };
        ops.hide_main_window = [this]() -> std::optional<std::string> {
            host.hide_main_window();
            return std::nullopt;
        };
        ops.open_main_window = [this] { return host.open_main_window(); };
        return ops;
    }
    std::function<std::shared_ptr<common::FileDialog>()> file_dialogs() {
        return [this] { return make_gtk_file_dialog([this] { return static_cast<void*>(host.window()); }); };
    }
};

common::StartEntry shell_entry(Shell& shell) {
    common::StartEntry entry;
    entry.built = true;
    entry.commands = [&shell](common::CommandTable& table, common::StateRegistry&) {
        register_shell_commands(table, shell.lifecycle, [] { return is_smoke_test(process_command_line()); });
        auto smoke_exit = [&shell](int status) {
            post_to_main_loop([&shell, status] {
                if (!shell.smoke_status) shell.smoke_status = status;
                quit_event_loop();
            });
        };
        register_smoke_commands(table, {[]() -> const CommandLine& { return process_command_line(); },
                                        [&shell, smoke_exit](common::Json details) {
                                            start_smoke_test({shell.backend, page_host_smoke_window(shell.host),
                                                              std::move(details),
                                                              smoke_output_path(process_command_line()),
                                                              &common::system_clock(), smoke_exit});
                                        }});
        register_platform_commands(table);
    };
    return entry;
}

common::StartEntry receiver_entry(Shell& shell) {
    common::StartEntry entry;
    entry.built = true;
    entry.commands = [&shell](common::CommandTable& table, common::StateRegistry&) {
        hid::register_commands(table, shell.backend, *shell.device_api, common::system_clock(),
                               [] { return console_update::update_flags().console_update_running(); });
    };
    return entry;
}

// The tray and the start at log-on. Without a session bus there is nowhere to show an icon; the
// window works all the same.
std::optional<std::string> build_tray(Shell& shell) {
    auto program = running_executable();
    if (!program) return program.error();
    shell.autostart = std::make_shared<Autostart>(std::make_shared<XdgAutostartStore>(xdg_config_home()),
                                                  autostart_entry(program.value()), &shell.host);
    shell.state->put(shell.autostart);
    if (!session_bus_available()) return std::nullopt;
    const auto status = shell.autostart->enabled();
    TrayActions actions;
    actions.open_main_window = [&shell] { return shell.host.open_main_window(); };
    actions.autostart_status = [a = shell.autostart] { return a->enabled(); };
    actions.set_autostart = [a = shell.autostart](bool on) { return a->set(on); };
    actions.quit = [&shell] { shell.lifecycle.tray_quit(); };
    // The same pause flag as games_pause, under the preset state's lock.
    actions.toggle_game_pause = [state = shell.state] {
        if (auto games = state->get<game_presets::Games>()) {
            std::lock_guard lock(games->mutex());
            games->set_paused(!games->engine().paused);
        }
    };
    auto built = SniTray::build(status && status.value(), actions);
    if (!built) return built.error();
    shell.tray = std::move(built).value();
    shell.autostart->set_tray(shell.tray.get());
    return std::nullopt;
}

// The shell's own entries, and those of the subsystems built into this program.
StartEntries windowed_entries(Shell& shell, std::ostream& err) {
    StartEntries e;
    e.shell = shell_entry(shell);
    e.receiver = receiver_entry(shell);
    e.user_data = user_data::start_entry();
    e.diagnostics = diagnostics::start_entry(shell.backend, shell.file_dialogs());
    e.game_presets = game_presets::start_entry({shell.device_api, shell.backend, shell.file_dialogs()});
    const CommandLine& line = process_command_line();
    e.serial = serial::start_entry(serial::make_system_ports(),
                                   is_smoke_test(line) && line.has_flag(kSerialProbeLegacyFlag));
    e.display_switch = display_switch::start_entry(
        {&display_switch::make_ddcutil_monitor_api, &display_switch::make_logind_power});
    // Under X11 the hotkey asks the window manager which window is in front; a Wayland session
    // tells no client that, so the hotkey is reported as not supported there.
    controller_hotkey::StartDeps hotkey{shell.device_api, shell.console_window, &shell.host, {}};
    if (window_system_is_x11()) {
        hotkey.desktop = [display = x11_display_name()]() -> std::unique_ptr<controller_hotkey::DesktopWindows> {
            auto desktop = controller_hotkey::connect_x11_desktop(display);
            return desktop ? std::move(desktop.value()) : nullptr;
        };
    }
    e.controller_hotkey = controller_hotkey::start_entry(std::move(hotkey));
    e.game_audio = game_audio::start_entry(shell.audio, shell.backend, shell.audio_system);
    e.signed_updates = signed_updates::start_entry(&signed_updates::put_service);
    e.signed_updates.commands = [&shell](common::CommandTable& table, common::StateRegistry& state) {
        signed_updates::register_commands(table, state, shell.host);
        auto install = std::make_shared<console_update::InstallWiring>();
        install->backend = std::make_shared<HidInstallGate>(shell.backend);
        install->serial = [serial = shell.serial_state] {
            switch (serial->look()) {
                case serial::Serial::Look::Busy: return console_update::SerialLook::Busy;
                case serial::Serial::Look::PortOpen: return console_update::SerialLook::PortOpen;
                case serial::Serial::Look::Free: break;
            }
            return console_update::SerialLook::Free;
        };
        // The ordinary quit only hides the window while the owner is set; after a hand-over the
        // exit sequence runs at once and ends the process.
        install->exit_application = [&shell] { post_to_main_loop([&shell] { shell.lifecycle.end_now(); }); };
        install->staging.running_version = tovren::kConsoleVersion;
        console_update::register_commands(table, state, shell.host,
                                          process_command_line().value(kUpdateHealthPrefix).value_or(""),
                                          std::move(install));
    };

    e.notifications.built = true;
    e.notifications.build = [&err](common::StartContext&, const common::SettingsRead&) {
        return register_notification_identity(*desktop_notifier(), err);
    };
    e.notifications.commands = [](common::CommandTable& table, common::StateRegistry&) {
        register_notification_commands(table, desktop_notifier());
    };

    e.web_sync.built = true;
    e.web_sync.build = [](common::StartContext& ctx, const common::SettingsRead&) -> std::optional<std::string> {
        ctx.state.put(std::make_shared<web_sync::Sync>());
        return std::nullopt;
    };
    e.web_sync.commands = [](common::CommandTable& table, common::StateRegistry& state) {
        web_sync::register_commands(table, state.get<web_sync::Sync>());
    };

    e.battery.thread = [&shell](common::Runtime& rt, hid::BatteryReceiver receiver, common::StateRegistry& state) {
        start_battery_notice_thread(rt, std::move(receiver), battery_deps_from(state, desktop_notifier(), &shell.host, rt));
    };

    e.setup_guide.built = true;
    e.setup_guide.commands = [backend = shell.backend](common::CommandTable& table, common::StateRegistry& state) {
        auto store = state.get<user_data::UserData>();
        if (!store) return;
        SetAutostart set_autostart;  // without the log-on entry, setup_finish refuses with its text
        if (auto a = state.get<Autostart>()) set_autostart = [a](bool on) { return a->set(on); };
        register_setup_commands(table, {backend, store->directory(), std::move(set_autostart)});
    };

    e.tray.built = true;
    e.tray.build = [&shell](common::StartContext&, const common::SettingsRead&) { return build_tray(shell); };
    e.tray.commands = [](common::CommandTable& table, common::StateRegistry& state) {
        if (auto a = state.get<Autostart>()) register_autostart_commands(table, a);
    };

    e.main_window.built = true;
    e.main_window.build = [&shell](common::StartContext&, const common::SettingsRead&) {
        return shell.host.open_main_window();
    };
    return e;
}

}  // namespace

int run_windowed(const CommandLine& line, const Services& services, std::ostream& err,
                 const WindowedObserver& observer) {
    (void)services;
    // One windowed instance per user: a later start hands its command line over and ends here.
    HandOvers hand_overs;
    auto instance = SingleInstanceSocket::claim(
        common::runtime_dir(), HandOver{current_working_dir(), line.args()}, [&hand_overs](HandOver message) {
            post_to_main_loop([&hand_overs, message = std::move(message)]() mutable {
                hand_overs.arrive(std::move(message));
            });
        });
    if (instance.role == SingleInstanceSocket::Role::HandedOver) return 0;
    if (auto error = init_window_system()) {
        err << kBuildFailedPrefix << *error << '\n';
        return kBuildFailedExit;
    }
    Shell shell;
    SetupEnv env;
    env.line = line;
    env.state = shell.state.get();
    env.events = &shell.host;
    env.err = &err;
    env.entries = windowed_entries(shell, err);

    // Setup runs once the event loop is ready; its failure ends the start. The commands are
    // registered before control returns to the event loop, so no page command can arrive before
    // they exist.
    std::optional<std::string> setup_error;
    post_to_main_loop([&] {
        setup_error = setup_app(env);
        if (setup_error) return quit_event_loop();
        register_start_commands(env.entries, shell.commands, *shell.state);
        hand_overs.open_for(shell.host);
        if (observer.after_setup) observer.after_setup(shell.host);
    });
    run_event_loop();
    shell.async.stop();
    if (setup_error) err << *setup_error << '\n';
    if (instance.guard) instance.guard->release();
    ExitParts parts;
    parts.runtime = shell.runtime;
    parts.diagnostics = shell.state->get<diagnostics::Diagnostics>();
    parts.end_process = end_process_now;
    add_stop_steps(env.entries, *shell.state, parts);
    const int status = setup_error ? kAbnormalExit : shell.smoke_status.value_or(0);
    run_exit_sequence(parts, common::system_clock(), status);
    return status;
}

}  // namespace app

#include "app/setup.h"

#include <cerrno>
#include <ostream>
#include <stdexcept>

#include <sys/stat.h>

#include "user_data/user_data.h"
#include "common/commands.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/runtime.h"
#include "common/settings_file.h"
#include "common/state_registry.h"
#include "diagnostics/diagnostics.h"
#include "hid/backend.h"
#include "tovren_version.h"

namespace app {
namespace {

// A module settings file as found on disk. The file is only ever read here.
struct FileRead {
    enum class Kind { Absent, Unreadable, Present } kind = Kind::Absent;
    std::string bytes;  // Present
    std::string error;  // Unreadable: the system's text
};

FileRead read_module_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return {FileRead::Kind::Unreadable, {}, common::system_error_text(errno)};
    }
    auto read = common::read_update_file(path, user_data::kSettingsReadCap);
    if (!read) return {FileRead::Kind::Unreadable, {}, read.error()};
    return {FileRead::Kind::Present, std::move(read.value()), {}};
}

// The module's value from its file: nothing for an absent file (or a module not built), else the
// parsed value or the text that says why the defaults stay.
template <class T>
struct ModuleRead {
    std::optional<T> value;
    std::optional<std::string> error;
};

template <class T, class Parse>
ModuleRead<T> read_module(const FileRead& file, const Parse& parse, const char* unreadable_prefix,
                          const char* invalid_prefix) {
    ModuleRead<T> out;
    if (file.kind == FileRead::Kind::Absent) return out;
    if (file.kind == FileRead::Kind::Unreadable) {
        out.error = std::string(unreadable_prefix) + file.error;
        return out;
    }
    if (!parse) return out;
    try {
        out.value = parse(file.bytes);
    } catch (const std::exception& e) {
        out.error = std::string(invalid_prefix) + e.what();
    }
    return out;
}

class Steps {
public:
    explicit Steps(std::vector<std::string>* log) : log_(log) {}
    void ran(std::string name) { if (log_) log_->push_back(std::move(name)); }
    void skipped(const std::string& name) { ran(name + " (skipped)"); }
    void not_built(const std::string& name) { ran(name + " (not built)"); }
    // Runs `hook` when it exists; records the step either way.
    template <class Hook, class... Args>
    void call(const std::string& name, const Hook& hook, Args&&... args) {
        if (!hook) return not_built(name);
        hook(std::forward<Args>(args)...);
        ran(name);
    }

private:
    std::vector<std::string>* log_;
};

std::optional<std::string> resolve(const std::function<std::filesystem::path()>& custom,
                                   std::filesystem::path (*fallback)(), std::filesystem::path& out) {
    try {
        out = custom ? custom() : fallback();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    if (out.empty()) return std::string(common::kUserDataDirInvalid);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> setup_app(SetupEnv& env) {
    auto& state = *env.state;
    auto& hooks = env.hooks;
    std::ostream& err = *env.err;
    Steps steps(env.steps);
    const bool test_mode = is_smoke_test(env.line);
    auto runtime = state.get<common::Runtime>();
    if (!runtime) return std::string("Runtime is not registered");

    // 1-2. Settings store.
    std::filesystem::path app_dir;
    if (auto e = resolve(env.roaming_dir, &common::roaming_data_dir, app_dir)) return e;
    steps.ran("app_data_dir");
    auto loaded = user_data::UserData::load(app_dir, *env.clock);
    if (auto* e = std::get_if<std::string>(&loaded)) return *e;
    auto store = std::get<std::shared_ptr<user_data::UserData>>(loaded);
    const std::filesystem::path user_dir = store->directory();
    state.put(store);
    steps.ran("user_data");

    // 3-4. Update state.
    std::filesystem::path local_dir;
    if (auto e = resolve(env.local_dir, &common::local_data_dir, local_dir)) return e;
    steps.ran("local_data_dir");
    steps.call("signed_updates", hooks.signed_updates, local_dir / kSignedUpdatesDir, state);

    // 5. Game audio parameters go into the audio object the entry registered.
    {
        auto read = read_module<game_audio::Params>(read_module_file(user_dir / kAudioSettingsFile),
                                                    hooks.parse_audio_params, "", kAudioInvalidPrefix);
        auto audio = state.get<game_audio::Audio>();
        if (read.value && audio) audio->set_params(*read.value);
        if (read.error) {
            err << *read.error << '\n';
            if (audio) audio->set_status_message(*read.error);
        }
        steps.ran(hooks.parse_audio_params ? "game_audio_settings" : "game_audio_settings (not built)");
    }

    // 6. Controller hotkey.
    {
        auto file = read_module_file(user_dir / kHotkeySettingsFile);
        auto read = read_module<controller_hotkey::Config>(file, hooks.parse_hotkey_config, kHotkeyUnreadablePrefix,
                                                           kHotkeyInvalidPrefix);
        std::optional<std::string> status = read.error;
        if (file.kind == FileRead::Kind::Absent) status = kHotkeyDefaultStatus;
        steps.call("controller_hotkey", hooks.register_hotkey,
                   read.value.value_or(controller_hotkey::default_hotkey_config()), status, state);
    }

    // 7-8. Display switch; its threads only outside test mode.
    std::shared_ptr<display_switch::DisplaySwitch> display;
    {
        auto read = read_module<display_switch::Config>(read_module_file(user_dir / kDisplaySettingsFile),
                                                        hooks.parse_display_config, kDisplayUnreadablePrefix,
                                                        kDisplayInvalidPrefix);
        if (hooks.build_display_switch) {
            display = hooks.build_display_switch(read.value.value_or(display_switch::Config{}), read.error, !test_mode,
                                                 env.events);
            if (display) state.put(display);
        }
        steps.ran(hooks.build_display_switch ? "display_switch" : "display_switch (not built)");
    }

    // 9.
    if (test_mode)
        steps.skipped("controller_threads");
    else
        steps.call("controller_threads", hooks.start_controller_threads, *runtime, state);

    // 10. Diagnostics log.
    std::filesystem::path local_again;
    if (auto e = resolve(env.local_dir, &common::local_data_dir, local_again)) return e;
    auto diag = diagnostics::start_diagnostics(local_again / kLogsDir);
    diagnostics::log_event(diagnostics::Level::Info, "app.start", {{"version", tovren::kConsoleVersion}});
    state.put(diag);
    steps.ran("diagnostics");

    // 11-12. Game presets.
    {
        auto file = read_module_file(user_dir / kGamesSettingsFile);
        std::function<std::monostate(std::string_view)> check;
        if (hooks.check_games_config)
            check = [&](std::string_view bytes) { return hooks.check_games_config(bytes), std::monostate{}; };
        auto read = read_module<std::monostate>(file, check, "", kGamesInvalidPrefix);
        std::optional<std::string> valid;
        if (file.kind == FileRead::Kind::Present && !read.error) valid = file.bytes;
        steps.call("game_presets", hooks.register_games, valid, read.error, state);
    }
    if (test_mode)
        steps.skipped("game_preset_watcher");
    else
        steps.call("game_preset_watcher", hooks.start_game_watcher, *runtime, state);

    // 13.
    if (test_mode) {
        steps.skipped("notification_identity");
    } else if (!hooks.register_notification_identity) {
        steps.not_built("notification_identity");
    } else {
        if (auto e = hooks.register_notification_identity()) err << kNotificationFailedPrefix << *e << '\n';
        steps.ran("notification_identity");
    }

    // 14.
    steps.call("web_sync", hooks.register_web_sync, state);

    // 15. Battery channel, battery-notice thread, receiver status thread.
    auto channel = hid::BatteryChannel::make();
    if (test_mode)
        steps.skipped("battery_thread");
    else
        steps.call("battery_thread", hooks.start_battery_thread, *runtime, std::move(channel.receiver), state);
    if (auto backend = state.get<hid::SharedBackend>()) {
        hid::StatusThreadDeps deps;
        deps.backend = backend;
        deps.clock = env.clock;
        deps.events = env.events;
        deps.display = display;
        deps.display_config = hooks.display_config;
        deps.display_status = hooks.display_status;
        deps.battery = std::move(channel.sender);
        hid::start_status_thread(*runtime, std::move(deps));
        steps.ran("receiver_status_thread");
    } else {
        steps.not_built("receiver_status_thread");
    }

    // 16. The marker records that the log-on preference was set up once; the entry itself is untouched.
    if (test_mode) {
        steps.skipped("autostart_marker");
    } else {
        auto marker = user_dir / kAutostartMarker;
        struct stat st {};
        if (::lstat(marker.c_str(), &st) != 0) {
            if (errno != ENOENT) return common::system_error_text(errno);
            std::error_code ec;
            std::filesystem::create_directories(user_dir, ec);
            if (ec) return ec.message();
            if (auto s = common::write_user_file(marker, kAutostartMarkerContent); !s) return s.error();
        }
        steps.ran("autostart_marker");
    }

    // 17-18.
    if (!hooks.build_tray) {
        steps.not_built("tray");
    } else {
        if (auto e = hooks.build_tray()) return e;
        steps.ran("tray");
    }
    if (has_background_flag(env.line)) {
        steps.skipped("main_window");
    } else if (!hooks.open_main_window) {
        steps.not_built("main_window");
    } else {
        if (auto e = hooks.open_main_window()) return e;
        steps.ran("main_window");
    }
    // 19. In test mode the unused receiving end goes here, closing the channel for nobody.
    return std::nullopt;
}

}  // namespace app

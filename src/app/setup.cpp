#include "app/setup.h"

#include <cerrno>
#include <ostream>
#include <stdexcept>

#include <sys/stat.h>

#include "common/commands.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/runtime.h"
#include "common/settings_file.h"
#include "common/state_registry.h"
#include "diagnostics/diagnostics.h"
#include "hid/backend.h"
#include "serial/service.h"
#include "tovren_version.h"
#include "user_data/user_data.h"

namespace app {
namespace {

// A module settings file as found on disk. The file is only ever read here.
common::SettingsRead read_settings_file(const std::filesystem::path& path) {
    using Kind = common::SettingsRead::Kind;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return {Kind::Unreadable, {}, common::system_error_text(errno)};
    }
    auto read = common::read_update_file(path, user_data::kSettingsReadCap);
    if (!read) return {Kind::Unreadable, {}, read.error()};
    return {Kind::Present, std::move(read.value()), {}};
}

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

// How a step ended; a failure ends the start with its text.
struct Outcome {
    enum class Kind { Ran, Skipped, NotBuilt, Failed } kind = Kind::Ran;
    std::string text;
};
const Outcome kRan{};
const Outcome kSkipped{Outcome::Kind::Skipped, {}};
const Outcome kNotBuilt{Outcome::Kind::NotBuilt, {}};
Outcome failed(std::string text) { return {Outcome::Kind::Failed, std::move(text)}; }

// What the steps share while the start runs.
struct Start {
    SetupEnv& env;
    common::StartContext ctx;
    hid::BatteryChannel battery = hid::BatteryChannel::make();
};

// What a step does with the text of a failed build.
enum class OnFailure { EndStart, Report };

// Builds an entry's state from its settings file; a subsystem not built logs "(not built)".
Outcome build_entry(Start& s, const common::StartEntry& entry, OnFailure on_failure = OnFailure::EndStart,
                    const char* report_prefix = "") {
    common::SettingsRead file;
    if (entry.settings.name) file = read_settings_file(s.ctx.user_dir / entry.settings.name);
    if (!entry.built) {
        if (entry.build) entry.build(s.ctx, file);
        return kNotBuilt;
    }
    if (!entry.build) return kRan;  // built, with nothing of its own in the managed state
    if (auto e = entry.build(s.ctx, file)) {
        if (on_failure == OnFailure::EndStart) return failed(std::move(*e));
        s.ctx.err << report_prefix << *e << '\n';
    }
    return kRan;
}

// An entry's threads; none in test mode.
Outcome start_threads(Start& s, const common::StartEntry& entry) {
    if (s.ctx.test_mode) return kSkipped;
    if (!entry.threads) return kNotBuilt;
    entry.threads(s.ctx);
    return kRan;
}

Outcome settings_folder(Start& s) {
    std::filesystem::path dir;
    if (auto e = resolve(s.env.roaming_dir, &common::roaming_data_dir, dir)) return failed(*e);
    s.ctx.user_dir = dir;  // until the store names its own folder
    return kRan;
}

Outcome user_data_store(Start& s) {
    auto loaded = user_data::UserData::load(s.ctx.user_dir, *s.env.clock);
    if (!loaded) return failed(loaded.error());
    auto store = loaded.value();
    s.ctx.user_dir = store->directory();
    s.ctx.state.put(store);
    return kRan;
}

Outcome local_folder(Start& s) {
    if (auto e = resolve(s.env.local_dir, &common::local_data_dir, s.ctx.local_dir)) return failed(*e);
    return kRan;
}

Outcome signed_updates_state(Start& s) { return build_entry(s, s.env.entries.signed_updates); }
Outcome game_audio_settings(Start& s) { return build_entry(s, s.env.entries.game_audio); }
Outcome controller_hotkey_state(Start& s) { return build_entry(s, s.env.entries.controller_hotkey); }
Outcome display_switch_state(Start& s) { return build_entry(s, s.env.entries.display_switch); }
Outcome controller_threads(Start& s) { return start_threads(s, s.env.entries.controller_hotkey); }

// The log goes into the per-machine folder, named afresh for it.
Outcome diagnostics_log(Start& s) {
    std::filesystem::path local;
    if (auto e = resolve(s.env.local_dir, &common::local_data_dir, local)) return failed(*e);
    auto diag = diagnostics::start_diagnostics(local / kLogsDir);
    diagnostics::log_event(diagnostics::Level::Info, "app.start", {{"version", tovren::kConsoleVersion}});
    s.ctx.state.put(diag);
    return kRan;
}

Outcome game_presets_state(Start& s) { return build_entry(s, s.env.entries.game_presets); }
Outcome game_preset_watcher(Start& s) { return start_threads(s, s.env.entries.game_presets); }

Outcome notification_identity(Start& s) {
    if (s.ctx.test_mode) return kSkipped;
    return build_entry(s, s.env.entries.notifications, OnFailure::Report, kNotificationFailedPrefix);
}

Outcome web_sync_state(Start& s) { return build_entry(s, s.env.entries.web_sync); }

// In test mode the unused receiving end stays with the start, closing the channel for nobody.
Outcome battery_thread(Start& s) {
    if (s.ctx.test_mode) return kSkipped;
    const auto& thread = s.env.entries.battery.thread;
    if (!thread) return kNotBuilt;
    thread(s.ctx.runtime, std::move(s.battery.receiver), s.ctx.state);
    return kRan;
}

// Battery levels and the display switch's receiver events come from here.
Outcome receiver_status_thread(Start& s) {
    auto backend = s.ctx.state.get<hid::SharedBackend>();
    if (!backend) return kNotBuilt;
    hid::StatusThreadDeps deps;
    deps.backend = backend;
    deps.clock = s.env.clock;
    deps.events = s.env.events;
    deps.display = s.ctx.state.get<display_switch::DisplaySwitch>();
    deps.battery = std::move(s.battery.sender);
    deps.serial = s.ctx.state.get<serial::Serial>();
    deps.watch = s.ctx.state.get<hid::StatusWatch>();
    hid::start_status_thread(s.ctx.runtime, std::move(deps));
    return kRan;
}

// The marker records that the log-on preference was set up once; the entry itself is untouched.
Outcome autostart_marker(Start& s) {
    if (s.ctx.test_mode) return kSkipped;
    const auto& dir = s.ctx.user_dir;
    auto marker = dir / kAutostartMarker;
    struct stat st {};
    if (::lstat(marker.c_str(), &st) != 0) {
        if (errno != ENOENT) return failed(common::system_error_text(errno));
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return failed(ec.message());
        if (auto w = common::write_user_file(marker, kAutostartMarkerContent); !w) return failed(w.error());
    }
    return kRan;
}

Outcome tray(Start& s) { return build_entry(s, s.env.entries.tray); }

Outcome main_window(Start& s) {
    if (has_background_flag(s.env.line)) return kSkipped;
    return build_entry(s, s.env.entries.main_window);
}

// The start, in order. Every step keeps its slot, built or not.
struct Slot {
    const char* name;
    Outcome (*run)(Start&);
};
constexpr Slot kStartOrder[] = {
    {"app_data_dir", settings_folder},
    {"user_data", user_data_store},
    {"local_data_dir", local_folder},
    {"signed_updates", signed_updates_state},
    {"game_audio_settings", game_audio_settings},
    {"controller_hotkey", controller_hotkey_state},
    {"display_switch", display_switch_state},
    {"controller_threads", controller_threads},
    {"diagnostics", diagnostics_log},
    {"game_presets", game_presets_state},
    {"game_preset_watcher", game_preset_watcher},
    {"notification_identity", notification_identity},
    {"web_sync", web_sync_state},
    {"battery_thread", battery_thread},
    {"receiver_status_thread", receiver_status_thread},
    {"autostart_marker", autostart_marker},
    {"tray", tray},
    {"main_window", main_window},
};

// The entries whose commands are registered, in order, once the start has built the state.
std::vector<const common::StartEntry*> command_order(const StartEntries& e) {
    return {&e.shell,          &e.receiver,     &e.user_data,         &e.web_sync,       &e.setup_guide,
            &e.tray,           &e.main_window,  &e.notifications,     &e.diagnostics,    &e.game_presets,
            &e.serial,         &e.signed_updates, &e.game_audio,     &e.controller_hotkey, &e.display_switch};
}

}  // namespace

std::optional<std::string> setup_app(SetupEnv& env) {
    auto runtime = env.state->get<common::Runtime>();
    if (!runtime) return std::string("Runtime is not registered");
    Start start{env, common::StartContext{*env.state, *runtime, env.events, *env.clock, *env.err,
                                          is_smoke_test(env.line), {}, {}}};
    for (const Slot& slot : kStartOrder) {
        Outcome outcome = slot.run(start);
        if (outcome.kind == Outcome::Kind::Failed) return std::move(outcome.text);
        if (!env.steps) continue;
        std::string name = slot.name;
        if (outcome.kind == Outcome::Kind::Skipped) name += " (skipped)";
        if (outcome.kind == Outcome::Kind::NotBuilt) name += " (not built)";
        env.steps->push_back(std::move(name));
    }
    return std::nullopt;
}

void register_start_commands(StartEntries& entries, common::CommandTable& table, common::StateRegistry& state) {
    for (const common::StartEntry* entry : command_order(entries))
        if (entry->commands) entry->commands(table, state);
}

void add_stop_steps(const StartEntries& entries, common::StateRegistry& state, ExitParts& parts) {
    parts.stop_audio_capture = entries.game_audio.stop_capture;
    if (const auto& stop = entries.display_switch.stop) parts.stop_display_switch = [stop, &state] { stop(state); };
}

}  // namespace app

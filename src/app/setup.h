#pragma once
// The one-time start-up of the windowed run. Each subsystem brings one entry (common::StartEntry,
// made in its own folder); the shell's order list in setup.cpp decides when each part of an entry
// runs, which failures end the start, and the exit sequence. Subsystems that are not part of this
// build keep their entry empty and their slot logs "(not built)".
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/lifecycle.h"
#include "common/clock.h"
#include "common/startup.h"
#include "controller_hotkey/start_entry.h"
#include "display_switch/start_entry.h"
#include "game_audio/start_entry.h"
#include "game_presets/start_entry.h"
#include "hid/status_thread.h"
#include "signed_updates/start_entry.h"

namespace common {
class CommandTable;
class EventSink;
class StateRegistry;
}  // namespace common

namespace app {

inline constexpr char kAutostartMarker[] = "autostart-initialized";
inline constexpr char kAutostartMarkerContent[] = "1";
inline constexpr char kLogsDir[] = "logs";
inline constexpr char kNotificationFailedPrefix[] = "通知注册失败：";

// A failed setup ends the start abnormally (app::kAbnormalExit) after its text on standard error.

// The battery notices take the receiving end of the battery channel the start opens.
struct BatteryEntry {
    std::function<void(common::Runtime&, hid::BatteryReceiver, common::StateRegistry&)> thread;
};

// Every subsystem's entry, one field each. The fields say who contributes; the order the parts run
// in is the shell's own (setup.cpp).
struct StartEntries {
    common::StartEntry shell;     // close, quit and smoke-test commands, platform commands
    common::StartEntry receiver;  // hid_* commands
    common::StartEntry user_data;
    common::StartEntry signed_updates = signed_updates::start_entry();
    game_audio::StartEntry game_audio = game_audio::start_entry();
    common::StartEntry controller_hotkey = controller_hotkey::start_entry();
    common::StartEntry display_switch = display_switch::start_entry();
    common::StartEntry diagnostics;  // the log is the start's own step; this holds its commands
    common::StartEntry game_presets = game_presets::start_entry({}, {}, {}, {});
    common::StartEntry serial;  // serial_* commands
    common::StartEntry notifications;  // build: the notification identity (its failure is reported)
    common::StartEntry web_sync;
    BatteryEntry battery;
    common::StartEntry setup_guide;  // setup_* commands
    common::StartEntry tray;         // build: tray and start at log-on (its failure ends the start)
    common::StartEntry main_window;  // build: opens the window (its failure ends the start)
};

struct SetupEnv {
    CommandLine line;
    common::StateRegistry* state = nullptr;  // holds Runtime (and the backend, audio) from the entry
    common::EventSink* events = nullptr;     // page events; may be null
    common::Clock* clock = &common::system_clock();
    std::ostream* err = nullptr;  // standard error
    std::function<std::filesystem::path()> roaming_dir;  // default: common::roaming_data_dir
    std::function<std::filesystem::path()> local_dir;    // default: common::local_data_dir
    StartEntries entries;
    // Names of the steps as they ran, "(skipped)" or "(not built)" appended where they did nothing.
    std::vector<std::string>* steps = nullptr;
};

// Nothing on success, else the failing step's text.
std::optional<std::string> setup_app(SetupEnv& env);

// Every entry's commands, once setup has built the state they use.
void register_start_commands(StartEntries& entries, common::CommandTable& table, common::StateRegistry& state);

// The stop steps of the entries in the exit sequence's slots.
void add_stop_steps(const StartEntries& entries, common::StateRegistry& state, ExitParts& parts);

}  // namespace app

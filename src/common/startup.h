#pragma once
// One subsystem's part in the windowed start: its settings file and texts, what it builds into
// the managed state, its threads, its commands and its stop step. Each subsystem makes its entry
// in its own folder; the shell's order list decides when each part runs.
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace common {

class Clock;
class CommandTable;
class EventSink;
class Runtime;
class StateRegistry;

// What the parts of an entry may use while the start runs.
struct StartContext {
    StateRegistry& state;
    Runtime& runtime;
    EventSink* events = nullptr;  // may be null
    Clock& clock;
    std::ostream& err;            // standard error
    bool test_mode = false;       // the smoke test: no desktop work, no worker threads
    std::filesystem::path user_dir;   // the user-data folder, where the settings files are
    std::filesystem::path local_dir;  // the per-machine data folder
};

// A subsystem's settings file in the user-data folder and the texts that say why its defaults stay.
struct SettingsFile {
    const char* name = nullptr;  // none: the subsystem has no settings file
    const char* unreadable_prefix = "";
    const char* invalid_prefix = "";
};

// The settings file as the start found it. The file is only ever read, never changed.
struct SettingsRead {
    enum class Kind { Absent, Unreadable, Present } kind = Kind::Absent;
    std::string bytes;         // Present
    std::string system_error;  // Unreadable: the system's text
};

// The subsystem's value from its file: nothing for an absent file (or without a parser), else the
// parsed value or the text that says why the defaults stay. `parse` throws with the refusal text.
template <class T>
struct SettingsValue {
    std::optional<T> value;
    std::optional<std::string> error;
};

template <class T, class Parse>
SettingsValue<T> parse_settings(const SettingsRead& file, const SettingsFile& texts, const Parse& parse) {
    SettingsValue<T> out;
    if (file.kind == SettingsRead::Kind::Absent) return out;
    if (file.kind == SettingsRead::Kind::Unreadable) {
        out.error = std::string(texts.unreadable_prefix) + file.system_error;
        return out;
    }
    if (!parse) return out;
    try {
        out.value = parse(file.bytes);
    } catch (const std::exception& e) {
        out.error = std::string(texts.invalid_prefix) + e.what();
    }
    return out;
}

struct StartEntry {
    SettingsFile settings;
    // False for a subsystem not in this build: its slot logs "(not built)". `build` may still run
    // then, for what the shell does with the settings file of a subsystem not built.
    bool built = false;
    // Builds the managed state (from the settings file when there is one); a text is a failure,
    // which the slot either reports or ends the start with.
    std::function<std::optional<std::string>(StartContext&, const SettingsRead&)> build;
    // Starts the subsystem's threads; never in test mode.
    std::function<void(StartContext&)> threads;
    // Registers the subsystem's commands, once the start has built the state they use.
    std::function<void(CommandTable&, StateRegistry&)> commands;
    // Stops what the subsystem runs outside the tracked threads, in the exit sequence.
    std::function<void(StateRegistry&)> stop;
};

}  // namespace common

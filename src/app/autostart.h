#pragma once
// Start at log-on: one entry in the user's start-up programs that runs this program with
// "--background", the operations on it, and the commands autostart_set and autostart_status.
// Where the entry lives is the store's business (linux/xdg_autostart.h).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/commands.h"
#include "common/expected.h"

namespace app {

class Tray;

inline constexpr char kAutostartEntryName[] = "Tovren-Console";
inline constexpr std::string_view kAutostartChangedEvent = "native-autostart-changed";

struct AutostartEntry {
    std::string name;               // kAutostartEntryName
    std::string program;            // full path of the running executable
    std::vector<std::string> args;  // "--background"
};

// The entry for the program at `program`.
AutostartEntry autostart_entry(const std::string& program);

// A state read back, or one error text.
using AutostartResult = common::Expected<bool>;

class AutostartStore {
public:
    virtual ~AutostartStore() = default;
    // Writes the entry switched on; the error text otherwise.
    virtual std::optional<std::string> enable(const AutostartEntry& entry) = 0;
    // Removes the entry; a missing one is success.
    virtual std::optional<std::string> disable(const AutostartEntry& entry) = 0;
    // Whether the entry is there and not switched off by the user.
    virtual AutostartResult status(const AutostartEntry& entry) = 0;
};

// The operations of the tray, the commands and the setup guide. Safe to call from any thread.
class Autostart {
public:
    Autostart(std::shared_ptr<AutostartStore> store, AutostartEntry entry, common::EventSink* events);

    // Whether the entry is active (`autostart_enabled`).
    AutostartResult enabled();
    // Switches the entry and reports the state read back: the check mark of the tray and the
    // pages follow that state, even when the switch itself failed (then its error is returned).
    AutostartResult set(bool enabled);

    // The tray whose start entry follows every change; may be set once the tray is built.
    void set_tray(Tray* tray);

private:
    std::shared_ptr<AutostartStore> store_;
    const AutostartEntry entry_;
    common::EventSink* events_;
    std::mutex mutex_;  // one change at a time, so the mark and the event follow the last one
    Tray* tray_ = nullptr;
};

// Registers autostart_set (`enabled`) and autostart_status, both sync commands.
void register_autostart_commands(common::CommandTable& table, std::shared_ptr<Autostart> autostart);

}  // namespace app

/*
 * Switches the log-on start entry through the store and passes the state the store then reports to
 * the tray and the pages. Both commands share ownership of one Autostart object and turn its
 * result into a reply, so a page's change takes the same lock as a direct call.
 */
#include "app/autostart.h"

#include "app/command_line.h"
#include "app/tray.h"

namespace app {

AutostartEntry autostart_entry(const std::string& program) {
    return AutostartEntry{kAutostartEntryName, program, {std::string(kBackgroundFlag)}};
}

Autostart::Autostart(std::shared_ptr<AutostartStore> store, AutostartEntry entry, common::EventSink* events)
    : store_(std::move(store)), entry_(std::move(entry)), events_(events) {}

AutostartResult Autostart::enabled() { return store_->status(entry_); }

AutostartResult Autostart::set(bool enabled) {
    std::lock_guard lock(mutex_);
    const auto changed = enabled ? store_->enable(entry_) : store_->disable(entry_);
    // Read back even after a failed switch. If this read fails too, its error is the one returned,
    // and neither the tray nor the pages are told anything.
    auto status = store_->status(entry_);
    if (!status) return status;
    const bool on = status.value();
    if (tray_) tray_->set_startup_checked(on);
    if (events_) events_->emit(kAutostartChangedEvent, on);
    // `changed` holds an error text, so a value here means the switch failed.
    if (changed) return common::Unexpected(*changed);
    return on;
}

void Autostart::set_tray(Tray* tray) {
    std::lock_guard lock(mutex_);
    tray_ = tray;
}

namespace {

common::Reply reply_of(const AutostartResult& result) {
    if (result) return common::Reply::of(result.value());
    return common::Reply::fail(result.error());
}

}  // namespace

void register_autostart_commands(common::CommandTable& table, std::shared_ptr<Autostart> autostart) {
    table.add("autostart_set", common::CommandKind::Sync, [autostart](const common::Json& args, const common::CallContext&) {
        const bool enabled = common::Args("autostart_set", args).boolean("enabled");
        return reply_of(autostart->set(enabled));
    });
    table.add("autostart_status", common::CommandKind::Sync,
              [autostart](const common::Json&, const common::CallContext&) { return reply_of(autostart->enabled()); });
}

}  // namespace app

#pragma once
// The tray on Linux: a StatusNotifierItem on the session bus with its menu served through
// dbusmenu. It registers with the desktop's StatusNotifierWatcher whenever one appears, so a tray
// host started later still shows it. Built and used on the event-loop thread.
#include <memory>
#include <optional>
#include <string>

#include "app/tray.h"
#include "common/expected.h"

namespace app {

inline constexpr char kSniObjectPath[] = "/StatusNotifierItem";
inline constexpr char kSniMenuPath[] = "/MenuBar";
inline constexpr char kSniWatcherName[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kSniWatcherPath[] = "/StatusNotifierWatcher";

class SniTray final : public Tray {
public:
    // Builds the item and its menu on the session bus (the one dbusmenu serves on). The error
    // text when there is no session bus or the item cannot be exported.
    static common::Expected<std::unique_ptr<SniTray>> build(bool startup_checked, TrayActions actions);
    ~SniTray() override;

    // Posted to the event-loop thread when called elsewhere.
    void set_startup_checked(bool checked) override;

    // The bus name the item registers under ("org.kde.StatusNotifierItem-PID-N").
    const std::string& bus_name() const;

    struct Impl;

private:
    explicit SniTray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// Whether a session bus can be reached (without one the program runs with no tray icon).
bool session_bus_available();

}  // namespace app

#pragma once
// The log-on entry as an XDG autostart file, $XDG_CONFIG_HOME/autostart/Tovren-Console.desktop.
// The desktop's start-up settings switch such a file off with "Hidden=true" or
// "X-GNOME-Autostart-enabled=false"; either counts as switched off, and enabling rewrites the
// file without them. Nothing is written to the system-wide autostart folders.
#include <filesystem>
#include <string>

#include "app/autostart.h"
#include "common/files.h"

namespace app {

// The Exec value (before key-file escaping): the program path in double quotes, then the arguments,
// each quoted when the desktop-entry rules need it.
std::string desktop_exec_command(const AutostartEntry& entry);
// The whole desktop file for the entry.
std::string autostart_desktop_file(const AutostartEntry& entry);
// Whether a desktop file's main group switches it off.
bool desktop_file_switched_off(std::string_view content);

class XdgAutostartStore final : public AutostartStore {
public:
    // `config_home` is $XDG_CONFIG_HOME (default ~/.config).
    explicit XdgAutostartStore(std::filesystem::path config_home);

    std::filesystem::path file_for(const AutostartEntry& entry) const;

    std::optional<std::string> enable(const AutostartEntry& entry) override;
    std::optional<std::string> disable(const AutostartEntry& entry) override;
    AutostartResult status(const AutostartEntry& entry) override;

private:
    std::filesystem::path dir_;
};

// The user's configuration folder that holds "autostart".
std::filesystem::path xdg_config_home();
// The running executable's full path, from /proc/self/exe.
common::Expected<std::string> running_executable();

}  // namespace app

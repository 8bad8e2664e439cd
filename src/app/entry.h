#pragma once
// The program's front door: picks at most one one-shot mode from the command line and runs it,
// or runs the windowed console. Returns the exit status.
#include <iosfwd>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/services.h"
#include "common/runtime.h"

namespace app {

// Exit status of a mode that stops for a missing value or an unwritable report.
inline constexpr int kAbnormalExit = common::kAbnormalExitStatus;

enum class Mode {
    InspectUpdate,
    RecoverUpdate,
    ApplyUpdate,
    ProbeSignedPackage,
    ProbeGamescope,
    ProbeControllerInput,
    ProbeDiagnostics,
    ProbeNotification,
    ProbeBatteryNotification,
    ProbeGameAudio,
    ProbeWebSync,
    ProbeNative,
    Windowed,
};

inline constexpr std::string_view kInspectPrefix = "--inspect-signed-update=";
inline constexpr std::string_view kRecoverPrefix = "--recover-signed-update=";
inline constexpr std::string_view kApplyPrefix = "--apply-signed-update=";
inline constexpr std::string_view kProbeSignedPackagePrefix = "--probe-signed-package=";
inline constexpr std::string_view kProbeGamescopeFlag = "--probe-gamescope";
inline constexpr std::string_view kProbeControllerInputFlag = "--probe-controller-input";
inline constexpr std::string_view kProbeDiagnosticsFlag = "--probe-diagnostics";
inline constexpr std::string_view kProbeNotificationFlag = "--probe-notification";
inline constexpr std::string_view kProbeBatteryNotificationFlag = "--probe-battery-notification";
inline constexpr std::string_view kProbeGameAudioFlag = "--probe-game-audio";
inline constexpr std::string_view kProbeWebSyncFlag = "--probe-web-sync";
inline constexpr std::string_view kProbeNativeFlag = "--probe-native";

struct ModeChoice {
    Mode mode = Mode::Windowed;
    std::string value;  // the prefix value of modes 1 to 4
};

// The first mode in the fixed order whose flag is present, wherever it stands.
ModeChoice select_mode(const CommandLine& line);

// Runs the chosen mode. `out` and `err` stand for standard output and standard error.
int program_entry(const CommandLine& line, const Services& services, std::ostream& out, std::ostream& err);

}  // namespace app

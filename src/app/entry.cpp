/*
 * Turns the command line into one mode, runs it and returns its exit status. program_entry stores
 * the command line, lets select_mode choose and passes the choice to run_mode, which calls the
 * update functions, a probe from Services or the windowed program. A mode that stops for a missing
 * value throws ModeStop, which ends as a line on err and kAbnormalExit.
 */
#include "app/entry.h"

#include <ostream>

#include "app/service_probes.h"
#include "app/update_modes.h"
#include "app/windowed.h"

namespace app {

ModeChoice select_mode(const CommandLine& line) {
    struct Prefixed {
        std::string_view prefix;
        Mode mode;
    };
    // Table order decides, not the position on the command line, and these prefixes come before
    // the flags below: "--probe-native --apply-signed-update=x" gives ApplyUpdate with the value
    // x.
    for (Prefixed row : {Prefixed{kInspectPrefix, Mode::InspectUpdate}, Prefixed{kRecoverPrefix, Mode::RecoverUpdate},
                         Prefixed{kApplyPrefix, Mode::ApplyUpdate},
                         Prefixed{kProbeSignedPackagePrefix, Mode::ProbeSignedPackage}}) {
        if (auto v = line.value(row.prefix)) return {row.mode, *v};
    }
    if (line.has_flag(kProbeGamescopeFlag)) return {Mode::ProbeGamescope, {}};
    if (line.has_flag(kProbeControllerInputFlag)) return {Mode::ProbeControllerInput, {}};
    if (line.has_flag(kProbeDiagnosticsFlag)) return {Mode::ProbeDiagnostics, {}};
    if (line.has_flag(kProbeNotificationFlag) || line.has_flag(kProbeBatteryNotificationFlag)) {
        // When both flags are given the battery variant wins.
        return {line.has_flag(kProbeBatteryNotificationFlag) ? Mode::ProbeBatteryNotification : Mode::ProbeNotification,
                {}};
    }
    if (line.has_flag(kProbeGameAudioFlag)) return {Mode::ProbeGameAudio, {}};
    if (line.has_flag(kProbeWebSyncFlag)) return {Mode::ProbeWebSync, {}};
    if (line.has_flag(kProbeNativeFlag)) return {Mode::ProbeNative, {}};
    return {Mode::Windowed, {}};
}

namespace {

// Throws ModeStop with the given text when the command line names no output path. Callers use it
// before testing for the probe, so a missing path is reported ahead of a missing probe.
std::filesystem::path required_probe_output(const CommandLine& line, const char* message) {
    auto path = probe_output_path(line);
    if (!path) throw ModeStop{message};
    return *path;
}

int not_built(std::ostream& err, std::string_view probe, std::string_view missing) {
    err << probe << " cannot run: " << missing << '\n';
    return kAbnormalExit;
}

constexpr const char* kMissingProbe = "the probe module is not built into this program yet";

int run_mode(const ModeChoice& choice, const CommandLine& line, const Services& services, std::ostream& out,
             std::ostream& err) {
    const ProbeModes& probes = services.probes;
    switch (choice.mode) {
        case Mode::InspectUpdate:
            return run_inspect_update(choice.value, services, out, err);
        case Mode::RecoverUpdate:
            return run_recover_update(choice.value, services, err);
        case Mode::ApplyUpdate:
            // The job hash is passed on as looked up, so run_apply_update has to deal with its
            // absence.
            return run_apply_update(choice.value, line.value(kSignedJobShaPrefix), services);
        case Mode::ProbeSignedPackage: {
            auto output = required_probe_output(line, "Specify --probe-output");
            // The factory is tested before it is called, but its result is dereferenced directly:
            // a factory that is set must return a usable probe.
            if (!services.signed_package_probe) return not_built(err, "Signed package probe", kMissingSignedPackageProbe);
            return run_signed_package_probe(choice.value, output, *services.signed_package_probe());
        }
        case Mode::ProbeGamescope: {
            auto output = required_probe_output(line, "Specify --probe-output");
            if (!services.input_probe) return not_built(err, "Gamescope probe", kMissingControllerInput);
            return run_gamescope_probe(output, *services.input_probe());
        }
        case Mode::ProbeControllerInput: {
            auto output = required_probe_output(line, "Specify --probe-output");
            if (!services.input_probe) return not_built(err, "Controller input probe", kMissingControllerInput);
            return run_controller_input_probe(output, *services.input_probe(), common::system_clock());
        }
        case Mode::ProbeDiagnostics: {
            auto output = required_probe_output(line, "Specify --probe-output with an absolute path");
            if (!probes.diagnostics) return not_built(err, "Diagnostics probe", kMissingProbe);
            return probes.diagnostics(line, output);
        }
        case Mode::ProbeNotification:
        case Mode::ProbeBatteryNotification:
            if (!probes.notification) return not_built(err, "Notification probe", kMissingProbe);
            // Both notification modes share one probe; the second argument is true for the battery
            // variant.
            return probes.notification(line, choice.mode == Mode::ProbeBatteryNotification);
        case Mode::ProbeGameAudio:
            if (!probes.game_audio) return not_built(err, "Game audio probe", kMissingProbe);
            return probes.game_audio(line);
        case Mode::ProbeWebSync: {
            std::string cache = command_line_value(line, kSyncCachePrefix);
            std::string output = command_line_value(line, kSyncOutputPrefix);
            if (!probes.web_sync) return not_built(err, "Web sync probe", kMissingProbe);
            return probes.web_sync(line, cache, output);
        }
        case Mode::ProbeNative:
            if (!probes.native) return not_built(err, "Native probe", kMissingProbe);
            return probes.native(line);
        case Mode::Windowed:
            return run_windowed(line, services, err);
    }
    // Every case above returns, so this is reached only by a mode value outside the enumerators.
    // Having no default label lets compilers warn when a new Mode is not handled.
    return kAbnormalExit;
}

}  // namespace

int program_entry(const CommandLine& line, const Services& services, std::ostream& out, std::ostream& err) {
    // Comes first, so the stored command line is in place before any mode's code starts.
    set_process_command_line(line);
    const ModeChoice choice = select_mode(line);
    try {
        return run_mode(choice, line, services, out, err);
    } catch (const ModeStop& stop) {
        err << stop.message << '\n';
        return kAbnormalExit;
    }
}

}  // namespace app

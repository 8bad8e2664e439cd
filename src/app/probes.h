#pragma once
// The shell's own probe modes: the read-only diagnostics probe, the web sync probe and the
// receiver connection probe. Each writes one pretty-printed JSON report and returns the exit status.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services.h"
#include "common/clock.h"
#include "game_audio/audio_system.h"
#include "hid/device_api.h"

namespace app {

inline constexpr char kDiagnosticsProbeLogDir[] = "diagnostics-probe";
inline constexpr char kDiagnosticsOutputInvalid[] = "诊断输出目录无效";
inline constexpr char kDiagnosticsExportExtension[] = "log";
inline constexpr std::size_t kDiagnosticsExportNameLimit = 120;
inline constexpr std::uint8_t kDiagnosticsExtraReport = 11;
inline constexpr char kDiagnosticsReadReason[] = "read_only_probe";

inline constexpr char kNativeProbeDefaultOutput[] = "native-probe.json";
inline constexpr common::Millis kNativeProbePause{4000};

inline constexpr char kGameAudioProbeDefaultOutput[] = "game-audio-probe.json";
inline constexpr common::Millis kGameAudioProbeRun{3000};

inline constexpr char kWebSyncOutputRefused[] = "Web sync probe output refused: ";
inline constexpr int kWebSyncOutputRefusedExit = 2;

// The diagnostics probe's report for `output` (its export is written beside it). Reads the
// receiver, never writes to it, and keeps its log apart from the user's.
nlohmann::ordered_json diagnostics_probe_report(const std::filesystem::path& output, hid::DeviceApi& api,
                                                common::Clock& clock);
int run_diagnostics_probe(const std::filesystem::path& output, hid::DeviceApi& api, common::Clock& clock);

// Connects, waits 4 s on `clock`, connects again (noticing a lost receiver) and reads report 1.
nlohmann::ordered_json native_probe_report(hid::DeviceApi& api, common::Clock& clock);
int run_native_probe(const std::filesystem::path& output, hid::DeviceApi& api, common::Clock& clock);

// Capture-only sessions on the default playback device, with the capture thread's retries, until
// the timer (`run`) stops them; never touches the receiver. Keys in byte order at every level.
nlohmann::json game_audio_probe_report(game_audio::AudioSystem& audio, common::Millis run = kGameAudioProbeRun);
int run_game_audio_probe(const std::filesystem::path& output, game_audio::AudioSystem& audio);

// A relative output is taken from the current directory; a refused write ends with status 2.
int run_web_sync_probe(const std::string& cache_dir, const std::string& output, bool offline, std::ostream& err);

// The notification probe belongs to the notification module: this is the one place its mode is
// wired in.
std::function<int(const CommandLine&, bool battery)> notification_probe_mode();

// Fills the probe modes this module has, over the system's HID stack and clock.
void add_probe_modes(ProbeModes& modes);

}  // namespace app

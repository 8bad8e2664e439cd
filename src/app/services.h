#pragma once
// The services the entry hands its one-shot modes to. A service that is not built into this
// program is left empty, and its mode says so through its own channel.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "console_update/service.h"
#include "controller_hotkey/service.h"
#include "signed_updates/service.h"

namespace app {

// Probe modes of the shell's own probe module; each returns the exit status.
struct ProbeModes {
    std::function<int(const CommandLine&, const std::filesystem::path& output)> diagnostics;
    std::function<int(const CommandLine&, bool battery)> notification;
    std::function<int(const CommandLine&)> game_audio;
    std::function<int(const CommandLine&, const std::string& cache, const std::string& output)> web_sync;
    std::function<int(const CommandLine&)> native;
};

// Factories, so nothing is made before a mode is chosen.
struct Services {
    std::function<std::shared_ptr<signed_updates::Offline>()> signed_updates;
    // The offline check of a signed package folder, built on the update service's files.
    std::function<std::shared_ptr<signed_updates::Offline>()> signed_package_probe;
    std::function<std::shared_ptr<console_update::UpdateHelper>()> update_helper;
    std::function<std::shared_ptr<controller_hotkey::InputProbe>()> input_probe;
    ProbeModes probes;
};

// What is built into this program.
Services built_services();

// Names of what is missing, used in the texts of modes that cannot run yet.
inline constexpr const char* kMissingSignedUpdates = "the signed update service is not built into this program yet";
inline constexpr const char* kMissingSignedPackageProbe = "the signed package probe is not built into this program yet";
inline constexpr const char* kMissingJobDigest = "缺少更新任务摘要";
inline constexpr const char* kMissingUpdateHelper = "the update transaction service is not built into this program yet";
inline constexpr const char* kMissingControllerInput = "controller input is not built into this program yet";

}  // namespace app

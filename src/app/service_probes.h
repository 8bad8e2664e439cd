#pragma once
// The probes that only need another subsystem's service: the signed package, gamescope and
// controller-input probes. Each writes one pretty-printed JSON report and returns the exit status.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "controller_hotkey/service.h"
#include "signed_updates/service.h"

namespace app {

inline constexpr int kControllerReadTries = 10;
inline constexpr common::Millis kControllerReadPause{20};

// Writes `report` with two-space indentation; a failure stops the mode (ModeStop). A generic value
// goes with its keys in byte order, a declared record in its own order.
void write_probe_report(const std::filesystem::path& output, const nlohmann::ordered_json& report);

int run_signed_package_probe(const std::string& package_dir, const std::filesystem::path& output,
                             signed_updates::Offline& service);
int run_gamescope_probe(const std::filesystem::path& output, controller_hotkey::InputProbe& probe);
int run_controller_input_probe(const std::filesystem::path& output, controller_hotkey::InputProbe& probe,
                               common::Clock& clock);

}  // namespace app

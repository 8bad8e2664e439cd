#include "app/service_probes.h"

#include "app/command_line.h"
#include "common/files.h"
#include "common/json_write.h"

namespace app {

void write_probe_report(const std::filesystem::path& output, const nlohmann::ordered_json& report) {
    auto written = common::write_report_file(output, common::json::write_pretty(report));
    if (!written) throw ModeStop{"Cannot write the probe report " + output.string() + ": " + written.error()};
}

int run_signed_package_probe(const std::string& package_dir, const std::filesystem::path& output,
                             signed_updates::Offline& service) {
    nlohmann::json result;
    bool ok = false;
    try {
        result = {{"Ok", service.probe_signed_package(package_dir)}};
        ok = true;
    } catch (const std::exception& e) {
        result = {{"Err", e.what()}};
    }
    write_probe_report(output, nlohmann::json{{"ok", ok}, {"result", result}});
    return ok ? 0 : 1;
}

int run_gamescope_probe(const std::filesystem::path& output, controller_hotkey::InputProbe& probe) {
    nlohmann::json report = probe.probe_gamescope();
    write_probe_report(output, report);
    const bool ok = report.is_object() && report.contains("ok") && report["ok"].is_boolean() && report["ok"].get<bool>();
    return ok ? 0 : 1;
}

int run_controller_input_probe(const std::filesystem::path& output, controller_hotkey::InputProbe& probe,
                               common::Clock& clock) {
    std::shared_ptr<void> runtime = probe.init_runtime();
    nlohmann::json report{{"supported", true}, {"winrt", runtime != nullptr}, {"error", nullptr},
                          {"hidInterfaces", nlohmann::json::array()}, {"xboxInterfaces", nlohmann::json::array()},
                          {"pads", nlohmann::json::array()}};
    std::unique_ptr<controller_hotkey::ControllerInputs> inputs;
    try {
        inputs = probe.enumerate_controllers();
    } catch (const std::exception& e) {
        report["error"] = e.what();
    }
    if (inputs) {
        if (std::string e = inputs->enumeration_error(); !e.empty()) report["error"] = e;
        report["hidInterfaces"] = inputs->hid_interfaces();
        report["xboxInterfaces"] = inputs->system_gamepads();
        for (int i = 0; i < kControllerReadTries; ++i) {
            auto snapshots = probe.read_controller_snapshots(*inputs);
            if (!snapshots.empty()) {
                // The generic value writes the pads' keys in byte order, as the whole report.
                for (const auto& s : snapshots) report["pads"].push_back(nlohmann::json(controller_hotkey::snapshot_record(s)));
                break;
            }
            clock.sleep_for(kControllerReadPause);
        }
    }
    write_probe_report(output, report);
    runtime.reset();
    return 0;
}

}  // namespace app

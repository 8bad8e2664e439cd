#pragma once
// Monitors over DDC/CI: the seam to the system's monitor access (VCP feature 0x60, the input
// source), and the operations of the display switch on top of it. Every call blocks; they run on
// the switch worker. Errors are texts.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/expected.h"

namespace display_switch {

inline constexpr std::uint8_t kInputSourceFeature = 0x60;

// One monitor as the system lists it.
struct DisplayMonitor {
    std::string id_source;      // stable identity (EDID and connector); may be empty
    std::string device_name;    // the connector name
    std::string description;    // the system's description of the monitor; may be empty
    std::string friendly_name;  // the monitor's own name (from its EDID); may be empty
    int width = 0;
    int height = 0;
    bool primary = false;
    std::size_t handle = 0;     // the seam's own reference for open_physical
};

struct InputReading {
    std::uint8_t current = 0;
    std::uint8_t maximum = 0;
};

class PhysicalMonitor {
public:
    virtual ~PhysicalMonitor() = default;
    virtual common::Expected<InputReading> get_input_source() = 0;
    virtual common::Status set_input_source(std::uint8_t code) = 0;
};

class MonitorApi {
public:
    virtual ~MonitorApi() = default;
    // The error is the system's text.
    virtual common::Expected<std::vector<DisplayMonitor>> enumerate() = 0;
    // At least one handle; released when the pointers go.
    virtual common::Expected<std::vector<std::unique_ptr<PhysicalMonitor>>> open_physical(
        const DisplayMonitor& monitor) = 0;
};

// A monitor as the status record lists it.
struct MonitorEntry {
    std::string id;
    std::string device_name;
    std::string friendly_name;
    bool primary = false;
    int width = 0;
    int height = 0;
    bool ddc_supported = false;
    std::optional<std::uint8_t> current_input;
    std::optional<std::uint8_t> max_input;
    std::optional<std::string> error;
};
nlohmann::ordered_json monitor_record(const MonitorEntry& entry);

// "DP1 (0x0F)", ..., else "0x" and two upper-case hex digits.
std::string input_source_label(std::uint8_t code);
// "0x" and two upper-case hex digits.
std::string hex_code(std::uint8_t code);

// The listed id of a monitor: its identity, or its connector name when it has none.
std::string monitor_entry_id(const DisplayMonitor& monitor);
bool same_id_ignoring_ascii_case(std::string_view a, std::string_view b);

common::Expected<std::vector<DisplayMonitor>> enumerate_monitors(MonitorApi& api);
common::Expected<DisplayMonitor> find_target_monitor(MonitorApi& api, std::string_view monitor_id);
common::Expected<std::vector<std::unique_ptr<PhysicalMonitor>>> open_physical_monitors(MonitorApi& api,
                                                                                       const DisplayMonitor& monitor);
// Three reads, 100 ms before the first and 150 ms before each other; the last error otherwise.
common::Expected<InputReading> read_input_with_retries(PhysicalMonitor& monitor, common::Clock& clock);
common::Expected<std::uint8_t> read_current_input(MonitorApi& api, common::Clock& clock, std::string_view monitor_id);
// Every monitor with its current input, or the reason it has none.
common::Expected<std::vector<MonitorEntry>> probe_monitors(MonitorApi& api, common::Clock& clock);

}  // namespace display_switch

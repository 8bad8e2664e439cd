#pragma once
// The display switch's settings file "display-switch-v1.json": its record, checks and texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"

namespace display_switch {

inline constexpr std::size_t kMonitorIdMaxBytes = 512;
inline constexpr std::size_t kSettingsMaxBytes = 1 << 20;

struct Config {
    bool enabled = false;
    std::string monitor_id;          // "monitorId", trimmed
    std::uint8_t pc_input = 0x0F;    // "pcInput"
    std::uint8_t qkv_input = 0x11;   // "qkvInput"
    bool switch_to_qkv = true;
    bool sleep_pc_on_qkv_switch = false;
    bool switch_to_pc = true;
    bool restore_on_pc_wake = true;
    friend bool operator==(const Config&, const Config&) = default;
};

// Leading and trailing white space off, as the monitor id is compared and stored.
std::string trim_text(std::string_view text);
Config normalize_display_config(Config config);
// The first refusal text, checked on a normalised config.
std::optional<std::string> validate_display_config(const Config& config);

// Exactly the eight keys, each once; throws std::runtime_error with the reader's or the check's text.
Config parse_display_config(std::string_view bytes);
// The same from a JSON value (a page command's argument); the check is left to the caller.
common::Expected<Config> config_from_json(const nlohmann::json& value);

nlohmann::ordered_json config_record(const Config& config);
// Pretty, two-space indentation, no trailing newline.
std::string config_file_text(const Config& config);

// The standing status line for the settings and what is known of the receiver.
std::string display_switch_message(const Config& config, bool receiver_connected, bool firmware_supported);

}  // namespace display_switch

#pragma once
// What the shell uses of the controller input and summon hotkey: its managed state and settings,
// the input probe's pieces, the tracked threads and the commands.
// Failures are thrown as std::runtime_error whose what() is the system's text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {
class CommandTable;
class EventSink;
class Runtime;
class StateRegistry;
}  // namespace common

namespace controller_hotkey {

inline constexpr std::chrono::seconds kHotkeyRequestLife{3};

// "controller-hotkey-v1.json". Defaults: off, ["lstick","rstick"], 800 ms.
struct Config {
    bool enabled = false;
    std::vector<std::string> buttons{"lstick", "rstick"};
    int hold_ms = 800;
};

inline Config default_hotkey_config() { return Config{}; }
// Throws "长按时间应为 300–5000 毫秒" or the refusal of an unknown or repeated button.
void validate_hotkey_config(const Config& config);

// Managed state: the hotkey settings, their generation and status text.
class ControllerHotkey;

// One firing of the held combination, shared with the window task that answers it.
struct HotkeyRequest {
    std::chrono::steady_clock::time_point deadline;  // firing + kHotkeyRequestLife
    std::uint64_t generation = 0;
    std::atomic<bool> abandoned{false};
};

struct ControllerSnapshot {
    std::string id;
    nlohmann::json buttons;
    nlohmann::json axes;
    double sample_age_ms = 0;
};

// The controllers found: HID controller interfaces and system gamepads. Owned by the subsystem.
class ControllerInputs {
public:
    virtual ~ControllerInputs() = default;
    virtual std::vector<std::string> hid_interfaces() const = 0;
    virtual std::vector<std::string> system_gamepads() const = 0;
    virtual std::string enumeration_error() const = 0;  // empty when none
};

// What the gamescope and controller-input probes use.
class InputProbe {
public:
    virtual ~InputProbe() = default;
    // The gamescope report: an object with `ok` and, when not ok, `error`.
    virtual nlohmann::json probe_gamescope() = 0;
    // Prepares the platform's controller runtime; null when it did not work.
    virtual std::shared_ptr<void> init_runtime() = 0;
    virtual std::unique_ptr<ControllerInputs> enumerate_controllers() = 0;
    // Empty when nothing new was read.
    virtual std::vector<ControllerSnapshot> read_controller_snapshots(ControllerInputs& inputs) = 0;
};

std::shared_ptr<InputProbe> make_input_probe();

// Builds the managed state from the configuration and its status text.
std::shared_ptr<ControllerHotkey> build_controller_hotkey(Config config, std::string status);

// Starts the controller scan thread and the hotkey loop, both tracked in `runtime`.
void start_threads(common::Runtime& runtime, common::StateRegistry& state, common::EventSink& events);

// Registers controller_hotkey_save and controller_hotkey_status.
void register_commands(common::CommandTable& table, common::StateRegistry& state, common::EventSink& events);

}  // namespace controller_hotkey

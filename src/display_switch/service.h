#pragma once
// What the shell and the receiver status thread use of the display switch: its managed state,
// the settings checks, status updates and switch requests, and its page commands.
// Failures are thrown as std::runtime_error whose what() is the system's text.
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace common {
class CommandTable;
class EventSink;
class StateRegistry;
}  // namespace common

namespace display_switch {

inline constexpr int kRequestSlots = 16;
inline constexpr std::chrono::seconds kToPcRetryWindow{7};

// "display-switch-v1.json".
struct Config {
    bool enabled = false;
    std::string monitor_id;  // "monitorId"
    int pc_input = 0;        // "pcInput"
    int qkv_input = 0;       // "qkvInput"
    bool switch_to_qkv = false;
    bool switch_to_pc = false;
    bool sleep_pc_on_qkv_switch = false;
};

enum class Direction { ToQkv, ToPc };

struct SwitchRequest {
    std::string monitor_id;
    int target_input = 0;  // 1..255
    std::chrono::steady_clock::time_point expires;
    Direction direction = Direction::ToQkv;
    std::string reason;
    std::chrono::milliseconds retry_window{0};  // kToPcRetryWindow for ToPc, none for ToQkv
    std::string board_key;
    bool sleep_pc = false;
};

// Managed state, built by setup; owns the worker ("display-switch-ddc") and the PC-wake watcher
// ("display-switch-wake"), neither tracked by Runtime.
class DisplaySwitch {
public:
    virtual ~DisplaySwitch() = default;
    // Receiver connected / switch events supported changed; may emit "display-switch-status".
    virtual void update_receiver(bool connected, bool supported) = 0;
    virtual void revoke_pending_sleep() = 0;
    // Queued to the worker; never waits for the outcome.
    virtual void submit(SwitchRequest request) = 0;
    // Stops the worker and watcher, drops the pending request and the suspend/resume registration.
    virtual void shutdown() = 0;
};

Config normalize_display_config(Config config);
// Throws with the refusal text (monitor id at most 512 bytes, input codes 1..255, different).
void validate_display_config(const Config& config);
std::string display_switch_message(const Config& config);

// Built by setup from the configuration, the wall-clock time at start and the status text;
// `start_threads` false in test mode.
std::shared_ptr<DisplaySwitch> build_display_switch(Config config, std::string status, bool start_threads,
                                                    common::EventSink& events);

// Registers display_switch_cancel_sleep, _read_current, _refresh_monitors, _save, _status, _test.
void register_commands(common::CommandTable& table, common::StateRegistry& state, common::EventSink& events);

}  // namespace display_switch

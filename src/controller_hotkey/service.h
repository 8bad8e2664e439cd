#pragma once
// What the shell uses of the controller input and summon hotkey: its settings and managed state,
// the window request a firing hands to the event loop, the input probe's pieces, the threads and
// the commands.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {
class Clock;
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
    std::uint64_t hold_ms = 800;
    friend bool operator==(const Config&, const Config&) = default;
};

inline Config default_hotkey_config() { return Config{}; }
// Nothing when valid, else "不支持此快捷键按键" or "长按时间应为 300–5000 毫秒".
std::optional<std::string> validate_hotkey_config(const Config& config);

// Managed state: the hotkey settings, their generation and status line (controller_hotkey/state.h).
class ControllerHotkey;

// One firing of the held combination, shared with the window task that answers it.
struct HotkeyRequest {
    std::chrono::steady_clock::time_point deadline;  // firing + kHotkeyRequestLife
    std::uint64_t generation = 0;
    std::atomic<bool> abandoned{false};
};

// Never waits: false once the program shuts down, while the hotkey state is locked elsewhere,
// when the hotkey is off, its generation moved on, the request was abandoned or its deadline
// passed. Looks Runtime and ControllerHotkey up in `state` (either missing: false).
bool hotkey_request_is_current(const HotkeyRequest& request, const common::StateRegistry& state,
                               const common::Clock& clock);

// The one answer of a window task: success (nothing) or a failure text. Dropping the sender
// without an answer closes the channel.
class HotkeyReplySender {
public:
    struct Slot;
    HotkeyReplySender() = default;
    explicit HotkeyReplySender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    HotkeyReplySender(HotkeyReplySender&&) noexcept = default;
    HotkeyReplySender& operator=(HotkeyReplySender&& other) noexcept;
    HotkeyReplySender(const HotkeyReplySender&) = delete;
    HotkeyReplySender& operator=(const HotkeyReplySender&) = delete;
    ~HotkeyReplySender();
    // Never waits; false when the receiving end is gone (the answer is dropped) or one was sent.
    bool send(std::optional<std::string> failure);

private:
    std::shared_ptr<Slot> slot_;
};

// A firing handed to the event-loop thread: show (hide false) or hide the window labelled "main".
struct HotkeyWindowTask {
    std::shared_ptr<HotkeyRequest> request;
    bool hide = false;
    HotkeyReplySender reply;
};

// Native window id of the desktop (an X11 window id).
using WindowHandle = std::uint64_t;

// The console's main window as the event-loop thread last saw it.
struct MainWindowState {
    bool exists = false;
    bool visible = false;
    bool focused = false;                // the desktop gives it the keyboard focus
    std::optional<WindowHandle> handle;  // absent: `handle_error` says why
    std::string handle_error;
};

// The shell's console window, as the hotkey loop reaches it from its own thread.
class ConsoleWindow {
public:
    virtual ~ConsoleWindow() = default;
    virtual MainWindowState main_window() const = 0;  // any thread
    // Runs the task on the event-loop thread; the framework's text when it cannot be handed over.
    virtual std::optional<std::string> post(HotkeyWindowTask task) = 0;
    // Called (on any thread) after the window's state may have changed: shown, hidden, focus.
    virtual void set_change_listener(std::function<void()> listener) { (void)listener; }
};

// One controller in the common layout: 17 buttons and 4 axes in the standard gamepad order.
inline constexpr std::size_t kButtonCount = 17;
inline constexpr std::size_t kAxisCount = 4;
struct ControllerSnapshot {
    std::string id;
    std::array<bool, kButtonCount> buttons{};
    std::array<double, kAxisCount> axes{};
    std::uint64_t sample_age_ms = 0;
    friend bool operator==(const ControllerSnapshot&, const ControllerSnapshot&) = default;
};

// {id, buttons, axes, sampleAgeMs}; a value that is not finite is null.
nlohmann::ordered_json snapshot_record(const ControllerSnapshot& snapshot);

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

// The probe over the system's HID interfaces and game controllers.
std::shared_ptr<InputProbe> make_input_probe();

}  // namespace controller_hotkey

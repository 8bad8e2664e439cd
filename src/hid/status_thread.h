#pragma once
// The receiver status thread: drives the backend's tick every 250 ms, keeps the connection alive,
// announces connection changes, hands report-9 replies to the battery notices and turns the
// receiver's switch events (report 46) into display-switch requests.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/clock.h"
#include "common/expected.h"
#include "display_switch/service.h"
#include "serial/service.h"
#include "hid/backend.h"
#include "hid/identity.h"
#include "hid/report.h"

namespace common {
class EventSink;
class Runtime;
}  // namespace common

namespace hid {

inline constexpr common::Millis kStatusCycle{250};
inline constexpr common::Millis kKeepAliveEvery{2000};
inline constexpr char kStatusEvent[] = "native-hid-status";

// ---- Battery report channel: one slot, offered without waiting ----

struct BatteryMessage {
    std::uint64_t device_id = 0;  // the identity's connection number
    Report bytes{};
};

namespace detail {
struct BatterySlot;
}

class BatterySender {
public:
    BatterySender() = default;
    // False when the slot is still taken or the receiving end is gone; the message is dropped.
    bool try_send(const BatteryMessage& message) const;
    explicit operator bool() const { return static_cast<bool>(slot_); }

private:
    friend struct BatteryChannel;
    struct Handle;
    std::shared_ptr<Handle> handle_;
    std::shared_ptr<detail::BatterySlot> slot_;
};

class BatteryReceiver {
public:
    BatteryReceiver() = default;
    BatteryReceiver(BatteryReceiver&&) noexcept = default;
    BatteryReceiver& operator=(BatteryReceiver&&) noexcept;
    ~BatteryReceiver();
    // A message, Closed once every sender is gone and the slot is empty, or nothing on timeout.
    struct Closed {};
    std::variant<std::monostate, BatteryMessage, Closed> receive_for(common::Millis timeout);
    // Waits without a deadline: a message, Closed, or nothing once the wake was called.
    std::variant<std::monostate, BatteryMessage, Closed> receive();
    // Ends every wait of receive() from now on (callable from any thread, also after the
    // receiving end is gone).
    std::function<void()> wake() const;
    explicit operator bool() const { return static_cast<bool>(slot_); }

private:
    friend struct BatteryChannel;
    // The message, Closed or nothing, under the slot's lock.
    std::variant<std::monostate, BatteryMessage, Closed> take(std::unique_lock<std::mutex>& held);
    std::shared_ptr<detail::BatterySlot> slot_;
};

struct BatteryChannel {
    BatterySender sender;
    BatteryReceiver receiver;
    static BatteryChannel make();
};

// ---- Switch-event report ----

enum class SwitchAction : std::uint8_t { None = 0, ToQkv = 1, ToPc = 2 };

struct SwitchEvent {
    std::uint32_t sequence = 0;  // 0: no event yet
    std::uint8_t action = 0;
    std::uint8_t reason = 0;
    std::uint32_t t1 = 0;
    std::uint32_t t2 = 0;
};

// The event, or the decode failure's text.
common::Expected<SwitchEvent> decode_switch_event(std::span<const std::uint8_t> bytes);
const char* switch_reason_name(std::uint8_t reason);  // "firmware_event", "home_wake", ...

inline constexpr std::uint32_t kEventLifeMs = 10000;
inline constexpr common::Millis kReconnectEventWindow{16000};
inline constexpr std::uint32_t kReconnectT2LimitMs = 30001;  // t2 must grow by less than this
inline constexpr common::Millis kSwitchCooldown{2000};
inline constexpr char kSwitchingPrefix[] = "正在切换显示器信号源至 ";
inline constexpr char kSwitchingSuffix[] = "…";

// The event rules per receiver (board key): repeats, baseline after a reconnect, stale events,
// cooldown and the settings. Owns no thread; the status thread feeds it one event per read.
class SwitchEventRules {
public:
    struct Outcome {
        std::optional<display_switch::SwitchRequest> request;
        std::optional<std::string> ignored;  // "stale", "cooldown", "disabled", "unknown_action" (logged)
    };
    // `connection` is the identity's id: a new one means the first event only sets the baseline
    // unless it is recent and in sequence.
    Outcome apply(const std::string& receiver_key, std::uint64_t connection, const SwitchEvent& event,
                  const display_switch::Config& config, common::SteadyTime now);

private:
    struct Seen {
        std::uint64_t connection = 0;
        std::uint32_t sequence = 0;
        std::uint32_t t2 = 0;
        common::SteadyTime at{};
        std::optional<display_switch::Direction> last_target;
        common::SteadyTime last_request_at{};
    };
    std::map<std::string, Seen> seen_;
};

// ---- The thread ----

struct StatusThreadDeps {
    std::shared_ptr<SharedBackend> backend;
    common::Clock* clock = nullptr;
    common::EventSink* events = nullptr;  // "native-hid-status"; may be null
    // The display switch, when there is one; every member may be empty.
    std::shared_ptr<display_switch::DisplaySwitch> display;
    std::function<display_switch::Config()> display_config;
    std::function<void(std::string)> display_status;
    BatterySender battery;
    // While a serial command runs or a port is open (firmware installation) no switch events are read.
    std::shared_ptr<serial::Serial> serial;
};

class StatusThread {
public:
    explicit StatusThread(StatusThreadDeps deps);
    // One cycle; the thread runs it every kStatusCycle.
    void cycle();

private:
    void announce(const std::optional<DeviceInfo>& identity);
    void handle_switch_report(const Report& reply, const std::string& key, const std::optional<std::string>& board,
                              std::uint64_t connection);

    StatusThreadDeps deps_;
    common::SteadyTime next_keep_alive_;
    std::optional<DeviceInfo> announced_;
    std::optional<std::pair<bool, bool>> told_display_;  // connected, supported
    SwitchEventRules rules_;
};

// Starts the tracked thread: cycles until the runtime shuts down.
void start_status_thread(common::Runtime& runtime, StatusThreadDeps deps);

}  // namespace hid

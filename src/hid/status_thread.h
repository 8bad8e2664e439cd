#pragma once
// The receiver status thread: drives the backend's tick every 250 ms, keeps the connection alive,
// announces connection changes, hands report-9 replies to the battery notices and gives the
// display switch its cycle over the receiver's switch events (report 46).
#include <atomic>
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

// ---- The thread ----

// Whether anything outside the receiver link follows the status as it changes (the main window's
// pages do). While nothing does and no receiver interface is there, the status thread sleeps
// until the interfaces change instead of ticking every cycle; it also wakes when a watcher comes,
// at exit and when a command reads the status.
class StatusWatch {
public:
    explicit StatusWatch(DeviceApi& api) : api_(api) {}
    void set_observed(bool observed);
    bool observed() const { return observed_.load(); }
    // Callable from any thread: a sleeping status thread runs its next cycle now.
    void wake() { api_.wake_change_wait(); }
    // False at once when the interfaces cannot be watched (the thread keeps its cycle then).
    bool sleep_until_change(std::uint64_t seen) { return api_.wait_for_interface_change(seen); }

private:
    DeviceApi& api_;
    std::atomic<bool> observed_{false};
};

struct StatusThreadDeps {
    std::shared_ptr<SharedBackend> backend;
    common::Clock* clock = nullptr;
    common::EventSink* events = nullptr;  // "native-hid-status"; may be null
    // The display switch, when there is one: it sees the receiver every cycle and reads its
    // switch events (report 46) through the backend.
    std::shared_ptr<display_switch::DisplaySwitch> display;
    BatterySender battery;
    // While a serial command runs or a port is open (firmware installation) no switch events are read.
    std::shared_ptr<serial::Serial> serial;
    // Without one the thread ticks every cycle.
    std::shared_ptr<StatusWatch> watch;
};

class StatusThread {
public:
    explicit StatusThread(StatusThreadDeps deps);
    // One cycle; the thread runs it every kStatusCycle.
    void cycle();
    // After a cycle without a receiver: the backend's idle mark (Backend::idle_mark).
    std::optional<std::uint64_t> idle_mark() const { return idle_mark_; }

private:
    void announce(const std::optional<DeviceInfo>& identity);
    void display_switch_step(const std::optional<DeviceInfo>& identity, bool live, bool read_allowed);

    StatusThreadDeps deps_;
    common::SteadyTime next_keep_alive_;
    std::optional<DeviceInfo> announced_;
    std::optional<std::uint64_t> idle_mark_;
};

// Starts the tracked thread: cycles until the runtime shuts down.
void start_status_thread(common::Runtime& runtime, StatusThreadDeps deps);

}  // namespace hid

#pragma once
// Battery notices: the report-9 level, the latch that allows one notice per zone, and the thread
// that raises them for the current receiver while the user has them switched on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/command_line.h"
#include "app/notifications.h"
#include "common/clock.h"
#include "hid/status_thread.h"

namespace common {
class EventSink;
class Runtime;
class StateRegistry;
}  // namespace common

namespace hid {
class DeviceApi;
class SharedBackend;
}  // namespace hid

namespace app {

inline constexpr std::uint8_t kLatchStart = 255;  // no notice yet
inline constexpr std::uint8_t kLatchNormal = 0;   // the level left both zones
inline constexpr std::uint8_t kBatteryMaxLevel = 7;
inline constexpr std::uint8_t kBatteryLowMaxLevel = 2;
inline constexpr common::Millis kBatteryHoldOff{60000};
inline constexpr char kBatteryNoticeKey[] = "tovren.battery-notice.enabled.v1";
inline constexpr char kBatteryNoticeOff[] = "false";
inline constexpr char kBatteryErrorEvent[] = "native-battery-notification-error";
inline constexpr char kNoNoticeDue[] = "当前手柄数据不满足通知条件";
inline constexpr char kDefaultNotificationProbeOutput[] = "notification-probe.json";

struct BatteryNotice {
    NoticeKind kind = NoticeKind::Low;
    std::uint8_t level = 0;
};

// The level 1..7 of a report-9 reply (report id first, 64 bytes), or nothing.
std::optional<std::uint8_t> parse_battery_report(std::span<const std::uint8_t> bytes);

// The notice due for this reply, or nothing; resets the latch when the level left its zone.
// Never sets the latch to a kind: that follows a notice that was shown.
std::optional<BatteryNotice> next_battery_notice(std::uint8_t& latch, std::span<const std::uint8_t> bytes);

// Notices are off only for the exact stored value "false".
bool battery_notices_enabled(const std::optional<std::string>& stored);

// The reply still belongs to the receiver now connected: the backend lock is free (only tried),
// not poisoned, and its live identity carries this connection number.
bool battery_reply_is_current(hid::SharedBackend& backend, std::uint64_t connection);

struct BatteryNoticeDeps {
    std::shared_ptr<Notifier> notifier;
    common::Clock* clock = &common::system_clock();
    common::EventSink* events = nullptr;  // may be null
    std::function<bool(std::uint64_t connection)> is_current;
    // The stored switch value; nothing at all when the settings cannot be read (the reply is dropped).
    std::function<std::optional<std::optional<std::string>>()> stored_switch;
    std::function<bool()> shutting_down;
};

// The thread's state and one round's decision, apart from the channel.
class BatteryNotices {
public:
    explicit BatteryNotices(BatteryNoticeDeps deps);
    void handle(const hid::BatteryMessage& message);
    std::uint8_t latch() const { return latch_; }

private:
    BatteryNoticeDeps deps_;
    std::uint8_t latch_ = kLatchStart;
    common::SteadyTime hold_off_;
};

// The thread body: one message per round until the channel closes, or the receiver's wake was
// called and `shutting_down` holds. It waits on the channel without a deadline.
void battery_notice_thread(hid::BatteryReceiver& receiver, BatteryNotices& notices,
                           const std::function<bool()>& shutting_down);

// The deps of the windowed run: the registered backend and settings store, the page events.
BatteryNoticeDeps battery_deps_from(common::StateRegistry& state, std::shared_ptr<Notifier> notifier,
                                    common::EventSink* events, common::Runtime& runtime);

// Starts the tracked battery-notice thread.
void start_battery_notice_thread(common::Runtime& runtime, hid::BatteryReceiver receiver, BatteryNoticeDeps deps);

// The notification probe over its parts. `register_identity` is the identity step; the battery
// probe reads report 9 through `device_api`.
struct NotificationProbeDeps {
    std::shared_ptr<Notifier> notifier;
    std::function<std::optional<std::string>()> register_identity;
    hid::DeviceApi* device_api = nullptr;
    common::Clock* clock = &common::system_clock();
};
int run_notification_probe_with(const NotificationProbeDeps& deps, const std::filesystem::path& output,
                                bool battery);

// "--probe-notification" / "--probe-battery-notification" as the entry runs them.
int run_notification_probe(const CommandLine& line, bool battery);

}  // namespace app

/*
 * Turns battery replies from the receiver into desktop notices, without repeating one while the
 * level stays in its zone. The tracked thread takes messages off the channel and hands each to
 * BatteryNotices, which asks next_battery_notice what is due and then checks the hold-off, the
 * connection, the user's switch and shutdown. The latch takes a notice's kind only after that
 * notice was shown, so a suppressed or failed one stays due. The probe runs the same parsing and
 * decision once, with its own backend and a fresh latch, and writes the outcome as JSON.
 */
#include "app/battery.h"

#include <iostream>

#include "app/service_probes.h"
#include "user_data/user_data.h"
#include "common/commands.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "hid/backend.h"
#include "hid/linux/hidraw_device_api.h"
#include "hid/report.h"
#include "hid/report_table.h"

namespace app {
namespace {

namespace T = hid::report_table;

// Report bytes (report id first) of the fields this module reads: payload offset + 1.
constexpr std::size_t byte_of(std::size_t payload_offset) { return payload_offset + 1; }
constexpr std::size_t kSchemaByte = byte_of(T::kR9Get_Schema);
constexpr std::size_t kConnectedByte = byte_of(T::kR9Get_Connected);
constexpr std::size_t kLevelValidByte = byte_of(T::kR9Get_LevelValid);
constexpr std::size_t kLevelByte = byte_of(T::kR9Get_Level);
constexpr std::size_t kChargingKnownByte = byte_of(T::kR9Get_ChargingKnown);
constexpr std::size_t kChargingByte = byte_of(T::kR9Get_Charging);
constexpr std::size_t kChargeCompleteByte = byte_of(T::kR9Get_ChargeComplete);
constexpr std::size_t kSourceByte = byte_of(T::kR9Get_SecondPresent);
constexpr std::size_t kSecondValidByte = byte_of(T::kR9Get_SecondValid);
constexpr std::size_t kSecondLevelByte = byte_of(T::kR9Get_SecondLevel);

// Indexes without a size check, so it may only be given bytes that parse_battery_report has
// accepted. The first two bytes must be exactly 1, while any non-zero charge-complete byte counts.
bool full_charge(std::span<const std::uint8_t> bytes) {
    return bytes[kChargingKnownByte] == 1 && bytes[kChargingByte] == 1 && bytes[kChargeCompleteByte] != 0;
}

// The latch keeps this number in the same byte as kLatchNormal (0) and kLatchStart (255), so a
// kind numbered 0 or 255 would count as already shown.
std::uint8_t kind_value(NoticeKind kind) { return static_cast<std::uint8_t>(kind); }

}  // namespace

std::optional<std::uint8_t> parse_battery_report(std::span<const std::uint8_t> bytes) {
    // The size test has to come first: it short-circuits the indexing that follows, and
    // full_charge relies on it as well.
    if (bytes.size() != hid::kReportSize || bytes[0] != T::kReport9 || bytes[kSchemaByte] != T::kR9Get_SchemaValue ||
        bytes[kConnectedByte] != 1)
        return std::nullopt;
    std::uint8_t level = 0;
    // The source byte picks which valid/level pair counts: 0 the first, 1 the second. A pair that
    // is not marked valid yields nothing; there is no fallback to the other one.
    switch (bytes[kSourceByte]) {
        case 0:
            if (bytes[kLevelValidByte] != 1) return std::nullopt;
            level = bytes[kLevelByte];
            break;
        case 1:
            if (bytes[kSecondValidByte] != 1) return std::nullopt;
            level = bytes[kSecondLevelByte];
            break;
        default: return std::nullopt;
    }
    // A level of 0 is refused even when marked valid, so it cannot pass for a low battery; 8 and
    // above are refused too.
    if (level < 1 || level > kBatteryMaxLevel) return std::nullopt;
    return level;
}

// From the start latch 255, level 2 yields Low. Once the caller has latched that, level 1 yields
// nothing; level 4 sets the latch to 0, and the next 2 yields Low again. Level 7 yields Full only
// while full_charge holds.
std::optional<BatteryNotice> next_battery_notice(std::uint8_t& latch, std::span<const std::uint8_t> bytes) {
    auto level = parse_battery_report(bytes);
    if (!level) return std::nullopt;
    if (*level == kBatteryMaxLevel) {
        if (full_charge(bytes)) {
            if (latch == kind_value(NoticeKind::Full)) return std::nullopt;
            return BatteryNotice{NoticeKind::Full, *level};
        }
        // Still at the top but off the charger: leaves "low", keeps "full".
        if (latch == kind_value(NoticeKind::Low)) latch = kLatchNormal;
        return std::nullopt;
    }
    if (*level <= kBatteryLowMaxLevel) {
        if (latch == kind_value(NoticeKind::Low)) return std::nullopt;
        return BatteryNotice{NoticeKind::Low, *level};
    }
    // Levels 3 to 6 lie outside both zones, so entering either one afterwards is announced again.
    latch = kLatchNormal;
    return std::nullopt;
}

bool battery_notices_enabled(const std::optional<std::string>& stored) { return !stored || *stored != kBatteryNoticeOff; }

// Only tries the lock, so the notice thread never waits behind device work. A busy backend merely
// costs this one reply: the latch does not take the notice's kind, and a later reply can raise it.
bool battery_reply_is_current(hid::SharedBackend& backend, std::uint64_t connection) {
    auto lock = backend.try_lock();
    if (!lock) return false;  // busy or poisoned
    auto identity = (*lock)->live_identity();
    return identity && identity->id == connection;
}

// The hold-off starts at the present time, so the first reply is not delayed. It reads the clock
// from `deps_`, which is declared earlier and therefore already filled when `deps` has been moved
// from.
BatteryNotices::BatteryNotices(BatteryNoticeDeps deps) : deps_(std::move(deps)), hold_off_(deps_.clock->now()) {}

void BatteryNotices::handle(const hid::BatteryMessage& message) {
    auto notice = next_battery_notice(latch_, message.bytes);
    // The latch was already updated by the call above, so a level that leaves its zone during the
    // hold-off still resets it.
    if (!notice || deps_.clock->now() < hold_off_) return;
    const bool current = deps_.is_current && deps_.is_current(message.device_id);
    // The outer optional says whether the settings could be read, the inner one whether a value is
    // stored. Unreadable settings drop the reply; a missing value counts as switched on, which is
    // also the result when no `stored_switch` is given.
    std::optional<std::optional<std::string>> stored;
    if (deps_.stored_switch) {
        stored = deps_.stored_switch();
        if (!stored) return;
    } else {
        stored.emplace();
    }
    const bool enabled = battery_notices_enabled(*stored);
    // Shutdown is asked after the settings read, so one that begins during that read still
    // suppresses the notice.
    if (!current || !enabled || (deps_.shutting_down && deps_.shutting_down())) return;
    auto error = show_test_notification(*deps_.notifier, notice->kind, notice->level, false);
    if (!error) {
        latch_ = kind_value(notice->kind);
        return;
    }
    if (deps_.events) deps_.events->emit(kBatteryErrorEvent, common::Json(*error));
    // The latch is left alone on failure, so the notice stays due: replies in the next 60000 ms
    // are dropped, and the first one after that tries again if the level is still in the zone.
    hold_off_ = deps_.clock->now() + kBatteryHoldOff;
}

void battery_notice_thread(hid::BatteryReceiver& receiver, BatteryNotices& notices,
                           const std::function<bool()>& shutting_down) {
    while (!shutting_down()) {
        auto got = receiver.receive();
        if (std::holds_alternative<hid::BatteryReceiver::Closed>(got)) break;
        // A result that is neither Closed nor a message falls through to the loop condition, where
        // a wake for shutdown ends the thread.
        if (auto* message = std::get_if<hid::BatteryMessage>(&got)) notices.handle(*message);
    }
}

BatteryNoticeDeps battery_deps_from(common::StateRegistry& state, std::shared_ptr<Notifier> notifier,
                                    common::EventSink* events, common::Runtime& runtime) {
    BatteryNoticeDeps deps;
    deps.notifier = std::move(notifier);
    deps.events = events;
    // Weak references keep these callbacks from prolonging the life of the backend or the store.
    // With the backend gone, no reply counts as current.
    std::weak_ptr<hid::SharedBackend> backend = state.get<hid::SharedBackend>();
    deps.is_current = [backend](std::uint64_t connection) {
        auto b = backend.lock();
        return b && battery_reply_is_current(*b, connection);
    };
    std::weak_ptr<user_data::UserData> store = state.get<user_data::UserData>();
    deps.stored_switch = [store]() -> std::optional<std::optional<std::string>> {
        auto s = store.lock();
        // This returns a filled outer optional around an empty inner one, meaning "nothing
        // stored", so notices stay on. Only the catch below returns an empty outer one.
        if (!s) return std::optional<std::string>{};
        try {
            auto globals = s->page_globals();
            if (!globals.values) return std::optional<std::string>{};
            auto it = globals.values->find(kBatteryNoticeKey);
            if (it == globals.values->end()) return std::optional<std::string>{};
            return std::optional<std::string>(it->second);
        } catch (...) {
            return std::nullopt;
        }
    };
    deps.shutting_down = [&runtime] { return runtime.shutting_down(); };
    return deps;
}

void start_battery_notice_thread(common::Runtime& runtime, hid::BatteryReceiver receiver, BatteryNoticeDeps deps) {
    auto shared_receiver = std::make_shared<hid::BatteryReceiver>(std::move(receiver));
    runtime.spawn_tracked("battery-notice", [&runtime, shared_receiver, deps = std::move(deps)]() mutable {
        // Built inside the thread and used only there, so the latch and the hold-off need no lock.
        BatteryNotices notices(std::move(deps));
        // The thread blocks on the channel; shutdown ends that wait at once.
        runtime.add_shutdown_wake(shared_receiver->wake());
        battery_notice_thread(*shared_receiver, notices, [&runtime] { return runtime.shutting_down(); });
        // Dropping the receiving end here tells the status thread nobody listens any more.
        *shared_receiver = hid::BatteryReceiver{};
    });
}

// Returns 0 whatever happened; the outcome is in the JSON. `notifier` and `register_identity` must
// be set, while a null `device_api` simply leaves the battery probe without a reply.
int run_notification_probe_with(const NotificationProbeDeps& deps, const std::filesystem::path& output,
                                bool battery) {
    std::optional<std::string> error;
    std::optional<std::uint8_t> level;
    if (!battery) {
        error = deps.register_identity();
        if (!error) error = show_test_notification(*deps.notifier, NoticeKind::Low, 0, true);
    } else {
        std::optional<hid::Report> report;
        if (deps.device_api) {
            hid::Backend backend(*deps.device_api, *deps.clock);
            backend.connect_blocking();
            if (auto identity = backend.live_identity()) {
                auto request = backend.make_read_request(identity->id, hid::report_id::kRuntimeStatus);
                if (request) {
                    auto reply = hid::transact_read(request.value());
                    if (reply) report = reply.value();
                }
            }
            backend.set_shutdown();
        }
        // The level is recorded even when no notice is due: a reply with level 5 writes 5 beside
        // "accepted": false and the kNoNoticeDue text.
        if (report) level = parse_battery_report(*report);
        error = deps.register_identity();
        // Without a reply nothing was shown, so the probe must not report it as accepted.
        if (!error && !report) error = kNoNoticeDue;
        if (!error) {
            // With a fresh latch a single reply is enough to make a notice due, for instance level
            // 2, or level 7 when fully charged.
            std::uint8_t latch = kLatchStart;
            auto notice = next_battery_notice(latch, *report);
            if (!notice)
                error = kNoNoticeDue;
            else
                error = show_test_notification(*deps.notifier, notice->kind, notice->level, false);
        }
    }
    nlohmann::json out = nlohmann::json::object();
    out["accepted"] = !error.has_value();
    out["error"] = error ? nlohmann::json(*error) : nlohmann::json();
    out["live"] = battery;
    out["level"] = level ? nlohmann::json(*level) : nlohmann::json();
    write_probe_report(output, out);
    return 0;
}

int run_notification_probe(const CommandLine& line, bool battery) {
    auto output = probe_output_path(line).value_or(kDefaultNotificationProbeOutput);
    auto api = std::unique_ptr<hid::DeviceApi>(hid::make_hidraw_device_api());
    NotificationProbeDeps deps;
    deps.notifier = desktop_notifier();
    deps.register_identity = [notifier = deps.notifier] { return register_notification_identity(*notifier, std::cerr); };
    // A bare pointer: `api` keeps ownership and has to outlive the probe call below.
    deps.device_api = api.get();
    return run_notification_probe_with(deps, output, battery);
}

}  // namespace app

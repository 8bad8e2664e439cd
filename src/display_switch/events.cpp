// The receiver's switch events (report 46): decoding, the event tracker and the switch requests
// they make. Runs on the receiver status thread.
#include <algorithm>

#include "diagnostics/log.h"
#include "display_switch/display_switch.h"
#include "hid/report_table.h"

namespace display_switch {

namespace {

namespace T = hid::report_table;

constexpr char kTextLength[] = "显示器切换事件报告长度或编号无效";
constexpr char kTextMalformed[] = "显示器切换事件格式无效";
constexpr char kTextReserved[] = "显示器切换事件保留字节非零";
constexpr char kTextSequence[] = "显示器切换事件序列号与动作不一致";

constexpr std::uint8_t kActionToQkv = 1;
constexpr std::uint8_t kActionToPc = 2;
constexpr std::uint8_t kReasonHomeWake = 1;
constexpr common::Millis kReconnectWindow{15000};
constexpr std::uint32_t kReconnectReportGapMs = 30001;  // the report time must grow by less
constexpr common::Millis kCooldown{2000};
constexpr common::Millis kToPcRetryWindow{7000};

// Layout offsets are payload offsets; the report number sits in front.
constexpr std::size_t at(std::size_t payload_offset) { return payload_offset + 1; }

// Reads four bytes, lowest first, so 10 27 00 00 gives 10000. It checks no bounds:
// decode_switch_event has to settle the length before calling it.
std::uint32_t u32_le(std::span<const std::uint8_t> b, std::size_t payload_offset) {
    std::size_t i = at(payload_offset);
    return static_cast<std::uint32_t>(b[i]) | static_cast<std::uint32_t>(b[i + 1]) << 8 |
           static_cast<std::uint32_t>(b[i + 2]) << 16 | static_cast<std::uint32_t>(b[i + 3]) << 24;
}

// Elapsed time since `then`; an instant in the future counts as none.
common::Millis since(common::SteadyTime now, common::SteadyTime then) {
    return now > then ? std::chrono::duration_cast<common::Millis>(now - then) : common::Millis(0);
}

}  // namespace

const char* switch_reason_label(std::uint8_t reason) {
    switch (reason) {
        case 1: return "home_wake";
        case 2: return "host_resume";
        case 3: return "hotkey";
        default: return "firmware_event";
    }
}

// Checks run from the outside in: length and report number, schema and ranges, reserved bytes,
// then whether the sequence fits action and reason. The first failure returns its text.
common::Expected<SwitchEvent> decode_switch_event(std::span<const std::uint8_t> b) {
    // The size test must come first, since b[0] and the offsets below rely on it.
    if (b.size() != T::kReportLength || b[0] != kSwitchEventReport) return common::Unexpected(std::string(kTextLength));
    SwitchEvent e;
    e.action = b[at(T::kR46Get_Action)];
    e.reason = b[at(T::kR46Get_Reason)];
    bool zero_ok = std::all_of(T::kR46Get_Zero.begin(), T::kR46Get_Zero.end(), [&](std::size_t z) { return b[at(z)] == 0; });
    if (b[at(T::kR46Get_Schema)] != T::kR46Get_SchemaValue || e.action > T::kR46Get_ActionMax ||
        e.reason > T::kR46Get_ReasonMax || !zero_ok)
        return common::Unexpected(std::string(kTextMalformed));
    if (std::any_of(b.begin() + static_cast<std::ptrdiff_t>(at(T::kR46Get_ZeroFrom)), b.end(),
                    [](std::uint8_t v) { return v != 0; }))
        return common::Unexpected(std::string(kTextReserved));
    e.sequence = u32_le(b, T::kR46Get_Sequence);
    e.event_time = u32_le(b, T::kR46Get_T1);
    e.report_time = u32_le(b, T::kR46Get_T2);
    bool quiet = e.action == 0 && e.reason == 0;
    bool event = e.action != 0 && e.reason != 0;
    // Sequence 0 means no event, so it must come with action 0 and reason 0; other sequences need
    // both non-zero. Sequence 7 with action 1 and reason 0 is refused.
    if (e.sequence == 0 ? !quiet : !event) return common::Unexpected(std::string(kTextSequence));
    return e;
}

// Compares the receiver view with the last recorded one under the lock and builds a status only
// when connection, support or a pending sleep changed. The status is emitted after the lock is
// released.
void Service::refresh_receiver_status(const ReceiverView& rx) {
    const bool connected = rx.present && rx.connection_live;
    const bool supported = connected && rx.switch_events;
    std::optional<std::uint64_t> connection;
    if (connected) connection = rx.connection;
    std::optional<nlohmann::ordered_json> status;
    {
        std::lock_guard lock(mutex_);
        bool revoked = false;
        if (supported) {
            // A new connection number revokes the sleep even when the receiver counts as connected
            // both before and after.
            if (connected != state_.receiver_connected || connection != state_.status_connection) revoked = revoke_sleep();
        } else {
            // With the receiver forgotten, its next report takes the reconnect branch of
            // apply_switch_report once a baseline exists, even if the connection number is the
            // same.
            state_.tracker.known_receiver.reset();
            revoked = revoke_sleep();
        }
        state_.status_connection = connection;
        bool changed = connected != state_.receiver_connected || supported != state_.firmware_supported;
        if (revoked || changed) {
            state_.receiver_connected = connected;
            state_.firmware_supported = supported;
            if (!state_.busy && !revoked) state_.message = standing_message();
            status = build_status();
        }
    }
    if (status) emit(*status);
}

// One polling step. The status refresh comes before the early returns, so it happens even when
// switching is turned off.
void Service::handle_switch_event_cycle(const ReceiverView& rx, const ReadSwitchReport& read) {
    refresh_receiver_status(rx);
    if (deps_.smoke_test || shut_down_.load()) return;
    // Copied before the read, which runs without the lock; apply_switch_report compares them again
    // and drops the report if settings or wake state moved meanwhile.
    std::uint64_t config_generation = 0, resume_snapshot = 0, wake_epoch = 0;
    {
        std::lock_guard lock(mutex_);
        const Config& c = state_.config;
        if (!c.enabled || !(c.switch_to_qkv || c.switch_to_pc) || trim_text(c.monitor_id).empty()) return;
        config_generation = state_.config_generation;
        resume_snapshot = state_.resume_snapshot;
        wake_epoch = state_.wake_epoch;
    }
    if (deps_.serial_busy && deps_.serial_busy()) return;
    if (!rx.present || !rx.connection_live || rx.maintenance || !rx.switch_events || !read) return;
    auto bytes = read(rx.connection);
    if (!bytes) return;
    auto decoded = decode_switch_event(*bytes);
    if (!decoded) {
        diagnostics::log_event(diagnostics::Level::Error, "display_switch.decode_failed", {{"error", decoded.error()}});
        // A report that arrives but fails to decode cancels the pending sleep; a read that returns
        // nothing leaves it alone.
        cancel_pending_sleep();
        return;
    }
    apply_switch_report(decoded.value(), rx.connection, rx.board_key, config_generation, resume_snapshot, wake_epoch);
}

// Decides under one lock whether a report brings a new event, then logs, emits and submits after
// releasing it. A report has to pass the snapshot test, the tracker, the age limit and the
// cooldown to become a request.
void Service::apply_switch_report(const SwitchEvent& e, std::uint64_t connection,
                                  const std::optional<std::string>& board_key, std::uint64_t config_generation,
                                  std::uint64_t resume_snapshot, std::uint64_t wake_epoch) {
    const auto now = deps_.clock->now();
    std::optional<nlohmann::ordered_json> status;
    std::optional<SwitchRequest> request;
    const char* ignored = nullptr;
    {
        std::lock_guard lock(mutex_);
        // Returning here leaves the tracker untouched, so a later read can still find the event
        // new.
        if (shut_down_.load() || state_.config_generation != config_generation || state_.wake_epoch != wake_epoch ||
            !state_.config.enabled || resume_snapshot != resume_counter_.load())
            return;
        const bool sleep_before = state_.sleep_pending;
        // Receiver clock arithmetic wraps: an event time after the report time comes out huge.
        const std::uint32_t age = e.report_time - e.event_time;
        // This comes before the tracker, so a fresh switch to the PC revokes the sleep even if the
        // report is the first one seen or repeats a known sequence.
        if (e.action == kActionToPc && age <= kEventLifeMs) {
            revoke_sleep();
        } else if (e.sequence != 0 && age == 0xFFFFFFFFu) {
            // This age means the event is stamped one tick after the report, for example 1001
            // against 1000. Leaving the tracker as it was lets the next read judge the same event
            // again.
            return;
        }

        // A copy, because t is overwritten below while the decisions still need the old values.
        const Tracker previous = state_.tracker;
        Tracker& t = state_.tracker;
        const bool identity_changed = previous.board_key != board_key;
        if (identity_changed) {
            t.board_key = board_key;
            t.cooldown.reset();
        }
        t.known_receiver = connection;
        t.last_report_time = e.report_time;
        t.last_report_instant = now;

        bool acts = false;
        if (!previous.baseline) {
            // The first report only sets the baseline: its event may be an old one, so it is not
            // acted on.
            t.baseline = e.sequence;
        } else if (!previous.known_receiver || *previous.known_receiver != connection || identity_changed) {
            // After a reconnect the report still holds the last event; act only on one that follows on.
            t.baseline = e.sequence;
            // Two absent keys compare equal and leave identity_changed false, yet they do not show
            // that it is the same board, so such a reconnect never acts.
            const bool keyless = !previous.board_key && !board_key;
            if (!identity_changed && !keyless && previous.last_report_instant &&
                since(now, *previous.last_report_instant) <= kReconnectWindow) {
                // Unsigned subtraction also catches a receiver clock that started over: 62000
                // after 50000 gives 12000 and passes, while 3000 after 50000 wraps to 4294920296
                // and fails.
                acts = e.sequence > *previous.baseline && previous.last_report_time &&
                       static_cast<std::uint32_t>(e.report_time - *previous.last_report_time) < kReconnectReportGapMs;
            }
        } else if (e.sequence != *previous.baseline) {
            // On an unbroken connection a difference in either direction counts. A change to
            // sequence 0 also gets here, but its action 0 matches neither direction below.
            t.baseline = e.sequence;
            acts = true;
        }

        const Config& c = state_.config;
        if (acts && c.enabled && !trim_text(c.monitor_id).empty()) {
            if (age > kEventLifeMs) {
                ignored = "stale";
            } else {
                std::optional<SwitchRequest> r;
                if (e.action == kActionToPc && c.switch_to_pc) {
                    r.emplace();
                    r->target = c.pc_input;
                    r->retry_window = kToPcRetryWindow;
                    r->direction = "to_pc";
                } else if (e.action == kActionToQkv && c.switch_to_qkv) {
                    r.emplace();
                    r->target = c.qkv_input;
                    r->sleep_after = e.reason == kReasonHomeWake && c.sleep_pc_on_qkv_switch;
                    r->direction = "to_qkv";
                }
                if (r) {
                    // The cooldown is tied to the target input: a second switch to the same input
                    // within 2000 ms is ignored, while one to a different input goes through.
                    if (t.cooldown && t.cooldown->first == r->target && since(now, t.cooldown->second) < kCooldown) {
                        ignored = "cooldown";
                    } else {
                        t.cooldown = std::make_pair(r->target, now);
                        state_.busy = true;
                        state_.sleep_pending = r->sleep_after;
                        r->generation = generation_.fetch_add(1) + 1;
                        r->monitor_id = trim_text(c.monitor_id);
                        // The request gets only what is left of the event's life. The age test
                        // above keeps this subtraction from going below zero.
                        r->expiry = now + common::Millis(kEventLifeMs - age);
                        r->verify = true;
                        r->config_generation = config_generation;
                        r->wake_epoch = wake_epoch;
                        r->resume_snapshot = resume_snapshot;
                        r->reason = switch_reason_label(e.reason);
                        state_.message = "正在切换显示器信号源至 " + input_source_label(r->target) + "…";
                        status = build_status();
                        request = std::move(r);
                    }
                }
            }
        }
        // A request builds its own status; without one, a sleep revoked above still needs a new
        // status published.
        if (!request && sleep_before && !state_.sleep_pending) status = build_status();
    }
    if (ignored) diagnostics::log_event(diagnostics::Level::Info, "display_switch.ignored", {{"reason", ignored}});
    if (status) emit(*status);
    if (request) {
        // Copied first because the request is moved away; if submitting fails, this number ends
        // the request already marked busy.
        const std::uint64_t generation = request->generation;
        if (auto sent = submit_switch_request(std::move(*request)); !sent) finish_request(generation, sent.error());
    }
}

}  // namespace display_switch

#include "hid/status_thread.h"

#include <algorithm>

#include "common/commands.h"
#include "common/runtime.h"
#include "diagnostics/log.h"
#include "hid/report_table.h"

namespace hid {

// ---- Battery report channel ----

namespace detail {
struct BatterySlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<BatteryMessage> message;
    bool senders_gone = false;
    bool receiver_gone = false;
    bool woken = false;
};
}  // namespace detail

// Closes the channel for the receiver once the last copy of the sender is gone.
struct BatterySender::Handle {
    std::shared_ptr<detail::BatterySlot> slot;
    ~Handle() {
        std::lock_guard lock(slot->m);
        slot->senders_gone = true;
        slot->cv.notify_all();
    }
};

BatteryChannel BatteryChannel::make() {
    auto slot = std::make_shared<detail::BatterySlot>();
    BatteryChannel ch;
    ch.sender.slot_ = slot;
    ch.sender.handle_ = std::shared_ptr<BatterySender::Handle>(new BatterySender::Handle{slot});
    ch.receiver.slot_ = slot;
    return ch;
}

bool BatterySender::try_send(const BatteryMessage& message) const {
    if (!slot_) return false;
    std::lock_guard lock(slot_->m);
    if (slot_->receiver_gone || slot_->message) return false;
    slot_->message = message;
    slot_->cv.notify_all();
    return true;
}

BatteryReceiver& BatteryReceiver::operator=(BatteryReceiver&& other) noexcept {
    if (this != &other) {
        BatteryReceiver gone(std::move(*this));
        slot_ = std::move(other.slot_);
    }
    return *this;
}

BatteryReceiver::~BatteryReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->m);
    slot_->receiver_gone = true;
    slot_->message.reset();
}

std::variant<std::monostate, BatteryMessage, BatteryReceiver::Closed> BatteryReceiver::receive_for(
    common::Millis timeout) {
    if (!slot_) return Closed{};
    std::unique_lock lock(slot_->m);
    slot_->cv.wait_for(lock, timeout, [&] { return slot_->message.has_value() || slot_->senders_gone; });
    return take(lock);
}

std::variant<std::monostate, BatteryMessage, BatteryReceiver::Closed> BatteryReceiver::receive() {
    if (!slot_) return Closed{};
    std::unique_lock lock(slot_->m);
    slot_->cv.wait(lock, [&] { return slot_->message.has_value() || slot_->senders_gone || slot_->woken; });
    return take(lock);
}

std::function<void()> BatteryReceiver::wake() const {
    return [slot = slot_] {
        if (!slot) return;
        {
            std::lock_guard lock(slot->m);
            slot->woken = true;
        }
        slot->cv.notify_all();
    };
}

std::variant<std::monostate, BatteryMessage, BatteryReceiver::Closed> BatteryReceiver::take(
    std::unique_lock<std::mutex>&) {
    if (slot_->message) {
        BatteryMessage m = *slot_->message;
        slot_->message.reset();
        return m;
    }
    if (slot_->senders_gone) return Closed{};
    return std::monostate{};
}

// ---- Switch-event report ----

namespace {

namespace T = hid::report_table;

constexpr char kTextLength[] = "显示器切换事件报告长度或编号无效";
constexpr char kTextMalformed[] = "显示器切换事件格式无效";
constexpr char kTextReserved[] = "显示器切换事件保留字节非零";
constexpr char kTextSequence[] = "显示器切换事件序列号与动作不一致";

// Layout offsets are payload offsets; the report number sits in front.
constexpr std::size_t at(std::size_t payload_offset) { return payload_offset + 1; }

std::uint32_t u32_le(std::span<const std::uint8_t> b, std::size_t payload_offset) {
    std::size_t i = at(payload_offset);
    return static_cast<std::uint32_t>(b[i]) | static_cast<std::uint32_t>(b[i + 1]) << 8 |
           static_cast<std::uint32_t>(b[i + 2]) << 16 | static_cast<std::uint32_t>(b[i + 3]) << 24;
}

const char* reason_names[] = {"firmware_event", "home_wake", "host_resume", "hotkey"};
constexpr std::uint8_t kReasonHomeWake = 1;

}  // namespace

const char* switch_reason_name(std::uint8_t reason) {
    return reason < std::size(reason_names) ? reason_names[reason] : "unknown";
}

common::Expected<SwitchEvent> decode_switch_event(std::span<const std::uint8_t> b) {
    if (b.size() != T::kReportLength || b[0] != report_id::kSwitchEvents) return common::Unexpected(std::string(kTextLength));
    SwitchEvent e;
    e.action = b[at(T::kR46Get_Action)];
    e.reason = b[at(T::kR46Get_Reason)];
    bool zero_ok = std::all_of(T::kR46Get_Zero.begin(), T::kR46Get_Zero.end(), [&](std::size_t z) { return b[at(z)] == 0; });
    if (b[at(T::kR46Get_Schema)] != T::kR46Get_SchemaValue || e.action > T::kR46Get_ActionMax || e.reason > T::kR46Get_ReasonMax || !zero_ok)
        return common::Unexpected(std::string(kTextMalformed));
    if (std::any_of(b.begin() + static_cast<std::ptrdiff_t>(at(T::kR46Get_ZeroFrom)), b.end(),
                    [](std::uint8_t v) { return v != 0; }))
        return common::Unexpected(std::string(kTextReserved));
    e.sequence = u32_le(b, T::kR46Get_Sequence);
    e.t1 = u32_le(b, T::kR46Get_T1);
    e.t2 = u32_le(b, T::kR46Get_T2);
    bool quiet = e.action == 0 && e.reason == 0;
    bool event = e.action != 0 && e.reason != 0;
    if (e.sequence == 0 ? !quiet : !event) return common::Unexpected(std::string(kTextSequence));
    return e;
}

SwitchEventRules::Outcome SwitchEventRules::apply(const std::string& key, std::uint64_t connection,
                                                  const SwitchEvent& event, const display_switch::Config& config,
                                                  common::SteadyTime now) {
    Outcome out;
    auto found = seen_.find(key);
    const bool known = found != seen_.end();
    // A report without a new event (none yet, or the one already seen) is this connection's
    // baseline, so the next change it shows happened while connected and is live.
    if (event.sequence == 0 || (known && found->second.sequence == event.sequence)) {
        Seen& s = seen_[key];
        if (event.sequence == 0 && !(known && s.sequence == 0)) {
            s.sequence = 0;  // a restarted receiver counts from 0 again
            s.t2 = event.t2;
            s.at = now;
        }
        s.connection = connection;
        return out;
    }

    bool fresh = !known;
    Seen previous = fresh ? Seen{} : found->second;
    Seen& s = seen_[key];
    s.sequence = event.sequence;
    s.t2 = event.t2;
    s.at = now;
    s.connection = connection;

    // After a reconnect the report still holds the last event; act only on one that follows on.
    if (fresh || previous.connection != connection) {
        bool follows = !fresh && now - previous.at < kReconnectEventWindow && event.sequence > previous.sequence &&
                       static_cast<std::uint32_t>(event.t2 - previous.t2) < kReconnectT2LimitMs;
        if (!follows) return out;
    }

    // Receiver clock arithmetic wraps; a t2 before t1 comes out huge and counts as stale.
    std::uint32_t age = event.t2 - event.t1;
    if (age > kEventLifeMs) {
        out.ignored = "stale";
        return out;
    }
    // Action 3 passes the format check but names no target: never read it as a switch to the PC.
    if (event.action != static_cast<std::uint8_t>(SwitchAction::ToQkv) &&
        event.action != static_cast<std::uint8_t>(SwitchAction::ToPc)) {
        out.ignored = "unknown_action";
        return out;
    }
    auto direction = event.action == static_cast<std::uint8_t>(SwitchAction::ToQkv) ? display_switch::Direction::ToQkv
                                                                                     : display_switch::Direction::ToPc;
    if (previous.last_target == direction && now - previous.last_request_at < kSwitchCooldown) {
        out.ignored = "cooldown";
        return out;
    }

    bool to_qkv = direction == display_switch::Direction::ToQkv;
    bool allowed = config.enabled && !config.monitor_id.empty() && (to_qkv ? config.switch_to_qkv : config.switch_to_pc);
    if (!allowed) {
        out.ignored = "disabled";
        return out;
    }
    display_switch::SwitchRequest r;
    r.monitor_id = config.monitor_id;
    r.target_input = to_qkv ? config.qkv_input : config.pc_input;
    r.expires = now + common::Millis(kEventLifeMs - age);
    r.direction = direction;
    r.reason = switch_reason_name(event.reason);
    r.retry_window = to_qkv ? common::Millis(0) : display_switch::kToPcRetryWindow;
    r.sleep_pc = to_qkv && event.reason == kReasonHomeWake && config.sleep_pc_on_qkv_switch;
    s.last_target = direction;
    s.last_request_at = now;
    out.request = std::move(r);
    return out;
}

// ---- The thread ----

StatusThread::StatusThread(StatusThreadDeps deps) : deps_(std::move(deps)), next_keep_alive_(deps_.clock->now()) {}

void StatusThread::cycle() {
    std::optional<Request> probe, battery_read, switch_read;
    std::optional<DeviceInfo> identity;
    std::string switch_key;
    std::optional<std::string> switch_board;
    {
        auto locked = deps_.backend->lock_backend();
        if (!locked) return;  // a poisoned backend has nothing left to watch
        auto& backend = *locked.value();
        backend.poll(false);
        identity = backend.identity();
        auto now = deps_.clock->now();
        if (now >= next_keep_alive_) {
            next_keep_alive_ = now + kKeepAliveEvery;
            if (backend.connection_live() && identity) {
                if (auto p = backend.make_probe_request()) probe = std::move(p.value());
                if (!identity->is_maintenance())
                    if (auto r = backend.make_read_request(identity->id, report_id::kRuntimeStatus))
                        battery_read = std::move(r.value());
            }
        }
        const bool serial_busy = deps_.serial && deps_.serial->in_use();
        if (identity && identity->display_switch_supported && !identity->is_maintenance() &&
            backend.connection_live() && !serial_busy) {
            if (auto r = backend.make_read_request(identity->id, report_id::kSwitchEvents)) {
                switch_read = std::move(r.value());
                switch_board = board_key(identity->serial_number);
                // Without an address the receiver is told apart by its connection only.
                switch_key = switch_board.value_or("connection:" + identity->connection_key);
            }
        }
    }

    bool probe_failed = false;
    if (probe) {
        if (!transact_read(*probe)) {
            probe_failed = true;
            if (auto locked = deps_.backend->lock_backend()) {
                auto& backend = *locked.value();
                if (backend.identity() && identity && backend.identity()->id == identity->id) {
                    backend.mark_dead(identity->id);
                    backend.poll(false);
                }
                identity = backend.identity();
            }
        } else if (battery_read) {
            auto reply = transact_read(*battery_read);
            if (reply && deps_.battery) deps_.battery.try_send(BatteryMessage{identity->id, reply.value()});
        }
    }

    announce(identity);

    std::pair<bool, bool> now_told{identity.has_value(), identity && identity->display_switch_supported};
    if (told_display_ != now_told) {
        told_display_ = now_told;
        if (deps_.display) deps_.display->update_receiver(now_told.first, now_told.second);
    }

    if (switch_read && !probe_failed) {
        auto reply = transact_read(*switch_read);
        if (reply) handle_switch_report(reply.value(), switch_key, switch_board, identity ? identity->id : 0);
    }
}

void StatusThread::announce(const std::optional<DeviceInfo>& identity) {
    bool same = announced_.has_value() == identity.has_value() && (!identity || announced_->id == identity->id);
    if (same) return;
    announced_ = identity;
    nlohmann::json data = {{"device_id", identity ? nlohmann::json(identity->id) : nlohmann::json(nullptr)},
                           {"connected", identity.has_value()}};
    diagnostics::log_event(diagnostics::Level::Info, "receiver.connection", data);
    if (deps_.events) deps_.events->emit_record(kStatusEvent, device_info_json(identity));
}

void StatusThread::handle_switch_report(const Report& reply, const std::string& key,
                                        const std::optional<std::string>& board, std::uint64_t connection) {
    auto decoded = decode_switch_event(reply);
    if (!decoded) {
        diagnostics::log_event(diagnostics::Level::Error, "display_switch.decode_failed", {{"error", decoded.error()}});
        return;
    }
    if (!deps_.display) return;
    auto config = deps_.display_config ? deps_.display_config() : display_switch::Config{};
    auto& event = decoded.value();
    auto outcome = rules_.apply(key, connection, event, config, deps_.clock->now());
    if (outcome.ignored) {
        diagnostics::log_event(diagnostics::Level::Info, "display_switch.ignored",
                               {{"reason", *outcome.ignored}, {"sequence", event.sequence}});
        return;
    }
    if (!outcome.request) return;
    outcome.request->board_key = board.value_or("");
    if (outcome.request->direction == display_switch::Direction::ToPc) deps_.display->revoke_pending_sleep();
    if (deps_.display_status)
        deps_.display_status(kSwitchingPrefix + std::to_string(outcome.request->target_input) + kSwitchingSuffix);
    deps_.display->submit(std::move(*outcome.request));
}

void start_status_thread(common::Runtime& runtime, StatusThreadDeps deps) {
    runtime.spawn_tracked("receiver-status", [&runtime, deps = std::move(deps)]() mutable {
        StatusThread thread(std::move(deps));
        do {
            thread.cycle();
        } while (runtime.wait_for(kStatusCycle));
    });
}

}  // namespace hid

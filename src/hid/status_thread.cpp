/*
 * Watches the receiver from one background thread and passes on what it finds. Each cycle polls
 * the backend under its lock, sends any due keep-alive with the lock released, then announces a
 * changed connection and runs the display switch on the same snapshot. Battery replies leave
 * through a one-message channel whose two ends share a mutex-guarded slot and learn of each
 * other's end through flags in it. Between cycles the thread waits a fixed time, or sleeps until
 * the interfaces change when there is no receiver and no observer.
 */
#include "hid/status_thread.h"

#include <algorithm>

#include "common/commands.h"
#include "common/runtime.h"
#include "diagnostics/log.h"
#include "hid/report_table.h"

namespace hid {

// ---- Battery report channel ----

namespace detail {
// State shared by both ends of the channel, guarded by m. The three flags only go from false to
// true, so a wake that comes before receive() is not lost.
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
    // Copies of the sender share this one Handle, so its destructor marks the senders gone once,
    // after the last copy. The receiver holds only the slot and does not keep the Handle alive.
    ch.sender.handle_ = std::shared_ptr<BatterySender::Handle>(new BatterySender::Handle{slot});
    ch.receiver.slot_ = slot;
    return ch;
}

bool BatterySender::try_send(const BatteryMessage& message) const {
    if (!slot_) return false;
    std::lock_guard lock(slot_->m);
    // An unread message is kept and the newer one dropped, so the status thread never waits for a
    // slow reader.
    if (slot_->receiver_gone || slot_->message) return false;
    slot_->message = message;
    slot_->cv.notify_all();
    return true;
}

BatteryReceiver& BatteryReceiver::operator=(BatteryReceiver&& other) noexcept {
    if (this != &other) {
        // Moving the old slot into a local runs the destructor on it, which tells that channel's
        // senders the receiver is gone. Overwriting slot_ directly would leave them filling a slot
        // nobody reads.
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
    // The wake flag is left out of this condition on purpose of the timeout: wake() ends receive()
    // only, and a timed wait runs until a message, closure or its limit.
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
    // The function owns a reference to the slot, which is why it stays callable after the receiver
    // is destroyed.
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
    // The message is checked before the flags, so one sent just before the last sender went away
    // is still delivered, and Closed follows on the next call.
    if (slot_->message) {
        BatteryMessage m = *slot_->message;
        slot_->message.reset();
        return m;
    }
    if (slot_->senders_gone) return Closed{};
    return std::monostate{};
}

// ---- The thread ----

StatusThread::StatusThread(StatusThreadDeps deps) : deps_(std::move(deps)), next_keep_alive_(deps_.clock->now()) {}

void StatusThread::cycle() {
    std::optional<Request> probe, battery_read;
    std::optional<DeviceInfo> identity;
    bool live = false;
    {
        auto locked = deps_.backend->lock_backend();
        if (!locked) return;  // a poisoned backend has nothing left to watch
        auto& backend = *locked.value();
        backend.poll(false);
        identity = backend.identity();
        live = backend.connection_live();
        idle_mark_ = identity ? std::nullopt : backend.idle_mark();
        auto now = deps_.clock->now();
        if (now >= next_keep_alive_) {
            // Counted from now, not from the missed due time: a keep-alive due at 2000 ms but run
            // at 2100 ms is next due at 4100 ms, so a delay causes no burst.
            next_keep_alive_ = now + kKeepAliveEvery;
            if (backend.connection_live() && identity) {
                if (auto p = backend.make_probe_request()) probe = std::move(p.value());
                if (!identity->is_maintenance())
                    if (auto r = backend.make_read_request(identity->id, report_id::kRuntimeStatus))
                        battery_read = std::move(r.value());
            }
        }
    }

    bool probe_failed = false;
    if (probe) {
        if (!transact_read(*probe)) {
            probe_failed = true;
            if (auto locked = deps_.backend->lock_backend()) {
                auto& backend = *locked.value();
                // The lock was free during the probe, so the connection may have been replaced
                // meanwhile. Comparing ids keeps a failed probe of the old connection from killing
                // the new one.
                if (backend.identity() && identity && backend.identity()->id == identity->id) {
                    backend.mark_dead(identity->id);
                    // Polling again at once lets this same cycle announce the loss or a
                    // replacement, instead of the next one.
                    backend.poll(false);
                }
                identity = backend.identity();
                live = backend.connection_live();
            }
        } else if (battery_read) {
            // Read only after the probe succeeded; a failure here just skips the battery message
            // and leaves the connection alive.
            auto reply = transact_read(*battery_read);
            if (reply && deps_.battery) deps_.battery.try_send(BatteryMessage{identity->id, reply.value()});
        }
    }

    announce(identity);

    display_switch_step(identity, live, !probe_failed);
}

void StatusThread::announce(const std::optional<DeviceInfo>& identity) {
    // Ids are compared as well as presence, so a replug from id 4 to id 5 between two cycles is
    // announced although a receiver was there both times.
    bool same = announced_.has_value() == identity.has_value() && (!identity || announced_->id == identity->id);
    if (same) return;
    announced_ = identity;
    nlohmann::json data = {{"device_id", identity ? nlohmann::json(identity->id) : nlohmann::json(nullptr)},
                           {"connected", identity.has_value()}};
    diagnostics::log_event(diagnostics::Level::Info, "receiver.connection", data);
    if (deps_.events) deps_.events->emit_record(kStatusEvent, device_info_json(identity));
}

void StatusThread::display_switch_step(const std::optional<DeviceInfo>& identity, bool live, bool read_allowed) {
    if (!deps_.display) return;
    display_switch::ReceiverView view;
    if (identity) {
        view.present = true;
        view.connection = identity->id;
        view.connection_live = live;
        view.maintenance = identity->is_maintenance();
        view.switch_events = identity->display_switch_supported;
        view.board_key = board_key(identity->serial_number);
    }
    // After a failed keep-alive this cycle reads nothing more from the receiver, nor while a
    // serial command runs or a port is open.
    if (deps_.serial && deps_.serial->in_use()) read_allowed = false;
    // Stays empty when reading is not allowed; the display switch still gets its cycle and the
    // view.
    display_switch::ReadSwitchReport read;
    if (read_allowed)
        read = [backend = deps_.backend](std::uint64_t connection) -> std::optional<std::vector<std::uint8_t>> {
            std::optional<Request> request;
            // The lock lasts only for building the request and is released before transact_read,
            // so other users of the backend are not held up by device I/O.
            if (auto locked = backend->lock_backend())
                if (auto r = locked.value()->make_read_request(connection, report_id::kSwitchEvents))
                    request = std::move(r.value());
            if (!request) return std::nullopt;
            auto reply = transact_read(*request);
            if (!reply) return std::nullopt;
            return std::vector<std::uint8_t>(reply.value().begin(), reply.value().end());
        };
    deps_.display->handle_switch_event_cycle(view, read);
}

void StatusWatch::set_observed(bool observed) {
    // Only the change from false to true wakes the thread; setting true twice does nothing more.
    if (observed_.exchange(observed) != observed && observed) wake();
}

void start_status_thread(common::Runtime& runtime, StatusThreadDeps deps) {
    auto watch = deps.watch;
    // The sleep for an interface change does not watch the runtime, so without this wake an idle
    // thread would hold up the shutdown.
    if (watch) runtime.add_shutdown_wake([watch] { watch->wake(); });
    runtime.spawn_tracked("receiver-status", [&runtime, watch, deps = std::move(deps)]() mutable {
        StatusThread thread(std::move(deps));
        for (;;) {
            thread.cycle();
            // With nothing to tick and nobody following, the next cycle waits for a change: what
            // the cycle would see and tell is the same until then.
            const auto mark = thread.idle_mark();
            // A true result may come from the shutdown wake, hence the check below. A false one
            // falls through to the timed wait, which keeps the loop from spinning when watching is
            // impossible.
            if (mark && watch && !watch->observed() && watch->sleep_until_change(*mark)) {
                if (runtime.shutting_down()) break;
            } else if (!runtime.wait_for(kStatusCycle)) {
                break;
            }
        }
    });
}

}  // namespace hid

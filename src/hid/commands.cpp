/*
 * Carries out the HID commands: it checks each call, takes the backend lock, builds requests from
 * the backend's current state and turns results into replies. Reads and writes run in two phases,
 * with requests built while the lock is held and executed after it is released, so a slow receiver
 * does not block other users of the backend. Failed reads and writes are logged at a single exit
 * before the error goes back to the caller. register_commands binds the operations to command
 * names, and the handlers share one HidCommands object.
 */
#include "hid/commands.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "diagnostics/log.h"
#include "hid/identity.h"

namespace hid {

// Turns the caller's wall-clock expiry into a steady-clock deadline, so later changes to the
// system time cannot move it. With wall time 10000 and expiry 10250.9, the deadline is steady_now
// + 250 ms, or less if kWriteOperationCap is smaller.
common::Expected<common::SteadyTime> write_deadline(common::SteadyTime steady_now, long long wall_now_ms,
                                            double expires_at_ms) {
    // A negative wall time means the clock could not be read, so no remaining time can be computed
    // from it.
    if (wall_now_ms < 0) return common::Unexpected(text::kWallClockUnavailable);
    // NaN compares false, so it falls through to the expired answer as well.
    if (!(expires_at_ms > static_cast<double>(wall_now_ms))) return common::Unexpected(text::kWriteRequestExpired);
    // Rounding down never grants more time than the caller allowed. An expiry less than 1 ms ahead
    // gives a budget of 0, so the deadline equals steady_now.
    double ahead = std::floor(expires_at_ms - static_cast<double>(wall_now_ms));
    // The comparison is made in double before the cast: a huge or infinite expiry takes the cap
    // and never reaches the conversion to long long, where an out-of-range value would be
    // undefined behaviour.
    auto budget = ahead >= static_cast<double>(kWriteOperationCap.count())
                      ? kWriteOperationCap
                      : common::Millis(static_cast<long long>(ahead));
    return steady_now + budget;
}

HidCommands::HidCommands(std::shared_ptr<SharedBackend> backend, DeviceApi& api, common::Clock& clock,
                         std::function<bool()> console_update_running, WallClock wall_clock)
    : backend_(std::move(backend)),
      api_(api),
      clock_(clock),
      console_update_running_(std::move(console_update_running)),
      wall_clock_(std::move(wall_clock)) {}

// Callers choose whether to wait for the apply token as well: write and open_session do, the
// others pass false.
common::Expected<SharedBackend::Lock> HidCommands::lock(common::Millis budget, bool wait_for_apply_token) {
    return acquire_backend(*backend_, clock_, budget, wait_for_apply_token);
}

common::Expected<nlohmann::ordered_json> HidCommands::status() {
    // A sleeping status thread looks again, in case a change came that no event told of.
    api_.wake_change_wait();
    auto l = lock(kCommandLockBudget, false);
    if (!l) return common::Unexpected(l.error());
    auto& b = *l.value();
    // With two driver calls still out, a new identity could belong to either; wait for them.
    if (b.pending_retired_count() > 1) {
        // An open write outcome is the more specific reason, so it is reported ahead of the
        // general message.
        if (auto p = b.pending_write_error()) return common::Unexpected(*p);
        return common::Unexpected(text::kTwoDriverTasksPending);
    }
    return device_info_json(b.live_identity());
}

// Asks the device API directly and takes no backend lock, so it can answer while the backend is
// busy.
common::Expected<nlohmann::ordered_json> HidCommands::inventory() {
    auto inv = hid_inventory(api_);
    if (!inv.ok) return common::Unexpected(inv.error);
    return inv.interfaces;
}

// The inner lambda lets every failure, from the lock to the transfer, leave through the one log
// call below.
common::Expected<Report> HidCommands::read(std::uint64_t device_id, std::uint8_t report) {
    auto result = [&]() -> common::Expected<Report> {
        // Declared outside the block so that the request outlives the lock, which is released at
        // the closing brace before transact_read runs.
        std::optional<Request> request;
        {
            auto l = lock(kCommandLockBudget, false);
            if (!l) return common::Unexpected(l.error());
            auto r = l.value()->make_read_request(device_id, report);
            if (!r) return common::Unexpected(r.error());
            request = std::move(r.value());
        }
        return transact_read(*request);
    }();
    if (!result)
        diagnostics::log_event(diagnostics::Level::Error, "hid.read.failed",
                               {{"device_id", device_id}, {"report", report}, {"error", result.error()}});
    return result;
}

// Returns either one reply per requested report, in the same order, or an error; replies already
// read are dropped when a later one fails.
common::Expected<std::vector<Report>> HidCommands::read_batch(std::uint64_t device_id,
                                                      const std::vector<std::uint8_t>& reports) {
    // Stays empty when the failure belongs to no single report, such as a bad count or a lock that
    // was not obtained; the log entry then has no "report" field.
    std::optional<std::uint8_t> failed_report;
    auto result = [&]() -> common::Expected<std::vector<Report>> {
        if (reports.empty() || reports.size() > kMaxBatchReads) return common::Unexpected(text::kBadBatchCount);
        std::vector<Request> requests;
        {
            // One lock covers the building of all requests, so the connection cannot be replaced
            // between two of them.
            auto l = lock(kCommandLockBudget, false);
            if (!l) return common::Unexpected(l.error());
            for (auto report : reports) {
                auto r = l.value()->make_read_request(device_id, report);
                if (!r) {
                    failed_report = report;
                    return common::Unexpected(r.error());
                }
                requests.push_back(std::move(r.value()));
            }
        }
        std::vector<Report> replies;
        for (const auto& request : requests) {
            auto reply = transact_read(request);
            if (!reply) {
                // The first byte of a request buffer is the report number, so the failing report
                // is known without a separate index.
                failed_report = request.buffer[0];
                return common::Unexpected(reply.error());
            }
            replies.push_back(reply.value());
        }
        return replies;
    }();
    if (!result) {
        nlohmann::json data{{"device_id", device_id}, {"reports", reports}, {"error", result.error()}};
        if (failed_report) data["report"] = *failed_report;
        diagnostics::log_event(diagnostics::Level::Error, "hid.read_batch.failed", data);
    }
    return result;
}

// All checks and the building of the request happen under one lock, so the device, session and
// token states they rely on cannot change through the backend in between. Only the transfer runs
// unlocked.
common::Status HidCommands::write(const WriteCall& call) {
    auto result = [&]() -> common::Status {
        std::optional<Request> request;
        {
            auto l = lock(kCommandLockBudget, true);
            if (!l) return common::Unexpected(l.error());
            auto& b = *l.value();
            std::optional<common::SteadyTime> deadline;
            if (call.expires_at_ms) {
                // Both clocks are read after the lock is obtained, so waiting counts against the
                // expiry: a call with 300 ms left that waits 100 ms gets at most 200 ms. Without
                // an expiry, deadline stays empty.
                auto d = write_deadline(clock_.now(), wall_clock_(), *call.expires_at_ms);
                if (!d) return common::Unexpected(d.error());
                deadline = d.value();
            }
            // Only the address report is refused during a console update. The callback is tested
            // first because calling an empty std::function throws.
            if (call.report == report_id::kAddress && console_update_running_ && console_update_running_())
                return common::Unexpected(text::kConsoleUpdating);
            const bool mutating = is_ui_mutating(call.report, call.data);
            // Waiting in lock does not replace this check: a token that is still held refuses the
            // write.
            if (b.apply_token_held()) return common::Unexpected(text::kPresetCheckRunning);
            // Checked before the session, so a stale device id is reported as such and not as a
            // session error.
            if (auto c = b.check_device(call.device_id); !c) return common::Unexpected(c.error());
            auto session = accept_session_write(b, call.device_id, call.session_token);
            if (!session) return common::Unexpected(session.error());
            auto r = b.make_write_request(call.device_id, call.report, call.data, deadline);
            if (!r) return common::Unexpected(r.error());
            // The request shares the session's end flag, so ending the session can still reach
            // this write after the lock is released.
            r->cancel = session->end;
            // Other writes leave counts null and are therefore not counted.
            if (mutating) r->counts = b.write_counts();
            request = std::move(r.value());
        }
        return transact_write(*request);
    }();
    if (!result)
        diagnostics::log_event(diagnostics::Level::Error, "hid.write.failed",
                               {{"device_id", call.device_id}, {"report", call.report}, {"error", result.error()}});
    return result;
}

// Has its own lock budget, separate from the one used by the other commands.
common::Expected<std::uint64_t> HidCommands::open_session(std::uint64_t device_id) {
    auto l = lock(kSessionOpenLockBudget, true);
    if (!l) return common::Unexpected(l.error());
    return open_ui_session(*l.value(), device_id);
}

// An error here only means that the lock was not obtained; nothing from close_ui_session is passed
// on to the caller.
common::Status HidCommands::close_session(std::uint64_t device_id, std::uint64_t token) {
    auto l = lock(kCommandLockBudget, false);
    if (!l) return common::Unexpected(l.error());
    close_ui_session(*l.value(), device_id, token);
    return {};
}

common::Status HidCommands::guard(bool active) {
    auto l = lock(kCommandLockBudget, false);
    if (!l) return common::Unexpected(l.error());
    set_ui_guard(*l.value(), active);
    return {};
}

// ---- registration ----

namespace {

using common::Args;
using common::Json;
using common::Reply;

// Gives an array of numbers with the report number first: bytes 0x0F, 0xFF become 15, 255.
Json report_json(const Report& r) { return Json(std::vector<int>(r.begin(), r.end())); }

// to_json runs only on success, so converters need not handle errors.
template <class T, class F>
Reply answer(const common::Expected<T>& result, F&& to_json) {
    if (!result) return Reply::fail(result.error());
    return Reply::of(to_json(result.value()));
}

// A declared record (the identity record, the interface list) keeps its member order.
Reply record_or_error(const common::Expected<nlohmann::ordered_json>& result) {
    if (!result) return Reply::fail(result.error());
    return Reply::of_record(result.value());
}

// A successful Status carries no value, so the reply is null.
Reply null_or_error(const common::Status& result) {
    return result ? Reply::null() : Reply::fail(result.error());
}

}  // namespace

// Each handler holds a shared_ptr to the same HidCommands, which lives as long as any of them. api
// and clock are passed by reference and must outlive the handlers.
void register_commands(common::CommandTable& table, std::shared_ptr<SharedBackend> backend, DeviceApi& api,
                       common::Clock& clock, std::function<bool()> console_update_running, WallClock wall_clock) {
    auto hid = std::make_shared<HidCommands>(std::move(backend), api, clock, std::move(console_update_running),
                                             std::move(wall_clock));
    using common::CommandKind;
    table.add("hid_status", CommandKind::Task, [hid](const Json&, const common::CallContext&) {
        return record_or_error(hid->status());
    });
    table.add("hid_inventory", CommandKind::Task, [hid](const Json&, const common::CallContext&) {
        return record_or_error(hid->inventory());
    });
    table.add("hid_read", CommandKind::Task, [hid](const Json& json, const common::CallContext&) {
        Args args("hid_read", json);
        auto id = args.unsigned_integer("id");
        auto report = args.byte("report");
        return answer(hid->read(id, report), report_json);
    });
    table.add("hid_read_batch", CommandKind::Task, [hid](const Json& json, const common::CallContext&) {
        Args args("hid_read_batch", json);
        auto id = args.unsigned_integer("id");
        auto reports = args.bytes("reports");
        return answer(hid->read_batch(id, reports), [](const std::vector<Report>& replies) {
            Json out = Json::array();
            for (const auto& r : replies) out.push_back(report_json(r));
            return out;
        });
    });
    table.add("hid_write", CommandKind::Task, [hid](const Json& json, const common::CallContext&) {
        Args args("hid_write", json);
        WriteCall call;
        call.device_id = args.unsigned_integer("id");
        call.report = args.byte("report");
        call.data = args.bytes("data");
        call.session_token = args.unsigned_integer("sessionToken");
        // Without expiresAt the field stays empty and write passes no caller deadline.
        call.expires_at_ms = args.optional_number("expiresAt");
        return null_or_error(hid->write(call));
    });
    table.add("hid_ui_session", CommandKind::Task, [hid](const Json& json, const common::CallContext&) {
        Args args("hid_ui_session", json);
        auto id = args.unsigned_integer("id");
        // The reply depends on the direction: opening returns the new token, closing returns null.
        // "token" is read only when closing, so an opening call need not send it.
        if (args.boolean("active"))
            return answer(hid->open_session(id), [](std::uint64_t token) { return Json(token); });
        return null_or_error(hid->close_session(id, args.unsigned_integer("token")));
    });
    table.add("hid_ui_guard", CommandKind::Task, [hid](const Json& json, const common::CallContext&) {
        Args args("hid_ui_guard", json);
        return null_or_error(hid->guard(args.boolean("active")));
    });
    // The receiver's USB wake needs no host-side switch on this platform.
    table.add("host_wake_usb_set", CommandKind::Task, [](const Json& json, const common::CallContext&) {
        // The argument is still read, though its value has no effect, and the reply is null as for
        // a successful setting.
        Args args("host_wake_usb_set", json);
        (void)args.boolean("enabled");
        return Reply::null();
    });
}

}  // namespace hid

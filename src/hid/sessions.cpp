/*
 * Governs access to the receiver backend and which page writes count. The functions taking a
 * Backend& do no locking themselves; they work on the session, token counter and guard lease kept
 * in it, so the caller should hold the lock that acquire_backend hands out. Opening issues a
 * token, a write must bring it back with the same device id, and closing or reopening ends the
 * session through a shared flag.
 */
#include "hid/sessions.h"

#include <algorithm>
#include <memory>

namespace hid {

common::Expected<SharedBackend::Lock> acquire_backend(SharedBackend& shared, common::Clock& clock, common::Millis budget,
                                              bool wait_for_apply_token) {
    common::Deadline deadline(clock, budget);
    for (;;) {
        SharedBackend::LockFailure why = SharedBackend::LockFailure::Busy;
        std::optional<SharedBackend::Lock> lock = shared.try_lock(&why);
        if (lock) {
            if (!wait_for_apply_token || !(*lock)->apply_token_held() || deadline.expired(clock))
                return std::move(*lock);
            lock.reset();  // let the preset engine finish its round
        } else if (why == SharedBackend::LockFailure::Poisoned) {
            return common::Unexpected(text::kStateUnavailable);
        } else if (deadline.expired(clock)) {
            return common::Unexpected(text::kInterfaceBusy);
        }
        // The sleep is cut to the time left, so with 2 ms remaining it waits 2 ms, not a full
        // step, and the last try falls at the deadline. The 1 ms floor keeps the loop from
        // spinning.
        clock.sleep_for(std::max(common::Millis{1}, std::min(kRetryStep, deadline.remaining(clock))));
    }
}

namespace {
void end_session(Backend& backend) {
    auto& session = backend.ui_session();
    if (!session) return;
    // Copies returned by accept_session_write share this flag, so it has to be set before the
    // reset; otherwise their holders could not tell that the session ended.
    session->end->store(true);
    session.reset();
}
}  // namespace

common::Expected<std::uint64_t> open_ui_session(Backend& backend, std::uint64_t device_id) {
    if (backend.apply_token_held()) return common::Unexpected(text::kPresetCheckRunning);
    if (auto c = backend.check_device(device_id); !c) return common::Unexpected(c.error());
    auto& counter = backend.session_token_counter();
    // A counter of 2^53 - 2 still passes and yields 2^53 - 1, the largest token; the next open is
    // refused. All refusals come before end_session, so a failed open leaves the earlier session
    // running.
    if (counter > kLastSessionTokenBase) return common::Unexpected(text::kSessionExhausted);
    ++counter;
    end_session(backend);
    backend.ui_session() = UiSession{device_id, counter, std::make_shared<std::atomic<bool>>(false),
                                     backend.clock().now() + kSessionLifetime};
    return counter;
}

void close_ui_session(Backend& backend, std::uint64_t device_id, std::uint64_t token) {
    auto& session = backend.ui_session();
    if (session && session->device_id == device_id && session->token == token) end_session(backend);
}

common::Expected<UiSession> accept_session_write(Backend& backend, std::uint64_t device_id, std::uint64_t token) {
    auto& session = backend.ui_session();
    if (!session || session->device_id != device_id || session->token != token)
        return common::Unexpected(text::kSessionEnded);
    session->expiry = backend.clock().now() + kSessionLifetime;
    return *session;
}

void set_ui_guard(Backend& backend, bool active) {
    if (active)
        backend.guard_lease() = backend.clock().now() + kGuardLease;
    else
        backend.guard_lease().reset();
}

namespace {
// Reports that leave the configuration alone when their second payload byte is 0.
constexpr std::uint8_t kChangeUnlessZero[] = {15, 17, 18, 19, 20, 21, 22, 23, 24, 27};
constexpr std::uint8_t kFullConfig = 25;  // changes only from sub-command 2 on
constexpr std::uint8_t kFullConfigFirstChange = 2;
constexpr std::uint8_t kHostSwitch = 28;  // changes unless sub-command 2
constexpr std::uint8_t kHostSwitchNoChange = 2;
}  // namespace

bool is_ui_mutating(std::uint8_t report, std::span<const std::uint8_t> data) {
    // A payload shorter than two bytes counts as sub-command 0: report 15 then changes nothing,
    // while report 28 does.
    const std::uint8_t sub = data.size() > 1 ? data[1] : 0;
    if (report == report_id::kLoopback) return false;
    if (report == kHostSwitch) return sub != kHostSwitchNoChange;
    if (report == kFullConfig) return sub >= kFullConfigFirstChange;
    if (std::find(std::begin(kChangeUnlessZero), std::end(kChangeUnlessZero), report) !=
        std::end(kChangeUnlessZero))
        return sub != 0;
    // Unlisted reports count as changing, so a new read-only report must be added above.
    return true;
}

}  // namespace hid

/*
 * Runs a thread that brings the receiver's overlay to the wanted state and rewrites it at
 * intervals while it is on. The owner and the thread share one block: update() stores the wanted
 * state there and reads back the thread's final report, and the thread looks at that state on each
 * turn, parking about 10 ms in between. The backend lock is only tried, and it is released before
 * a transfer; a busy backend postpones the step to a later turn. A failed step ends the thread for
 * good.
 */
#include "game_audio/overlay.h"

#include <pthread.h>

#include <system_error>

namespace game_audio {

// desired and stop are atomics read without the lock, while failure and ended are guarded by m.
// clock is a plain pointer, so the clock must outlive the thread. desired starts true, so the
// thread tries to switch the overlay on even before the first update().
struct Overlay::Shared {
    std::shared_ptr<hid::SharedBackend> backend;
    std::uint64_t connection = 0;
    common::Clock* clock = nullptr;
    std::atomic<bool> desired{true};
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable wake;
    std::optional<std::string> failure;  // the thread's one report
    bool ended = false;
};

namespace {

using Shared = Overlay::Shared;
using LockFailure = hid::SharedBackend::LockFailure;

// What one step of the thread came to.
enum class Step { Done, Skipped, Failed };

// The thread's own state, touched by no other thread and so unlocked. applied is the last state
// written with success, not the wanted one.
struct Thread {
    explicit Thread(Shared& shared) : s(shared) {}
    Shared& s;
    bool applied = false;
    std::optional<common::SteadyTime> last_write;
    std::string failure;

    Step fail(std::string text) {
        failure = std::move(text);
        return Step::Failed;
    }

    // Reads report 41 and checks that the firmware has the overlay.
    Step check_support() {
        LockFailure why{};
        auto lock = s.backend->try_lock(&why);
        if (!lock) return why == LockFailure::Poisoned ? fail(kReceiverStateUnavailable) : Step::Skipped;
        auto request = (*lock)->make_read_request(s.connection, kOverlayReport);
        lock.reset();
        if (!request) return fail(request.error());
        auto reply = hid::transact_read(request.value());
        if (!reply) return fail(reply.error());
        // Index 21 needs a reply of at least 22 bytes; a shorter one counts as no support.
        if (reply.value().size() <= kOverlaySupportByte || reply.value()[kOverlaySupportByte] != 1)
            return fail(kOverlayFirmwareTooOld);
        return Step::Done;
    }

    Step write(bool want, bool seen) {
        // seen is the wanted state turn() acted on. If it has changed since, or a stop came in,
        // this write would be stale, so it is left out.
        if (s.stop.load() || s.desired.load() != seen) return Step::Skipped;
        LockFailure why{};
        auto lock = s.backend->try_lock(&why);
        if (!lock) return why == LockFailure::Poisoned ? fail(kReceiverStateUnavailable) : Step::Skipped;
        const auto payload = overlay_report(want);
        auto request = (*lock)->make_write_request(s.connection, kOverlayReport, payload, std::nullopt);
        lock.reset();
        if (!request) return fail(request.error());
        if (auto written = hid::transact_write(request.value()); !written) return fail(written.error());
        last_write = s.clock->now();
        applied = want;
        return Step::Done;
    }

    Step turn() {
        const bool desired = s.desired.load();
        if (desired == applied) {
            if (!applied) return Step::Done;
            // After a write at 0 ms, turns at 10 to 40 ms do nothing, and the first one at 50 ms
            // or later renews.
            if (last_write && s.clock->now() - *last_write < kOverlayRenew) return Step::Done;
            return write(true, desired);
        }
        if (desired) {
            const Step support = check_support();
            if (support != Step::Done) return support;
            return write(true, desired);
        }
        return write(false, desired);
    }

    // One attempt, only with a free backend; the result does not matter any more.
    void switch_off_on_stop() {
        if (!applied) return;
        auto lock = s.backend->try_lock();
        if (!lock) return;
        const auto payload = overlay_report(false);
        auto request = (*lock)->make_write_request(s.connection, kOverlayReport, payload, std::nullopt);
        lock.reset();
        if (request) (void)hid::transact_write(request.value());
    }

    void run() {
        while (!s.stop.load()) {
            if (turn() == Step::Failed) break;
            std::unique_lock lock(s.m);
            // Only stop ends the park early; a change of desired waits for the next turn.
            s.wake.wait_for(lock, kOverlayPark, [&] { return s.stop.load(); });
        }
        // Reached after a failure too, so an overlay that was on still gets one attempt to go off.
        switch_off_on_stop();
        std::lock_guard lock(s.m);
        if (!failure.empty()) s.failure = failure;
        s.ended = true;
    }
};

}  // namespace

std::array<std::uint8_t, hid::kPayloadSize> overlay_report(bool on) {
    std::array<std::uint8_t, hid::kPayloadSize> p{};
    p[0] = 4;
    p[1] = on ? 1 : 0;
    return p;
}

common::Expected<std::unique_ptr<Overlay>> Overlay::start(std::shared_ptr<hid::SharedBackend> backend,
                                                          std::uint64_t connection, common::Clock& clock) {
    auto shared = std::make_shared<Shared>();
    shared->backend = std::move(backend);
    shared->connection = connection;
    shared->clock = &clock;
    std::unique_ptr<Overlay> handle(new Overlay(shared));
    try {
        handle->thread_ = std::thread([shared] {
            pthread_setname_np(pthread_self(), kOverlayThreadName);
            Thread(*shared).run();
        });
    } catch (const std::system_error& e) {
        return common::Unexpected(std::string(e.code().message()));
    }
    return handle;
}

Overlay::~Overlay() {
    shared_->stop.store(true);
    {
        // Taking m closes the gap between the thread's test of stop and its sleep, so the
        // notification cannot be missed.
        std::lock_guard lock(shared_->m);
        shared_->wake.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> Overlay::update(bool desired) {
    shared_->desired.store(desired);
    std::lock_guard lock(shared_->m);
    if (shared_->failure) return shared_->failure;
    if (shared_->ended) return std::string(kOverlayThreadEnded);
    return std::nullopt;
}

}  // namespace game_audio

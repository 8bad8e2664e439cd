/*
 * Keeps blocking device calls off the callers' threads, so that a call that hangs costs a
 * timed-out request and a retired connection. A request built by Backend carries the sender,
 * deadline and flags it needs; transact queues it as a Job, the connection's worker runs it, and
 * the answer returns through a ReplySlot. The shared ConnectionFlags tell both sides whether the
 * connection is void and whether a write is running or has an unknown outcome. Backend::poll moves
 * the connection through its life: probe, retire, connect, install. SharedBackend guards the
 * Backend itself with a mutex.
 */
#include "hid/backend.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

#include "diagnostics/log.h"
#include "hid/discovery.h"

namespace hid {

namespace detail {

// How long a waiter sleeps between looks at the (possibly injected) clock.
constexpr std::chrono::milliseconds kWaitSlice{2};

// One-shot reply, stamped with the instant it was sent: a reply stamped at or after the
// caller's deadline counts as never received.
struct ReplySlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<common::Expected<Report>> value;
    common::SteadyTime at{};

    void send(common::Expected<Report> v, common::SteadyTime now) {
        std::lock_guard lock(m);
        value.emplace(std::move(v));
        at = now;
        cv.notify_all();
    }
    std::optional<common::Expected<Report>> wait_until(common::Clock& clock, common::SteadyTime deadline) {
        std::unique_lock lock(m);
        for (;;) {
            if (value) {
                // The stamp decides, not the moment the waiter wakes: with a deadline of 1000, a
                // reply stamped 999 is still taken at 1001, and one stamped 1000 is refused.
                if (at >= deadline) return std::nullopt;
                return std::move(value);
            }
            if (clock.now() >= deadline) return std::nullopt;
            cv.wait_for(lock, kWaitSlice);
        }
    }
};

// A write counts as in flight from the moment it is queued until the job is gone, on every path.
class InFlightClaim {
public:
    InFlightClaim() = default;
    // The exchange from 0 to 1 allows one claim per connection at a time; a second writer gets
    // none until the first is released.
    static std::optional<InFlightClaim> take(const std::shared_ptr<ConnectionFlags>& flags) {
        std::uint64_t idle = 0;
        if (!flags->writes_in_flight.compare_exchange_strong(idle, 1)) return std::nullopt;
        InFlightClaim c;
        c.flags_ = flags;
        return c;
    }
    // Moving empties the source pointer, so the source's destructor releases nothing and the count
    // drops once per claim.
    InFlightClaim(InFlightClaim&& o) noexcept : flags_(std::move(o.flags_)) {}
    InFlightClaim& operator=(InFlightClaim&& o) noexcept {
        release();
        flags_ = std::move(o.flags_);
        return *this;
    }
    ~InFlightClaim() { release(); }
    void release() {
        if (flags_) flags_->writes_in_flight.fetch_sub(1);
        flags_.reset();
    }

private:
    std::shared_ptr<ConnectionFlags> flags_;
};

// Byte 0 of buffer is the report id. cancel and counts may be null. The claim travels with the
// job, so a job destroyed without being run still gives up its in-flight mark.
struct Job {
    JobKind kind = JobKind::Get;
    Report buffer{};
    common::SteadyTime deadline{};
    std::shared_ptr<ConnectionFlags> flags;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<WriteCounts> counts;
    InFlightClaim claim;
    std::shared_ptr<ReplySlot> reply;
};

}  // namespace detail

namespace {

using detail::Job;

// A void connection with an unresolved write reports that first; the plain timeout text would hide
// that the receiver may have changed.
std::string void_text_for(const ConnectionFlags& flags) {
    return flags.write_unknown.load() ? text::kWriteUnknown : text::kVoidTimeout;
}

common::Expected<Report> run_on_device(Device& device, Job& job) {
    auto driver_failure = [&](const IoError& e) -> common::Expected<Report> {
        // A failure that voids the connection sets dead, so later requests are refused and the
        // next poll retires it. Other failures reach just this caller, and the connection stays in
        // use.
        if (e.voids_connection()) {
            job.flags->dead.store(true);
            return common::Unexpected(std::string(text::kDriverVoid) + e.text);
        }
        return common::Unexpected(e.text);
    };
    if (job.kind == JobKind::Send) {
        auto s = device.send_feature_report(job.buffer);
        if (!s) return driver_failure(s.error());
        return job.buffer;
    }
    Report buf{};
    buf[0] = job.kind == JobKind::Probe ? report_id::kIdentity : job.buffer[0];
    auto n = device.get_feature_report(buf);
    if (!n) return driver_failure(n.error());
    // A reply has to be full length and carry the requested report id, otherwise it is refused as
    // bad. A probe must pass the identity check as well.
    if (n.value() != kReportSize || buf[0] != (job.kind == JobKind::Probe ? report_id::kIdentity : job.buffer[0]))
        return common::Unexpected(text::kBadReply);
    if (job.kind == JobKind::Probe) {
        auto r = check_identity_report(buf);
        if (!r.ok) return common::Unexpected(r.error);
    }
    return buf;
}

// Runs jobs one at a time until the channel yields none. A job that is skipped is still answered,
// with the expired text, so its caller does not have to wait out the deadline.
void worker_main(std::shared_ptr<detail::Channel> channel, std::unique_ptr<Device> device,
                 common::Clock& clock, std::shared_ptr<std::atomic<bool>> finished) {
    while (auto job = channel->receive()) {
        common::Expected<Report> result = common::Unexpected(text::kExpired);
        // Checked again here because the job may have sat in the queue: a write must not start
        // after its caller's deadline has passed.
        if (job->flags->dead.load() || clock.now() >= job->deadline) {
            // expired or void: not run
        } else if (job->cancel && job->cancel->load()) {
            // the session that sent it has ended
        } else {
            if (job->counts) {
                // Counted before the device call, so a send that fails or hangs is counted too. A
                // write to the LED-slot report raises the first counter alone.
                job->counts->mutating.fetch_add(1);
                if (job->buffer[0] != report_id::kLedSlotPresets) job->counts->mutating_not_led.fetch_add(1);
            }
            result = run_on_device(*device, *job);
        }
        // The claim goes before the reply is sent. In the other order, a caller that woke up and
        // wrote again at once could be refused because its own finished write still counted as in
        // flight.
        job->claim.release();
        job->reply->send(std::move(result), clock.now());
    }
    channel->close_receiver();
    device.reset();
    // Set last: once finished reads true the device object is gone, so its path need not be
    // excluded from a new connect attempt.
    finished->store(true);
}

// Blocks until the reply or the deadline and works from the request alone, without touching
// Backend. Failures before the job is accepted leave the flags as they were, since nothing reached
// the worker; a missing reply voids the connection.
common::Expected<Report> transact(const Request& request) {
    auto& clock = *request.clock;
    auto& flags = *request.flags;
    if (flags.dead.load()) return common::Unexpected(void_text_for(flags));
    if (clock.now() >= request.deadline || (request.cancel && request.cancel->load()))
        return common::Unexpected(text::kExpired);

    auto reply = std::make_shared<detail::ReplySlot>();
    Job job;
    job.kind = request.kind;
    job.buffer = request.buffer;
    job.deadline = request.deadline;
    job.flags = request.flags;
    job.cancel = request.cancel;
    job.counts = request.counts;
    job.reply = reply;
    for (;;) {
        if (request.is_write) {
            if (flags.write_unknown.load()) return common::Unexpected(text::kWriteUnknown);
            // The claim is taken before queueing and given back after each refused offer, so a
            // write still waiting for room in the queue does not count as in flight while it
            // sleeps.
            auto claim = detail::InFlightClaim::take(request.flags);
            if (!claim) return common::Unexpected(text::kWriteInFlight);
            job.claim = std::move(*claim);
        }
        auto offer = request.sender.try_send(job);
        if (offer == detail::Channel::Offer::Accepted) break;
        job.claim.release();
        if (offer == detail::Channel::Offer::Closed) return common::Unexpected(text::kDisconnected);
        if (flags.dead.load()) return common::Unexpected(void_text_for(flags));
        if (clock.now() >= request.deadline) return common::Unexpected(text::kExpired);
        clock.sleep_for(kRetryStep);
    }
    auto got = reply->wait_until(clock, request.deadline);
    if (got) return std::move(*got);
    // No reply in time means the write may or may not have reached the receiver. write_unknown is
    // set before dead, so a thread that sees the dead flag set here also picks the unknown-write
    // text.
    if (request.is_write) flags.write_unknown.store(true);
    flags.dead.store(true);
    return common::Unexpected(void_text_for(flags));
}

}  // namespace

common::Expected<Report> transact_read(const Request& request) { return transact(request); }

common::Status transact_write(const Request& request) {
    auto r = transact(request);
    if (!r) return common::Unexpected(r.error());
    return {};
}

// ---- Backend ----

struct Backend::Connection {
    detail::Channel::Sender sender;
    std::thread worker;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<ConnectionFlags> flags;
    std::optional<std::string> path;
};

// A thread that may still be inside a device call. Its flags are kept so that an open write goes
// on blocking new writes and reconnects, and its path so that the next attempt leaves that
// interface alone.
struct Backend::Retired {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<ConnectionFlags> flags;
    std::optional<std::string> path;
    bool pending() const { return !finished->load(); }
};

// The result, slot and finished flag are shared with the thread, which may outlive this object
// when the attempt overruns.
struct Backend::Attempt {
    struct Result {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;  // the thread has answered (with or without a device)
        std::optional<Connected> connected;
    };
    std::shared_ptr<Result> result;
    common::SteadyTime deadline{};
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<PathSlot> slot;
    std::optional<std::uint64_t> changes_before;  // the interface change count when it began
};

Backend::Backend(DeviceApi& api, common::Clock& clock)
    : api_(api), clock_(clock), next_attempt_(clock.now()) {}

Backend::~Backend() {
    shutdown_ = true;
    // Threads get a short grace to end; one still inside a device call is left to end on its own.
    auto settle = [](std::thread& t, const std::shared_ptr<std::atomic<bool>>& finished) {
        if (!t.joinable()) return;
        // At most 50 sleeps of 2 ms, about 100 ms per thread. The thread must then be joined or
        // detached, because destroying a joinable std::thread terminates the program.
        for (int i = 0; i < 50 && !finished->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (finished->load())
            t.join();
        else
            t.detach();
    };
    if (connection_) {
        connection_->sender.reset();
        settle(connection_->worker, connection_->finished);
    }
    if (attempt_) settle(attempt_->thread, attempt_->finished);
    for (auto& r : retired_) settle(r.thread, r.finished);
}

bool Backend::connection_live() const { return connection_ && !connection_->flags->dead.load(); }

// identity_ stays set after a connection dies, until it is retired, so the dead flag has to be
// asked as well.
std::optional<DeviceInfo> Backend::live_identity() const {
    if (connection_live()) return identity_;
    return std::nullopt;
}

std::size_t Backend::pending_retired_count() const {
    return static_cast<std::size_t>(
        std::count_if(retired_.begin(), retired_.end(), [](const Retired& r) { return r.pending(); }));
}

// The id must match, so a late report about an earlier device cannot void its successor. This sets
// just the flag; the next poll does the retiring.
void Backend::mark_dead(std::uint64_t device_id) {
    if (connection_ && identity_ && identity_->id == device_id) connection_->flags->dead.store(true);
}

common::Status Backend::check_device(std::uint64_t device_id) const {
    if (identity_ && connection_live() && identity_->id == device_id) return {};
    return common::Unexpected(text::kDisconnected);
}

common::Status Backend::connection(std::uint64_t device_id) const {
    auto c = check_device(device_id);
    if (!c) return c;
    if (!connection_) return common::Unexpected(text::kNotConnected);
    return {};
}

common::Expected<std::string> Backend::connection_path(std::uint64_t device_id) const {
    auto c = connection(device_id);
    if (!c) return common::Unexpected(c.error());
    if (!connection_->path) return common::Unexpected(text::kNotConnected);
    return *connection_->path;
}

std::optional<std::string> Backend::void_text() const {
    if (connection_ && connection_->flags->dead.load()) return void_text_for(*connection_->flags);
    return std::nullopt;
}

common::Expected<Request> Backend::make_read_request(std::uint64_t device_id, std::uint8_t report) const {
    if (report == 0) return common::Unexpected(text::kInvalidReportId);
    // Asked before the device check, which would answer a void connection with the plain
    // disconnected text and lose the reason.
    if (auto v = void_text()) return common::Unexpected(*v);
    if (auto c = connection(device_id); !c) return common::Unexpected(c.error());
    Request r;
    r.sender = connection_->sender;
    r.clock = &clock_;
    // The budget starts when the request is built, so any delay before transact is called uses it
    // up.
    r.deadline = clock_.now() + kRequestBudget;
    r.flags = connection_->flags;
    r.buffer[0] = report;
    r.kind = JobKind::Get;
    return r;
}

common::Expected<Request> Backend::make_write_request(std::uint64_t device_id, std::uint8_t report,
                                              std::span<const std::uint8_t> payload,
                                              std::optional<common::SteadyTime> caller_deadline) const {
    if (report == 0 || payload.size() != kPayloadSize) return common::Unexpected(text::kBadWriteShape);
    // Looks at retired connections too: a write still open on an old connection blocks writes on
    // the new one.
    if (auto p = pending_write_error()) return common::Unexpected(*p);
    if (auto v = void_text()) return common::Unexpected(*v);
    if (auto c = connection(device_id); !c) return common::Unexpected(c.error());
    Request r;
    r.sender = connection_->sender;
    r.clock = &clock_;
    auto limit = clock_.now() + kRequestBudget;
    // A caller can shorten the budget but not extend it: with the limit at 1500, a deadline of
    // 1200 gives 1200 and one of 1900 gives 1500.
    r.deadline = caller_deadline ? std::min(*caller_deadline, limit) : limit;
    r.flags = connection_->flags;
    r.buffer[0] = report;
    std::copy(payload.begin(), payload.end(), r.buffer.begin() + 1);
    r.kind = JobKind::Send;
    r.is_write = true;
    return r;
}

common::Expected<Request> Backend::make_probe_request() const {
    if (!connection_) return common::Unexpected(text::kNotConnected);
    if (auto v = void_text()) return common::Unexpected(*v);
    Request r;
    r.sender = connection_->sender;
    r.clock = &clock_;
    r.deadline = clock_.now() + kRequestBudget;
    r.flags = connection_->flags;
    r.buffer[0] = report_id::kIdentity;
    r.kind = JobKind::Probe;
    return r;
}

// Covers the current connection and the retired ones whose thread still runs; once such a thread
// has ended, its write no longer blocks. Two passes let an unknown outcome anywhere win over a
// write merely in flight elsewhere.
std::optional<std::string> Backend::pending_write_error() const {
    std::vector<const ConnectionFlags*> all;
    if (connection_) all.push_back(connection_->flags.get());
    for (const auto& r : retired_)
        if (r.pending()) all.push_back(r.flags.get());
    for (auto* f : all)
        if (f->write_unknown.load()) return std::string(text::kWriteUnknown);
    for (auto* f : all)
        if (f->writes_in_flight.load() > 0) return std::string(text::kWriteInFlight);
    return std::nullopt;
}

// A session counts while its expiry lies ahead and its device is the live one. After that a guard
// lease, a taken apply token or an open write keeps the backend busy.
bool Backend::ui_busy() const {
    auto now = clock_.now();
    if (ui_session_ && ui_session_->expiry && *ui_session_->expiry > now && connection_live() && identity_ &&
        ui_session_->device_id == identity_->id)
        return true;
    if (guard_lease_ && *guard_lease_ > now) return true;
    if (apply_token_->load()) return true;
    return pending_write_error().has_value();
}

std::optional<ApplyToken> Backend::try_take_apply_token() {
    if (shutdown_ || ui_busy()) return std::nullopt;
    bool expected = false;
    // Test and set are one step, so two takers cannot both get the token even though ui_busy has
    // already looked at the flag.
    if (!apply_token_->compare_exchange_strong(expected, true)) return std::nullopt;
    return ApplyToken(apply_token_);
}

// Needs a connection. dead is set first so that jobs still queued are answered without running.
// The worker moves to retired_ and is not joined here, as it may be stuck in a device call.
// next_attempt_ is set to now, so a lost device can be looked for again without the usual spacing.
void Backend::retire_connection() {
    auto& c = *connection_;
    c.flags->dead.store(true);
    c.sender.reset();
    retired_.push_back(Retired{std::move(c.worker), c.finished, c.flags, c.path});
    connection_.reset();
    identity_.reset();
    if (ui_session_) {
        ui_session_->end->store(true);
        ui_session_.reset();
    }
    next_attempt_ = clock_.now();
}

// Each call takes the first step that applies and returns, so reconnecting spreads over several
// calls. With keep_alive it can block for up to a request budget on the probe; without it, a
// connection not marked dead is trusted unasked.
void Backend::poll(bool keep_alive) {
    // Forget retired entries whose thread has ended.
    for (auto it = retired_.begin(); it != retired_.end();) {
        if (!it->pending()) {
            // The thread stores finished as its last act, so this join returns almost at once.
            if (it->thread.joinable()) it->thread.join();
            it = retired_.erase(it);
        } else {
            ++it;
        }
    }
    auto now = clock_.now();
    // The UI session belongs to the live connection only.
    if (ui_session_) {
        if (!connection_live() || !identity_ || identity_->id != ui_session_->device_id) {
            ui_session_->end->store(true);
            ui_session_.reset();
        } else if (ui_session_->expiry && *ui_session_->expiry <= now) {
            // The session object stays, but without an expiry ui_busy no longer counts it.
            ui_session_->expiry.reset();
        }
    }
    // An expired guard lease ends.
    if (guard_lease_ && *guard_lease_ <= now) guard_lease_.reset();
    // A live connection stays; with keep-alive it must answer the probe read.
    if (connection_ && !connection_->flags->dead.load()) {
        if (!keep_alive) return;
        auto probe = make_probe_request();
        if (probe && transact_read(probe.value())) return;
    }
    // A dead or silent connection is retired.
    if (connection_) retire_connection();
    // Never reconnect while a write's outcome is open.
    if (pending_write_error()) return;
    // A running connect attempt is finished first.
    if (attempt_) {
        finish_connect(false);
        return;
    }
    // Reconnects are spaced, and wait while more than one retired connection is still closing.
    if (pending_retired_count() > 1 || clock_.now() < next_attempt_) return;
    // No receiver interface was listed last time and nothing was plugged or unplugged since.
    if (idle_until_change_ && api_.interface_changes() == idle_until_change_) return;
    // The old mark is spent; the new attempt sets it again if it finds no candidate.
    idle_until_change_.reset();
    // Start the next connect attempt.
    start_attempt();
}

// Returns the interface change count when poll has nothing to do until that count moves, and none
// as soon as a connection, attempt, retired thread, session, lease or open write still needs
// polling.
std::optional<std::uint64_t> Backend::idle_mark() const {
    if (connection_ || attempt_ || !retired_.empty() || ui_session_ || guard_lease_ || !idle_until_change_ ||
        pending_write_error())
        return std::nullopt;
    if (api_.interface_changes() != idle_until_change_) return std::nullopt;
    return *idle_until_change_;
}

void Backend::start_attempt() {
    auto now = clock_.now();
    // Set before the thread is created, so a failed thread start is spaced like an ordinary
    // attempt.
    next_attempt_ = now + kReconnectSpacing;
    std::vector<std::string> excluded;
    for (const auto& r : retired_)
        if (r.pending() && r.path) excluded.push_back(*r.path);
    auto a = std::make_unique<Attempt>();
    a->result = std::make_shared<Attempt::Result>();
    a->deadline = now + kConnectBudget;
    a->finished = std::make_shared<std::atomic<bool>>(false);
    a->slot = std::make_shared<PathSlot>();
    // Read before the attempt lists the interfaces, so a change during the attempt counts.
    a->changes_before = api_.interface_changes();
    try {
        a->thread = std::thread([&api = api_, &clock = clock_, excluded, deadline = a->deadline,
                                 result = a->result, slot = a->slot, finished = a->finished] {
            auto found = run_connect_attempt(api, clock, excluded, deadline, *slot);
            {
                std::lock_guard lock(result->m);
                // The result is published under its mutex, while the attempt itself runs unlocked,
                // so finish_connect can look at it without waiting for the device.
                result->connected = std::move(found);
                result->done = true;
                result->cv.notify_all();
            }
            finished->store(true);
        });
    } catch (const std::system_error& e) {
        diagnostics::log_event(diagnostics::Level::Error, "hid.connect.thread_failed", {{"error", e.what()}});
        return;
    }
    attempt_ = std::move(a);
}

// Without wait this is a single look; with wait it sleeps in slices up to the attempt's deadline.
// The attempt is taken out of attempt_ first and ends in one of three ways: answered, put back
// because time is left, or retired as overrun.
void Backend::finish_connect(bool wait) {
    if (pending_write_error()) return;
    if (!attempt_) return;
    std::unique_ptr<Attempt> a = std::move(attempt_);
    std::optional<Connected> connected;
    bool answered = false;
    {
        std::unique_lock lock(a->result->m);
        for (;;) {
            if (a->result->done) {
                answered = true;
                connected = std::move(a->result->connected);
                break;
            }
            if (!wait || clock_.now() >= a->deadline) break;
            a->result->cv.wait_for(lock, detail::kWaitSlice);
        }
    }
    if (answered) {
        // After answering, the thread has just its finished flag left to set, and that is shared,
        // so it can be let go.
        if (a->thread.joinable()) a->thread.detach();
        if (connected) {
            install(std::move(*connected));
        } else if (a->changes_before) {
            std::lock_guard lock(a->slot->mutex);
            // With no candidate interface, poll rests until the change count moves. The count from
            // before the attempt is used, so a device plugged in during it still triggers a new
            // one. Without a count, retries stay timed.
            if (a->slot->no_candidate) idle_until_change_ = a->changes_before;
        }
        return;
    }
    if (clock_.now() < a->deadline) {
        attempt_ = std::move(a);
        return;
    }
    // Overran: keep the thread as a retired entry so its path stays excluded until it ends.
    std::optional<std::string> path;
    {
        std::lock_guard lock(a->slot->mutex);
        path = a->slot->path;
    }
    diagnostics::log_event(diagnostics::Level::Warn, "hid.connect.overrun", nlohmann::json::object());
    // The fresh flags show no write, since an attempt sends none through this path, so the entry
    // does not raise a pending write error. It still counts towards the limit on closing
    // connections.
    retired_.push_back(Retired{std::move(a->thread), a->finished, std::make_shared<ConnectionFlags>(), path});
}

void Backend::install(Connected&& connected) {
    auto channel = std::make_shared<detail::Channel>();
    auto c = std::make_unique<Connection>();
    c->sender = detail::Channel::Sender(channel);
    c->finished = std::make_shared<std::atomic<bool>>(false);
    c->flags = std::make_shared<ConnectionFlags>();
    c->path = connected.path;
    try {
        c->worker = std::thread(worker_main, channel, std::move(connected.device), std::ref(clock_), c->finished);
    } catch (const std::system_error& e) {
        diagnostics::log_event(diagnostics::Level::Error, "hid.worker.start_failed", {{"error", e.what()}});
        return;  // the device and the identity are dropped
    }
    // The old connection is retired once the new worker runs, so a failed thread start leaves it
    // in place. This must come before identity_ is assigned, because retiring clears it.
    if (connection_) retire_connection();
    // Every installed connection gets a new id, even for the same receiver, so requests that name
    // an earlier id fail in check_device.
    connected.info.id = ++connections_;
    identity_ = std::move(connected.info);
    container_id_ = connected.container_id;
    connection_ = std::move(c);
}

// Returns once the attempt answers or overruns, and at once if poll kept the connection or started
// nothing. Success is not reported here; the caller has to ask for the live identity.
void Backend::connect_blocking() {
    poll(true);
    finish_connect(true);
}

// ---- SharedBackend ----

SharedBackend::Lock::Lock(std::unique_lock<std::mutex> lock, Backend* backend, std::atomic<bool>* poisoned)
    : lock_(std::move(lock)), backend_(backend), poisoned_(poisoned), exceptions_at_entry_(std::uncaught_exceptions()) {}

SharedBackend::Lock::~Lock() {
    // Comparing counts detects an exception thrown while the lock was held; a lock taken during an
    // unwinding already under way is not blamed for it. The flag is set before the member lock_
    // releases the mutex, so the next holder sees it.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) poisoned_->store(true);
}

common::Expected<SharedBackend::Lock> SharedBackend::lock_backend() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return common::Unexpected(text::kPoisoned);
    return Lock(std::move(lock), &backend_, &poisoned_);
}

std::optional<SharedBackend::Lock> SharedBackend::try_lock(LockFailure* why) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (why) *why = LockFailure::Busy;
        return std::nullopt;
    }
    if (poisoned_.load()) {
        if (why) *why = LockFailure::Poisoned;
        return std::nullopt;
    }
    return Lock(std::move(lock), &backend_, &poisoned_);
}

// Tries before looking at the budget, so a zero budget still gets one attempt. A poisoned backend
// ends the wait immediately, as waiting would not help.
std::optional<SharedBackend::Lock> SharedBackend::try_lock_for(common::Millis budget, LockFailure* why) {
    common::Deadline deadline(clock_, budget);
    for (;;) {
        LockFailure f = LockFailure::Busy;
        if (auto l = try_lock(&f)) return l;
        if (f == LockFailure::Poisoned || deadline.expired(clock_)) {
            if (why) *why = f;
            return std::nullopt;
        }
        // The last sleep is cut to what remains: with 1 ms left it sleeps no longer than that.
        clock_.sleep_for(std::min(kRetryStep, deadline.remaining(clock_)));
    }
}

}  // namespace hid

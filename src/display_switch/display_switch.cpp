/*
 * Runs the service's life cycle, its commands and the queue to its worker thread. Commands either
 * answer from state_ under mutex_ or push a job and, for reads and refreshes, wait for its
 * promise. Starting or invalidating a request raises generation_, so a result carrying an older
 * number can be recognised and dropped. Status records are built under mutex_ but emitted after it
 * is released. The worker and the wake watcher hold a strong reference only while they work, so an
 * idle thread does not keep the service alive.
 */
#include "display_switch/display_switch.h"

#include <algorithm>

#include <pthread.h>

#include "common/commands.h"
#include "diagnostics/log.h"

namespace display_switch {

// ---- JobQueue ----

bool JobQueue::try_push(SwitchJob job) {
    {
        std::lock_guard lock(m_);
        if (closed_ || jobs_.size() >= slots_) return false;
        jobs_.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken worker does not run straight into a held
    // mutex.
    cv_.notify_one();
    return true;
}

std::optional<SwitchJob> JobQueue::take() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    // The wait lets an empty queue through only when it is closed, so none means closed and
    // drained; jobs queued before close() are still handed out.
    if (jobs_.empty()) return std::nullopt;
    SwitchJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

// Unlike take(), none here only says that nothing is queued right now, not that the queue is
// closed.
std::optional<SwitchJob> JobQueue::try_take() {
    std::lock_guard lock(m_);
    if (jobs_.empty()) return std::nullopt;
    SwitchJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

void JobQueue::close() {
    {
        std::lock_guard lock(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

// ---- Service ----

Service::Service(Deps deps, Config config, std::optional<std::string> load_error) : deps_(std::move(deps)) {
    // Trimmed but not validated here. No lock is needed, as no other thread knows the object yet.
    state_.config = normalize_display_config(std::move(config));
    // standing_message() reads state_.config, so the config must be in place first.
    state_.message = load_error ? *load_error : standing_message();
    state_.last_wall_ms = deps_.wall_ms ? deps_.wall_ms() : 0;
    state_.last_mono = deps_.clock->now();
}

Service::~Service() {
    // Set before the queue closes, so a worker woken by the close already finds the flag.
    shut_down_ = true;
    {
        std::lock_guard lock(sender_mutex_);
        if (sender_) sender_->close();
        sender_.reset();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        // Moved to a local list so that threads_mutex_ is not held during the joins.
        threads.swap(threads_);
    }
    // The last reference may go on one of the service's own threads, which cannot wait for itself.
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else if (t.joinable())
            t.join();
    }
}

// The order matters: the worker needs the queue, and the watcher needs to know whether resume
// notices were registered. The object must already be owned by a shared_ptr, otherwise
// weak_from_this() is empty and both threads end at their first lock().
void Service::start() {
    auto queue = open_queue();
    bool registered = register_resume();
    start_worker(std::move(queue));
    start_wake_watcher(registered);
}

std::shared_ptr<JobQueue> Service::open_queue() {
    auto queue = std::make_shared<JobQueue>(kRequestSlots);
    std::lock_guard lock(sender_mutex_);
    // The sender side and the worker share the queue, so it outlives the reset of sender_ for as
    // long as the worker uses it.
    sender_ = queue;
    return queue;
}

bool Service::register_resume() {
    if (!deps_.power) return false;
    // A weak reference, so the registered callback neither keeps the service alive nor reaches a
    // destroyed one.
    std::weak_ptr<Service> weak = weak_from_this();
    bool ok = deps_.power->watch_resume([weak] {
        if (auto self = weak.lock()) self->note_resume();
    });
    {
        std::lock_guard lock(power_mutex_);
        resume_registered_ = ok;
    }
    std::lock_guard lock(mutex_);
    // Takes the current count as the starting point, so that only later notices make the counter
    // differ from it.
    state_.resume_snapshot = resume_counter_.load();
    return ok;
}

namespace {
// Names the calling thread, so it has to run inside the new thread. A name over the limit is
// refused and the thread keeps its old one.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }
}  // namespace

void Service::start_worker(std::shared_ptr<JobQueue> queue) {
    std::weak_ptr<Service> weak = weak_from_this();
    std::thread t([weak, queue = std::move(queue)] {
        name_thread("display-sw-ddc");  // the kernel keeps 15 characters of a name
        // No strong reference is held while take() blocks; one is taken per job and dropped after
        // it.
        while (auto job = queue->take()) {
            auto self = weak.lock();
            // A job taken after shutdown is dropped without running. A command waiting for it
            // holds the promise too, so it runs into its timeout.
            if (!self || self->is_shut_down()) return;
            self->run_job(std::move(*job));
        }
    });
    std::lock_guard lock(threads_mutex_);
    threads_.push_back(std::move(t));
}

void Service::start_wake_watcher(bool resume_registered) {
    std::weak_ptr<Service> weak = weak_from_this();
    // The sleep happens without a reference to the service, so the thread needs its own hold on
    // the clock.
    auto clock = deps_.clock;
    std::thread t([weak, clock, resume_registered] {
        name_thread("display-sw-wake");
        for (;;) {
            {
                // The inner block releases this reference before the sleep, so the service is not
                // kept alive between passes.
                auto self = weak.lock();
                if (!self || self->is_shut_down()) return;
                self->wake_pass(resume_registered);
            }
            clock->sleep_for(kWakeWatchEvery);
        }
    });
    std::lock_guard lock(threads_mutex_);
    threads_.push_back(std::move(t));
}

// Stops new work without joining the threads, which the destructor does. Raising the generation
// makes running requests stale, and closing the queue wakes the worker. The mutexes are taken one
// after another, never nested.
void Service::shutdown() {
    shut_down_ = true;
    {
        std::lock_guard lock(mutex_);
        invalidate_request();
    }
    {
        std::lock_guard lock(sender_mutex_);
        if (sender_) sender_->close();
        sender_.reset();
    }
    std::lock_guard lock(power_mutex_);
    if (resume_registered_ && deps_.power) deps_.power->unwatch_resume();
    // Cleared so that a second shutdown does not unregister again.
    resume_registered_ = false;
}

// ---- State helpers (callers hold mutex_) ----

std::string Service::standing_message() const {
    return display_switch_message(state_.config, state_.receiver_connected, state_.firmware_supported);
}

// Makes the running request stale by raising the generation, and resets what it showed. It
// overwrites the message, so callers wanting another text set it afterwards.
void Service::invalidate_request() {
    generation_.fetch_add(1);
    state_.busy = false;
    state_.sleep_pending = false;
    state_.message = standing_message();
}

bool Service::revoke_sleep() {
    if (!state_.sleep_pending) return false;
    invalidate_request();
    state_.message = "已取消电脑睡眠";
    return true;
}

// After shutdown no generation counts as current, not even the latest.
bool Service::current(std::uint64_t generation) const {
    return !shut_down_.load() && generation_.load() == generation;
}

nlohmann::ordered_json Service::build_status() {
    nlohmann::ordered_json s;
    s["supported"] = true;
    auto config = config_record(state_.config);
    config["generation"] = state_.config_generation;
    s["config"] = std::move(config);
    auto monitors = nlohmann::ordered_json::array();
    for (const auto& m : state_.monitors) monitors.push_back(monitor_record(m));
    s["monitors"] = std::move(monitors);
    s["receiverConnected"] = state_.receiver_connected;
    s["firmwareSupported"] = state_.firmware_supported;
    s["busy"] = state_.busy;
    s["sleepPending"] = state_.sleep_pending;
    // Every record built gets its own number, starting at 1. As records are emitted outside the
    // lock, two may arrive in reverse order; the higher revision is the newer state.
    s["revision"] = revision_.fetch_add(1) + 1;
    s["message"] = state_.message;
    s["lastSwitchOutcome"] =
        state_.last_outcome ? nlohmann::ordered_json(*state_.last_outcome) : nlohmann::ordered_json(nullptr);
    return s;
}

// ---- Announcements ----

void Service::emit(const nlohmann::ordered_json& status) {
    if (deps_.events) deps_.events->emit_record(kStatusEvent, status);
}

void Service::finish_request(std::uint64_t generation, const std::string& text) {
    std::optional<nlohmann::ordered_json> status;
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock that guards the change, so a newer request cannot slip in
        // between and lose its state. The invalidation below also makes a second finish with this
        // generation do nothing.
        if (generation_.load() != generation) return;
        invalidate_request();
        state_.message = text;
        status = build_status();
    }
    emit(*status);
}

void Service::cancel_pending_sleep() {
    std::optional<nlohmann::ordered_json> status;
    {
        std::lock_guard lock(mutex_);
        // With no sleep pending nothing changes and no event goes out.
        if (revoke_sleep()) status = build_status();
    }
    if (status) emit(*status);
}

// ---- Commands ----

common::Expected<nlohmann::ordered_json> Service::snapshot() {
    std::lock_guard lock(mutex_);
    return build_status();
}

common::Expected<nlohmann::ordered_json> Service::cancel_pending_sleep_command() {
    cancel_pending_sleep();
    return snapshot();
}

common::Expected<nlohmann::ordered_json> Service::save(Config config, std::uint64_t expected_generation) {
    config = normalize_display_config(std::move(config));
    if (auto refused = validate_display_config(config)) return common::Unexpected(*refused);
    nlohmann::ordered_json status;
    std::uint64_t saved_generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Guards against overwriting unseen changes: if two pages read generation 3, the first
        // save makes it 4 and the second, still sending 3, is refused.
        if (expected_generation != state_.config_generation)
            return common::Unexpected(std::string("显示器切换设置已改变，请重新读取后重试"));
        // Unchanged settings leave the file, the generation and any running request alone, and no
        // event is emitted.
        if (config == state_.config) return build_status();
        // Written under the state lock so two saves cannot pass each other on the way to the file.
        if (deps_.write_settings)
            if (auto written = deps_.write_settings(config_file_text(config)); !written)
                return common::Unexpected(written.error());
        // Reached only once the write has succeeded, so a failed write leaves the state in memory
        // as it was. Requests made under the old settings become stale here.
        invalidate_request();
        state_.tracker = Tracker{};
        state_.config = std::move(config);
        state_.config_generation += 1;
        // Needed again because invalidate_request() worded the message from the old config.
        state_.message = standing_message();
        saved_generation = state_.config_generation;
        status = build_status();
    }
    diagnostics::log_event(diagnostics::Level::Info, "display_switch.save",
                           {{"enabled", status["config"]["enabled"].get<bool>()}, {"generation", saved_generation}});
    emit(status);
    return status;
}

// Holding sender_mutex_ over the push keeps shutdown from resetting sender_ in between. It is null
// before open_queue() and after shutdown.
common::Status Service::submit_switch_request(SwitchJob job) {
    std::lock_guard lock(sender_mutex_);
    if (!sender_) return common::Unexpected(std::string(kNoWorkerText));
    if (!sender_->try_push(std::move(job))) return common::Unexpected(std::string(kQueueBusyText));
    return {};
}

common::Expected<nlohmann::ordered_json> Service::refresh_monitors(common::Millis wait) {
    // Shared with the job, so the worker can still fulfil the promise after this call has timed
    // out and returned.
    auto reply = std::make_shared<std::promise<common::Expected<std::vector<MonitorEntry>>>>();
    auto answer = reply->get_future();
    if (auto sent = submit_switch_request(RefreshJob{reply}); !sent) return common::Unexpected(sent.error());
    if (answer.wait_for(wait) != std::future_status::ready) return common::Unexpected(std::string("显示器探测超时"));
    auto got = answer.get();
    if (!got) return common::Unexpected(got.error());
    // The list in the reply is only checked for an error; the answer is built from
    // state_.monitors.
    auto status = snapshot();
    if (status) emit(status.value());
    return status;
}

common::Expected<std::uint8_t> Service::read_current(std::optional<std::string> monitor_id, common::Millis wait) {
    std::string id = trim_text(monitor_id.value_or(""));
    if (id.empty()) {
        // The lock covers just this copy. Holding it through the wait below would block the other
        // users of state_. A blank id counts as absent.
        std::lock_guard lock(mutex_);
        id = trim_text(state_.config.monitor_id);
    }
    if (id.empty()) return common::Unexpected(std::string("请先选择目标显示器"));
    auto reply = std::make_shared<std::promise<common::Expected<std::uint8_t>>>();
    auto answer = reply->get_future();
    if (auto sent = submit_switch_request(ReadCurrentJob{id, reply}); !sent) return common::Unexpected(sent.error());
    if (answer.wait_for(wait) != std::future_status::ready)
        return common::Unexpected(std::string("读取当前显示器信号源超时"));
    return answer.get();
}

common::Expected<nlohmann::ordered_json> Service::test_switch(std::string monitor_id, std::uint8_t qkv_input,
                                                              std::uint8_t pc_input,
                                                              std::optional<std::uint64_t> restore_ms) {
    monitor_id = trim_text(monitor_id);
    if (monitor_id.empty()) return common::Unexpected(std::string("请先选择目标显示器"));
    if (qkv_input == 0) return common::Unexpected(std::string("QKV 信号源编码无效"));
    // An absent value also differs from 0, so it counts as wanting a switch back. Only a test
    // without one may leave the PC input at zero or equal to the other.
    if (restore_ms != std::uint64_t{0}) {
        if (pc_input == 0) return common::Unexpected(std::string("PC 信号源编码无效"));
        if (pc_input == qkv_input) return common::Unexpected(std::string("PC 与 QKV 的信号源编码不能相同"));
    }
    // Absent gives 5500 ms and 0 stays 0, meaning no switch back; other values are clamped, so 800
    // becomes 1500 and 20000 becomes 10000.
    std::uint64_t delay = !restore_ms ? 5500 : *restore_ms == 0 ? 0 : std::clamp<std::uint64_t>(*restore_ms, 1500, 10000);
    nlohmann::ordered_json status;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Test and set of busy share one lock, so of two simultaneous tests only one starts.
        if (state_.busy) return common::Unexpected(std::string("显示器切换正在执行中，请稍候"));
        state_.busy = true;
        state_.sleep_pending = false;
        // fetch_add returns the old value: from 7 the counter goes to 8, and this test owns 8.
        generation = generation_.fetch_add(1) + 1;
        state_.message = "正在测试切换到 " + input_source_label(qkv_input) + "…";
        status = build_status();
    }
    // Emitted before the job is queued, so the busy status goes out ahead of anything the worker
    // reports about this test.
    emit(status);
    if (auto sent = submit_switch_request(TestJob{monitor_id, delay, generation, qkv_input, pc_input}); !sent) {
        std::optional<nlohmann::ordered_json> failed;
        {
            std::lock_guard lock(mutex_);
            // The lock was released meanwhile. If another request or a save has raised the
            // generation, busy and message are no longer this call's to reset.
            if (generation_.load() == generation) {
                state_.busy = false;
                state_.message = sent.error();
                failed = build_status();
            }
        }
        if (failed) emit(*failed);
        return common::Unexpected(sent.error());
    }
    // This is the busy record from the start; the test itself runs later on the worker.
    return status;
}

}  // namespace display_switch

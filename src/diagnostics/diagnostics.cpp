#include "diagnostics/diagnostics.h"

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <unistd.h>

#include "common/paths.h"
#include "common/utf8.h"
#include "diagnostics/redact.h"

namespace diagnostics {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr common::Millis kFlushRetryStep{2};
constexpr common::Millis kWriterLinger{2};

// An entry as the log call leaves it: level, time and the data's members are final; the event
// name and the data's texts are redacted whenever the finished entry is needed (by the writer,
// or by a reader of the recent entries), so the calling thread scans no text. Finishing is a
// pure function of what was kept, and the kept copy is never changed, so no thread frees what
// another one made.
class LoggedEntry {
public:
    LoggedEntry(const std::string& session, Level level, std::string_view event, std::uint64_t time_ms,
                const Json& data)
        : session_(session),
          level_(level),
          // Anything past the redactor's input size redacts to the same oversize mark.
          event_(event.substr(0, kRedactMaxInputBytes + 1)),
          time_ms_(time_ms),
          data_(SelectedData::of(data)) {}

    Entry finished() const {
        Entry e;
        e.time_ms = time_ms_;
        e.session = session_;
        e.level = std::string(level_text(level_));
        e.event = sanitize_event_name(event_);
        e.data = data_.redacted();
        return e;
    }

private:
    const std::string& session_;  // the service's, which outlives every entry it holds
    Level level_;
    std::string event_;
    std::uint64_t time_ms_;
    SelectedData data_;
};
using EntryPtr = std::shared_ptr<const LoggedEntry>;

struct FlushMsg {
    std::shared_ptr<std::promise<void>> ack;
};
struct HistoryMsg {
    std::shared_ptr<std::promise<HistoryReply>> reply;
};
using WriterMessage = std::variant<EntryPtr, FlushMsg, HistoryMsg>;

// Bounded multi-producer queue to the one writer, in fixed slots (a push allocates nothing).
// Once drained, the writer lingers a moment before it asks to be woken: log calls in a burst then
// queue without waking it (the linger's end picks their entries up); a flush or a history request
// always wakes it. Wakes happen after the lock is released.
class Queue {
public:
    enum class Offer { Queued, Full, Closed };

    Offer try_push(WriterMessage&& m) {
        const bool urgent = !std::holds_alternative<EntryPtr>(m);
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            if (closed_) return Offer::Closed;
            if (count_ >= kQueueCapacity) return Offer::Full;
            put(std::move(m));
            wake = urgent || consumer_waiting_;
        }
        if (wake) not_empty_.notify_one();
        return Offer::Queued;
    }

    Offer push_until(WriterMessage&& m, Clock::time_point deadline) {
        {
            std::unique_lock lock(mu_);
            if (!not_full_.wait_until(lock, deadline, [&] { return closed_ || count_ < kQueueCapacity; })) {
                return Offer::Full;
            }
            if (closed_) return Offer::Closed;
            put(std::move(m));
        }
        not_empty_.notify_one();  // only a history request comes this way
        return Offer::Queued;
    }

    // None once closed and drained.
    std::optional<WriterMessage> pop() {
        std::unique_lock lock(mu_);
        if (!closed_ && count_ == 0) {
            not_empty_.wait_for(lock, kWriterLinger, [&] { return closed_ || count_ != 0; });
        }
        while (!closed_ && count_ == 0) {
            consumer_waiting_ = true;
            not_empty_.wait(lock);
            consumer_waiting_ = false;
        }
        if (count_ == 0) return std::nullopt;
        WriterMessage m = std::move(slots_[head_]);
        slots_[head_] = WriterMessage{};
        head_ = (head_ + 1) % kQueueCapacity;
        --count_;
        lock.unlock();
        not_full_.notify_one();  // only a history request ever waits here
        return m;
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

private:
    void put(WriterMessage&& m) {
        slots_[(head_ + count_) % kQueueCapacity] = std::move(m);
        ++count_;
    }

    std::mutex mu_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::array<WriterMessage, kQueueCapacity> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool consumer_waiting_ = false;
    bool closed_ = false;
};

struct DiagnosticsState {
    std::array<EntryPtr, kRecentCapacity> ring;  // circular
    std::size_t head = 0;                        // oldest slot once full
    std::size_t size = 0;
    EntryPtr last_error;
    std::optional<std::string> write_error;

    // Returns the entry pushed out, to be released outside the lock.
    EntryPtr push(EntryPtr e) {
        if (size < kRecentCapacity) {
            ring[size++] = std::move(e);
            return nullptr;
        }
        EntryPtr old = std::exchange(ring[head], std::move(e));
        head = (head + 1) % kRecentCapacity;
        return old;
    }
    std::vector<EntryPtr> ordered() const {
        std::vector<EntryPtr> out;
        out.reserve(size);
        for (std::size_t i = 0; i < size; ++i) out.push_back(ring[(head + i) % kRecentCapacity]);
        return out;
    }
};

std::vector<Entry> finished(const std::vector<EntryPtr>& entries) {
    std::vector<Entry> out;
    out.reserve(entries.size());
    for (const EntryPtr& e : entries) out.push_back(e->finished());
    return out;
}

std::uint64_t wall_ms() {
    const long long ms = common::unix_now_ms();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string make_session_id() { return std::to_string(wall_ms()) + "-" + std::to_string(::getpid()); }

}  // namespace

struct Diagnostics::Core {
    std::filesystem::path logs_dir;
    std::shared_ptr<LogStore> store;
    std::string session;
    Queue queue;
    mutable std::mutex state_mu;
    DiagnosticsState state;
    std::atomic<std::uint64_t> dropped{0};

    std::mutex ended_mu;
    std::condition_variable ended_cv;
    bool writer_ended = false;

    void set_write_error(FsError error) {
        std::lock_guard lock(state_mu);
        if (error) {
            state.write_error = redact_text(*error, kErrorTextLimit);
        } else {
            state.write_error.reset();
        }
    }

    FsError write_entry(const Entry& e) {
        if (auto err = store->create_directories(logs_dir)) return err;
        std::string line = write_entry_line(e);
        line.push_back('\n');
        const auto live = log_file_path(logs_dir, 0);
        const std::uint64_t size = store->file_size(live).value_or(0);
        if (size + line.size() > kFileLimitBytes) {
            if (auto err = rotate()) return err;
        }
        return store->append(live, line);
    }

    FsError rotate() {
        const auto g0 = log_file_path(logs_dir, 0);
        const auto g1 = log_file_path(logs_dir, 1);
        const auto g2 = log_file_path(logs_dir, 2);
        if (store->exists(g1).exists) {
            if (store->exists(g2).exists) {
                if (auto err = store->remove(g2)) return err;
            }
            if (auto err = store->rename(g1, g2)) return err;
        }
        if (store->exists(g0).exists) {
            if (store->exists(g1).exists) {
                if (auto err = store->remove(g1)) return err;
            }
            if (auto err = store->rename(g0, g1)) return err;
        }
        return std::nullopt;
    }

    HistoryReply answer_history() {
        HistoryReply assembled = assemble_history(*store, logs_dir);
        std::string why;
        std::vector<EntryPtr> entries;
        {
            std::lock_guard lock(state_mu);
            if (assembled.ok && !state.write_error) return assembled;
            why = state.write_error ? *state.write_error : assembled.text;
            entries = state.ordered();
        }
        return HistoryReply{true, memory_fallback_text(why, finished(entries)), 0};
    }

    void run_writer() {
        while (auto m = queue.pop()) {
            if (auto* e = std::get_if<EntryPtr>(&*m)) {
                set_write_error(write_entry((*e)->finished()));
            } else if (auto* f = std::get_if<FlushMsg>(&*m)) {
                f->ack->set_value();
            } else if (auto* h = std::get_if<HistoryMsg>(&*m)) {
                h->reply->set_value(answer_history());
            }
        }
        std::lock_guard lock(ended_mu);
        writer_ended = true;
        ended_cv.notify_all();
    }
};

Diagnostics::Diagnostics(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Diagnostics::~Diagnostics() { stop(); }

std::shared_ptr<Diagnostics> Diagnostics::start(std::filesystem::path logs_dir, std::shared_ptr<LogStore> store) {
    auto core = std::make_shared<Core>();
    core->logs_dir = std::move(logs_dir);
    core->store = store ? std::move(store) : std::make_shared<PosixLogStore>();
    core->session = make_session_id();
    try {
        // Not joined: at exit the program only waits for a flush acknowledgement.
        std::thread([core] { core->run_writer(); }).detach();
    } catch (const std::system_error& e) {
        // Without a writer the log still keeps its recent entries; every entry counts as dropped.
        core->queue.close();
        core->set_write_error(std::string("diagnostics writer could not start: ") + e.what());
        std::lock_guard lock(core->ended_mu);
        core->writer_ended = true;
    }
    return std::shared_ptr<Diagnostics>(new Diagnostics(std::move(core)));
}

void Diagnostics::log(Level level, std::string_view event, const Json& data) {
    auto e = std::make_shared<const LoggedEntry>(core_->session, level, event, wall_ms(), data);
    EntryPtr pushed_out;
    {
        std::lock_guard lock(core_->state_mu);
        if (level == Level::Error) core_->state.last_error = e;
        pushed_out = core_->state.push(e);
    }
    if (core_->queue.try_push(std::move(e)) != Queue::Offer::Queued) {
        core_->dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

void Diagnostics::log(std::string_view level, std::string_view event, const Json& data) {
    log(level_from_text(level), event, data);
}

bool Diagnostics::flush(common::Millis budget) {
    const auto deadline = Clock::now() + budget;
    auto ack = std::make_shared<std::promise<void>>();
    auto done = ack->get_future();
    for (;;) {
        const auto offer = core_->queue.try_push(FlushMsg{ack});
        if (offer == Queue::Offer::Queued) break;
        if (offer == Queue::Offer::Closed) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(kFlushRetryStep, deadline - now));
    }
    if (done.wait_until(deadline) != std::future_status::ready) return false;
    try {
        done.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

HistoryReply Diagnostics::history(common::Millis budget) {
    const auto deadline = Clock::now() + budget;
    auto reply = std::make_shared<std::promise<HistoryReply>>();
    auto answer = reply->get_future();
    switch (core_->queue.push_until(HistoryMsg{reply}, deadline)) {
        case Queue::Offer::Closed: return {false, kWriterGone, dropped()};
        case Queue::Offer::Full: return {false, kHistoryTimedOut, dropped()};
        case Queue::Offer::Queued: break;
    }
    const std::uint64_t dropped_now = dropped();
    reply.reset();  // the writer holds the only sending side now
    if (answer.wait_until(deadline) != std::future_status::ready) return {false, kHistoryTimedOut, dropped_now};
    try {
        HistoryReply r = answer.get();
        r.dropped_at_send = dropped_now;
        return r;
    } catch (const std::future_error&) {
        return {false, kHistoryUnanswered, dropped_now};
    }
}

std::vector<Entry> Diagnostics::recent() const {
    std::vector<EntryPtr> entries;
    {
        std::lock_guard lock(core_->state_mu);
        entries = core_->state.ordered();
    }
    return finished(entries);
}

Status Diagnostics::status() const {
    Status s;
    s.directory = core_->logs_dir;
    s.dropped = dropped();
    EntryPtr last_error;
    {
        std::lock_guard lock(core_->state_mu);
        last_error = core_->state.last_error;
        s.write_error = core_->state.write_error;
    }
    if (last_error) s.last_error = last_error->finished();
    return s;
}

std::uint64_t Diagnostics::dropped() const { return core_->dropped.load(std::memory_order_relaxed); }
const std::string& Diagnostics::session() const { return core_->session; }
const std::filesystem::path& Diagnostics::logs_dir() const { return core_->logs_dir; }

void Diagnostics::stop() {
    uninstall(this);
    core_->queue.close();
}

bool Diagnostics::wait_writer_ended(common::Millis budget) {
    std::unique_lock lock(core_->ended_mu);
    return core_->ended_cv.wait_for(lock, budget, [&] { return core_->writer_ended; });
}

HistoryReply assemble_history(LogStore& store, const std::filesystem::path& dir) {
    std::string text;
    for (int gen = static_cast<int>(kFileCount) - 1; gen >= 0; --gen) {
        const auto path = log_file_path(dir, static_cast<unsigned>(gen));
        const ExistsResult ex = store.exists(path);
        if (ex.error) return {false, *ex.error, 0};
        if (!ex.exists) continue;
        ReadResult read = store.read_bounded(path, kHistoryFileCap);
        if (!read.content) return {false, read.error, 0};
        std::string_view content = *read.content;
        while (!content.empty()) {
            const std::size_t lf = content.find('\n');
            const std::string_view line = content.substr(0, lf);
            content = lf == std::string_view::npos ? std::string_view{} : content.substr(lf + 1);
            if (line.empty() || line.size() > kHistoryLineMaxBytes) continue;
            const auto entry = parse_entry_line(line);
            if (!entry) continue;
            const std::string normalized = normalize_entry(*entry);
            if (normalized.size() > kHistoryLineMaxBytes) continue;
            if (text.size() + normalized.size() > kHistoryMaxBytes) return {false, kHistoryTooLarge, 0};
            text += normalized;
            text += '\n';
        }
    }
    return {true, std::move(text), 0};
}

std::string memory_fallback_text(std::string_view error, const std::vector<Entry>& entries) {
    nlohmann::ordered_json marker = nlohmann::ordered_json::object();
    marker["error"] = redact_text(error, kErrorTextLimit);
    marker["event"] = kMemoryFallbackEvent;
    std::string text = marker.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    for (const Entry& e : entries) {
        const std::string line = normalize_entry(e);
        if (line.size() > kHistoryLineMaxBytes) continue;
        if (text.size() + line.size() > kHistoryMaxBytes) break;
        text += line;
        text += '\n';
    }
    return text;
}

namespace {
std::mutex g_installed_mu;
std::shared_ptr<Diagnostics> g_installed;
}  // namespace

void install(std::shared_ptr<Diagnostics> diagnostics) {
    std::shared_ptr<Diagnostics> old;  // a replaced instance may stop itself: outside the lock
    std::lock_guard lock(g_installed_mu);
    old = std::exchange(g_installed, std::move(diagnostics));
}

void uninstall(const Diagnostics* diagnostics) {
    std::shared_ptr<Diagnostics> old;  // destroyed outside the lock
    std::lock_guard lock(g_installed_mu);
    if (g_installed.get() == diagnostics) old = std::move(g_installed);
}

std::shared_ptr<Diagnostics> installed() {
    std::lock_guard lock(g_installed_mu);
    return g_installed;
}

std::filesystem::path default_logs_dir() { return common::local_data_dir() / "logs"; }

std::shared_ptr<Diagnostics> start_diagnostics(const std::filesystem::path& logs_dir) {
    auto d = Diagnostics::start(logs_dir);
    install(d);
    return d;
}

void log_event(Level level, std::string_view event, const nlohmann::json& data) {
    if (auto d = installed()) d->log(level, event, data);
}

}  // namespace diagnostics

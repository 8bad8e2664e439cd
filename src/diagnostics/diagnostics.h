#pragma once
// The session log service: keeps the recent entries in memory and hands every entry to one
// writer thread that owns the log files (append, rotation, flush, history for the export).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "diagnostics/entry.h"
#include "diagnostics/log.h"
#include "diagnostics/log_store.h"

namespace diagnostics {

inline constexpr std::size_t kQueueCapacity = 128;
inline constexpr std::size_t kRecentCapacity = 200;
inline constexpr std::uint64_t kFileLimitBytes = 2097152;
inline constexpr unsigned kFileCount = 3;
inline constexpr std::uint64_t kHistoryFileCap = 2097152;
inline constexpr std::size_t kHistoryLineMaxBytes = 131072;
inline constexpr std::size_t kHistoryMaxBytes = 6291455;
inline constexpr std::size_t kErrorTextLimit = 300;
inline constexpr common::Millis kHistoryWait{5000};
inline constexpr common::Millis kExitFlushWait{300};

inline constexpr const char* kHistoryTooLarge = "诊断历史超过导出上限";
inline constexpr const char* kMemoryFallbackEvent = "diagnostics.memory_fallback";
// Failure texts of a history request.
inline constexpr const char* kWriterGone = "sending on a closed channel";
inline constexpr const char* kHistoryTimedOut = "timed out waiting on channel";
inline constexpr const char* kHistoryUnanswered = "channel is empty and sending half is closed";

struct HistoryReply {
    bool ok = false;
    std::string text;  // the history lines (each with LF), or the error text
    std::uint64_t dropped_at_send = 0;  // the dropped count once the request was queued
};

struct Status {
    std::filesystem::path directory;
    std::uint64_t dropped = 0;
    std::optional<Entry> last_error;
    std::optional<std::string> write_error;
};

class Diagnostics {
public:
    // Starts the writer over `logs_dir` (created by the writer before each entry). The store
    // defaults to the real file system. Does not install the instance for log_event.
    static std::shared_ptr<Diagnostics> start(std::filesystem::path logs_dir,
                                              std::shared_ptr<LogStore> store = nullptr);
    ~Diagnostics();
    Diagnostics(const Diagnostics&) = delete;
    Diagnostics& operator=(const Diagnostics&) = delete;

    // Never blocks on the disk and never fails: a full queue only counts a drop.
    void log(Level level, std::string_view event, const nlohmann::json& data = nlohmann::json::object());
    // Level as text (the pages' form): anything but "info", "warn", "error" is "info".
    void log(std::string_view level, std::string_view event, const nlohmann::json& data);

    // Offers a flush (retrying every 2 ms while the queue is full) and waits for the writer's
    // acknowledgement, all within `budget`. Returns whether it was acknowledged.
    bool flush(common::Millis budget = kExitFlushWait);
    // Asks the writer for the history text; the send and the wait share one deadline.
    HistoryReply history(common::Millis budget = kHistoryWait);

    std::vector<Entry> recent() const;  // oldest first
    Status status() const;
    std::uint64_t dropped() const;
    const std::string& session() const;
    const std::filesystem::path& logs_dir() const;

    // Closes the queue: the writer handles what is queued and then ends. Further log calls
    // count drops. Also uninstalls this instance.
    void stop();
    // Waits until the writer thread has ended; true when it has within `budget`.
    bool wait_writer_ended(common::Millis budget);

    struct Core;

private:
    explicit Diagnostics(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// The process-wide instance that log_event routes to (none by default).
void install(std::shared_ptr<Diagnostics> diagnostics);
// Removes `diagnostics` when it is the installed one.
void uninstall(const Diagnostics* diagnostics);
std::shared_ptr<Diagnostics> installed();

// "logs" under the per-user local data folder.
std::filesystem::path default_logs_dir();
// Starts the service over `logs_dir` and installs it for log_event.
std::shared_ptr<Diagnostics> start_diagnostics(const std::filesystem::path& logs_dir);

// The history text assembled from the files of `dir` (error text when it fails); used by the writer.
HistoryReply assemble_history(LogStore& store, const std::filesystem::path& dir);
// The memory-fallback text: marker line with `error`, then the given entries.
std::string memory_fallback_text(std::string_view error, const std::vector<Entry>& entries);

}  // namespace diagnostics

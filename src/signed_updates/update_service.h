#pragma once
// The managed update service: its state behind one mutex, held only to admit a task and copy the
// state, to commit a task's copy, and to copy the state for a status query; and the task frame
// that runs one update task at a time within its time budget.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/expected.h"
#include "signed_updates/state.h"

namespace signed_updates {

inline constexpr const char* kStateLockPoisoned = "Update state lock";
inline constexpr const char* kStatusLockPoisoned = "poisoned lock: another task failed inside";
inline constexpr const char* kTaskRunning = "更新任务正在运行，请稍后重试";
inline constexpr const char* kTaskNumbersExhausted = "更新任务编号已耗尽";
inline constexpr const char* kTaskStale = "更新任务已失效";
inline constexpr const char* kTaskTimedOut = "更新任务已超时，未交付";

// Budgets of the update tasks, in seconds.
inline constexpr std::uint64_t kCheckBudgetSecs = 120;
inline constexpr std::uint64_t kSourceBudgetSecs = 15;

class Service {
public:
    Service(ServiceState initial, std::vector<std::string> builtin_sources,
            const common::Clock& clock = common::system_clock());

    // A copy of the state as last committed; answers while a task runs.
    common::Expected<ServiceState> snapshot() const;

    // Runs `section` on the state under the lock. False (and `section` not run) once the lock is
    // poisoned: an exception that left a locked section poisons it for the rest of the run, since
    // the state it left may be half changed. The exception itself goes on to the caller.
    bool locked(const std::function<void(ServiceState&)>& section) const;

    const std::vector<std::string>& builtin_sources() const { return builtin_sources_; }
    const common::Clock& clock() const { return clock_; }

private:
    mutable std::mutex mutex_;
    mutable ServiceState state_;
    mutable bool poisoned_ = false;
    std::vector<std::string> builtin_sources_;
    const common::Clock& clock_;
};

// The accepted-record load of the start; none until the records are read at start-up.
struct AcceptedRecords {
    std::optional<VerifiedChannel> accepted;
    std::map<std::pair<std::string, std::uint8_t>, Artifact> ota_history;
    std::map<std::uint32_t, std::string> accepted_digests;
};
using LoadAcceptedRecords = std::function<common::Expected<AcceptedRecords>(const std::filesystem::path& dir)>;

// The start: makes the folder private, reads source.txt, loads the accepted records. A failure of
// any of these becomes the sticky warning, with an empty source and no records; it never fails.
std::shared_ptr<Service> open_update_service(const std::filesystem::path& dir, std::vector<std::string> builtin_sources,
                                             const LoadAcceptedRecords& load_accepted = {},
                                             const common::Clock& clock = common::system_clock());

// A task's body works on its private copy of the state; its answer is a status record or an
// error text. A body that throws fails with the exception's text.
using TaskBody = std::function<common::Expected<nlohmann::ordered_json>(ServiceState& copy)>;

// Admits the task (one at a time), runs the body outside the lock with this thread's task
// deadline set to now + budget, commits the copy whether or not the body succeeded (unless
// another task took over meanwhile), and answers the body's result, or the time-out text when
// the budget is spent.
common::Expected<nlohmann::ordered_json> run_update_task(Service& service, std::uint64_t budget_secs,
                                                         const TaskBody& body);

// The time a task may still wait, at most `secs`: `secs` when no task deadline is set on this
// thread, else what is left of it. Nothing left is the time-out text.
common::Expected<std::chrono::steady_clock::duration> clamp_to_task_deadline(std::uint64_t secs);

}  // namespace signed_updates

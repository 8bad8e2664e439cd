#include "signed_updates/update_service.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/files.h"
#include "signed_updates/sources.h"

namespace signed_updates {

namespace {

struct TaskDeadline {
    common::SteadyTime at;
    const common::Clock* clock;
};

thread_local std::optional<TaskDeadline> t_task_deadline;

// Restores the thread's previous deadline and clears the running flag of its own task, on every
// way out of the frame once the task was admitted.
class TaskGuard {
public:
    TaskGuard(Service& service, std::uint64_t id, TaskDeadline deadline)
        : service_(service), id_(id), previous_(std::exchange(t_task_deadline, deadline)) {}
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;
    ~TaskGuard() {
        t_task_deadline = previous_;
        try {
            // A poisoned lock is passed over.
            (void)service_.locked([this](ServiceState& s) {
                if (s.task_counter == id_) s.task_running = false;
            });
        } catch (...) {
        }
    }

private:
    Service& service_;
    std::uint64_t id_;
    std::optional<TaskDeadline> previous_;
};

}  // namespace

Service::Service(ServiceState initial, std::vector<std::string> builtin_sources, const common::Clock& clock)
    : state_(std::move(initial)), builtin_sources_(std::move(builtin_sources)), clock_(clock) {}

bool Service::locked(const std::function<void(ServiceState&)>& section) const {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
        section(state_);
    } catch (...) {
        poisoned_ = true;
        throw;
    }
    return true;
}

common::Expected<ServiceState> Service::snapshot() const {
    std::optional<ServiceState> copy;
    if (!locked([&copy](ServiceState& s) { copy = s; })) return common::Unexpected(kStatusLockPoisoned);
    return std::move(*copy);
}

std::shared_ptr<Service> open_update_service(const std::filesystem::path& dir, std::vector<std::string> builtin_sources,
                                             const LoadAcceptedRecords& load_accepted, const common::Clock& clock) {
    ServiceState state;
    state.dir = dir;
    auto fail = [&](const std::string& text) {
        state = ServiceState{};
        state.dir = dir;
        state.warning = text;
        return std::make_shared<Service>(std::move(state), std::move(builtin_sources), clock);
    };
    if (auto made = common::create_private_update_dir(dir); !made) return fail(made.error());
    auto source = read_source_file(dir);
    if (!source) return fail(source.error());
    state.source = std::move(*source);
    if (load_accepted) {
        auto records = load_accepted(dir);
        if (!records) return fail(records.error());
        state.accepted = std::move(records->accepted);
        state.ota_history = std::move(records->ota_history);
        state.accepted_digests = std::move(records->accepted_digests);
    }
    return std::make_shared<Service>(std::move(state), std::move(builtin_sources), clock);
}

common::Expected<nlohmann::ordered_json> run_update_task(Service& service, std::uint64_t budget_secs,
                                                         const TaskBody& body) {
    const common::Clock& clock = service.clock();
    const auto budget = std::chrono::seconds(budget_secs);
    const TaskDeadline deadline{clock.now() + budget, &clock};

    // Admission: the copy is taken in the same locked section that marks the task as running.
    std::optional<ServiceState> copy;
    const char* refused = nullptr;
    std::uint64_t id = 0;
    bool admitted = false;
    try {
        admitted = service.locked([&](ServiceState& s) {
            if (s.task_running) {
                refused = kTaskRunning;
            } else if (s.task_counter == std::numeric_limits<std::uint64_t>::max()) {
                refused = kTaskNumbersExhausted;
            } else {
                id = s.task_counter + 1;
                ServiceState taken = s;
                taken.task_counter = id;
                taken.task_running = true;
                copy = std::move(taken);
                s.task_counter = id;
                s.task_running = true;
            }
        });
    } catch (const std::exception&) {
        return common::Unexpected(kStateLockPoisoned);
    }
    if (!admitted) return common::Unexpected(kStateLockPoisoned);
    if (refused) return common::Unexpected(refused);

    TaskGuard guard(service, id, deadline);

    common::Expected<nlohmann::ordered_json> result = common::Unexpected(std::string());
    try {
        result = body(*copy);
    } catch (const std::exception& e) {
        result = common::Unexpected(std::string(e.what()));
    }

    // The copy is committed whether the body succeeded or failed.
    bool stale = false;
    bool committed = false;
    try {
        committed = service.locked([&](ServiceState& s) {
            if (s.task_counter != id || !s.task_running) {
                stale = true;
                return;
            }
            copy->task_counter = s.task_counter;
            copy->task_running = s.task_running;
            s = std::move(*copy);
        });
    } catch (const std::exception&) {
        return common::Unexpected(kStateLockPoisoned);
    }
    if (!committed) return common::Unexpected(kStateLockPoisoned);
    if (stale) return common::Unexpected(kTaskStale);

    if (auto left = clamp_to_task_deadline(budget_secs); !left) return common::Unexpected(left.error());
    return result;
}

common::Expected<std::chrono::steady_clock::duration> clamp_to_task_deadline(std::uint64_t secs) {
    using Duration = std::chrono::steady_clock::duration;
    // Seconds beyond what a duration holds are as good as no limit.
    constexpr std::uint64_t kMaxSecs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
    Duration wanted = std::chrono::seconds(std::min(secs, kMaxSecs));
    if (t_task_deadline) {
        const auto now = t_task_deadline->clock->now();
        const Duration left = now >= t_task_deadline->at ? Duration::zero() : t_task_deadline->at - now;
        wanted = std::min(wanted, left);
    }
    if (wanted <= Duration::zero()) return common::Unexpected(kTaskTimedOut);
    return wanted;
}

}  // namespace signed_updates

#pragma once
// The process's shutting-down flag and the long-running threads that exit wakes and awaits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace common {

// Status of every abnormal end of the process: a mode that cannot go on, a failed start, a
// thread that cannot be started.
inline constexpr int kAbnormalExitStatus = 3;

// How long exit waits for tracked threads (and the audio capture), and how often it looks.
inline constexpr Millis kExitThreadBudget{350};
inline constexpr Millis kExitPollStep{5};

class Runtime {
public:
    struct AwaitOutcome {
        bool all_stopped = false;              // every thread ended and `also_stopped` held
        std::vector<std::string> stragglers;   // names of threads still running, now detached
    };

    Runtime() = default;
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

    // Sets the flag, wakes every thread sleeping in wait_for and calls every shutdown wake.
    void begin_shutdown();

    // `wake` is called once when shutdown begins (at once when it already has): for a thread that
    // blocks on something of its own instead of sleeping in wait_for.
    void add_shutdown_wake(std::function<void()> wake);

    // Sleeps up to `d`, waking early when shutdown begins. Returns true while the program is running
    // (the full time passed), false once shutting down (at once when it already is).
    // Loops use it as `while (runtime.wait_for(period)) { ... }`.
    bool wait_for(Millis d);

    // Starts `body` on a new thread named `name` (at most 15 bytes are shown by the system) and
    // tracks it. A thread that cannot be started ends the process at once.
    void spawn_tracked(std::string name, std::function<void()> body);

    std::size_t tracked_count() const;

    // The exit wait: takes the tracked list (only tried; a list held elsewhere counts as empty),
    // wakes the sleepers, then every `step` drops finished threads and calls `also_stopped`,
    // until nothing runs and `also_stopped` held, or `budget` has passed. Threads still running
    // are detached and named in the outcome. Call begin_shutdown first.
    AwaitOutcome await_tracked(Clock& clock, Millis budget = kExitThreadBudget, Millis step = kExitPollStep,
                               const std::function<bool()>& also_stopped = {});

private:
    struct Tracked {
        std::string name;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::atomic<bool> shutting_down_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::vector<std::function<void()>> shutdown_wakes_;  // under wake_mutex_

    mutable std::mutex list_mutex_;
    std::vector<Tracked> tracked_;
};

}  // namespace common

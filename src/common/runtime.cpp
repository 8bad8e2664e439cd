#include "common/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace common {

void Runtime::begin_shutdown() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(wake_mutex_);
        shutting_down_.store(true, std::memory_order_release);
        wakes.swap(shutdown_wakes_);
    }
    wake_.notify_all();
    for (auto& wake : wakes) wake();
}

void Runtime::add_shutdown_wake(std::function<void()> wake) {
    {
        std::lock_guard lock(wake_mutex_);
        if (!shutting_down()) {
            shutdown_wakes_.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

bool Runtime::wait_for(Millis d) {
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, d, [this] { return shutting_down(); });
    return !shutting_down();
}

void Runtime::spawn_tracked(std::string name, std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        thread = std::thread([body = std::move(body), done, name]() mutable {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            // Marks the thread finished however the body leaves.
            struct Finish {
                std::atomic<bool>& flag;
                ~Finish() { flag.store(true, std::memory_order_release); }
            } finish{*done};
            body();
        });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Cannot start thread %s: %s\n", name.c_str(), e.what());
        std::fflush(stderr);
        _exit(kAbnormalExitStatus);
    }
    std::lock_guard lock(list_mutex_);
    tracked_.push_back(Tracked{std::move(name), std::move(thread), std::move(done)});
}

std::size_t Runtime::tracked_count() const {
    std::lock_guard lock(list_mutex_);
    return tracked_.size();
}

Runtime::AwaitOutcome Runtime::await_tracked(Clock& clock, Millis budget, Millis step,
                                             const std::function<bool()>& also_stopped) {
    const Deadline deadline(clock, budget);
    std::vector<Tracked> threads;
    {
        std::unique_lock lock(list_mutex_, std::try_to_lock);
        if (lock.owns_lock()) threads.swap(tracked_);
    }
    wake_.notify_all();

    AwaitOutcome outcome;
    for (;;) {
        const bool others_stopped = !also_stopped || also_stopped();
        std::erase_if(threads, [](Tracked& t) {
            if (!t.done->load(std::memory_order_acquire)) return false;
            t.thread.detach();  // already past its body; detaching never waits
            return true;
        });
        if (others_stopped && threads.empty()) {
            outcome.all_stopped = true;
            break;
        }
        if (deadline.expired(clock)) break;
        clock.sleep_for(std::min(step, deadline.remaining(clock)));
    }
    for (Tracked& t : threads) {
        outcome.stragglers.push_back(t.name);
        t.thread.detach();
    }
    return outcome;
}

}  // namespace common

#pragma once
// The async runtime of command tasks: a multi-threaded scheduler for the tasks themselves and a
// separate pool for their blocking parts, so a body that waits never starves the scheduler.
// Timers and channels use `executor()` (asio::steady_timer, asio::experimental::channel).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace app {

// Threads for blocking bodies, started on demand: a body that finds no idle thread gets a new one
// (up to the cap), so it never waits behind another body that blocks; a thread idle for
// `keep_alive` ends. An idle pool holds no thread.
class BlockingPool {
public:
    BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
    ~BlockingPool();  // stops and joins every thread
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    void post(std::function<void()> work);
    // Stops taking work; queued work that has not started is dropped. Never waits.
    void stop();
    std::size_t threads() const;  // running now, idle ones included

private:
    void run(std::list<std::thread>::iterator self);
    void join_finished(std::unique_lock<std::mutex>& lock);

    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> threads_;
    std::vector<std::thread> finished_;  // ended threads, joined by the next post or the destructor
    std::size_t idle_ = 0;
    bool stopped_ = false;
};

class AsyncRuntime {
public:
    // At least as many as the blocking command bodies that can run at once.
    static constexpr std::size_t kDefaultBlockingThreads = 32;
    static constexpr std::chrono::milliseconds kBlockingKeepAlive{10000};

    // `workers` 0: one per processor, at least 2.
    explicit AsyncRuntime(std::size_t workers = 0, std::size_t blocking_threads = kDefaultBlockingThreads,
                          std::chrono::milliseconds blocking_keep_alive = kBlockingKeepAlive);
    ~AsyncRuntime();  // stops both pools and joins their threads
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> work);

    asio::any_io_executor executor();
    std::size_t blocking_threads() const { return blocking_.threads(); }

    // Stops taking work; queued work that has not started is dropped. Never waits.
    void stop();

private:
    asio::thread_pool workers_;
    BlockingPool blocking_;
};

}  // namespace app

#pragma once
// The async runtime of command tasks: a multi-threaded scheduler for the tasks themselves and a
// separate pool for their blocking parts, so a body that waits never starves the scheduler.
// Timers and channels use `executor()` (asio::steady_timer, asio::experimental::channel).
#include <cstddef>
#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace app {

class AsyncRuntime {
public:
    static constexpr std::size_t kDefaultBlockingThreads = 32;

    // `workers` 0: one per processor, at least 2.
    explicit AsyncRuntime(std::size_t workers = 0, std::size_t blocking_threads = kDefaultBlockingThreads);
    ~AsyncRuntime();  // stops both pools and joins their threads
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> work);

    asio::any_io_executor executor();
    asio::any_io_executor blocking_executor();

    // Stops taking work; queued work that has not started is dropped. Never waits.
    void stop();

private:
    asio::thread_pool workers_;
    asio::thread_pool blocking_;
};

}  // namespace app

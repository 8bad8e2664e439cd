/*
 * Runs short tasks on an asio thread pool and blocking work on a second pool that grows on demand
 * and shrinks when idle. Posted work goes into a queue under one mutex; a waiting thread takes it,
 * or a new one is started up to the limit. A thread idle for the whole keep-alive hands over its
 * own handle, which a later post or the destructor joins. Stopping drops queued work but lets
 * running work finish.
 */
#include "app/async_runtime.h"

#include <algorithm>

#include <pthread.h>

#include <asio/post.hpp>

namespace app {

namespace {
// hardware_concurrency may return 0 when the count is unknown, so the floor of 2 also covers that.
std::size_t worker_count(std::size_t wanted) {
    if (wanted > 0) return wanted;
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(std::max<std::size_t>(1, max_threads)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    queue_.clear();
    work_ready_.notify_all();
    std::list<std::thread> running;
    running.swap(threads_);  // each running thread finds itself gone and leaves its object alone
    join_finished(lock);
    lock.unlock();
    for (std::thread& t : running) t.join();
}

void BlockingPool::post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (stopped_) return;
    join_finished(lock);
    queue_.push_back(std::move(work));
    // Compares idle threads with all queued work, not just this item: with one idle thread and one
    // item already waiting, a second item makes 1 < 2 and starts another thread.
    if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
        work_ready_.notify_one();
        return;
    }
    try {
        // The list slot comes first so the thread can be given its own position; run() takes the
        // mutex before using it, so the handle is in place by then.
        auto self = threads_.emplace(threads_.end());
        *self = std::thread([this, self] { run(self); });
    } catch (const std::system_error&) {
        // No new thread: the work waits for one of the running ones.
        threads_.remove_if([](const std::thread& t) { return !t.joinable(); });
        work_ready_.notify_one();
    }
}

void BlockingPool::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
    work_ready_.notify_all();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::run(std::list<std::thread>::iterator self) {
    pthread_setname_np(pthread_self(), "blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty() && !stopped_) {
            ++idle_;
            const bool woke = work_ready_.wait_for(lock, keep_alive_, [&] { return stopped_ || !queue_.empty(); });
            --idle_;
            if (!woke) break;  // idle for the whole keep-alive
        }
        if (stopped_) return;  // the destructor holds this thread's object now
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // released outside the lock
        lock.lock();
    }
    // A thread cannot join itself, so it leaves its handle for join_finished.
    finished_.push_back(std::move(*self));
    threads_.erase(self);
}

void BlockingPool::join_finished(std::unique_lock<std::mutex>& lock) {
    if (finished_.empty()) return;
    std::vector<std::thread> ended;
    ended.swap(finished_);
    lock.unlock();
    for (std::thread& t : ended) t.join();  // each is past its last use of the pool
    lock.lock();
}

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads,
                           std::chrono::milliseconds blocking_keep_alive)
    : workers_(worker_count(workers)), blocking_(blocking_threads, blocking_keep_alive) {}

// Stopping first makes the join wait only for tasks already running.
AsyncRuntime::~AsyncRuntime() {
    stop();
    workers_.join();
}

void AsyncRuntime::spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

void AsyncRuntime::spawn_blocking(std::function<void()> work) { blocking_.post(std::move(work)); }

asio::any_io_executor AsyncRuntime::executor() { return workers_.get_executor(); }

void AsyncRuntime::stop() {
    workers_.stop();
    blocking_.stop();
}

}  // namespace app

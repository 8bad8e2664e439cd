#include "app/async_runtime.h"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>

namespace app {

namespace {
std::size_t worker_count(std::size_t wanted) {
    if (wanted > 0) return wanted;
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads)
    : workers_(worker_count(workers)), blocking_(std::max<std::size_t>(1, blocking_threads)) {}

AsyncRuntime::~AsyncRuntime() {
    stop();
    workers_.join();
    blocking_.join();
}

void AsyncRuntime::spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

void AsyncRuntime::spawn_blocking(std::function<void()> work) { asio::post(blocking_, std::move(work)); }

asio::any_io_executor AsyncRuntime::executor() { return workers_.get_executor(); }

asio::any_io_executor AsyncRuntime::blocking_executor() { return blocking_.get_executor(); }

void AsyncRuntime::stop() {
    workers_.stop();
    blocking_.stop();
}

}  // namespace app

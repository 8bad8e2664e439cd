#pragma once
// Runs one piece of work on a fresh thread with a chosen stack size and waits for it.
#include <cstddef>
#include <functional>

namespace app {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Returns false when the thread cannot be started (the work has then not run).
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace app

/*
 * Runs the caller's function through pthreads, whose attributes let the stack size be chosen, and
 * joins the thread before returning.
 */
#include "app/stack_thread.h"

#include <pthread.h>

namespace app {

namespace {
void* trampoline(void* arg) {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
}
}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool started = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t thread;
    // The work is passed by address, not copied; the join below keeps the caller's object alive
    // while the thread uses it.
    started = started && pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attr);
    if (!started) return false;
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace app

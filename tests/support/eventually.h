#pragma once
// Real-time wait for another thread's progress; never used to assert on fake-clock time.
#include <chrono>
#include <thread>

namespace test_support {

// True once `ready()` holds, polling every millisecond for up to five seconds.
template <class F>
bool eventually(F ready) {
    for (int i = 0; i < 5000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace test_support

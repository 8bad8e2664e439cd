#include "common/clock.h"

#include <thread>

namespace common {

SteadyTime SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(Millis d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

Millis Deadline::remaining(const Clock& clock) const {
    auto now = clock.now();
    if (now >= at_) return Millis(0);
    return std::chrono::duration_cast<Millis>(at_ - now);
}

bool poll_until(Clock& clock, const Deadline& deadline, Millis step, const std::function<bool()>& ready) {
    for (;;) {
        if (ready()) return true;
        if (deadline.expired(clock)) return false;
        clock.sleep_for(std::min(step, deadline.remaining(clock)));
    }
}

long long unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long long unix_now_secs() { return unix_now_ms() / 1000; }

}  // namespace common

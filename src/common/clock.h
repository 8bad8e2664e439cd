#pragma once
// Monotonic time for deadlines and polling waits; tests inject a fake.
#include <chrono>
#include <functional>

namespace common {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime now() const = 0;
    virtual void sleep_for(Millis d) = 0;
};

class SystemClock final : public Clock {
public:
    SteadyTime now() const override;
    void sleep_for(Millis d) override;
};

// The process-wide real clock.
Clock& system_clock();

// A monotonic deadline; an expired deadline has no time left.
class Deadline {
public:
    Deadline(const Clock& clock, Millis budget) : at_(clock.now() + budget) {}
    explicit Deadline(SteadyTime at) : at_(at) {}
    SteadyTime at() const { return at_; }
    bool expired(const Clock& clock) const { return clock.now() >= at_; }
    Millis remaining(const Clock& clock) const;

private:
    SteadyTime at_;
};

// Polls `ready` every `step` until it holds or the deadline passes. Returns whether it held.
bool poll_until(Clock& clock, const Deadline& deadline, Millis step, const std::function<bool()>& ready);

// Milliseconds since the Unix epoch (wall clock).
long long unix_now_ms();
long long unix_now_secs();

}  // namespace common

#pragma once
// A clock that moves only when slept on or advanced, so timed waits run instantly in tests.
#include <atomic>
#include <functional>
#include <thread>

#include "common/clock.h"

namespace test_support {

class FakeClock final : public common::Clock {
public:
    common::SteadyTime now() const override { return common::SteadyTime(common::Millis(now_ms_.load())); }
    void sleep_for(common::Millis d) override {
        now_ms_ += d.count();
        slept_ms_ += d.count();
        ++sleeps_;
        if (auto pause = real_pause_ms_.load()) std::this_thread::sleep_for(common::Millis(pause));
    }
    void advance(common::Millis d) { now_ms_ += d.count(); }
    // Each sleep also yields this much real time, for waits whose outcome depends on other real
    // threads getting to run (the fake time stays exact).
    void set_real_pause(common::Millis d) { real_pause_ms_ = d.count(); }

    long long slept_ms() const { return slept_ms_.load(); }
    long long sleeps() const { return sleeps_.load(); }

private:
    std::atomic<long long> now_ms_{1'000'000};
    std::atomic<long long> slept_ms_{0};
    std::atomic<long long> sleeps_{0};
    std::atomic<long long> real_pause_ms_{0};
};

// A fake clock seen through one hook: `on_sleep` runs when the code under test sleeps exactly
// `when` (its one long wait), so a test can change the world in the middle of that wait.
class HookedClock final : public common::Clock {
public:
    HookedClock(FakeClock& inner, common::Millis when) : inner_(inner), when_(when) {}
    common::SteadyTime now() const override { return inner_.now(); }
    void sleep_for(common::Millis d) override {
        if (d == when_ && on_sleep) on_sleep();
        inner_.sleep_for(d);
    }
    std::function<void()> on_sleep;

private:
    FakeClock& inner_;
    common::Millis when_;
};

}  // namespace test_support

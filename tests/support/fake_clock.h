#pragma once
// A clock that moves only when slept on or advanced, so timed waits run instantly in tests.
#include <atomic>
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

}  // namespace test_support

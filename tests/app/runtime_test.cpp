#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>

#include "common/runtime.h"
#include "common/state_registry.h"
#include "support/fake_clock.h"

namespace {

constexpr auto kNoHang = std::chrono::seconds(60);

struct Backend {
    int id;
};
struct Audio {
    int id;
};

TEST(StateRegistry, OneObjectPerTypeAndTheFirstStays) {
    common::StateRegistry state;
    EXPECT_EQ(state.get<Backend>(), nullptr);
    auto first = std::make_shared<Backend>(Backend{1});
    EXPECT_TRUE(state.put(first));
    EXPECT_TRUE(state.put(std::make_shared<Audio>(Audio{2})));
    EXPECT_FALSE(state.put(std::make_shared<Backend>(Backend{3})));
    EXPECT_EQ(state.get<Backend>(), first);
    EXPECT_EQ(state.get<Backend>()->id, 1);
    EXPECT_EQ(state.get<Audio>()->id, 2);
    EXPECT_FALSE(state.put(std::shared_ptr<Audio>()));  // nothing to register
    EXPECT_EQ(state.order(), (std::vector<std::type_index>{typeid(Backend), typeid(Audio)}));
}

// Caps the address space just above what the process uses, so no new thread stack fits.
void leave_no_room_for_a_thread_stack() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    rlimit cap{used + (1u << 20), used + (1u << 20)};
    ::setrlimit(RLIMIT_AS, &cap);
}

TEST(RuntimeDeathTest, AThreadThatCannotStartEndsTheProcessAbnormally) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            common::Runtime runtime;
            leave_no_room_for_a_thread_stack();
            runtime.spawn_tracked("receiver-status", [] {});
            std::_Exit(0);  // only reached when the thread did start
        },
        ::testing::ExitedWithCode(common::kAbnormalExitStatus), "Cannot start thread receiver-status");
}

TEST(Runtime, WaitForSleepsWhileRunningAndWakesAtShutdown) {
    common::Runtime runtime;
    EXPECT_TRUE(runtime.wait_for(common::Millis(1)));
    auto woke = std::async(std::launch::async, [&] { return runtime.wait_for(std::chrono::hours(1)); });
    runtime.begin_shutdown();
    ASSERT_EQ(woke.wait_for(kNoHang), std::future_status::ready);
    EXPECT_FALSE(woke.get());
    EXPECT_FALSE(runtime.wait_for(std::chrono::hours(1)));  // at once once shutting down
    EXPECT_TRUE(runtime.shutting_down());
}

TEST(Runtime, ShutdownWakesRunOnceAndAtOnceWhenAlreadyShuttingDown) {
    common::Runtime runtime;
    int early = 0, late = 0;
    runtime.add_shutdown_wake([&] { ++early; });
    EXPECT_EQ(early, 0);
    runtime.begin_shutdown();
    runtime.begin_shutdown();
    EXPECT_EQ(early, 1);
    runtime.add_shutdown_wake([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(Runtime, TrackedLoopsEndAndTheAwaitLeavesEarly) {
    common::Runtime runtime;
    std::atomic<int> ended{0};
    for (const char* name : {"controller-scan", "receiver-status-thread"}) {
        runtime.spawn_tracked(name, [&] {
            while (runtime.wait_for(std::chrono::hours(1))) {
            }
            ++ended;
        });
    }
    EXPECT_EQ(runtime.tracked_count(), 2u);
    runtime.begin_shutdown();
    common::Runtime::AwaitOutcome outcome;
    // Real clock: the loops end on their own as soon as they are woken.
    outcome = runtime.await_tracked(common::system_clock(), std::chrono::duration_cast<common::Millis>(kNoHang));
    EXPECT_TRUE(outcome.all_stopped);
    EXPECT_TRUE(outcome.stragglers.empty());
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(runtime.tracked_count(), 0u);
}

// A fake clock whose first sleep lets a woken thread finish first, so the outcome never depends
// on how fast the machine is.
class HandOverClock final : public common::Clock {
public:
    explicit HandOverClock(std::shared_future<void> before_first_sleep) : gate_(std::move(before_first_sleep)) {}
    common::SteadyTime now() const override { return inner_.now(); }
    void sleep_for(common::Millis d) override {
        gate_.wait_for(kNoHang);
        inner_.sleep_for(d);
    }
    const test_support::FakeClock& inner() const { return inner_; }

private:
    std::shared_future<void> gate_;
    test_support::FakeClock inner_;
};

TEST(Runtime, AThreadThatNeverEndsDoesNotHoldTheExitPastItsBound) {
    common::Runtime runtime;
    auto release = std::make_shared<std::latch>(1);
    // Fires when the polite thread's body is destroyed, which is after the thread counts as finished.
    struct SignalWhenGone {
        std::promise<void> gone;
        ~SignalWhenGone() { gone.set_value(); }
    };
    auto signal = std::make_shared<SignalWhenGone>();
    std::shared_future<void> polite_gone = signal->gone.get_future().share();
    runtime.spawn_tracked("stuck", [release] { release->wait(); });  // ignores the flag
    runtime.spawn_tracked("polite", [&runtime, signal = std::move(signal)] {
        while (runtime.wait_for(std::chrono::hours(1))) {
        }
    });
    runtime.begin_shutdown();
    HandOverClock clock(polite_gone);
    const auto start = clock.now();
    auto outcome = runtime.await_tracked(clock);
    EXPECT_FALSE(outcome.all_stopped);
    EXPECT_EQ(outcome.stragglers, std::vector<std::string>{"stuck"});
    EXPECT_EQ(clock.now() - start, common::kExitThreadBudget);  // gave up at the bound, polling in steps
    EXPECT_GE(clock.inner().sleeps(), common::kExitThreadBudget / common::kExitPollStep);
    EXPECT_EQ(runtime.tracked_count(), 0u);
    release->count_down();  // the detached thread may now end on its own
}

TEST(Runtime, AwaitAlsoWaitsForTheOtherStopCondition) {
    common::Runtime runtime;
    runtime.begin_shutdown();
    test_support::FakeClock clock;
    int asked = 0;
    auto outcome = runtime.await_tracked(clock, common::kExitThreadBudget, common::kExitPollStep, [&] {
        return ++asked >= 3;  // the capture stops on the third look
    });
    EXPECT_TRUE(outcome.all_stopped);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(clock.slept_ms(), 2 * common::kExitPollStep.count());

    auto never = runtime.await_tracked(clock, common::Millis(20), common::kExitPollStep, [] { return false; });
    EXPECT_FALSE(never.all_stopped);
    EXPECT_TRUE(never.stragglers.empty());
}

}  // namespace

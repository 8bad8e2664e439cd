// The PC's sleep after a switch to the console, and the wake watcher's switch back.
#include "rig.h"

namespace {

using namespace ds_test;
using display_switch::SwitchRequest;

class Sleep : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        monitors->add("card0-DP-1");
        make();
        // The first cycle shows the receiver with no way to read a report. Event 1 then sets the
        // baseline and must queue nothing, which leaves event 2 in home_wake as the first new one.
        svc->handle_switch_event_cycle(receiver(), {});
        ASSERT_FALSE(feed(1, 2, 3, 0, 0));
    }
    // A home-button wake of the console, `age_ms` old, with the sleep option on.
    SwitchRequest home_wake(std::uint32_t age_ms = 0) {
        // The event is stamped 0 and the report age_ms, so their difference is the age. Sequence 2
        // follows the baseline's 1.
        auto r = feed(2, 1, 1, 0, age_ms);
        EXPECT_TRUE(r);
        EXPECT_TRUE(r && r->sleep_after);
        // EXPECT does not stop the function, so an empty result must not be dereferenced here.
        return r.value_or(SwitchRequest{});
    }
    // Searches the whole history, because a message shown during a job is replaced before run_job
    // returns.
    bool announced(const std::string& message) {
        std::lock_guard lock(events.m);
        for (auto& s : events.statuses)
            if (s["message"] == message) return true;
        return false;
    }
};

TEST_F(Sleep, AConfirmedSwitchToTheConsoleSleepsThePcAfterOneAndAHalfSeconds) {
    auto r = home_wake();
    // The switch, the wait and the sleep request all happen inside this call, on fake time.
    svc->run_job(r);
    EXPECT_TRUE(announced("已切到 HDMI1 (0x11)，约 1.5 秒后让电脑进入睡眠…"));
    EXPECT_EQ(power->suspends, 1);
    auto s = status();
    EXPECT_FALSE(s["busy"]);
    EXPECT_FALSE(s["sleepPending"]);
    // The outcome of the switch stays readable here after message has gone back to the idle text.
    EXPECT_EQ(s["lastSwitchOutcome"], "已切到 HDMI1 (0x11) 并请求电脑睡眠");
    EXPECT_EQ(s["message"], "已开启 · 双主机切换将自动联动显示器");
    auto slept = logged("display_switch.pc_sleep");
    ASSERT_EQ(slept.size(), 1u);
    EXPECT_EQ(slept[0].data["outcome"], "returned");
    EXPECT_EQ(slept[0].data["name"], "HDMI1 (0x11)");
}

TEST_F(Sleep, TurningTheOptionOffDuringTheWatchCancelsTheSleep) {
    auto r = home_wake();
    bool switched = false;
    int sleeps_after = 0;
    // Marks the moment the input is written, so that waits before the switch are not counted.
    monitors->before_set = [&](std::uint8_t) { switched = true; };
    clock->after_sleep = [&] {
        // The count starts after the switch, and just the tenth wait gets past this line. Waits 1
        // to 9 and 11 onwards return early, so the save runs once, with generation 0 still
        // current.
        if (!switched || ++sleeps_after != 10) return;
        auto off = switching_config();
        off.sleep_pc_on_qkv_switch = false;
        ASSERT_TRUE(svc->save(off, 0));
    };
    svc->run_job(r);
    EXPECT_EQ(power->suspends, 0);
    auto s = status();
    EXPECT_FALSE(s["sleepPending"]);
    EXPECT_FALSE(s["busy"]);
    EXPECT_TRUE(logged("display_switch.pc_sleep").empty());
}

TEST_F(Sleep, ARequestThatExpiresDuringTheWatchCancelsTheSleep) {
    auto r = home_wake(9000);  // a second left before the event is stale
    // The event is 9 s old already and the watch wants about 1.5 s more, which makes 10.5 s and
    // passes the 10 s limit before the sleep is due.
    svc->run_job(r);
    EXPECT_EQ(power->suspends, 0);
    auto s = status();
    EXPECT_EQ(s["message"], "接收器状态或请求已变化，已取消电脑睡眠");
    EXPECT_FALSE(s["sleepPending"]);
    EXPECT_FALSE(s["busy"]);
}

TEST_F(Sleep, NoSleepUnlessTheMonitorReallyShowsTheConsole) {
    // The set goes through but does not last, so a successful write alone must not lead to a
    // sleep.
    monitors->with(0, [](test_support::FakeMonitor& m) { m.reverts = true; });
    svc->run_job(home_wake());
    EXPECT_EQ(power->suspends, 0);
    EXPECT_EQ(status()["message"], "未能确认目标信号源，已取消电脑睡眠");
}

TEST_F(Sleep, ARefusedSleepIsReportedWithTheSwitch) {
    struct Case {
        std::string answer;
        std::optional<std::string> suspend_error;
        const char* message;
        // 0 where the permission answer already stops the sleep, 1 where the request is made and
        // then fails. "challenge" means that logind would ask for authentication, and it counts as
        // a refusal.
        int suspends;
    };
    const Case cases[] = {
        {"no", {}, "已切到 HDMI1 (0x11)，但自动睡眠失败：当前 Windows 账户未授予“关闭系统/睡眠”权限", 0},
        {"challenge", {}, "已切到 HDMI1 (0x11)，但自动睡眠失败：当前 Windows 账户未授予“关闭系统/睡眠”权限", 0},
        {"yes", "Access denied", "已切到 HDMI1 (0x11)，但自动睡眠失败：请求 Windows 睡眠失败（Access denied）", 1},
    };
    for (const auto& c : cases) {
        power->can_suspend_answer = c.answer;
        power->suspend_error = c.suspend_error;
        power->suspends = 0;
        // The new service has no baseline, so the receiver and event 1 are fed again.
        make();
        svc->handle_switch_event_cycle(receiver(), {});
        ASSERT_FALSE(feed(1, 2, 3, 0, 0));
        // The case before left the shared fake monitor on the console input; without this there
        // would be no switch to make.
        monitors->with(0, [](test_support::FakeMonitor& m) { m.current = 0x0F; });
        svc->run_job(home_wake());
        EXPECT_EQ(power->suspends, c.suspends) << c.answer;
        auto s = status();
        EXPECT_EQ(s["message"], c.message) << c.answer;
        EXPECT_EQ(s["lastSwitchOutcome"], c.message) << c.answer;
        EXPECT_FALSE(s["busy"]);
        // Diagnostics run across all the cases, so the last entry is the one for this case.
        EXPECT_EQ(logged("display_switch.pc_sleep").back().data["outcome"], "failed");
    }
}

class Wake : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        monitors->add("card0-DP-1");
        // The monitor starts on the console, so a wake has something to switch back.
        monitors->with(0, [](test_support::FakeMonitor& m) { m.current = 0x11; });
        make();
    }
    // Moves both clocks by the same step, so a pass by itself never looks like a clock jump.
    // `registered` tells the service whether resume notices are working.
    std::optional<SwitchRequest> pass(bool registered = true) {
        clock->advance(display_switch::kWakeWatchEvery);
        wall_ms += display_switch::kWakeWatchEvery.count();
        svc->wake_pass(registered);
        auto job = queue->try_take();
        if (!job) return std::nullopt;
        return std::get<SwitchRequest>(*job);
    }
};

TEST_F(Wake, AResumeSwitchesBackOnceWithinTheThrottle) {
    // A pass without a notice queues nothing, so the request below comes from the resume.
    EXPECT_FALSE(pass());
    EXPECT_GE(power->polls, 1);  // notices are handed over on the watcher's own pass
    power->resume();
    auto r = pass();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->direction, "wake_to_pc");
    EXPECT_EQ(r->reason, "pc_wake_os");
    EXPECT_EQ(r->initial_delay, 1800ms);
    EXPECT_EQ(r->retry_window, 7000ms);
    // Unlike a receiver event, a wake has no expiry time; a newer epoch is what makes it stale.
    EXPECT_FALSE(r->expiry);
    EXPECT_TRUE(r->verify);
    EXPECT_FALSE(r->sleep_after);
    EXPECT_EQ(r->target, 0x0F);
    EXPECT_EQ(r->wake_epoch, 1u);
    auto s = status();
    // Busy begins when the request is queued, before run_job is called.
    EXPECT_TRUE(s["busy"]);
    EXPECT_EQ(s["message"], "检测到电脑唤醒，正在核验并切回 DP1 (0x0F)…");

    // Another notice 2 s later: a new epoch, but no second request.
    clock->advance(2s);
    power->resume();
    EXPECT_FALSE(pass());
    svc->run_job(*r);  // the first request belongs to the older epoch now
    EXPECT_EQ(status()["message"], "切换请求已过期");
    // The stale request is dropped before the monitor is written to.
    EXPECT_TRUE(monitors->with(0, [](test_support::FakeMonitor& m) { return m.sets.empty(); }));
    // 2 s and 4 s, plus the passes, put this notice more than 6 s after the first request, past
    // the throttle.
    clock->advance(4s);
    power->resume();
    auto later = pass();
    ASSERT_TRUE(later);
    // The throttled notice raised the epoch as well, so this is the third.
    EXPECT_EQ(later->wake_epoch, 3u);
}

TEST_F(Wake, TheWakeRequestSwitchesAfterItsDelay) {
    power->resume();
    auto r = pass();
    ASSERT_TRUE(r);
    auto slept = clock->slept_ms();
    svc->run_job(*r);
    // A lower bound, because checking the switch may add waits to the 1800 ms delay.
    EXPECT_GE(clock->slept_ms() - slept, 1800);
    EXPECT_EQ(monitors->with(0, [](test_support::FakeMonitor& m) { return m.current; }), 0x0F);
    EXPECT_EQ(status()["message"], "已切换显示器信号源至 DP1 (0x0F)");
    EXPECT_EQ(logged("display_switch.switched").back().data["direction"], "wake_to_pc");
}

TEST_F(Wake, AResumeCancelsAPendingSleep) {
    auto config = switching_config();
    // With restore off the resume queues no switch of its own, so the cancelled sleep is all there
    // is to see.
    config.restore_on_pc_wake = false;
    ASSERT_TRUE(svc->save(config, 0));
    svc->handle_switch_event_cycle(receiver(), {});
    ASSERT_FALSE(feed(1, 2, 3, 0, 0));
    // The job is taken but not run. Queuing it is enough to set sleepPending.
    ASSERT_TRUE(feed(2, 1, 1, 0, 0));
    ASSERT_TRUE(status()["sleepPending"]);
    auto before = events.count();
    power->resume();
    EXPECT_FALSE(pass());
    auto s = status();
    EXPECT_FALSE(s["sleepPending"]);
    EXPECT_EQ(s["message"], "已取消电脑睡眠");
    // The new epoch and the cancelled sleep are announced together, in one event.
    EXPECT_EQ(events.count(), before + 1);
    // The tracker starts afresh: the report still showing the last event is only a baseline.
    EXPECT_FALSE(feed(2, 1, 1, 0, 0));
}

TEST_F(Wake, AClockJumpIsAWakeOnlyWithoutResumeNotices) {
    struct Case {
        const char* name;
        bool registered;
        long long wall_step;
        bool wakes;
    };
    const Case cases[] = {
        {"an hour forward, no notices", false, 3'600'000, true},
        {"8 s more than the monotonic clock", false, 8'000, true},
        {"7.9 s more", false, 7'900, false},
        {"backwards", false, -3'600'000, false},
        {"an hour forward with notices", true, 3'600'000, false},
    };
    for (const auto& c : cases) {
        make();
        // The first pass gives the new service its reference for both clocks. wall_step is then
        // exactly how far wall time gets ahead by the second pass: 8000 ms counts as a wake and
        // 7900 ms does not.
        EXPECT_FALSE(pass(c.registered)) << c.name;
        wall_ms += c.wall_step;
        auto r = pass(c.registered);
        EXPECT_EQ(r.has_value(), c.wakes) << c.name;
        if (r) {
            // Wakes found by the clock have their own reason; those from a notice give pc_wake_os.
            EXPECT_EQ(r->reason, "pc_wake") << c.name;
        }
        clock->advance(5s);  // out of the throttle for the next case
    }
}

TEST_F(Wake, NoRequestWhenRestoreIsOffOrNoMonitorIsChosen) {
    struct Case {
        const char* name;
        std::function<void(display_switch::Config&)> change;
    };
    const Case cases[] = {
        {"restore off", [](auto& c) { c.restore_on_pc_wake = false; }},
        {"disabled", [](auto& c) { c.enabled = false; }},
        {"no monitor", [](auto& c) { c.monitor_id = " "; }},
    };
    for (const auto& c : cases) {
        auto config = switching_config();
        c.change(config);
        make(config);
        // Taken after make, so that events from building the service are left out of the count.
        auto before = events.count();
        power->resume();
        EXPECT_FALSE(pass()) << c.name;
        EXPECT_EQ(events.count(), before + 1) << c.name;  // the new epoch is announced all the same
    }
}

TEST_F(Wake, ShutdownEndsTheNoticesAndTheQueue) {
    ASSERT_TRUE(power->on_resume);
    // Rig::TearDown calls shutdown again, so it has to stand a second call.
    svc->shutdown();
    EXPECT_FALSE(power->on_resume);
    EXPECT_TRUE(svc->is_shut_down());
    EXPECT_FALSE(queue->take());  // closed, and nothing left in it
    EXPECT_EQ(svc->test_switch("card0-DP-1", 0x11, 0x0F, 0).error(), display_switch::kNoWorkerText);
    EXPECT_FALSE(status()["busy"]);
}

}  // namespace

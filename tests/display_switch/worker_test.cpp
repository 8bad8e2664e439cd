// The switch worker against fake monitors: verify, retries, the retry window, cancellation,
// the test switch, reads and probes.
#include "rig.h"

namespace {

using namespace ds_test;
using display_switch::SwitchRequest;

// Fixture with one fake monitor at index 0, which the tests reach through monitors->with(0, ...).
// A test makes a request, sets how the fake refuses, calls svc->run_job() directly and compares
// the recorded sets, the status and the log.
class Worker : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        monitors->add("card0-DP-1", "edid:DEL-a0b1-SN1@card0-DP-1", "DELL U2720Q");
        make();
        svc->handle_switch_event_cycle(receiver(), {});
    }
    // A request as an event makes it, taken from the queue.
    SwitchRequest request(std::uint8_t action, std::uint8_t reason = 3) {
        // Static, so the numbers go on rising across the tests of one process. A call uses two of
        // them: 100 for the baseline and 101 for the event, after which seq stands at 102 for the
        // next call.
        static std::uint32_t seq = 100;
        clock->advance(3s);
        feed(seq, 1, 3, 0, 0);  // baseline (or a to_qkv event, taken and dropped below)
        queue->try_take();
        clock->advance(3s);
        auto r = feed(++seq, action, reason, 0, 0);
        ++seq;
        EXPECT_TRUE(r);
        // EXPECT_TRUE does not end the function, so value_or supplies a default request when the
        // event made none.
        return r.value_or(SwitchRequest{});
    }
    std::uint8_t current() {
        return monitors->with(0, [](test_support::FakeMonitor& m) { return m.current; });
    }
    // Codes the monitor was asked for, in order, refused ones included: three refusals leave three
    // entries in the retry test. The result is a copy, so later sets do not change it.
    std::vector<std::uint8_t> sets() {
        return monitors->with(0, [](test_support::FakeMonitor& m) { return m.sets; });
    }
};

TEST_F(Worker, AMonitorAlreadyOnTheTargetIsLeftAlone) {
    auto r = request(2);  // to the PC, whose input the monitor already shows
    svc->run_job(r);
    EXPECT_TRUE(sets().empty());
    auto s = status();
    EXPECT_FALSE(s["busy"]);
    EXPECT_EQ(s["message"], "已开启 · 双主机切换将自动联动显示器");
    EXPECT_EQ(s["lastSwitchOutcome"], "显示器已在 DP1 (0x0F)，无需切换");
    auto skipped = logged("display_switch.skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].data["outcome"], "already_on_target");
    EXPECT_EQ(skipped[0].data["direction"], "to_pc");
    EXPECT_EQ(skipped[0].data["name"], "DP1 (0x0F)");
}

TEST_F(Worker, WithoutAWindowThreeSetsAreTriedAfter40And150And250Ms) {
    struct Case {
        int refusals;
        std::size_t sets;
        const char* message;
    };
    const Case cases[] = {
        {0, 1, "已切换显示器信号源至 HDMI1 (0x11)"},
        {2, 3, "已切换显示器信号源至 HDMI1 (0x11)"},
        {3, 3, "DDC/CI 切换信号源 0x11 失败：DDC 写入无应答"},
    };
    for (const auto& c : cases) {
        // The cases share one monitor, so it is put back on DP1 first. Left on HDMI1 by the case
        // before, it would already show the target and the job would make no set.
        monitors->with(0, [&](test_support::FakeMonitor& m) {
            m.current = 0x0F;
            m.sets.clear();
            m.refuse_sets = c.refusals;
        });
        auto r = request(1);
        auto slept = clock->slept_ms();
        svc->run_job(r);
        EXPECT_EQ(sets().size(), c.sets) << c.refusals;
        auto s = status();
        EXPECT_EQ(s["message"], c.message) << c.refusals;
        EXPECT_EQ(s["lastSwitchOutcome"], c.message) << c.refusals;
        EXPECT_FALSE(s["busy"]);
        // Total sleep by number of sets: the first comes at 90 ms, the second 150 ms later at 240,
        // the third 250 ms after that at 490. The case that fails also ends at 490, so no wait
        // follows the last attempt.
        const long long waits[] = {50 + 40, 50 + 40 + 150, 50 + 40 + 150 + 250};
        EXPECT_EQ(clock->slept_ms() - slept, waits[c.sets - 1]) << c.refusals;
    }
    // The log is not cleared between the cases, so one failure and two switches are the sum over
    // the whole table.
    auto failed = logged("display_switch.failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].data["error"], "DDC/CI 切换信号源 0x11 失败：DDC 写入无应答");
    EXPECT_EQ(logged("display_switch.switched").size(), 2u);
}

TEST_F(Worker, ToThePcIsRetriedEvery350MsUntilSevenSecondsThenBlamesTheBlockedPort) {
    monitors->with(0, [](test_support::FakeMonitor& m) {
        m.current = 0x11;
        m.refuse_sets = -1;
    });
    auto r = request(2);
    svc->run_job(r);
    // Sets at 90 ms, then every 390 ms (350 wait, 40 after the verify read), the last one once
    // the window had run out at 7 s.
    EXPECT_EQ(sets().size(), 19u);
    auto failed = logged("display_switch.failed");
    ASSERT_EQ(failed.size(), 1u);
    // The 18th set falls at 90 + 17 × 390 = 6720 ms. That leaves 280 ms of the window, and the
    // next wait is cut to it: 6720 + 280 + 40 = 7040. A full 350 ms wait would have given 7110.
    EXPECT_EQ(failed[0].data["stage"], "7040ms");
    EXPECT_EQ(failed[0].data["error"],
              "DDC/CI 切换信号源 0x0F 失败（可能显示器当前口屏蔽了回切指令）：DDC 写入无应答");
    EXPECT_EQ(status()["message"], failed[0].data["error"]);

    // A monitor that takes 2 s over each refused set: the window is checked between attempts,
    // so the last attempt may end past it.
    monitors->with(0, [](test_support::FakeMonitor& m) {
        m.sets.clear();
        m.set_takes = 2000ms;
    });
    svc->run_job(request(2));
    // The refused sets run from 90 to 2090 ms, 2480 to 4480 and 4870 to 6870. The window then has
    // 130 ms left, so a fourth starts at 6870 + 130 + 40 = 7040 and ends at 9040.
    EXPECT_EQ(sets().size(), 4u);
    EXPECT_EQ(logged("display_switch.failed").back().data["stage"], "9040ms");
}

TEST_F(Worker, InsideTheWindowARefusingOrMissingMonitorIsOneMoreAttempt) {
    monitors->with(0, [](test_support::FakeMonitor& m) {
        m.current = 0x11;
        m.refuse_opens = 2;  // away for two attempts
        m.refuse_sets = 1;
    });
    auto r = request(2);
    svc->run_job(r);
    EXPECT_EQ(current(), 0x0F);
    // A failed open leaves no entry here, so the two are the refused set and the one that took
    // effect.
    EXPECT_EQ(sets().size(), 2u);
    EXPECT_EQ(status()["message"], "已切换显示器信号源至 DP1 (0x0F)");
    EXPECT_EQ(logged("display_switch.switched").size(), 1u);
}

TEST_F(Worker, AnExpiredRequestEndsWithoutTouchingTheMonitor) {
    monitors->with(0, [](test_support::FakeMonitor& m) { m.current = 0x11; });
    auto r = request(2);
    // The service is busy as soon as the request is made, before its job runs, so a job that
    // expires still has to clear the flag.
    ASSERT_TRUE(status()["busy"]);
    clock->advance(10001ms);
    svc->run_job(r);
    EXPECT_TRUE(sets().empty());
    auto s = status();
    EXPECT_FALSE(s["busy"]);
    EXPECT_EQ(s["message"], "切换请求已过期");
}

TEST_F(Worker, ANewerRequestDuringTheRetryWaitSupersedesTheRunningOne) {
    monitors->with(0, [](test_support::FakeMonitor& m) {
        m.current = 0x11;
        m.refuse_sets = -1;
    });
    auto r = request(2);
    bool once = false;
    // The hook runs inside run_job at the first set, so the newer request arrives while the older
    // job is at work. That set is then refused, and the job must notice the newer request before
    // it tries another.
    monitors->before_set = [&](std::uint8_t) {
        // exchange returns the old value: false at the first set, which lets the body run, and
        // true after that, so one wake is raised at most.
        if (std::exchange(once, true)) return;
        // A test switch from the page would be refused while busy; a wake is not.
        svc->note_resume();
        svc->wake_pass(true);
    };
    svc->run_job(r);
    EXPECT_EQ(sets().size(), 1u);
    auto cancelled = logged("display_switch.cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].data["outcome"], "superseded");
    EXPECT_TRUE(logged("display_switch.failed").empty());
    // This text belongs to the wake's request: the superseded job must not write its own message
    // over it when it ends.
    EXPECT_EQ(status()["message"], "检测到电脑唤醒，正在核验并切回 DP1 (0x0F)…");
}

TEST_F(Worker, TestSwitchesToTheConsoleAndBackAfterTheRestoreDelay) {
    // The id is trimmed when the job is made but keeps its case; finding the monitor ignores case
    // later, when the job runs. With no delay given, the job gets 5500 ms.
    auto answered = svc->test_switch(" card0-dp-1 ", 0x11, 0x0F, std::nullopt);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered.value()["busy"]);
    EXPECT_EQ(answered.value()["message"], "正在测试切换到 HDMI1 (0x11)…");
    auto job = queue->try_take();
    ASSERT_TRUE(job);
    auto* test = std::get_if<display_switch::TestJob>(&*job);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->restore_ms, 5500u);
    EXPECT_EQ(test->monitor_id, "card0-dp-1");
    auto slept = clock->slept_ms();
    svc->run_job(std::move(*job));
    EXPECT_EQ(sets(), (std::vector<std::uint8_t>{0x11, 0x0F}));
    EXPECT_GE(clock->slept_ms() - slept, 5500);
    bool announced_wait = false;
    // By the time run_job returns, the final message has replaced this one in the status, so it is
    // looked for among the statuses sent on the way.
    for (auto& s : events.statuses)
        announced_wait |= s["message"] == "已切到 HDMI1 (0x11)，约 5 秒后尝试自动切回 DP1 (0x0F)…";
    EXPECT_TRUE(announced_wait);
    auto s = status();
    EXPECT_FALSE(s["busy"]);
    EXPECT_EQ(s["message"], "测试指令已发出：HDMI1 (0x11) → DP1 (0x0F)（若显示器切走后屏蔽回切，休眠 QKV 会自动切回）");
    auto logged_test = logged("display_switch.test");
    ASSERT_EQ(logged_test.size(), 1u);
    EXPECT_EQ(logged_test[0].data["outcome"], "sent");
}

TEST_F(Worker, TestSwitchBackThatFailsSaysSo) {
    ASSERT_TRUE(svc->test_switch("card0-DP-1", 0x11, 0x0F, 1500));
    // Refusals begin when the code for the way back arrives, so the switch to HDMI1 still goes
    // through. This needs the hook to run before the fake decides whether to refuse.
    monitors->before_set = [&](std::uint8_t code) {
        if (code == 0x0F) monitors->with(0, [](test_support::FakeMonitor& m) { m.refuse_sets = -1; });
    };
    svc->run_job(*queue->try_take());
    EXPECT_EQ(status()["message"],
              "已切到 HDMI1 (0x11)，但自动切回失败（部分显示器需休眠 QKV 或用 OSD 切回）：DDC/CI 切换信号源 0x0F "
              "失败：DDC 写入无应答");
    EXPECT_EQ(logged("display_switch.test").back().data["outcome"], "failed");
}

TEST_F(Worker, TestArgumentsAndRestoreDelay) {
    struct Case {
        const char* monitor;
        std::uint8_t qkv, pc;
        std::optional<std::uint64_t> restore;
        const char* error;
        std::uint64_t delay;
    };
    const Case cases[] = {
        {"  ", 0x11, 0x0F, {}, "请先选择目标显示器", 0},
        {"m", 0, 0x0F, {}, "QKV 信号源编码无效", 0},
        {"m", 0x11, 0, {}, "PC 信号源编码无效", 0},
        {"m", 0x11, 0x11, 5500, "PC 与 QKV 的信号源编码不能相同", 0},
        {"m", 0x11, 0, 0, nullptr, 0},  // no switch back: the PC code does not matter
        {"m", 0x11, 0x0F, 900, nullptr, 1500},
        {"m", 0x11, 0x0F, 20000, nullptr, 10000},
        {"m", 0x11, 0x0F, 3000, nullptr, 3000},
    };
    for (const auto& c : cases) {
        // Delays are brought into 1500 to 10000 ms: 900 becomes 1500, 20000 becomes 10000 and 3000
        // stays. 0 is kept and means no way back. A refused call must leave the service free, or
        // the next case would get the busy answer instead of its own.
        auto got = svc->test_switch(c.monitor, c.qkv, c.pc, c.restore);
        if (c.error) {
            EXPECT_EQ(got.error(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        // The first call has already made the service busy, though its job still waits in the
        // queue.
        EXPECT_EQ(svc->test_switch("m", 0x11, 0x0F, {}).error(), "显示器切换正在执行中，请稍候");
        auto job = queue->try_take();
        ASSERT_TRUE(job);
        EXPECT_EQ(std::get<display_switch::TestJob>(*job).restore_ms, c.delay);
        svc->run_job(std::move(*job));  // unknown monitor "m": fails and clears busy
        EXPECT_EQ(status()["message"], "未找到已选显示器（可能已断开或拔出）");
    }
}

TEST_F(Worker, TestWithoutRestoreSwitchesOnlyToTheConsole) {
    ASSERT_TRUE(svc->test_switch("card0-DP-1", 0x11, 0, 0));
    svc->run_job(*queue->try_take());
    EXPECT_EQ(sets(), (std::vector<std::uint8_t>{0x11}));
    EXPECT_EQ(status()["message"], "已发送切到 HDMI1 (0x11) 测试指令");
}

TEST_F(Worker, RefreshListsEveryMonitorAndReadCurrentUpdatesItsEntry) {
    monitors->add("card0-HDMI-A-1");  // no identity, no name: listed by its connector
    monitors->with(1, [](test_support::FakeMonitor& m) {
        m.refuse_reads = -1;
        m.info.description = "  ";
    });
    // A promise cannot be copied, so the test and the job share it by pointer. The test's own
    // pointer keeps it alive: if the job left it unanswered, get() would hang rather than throw.
    auto reply = std::make_shared<std::promise<common::Expected<std::vector<display_switch::MonitorEntry>>>>();
    auto answer = reply->get_future();
    svc->run_job(display_switch::RefreshJob{reply});
    auto listed = answer.get();
    ASSERT_TRUE(listed);
    auto s = status();
    ASSERT_EQ(s["monitors"].size(), 2u);
    EXPECT_EQ(s["monitors"][0],
              (common::Json{{"id", "edid:DEL-a0b1-SN1@card0-DP-1"}, {"deviceName", "card0-DP-1"},
                            {"friendlyName", "DELL U2720Q"}, {"primary", false}, {"width", 2560}, {"height", 1440},
                            {"ddcSupported", true}, {"currentInput", 15}, {"maxInput", 27}, {"error", nullptr}}));
    EXPECT_EQ(s["monitors"][1]["id"], "card0-HDMI-A-1");
    EXPECT_EQ(s["monitors"][1]["friendlyName"], "card0-HDMI-A-1");
    EXPECT_FALSE(s["monitors"][1]["ddcSupported"]);
    EXPECT_TRUE(s["monitors"][1]["currentInput"].is_null());
    EXPECT_EQ(s["monitors"][1]["error"], "DDC 读取无应答");

    // Changed without telling the service: its list still holds 15 until the read job below
    // updates this entry.
    monitors->with(0, [](test_support::FakeMonitor& m) { m.current = 0x12; });
    auto read = std::make_shared<std::promise<common::Expected<std::uint8_t>>>();
    auto code = read->get_future();
    svc->run_job(display_switch::ReadCurrentJob{"CARD0-dp-1", read});  // by connector, in another case
    EXPECT_EQ(code.get().value(), 0x12);
    EXPECT_EQ(status()["monitors"][0]["currentInput"], 0x12);

    monitors->fail_enumerate("no DRM devices");
    auto failed_reply = std::make_shared<std::promise<common::Expected<std::vector<display_switch::MonitorEntry>>>>();
    auto failed = failed_reply->get_future();
    svc->run_job(display_switch::RefreshJob{failed_reply});
    EXPECT_EQ(failed.get().error(), "枚举显示器失败（no DRM devices）");
    EXPECT_EQ(status()["monitors"].size(), 2u);  // the last list stays
}

TEST(MonitorAccess, LabelsAndLookups) {
    using display_switch::input_source_label;
    EXPECT_EQ(input_source_label(0x0F), "DP1 (0x0F)");
    EXPECT_EQ(input_source_label(0x10), "DP2 (0x10)");
    EXPECT_EQ(input_source_label(0x12), "HDMI2 (0x12)");
    EXPECT_EQ(input_source_label(0x1B), "USB-C (0x1B)");
    EXPECT_EQ(input_source_label(0x05), "0x05");
    EXPECT_EQ(input_source_label(0xAB), "0xAB");
    test_support::FakeClock clock;
    test_support::FakeMonitorApi api(clock);  // the worker's clock is the monitors' too
    api.add("card0-DP-1", "edid:AAA-0001-X@card0-DP-1");
    api.add("card1-DP-2");
    EXPECT_EQ(display_switch::find_target_monitor(api, " Card1-dp-2 ").value().device_name, "card1-DP-2");
    EXPECT_EQ(display_switch::find_target_monitor(api, "EDID:aaa-0001-x@card0-dp-1").value().device_name, "card0-DP-1");
    EXPECT_EQ(display_switch::find_target_monitor(api, "").error(), "未指定目标显示器");
    EXPECT_EQ(display_switch::find_target_monitor(api, "card9-DP-9").error(), "未找到已选显示器（可能已断开或拔出）");
    api.with(1, [](test_support::FakeMonitor& m) { m.refuse_reads = 2; });
    EXPECT_EQ(display_switch::read_current_input(api, clock, "card1-DP-2").value(), 0x0F);
    // slept_ms counts from the clock's creation, so the look-ups above must not have slept. Two
    // refusals cost two waits of 150 ms on top of the first 100, and the third read answers.
    EXPECT_EQ(clock.slept_ms(), 100 + 150 + 150);
    // A third refusal uses up the last read, and its error is appended to the message.
    api.with(1, [](test_support::FakeMonitor& m) { m.refuse_reads = 3; });
    EXPECT_EQ(display_switch::read_current_input(api, clock, "card1-DP-2").error(),
              "读取当前信号源失败（该显示器可能不支持 DDC/CI 或正处于切换重连）：DDC 读取无应答");
}

}  // namespace

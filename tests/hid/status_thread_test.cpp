#include <thread>

#include <gtest/gtest.h>

#include "common/commands.h"
#include "common/runtime.h"
#include "diagnostics/diagnostics.h"
#include "hid/status_thread.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/serial_port_double.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace hid;
using namespace std::chrono_literals;
using display_switch::Direction;
using test_support::Fault;
using test_support::SimOp;

using test_support::eventually;

struct Events final : common::EventSink {
    std::mutex m;
    std::vector<common::Json> status;
    void emit(std::string_view event, const common::Json& payload) override {
        std::lock_guard lock(m);
        if (event == kStatusEvent) status.push_back(payload);
    }
    std::size_t count() {
        std::lock_guard lock(m);
        return status.size();
    }
};

struct Display final : display_switch::DisplaySwitch {
    std::vector<std::pair<bool, bool>> told;
    std::vector<display_switch::SwitchRequest> submitted;
    std::vector<std::string> calls;  // order of revoke / submit
    void update_receiver(bool connected, bool supported) override { told.emplace_back(connected, supported); }
    void revoke_pending_sleep() override { calls.push_back("revoke"); }
    void submit(display_switch::SwitchRequest r) override {
        calls.push_back("submit");
        submitted.push_back(std::move(r));
    }
    void shutdown() override {}
};

display_switch::Config switching_config() {
    display_switch::Config c;
    c.enabled = true;
    c.monitor_id = "MON-1";
    c.pc_input = 15;
    c.qkv_input = 17;
    c.switch_to_qkv = true;
    c.switch_to_pc = true;
    c.sleep_pc_on_qkv_switch = true;
    return c;
}

class StatusThreadTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    test_support::FakeClock clock;
    test_support::SimReceiver sim{clock};
    std::shared_ptr<SharedBackend> backend = std::make_shared<SharedBackend>(sim, clock);
    Events events;
    std::shared_ptr<Display> display = std::make_shared<Display>();
    display_switch::Config config = switching_config();
    std::vector<std::string> statuses;
    BatteryChannel battery = BatteryChannel::make();
    std::shared_ptr<serial::Serial> serial_state = std::make_shared<serial::Serial>();
    std::shared_ptr<diagnostics::Diagnostics> diag;
    std::unique_ptr<StatusThread> thread;

    void SetUp() override {
        diag = diagnostics::start_diagnostics(tmp.path() / "logs");
        StatusThreadDeps deps;
        deps.backend = backend;
        deps.clock = &clock;
        deps.events = &events;
        deps.display = display;
        deps.display_config = [this] { return config; };
        deps.display_status = [this](std::string s) { statuses.push_back(std::move(s)); };
        deps.battery = battery.sender;
        deps.serial = serial_state;
        thread = std::make_unique<StatusThread>(std::move(deps));
    }
    void TearDown() override {
        sim.release_hangs();
        thread.reset();
        diag->stop();
    }
    // Cycles (a cycle's worth of time apart) until the pages were told about a receiver.
    void connect_through_cycles() {
        std::size_t before = events.count();
        ASSERT_TRUE(eventually([&] {
            clock.advance(kStatusCycle);
            thread->cycle();
            std::lock_guard lock(events.m);
            return events.status.size() > before && !events.status.back().is_null();
        }));
    }
    void cycles(int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance(kStatusCycle);
            thread->cycle();
        }
    }
    std::vector<diagnostics::Entry> logged(const std::string& event) {
        std::vector<diagnostics::Entry> out;
        for (auto& e : diag->recent())
            if (e.event == event) out.push_back(e);
        return out;
    }
};

TEST_F(StatusThreadTest, AnnouncesEachIdentityOnceAndNullWithinTheCycleOfAFailedKeepAlive) {
    auto path = sim.add_receiver();
    connect_through_cycles();
    cycles(20);  // five keep-alives on a healthy connection
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.status[0]["productName"], "Tovren Receiver Sim");
    auto first_id = events.status[0]["id"];

    sim.inject(Fault{.kind = Fault::Kind::Error, .op = SimOp::Get, .report = report_id::kIdentity, .times = -1});
    clock.advance(kKeepAliveEvery);
    thread->cycle();
    ASSERT_EQ(events.count(), 2u);
    EXPECT_TRUE(events.status[1].is_null());
    EXPECT_EQ(display->told.back(), std::make_pair(false, false));

    sim.clear_faults();
    connect_through_cycles();
    ASSERT_EQ(events.count(), 3u);
    EXPECT_NE(events.status[2]["id"], first_id);

    auto entries = logged("receiver.connection");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[1].data["device_id"].is_null());
    EXPECT_EQ(entries[2].data["device_id"], events.status[2]["id"]);
}

TEST_F(StatusThreadTest, TellsTheDisplaySwitchOnlyWhenConnectionOrSupportChanges) {
    test_support::ReceiverSpec spec;
    spec.identity.display_switch = true;
    sim.add_receiver(spec);
    connect_through_cycles();
    cycles(10);
    ASSERT_GE(display->told.size(), 2u);
    EXPECT_EQ(display->told.front(), std::make_pair(false, false));
    EXPECT_EQ(display->told.back(), std::make_pair(true, true));
    EXPECT_EQ(display->told.size(), 2u);
}

TEST_F(StatusThreadTest, MaintenanceIdentityGetsNoStatusOrSwitchReads) {
    test_support::ReceiverSpec spec;
    spec.vendor_id = kVendorMaintenance;
    spec.product_id = kProductMaintenance;
    spec.identity.display_switch = true;
    sim.add_receiver(spec);
    connect_through_cycles();
    cycles(20);
    EXPECT_GT(sim.calls(SimOp::Get, report_id::kIdentity), 1);  // keep-alives still run
    EXPECT_EQ(sim.calls(SimOp::Get, report_id::kRuntimeStatus), 0);
    EXPECT_EQ(sim.calls(SimOp::Get, report_id::kSwitchEvents), 0);
}

TEST_F(StatusThreadTest, BatteryRepliesGoToTheOneSlotAndAreDroppedWhileItIsFull) {
    auto path = sim.add_receiver();
    connect_through_cycles();
    sim.set_report(path, report_id::kRuntimeStatus, test_support::runtime_status_report(2));
    clock.advance(kKeepAliveEvery);
    thread->cycle();
    sim.set_report(path, report_id::kRuntimeStatus, test_support::runtime_status_report(6));
    clock.advance(kKeepAliveEvery);
    thread->cycle();
    ASSERT_GE(sim.calls(SimOp::Get, report_id::kRuntimeStatus), 2);

    auto got = battery.receiver.receive_for(0ms);
    auto* message = std::get_if<BatteryMessage>(&got);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->device_id, events.status[0]["id"].get<std::uint64_t>());
    EXPECT_EQ(message->bytes[0], report_id::kRuntimeStatus);
    EXPECT_NE(message->bytes[5], 6);  // the later reply found the slot taken
    EXPECT_TRUE(std::holds_alternative<std::monostate>(battery.receiver.receive_for(0ms)));
}

TEST_F(StatusThreadTest, SwitchEventsReachTheDisplaySwitchAfterTheBaseline) {
    test_support::ReceiverSpec spec;
    spec.identity.display_switch = true;
    auto path = sim.add_receiver(spec);
    sim.set_report(path, report_id::kSwitchEvents, test_support::switch_event_report(5, 1, 3, 1000, 1200));
    connect_through_cycles();
    cycles(4);
    EXPECT_TRUE(display->submitted.empty());  // the held event only sets the baseline

    sim.set_report(path, report_id::kSwitchEvents, test_support::switch_event_report(6, 2, 3, 5000, 5400));
    cycles(4);
    ASSERT_EQ(display->submitted.size(), 1u);
    auto& r = display->submitted[0];
    EXPECT_EQ(r.direction, Direction::ToPc);
    EXPECT_EQ(r.target_input, 15);
    EXPECT_EQ(r.monitor_id, "MON-1");
    EXPECT_EQ(r.reason, "hotkey");
    EXPECT_EQ(r.retry_window, display_switch::kToPcRetryWindow);
    EXPECT_EQ(r.board_key, board_key(std::string("a4c1385e7d20")).value());
    EXPECT_EQ(display->calls, (std::vector<std::string>{"revoke", "submit"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"正在切换显示器信号源至 15…"}));

    sim.set_report(path, report_id::kSwitchEvents, test_support::switch_event_report(7, 1, 0, 0, 0));
    cycles(1);
    auto failures = logged("display_switch.decode_failed");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back().data["error"], "显示器切换事件序列号与动作不一致");
    EXPECT_EQ(display->submitted.size(), 1u);
}

TEST_F(StatusThreadTest, AnOpenOrBusySerialPortSkipsTheSwitchRead) {
    test_support::ReceiverSpec spec;
    spec.identity.display_switch = true;
    sim.add_receiver(spec);
    connect_through_cycles();
    serial_state->port = std::make_shared<test_support::SerialPortDouble>();
    const int before = sim.calls(SimOp::Get, report_id::kSwitchEvents);
    cycles(4);
    EXPECT_EQ(sim.calls(SimOp::Get, report_id::kSwitchEvents), before);

    serial_state->port.reset();
    {
        // A serial command holds the state on another thread while the cycles run.
        std::unique_lock busy(serial_state->state);
        std::thread([this] { cycles(4); }).join();
    }
    EXPECT_EQ(sim.calls(SimOp::Get, report_id::kSwitchEvents), before);

    cycles(4);
    EXPECT_EQ(sim.calls(SimOp::Get, report_id::kSwitchEvents), before + 4);
}

// ---- Decoding ----

Report with(Report r, std::size_t at, std::uint8_t v) {
    r[at] = v;
    return r;
}

TEST(SwitchEventDecode, AcceptsOnlyTheStrictLayout) {
    using test_support::switch_event_report;
    const Report good = switch_event_report(9, 1, 2, 100, 200);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;  // null: decodes
    };
    auto v = [](const Report& r) { return std::vector<std::uint8_t>(r.begin(), r.end()); };
    std::vector<std::uint8_t> short_report(good.begin(), good.end() - 1);
    const Case cases[] = {
        {"valid event", v(good), nullptr},
        {"no event yet", v(switch_event_report(0, 0, 0, 0, 0)), nullptr},
        {"63 bytes", short_report, "显示器切换事件报告长度或编号无效"},
        {"wrong number", v(with(good, 0, 45)), "显示器切换事件报告长度或编号无效"},
        {"schema byte", v(with(good, 1, 2)), "显示器切换事件格式无效"},
        {"action above 3", v(with(good, 2, 4)), "显示器切换事件格式无效"},
        {"reason above 3", v(with(good, 3, 4)), "显示器切换事件格式无效"},
        {"byte 4 set", v(with(good, 4, 1)), "显示器切换事件格式无效"},
        {"byte 17 set", v(with(good, 17, 1)), "显示器切换事件保留字节非零"},
        {"byte 63 set", v(with(good, 63, 0x80)), "显示器切换事件保留字节非零"},
        {"sequence 0 with action", v(switch_event_report(0, 1, 0, 0, 0)), "显示器切换事件序列号与动作不一致"},
        {"sequence 0 with reason", v(switch_event_report(0, 0, 2, 0, 0)), "显示器切换事件序列号与动作不一致"},
        {"event with reason 0", v(switch_event_report(3, 1, 0, 0, 0)), "显示器切换事件序列号与动作不一致"},
        {"event with action 0", v(switch_event_report(3, 0, 1, 0, 0)), "显示器切换事件序列号与动作不一致"},
    };
    for (const auto& c : cases) {
        auto got = decode_switch_event(c.bytes);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(got.has_value()) << c.name;
        }
    }
    auto e = decode_switch_event(switch_event_report(0x01020304, 2, 1, 0xA0B0C0D0, 7)).value();
    EXPECT_EQ(e.sequence, 0x01020304u);
    EXPECT_EQ(e.t1, 0xA0B0C0D0u);
    EXPECT_EQ(e.t2, 7u);
}

// ---- Event rules ----

class SwitchRules : public ::testing::Test {
protected:
    SwitchEventRules rules;
    display_switch::Config config = switching_config();
    common::SteadyTime now = common::SteadyTime(100s);
    const std::string key = "board";

    SwitchEventRules::Outcome feed(std::uint32_t seq, std::uint8_t action, std::uint8_t reason, std::uint32_t t1,
                                   std::uint32_t t2, std::uint64_t connection = 1) {
        return rules.apply(key, connection, SwitchEvent{seq, action, reason, t1, t2}, config, now);
    }
    // The first event a connection sees only sets the baseline.
    void baseline(std::uint32_t seq = 1, std::uint32_t t2 = 1000) {
        auto o = feed(seq, 1, 3, t2, t2);
        ASSERT_FALSE(o.request);
        ASSERT_FALSE(o.ignored);
    }
};

TEST_F(SwitchRules, RepeatsAreIgnoredAndExpiryFollowsTheEventAge) {
    baseline();
    auto o = feed(2, 1, 3, 5000, 7500);
    ASSERT_TRUE(o.request);
    EXPECT_EQ(o.request->expires, now + 7500ms);
    EXPECT_EQ(o.request->direction, Direction::ToQkv);
    EXPECT_EQ(o.request->target_input, 17);
    EXPECT_EQ(o.request->retry_window, 0ms);
    now += 5s;
    EXPECT_FALSE(feed(2, 1, 3, 5000, 7500).request);  // same sequence: nothing, not even a log
    EXPECT_FALSE(feed(2, 1, 3, 5000, 7500).ignored);
}

TEST_F(SwitchRules, StaleEventsIncludingT2BeforeT1NeverGetALongExpiry) {
    baseline();
    struct Case {
        std::uint32_t t1, t2;
        bool stale;
        common::Millis life;
    };
    const Case cases[] = {
        {1000, 11000, false, 0ms},            // exactly 10 s old: expires now
        {1000, 11001, true, 0ms},             // older than 10 s
        {9000, 8000, true, 0ms},              // t2 before t1
        {0xFFFFFF00u, 0x100u, false, 9488ms},  // receiver clock wrapped between t1 and t2
    };
    std::uint32_t seq = 2;
    for (const auto& c : cases) {
        now += 3s;  // out of the cooldown
        auto o = feed(seq++, 1, 3, c.t1, c.t2);
        if (c.stale) {
            EXPECT_FALSE(o.request) << c.t1 << " " << c.t2;
            EXPECT_EQ(o.ignored, "stale");
        } else {
            ASSERT_TRUE(o.request) << c.t1 << " " << c.t2;
            EXPECT_EQ(o.request->expires, now + c.life);
            EXPECT_LE(o.request->expires - now, 10000ms);
        }
    }
}

TEST_F(SwitchRules, SameTargetWithinTwoSecondsIsCooldown) {
    baseline();
    ASSERT_TRUE(feed(2, 1, 3, 0, 0).request);
    now += 1999ms;
    EXPECT_EQ(feed(3, 1, 3, 0, 0).ignored, "cooldown");
    EXPECT_TRUE(feed(4, 2, 3, 0, 0).request);  // the other target is not held back
    now += 2s;
    EXPECT_TRUE(feed(5, 1, 3, 0, 0).request);
}

TEST_F(SwitchRules, AfterAReconnectOnlyAFollowingEventActs) {
    baseline(10, 50000);
    struct Case {
        const char* name;
        common::Millis later;
        std::uint32_t seq, t2;
        bool acts;
    };
    const Case cases[] = {
        {"in sequence and recent", 5s, 11, 60000, true},
        {"sequence did not grow", 5s, 9, 60000, false},
        {"t2 jumped 30001 ms", 5s, 11, 80001, false},
        {"previous event 16 s back", 16s, 11, 60000, false},
        {"t2 went backwards", 5s, 11, 40000, false},
    };
    for (const auto& c : cases) {
        SwitchEventRules fresh;
        auto t0 = now;
        fresh.apply(key, 1, SwitchEvent{10, 1, 3, 50000, 50000}, config, t0);
        auto o = fresh.apply(key, 2, SwitchEvent{c.seq, 2, 2, c.t2, c.t2}, config, t0 + c.later);
        EXPECT_EQ(o.request.has_value(), c.acts) << c.name;
        if (!c.acts) {
            // That event became the baseline: the next one on the connection acts.
            auto next = fresh.apply(key, 2, SwitchEvent{c.seq + 1, 2, 2, c.t2, c.t2}, config, t0 + c.later + 3s);
            EXPECT_TRUE(next.request) << c.name;
        }
    }
}

TEST_F(SwitchRules, AReportWithoutANewEventIsTheConnectionsBaseline) {
    // A receiver that has had no event yet: its first one acts.
    EXPECT_FALSE(feed(0, 0, 0, 0, 0).request);
    EXPECT_TRUE(feed(1, 1, 3, 500, 500).request);
    // Reconnected long after that event, which the report still holds: the next event acts.
    now += 20s;
    EXPECT_FALSE(feed(1, 1, 3, 500, 500, 2).request);
    now += 5s;
    EXPECT_TRUE(feed(2, 2, 3, 90000, 90000, 2).request);
    // A restarted receiver counts from 0 again; its events act, sequence 2 included.
    now += 20s;
    EXPECT_FALSE(feed(0, 0, 0, 0, 0, 3).request);
    EXPECT_TRUE(feed(1, 1, 3, 100, 100, 3).request);
    EXPECT_TRUE(feed(2, 2, 3, 200, 200, 3).request);
    // A new event found on the first read of a connection still only sets the baseline.
    now += 20s;
    EXPECT_FALSE(feed(3, 1, 3, 300, 300, 4).request);
}

TEST_F(SwitchRules, AnActionWithoutATargetSwitchesNothing) {
    baseline();
    auto unknown = feed(2, 3, 3, 0, 0);  // well-formed, but neither to_qkv nor to_pc
    EXPECT_FALSE(unknown.request);
    EXPECT_EQ(unknown.ignored, "unknown_action");
    EXPECT_TRUE(feed(3, 2, 3, 0, 0).request);
}

TEST_F(SwitchRules, SettingsDecideWhetherAndHowToSwitch) {
    baseline();
    config.switch_to_qkv = false;
    EXPECT_EQ(feed(2, 1, 1, 0, 0).ignored, "disabled");
    config = switching_config();
    config.monitor_id.clear();
    EXPECT_EQ(feed(3, 2, 1, 0, 0).ignored, "disabled");
    config = switching_config();

    auto wake = feed(4, 1, 1, 0, 0);  // home_wake towards the console: sleep the PC
    ASSERT_TRUE(wake.request);
    EXPECT_TRUE(wake.request->sleep_pc);
    EXPECT_EQ(wake.request->reason, "home_wake");
    now += 3s;
    auto hotkey = feed(5, 1, 3, 0, 0);
    ASSERT_TRUE(hotkey.request);
    EXPECT_FALSE(hotkey.request->sleep_pc);
    auto to_pc = feed(6, 2, 1, 0, 0);
    ASSERT_TRUE(to_pc.request);
    EXPECT_FALSE(to_pc.request->sleep_pc);
    EXPECT_EQ(to_pc.request->target_input, 15);
}

TEST(BatteryChannelTest, OneSlotClosesWhenTheSenderGoes) {
    auto ch = BatteryChannel::make();
    EXPECT_TRUE(ch.sender.try_send({1, {}}));
    EXPECT_FALSE(ch.sender.try_send({2, {}}));
    auto got = ch.receiver.receive_for(0ms);
    ASSERT_TRUE(std::holds_alternative<BatteryMessage>(got));
    EXPECT_EQ(std::get<BatteryMessage>(got).device_id, 1u);
    ch.sender = BatterySender{};
    EXPECT_TRUE(std::holds_alternative<BatteryReceiver::Closed>(ch.receiver.receive_for(0ms)));

    auto copy = BatteryChannel::make();
    { BatterySender extra = copy.sender; }  // a copy going away leaves the channel open
    EXPECT_TRUE(copy.sender.try_send({3, {}}));
    EXPECT_TRUE(std::holds_alternative<BatteryMessage>(copy.receiver.receive_for(0ms)));

    auto other = BatteryChannel::make();
    other.receiver = BatteryReceiver{};
    EXPECT_FALSE(other.sender.try_send({1, {}}));
}

TEST(StatusThreadRun, StopsWhenTheRuntimeShutsDown) {
    test_support::FakeClock clock;
    test_support::SimReceiver sim{clock};
    common::Runtime runtime;
    StatusThreadDeps deps;
    deps.backend = std::make_shared<SharedBackend>(sim, clock);
    deps.clock = &clock;
    start_status_thread(runtime, deps);
    EXPECT_EQ(runtime.tracked_count(), 1u);
    ASSERT_TRUE(eventually([&] { return sim.enumerations() > 0; }));
    runtime.begin_shutdown();
    auto outcome = runtime.await_tracked(common::system_clock(), 5000ms);
    EXPECT_TRUE(outcome.all_stopped);
}

}  // namespace

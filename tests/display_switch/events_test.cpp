// The receiver's switch events: report 46 decoding and the tracker rules that make requests.
#include "display_switch/display_switch.h"
#include "rig.h"

namespace {

using namespace ds_test;
using display_switch::decode_switch_event;
using display_switch::SwitchRequest;

std::vector<std::uint8_t> with(std::vector<std::uint8_t> r, std::size_t at, std::uint8_t v) {
    r[at] = v;
    return r;
}

TEST(SwitchEventDecode, AcceptsOnlyTheStrictLayout) {
    const auto good = event_report(9, 1, 2, 100, 200);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;  // null: decodes
    };
    std::vector<std::uint8_t> short_report(good.begin(), good.end() - 1);
    const Case cases[] = {
        {"valid event", good, nullptr},
        {"no event yet", event_report(0, 0, 0, 0, 0), nullptr},
        {"action 3 is accepted", event_report(4, 3, 1, 0, 0), nullptr},
        {"63 bytes", short_report, "显示器切换事件报告长度或编号无效"},
        {"wrong number", with(good, 0, 45), "显示器切换事件报告长度或编号无效"},
        {"format version", with(good, 1, 2), "显示器切换事件格式无效"},
        {"action above 3", with(good, 2, 4), "显示器切换事件格式无效"},
        {"reason above 3", with(good, 3, 4), "显示器切换事件格式无效"},
        {"byte 4 set", with(good, 4, 1), "显示器切换事件格式无效"},
        {"byte 17 set", with(good, 17, 1), "显示器切换事件保留字节非零"},
        {"byte 63 set", with(good, 63, 0x80), "显示器切换事件保留字节非零"},
        {"sequence 0 with action", event_report(0, 1, 0, 0, 0), "显示器切换事件序列号与动作不一致"},
        {"sequence 0 with reason", event_report(0, 0, 2, 0, 0), "显示器切换事件序列号与动作不一致"},
        {"event with reason 0", event_report(3, 1, 0, 0, 0), "显示器切换事件序列号与动作不一致"},
        {"event with action 0", event_report(3, 0, 1, 0, 0), "显示器切换事件序列号与动作不一致"},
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
    auto e = decode_switch_event(event_report(0x01020304, 2, 1, 0xA0B0C0D0, 7)).value();
    EXPECT_EQ(e.sequence, 0x01020304u);
    EXPECT_EQ(e.event_time, 0xA0B0C0D0u);
    EXPECT_EQ(e.report_time, 7u);
    EXPECT_STREQ(display_switch::switch_reason_label(1), "home_wake");
    EXPECT_STREQ(display_switch::switch_reason_label(3), "hotkey");
    EXPECT_STREQ(display_switch::switch_reason_label(0), "firmware_event");
}

class SwitchEvents : public Rig {
protected:
    void SetUp() override {
        Rig::SetUp();
        make();
    }
    // The first report a receiver shows only sets the baseline.
    void baseline(std::uint32_t seq = 1, std::uint32_t report_time = 1000) {
        ASSERT_FALSE(feed(seq, 1, 3, report_time, report_time));
    }
};

TEST_F(SwitchEvents, QuietReportSetsTheBaselineAndTheNextEventActs) {
    EXPECT_FALSE(feed(0, 0, 0, 0, 0));
    auto r = feed(1, 2, 3, 500, 700);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->direction, "to_pc");
    EXPECT_EQ(r->target, 0x0F);
    EXPECT_EQ(r->retry_window, 7000ms);
    EXPECT_FALSE(r->sleep_after);
    EXPECT_TRUE(r->verify);
    EXPECT_EQ(r->reason, "hotkey");
    EXPECT_EQ(r->monitor_id, "card0-DP-1");
    EXPECT_EQ(r->generation, svc->generation());
    auto s = status();
    EXPECT_TRUE(s["busy"]);
    EXPECT_EQ(s["message"], "正在切换显示器信号源至 DP1 (0x0F)…");
    EXPECT_EQ(events.last()["message"], s["message"]);
    // The same report next cycle does nothing.
    EXPECT_FALSE(feed(1, 2, 3, 500, 700));
}

TEST_F(SwitchEvents, AgeDecidesStaleAndExpiryWithWrapAround) {
    baseline();
    struct Case {
        std::uint32_t event_time, report_time;
        bool acts;
        common::Millis life;  // expiry - now
    };
    const Case cases[] = {
        {1000, 11000, true, 0ms},               // exactly 10 s old: acts, expires now (10 s after the event)
        {1000, 11001, false, 0ms},              // 10001 ms: stale
        {0xFFFFFF00u, 0x100u, true, 9488ms},    // the receiver clock wrapped between the two
        {1000, 1000, true, 10000ms},
    };
    std::uint32_t seq = 2;
    for (const auto& c : cases) {
        clock->advance(3s);  // out of the cooldown
        auto before = logged("display_switch.ignored").size();
        auto now = clock->now();
        auto r = feed(seq++, 1, 3, c.event_time, c.report_time);
        EXPECT_EQ(r.has_value(), c.acts) << c.event_time << " " << c.report_time;
        if (r) {
            EXPECT_EQ(*r->expiry, now + c.life);
        } else {
            auto ignored = logged("display_switch.ignored");
            ASSERT_EQ(ignored.size(), before + 1);
            EXPECT_EQ(ignored.back().data["reason"], "stale");
        }
    }
}

TEST_F(SwitchEvents, AnEventTimeJustAfterTheReportTimeIsPassedOverUntouched) {
    baseline(1, 1000);
    // age 0xFFFFFFFF: neither the baseline nor the tracker moves, so the same sequence acts later.
    EXPECT_FALSE(feed(2, 1, 3, 5001, 5000));
    EXPECT_TRUE(feed(2, 1, 3, 5000, 5000));
}

TEST_F(SwitchEvents, CooldownHoldsTheSameTargetForTwoSeconds) {
    baseline();
    ASSERT_TRUE(feed(2, 2, 3, 0, 0));
    clock->advance(1500ms);
    EXPECT_FALSE(feed(3, 2, 3, 0, 0));
    EXPECT_EQ(logged("display_switch.ignored").back().data["reason"], "cooldown");
    EXPECT_TRUE(feed(4, 1, 3, 0, 0));  // another target is not held back
    clock->advance(2s);
    EXPECT_TRUE(feed(5, 2, 3, 0, 0));
}

TEST_F(SwitchEvents, AfterAReconnectOnlyAFollowingEventActs) {
    struct Case {
        const char* name;
        common::Millis later;
        std::uint32_t seq, report_time;
        std::optional<std::string> board;
        bool acts;
    };
    const Case cases[] = {
        {"in sequence, within 15 s", 5s, 11, 60000, "b1", true},
        {"exactly 15 s later", 15s, 11, 60000, "b1", true},
        {"report time 30000 ms on", 5s, 11, 80000, "b1", true},
        {"report time 30001 ms on", 5s, 11, 80001, "b1", false},
        {"16 s later", 16s, 11, 60000, "b1", false},
        {"sequence did not grow", 5s, 9, 60000, "b1", false},
        {"another receiver", 5s, 11, 60000, "b2", false},
        {"no address either time", 5s, 11, 60000, std::nullopt, false},
        {"report time wrapped forward", 5s, 11, 20000, "b1", true},
    };
    for (const auto& c : cases) {
        make();
        const std::optional<std::string> first_board = c.board ? std::optional<std::string>("b1") : std::nullopt;
        const std::uint32_t first_time = c.report_time == 20000 ? 0xFFFFF000u : 50000;
        ASSERT_FALSE(feed(10, 1, 3, first_time, first_time, 1, first_board)) << c.name;
        clock->advance(c.later);
        auto r = feed(c.seq, 2, 2, c.report_time, c.report_time, 2, c.board);
        EXPECT_EQ(r.has_value(), c.acts) << c.name;
        if (!c.acts) {
            // That report became the baseline: the next event on the connection acts.
            clock->advance(3s);
            EXPECT_TRUE(feed(c.seq + 1, 2, 2, c.report_time, c.report_time, 2, c.board)) << c.name;
        }
    }
}

TEST_F(SwitchEvents, SettingsDecideWhetherAndHowToSwitch) {
    struct Case {
        const char* name;
        std::function<void(display_switch::Config&)> change;
        std::uint8_t action, reason;
        std::optional<std::uint8_t> target;
        bool sleep_after;
    };
    const Case cases[] = {
        {"home wake to the console sleeps the PC", [](auto&) {}, 1, 1, 0x11, true},
        {"hotkey to the console does not", [](auto&) {}, 1, 3, 0x11, false},
        {"sleep option off", [](auto& c) { c.sleep_pc_on_qkv_switch = false; }, 1, 1, 0x11, false},
        {"to the console switched off", [](auto& c) { c.switch_to_qkv = false; }, 1, 1, std::nullopt, false},
        {"to the PC switched off", [](auto& c) { c.switch_to_pc = false; }, 2, 1, std::nullopt, false},
        {"action 3 names no target", [](auto&) {}, 3, 1, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto config = switching_config();
        c.change(config);
        make(config);
        baseline();
        auto r = feed(2, c.action, c.reason, 0, 0);
        ASSERT_EQ(r.has_value(), c.target.has_value()) << c.name;
        if (!r) continue;
        EXPECT_EQ(r->target, *c.target) << c.name;
        EXPECT_EQ(r->sleep_after, c.sleep_after) << c.name;
        EXPECT_EQ(status()["sleepPending"], c.sleep_after) << c.name;
    }
}

TEST_F(SwitchEvents, ReportIsNotReadWhenSettingsOrSerialOrReceiverForbid) {
    struct Case {
        const char* name;
        std::function<void(display_switch::Config&)> change;
        std::function<void(display_switch::ReceiverView&)> view;
        bool serial = false;
    };
    const Case cases[] = {
        {"disabled", [](auto& c) { c.enabled = false; }, [](auto&) {}},
        {"no monitor", [](auto& c) { c.monitor_id = "   "; }, [](auto&) {}},
        {"both directions off", [](auto& c) { c.switch_to_pc = c.switch_to_qkv = false; }, [](auto&) {}},
        {"serial port open", [](auto&) {}, [](auto&) {}, true},
        {"connection void", [](auto&) {}, [](auto& v) { v.connection_live = false; }},
        {"maintenance receiver", [](auto&) {}, [](auto& v) { v.maintenance = true; }},
        {"no switch events", [](auto&) {}, [](auto& v) { v.switch_events = false; }},
    };
    for (const auto& c : cases) {
        auto config = switching_config();
        c.change(config);
        make(config);
        serial_busy = c.serial;
        auto view = receiver();
        c.view(view);
        int reads = 0;
        svc->handle_switch_event_cycle(view, [&](std::uint64_t) {
            ++reads;
            return std::optional(event_report(0, 0, 0, 0, 0));
        });
        EXPECT_EQ(reads, 0) << c.name;
    }
    make();
    serial_busy = false;
    int reads = 0;
    svc->handle_switch_event_cycle(receiver(7), [&](std::uint64_t connection) {
        EXPECT_EQ(connection, 7u);
        ++reads;
        return std::optional<std::vector<std::uint8_t>>();
    });
    EXPECT_EQ(reads, 1);
}

TEST_F(SwitchEvents, PendingSleepIsRevokedByToPcReportsBadReportsAndReceiverChanges) {
    struct Case {
        const char* name;
        std::function<void(SwitchEvents&)> after;
        bool revoked;
        const char* message;  // null: a new request's own message
    };
    const Case cases[] = {
        // A fresh to_pc event revokes the sleep and then makes its own request.
        {"to_pc report, 10 s old", [](SwitchEvents& t) { t.feed(3, 2, 3, 0, 10000); }, true, nullptr},
        {"undecodable report",
         [](SwitchEvents& t) { t.cycle(with(event_report(3, 1, 1, 0, 0), 30, 1), t.receiver()); }, true,
         "已取消电脑睡眠"},
        {"receiver reconnected", [](SwitchEvents& t) { t.svc->handle_switch_event_cycle(t.receiver(2), {}); }, true,
         "已取消电脑睡眠"},
        {"receiver gone", [](SwitchEvents& t) { t.svc->handle_switch_event_cycle({}, {}); }, true, "已取消电脑睡眠"},
        {"to_pc report 10001 ms old keeps it", [](SwitchEvents& t) { t.feed(3, 2, 3, 0, 10001); }, false, nullptr},
        {"the same to_console report again keeps it", [](SwitchEvents& t) { t.feed(2, 1, 1, 0, 0); }, false, nullptr},
    };
    for (const auto& c : cases) {
        make();
        baseline();
        ASSERT_TRUE(feed(2, 1, 1, 0, 0)) << c.name;
        ASSERT_TRUE(status()["sleepPending"]) << c.name;
        auto generation = svc->generation();
        c.after(*this);
        auto s = status();
        EXPECT_EQ(s["sleepPending"], !c.revoked) << c.name;
        EXPECT_EQ(svc->generation() > generation, c.revoked) << c.name;  // the running request is cancelled
        if (c.message) {
            EXPECT_EQ(s["message"], c.message) << c.name;
            EXPECT_FALSE(s["busy"]) << c.name;
            EXPECT_EQ(events.last()["message"], c.message) << c.name;
        }
    }
    auto failures = logged("display_switch.decode_failed");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back().data["error"], "显示器切换事件保留字节非零");
}

TEST_F(SwitchEvents, ReceiverStatusFlagsAndStandingMessage) {
    EXPECT_EQ(status()["message"], "已开启 · 等待连接接收器");
    auto before = events.count();
    svc->handle_switch_event_cycle(receiver(), {});
    auto s = status();
    EXPECT_TRUE(s["receiverConnected"]);
    EXPECT_TRUE(s["firmwareSupported"]);
    EXPECT_EQ(s["message"], "已开启 · 双主机切换将自动联动显示器");
    EXPECT_EQ(events.count(), before + 1);
    svc->handle_switch_event_cycle(receiver(), {});
    EXPECT_EQ(events.count(), before + 1);  // nothing changed, nothing announced
    auto old = receiver();
    old.switch_events = false;
    svc->handle_switch_event_cycle(old, {});
    EXPECT_EQ(status()["message"], "已开启 · 当前接收器固件暂不支持切屏事件（仅电脑唤醒恢复可用），请更新固件");
}

TEST_F(SwitchEvents, ASubmitThatFindsTheQueueFullEndsTheRequest) {
    baseline();
    for (int i = 0; i < display_switch::kRequestSlots; ++i) ASSERT_TRUE(svc->submit_switch_request(display_switch::TestJob{}));
    svc->handle_switch_event_cycle(receiver(), [](std::uint64_t) { return std::optional(event_report(2, 2, 3, 0, 0)); });
    auto s = status();
    EXPECT_FALSE(s["busy"]);
    EXPECT_EQ(s["message"], display_switch::kQueueBusyText);
    svc->shutdown();
    EXPECT_EQ(svc->submit_switch_request(display_switch::TestJob{}).error(), display_switch::kNoWorkerText);
}

}  // namespace

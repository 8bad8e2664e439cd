// Battery notices: report decoding, the latch per zone, hold-off after a failed notice, the
// current-receiver and switch checks, the thread's end, and the notification probe.
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/battery.h"
#include "user_data/user_data.h"
#include "common/commands.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "hid/backend.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/fake_notifier.h"
#include "support/file_util.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using app::NoticeKind;
using hid::Report;
using test_support::FakeNotifier;
using test_support::runtime_status_report;

// Records emitted events in arrival order. emit locks because a notice may be handled off the test
// thread; the tests here read seen without the lock, since they call handle on their own thread.
struct Events final : common::EventSink {
    std::mutex m;
    std::vector<std::pair<std::string, common::Json>> seen;
    void emit(std::string_view event, const common::Json& payload) override {
        std::lock_guard lock(m);
        seen.emplace_back(std::string(event), payload);
    }
};

// A report that takes its level from the second source (byte 25 = 1).
Report second_source(std::uint8_t level, std::uint8_t valid = 1) {
    // Starts from a valid level 1 in the first source and clears its valid byte, so a level that
    // still comes out can only be the one in byte 27.
    Report r = runtime_status_report(1);
    r[4] = 0;
    r[25] = 1;
    r[26] = valid;
    r[27] = level;
    return r;
}

TEST(ParseBatteryReport, AcceptsOnlyWellFormedLevels) {
    // Takes the report by value, so base keeps its bytes and each case differs from it only in
    // what it names.
    auto with = [](Report r, std::size_t at, std::uint8_t v) {
        r[at] = v;
        return r;
    };
    // The levels below bracket the accepted range: 1 and 7 pass, while 0 and 8 just outside it
    // give nullopt, as does a single wrong byte in this otherwise good report.
    const Report base = runtime_status_report(4);
    struct Case {
        const char* name;
        Report bytes;
        std::optional<std::uint8_t> level;
    } cases[] = {
        {"first source", base, 4},
        {"level 1", runtime_status_report(1), 1},
        {"level 7", runtime_status_report(7), 7},
        {"level 0", runtime_status_report(0), std::nullopt},
        {"level 8", runtime_status_report(8), std::nullopt},
        {"wrong report id", with(base, 0, 10), std::nullopt},
        {"byte 1 not 1", with(base, 1, 2), std::nullopt},
        {"controller not connected", with(base, 3, 0), std::nullopt},
        {"level not valid", with(base, 4, 0), std::nullopt},
        {"second source", second_source(2), 2},
        {"second source not valid", second_source(2, 0), std::nullopt},
        {"second source level 0", second_source(0), std::nullopt},
        {"unknown source", with(with(base, 25, 2), 27, 2), std::nullopt},
    };
    // nullopt stands for a rejected report, so a rejected report cannot be confused with a level
    // of 0.
    for (const auto& c : cases) EXPECT_EQ(app::parse_battery_report(c.bytes), c.level) << c.name;
    // Only exactly 64 bytes count.
    EXPECT_EQ(app::parse_battery_report(std::span(base).first(63)), std::nullopt);
    // A copy with one byte more, 65 in all: its first 64 bytes are a valid report, so only the
    // length can cause the refusal.
    std::vector<std::uint8_t> longer(base.begin(), base.end());
    longer.push_back(0);
    EXPECT_EQ(app::parse_battery_report(longer), std::nullopt);
}

// Drives BatteryNotices directly on the test thread, with fakes around it. The callbacks capture
// this and read the fields at call time, so a test can change the current connection, the stored
// switch or the shutdown flag after SetUp and the next feed sees it.
class BatteryNoticesTest : public ::testing::Test {
protected:
    test_support::FakeClock clock;
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    Events events;
    std::uint64_t current_connection = 7;
    // Two levels of optional: the outer one is empty when the settings could not be read, the
    // inner one when they were read but hold no value. The default is the latter, which counts as
    // switched on.
    std::optional<std::optional<std::string>> stored = std::optional<std::string>{};
    bool shutting = false;
    std::unique_ptr<app::BatteryNotices> notices;

    // Also called by the table tests between cases to get a new BatteryNotices with an untouched
    // latch. The notifier, clock and event list are not replaced, so those tests clear the shown
    // notices themselves.
    void SetUp() override {
        app::BatteryNoticeDeps deps;
        deps.notifier = notifier;
        deps.clock = &clock;
        deps.events = &events;
        deps.is_current = [this](std::uint64_t c) { return c == current_connection; };
        deps.stored_switch = [this] { return stored; };
        deps.shutting_down = [this] { return shutting; };
        notices = std::make_unique<app::BatteryNotices>(std::move(deps));
    }
    // The default connection equals the initial current_connection, so a plain feed counts as
    // coming from the current receiver.
    void feed(const Report& r, std::uint64_t connection = 7) { notices->handle({connection, r}); }
    // Reads shown directly, which is fine while handle runs on this thread; the thread tests below
    // use shown_copy instead.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& s : notifier->shown) out.push_back(s.body);
        return out;
    }
};

const std::string kLow1 = "当前电量为 1 / 7 档，请及时充电。";
const std::string kLow2 = "当前电量为 2 / 7 档，请及时充电。";
const std::string kFull = "当前电量为 7 / 7 档。";

TEST_F(BatteryNoticesTest, OneNoticePerZoneVisit) {
    // Three reports with the same level 7 that differ only in the two flags. Only the one with
    // both flags set brings the full notice; the other two show nothing by themselves.
    const Report full = runtime_status_report(7, true, true);
    const Report top = runtime_status_report(7);
    const Report charging_top = runtime_status_report(7, true, false);
    struct Step {
        Report bytes;
        // The whole list of bodies so far, not just the new one: an unchanged list means that the
        // step showed nothing.
        std::vector<std::string> shown_after;
    };
    // In the first case level 2 shows a notice, the next 2 and the 1 fall in the same low zone and
    // stay silent, 4 releases the latch, and the last 2 shows a second notice. Leaving full takes
    // more than losing the flags: a plain level 7 keeps that latch, and only 5 releases it. The
    // same plain 7 does release the low latch.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"low repeats once, mid level resets",
         {{runtime_status_report(2), {kLow2}},
          {runtime_status_report(2), {kLow2}},
          {runtime_status_report(1), {kLow2}},
          {runtime_status_report(4), {kLow2}},
          {runtime_status_report(2), {kLow2, kLow2}}}},
        {"full stays latched at the top, mid level resets",
         {{full, {kFull}},
          {top, {kFull}},
          {full, {kFull}},
          {charging_top, {kFull}},
          {full, {kFull}},
          {runtime_status_report(5), {kFull}},
          {full, {kFull, kFull}}}},
        {"low right after full", {{full, {kFull}}, {runtime_status_report(1), {kFull, kLow1}}}},
        {"the top off the charger leaves low", {{runtime_status_report(2), {kLow2}}, {top, {kLow2}},
                                                {runtime_status_report(2), {kLow2, kLow2}}}},
        {"the top without full charge is no notice", {{top, {}}, {charging_top, {}}}},
        {"unreadable replies change nothing",
         {{runtime_status_report(2), {kLow2}}, {second_source(4, 0), {kLow2}}, {runtime_status_report(2), {kLow2}}}},
        {"second source", {{second_source(1), {kLow1}}, {second_source(6), {kLow1}}, {second_source(2), {kLow1, kLow2}}}},
    };
    for (const auto& c : cases) {
        // Without a new latch the cases would leak into each other: one ends at level 1 with low
        // latched, and the next starts at level 2 and would then show nothing.
        SetUp();
        notifier->shown.clear();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            feed(c.steps[i].bytes);
            EXPECT_EQ(bodies(), c.steps[i].shown_after) << c.name << ", step " << i;
        }
    }
    // Notices that were shown raise no event; the sink hears only of failures.
    EXPECT_TRUE(events.seen.empty());
}

TEST_F(BatteryNoticesTest, TitlesAndTagOfTheNotices) {
    feed(runtime_status_report(2));
    // Full follows low with no middle level between, so a change of zone is enough for a new
    // notice.
    feed(runtime_status_report(7, true, true));
    ASSERT_EQ(notifier->shown.size(), 2u);
    EXPECT_EQ(notifier->shown[0].tag, "battery");
    EXPECT_EQ(notifier->shown[0].title, "Tovren 手柄电量即将用尽");
    EXPECT_EQ(notifier->shown[1].title, "Tovren 手柄电量已充满");
    // The latch holds the zone last announced, here 2 for full. Before a notice has succeeded it
    // is 255, as the next test checks.
    EXPECT_EQ(notices->latch(), 2);
}

// Walks the 60-second hold-off with the fake clock: a failure is reported once, the notifier is
// left alone until the time is up, and then the notice is tried again.
TEST_F(BatteryNoticesTest, FailedNoticeIsAnnouncedOncePerHoldOff) {
    notifier->error = "Show: no service";
    const Report low = runtime_status_report(2);
    feed(low);
    feed(low);
    // One millisecond short of the hold-off. The reports at 0 and at 59,999 ms must neither reach
    // the notifier nor emit a second event.
    clock.advance(59'999ms);
    feed(low);
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0].first, "native-battery-notification-error");
    EXPECT_EQ(events.seen[0].second, common::Json("Show: no service"));
    // attempts counts failed calls too, so a count of 1 shows that the notifier was not called
    // during the hold-off, not merely that the event was suppressed.
    EXPECT_EQ(notifier->attempts.size(), 1u);
    EXPECT_EQ(notices->latch(), 255);  // unchanged, so the same notice is tried again

    // Exactly 60,000 ms after the failure the hold-off is over, so the boundary itself allows a
    // new attempt.
    clock.advance(1ms);
    feed(low);
    EXPECT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(notifier->attempts.size(), 2u);

    notifier->error.reset();
    // The second failure started a hold-off of its own, which has to pass before the repaired
    // notifier is called. The first report then shows the notice and latches low, so the second is
    // silent.
    clock.advance(60s);
    feed(low);
    feed(low);
    EXPECT_EQ(bodies(), std::vector<std::string>{kLow2});
    EXPECT_EQ(events.seen.size(), 2u);
}

TEST_F(BatteryNoticesTest, OnlyForTheCurrentReceiverAndWhenSwitchedOn) {
    const Report low = runtime_status_report(2);
    feed(low, 6);  // an older connection
    EXPECT_TRUE(notifier->attempts.empty());
    // The same report from the same connection now counts, because is_current compares with this
    // field on each call.
    current_connection = 6;
    feed(low, 6);  // the latch was not taken by the dropped reply
    EXPECT_EQ(notifier->shown.size(), 1u);

    // Only the exact text "false" switches notices off. Other case, surrounding spaces, "0" and an
    // absent value leave them on, but settings that cannot be read suppress the notice.
    struct Case {
        std::optional<std::optional<std::string>> stored;
        bool shows;
    } cases[] = {
        {std::optional<std::string>("false"), false},
        {std::optional<std::string>("FALSE"), true},
        {std::optional<std::string>("false "), true},
        {std::optional<std::string>(" false"), true},
        {std::optional<std::string>("0"), true},
        {std::optional<std::string>("true"), true},
        {std::optional<std::string>{}, true},
        {std::nullopt, false},  // the settings could not be read
    };
    for (const auto& c : cases) {
        SetUp();
        notifier->shown.clear();
        // The first part of this test left 6 here; without the reset the feeds below, sent as
        // connection 7, would be dropped before the switch mattered.
        current_connection = 7;
        // Set after SetUp, which works because the callback returns the field's present value.
        stored = c.stored;
        feed(low);
        EXPECT_EQ(notifier->shown.size(), c.shows ? 1u : 0u) << (c.stored ? c.stored->value_or("(absent)") : "(unreadable)");
    }
}

TEST_F(BatteryNoticesTest, NothingOnceShuttingDown) {
    shutting = true;
    feed(runtime_status_report(1));
    // Checks attempts rather than shown: during shutdown the notifier must not even be called.
    EXPECT_TRUE(notifier->attempts.empty());
}

// ---- The current receiver through the real backend ----

TEST(BatteryReplyIsCurrent, ConnectionNumberLockAndReconnect) {
    test_support::FakeClock clock;
    test_support::SimReceiver sim(clock);
    auto path = sim.add_receiver();
    hid::SharedBackend shared(sim, clock);
    std::uint64_t first = 0;
    {
        // The inner scope gives the lock back before the checks below. battery_reply_is_current
        // needs the backend itself and answers false while someone holds it.
        auto lock = shared.lock_backend();
        ASSERT_TRUE(lock);
        lock.value()->connect_blocking();
        ASSERT_TRUE(lock.value()->live_identity());
        // Copied out while the lock is held, because the live identity belongs to the backend
        // behind it.
        first = lock.value()->live_identity()->id;
    }
    EXPECT_TRUE(app::battery_reply_is_current(shared, first));
    EXPECT_FALSE(app::battery_reply_is_current(shared, first + 1));
    {
        auto held = shared.lock_backend();
        // Asked from a second thread while this one keeps the lock. held outlives the get below,
        // so a check that waited for the lock would hang here instead of returning false.
        auto other = std::async(std::launch::async, [&] { return app::battery_reply_is_current(shared, first); });
        EXPECT_FALSE(other.get());  // busy: not current, and never waited for
    }
    // A replugged receiver gets a new connection number; replies of the old one are stale.
    sim.unplug(path);
    sim.replug(path);
    std::uint64_t second = 0;
    {
        auto lock = shared.lock_backend();
        lock.value()->poll(true);
        lock.value()->finish_connect(true);
        lock.value()->connect_blocking();
        ASSERT_TRUE(lock.value()->live_identity());
        second = lock.value()->live_identity()->id;
    }
    // It is the same simulated path, yet the number must differ; otherwise a reply queued before
    // the unplug would pass as one from the new connection.
    EXPECT_NE(second, first);
    EXPECT_FALSE(app::battery_reply_is_current(shared, first));
    EXPECT_TRUE(app::battery_reply_is_current(shared, second));
    try {
        // The exception leaves the scope with the lock held, which poisons the backend. Afterwards
        // even the number that was current a moment ago is refused.
        auto lock = shared.lock_backend();
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(app::battery_reply_is_current(shared, second));  // poisoned
}

TEST(BatteryDepsFrom, ReadsTheSwitchFromTheStoreAndTheReceiverFromTheBackend) {
    test_support::TempDir tmp;
    test_support::SimReceiver sim(common::system_clock());
    sim.add_receiver();
    common::StateRegistry state;
    auto backend = std::make_shared<hid::SharedBackend>(sim, common::system_clock());
    state.put(backend);
    common::Runtime runtime;
    auto notifier = std::make_shared<FakeNotifier>();

    // No UserData is registered yet, so the switch reads as absent, not as unreadable, and notices
    // stay on.
    auto no_store = app::battery_deps_from(state, notifier, nullptr, runtime);
    EXPECT_EQ(no_store.stored_switch(), std::optional<std::optional<std::string>>(std::optional<std::string>{}));

    // Puts the switch in the store under the key that battery_deps_from looks up, with the text
    // that turns notices off.
    state.put(std::make_shared<user_data::UserData>(tmp.path(), user_data::Mode::Normal,
                                                    user_data::Values{{"tovren.battery-notice.enabled.v1", "false"}},
                                                    1, std::nullopt));
    auto deps = app::battery_deps_from(state, notifier, nullptr, runtime);
    EXPECT_EQ(deps.stored_switch(), std::optional<std::optional<std::string>>(std::optional<std::string>("false")));
    EXPECT_FALSE(deps.shutting_down());
    // The same deps object is asked before and after, so shutting_down has to query the runtime
    // each time rather than remember an answer.
    runtime.begin_shutdown();
    EXPECT_TRUE(deps.shutting_down());

    EXPECT_FALSE(deps.is_current(1));  // nothing connected yet
    std::uint64_t id = 0;
    {
        // The lock ends with this scope; if it were still held, is_current below would answer
        // false for the right number too.
        auto lock = backend->lock_backend();
        lock.value()->connect_blocking();
        id = lock.value()->live_identity()->id;
    }
    EXPECT_TRUE(deps.is_current(id));
}

// ---- The thread ----

TEST(BatteryNoticeThread, HandlesMessagesAndEndsWhenTheChannelCloses) {
    auto channel = hid::BatteryChannel::make();
    auto notifier = std::make_shared<FakeNotifier>();
    // Only the notifier and the receiver check are set. The clock, event sink, switch and shutdown
    // callback stay at their defaults, so a notice must be possible without them.
    app::BatteryNoticeDeps deps;
    deps.notifier = notifier;
    deps.is_current = [](std::uint64_t) { return true; };
    app::BatteryNotices notices(deps);
    std::atomic<bool> stop{false};
    // The future from std::async waits for its thread when destroyed, so the thread has to end on
    // each path out of this test.
    auto done = std::async(std::launch::async, [&] {
        app::battery_notice_thread(channel.receiver, notices, [&] { return stop.load(); });
    });
    // try_send may refuse, so it is repeated until the message is accepted.
    ASSERT_TRUE(test_support::eventually([&] { return channel.sender.try_send({1, runtime_status_report(1)}); }));
    EXPECT_TRUE(test_support::eventually([&] { return notifier->shown_copy().size() == 1; }));
    // Replacing the only sender with an empty one closes the channel. stop is still false, so the
    // close alone must end the thread.
    channel.sender = hid::BatterySender{};
    const bool ended = done.wait_for(5s) == std::future_status::ready;
    stop = true;  // so a thread that missed the close still ends
    EXPECT_TRUE(ended);
}

TEST(BatteryNoticeThread, TrackedByTheRuntimeAndStoppedByShutdown) {
    auto channel = hid::BatteryChannel::make();
    auto notifier = std::make_shared<FakeNotifier>();
    common::Runtime runtime;
    app::BatteryNoticeDeps deps;
    deps.notifier = notifier;
    deps.is_current = [](std::uint64_t) { return true; };
    // The receiving end moves into the thread, so its lifetime is tied to the thread from here on.
    app::start_battery_notice_thread(runtime, std::move(channel.receiver), deps);
    EXPECT_EQ(runtime.tracked_count(), 1u);
    ASSERT_TRUE(test_support::eventually([&] { return channel.sender.try_send({1, runtime_status_report(7, true, true)}); }));
    EXPECT_TRUE(test_support::eventually([&] { return notifier->shown_copy().size() == 1; }));
    // The sender stays open this time, so the thread must end because of the shutdown and not
    // because of a closed channel.
    runtime.begin_shutdown();
    EXPECT_TRUE(runtime.await_tracked(common::system_clock(), 5000ms).all_stopped);
    // The receiving end went with the thread.
    EXPECT_FALSE(channel.sender.try_send({1, runtime_status_report(1)}));
}

// ---- The notification probe ----

class NotificationProbeTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    test_support::SimReceiver sim{common::system_clock()};
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    // Empty means that registering the identity succeeds; a text is the error it returns.
    std::optional<std::string> register_error;
    int registrations = 0;

    // Runs the probe once and returns the JSON it wrote. The exit code is 0 even when the notice
    // is refused, so the outcome has to be read from the file.
    nlohmann::json run(bool battery) {
        app::NotificationProbeDeps deps;
        deps.notifier = notifier;
        deps.register_identity = [this] {
            ++registrations;
            return register_error;
        };
        deps.device_api = &sim;
        auto out = tmp / "probe.json";
        EXPECT_EQ(app::run_notification_probe_with(deps, out, battery), 0);
        auto text = test_support::slurp(out);
        // rfind with position 0 matches only at the start of the text. This is checked before
        // parsing, because the parsed value no longer shows layout or key order.
        EXPECT_EQ(text.rfind("{\n  \"accepted\"", 0), 0u) << text;  // pretty, keys in byte order
        return nlohmann::json::parse(text);
    }
};

TEST_F(NotificationProbeTest, TestNotification) {
    EXPECT_EQ(run(false), (nlohmann::json{{"accepted", true}, {"error", nullptr}, {"level", nullptr}, {"live", false}}));
    ASSERT_EQ(notifier->shown.size(), 1u);
    EXPECT_EQ(notifier->shown[0].title, "Tovren 电量通知测试");

    notifier->error = "Show: refused";
    EXPECT_EQ(run(false)["error"], "Show: refused");
    register_error = "no service";
    // Drops the attempts of the earlier runs, so the empty list below speaks only for the run with
    // the failed registration, which must stop before the notifier.
    notifier->attempts.clear();
    auto r = run(false);
    EXPECT_EQ(r["accepted"], false);
    EXPECT_EQ(r["error"], "no service");
    EXPECT_TRUE(notifier->attempts.empty());
}

TEST_F(NotificationProbeTest, BatteryProbeReadsTheLiveLevel) {
    auto path = sim.add_receiver();
    // Level 5 is readable but in neither notice zone, so the probe reports the level and live as
    // true, yet does not accept and never calls the notifier.
    sim.set_report(path, 9, runtime_status_report(5));
    EXPECT_EQ(run(true), (nlohmann::json{{"accepted", false},
                                         {"error", "当前手柄数据不满足通知条件"},
                                         {"level", 5},
                                         {"live", true}}));
    EXPECT_TRUE(notifier->attempts.empty());

    sim.set_report(path, 9, runtime_status_report(2));
    EXPECT_EQ(run(true), (nlohmann::json{{"accepted", true}, {"error", nullptr}, {"level", 2}, {"live", true}}));
    ASSERT_EQ(notifier->shown.size(), 1u);
    EXPECT_EQ(notifier->shown[0].body, "当前电量为 2 / 7 档，请及时充电。");

    // A failed registration must not cost the reading: level 2 is still reported, and the count of
    // shown notices stays at the 1 from the run before.
    register_error = "no service";
    auto r = run(true);
    EXPECT_EQ(r["error"], "no service");
    EXPECT_EQ(r["level"], 2);
    EXPECT_EQ(notifier->shown.size(), 1u);
    // The probe never writes to the receiver.
    EXPECT_EQ(sim.calls(test_support::SimOp::Send, 9), 0);
}

TEST_F(NotificationProbeTest, BatteryProbeWithoutReceiverIsNotAccepted) {
    auto r = run(true);
    EXPECT_EQ(r["accepted"], false);
    // The same text as for level 5; the null level is what tells a missing reading from an
    // unsuitable one.
    EXPECT_EQ(r["error"], "当前手柄数据不满足通知条件");
    EXPECT_TRUE(r["level"].is_null());
    // The identity is registered once even though there is no receiver to read.
    EXPECT_EQ(registrations, 1);
    EXPECT_TRUE(notifier->attempts.empty());
}

}  // namespace

#include <gtest/gtest.h>

#include "common/runtime.h"
#include "common/state_registry.h"
#include "controller_hotkey/hotkey_loop.h"
#include "support/fake_clock.h"
#include "support/fake_controllers.h"
#include "support/temp_dir.h"

#include <thread>

namespace {

using controller_hotkey::Config;
using controller_hotkey::ControllerHotkey;
using controller_hotkey::Status;
using test_support::report5_sticks;

constexpr controller_hotkey::WindowHandle kGame = 100, kConsole = 200, kShell = 300, kOther = 400;

struct LoopTest : testing::Test {
    test_support::TempDir dir;
    test_support::FakeClock clock;
    std::chrono::system_clock::time_point wall{std::chrono::hours(24 * 365 * 50)};
    common::Runtime runtime;
    test_support::FakeHidDevices devices;
    test_support::FakeGamepads pads;
    test_support::FakeDesktop desktop;
    test_support::FakeConsoleWindow window;
    test_support::RecordingEvents events;
    std::shared_ptr<ControllerHotkey> hotkey = std::make_shared<ControllerHotkey>(
        dir.path(), Status{Config{true, {"lstick", "rstick"}, 800}, "等待手柄输入接口…", 0, true, false});
    std::shared_ptr<controller_hotkey::ScanChannel> channel = controller_hotkey::ScanChannel::make();
    std::vector<nlohmann::json> logged;
    std::unique_ptr<controller_hotkey::HotkeyLoop> loop;
    // What each controller reports before every pass (none: it stays silent).
    std::map<std::string, std::shared_ptr<test_support::FakeInputQueue>> queues;
    std::map<std::string, std::optional<std::vector<std::uint8_t>>> feed;

    void SetUp() override {
        desktop.windows = {{kGame, 50}, {kConsole, 10}, {kShell, 2}, {kOther, 60}};
        desktop.front = kGame;
        window.state.exists = true;
        window.state.visible = false;
        window.state.handle = kConsole;
        add_controller("/dev/hidraw1");
        make_loop();
        scan();
    }

    void make_loop() {
        controller_hotkey::LoopDeps d;
        d.runtime = &runtime;
        d.hotkey = hotkey;
        d.channel = channel;
        d.sources = {&devices, &pads, &clock};
        d.window = &window;
        d.desktop = &desktop;
        d.events = &events;
        d.clock = &clock;
        d.wall_clock = [this] { return wall; };
        d.log = [this](bool warn, const nlohmann::json& data) {
            nlohmann::json entry = data;
            entry["warn"] = warn;
            logged.push_back(entry);
        };
        loop = std::make_unique<controller_hotkey::HotkeyLoop>(std::move(d));
    }

    void add_controller(const std::string& path) {
        queues[path] = devices.add(path, 0x057E, 0x2069, 0xFF00, 1);
        feed[path] = report5_sticks(false, false);
    }

    // A scan as the scan thread makes it, offered to the loop.
    void scan() {
        controller_hotkey::ScanResult r{clock.now(), {}};
        controller_hotkey::enumerate_controllers(r.set, {&devices, &pads, &clock});
        ASSERT_EQ(channel->offer(std::move(r)), controller_hotkey::ScanChannel::Offer::Sent);
    }

    // Passes over `ms` of time, 4 ms apart, each after the controllers' reports.
    void run_for(long long ms) {
        for (long long t = 0; t < ms; t += 4) {
            for (auto& [path, report] : feed)
                if (report) queues[path]->reports.push_back(*report);
            clock.advance(common::Millis(4));
            wall += std::chrono::milliseconds(4);
            loop->pass();
        }
    }
    void hold(const std::string& path, bool left, bool right) { feed[path] = report5_sticks(left, right); }
    void hold_all(bool on) {
        for (auto& [path, report] : feed) report = report5_sticks(on, on);
    }
    int toggles() const { return window.shows + window.hides; }
    std::string message() const { return hotkey->snapshot().message; }
};

TEST_F(LoopTest, HoldingFiresOnceAndAFullReleaseArmsItAgain) {
    run_for(40);  // released: armed
    hold_all(true);
    run_for(796);
    EXPECT_EQ(toggles(), 0);
    run_for(8);
    EXPECT_EQ(window.shows, 1);  // the console was hidden: show
    EXPECT_EQ(desktop.front, kConsole);
    run_for(2000);  // holding on does not fire again
    EXPECT_EQ(toggles(), 1);

    hold_all(false);
    run_for(20);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(window.hides, 1);  // shown by the hotkey: hide, and the game gets the front back
    EXPECT_EQ(desktop.front, kGame);
    EXPECT_EQ(loop->pending_message(), std::nullopt);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], (nlohmann::json{{"reason", "show"}, {"focusConfirmed", true}, {"error", nullptr}, {"warn", false}}));
    EXPECT_EQ(logged[1]["reason"], "hide");
}

TEST_F(LoopTest, BreakingTheCombinationRestartsTheTimeAndAHeldStartNeedsARelease) {
    // First seen with both held: not armed, never fires.
    hold_all(true);
    run_for(2000);
    EXPECT_EQ(toggles(), 0);
    hold_all(false);
    run_for(8);
    hold_all(true);
    run_for(780);
    hold("/dev/hidraw1", true, false);  // one released 10 ms before the time
    run_for(8);
    hold_all(true);
    run_for(780);
    EXPECT_EQ(toggles(), 0);  // the time started again at the new press
    run_for(24);
    EXPECT_EQ(toggles(), 1);
}

TEST_F(LoopTest, TwoControllersCompletingTogetherCauseOneToggle) {
    run_for(4);
    add_controller("/dev/hidraw2");
    scan();
    run_for(20);
    ASSERT_EQ(loop->current_set().hid_inputs.size(), 2u);
    hold_all(true);
    run_for(900);
    EXPECT_EQ(toggles(), 1);
    EXPECT_EQ(loop->holds().size(), 2u);
    EXPECT_TRUE(loop->holds().at("/dev/hidraw1").fired);
    EXPECT_TRUE(loop->holds().at("/dev/hidraw2").fired);
}

TEST_F(LoopTest, ConsoleInFrontIsHiddenAndAConsoleBehindAGameIsShownFirst) {
    // Console visible and in front: hide; with nothing remembered the desktop's window gets the front.
    window.state.visible = true;
    desktop.front = kConsole;
    desktop.shell = kShell;
    run_for(20);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(window.hides, 1);
    EXPECT_EQ(desktop.front, kShell);

    // Visible but behind a game: show; then another window takes the front, and the next hold
    // still hides because the hotkey showed it.
    window.state.visible = true;
    desktop.front = kGame;
    hold_all(false);
    run_for(8);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(window.shows, 1);
    EXPECT_EQ(desktop.front, kConsole);
    desktop.front = kOther;
    hold_all(false);
    run_for(8);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(window.hides, 2);
    EXPECT_EQ(desktop.front, kGame);  // the window in front before the show, still alive
}

TEST_F(LoopTest, APreviousWindowWithAnotherProcessIsNotGivenTheFront) {
    desktop.shell = kShell;
    run_for(8);
    hold_all(true);
    run_for(804);
    ASSERT_EQ(window.shows, 1);
    desktop.windows[kGame] = 99;  // the handle now belongs to another process
    hold_all(false);
    run_for(8);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(window.hides, 1);
    EXPECT_EQ(desktop.front, kShell);

    // Without a desktop window a hide only hides: the show remembers the desktop's window, which
    // then goes away.
    desktop.activated.clear();
    hold_all(false);
    run_for(8);
    hold_all(true);
    run_for(804);  // show
    hold_all(false);
    run_for(8);
    desktop.shell.reset();
    desktop.windows.erase(kShell);
    hold_all(true);
    run_for(804);  // hide
    EXPECT_EQ(window.hides, 2);
    EXPECT_EQ(desktop.activated, std::vector<controller_hotkey::WindowHandle>{kConsole});
    EXPECT_EQ(loop->pending_message(), std::nullopt);
}

TEST_F(LoopTest, ARefusedForegroundIsFlaggedAndShownInTheStatusLine) {
    desktop.refuse_activation = true;
    run_for(8);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(window.shows, 1);
    EXPECT_EQ(desktop.flagged, std::vector<controller_hotkey::WindowHandle>{kConsole});
    EXPECT_EQ(loop->pending_message(), std::string(controller_hotkey::kForegroundRefused));
    EXPECT_EQ(message(), controller_hotkey::kForegroundRefused);
    EXPECT_EQ(logged.back()["focusConfirmed"], false);
    EXPECT_EQ(logged.back()["warn"], true);
}

TEST_F(LoopTest, AnUnansweredRequestIsAbandonedAfterItsTimeAndALateAnswerChangesNothing) {
    window.hold_tasks = true;
    run_for(8);
    hold_all(true);
    run_for(804);
    ASSERT_EQ(window.held.size(), 1u);
    auto& task = window.held[0];
    EXPECT_TRUE(task.request->abandoned.load());
    EXPECT_FALSE(task.hide);
    EXPECT_EQ(loop->pending_message(), std::string(controller_hotkey::kReplyTimedOut));
    // The late task finds its request stale and its answer goes nowhere.
    EXPECT_FALSE(controller_hotkey::request_is_current(*task.request, runtime, *hotkey, clock));
    EXPECT_FALSE(task.reply.send(std::nullopt));
    EXPECT_TRUE(logged.empty());
}

TEST_F(LoopTest, ASlowAnswerIsNoClockJump) {
    // The event loop takes 2.5 s to answer: the outcome stays, the controllers stay open.
    window.run = [this](controller_hotkey::HotkeyWindowTask& task) {
        wall += std::chrono::milliseconds(2500);
        task.reply.send(std::string("slow"));
    };
    run_for(8);
    hold_all(true);
    run_for(804);
    run_for(8);
    EXPECT_EQ(loop->pending_message(), std::string("slow"));
    EXPECT_EQ(message(), "slow");
    EXPECT_EQ(loop->current_set().hid_inputs.size(), 1u);
}

TEST_F(LoopTest, ATaskDroppedUnrunOrRefusedGivesItsTextAndNoFinish) {
    window.run = [](controller_hotkey::HotkeyWindowTask& task) { task.reply.send(std::string("hide failed")); };
    run_for(8);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(loop->pending_message(), std::string("hide failed"));
    EXPECT_TRUE(desktop.activated.empty());

    window.run = [](controller_hotkey::HotkeyWindowTask& task) { auto dropped = std::move(task.reply); };
    hold_all(false);
    run_for(8);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(loop->pending_message(), std::string(controller_hotkey::kReplyClosed));

    window.post_error = "event loop gone";
    hold_all(false);
    run_for(8);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(loop->pending_message(), std::string("event loop gone"));
    EXPECT_TRUE(logged.empty());
}

TEST_F(LoopTest, ASuccessThatIsNoLongerCurrentAndAMissingWindow) {
    // The settings change while the task runs.
    window.run = [this](controller_hotkey::HotkeyWindowTask& task) {
        hotkey->status().generation += 1;  // the loop holds no lock while it waits
        task.reply.send(std::nullopt);
    };
    run_for(8);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(loop->pending_message(), std::string(controller_hotkey::kSettingsChanged));

    // A show whose window is gone afterwards: no log entry.
    window.run = [this](controller_hotkey::HotkeyWindowTask& task) {
        window.state.exists = false;
        task.reply.send(std::nullopt);
    };
    run_for(8);  // the new generation resets the holds
    hold_all(false);
    run_for(8);
    hold_all(true);
    run_for(804);
    EXPECT_EQ(loop->pending_message(), std::string(controller_hotkey::kNoConsoleWindow));
    EXPECT_TRUE(logged.empty());
}

TEST_F(LoopTest, StatusLineFollowsTheControllersAndIsSentOnlyWhenItChanges) {
    run_for(8);
    EXPECT_EQ(message(), controller_hotkey::kReady);
    EXPECT_TRUE(hotkey->snapshot().connected);
    const auto sent = events.named(controller_hotkey::kStatusEvent).size();
    EXPECT_EQ(sent, 1u);
    run_for(100);
    EXPECT_EQ(events.named(controller_hotkey::kStatusEvent).size(), sent);

    feed["/dev/hidraw1"].reset();  // silent: after 90 ms it no longer counts
    run_for(100);
    EXPECT_EQ(message(), controller_hotkey::kWaitingForReceiver);
    EXPECT_FALSE(hotkey->snapshot().connected);
    EXPECT_EQ(events.named(controller_hotkey::kStatusEvent).size(), sent + 1);

    devices.interfaces[0].open_error = "Permission denied";  // the scan's failure text wins
    devices.remove("/dev/hidraw1");
    devices.add("/dev/hidraw9", 0x057E, 0x2069, 0xFF00, 1);
    devices.interfaces.back().open_error = "Permission denied";
    scan();
    run_for(8);
    EXPECT_EQ(message(), std::string(controller_hotkey::kOpenFailedPrefix) + "Permission denied");
    EXPECT_TRUE(loop->current_set().hid_inputs.empty());
}

TEST_F(LoopTest, ASaveWhileTimingDiscardsTheHoldAndThatPassLeavesTheStatus) {
    run_for(8);
    hold_all(true);
    run_for(400);
    ASSERT_TRUE(loop->holds().at("/dev/hidraw1").start);
    {
        std::lock_guard lock(hotkey->mutex());
        hotkey->status().generation = 1;
        hotkey->status().message = controller_hotkey::kWaitingForInterfaces;
        hotkey->status().connected = false;
    }
    run_for(4);
    EXPECT_FALSE(loop->holds().at("/dev/hidraw1").armed);  // a new state: needs a release
    run_for(2000);
    EXPECT_EQ(toggles(), 0);
    EXPECT_EQ(message(), controller_hotkey::kReady);
}

TEST_F(LoopTest, ASaveBetweenSnapshotAndStatusUpdateSkipsTheUpdate) {
    // The save lands while the pass reads the controllers, after its snapshot.
    run_for(4);
    auto pad = pads.add(0xCAFE, 0x4037, "pad");
    scan();
    run_for(4);
    ASSERT_EQ(loop->current_set().gamepads.size(), 1u);
    pad->on_read = [this] {
        std::lock_guard lock(hotkey->mutex());
        hotkey->status().generation += 1;
        hotkey->status().message = "saved";
    };
    run_for(4);
    EXPECT_EQ(message(), "saved");
    pad->on_read = nullptr;
    run_for(4);  // the next pass sees the new generation and updates again
    EXPECT_EQ(message(), controller_hotkey::kReady);
}

TEST_F(LoopTest, AClockJumpDropsTheSetAndScansMadeBeforeIt) {
    run_for(8);
    ASSERT_EQ(loop->current_set().hid_inputs.size(), 1u);
    scan();  // made before the jump
    wall += std::chrono::minutes(1);
    clock.advance(common::Millis(4));
    loop->pass();
    EXPECT_TRUE(loop->current_set().hid_inputs.empty());
    EXPECT_EQ(queues["/dev/hidraw1"]->open_handles, 0);
    scan();
    run_for(4);
    EXPECT_EQ(loop->current_set().hid_inputs.size(), 1u);  // opened afresh
    // Exactly 2 s counts as normal; a step back is a jump.
    wall += std::chrono::seconds(2);
    loop->pass();
    EXPECT_EQ(loop->current_set().hid_inputs.size(), 1u);
    wall -= std::chrono::milliseconds(1);
    loop->pass();
    EXPECT_TRUE(loop->current_set().hid_inputs.empty());
}

TEST_F(LoopTest, AStaleInputIsReplacedAndALiveOneKeepsItsHandle) {
    run_for(8);
    auto& q = queues["/dev/hidraw1"];
    EXPECT_EQ(q->open_handles, 1);
    scan();  // fresh handle while the input reports: closed at once
    EXPECT_EQ(q->open_handles, 2);
    run_for(4);
    EXPECT_EQ(q->open_handles, 1);
    feed["/dev/hidraw1"].reset();
    run_for(2000);  // 2 s without a report
    scan();
    run_for(4);
    EXPECT_EQ(q->open_handles, 1);
    EXPECT_TRUE(loop->holds().empty());
    feed["/dev/hidraw1"] = report5_sticks(false, false);
    run_for(4);
    EXPECT_EQ(loop->current_set().hid_inputs.at("/dev/hidraw1").last_sample_at, clock.now());
}

TEST_F(LoopTest, SwitchedOffNoTogglesNoStatusButInputWhileTheConsoleIsInFront) {
    {
        std::lock_guard lock(hotkey->mutex());
        hotkey->status().config.enabled = false;
        hotkey->status().message = "已关闭";
    }
    desktop.front = kConsole;
    window.state.visible = true;
    hold_all(false);
    run_for(8);
    hold_all(true);
    run_for(1000);
    EXPECT_EQ(toggles(), 0);
    EXPECT_EQ(message(), "已关闭");
    EXPECT_TRUE(events.named(controller_hotkey::kStatusEvent).empty());
    auto inputs = events.named(controller_hotkey::kInputEvent);
    ASSERT_GE(inputs.size(), 100u);  // every 8 ms over a second
    EXPECT_LE(inputs.size(), 130u);
    const auto& pad = inputs.back().payload.at(0);
    EXPECT_EQ(pad["id"], "/dev/hidraw1");
    EXPECT_EQ(pad["buttons"][10], true);
    EXPECT_EQ(pad["buttons"].size(), 17u);

    // Behind another window: nothing; no controller: an empty array.
    events.clear();
    desktop.front = kGame;
    run_for(40);
    EXPECT_TRUE(events.named(controller_hotkey::kInputEvent).empty());
    desktop.front = kConsole;
    feed["/dev/hidraw1"].reset();
    run_for(200);
    EXPECT_EQ(events.named(controller_hotkey::kInputEvent).back().payload, nlohmann::json::array());
}

TEST_F(LoopTest, WithNoControllerTheEmptyReadingGoesOutOnChangeThenOnceASecond) {
    using controller_hotkey::kEmptyInputRepeat;
    using controller_hotkey::kIdlePassLimit;
    using controller_hotkey::kPassPeriod;
    desktop.front = kConsole;
    window.state.visible = true;
    run_for(8);
    EXPECT_EQ(loop->pause(), kPassPeriod);  // a controller open: every pass reads it
    auto inputs = [this] { return events.named(controller_hotkey::kInputEvent); };
    ASSERT_FALSE(inputs().empty());
    ASSERT_FALSE(inputs().back().payload.empty());

    // Unplugged: the next reading is the empty one, at once; then it is repeated once a second.
    devices.remove("/dev/hidraw1");
    feed.clear();
    scan();
    events.clear();
    run_for(4);
    ASSERT_EQ(inputs().size(), 1u);
    EXPECT_EQ(inputs().back().payload, nlohmann::json::array());
    EXPECT_GT(loop->pause(), kPassPeriod);
    EXPECT_LE(loop->pause(), kEmptyInputRepeat);
    run_for(2496);
    ASSERT_EQ(inputs().size(), 3u);
    for (const auto& e : inputs()) EXPECT_EQ(e.payload, nlohmann::json::array());

    // Behind another window: nothing, and the loop sleeps its longest; back in front, the next
    // pass sends at once.
    desktop.front = kGame;
    events.clear();
    run_for(1500);
    EXPECT_TRUE(inputs().empty());
    EXPECT_EQ(loop->pause(), kIdlePassLimit);
    desktop.front = kConsole;
    run_for(4);
    EXPECT_EQ(inputs().size(), 1u);

    // A controller again: its readings every 8 ms, and a pass every 4 ms.
    add_controller("/dev/hidraw2");
    scan();
    events.clear();
    run_for(100);
    EXPECT_GE(inputs().size(), 12u);
    EXPECT_FALSE(inputs().back().payload.empty());
    EXPECT_EQ(loop->pause(), kPassPeriod);
}

TEST_F(LoopTest, AnEmptyReadingOwedRightAfterAReadingWaitsOnlyForTheEightMilliseconds) {
    desktop.front = kConsole;
    run_for(4);  // a reading went out now
    devices.remove("/dev/hidraw1");
    feed.clear();
    scan();
    events.clear();
    loop->pass();  // the same instant: too soon for the next event
    EXPECT_TRUE(events.named(controller_hotkey::kInputEvent).empty());
    EXPECT_EQ(loop->pause(), controller_hotkey::kInputEventPeriod);
}

TEST_F(LoopTest, ScansSavesWindowChangesAndShutdownWakeTheSleepingLoop) {
    auto& wake = *loop->wake();
    wake.wait_for(common::Millis(0));  // the set-up's scan rang it
    EXPECT_FALSE(wake.wait_for(common::Millis(0)));
    const std::vector<std::pair<const char*, std::function<void()>>> sources{
        {"scan", [this] { scan(); }},
        {"save", [this] {
             Config changed{true, {"plus"}, 900};
             ASSERT_TRUE(controller_hotkey::save_hotkey_config(*hotkey, changed, hotkey->snapshot().generation, &events));
         }},
        {"window", [this] { window.listener(); }},
        {"shutdown", [this] { runtime.begin_shutdown(); }},
    };
    for (const auto& [name, ring] : sources) {
        loop->pass();  // takes a waiting scan
        ring();
        EXPECT_TRUE(wake.wait_for(common::Millis(0))) << name;
        EXPECT_FALSE(wake.wait_for(common::Millis(0))) << name << ": a ring wakes one sleep";
    }
    // A save that changes nothing does not ring.
    ASSERT_TRUE(controller_hotkey::save_hotkey_config(*hotkey, hotkey->snapshot().config, hotkey->snapshot().generation, &events));
    EXPECT_FALSE(wake.wait_for(common::Millis(0)));
    // Once the loop is gone, nothing is rung any more, and offering still works.
    loop.reset();
    EXPECT_FALSE(window.listener);
    EXPECT_EQ(channel->offer({clock.now(), {}}), controller_hotkey::ScanChannel::Offer::Closed);
}

TEST_F(LoopTest, NoForegroundWindowHoldsNothing) {
    desktop.front.reset();
    run_for(8);
    hold_all(true);
    run_for(100);
    desktop.front = kGame;  // the hold map was emptied: a new state is not armed
    run_for(1000);
    EXPECT_EQ(toggles(), 0);
}

TEST_F(LoopTest, TheLoopEndsAtShutdownAndClosesItsInputs) {
    run_for(8);
    runtime.begin_shutdown();
    loop->run();  // returns at once
    loop.reset();
    EXPECT_EQ(queues["/dev/hidraw1"]->open_handles, 0);
    EXPECT_EQ(channel->offer({clock.now(), {}}), controller_hotkey::ScanChannel::Offer::Closed);
}

TEST(HotkeyRequestCurrency, EveryConditionMustHold) {
    test_support::TempDir dir;
    test_support::FakeClock clock;
    common::Runtime runtime;
    auto hotkey = std::make_shared<ControllerHotkey>(dir.path(), Status{Config{true, {"a"}, 800}, "", 3, true, false});
    common::StateRegistry state;
    auto make = [&] {
        auto r = std::make_shared<controller_hotkey::HotkeyRequest>();
        r->deadline = clock.now() + controller_hotkey::kHotkeyRequestLife;
        r->generation = 3;
        return r;
    };
    auto r = make();
    EXPECT_FALSE(controller_hotkey::hotkey_request_is_current(*r, state, clock));  // nothing registered
    state.put(std::shared_ptr<common::Runtime>(&runtime, [](common::Runtime*) {}));
    state.put(hotkey);
    EXPECT_TRUE(controller_hotkey::hotkey_request_is_current(*r, state, clock));
    {
        std::lock_guard held(hotkey->mutex());  // held by another thread: no wait, false
        bool current = true;
        std::thread other([&] { current = controller_hotkey::hotkey_request_is_current(*r, state, clock); });
        other.join();
        EXPECT_FALSE(current);
    }
    r->abandoned = true;
    EXPECT_FALSE(controller_hotkey::hotkey_request_is_current(*r, state, clock));
    r = make();
    r->generation = 2;
    EXPECT_FALSE(controller_hotkey::hotkey_request_is_current(*r, state, clock));
    r = make();
    clock.advance(common::Millis(2999));
    EXPECT_TRUE(controller_hotkey::hotkey_request_is_current(*r, state, clock));
    clock.advance(common::Millis(1));
    EXPECT_FALSE(controller_hotkey::hotkey_request_is_current(*r, state, clock));
    r = make();
    hotkey->status().config.enabled = false;
    EXPECT_FALSE(controller_hotkey::hotkey_request_is_current(*r, state, clock));
    hotkey->status().config.enabled = true;
    runtime.begin_shutdown();
    EXPECT_FALSE(controller_hotkey::hotkey_request_is_current(*r, state, clock));
}

TEST(RestoreForeground, ChecksTenTimesThenFlagsTheWindow) {
    test_support::FakeDesktop desktop;
    test_support::FakeClock clock;
    EXPECT_EQ(controller_hotkey::restore_foreground_window(desktop, clock, kGame), std::nullopt);
    EXPECT_EQ(clock.sleeps(), 0);
    desktop.refuse_activation = true;
    EXPECT_EQ(controller_hotkey::restore_foreground_window(desktop, clock, kConsole),
              std::string(controller_hotkey::kForegroundRefused));
    EXPECT_EQ(clock.slept_ms(), 10 * controller_hotkey::kFocusCheckPause.count());
    EXPECT_EQ(desktop.flagged, std::vector<controller_hotkey::WindowHandle>{kConsole});
}

}  // namespace

/*
 * Drives window closing, quitting, signal exits and the final shutdown with doubles in place of
 * the window, event sink, flush timer, clock and process end. The lifecycle tests build a fixture
 * whose lifecycle works on the fixture's own members, change a source flag or run a command, and
 * then read the hide, close and loop-stop counters and the recorded events. Commands are looked up
 * in a command table and run from there, so argument checking is covered as well. The last test
 * runs the exit sequence over real threads while its waiting is counted on fake time.
 */
#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <csignal>

#include "app/dispatcher.h"
#include "app/signals.h"
#include "common/runtime.h"
#include "diagnostics/diagnostics.h"
#include "serial/service.h"
#include "support/serial_port_double.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using common::Json;

// Counts calls instead of touching a window. close() also clears present, so exists() then answers
// false; hide() leaves present alone, because a hidden window still exists.
class FakeWindow final : public app::ShellWindow {
public:
    bool present = true;
    int hides = 0;
    int closes = 0;
    // When set, hide() hands this text back as its failure, and the attempt is still counted.
    std::optional<std::string> hide_error;

    bool exists() const override { return present; }
    std::optional<std::string> hide() override {
        ++hides;
        return hide_error;
    }
    std::optional<std::string> close() override {
        ++closes;
        present = false;
        return std::nullopt;
    }
};

struct RecordingSink final : common::EventSink {
    std::vector<std::pair<std::string, Json>> events;
    // The event name arrives as a view that need not outlive the call, so a string copy is stored.
    void emit(std::string_view event, const Json& payload) override { events.emplace_back(event, payload); }
};

// An open port stand-in: the keep-running test only looks at whether one is set.
std::shared_ptr<serial::Port> open_port() { return std::make_shared<test_support::SerialPortDouble>(); }

// Member order matters: lifecycle comes last because its initialiser uses the window, sink and
// serial members, which must be constructed first and are destroyed after it. Its lambdas capture
// this, so a Shell has to stay where it was built. The defaults describe an idle program.
struct Shell {
    FakeWindow window;
    RecordingSink sink;
    std::shared_ptr<serial::Serial> serial = std::make_shared<serial::Serial>();
    // The lambdas handed to lifecycle load these two on each call, so a test can change them after
    // construction.
    std::atomic<bool> receiver_update{false};
    std::atomic<std::uint64_t> install_word{0};
    int loop_stops = 0;
    app::Lifecycle lifecycle{window, sink,
                             app::KeepRunningSources{serial, [this] { return receiver_update.load(); },
                                                     [this] { return install_word.load(); }},
                             [this] { ++loop_stops; }};

    // Goes through run_body rather than calling lifecycle directly, so the reply can also be an
    // argument error. The label ends up in the call context; an empty one is refused with
    // kNotAWindow.
    common::Reply call(const common::Json& args, std::string label = "main") {
        common::CommandTable table;
        app::register_shell_commands(table, lifecycle, [] { return false; });
        return app::run_body(*table.find("close_window"), args, common::CallContext{std::move(label)});
    }
};

TEST(KeepRunning, EachSourceKeepsTheProgramAndAbsentOnesDoNot) {
    EXPECT_FALSE(app::must_keep_running({}));  // nothing built: nothing runs
    Shell s;
    // The same three sources the fixture gives its lifecycle, built by hand so the rule can be
    // tested apart from hiding and quitting.
    const app::KeepRunningSources sources{s.serial, [&] { return s.receiver_update.load(); },
                                          [&] { return s.install_word.load(); }};
    EXPECT_FALSE(app::must_keep_running(sources));

    s.serial->port = open_port();
    EXPECT_TRUE(app::must_keep_running(sources));
    // Each source is cleared before the next one is set, so a true answer can come from one source
    // alone.
    s.serial->port.reset();

    // A serial command holding the state counts as busy; the test never waits for it.
    std::latch held(1), release(1);
    // Two latches fix the order: held shows that the thread owns the mutex before the check
    // starts, and release keeps it locked until the check is done. Without held, the check could
    // run before the lock is taken and answer false.
    std::thread holder([&] {
        std::lock_guard lock(s.serial->state);
        held.count_down();
        release.wait();
    });
    held.wait();
    EXPECT_TRUE(app::must_keep_running(sources));
    release.count_down();
    holder.join();
    // False again after the join, which shows that the busy answer came from the held lock and
    // left nothing behind.
    EXPECT_FALSE(app::must_keep_running(sources));

    s.receiver_update = true;
    EXPECT_TRUE(app::must_keep_running(sources));
    s.receiver_update = false;
    // A word of 3 keeps the program running here and 1 does so in the quit test, while 0 does not.
    s.install_word = 3;
    EXPECT_TRUE(app::must_keep_running(sources));
}

TEST(CloseRequest, IsAnnouncedAndTheWindowStays) {
    Shell s;
    // The request only emits an event. Hiding or closing waits for a later close_window command.
    s.lifecycle.on_close_request();
    ASSERT_EQ(s.sink.events.size(), 1u);
    EXPECT_EQ(s.sink.events[0].first, "native-close-requested");
    EXPECT_TRUE(s.sink.events[0].second.is_null());
    EXPECT_EQ(s.window.hides + s.window.closes, 0);
    EXPECT_EQ(s.loop_stops, 0);
}

TEST(CloseWindow, HidesOrClosesAndRefusesBadCalls) {
    {
        Shell s;
        EXPECT_TRUE(s.call({{"keepAlive", true}}).ok);
        EXPECT_EQ(s.window.hides, 1);
        EXPECT_EQ(s.window.closes, 0);
        // Closing for good destroys the window; the pages are not asked again.
        const auto reply = s.call({{"keepAlive", false}});
        EXPECT_TRUE(reply.ok);
        EXPECT_TRUE(reply.value.is_null());
        EXPECT_EQ(s.window.closes, 1);
        EXPECT_TRUE(s.sink.events.empty());
        // Closing the last window does not end the program.
        EXPECT_EQ(s.loop_stops, 0);
        EXPECT_FALSE(s.lifecycle.exit_requested());
        // The earlier call cleared present, so this one finds no window and is refused although
        // its label is still "main".
        EXPECT_EQ(s.call({{"keepAlive", false}}).error, app::kNotAWindow);
    }
    {
        Shell s;
        // An open port outweighs keepAlive false: the window is hidden instead of closed, and the
        // reply is still ok.
        s.serial->port = open_port();
        EXPECT_TRUE(s.call({{"keepAlive", false}}).ok);
        EXPECT_EQ(s.window.hides, 1);
        EXPECT_EQ(s.window.closes, 0);
    }
    {
        Shell s;
        s.window.hide_error = "hide failed";
        EXPECT_EQ(s.call({{"keepAlive", true}}).error, "hide failed");
        // hide_error is still set, so getting kNotAWindow shows that the label is checked before
        // the window is hidden.
        EXPECT_EQ(s.call({{"keepAlive", true}}, "").error, app::kNotAWindow);
        EXPECT_EQ(s.call(Json::object()).error, "command close_window missing required key keepAlive");
        const auto wrong = s.call({{"keepAlive", "yes"}});
        EXPECT_FALSE(wrong.ok);
        EXPECT_NE(wrong.error.find("invalid args `keepAlive` for command `close_window`"), std::string::npos)
            << wrong.error;
        EXPECT_EQ(s.window.closes, 0);
    }
}

TEST(Quit, EndsTheLoopUnlessWorkMustKeepRunning) {
    {
        Shell s;
        // A nonzero install word turns quit_app into a hide and records no exit. With the word
        // back at 0 the same call stops the loop once with status 0, so the earlier attempt has no
        // lasting effect.
        s.install_word = 1;
        s.lifecycle.quit_app();
        EXPECT_EQ(s.window.hides, 1);
        EXPECT_EQ(s.loop_stops, 0);
        EXPECT_FALSE(s.lifecycle.exit_requested());
        s.install_word = 0;
        s.lifecycle.quit_app();
        EXPECT_EQ(s.loop_stops, 1);
        EXPECT_TRUE(s.lifecycle.exit_requested());
        EXPECT_EQ(s.lifecycle.exit_status(), 0);
    }
    {
        // The tray asks the pages while the window exists and quits directly otherwise.
        Shell s;
        s.lifecycle.tray_quit();
        ASSERT_EQ(s.sink.events.size(), 1u);
        EXPECT_EQ(s.sink.events[0].first, "native-quit-requested");
        EXPECT_EQ(s.loop_stops, 0);
        s.window.present = false;
        s.lifecycle.tray_quit();
        // Still the one event from the first tray_quit: the second stopped the loop without
        // asking.
        EXPECT_EQ(s.sink.events.size(), 1u);
        EXPECT_EQ(s.loop_stops, 1);
    }
}

// A shell whose termination signals are delivered by hand, with the flush timer held back.
struct SignalledShell : Shell {
    // Waits are stored with their callbacks and run only when a test calls them, so no test sleeps
    // through the flush wait.
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    std::vector<int> ended_at_once;
    // The last callback records the status instead of ending the process, which lets the test
    // carry on and read it.
    app::ExitSignals signals{{[this] { lifecycle.begin_signal_exit(); }, [this] { lifecycle.end_now(); },
                              [this](std::chrono::milliseconds wait, std::function<void()> work) {
                                  timers.emplace_back(wait, std::move(work));
                              },
                              [this](int status) { ended_at_once.push_back(status); }}};

    // The name must be a registered command, since the result of find is dereferenced directly.
    common::Reply command(std::string_view name, const Json& args) {
        common::CommandTable table;
        app::register_shell_commands(table, lifecycle, [] { return false; });
        return app::run_body(*table.find(name), args, common::CallContext{"main"});
    }
};

TEST(ExitSignal, AsksThePagesAndEndsOnTheirAnswerEvenWhileWorkMustKeepRunning) {
    struct Case {
        const char* answer;
        Json args;
    };
    // After a signal all three commands count as the pages' answer. Even keepAlive true ends the
    // loop, which is why no hide is expected below.
    for (const Case& c : {Case{"app_quit", Json::object()}, Case{"close_window", {{"keepAlive", true}}},
                          Case{"close_window", {{"keepAlive", false}}}}) {
        SCOPED_TRACE(c.answer + c.args.dump());
        SignalledShell s;
        s.install_word = 1;  // a console install runs: a quit would only hide
        s.signals.on_signal(SIGTERM);
        ASSERT_EQ(s.sink.events.size(), 1u);
        EXPECT_EQ(s.sink.events[0].first, "native-quit-requested");
        ASSERT_EQ(s.timers.size(), 1u);
        EXPECT_EQ(s.timers[0].first, std::chrono::milliseconds(2000));
        EXPECT_EQ(s.loop_stops, 0);  // the pages flush first
        ASSERT_TRUE(s.command(c.answer, c.args).ok);
        EXPECT_EQ(s.loop_stops, 1);
        EXPECT_TRUE(s.lifecycle.exit_requested());
        EXPECT_EQ(s.window.hides, 0);
        s.timers[0].second();  // the flush wait running out later changes nothing
        EXPECT_EQ(s.loop_stops, 1);
    }
}

TEST(ExitSignal, EndsAfterTheFlushWaitWhenThePagesDoNotAnswerAndAtOnceOnASecondSignal) {
    {
        SignalledShell s;
        // Work is under way, yet the expired timer still stops the loop, with status 0: a signal
        // exit does not wait for the update.
        s.receiver_update = true;
        s.signals.on_signal(SIGHUP);
        ASSERT_EQ(s.timers.size(), 1u);
        s.timers[0].second();
        EXPECT_EQ(s.loop_stops, 1);
        EXPECT_EQ(s.lifecycle.exit_status(), 0);
    }
    {
        SignalledShell s;
        s.signals.on_signal(SIGINT);
        s.signals.on_signal(SIGTERM);
        // The status is 128 plus the number of the second signal: SIGTERM is 15, giving 143, not
        // the 130 that SIGINT would give.
        EXPECT_EQ(s.ended_at_once, (std::vector<int>{128 + SIGTERM}));
        EXPECT_EQ(s.sink.events.size(), 1u);  // the pages were asked once
        EXPECT_EQ(s.timers.size(), 1u);
    }
    {
        // Without a window there is nobody to ask.
        SignalledShell s;
        s.window.present = false;
        s.signals.on_signal(SIGTERM);
        EXPECT_TRUE(s.sink.events.empty());
        // No stored timer was run, so the stop came from on_signal itself.
        EXPECT_EQ(s.loop_stops, 1);
    }
}

TEST(ShellCommands, AnswerThroughTheDispatcher) {
    Shell s;
    bool smoke = true;
    common::CommandTable table;
    app::register_shell_commands(table, s.lifecycle, [&] { return smoke; });
    app::AsyncRuntime async(2, 2);
    app::Dispatcher dispatcher(table, async);
    // Fits only commands that reply before dispatch returns, because the callback writes to a
    // local by reference. The text "no reply" shows up when the callback did not run.
    auto call = [&](std::string_view name) {
        common::Reply out = common::Reply::fail("no reply");
        dispatcher.dispatch(name, Json::object(), common::CallContext{"main"}, [&](common::Reply r) { out = r; });
        return out;
    };
    EXPECT_EQ(call("app_mode").value, true);
    smoke = false;  // read afresh on every call
    EXPECT_EQ(call("app_mode").value, false);
    const auto quit = call("app_quit");
    EXPECT_TRUE(quit.ok);
    EXPECT_TRUE(quit.value.is_null());
    EXPECT_EQ(s.loop_stops, 1);
}

// Expects one JSON value per line. A line cut short makes parse throw, which fails the test; a
// file that cannot be opened gives an empty list.
std::vector<Json> log_lines(const std::filesystem::path& dir) {
    std::vector<Json> lines;
    std::ifstream in(dir / diagnostics::kLogFileName);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
}

TEST(ExitSequence, AHungThreadIsAbandonedAtItsBoundAndAppExitIsTheLastEntry) {
    test_support::TempDir tmp;
    auto log = diagnostics::Diagnostics::start(tmp / "logs");
    log->log(diagnostics::Level::Info, "app.start");

    auto runtime = std::make_shared<common::Runtime>();
    // One loop that honours the flag, one that never looks at it.
    runtime->spawn_tracked("receiver-status", [runtime] {
        // An hour is far longer than the test, so this loop can end in time only by being woken
        // for the shutdown.
        while (runtime->wait_for(std::chrono::hours(1))) {
        }
    });
    auto release = std::make_shared<std::promise<void>>();
    // The worker owns its copy of the shared future, so it needs no local of this test while it is
    // left behind.
    runtime->spawn_tracked("stuck-worker", [gate = release->get_future().share()] { gate.wait(); });

    test_support::FakeClock clock;
    // The woken loop must get real time to end while the exit polls on fake time.
    clock.set_real_pause(std::chrono::milliseconds(2));
    std::vector<std::string> order;
    int audio_steps = 0;
    std::vector<Json> lines_at_end;
    int ended_with = -1;
    app::ExitParts parts;
    parts.runtime = runtime;
    // Answers false on the first two calls and true from the third on, so the exit has to keep
    // asking until the capture has stopped.
    parts.stop_audio_capture = [&] { return ++audio_steps >= 3; };
    parts.stop_display_switch = [&] { order.push_back("display-switch"); };
    parts.diagnostics = log;
    // Reads the log at the moment the process would end, so an entry counts only if it has reached
    // the file by then.
    parts.end_process = [&](int status) {
        order.push_back("end");
        ended_with = status;
        lines_at_end = log_lines(tmp / "logs");
    };

    const auto report = app::run_exit_sequence(parts, clock, 0);

    EXPECT_TRUE(runtime->shutting_down());
    EXPECT_FALSE(report.threads_stopped);
    EXPECT_EQ(report.stragglers, std::vector<std::string>{"stuck-worker"});
    // The stuck worker uses up the whole thread budget, so the fake time slept lies between the
    // budget less one poll step and the budget itself.
    EXPECT_LE(clock.slept_ms(), common::kExitThreadBudget.count());
    EXPECT_GE(clock.slept_ms(), common::kExitThreadBudget.count() - common::kExitPollStep.count());
    EXPECT_GE(audio_steps, 3);
    // The stuck worker is still blocked here, yet no longer tracked: abandoning a thread takes it
    // off the list.
    EXPECT_EQ(runtime->tracked_count(), 0u);
    EXPECT_TRUE(report.log_flushed);
    EXPECT_EQ(order, (std::vector<std::string>{"display-switch", "end"}));
    EXPECT_EQ(ended_with, 0);
    // Stops the test on a short list, since front() and back() need entries to read.
    ASSERT_GE(lines_at_end.size(), 2u);
    EXPECT_EQ(lines_at_end.front()["event"], "app.start");
    EXPECT_EQ(lines_at_end.back()["event"], "app.exit");
    EXPECT_EQ(lines_at_end.back()["level"], "info");
    EXPECT_EQ(lines_at_end.back()["data"], Json::object());

    release->set_value();  // lets the abandoned thread end
    log->stop();
    // The writer thread is waited for while the temporary folder is still in scope.
    EXPECT_TRUE(log->wait_writer_ended(common::Millis(60000)));
}

}  // namespace

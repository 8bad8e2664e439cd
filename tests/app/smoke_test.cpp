// The smoke test's native end over the simulated receiver and a fake window, its two commands,
// and the real executable's smoke run under an X server.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_line.h"
#include "app/smoke.h"
#include "common/commands.h"
#include "common/json_write.h"
#include "hid/backend.h"
#include "support/fake_clock.h"
#include "support/file_util.h"
#include "support/sim_receiver.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::SimReceiver;

// Stands in for the real window behind app::SmokeWindow. The hooks capture `this`, so the object
// must stay in place for as long as the run uses them. Focus is reported as `present && focused`:
// once a destroy has cleared `present`, the window reads as unfocused too.
struct FakeWindow {
    bool present = true;
    bool focused = true;
    // When false, a destroy request is counted but the window stays, as if the close had been
    // refused.
    bool destroyable = true;
    int destroys = 0;
    app::SmokeWindow hooks() {
        return {[this] { return present; }, [this] { return present && focused; }, [this] {
                    ++destroys;
                    if (destroyable) present = false;
                }};
    }
};

// Members are built in declaration order, and the later ones refer to earlier ones: the clock and
// the simulator take `fake`, and the backend takes both `sim` and `fake`. Keep that order when
// adding fields.
struct Rig {
    test_support::FakeClock fake;
    test_support::HookedClock clock{fake, app::kSmokeSettle};
    SimReceiver sim{fake};
    std::shared_ptr<hid::SharedBackend> backend = std::make_shared<hid::SharedBackend>(sim, fake);
    FakeWindow window;
    // Statuses passed to the exit callback. Comparing the whole vector with a one-element vector
    // shows both the value and that the callback ran exactly once.
    std::vector<int> exits;

    // The lock is a temporary that is released at the end of this statement, so the smoke thread
    // can take it afterwards.
    void connect() { backend->lock_backend().value()->connect_blocking(); }
    // The callback records the status where a real one would end the process, which lets the test
    // carry on. The run holds pointers into this Rig, so the Rig must outlive it.
    app::SmokeRun run(const fs::path& output, json details = json::object()) {
        return {backend, window.hooks(), std::move(details), output, &clock, [this](int s) { exits.push_back(s); }};
    }
};

// Needs ordered_json, which keeps the keys in the order they were written; plain json would sort
// them and hide a change in the report's layout.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

TEST(SmokeThread, ReceiverKeptThroughTheWaitPassesAndWritesTheReport) {
    test_support::TempDir dir;
    Rig rig;
    const auto path = rig.sim.add_receiver();
    rig.connect();
    const json details = {{"title", "⚙ 设置 · TOVREN"}, {"errors", json::array()}, {"cards", 17}};
    const fs::path output = dir / "smoke.json";
    EXPECT_EQ(app::smoke_test_thread(rig.run(output, details)), app::kSmokePassed);
    EXPECT_EQ(rig.exits, std::vector<int>{app::kSmokePassed});
    EXPECT_EQ(rig.window.destroys, 1);
    // All waiting goes through the fake clock, so this equality means the thread slept for one
    // settle period in total, and the test itself takes no such time.
    EXPECT_EQ(rig.fake.slept_ms(), app::kSmokeSettle.count());

    const std::string text = test_support::slurp(output);
    const auto report = nlohmann::ordered_json::parse(text);
    // Parsing and writing again must give the same bytes. This works because the parse above used
    // ordered_json; sorted keys would make the text differ.
    EXPECT_EQ(text, common::json::write_pretty(report));  // pretty, two spaces
    EXPECT_EQ(test_support::mode_of(output), 0600u);
    EXPECT_EQ(keys_of(report), (std::vector<std::string>{"ui", "before", "after", "windowDestroyed", "connectionRetained",
                                                          "nativeInfo", "windowFocused", "gameMode"}));
    EXPECT_EQ(report["ui"], details);
    // The two snapshots are compared whole, id included, so a reconnection during the wait would
    // show up here.
    EXPECT_EQ(report["before"], report["after"]);
    EXPECT_EQ(report["before"]["id"], 1);
    EXPECT_EQ(report["before"]["productName"], "Tovren Receiver Sim");
    EXPECT_EQ(report["windowDestroyed"], true);
    EXPECT_EQ(report["connectionRetained"], true);
    EXPECT_EQ(report["windowFocused"], true);
    EXPECT_EQ(report["gameMode"], false);
    // The simulator's raw report 1 is the reference. The sizes are asserted first because the loop
    // indexes both sides by the same range.
    const hid::Report identity = rig.sim.report(path, 1);
    ASSERT_EQ(report["nativeInfo"].size(), identity.size());
    for (std::size_t i = 0; i < identity.size(); ++i) EXPECT_EQ(report["nativeInfo"][i], identity[i]) << i;
}

// Each row breaks one condition for passing, and all of them must end in kSmokeFailed with
// connectionRetained false. The expected fields then tell the rows apart: whether a receiver is
// seen before and after the wait, and whether report 1 could be read.
TEST(SmokeThread, ReceiverAbsentLostReplacedOrUnreadableFails) {
    struct Case {
        const char* name;
        bool receiver;
        // Runs from inside the smoke thread's sleep, between the two snapshots. An empty function
        // means that nothing happens during the wait.
        std::function<void(Rig&, const std::string& path)> during_wait;
        bool after_present;
        bool info_read;  // report 1 answered after the wait
    };
    // In the last row both snapshots are present and the run still fails, so an unchanged receiver
    // is not enough: report 1 must also be readable after the wait.
    const std::vector<Case> cases = {
        {"no receiver", false, nullptr, false, false},
        {"unplugged during the wait", true, [](Rig& r, const std::string& p) { r.sim.unplug(p); r.connect(); }, false, false},
        {"unplugged and plugged back: a new connection",
         true,
         [](Rig& r, const std::string& p) {
             // The device comes back within the wait, so `after` is filled in again, but under a
             // new connection id. That is why the run must fail although a receiver is present at
             // both ends.
             r.sim.replug(p);
             // Attempts are spaced by kReconnectSpacing on the fake clock, since no real time
             // passes here. The clock is moved before each of the four attempts, so the first one
             // is spaced as well.
             for (int i = 0; i < 4; ++i) {
                 r.fake.advance(hid::kReconnectSpacing);
                 r.connect();
             }
         },
         true, true},
        {"report 1 unreadable after the wait",
         true,
         [](Rig& r, const std::string&) {
             // Injected during the wait, after the connection was made, so the connection stays up
             // and just the later read of the identity report fails.
             test_support::Fault fault;
             fault.op = test_support::SimOp::Get;
             fault.report = hid::report_id::kIdentity;
             fault.times = -1;
             r.sim.inject(fault);
         },
         true, false},
    };
    // A fresh folder and Rig per row keep connection ids, recorded exits and injected faults from
    // reaching the next row.
    for (const auto& c : cases) {
        test_support::TempDir dir;
        Rig rig;
        std::string path;
        if (c.receiver) {
            path = rig.sim.add_receiver();
            rig.connect();
        }
        // The lambda refers to this iteration's rig, path and row, which all outlive the call to
        // smoke_test_thread below. The "no receiver" row has no action, so its hook stays unset.
        if (c.during_wait) rig.clock.on_sleep = [&] { c.during_wait(rig, path); };
        EXPECT_EQ(app::smoke_test_thread(rig.run(dir / "smoke.json")), app::kSmokeFailed) << c.name;
        EXPECT_EQ(rig.exits, std::vector<int>{app::kSmokeFailed}) << c.name;
        const json report = json::parse(test_support::slurp(dir / "smoke.json"));
        EXPECT_EQ(report["connectionRetained"], false) << c.name;
        EXPECT_EQ(report["nativeInfo"].is_array(), c.info_read) << c.name;
        EXPECT_EQ(report["before"].is_null(), !c.receiver) << c.name;
        EXPECT_EQ(report["after"].is_null(), !c.after_present) << c.name;
        // Selected by the text of the case name: renaming that row would silently drop the id
        // comparison.
        if (std::string(c.name).find("new connection") != std::string::npos) {
            EXPECT_NE(report["after"]["id"], report["before"]["id"]);
        }
    }
}

// A receiver is connected before the lock is poisoned, so the null snapshots can come just from
// the poisoned lock and not from an absent device.
TEST(SmokeThread, PoisonedBackendCountsAsNoReceiver) {
    test_support::TempDir dir;
    Rig rig;
    rig.sim.add_receiver();
    rig.connect();
    try {
        // The lock needs a name to live until the throw; its destructor then runs during
        // unwinding, which is what marks the backend as poisoned. The catch swallows the exception
        // so the test can continue.
        auto lock = rig.backend->lock_backend();
        throw std::runtime_error("a task failed inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(app::smoke_test_thread(rig.run(dir / "smoke.json")), app::kSmokeFailed);
    const json report = json::parse(test_support::slurp(dir / "smoke.json"));
    EXPECT_EQ(report["before"], nullptr);
    EXPECT_EQ(report["after"], nullptr);
}

// No receiver is added, so the returned status says nothing about the window and is not checked;
// the report's window fields and the number of destroy requests are.
TEST(SmokeThread, WindowStates) {
    struct Case {
        const char* name;
        bool present, focused, destroyable;
        int destroys;
        bool destroyed, focused_reported;
    };
    // The first row expects focus to be reported although the window ends up destroyed. The fake's
    // focus hook answers false once the window is gone, so focus has to be read before the
    // destroy. In the third row there is no window: none is destroyed, yet windowDestroyed is true
    // because none is left. In the last row a single request is made and not repeated.
    for (const Case c : {Case{"focused window", true, true, true, 1, true, true},
                         Case{"unfocused window", true, false, true, 1, true, false},
                         Case{"no window", false, true, true, 0, true, false},
                         Case{"window that stays", true, true, false, 1, false, true}}) {
        test_support::TempDir dir;
        Rig rig;
        rig.window = {c.present, c.focused, c.destroyable, 0};
        app::smoke_test_thread(rig.run(dir / "smoke.json"));
        const json report = json::parse(test_support::slurp(dir / "smoke.json"));
        EXPECT_EQ(rig.window.destroys, c.destroys) << c.name;
        EXPECT_EQ(report["windowDestroyed"], c.destroyed) << c.name;
        EXPECT_EQ(report["windowFocused"], c.focused_reported) << c.name;
    }
}

// The receiver is healthy in each round, so the run would pass anyway; an output that cannot be
// written must not turn that into a failure or stop the exit callback.
TEST(SmokeThread, AFailedReportWriteIsIgnoredAndKeepsTheStatus) {
    test_support::TempDir dir;
    fs::create_directories(dir / "taken");  // a folder where the file should go
    // A FIFO is refused, not opened (an open for writing would wait for a reader for ever).
    test_support::HeldFifo fifo(dir / "fifo.json");
    ASSERT_TRUE(fifo.ready());
    // Four ways for the write to fail: an empty path, a folder at the target, a parent folder that
    // does not exist, and a FIFO.
    for (const fs::path& output : {fs::path(), dir / "taken", dir / "missing" / "smoke.json", dir / "fifo.json"}) {
        Rig rig;
        rig.sim.add_receiver();
        rig.connect();
        EXPECT_EQ(app::smoke_test_thread(rig.run(output)), app::kSmokePassed) << output;
        EXPECT_EQ(rig.exits, std::vector<int>{app::kSmokePassed}) << output;
    }
    // The failed writes must also leave no trace: the folder is not replaced, the missing parent
    // is not created, and the FIFO is still a FIFO that received no bytes.
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_TRUE(fifo.still_fifo());
    EXPECT_EQ(fifo.received(), "");
}

TEST(SmokeCommandLine, OutputPathAndSerialValue) {
    using app::CommandLine;
    // Without the option the name is relative, so the report lands in the working directory. When
    // the option is repeated the first value counts, and an empty value yields an empty path, not
    // the default.
    EXPECT_EQ(app::smoke_output_path(CommandLine({"prog", "--smoke-test"})), fs::path("wvhost-smoke.json"));
    EXPECT_EQ(app::smoke_output_path(CommandLine({"prog", "--smoke-output=/tmp/a.json", "--smoke-output=b"})),
              fs::path("/tmp/a.json"));
    EXPECT_EQ(app::smoke_output_path(CommandLine({"prog", "--smoke-output="})), fs::path());
}

TEST(SmokeCommands, SerialProbeModeAndUiSmoke) {
    // Captured by reference and reassigned below. The commands must ask for the command line on
    // each call; a copy taken at registration would keep the first value and fail the later cases.
    app::CommandLine line;
    std::vector<json> started;
    common::CommandTable table;
    app::register_smoke_commands(table, {[&line]() -> const app::CommandLine& { return line; },
                                         [&started](json details) { started.push_back(std::move(details)); }});
    // Looks the command up by name and runs its body directly on this thread. The checks use
    // EXPECT because ASSERT can return just from a void function, and this lambda returns the
    // reply.
    const auto call = [&](const char* name, const json& args) {
        const auto* command = table.find(name);
        EXPECT_NE(command, nullptr) << name;
        EXPECT_EQ(command->kind, common::CommandKind::Sync) << name;
        return command->body(args, {"main"});
    };

    struct Case {
        std::vector<std::string> args;
        json serial;
    };
    // The probe value counts only together with the exact --smoke-test flag. The first of two
    // values wins; an empty value gives an empty string, which differs from the null of a missing
    // option; and --smoke-testing does not pass for the flag.
    for (const auto& c : std::vector<Case>{
             {{"prog", "--smoke-test", "--serial-probe=/dev/ttyACM0", "--serial-probe=other"}, "/dev/ttyACM0"},
             {{"prog", "--serial-probe=", "--smoke-test"}, ""},
             {{"prog", "--smoke-test"}, nullptr},
             {{"prog", "--serial-probe=/dev/ttyACM0"}, nullptr},
             {{"prog", "--smoke-testing", "--serial-probe=x"}, nullptr},
         }) {
        line = app::CommandLine(c.args);
        const auto reply = call("serial_probe_mode", json::object());
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.value, c.serial) << c.args.back();
    }

    // Outside test mode ui_smoke only answers null; in test mode it hands the details on unchanged.
    const json details = {{"serialProbe", {{"port", "COM3"}, {"error", nullptr}}}};
    line = app::CommandLine({"prog"});
    auto reply = call("ui_smoke", {{"details", details}});
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_TRUE(started.empty());
    line = app::CommandLine({"prog", "--smoke-test"});
    reply = call("ui_smoke", {{"details", details}});
    EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(started, std::vector<json>{details});
    reply = call("ui_smoke", {{"details", "second"}});  // each call starts its own test
    EXPECT_EQ(started.size(), 2u);
}

// ---- The real executable ----

// Runs the console in its own process group with the arguments, in `cwd`, and kills the group
// when it has not ended within `limit`; `while_running` is called with the pid on every poll.
// Returns the exit status, or -1 when it was killed.
int run_console_limited(const std::vector<std::string>& args, const fs::path& cwd, std::chrono::seconds limit,
                        const std::function<void(pid_t)>& while_running = {}) {
    // Owns the argument strings. argv below holds pointers into them, so the vector must not
    // change once argv has been filled.
    std::vector<std::string> storage;
    const char* display = std::getenv("DISPLAY");
    // Without a display the console is wrapped in xvfb-run, where -a picks a free server number.
    // The pid seen by the caller is then the wrapper's and not the console's.
    if (!display || !*display) storage = {"xvfb-run", "-a", "-s", "-nolisten tcp"};
    storage.push_back(TOVREN_CONSOLE_EXE);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path log = cwd / ".console-output";
    // Parent and child both call setpgid, so the group exists whichever runs first. The SIGKILL to
    // -pid depends on it, and it reaches xvfb-run's own children as well.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Opened before the chdir, so a relative `cwd` would still resolve. O_CLOEXEC closes this
        // descriptor at exec, while the dup2 copies on 1 and 2 do not carry the flag and stay
        // open.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Status 126 marks a failed set-up and 127 a failed exec. _exit skips the exit handlers
        // and buffered output copied from the test process.
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::unsetenv("WAYLAND_DISPLAY");
        // No session bus: an address that leads nowhere, so none is started (and noted in HOME).
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (cwd / ".no-session-bus").string()).c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int wstatus = 0;
    // WNOHANG returns 0 while the child is still running, so the loop polls about every 50 ms and
    // the deadline can be overrun by roughly one poll.
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            // The blocking waitpid before this has reaped the child, so no zombie is left behind.
            return -1;
        }
        if (while_running) while_running(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A child ended by a signal also yields -1. A program that simply died from SIGTERM is
    // therefore distinct from one that handled it and exited with 0.
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST(SmokeRun, ExecutableRunsThePageSelfTestAndReportsWithoutAReceiver) {
    test_support::TempDir dir;
    // Points the XDG folders into the temporary directory, so the run leaves the user's own
    // settings alone and the config and data paths checked below can be found.
    dir.use_for_xdg();
    const fs::path output = dir / "out" / "smoke.json";
    // The parent folder has to exist beforehand, because the report write does not create it.
    fs::create_directories(output.parent_path());
    const int status = run_console_limited({"--smoke-test", "--smoke-output=" + output.string()}, dir.path(),
                                           std::chrono::seconds(60));
    const std::string console_output = test_support::slurp(dir / ".console-output");
    ASSERT_EQ(status, app::kSmokeFailed) << console_output;  // no receiver on this machine
    // The failing status alone proves little, as a missing receiver already causes it. The report
    // file shows that the run got to its end.
    ASSERT_TRUE(fs::is_regular_file(output)) << console_output;
    const json report = json::parse(test_support::slurp(output));
    EXPECT_EQ(report["before"], nullptr);
    EXPECT_EQ(report["after"], nullptr);
    EXPECT_EQ(report["nativeInfo"], nullptr);
    EXPECT_EQ(report["connectionRetained"], false);
    EXPECT_EQ(report["windowDestroyed"], true);
    EXPECT_EQ(report["gameMode"], false);
    // What the page found: its own state, with no start-up error.
    const json& ui = report["ui"];
    ASSERT_TRUE(ui.is_object()) << report.dump();
    EXPECT_EQ(ui["errors"], json::array()) << ui.dump();
    EXPECT_EQ(ui["settings"]["view"], "appsettings") << ui.dump();
    EXPECT_EQ(ui["nativeInfo"], nullptr);
    EXPECT_EQ(ui["secure"], true);
    EXPECT_GT(ui["cards"].get<int>(), 0);
    EXPECT_EQ(ui["syncStatus"]["revision"], "");
    EXPECT_EQ(ui["bundledFirmware"]["schema"], 2);
    // The page's own flashing dialog opened, settled on the shipped list and offered no firmware.
    EXPECT_EQ(ui["bundledFirmware"]["dialog"], true);
    EXPECT_EQ(ui["bundledFirmware"]["useDisabled"], true);
    EXPECT_EQ(ui["bundledFirmware"]["state"], "此构建未附带固件，请选择本地固件文件；可以选择本地 .bin 文件。");
    // Test mode leaves the start-up marker alone.
    const fs::path user_data = dir / "config" / "com.tovren.console.native" / "user-data";
    // The folder's existence shows that start-up got as far as using it, which gives the missing
    // marker below its meaning.
    EXPECT_TRUE(fs::is_directory(user_data));
    EXPECT_FALSE(fs::exists(user_data / "autostart-initialized"));
    // The start opened the update service's folder, private to this user.
    const fs::path updates = dir / "data" / "com.tovren.console.native" / "signed-updates";
    ASSERT_TRUE(fs::is_directory(updates));
    // Compares all the permission bits with 0700, so access for the group or for others would fail
    // the check.
    EXPECT_EQ(fs::status(updates).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The page opens the port through the serial bridge: the native list has no such port.
TEST(SmokeRun, ExecutableSerialProbeReportsItsFailureInsteadOfHanging) {
    test_support::TempDir dir;
    dir.use_for_xdg();
    const fs::path output = dir / "smoke.json";
    const int status = run_console_limited(
        {"--smoke-test", "--serial-probe=/dev/ttyTOVREN9", "--smoke-output=" + output.string()}, dir.path(),
        std::chrono::seconds(60));
    const std::string console_output = test_support::slurp(dir / ".console-output");
    // With no receiver the status is a failure in any case, so the probe's own fields below carry
    // the real result.
    ASSERT_EQ(status, app::kSmokeFailed) << console_output;
    const json report = json::parse(test_support::slurp(output));
    const json& probe = report["ui"]["serialProbe"];
    ASSERT_TRUE(probe.is_object()) << report.dump();
    EXPECT_EQ(report["ui"].size(), 1u);  // nothing else ran
    EXPECT_EQ(probe["port"], "/dev/ttyTOVREN9");
    EXPECT_EQ(probe["connected"], false);
    EXPECT_EQ(probe["error"], "串口不存在") << probe.dump();
    EXPECT_EQ(probe["receiverFound"], false);
    EXPECT_EQ(report["connectionRetained"], false);
}

// A desktop log-out sends SIGTERM: the program still runs its exit sequence.
TEST(ShellRun, TerminationSignalRunsTheExitSequence) {
    const char* display = std::getenv("DISPLAY");
    // Under xvfb-run the pid handed to the callback would be the wrapper's, and the signal would
    // miss the console.
    if (!display || !*display) GTEST_SKIP() << "needs an X display to deliver the signal to the program itself";
    for (const int signum : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signum);
        test_support::TempDir dir;
        dir.use_for_xdg();
        const fs::path log = dir / "data" / "com.tovren.console.native" / "logs" / "console.jsonl";
        // The callback runs on each poll, so this flag makes sure the signal is sent once.
        bool sent = false;
        const int status = run_console_limited({}, dir.path(), std::chrono::seconds(60), [&](pid_t pid) {
            // Once the page has started, as a log-out would find it.
            if (!sent && test_support::slurp(log).find("\"event\":\"ui.start\"") != std::string::npos) {
                ::kill(pid, signum);
                sent = true;
            }
        });
        const std::string console_output = test_support::slurp(dir / ".console-output");
        // If the program ended before the page started, no signal was sent and a status of 0 would
        // prove nothing.
        ASSERT_TRUE(sent) << console_output;
        EXPECT_EQ(status, 0) << console_output;
        std::vector<json> entries;
        std::istringstream lines(test_support::slurp(log));
        // The log holds one JSON object per line; a half-written line would make the parse throw
        // and fail the test.
        for (std::string line; std::getline(lines, line);) entries.push_back(json::parse(line));
        ASSERT_FALSE(entries.empty());
        // Being the last entry shows that the exit sequence finished and that nothing was logged
        // after it.
        EXPECT_EQ(entries.back()["event"], "app.exit") << entries.back().dump();
    }
}

}  // namespace

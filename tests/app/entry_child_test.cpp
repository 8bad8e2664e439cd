// Runs the real executable as a child for each mode's exit status and texts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/private_x_server.h"
#include "support/temp_dir.h"

namespace {

struct ChildRun {
    int status = -1;
    std::string out, err;
};

std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// `display` empty: no display, so the windowed run fails its build.
ChildRun run_console(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const std::string& display = {}) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    std::vector<std::string> storage{TOVREN_CONSOLE_EXE};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::unsetenv("WAYLAND_DISPLAY");
        if (display.empty()) {
            ::unsetenv("DISPLAY");
        } else {
            ::setenv("DISPLAY", display.c_str(), 1);
            // No session bus: an address that leads nowhere, so none is started (and noted in HOME).
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (cwd / ".no-session-bus").string()).c_str(), 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            ::alarm(60);  // a windowed run that does start is ended instead of hanging the test
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ChildRun r;
    r.err = drain(err[0]);  // outputs are a few lines: no pipe can fill up meanwhile
    r.out = drain(out[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

using test_support::PrivateXServer;

struct ChildCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

const std::string kWindowFailed = "启动 Tovren 原生控制台失败：cannot open display\n";

TEST(ConsoleExecutable, ExitStatusesAndTexts) {
    test_support::TempDir dir;
    dir.use_for_xdg();
    const std::string out_file = "--probe-output=" + (dir / "report.json").string();
    std::vector<ChildCase> cases = {
        {"windowed build fails with status 1", {}, 1, kWindowFailed},
        {"background alone is windowed", {"--background"}, 1, kWindowFailed},
        {"smoke test alone is windowed", {"--smoke-test"}, 1, kWindowFailed},
        {"flag with a tail is no flag", {"--probe-gamescopeX", "\xff\xfe"}, 1, kWindowFailed},
        {"gamescope needs an output", {"--probe-gamescope"}, 3, "Specify --probe-output\n"},
        {"controller input needs an output", {"--probe-controller-input"}, 3, "Specify --probe-output\n"},
        {"signed package needs an output", {"--probe-signed-package=/pkg"}, 3, "Specify --probe-output\n"},
        {"diagnostics needs an absolute output", {"--probe-diagnostics", "--probe-output"}, 3,
         "Specify --probe-output with an absolute path\n"},
        {"web sync needs both values", {"--probe-web-sync", "--sync-output=x"}, 3,
         "Specify --sync-cache and --sync-output\n"},
        {"web sync needs both values, other one", {"--probe-web-sync", "--sync-cache=x"}, 3,
         "Specify --sync-cache and --sync-output\n"},
        {"order beats position: diagnostics stop", {"--probe-native", "--probe-diagnostics"}, 3,
         "Specify --probe-output with an absolute path\n"},
        {"inspect of an empty job path", {"--inspect-signed-update="}, 0, "Unsafe update path\n"},
        {"recover of a job no helper ran", {"--recover-signed-update=" + (dir / "job.json").string()}, 0,
         "更新助手仍在运行或记录不可用\n"},
        {"signed package probe fails in its record", {"--probe-signed-package=/pkg", out_file}, 1, ""},
        {"gamescope is a Linux-only feature's probe", {"--probe-gamescope", out_file}, 1, ""},
    };
    for (const ChildCase& c : cases) {
        ChildRun r = run_console(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(ConsoleExecutable, AFailedSetupEndsAbnormallyWithItsText) {
    PrivateXServer x;
    if (x.display().empty()) GTEST_SKIP() << "no X server to run the window system on";
    test_support::TempDir dir;
    dir.use_for_xdg();
    // A file where the settings folder goes: the settings store cannot be made.
    { std::ofstream(dir / "config" / "com.tovren.console.native") << "not a folder"; }
    ChildRun r = run_console({"--background"}, dir.path(), x.display());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("启动 Tovren"), std::string::npos) << r.err;  // the build itself succeeded
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
}

TEST(ConsoleExecutable, ApplyModePrintsNothingAndWritesItsResult) {
    test_support::TempDir dir;
    dir.use_for_xdg();
    const auto job = dir / "job.json";
    // No digest, and a probe flag after it: still the apply mode, failing in its record.
    ChildRun r = run_console({"--probe-native", "--apply-signed-update=" + job.string()}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::ifstream in(dir / "job.result.json");
    ASSERT_TRUE(in.good());
    auto result = nlohmann::json::parse(in);
    EXPECT_EQ(result["ok"], false);
    EXPECT_TRUE(result["error"].is_string());
    EXPECT_FALSE(result["error"].get<std::string>().empty());
}

}  // namespace

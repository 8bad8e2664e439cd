// The logind power seam against python-dbusmock's logind template on a private bus that stands in
// for the system bus. The test refuses to run unless that bus is its own and logind there is the
// mock, so nothing here can reach the real logind or sleep the machine.
#include "display_switch/linux/ddcutil_monitors.h"
#include "display_switch/linux/logind_power.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rig.h"

extern char** environ;

namespace {

using namespace ds_test;

constexpr char kPython[] = "/usr/bin/python3";

// Starts argv[0] without waiting and returns its pid, or -1 when the start fails. posix_spawn does
// no PATH search, so argv[0] must be a full path. Output goes to `out` and errors to `out` with
// .err added, both emptied first.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the program ends. A failed start and a death by signal both give -1, so comparing
// with 0 accepts a normal exit with code 0 and nothing else.
int run(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    pid_t pid = spawn(argv, out);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogindMock : public Rig {
public:
    // In start order, the bus before the mock; TearDown walks it backwards so the mock goes while
    // its bus is still there.
    std::vector<pid_t> pids;
    std::filesystem::path bus_socket, mock_log;
    std::string script = std::string(TOVREN_SOURCE_DIR) + "/tests/display_switch/logind_mock.py";

    void SetUp() override {
        Rig::SetUp();
        bus_socket = tmp / "system_bus_socket";
        mock_log = tmp / "logind-calls.log";
        const std::string address = "unix:path=" + bus_socket.string();
        pids.push_back(spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + address},
                             tmp / "bus.out"));
        ASSERT_GT(pids.back(), 0);
        // Allows 500 waits of 10 ms, about 5 s, for the daemon to create its socket. The address
        // is exported right after, before the mock and the script are spawned, because they
        // inherit environ.
        for (int i = 0; i < 500 && !std::filesystem::exists(bus_socket); ++i) ::usleep(10'000);
        ASSERT_TRUE(std::filesystem::exists(bus_socket));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        pids.push_back(spawn({kPython, "-m", "dbusmock", "--system", "--template", "logind", "-l", mock_log.string()},
                             tmp / "mock.out"));
        ASSERT_GT(pids.back(), 0);
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            // A started mock process need not be on the bus yet, so readiness is taken from the
            // script's exit code and tried again.
            up = run({kPython, script, "check"}, tmp / "check.out") == 0;
            if (!up) ::usleep(10'000);
        }
        // Never go on against anything but our own bus with the mock on it.
        const char* now = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        ASSERT_TRUE(now && std::string(now) == address);
        ASSERT_TRUE(up) << read_file(tmp / "mock.out.err");
    }
    // Rig's part goes first, so the service is shut down while the bus is still up.
    void TearDown() override {
        Rig::TearDown();
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            // A failed spawn leaves -1 in the list, and kill(-1) would signal every process this
            // user may signal.
            if (*it <= 0) continue;
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    // true announces that the machine is going down, false that it is back. A failed assertion
    // leaves just this helper; the test carries on with the failure recorded.
    void emit_sleep(bool going_down) {
        ASSERT_EQ(run({kPython, script, "sleep", going_down ? "true" : "false"}, tmp / "emit.out"), 0);
    }
};

TEST_F(LogindMock, AnswersCanSuspendAndRecordsTheSuspendRequest) {
    auto power = display_switch::make_logind_power();
    EXPECT_EQ(power->can_suspend().value(), "yes");
    ASSERT_TRUE(power->suspend());
    EXPECT_NE(read_file(mock_log).find("Suspend False"), std::string::npos) << read_file(mock_log);
}

TEST_F(LogindMock, OnlyTheEndOfASleepCountsAsAResume) {
    auto power = display_switch::make_logind_power();
    int resumes = 0;
    ASSERT_TRUE(power->watch_resume([&] { ++resumes; }));
    emit_sleep(true);
    emit_sleep(false);
    // The signal arrives on the bus's own time; the watcher hands it over on one of its passes.
    for (int i = 0; i < 500 && resumes == 0; ++i) {
        power->poll();
        if (resumes == 0) ::usleep(10'000);
    }
    // Both signals were sent before the first poll, so 2 here would mean that going down was
    // counted too.
    EXPECT_EQ(resumes, 1);
    power->unwatch_resume();
    emit_sleep(false);
    ::usleep(50'000);
    // The pause gives the last signal time to arrive, so an unchanged count comes from the ended
    // watch and not from a late delivery.
    power->poll();
    EXPECT_EQ(resumes, 1);
}

TEST_F(LogindMock, AResumeFromLogindSwitchesTheMonitorBack) {
    monitors->add("card0-DP-1");
    // Built by hand because make() would put in the fake power. svc and queue are still Rig's
    // fields, so Rig::TearDown shuts the service down.
    display_switch::Deps d;
    d.monitors = monitors;
    d.power = display_switch::make_logind_power();
    d.clock = clock;
    d.wall_ms = [this] { return wall_ms; };
    d.events = &events;
    svc = std::make_shared<display_switch::Service>(std::move(d), switching_config(), std::nullopt);
    queue = svc->open_queue();
    // Registration has to come before the signal, since D-Bus does not keep signals for later
    // listeners.
    ASSERT_TRUE(svc->register_resume());
    emit_sleep(false);
    std::optional<display_switch::SwitchJob> job;
    for (int i = 0; i < 500 && !job; ++i) {
        // usleep spends real time while clock and wall_ms stand still, so a clock jump cannot be
        // what queues the job.
        svc->wake_pass(true);
        job = queue->try_take();
        if (!job) ::usleep(10'000);
    }
    ASSERT_TRUE(job);
    auto& r = std::get<display_switch::SwitchRequest>(*job);
    EXPECT_EQ(r.direction, "wake_to_pc");
    EXPECT_EQ(r.reason, "pc_wake_os");
}

}  // namespace

namespace {

// The kernel lists mapped files by path here, so a loaded shared library shows up by name.
bool ddcutil_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libddcutil") != std::string::npos) return true;
    return false;
}

// libddcutil writes to standard output when it starts, so it is opened only by the first look at
// the monitors, never by building the seam.
TEST(DdcutilMonitors, TheLibraryIsOpenedOnlyByTheFirstLook) {
    auto api = display_switch::make_ddcutil_monitor_api();
    EXPECT_FALSE(ddcutil_mapped());
    auto listed = api->enumerate();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(ddcutil_mapped());
    // With no monitors attached the loop checks nothing. rfind from position 0 tests for a prefix.
    for (const auto& m : listed.value()) {
        EXPECT_FALSE(m.device_name.empty());
        EXPECT_EQ(m.id_source.rfind("edid:", 0), 0u);
    }
}

}  // namespace

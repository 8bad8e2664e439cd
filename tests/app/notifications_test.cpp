// Notification texts, the receiver-update notice command, the identity step, and libnotify against
// a notification service of the test's own on a private session bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/linux/libnotify_notifier.h"
#include "app/notifications.h"
#include "common/commands.h"
#include "common/paths.h"
#include "diagnostics/diagnostics.h"
#include "support/fake_notifier.h"
#include "support/temp_dir.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the bus daemon
// gets this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::FakeNotifier;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// the comparison fails instead of throwing.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EscapeXmlText, EntitiesForMarkupCharactersOnly) {
    EXPECT_EQ(app::escape_xml_text("a<b>&\"c\"'d'"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos;");
    // The input is treated as plain text, so an ampersand that already begins an entity is escaped
    // again: "&amp;" turns into "&amp;amp;". Characters outside ASCII pass through unchanged.
    EXPECT_EQ(app::escape_xml_text("电量 7 / 7 档。&amp;"), "电量 7 / 7 档。&amp;amp;");
    EXPECT_EQ(app::escape_xml_text(""), "");
}

TEST(BatteryToasts, TestWinsThenFullThenLowWithLevel) {
    FakeNotifier n;
    // The result is an optional error text, so false means the notice was shown. The final
    // argument marks a test and outweighs the kind: Full at level 7 still gives the test wording.
    EXPECT_FALSE(app::show_test_notification(n, app::NoticeKind::Full, 7, true));
    EXPECT_FALSE(app::show_test_notification(n, app::NoticeKind::Full, 7, false));
    EXPECT_FALSE(app::show_test_notification(n, app::NoticeKind::Low, 2, false));
    // A kind cast from 9 gets the low-battery wording with its level of 1, as the last check
    // shows.
    EXPECT_FALSE(app::show_test_notification(n, static_cast<app::NoticeKind>(9), 1, false));
    ASSERT_EQ(n.shown.size(), 4u);
    // One tag for all battery notices lets a newer one take the place of an older one still on
    // screen.
    for (const auto& s : n.shown) EXPECT_EQ(s.tag, "battery");
    EXPECT_EQ(n.shown[0].title, "Tovren 电量通知测试");
    EXPECT_EQ(n.shown[0].body, "Windows 通知通道测试，不代表当前手柄电量。");
    EXPECT_EQ(n.shown[1].title, "Tovren 手柄电量已充满");
    EXPECT_EQ(n.shown[1].body, "当前电量为 7 / 7 档。");
    EXPECT_EQ(n.shown[2].title, "Tovren 手柄电量即将用尽");
    EXPECT_EQ(n.shown[2].body, "当前电量为 2 / 7 档，请及时充电。");
    EXPECT_EQ(n.shown[3].body, "当前电量为 1 / 7 档，请及时充电。");
}

TEST(SpawnDesktopNotification, OutcomeOfTheServiceAndAnAbnormalEnd) {
    FakeNotifier n;
    n.error = "Show: no service";
    EXPECT_EQ(app::spawn_desktop_notification(n, "t", "a", "b"), "Show: no service");
    // error is still set, but the throw decides the outcome: the caller gets the fixed text for an
    // abnormal end, and no exception escapes.
    n.throw_on_show = true;
    EXPECT_EQ(app::spawn_desktop_notification(n, "t", "a", "b"), "桌面通知线程异常退出");
}

TEST(ReceiverUpdateBody, VersionSlotAndSummaryRules) {
    // The longest version accepted has 32 characters; the case with one more is refused.
    const std::string v32(32, 'v');
    // Whitespace and control characters in a summary shrink to single spaces and the ends are
    // trimmed; if nothing is left, the summary line is dropped. Over 80 characters, the first 79
    // are kept and an ellipsis added, so these 100 become 79 plus the ellipsis.
    const std::string s100(100, 's');
    // The version is trimmed, the wide space U+3000 included. An inner space, a control character
    // or a character outside ASCII then refuses the whole notice, as does an empty rest. The slot
    // is milder: trimmed, it must be exactly A or B, and "a" or "AB" is just left out of the text.
    struct Case {
        std::string version;
        std::optional<std::string> slot, summary;
        std::optional<std::string> body;  // nothing: refused
    } cases[] = {
        {"1.2.3", std::nullopt, std::nullopt, "已升级至 1.2.3 并通过启动确认，现在可以正常使用。"},
        {" \t1.2.3\u3000\n", "A", std::nullopt, "已升级至 1.2.3 并通过启动确认（A 槽），现在可以正常使用。"},
        {"1.2.3", " B ", std::nullopt, "已升级至 1.2.3 并通过启动确认（B 槽），现在可以正常使用。"},
        {"1.2.3", "a", std::nullopt, "已升级至 1.2.3 并通过启动确认，现在可以正常使用。"},
        {"1.2.3", "AB", std::nullopt, "已升级至 1.2.3 并通过启动确认，现在可以正常使用。"},
        {v32, std::nullopt, std::nullopt, "已升级至 " + v32 + " 并通过启动确认，现在可以正常使用。"},
        {v32 + "v", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt, std::nullopt},
        {"1.2 3", std::nullopt, std::nullopt, std::nullopt},
        {"1.2.3\x7f", std::nullopt, std::nullopt, std::nullopt},
        {"版本1", std::nullopt, std::nullopt, std::nullopt},
        {"1.0", std::nullopt, "  修复\t连接\n\x01问题  ", "已升级至 1.0 并通过启动确认，现在可以正常使用。\n更新内容：修复 连接 问题"},
        {"1.0", std::nullopt, " \t\n\x7f ", "已升级至 1.0 并通过启动确认，现在可以正常使用。"},
        {"1.0", std::nullopt, s100, "已升级至 1.0 并通过启动确认，现在可以正常使用。\n更新内容：" + s100.substr(0, 79) + "…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::receiver_update_body(c.version, c.slot, c.summary), c.body) << "version '" << c.version << "'";
    }
    // Counted in characters, not bytes: 80 stay whole, 81 keep 79 and the ellipsis.
    auto chars = [](int n) {
        std::string s;
        // This character takes three bytes in UTF-8, so 80 of them are 240 bytes and a limit
        // counted in bytes would cut them.
        for (int i = 0; i < n; ++i) s += "电";
        return s;
    };
    const std::string prefix = "已升级至 1.0 并通过启动确认，现在可以正常使用。\n更新内容：";
    EXPECT_EQ(app::receiver_update_body("1.0", std::nullopt, chars(80)), prefix + chars(80));
    EXPECT_EQ(app::receiver_update_body("1.0", std::nullopt, chars(81)), prefix + chars(79) + "…");
}

// Runs the registered command against a fake notifier and a real log in a temporary folder. The
// fixture shares the notifier with the command, so a test can set its error after registration.
class UpdateCommandTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
    common::CommandTable table;
    std::shared_ptr<diagnostics::Diagnostics> log;

    void SetUp() override {
        app::register_notification_commands(table, notifier);
        log = diagnostics::Diagnostics::start(tmp / "logs");
        // The command is given no logger, so the log has to be installed before a call for the
        // entries to arrive in it.
        diagnostics::install(log);
    }
    // TearDown runs before the members are destroyed, so the log is stopped while its folder is
    // still in scope.
    void TearDown() override { log->stop(); }

    // Calls the body directly, so a CommandFailure thrown inside it has to be turned into a failed
    // reply here.
    common::Reply call(const common::Json& args) {
        const auto* cmd = table.find("notify_receiver_update_complete");
        EXPECT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->kind, common::CommandKind::Task);
        try {
            return cmd->body(args, {});
        } catch (const common::CommandFailure& f) {
            return common::Reply::fail(f.what());
        }
    }
    // Filters by event name and keeps the order of recent(). The tests count on oldest first,
    // taking index 1 as the second call's entry.
    std::vector<diagnostics::Entry> events(const std::string& name) {
        std::vector<diagnostics::Entry> out;
        for (auto& e : log->recent())
            if (e.event == name) out.push_back(e);
        return out;
    }
};

TEST_F(UpdateCommandTest, ShowsTheNoticeAndLogsTheValuesAsReceived) {
    auto reply = call({{"version", " 2.0.1 "}, {"slot", "B"}, {"summary", "快速 连接"}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.value.is_null());
    ASSERT_EQ(notifier->shown.size(), 1u);
    EXPECT_EQ(notifier->shown[0].tag, "receiver-update");
    EXPECT_EQ(notifier->shown[0].title, "Tovren 接收器固件更新完成");
    EXPECT_EQ(notifier->shown[0].body, "已升级至 2.0.1 并通过启动确认（B 槽），现在可以正常使用。\n更新内容：快速 连接");
    auto logged = events("ota.receiver.notified");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, "info");
    // The notice shows the trimmed version, while the log keeps " 2.0.1 " with its spaces.
    // Comparing the whole object also shows that the summary is not logged.
    EXPECT_EQ(logged[0].data, (nlohmann::json{{"version", " 2.0.1 "}, {"slot", "B"}}));

    reply = call({{"version", "2.0.2"}, {"slot", nullptr}, {"summary", nullptr}});
    ASSERT_TRUE(reply.ok) << reply.error;
    logged = events("ota.receiver.notified");
    ASSERT_EQ(logged.size(), 2u);
    // A null slot is kept in the entry as null rather than left out.
    EXPECT_TRUE(logged[1].data["slot"].is_null());
}

TEST_F(UpdateCommandTest, RefusedVersionShowsNothing) {
    // An empty text, an inner space, and 33 digits, one more than the limit.
    for (const char* v : {"", "1 2", "123456789012345678901234567890123"}) {
        auto reply = call({{"version", v}, {"slot", nullptr}, {"summary", nullptr}});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "无效的固件版本号，未发送通知");
    }
    EXPECT_TRUE(notifier->attempts.empty());
    // A refused version is not a delivery failure, so it leaves no warning either.
    EXPECT_TRUE(events("ota.receiver.notify_failed").empty());
}

TEST_F(UpdateCommandTest, ServiceFailureIsTheReplyAndAWarning) {
    notifier->error = "Show: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: not provided";
    auto reply = call({{"version", "3.0"}, {"slot", "A"}, {"summary", nullptr}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, *notifier->error);
    auto logged = events("ota.receiver.notify_failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, "warn");
    EXPECT_EQ(logged[0].data["version"], "3.0");
    EXPECT_EQ(logged[0].data["error"], *notifier->error);
    // The warning carries the version and the error but no slot, although the call had one.
    EXPECT_FALSE(logged[0].data.contains("slot"));
}

TEST_F(UpdateCommandTest, MissingVersionIsTheDispatcherText) {
    auto reply = call(common::Json::object());
    EXPECT_FALSE(reply.ok);
    // Only the name of the missing key is required here, not the exact wording.
    EXPECT_NE(reply.error.find("version"), std::string::npos);
    EXPECT_TRUE(notifier->attempts.empty());
}

// ---- Identity: the service registration and the launcher entry ----

class IdentityTest : public ::testing::Test {
protected:
    test_support::TempDir tmp;
    FakeNotifier notifier;
    std::ostringstream err;
    fs::path apps() const { return tmp / "share" / "applications"; }
    // The file name is the application id plus ".desktop". Desktops use that match to connect a
    // notification's desktop-entry hint with its launcher.
    fs::path launcher() const { return apps() / "com.tovren.console.native.desktop"; }
};

TEST_F(IdentityTest, RegistersAndWritesTheLauncherWithTheExecutableQuoted) {
    // Besides a space, the path holds the characters that need care in an Exec line: double quote,
    // dollar, backtick, percent and backslash.
    const fs::path exe = "/opt/Tovren Console/tov\"ren$x`y%1\\bin";
    EXPECT_EQ(app::register_notification_identity(notifier, exe, apps(), err), std::nullopt);
    EXPECT_EQ(notifier.registered, std::vector<std::string>{"com.tovren.console.native|Tovren Console"});
    EXPECT_EQ(err.str(), "");
    // Two layers of escaping add up. Quoting an Exec argument puts a backslash before a double
    // quote, dollar, backtick or backslash, and the string rule of desktop files then doubles each
    // backslash. So the dollar gets two backslashes in front and the single backslash turns into
    // four. The percent sign is doubled because a lone one starts a field code.
    EXPECT_EQ(read_text(launcher()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tovren Console\n"
              "Exec=\"/opt/Tovren Console/tov\\\\\"ren\\\\$x\\\\`y%%1\\\\\\\\bin\"\n"
              "Icon=com.tovren.console.native\n"
              "Terminal=false\n"
              "Categories=Settings;HardwareSettings;\n"
              "StartupWMClass=tovren-console\n"
              "X-GNOME-UsesNotifications=true\n");
    // Every start rewrites it for the executable now running.
    EXPECT_EQ(app::register_notification_identity(notifier, "/usr/bin/tovren-console", apps(), err), std::nullopt);
    EXPECT_NE(read_text(launcher()).find("Exec=\"/usr/bin/tovren-console\"\n"), std::string::npos);
}

TEST_F(IdentityTest, LauncherFailuresAreOneLineAndRegistrationStillSucceeds) {
    // With a folder at that path the file cannot be written. The result is still nullopt: a
    // launcher failure goes to err and does not fail the registration.
    fs::create_directories(launcher());  // a folder where the file goes
    EXPECT_EQ(app::register_notification_identity(notifier, "/usr/bin/x", apps(), err), std::nullopt);
    const std::string line = err.str();
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // check.
    EXPECT_EQ(line.rfind("通知快捷方式注册失败：", 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_TRUE(fs::is_directory(launcher()));

    err.str("");
    // The folder has to go first, or the check below could not tell whether a launcher was
    // written.
    fs::remove(launcher());
    // Written as it is, the newline in this path would begin a second Exec line, so the path is
    // refused and no file appears.
    EXPECT_EQ(app::register_notification_identity(notifier, "/usr/bin/x\nExec=/bin/evil", apps(), err), std::nullopt);
    EXPECT_EQ(err.str().rfind("通知快捷方式注册失败：", 0), 0u);
    EXPECT_FALSE(fs::exists(launcher()));
}

TEST_F(IdentityTest, FailuresOfTheRegistrationAndTheFolder) {
    notifier.register_error = "no service";
    EXPECT_EQ(app::register_notification_identity(notifier, "/usr/bin/x", apps(), err), "no service");
    // A failed registration is returned before the applications folder is created.
    EXPECT_FALSE(fs::exists(apps()));

    notifier.register_error.reset();
    fs::create_directories(tmp / "share");
    // Only the parent folder was made, so a plain file can take the folder's place and creating
    // the folder fails. That is returned as an error and leaves err empty, unlike a failure to
    // write the launcher itself.
    std::ofstream(apps()) << "a file in place of the folder";
    EXPECT_TRUE(app::register_notification_identity(notifier, "/usr/bin/x", apps(), err).has_value());
    EXPECT_EQ(err.str(), "");
}

TEST_F(IdentityTest, RunningProgramGoesUnderTheDataHome) {
    // Must come before the call, because this overload is given no folder and takes the data home
    // from the environment.
    tmp.use_for_xdg();
    EXPECT_EQ(app::register_notification_identity(notifier, err), std::nullopt);
    auto text = read_text(tmp / "data" / "applications" / "com.tovren.console.native.desktop");
    std::error_code ec;
    // On Linux this link points to the running program, here the test binary. Its path is compared
    // unescaped, so it must hold no character that an Exec line escapes.
    auto self = fs::read_symlink("/proc/self/exe", ec);
    EXPECT_NE(text.find("Exec=\"" + self.string() + "\"\n"), std::string::npos) << text;
}

// ---- libnotify against a recording notification service on a private bus ----

std::optional<std::string> find_program(const std::string& name) {
    // posix_spawn does not search PATH, so the full path is worked out here. The first folder with
    // an executable of that name wins, and an unset PATH falls back to two standard folders.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        auto p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

// A private dbus-daemon without service activation, stopped by its process id.
class PrivateBus {
public:
    // Reports failure through why_not instead of throwing. After construction either address is
    // set and why_not is empty, or the other way round, so callers need to test only one of them.
    explicit PrivateBus(const fs::path& dir) {
        auto daemon = find_program("dbus-daemon");
        if (!daemon) {
            why_not = "dbus-daemon is not installed";
            return;
        }
        const auto config = dir / "bus.conf";
        // No service folder is configured, so the daemon cannot start a notification service on
        // demand and calls to an unowned name fail, as the libnotify test needs. The temporary
        // stream closes at the end of this statement, so the file is complete before the daemon
        // reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << dir.string()
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        // Close-on-exec keeps the original pipe ends out of the daemon; it gets the write end only
        // through the duplicate set up below.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            why_not = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 3 is the one named in --print-address, and the two must agree. The duplicate
        // does not inherit close-on-exec, so it stays open in the daemon.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // its resource-limit notes
        std::string config_arg = "--config-file=" + config.string();
        // The array points into daemon and config_arg, which outlive the spawn, and has to end
        // with a null pointer. --nofork keeps the daemon as a direct child, so pid_ is the process
        // that the destructor stops and reaps.
        std::vector<char*> argv{const_cast<char*>(daemon->c_str()), const_cast<char*>(config_arg.c_str()),
                                const_cast<char*>("--nofork"), const_cast<char*>("--print-address=3"), nullptr};
        int rc = posix_spawn(&pid_, daemon->c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            // A failed spawn leaves the process id unspecified, so it is reset to keep the
            // destructor from signalling it.
            pid_ = -1;
            ::close(fds[0]);
            why_not = "dbus-daemon did not start";
            return;
        }
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        // The address may arrive in pieces, so reading goes on until a newline. It gives up after
        // ten seconds without data, on a read error, or at end of file, which shows when the
        // daemon dies because the parent has closed its own write end.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            char buf[256];
            auto n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        // Only a complete line counts; a piece without its newline leaves address empty and sets
        // why_not below.
        if (auto nl = line.find('\n'); nl != std::string::npos) address = line.substr(0, nl);
        if (address.empty()) why_not = "dbus-daemon printed no address";
    }
    ~PrivateBus() {
        // The guard matters because kill with -1 would signal every process it may reach. Waiting
        // afterwards reaps the child and makes sure the daemon has ended.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string address;
    std::string why_not;

private:
    pid_t pid_ = -1;
};

// Must agree with on_call, which unpacks and answers by these signatures. GDBus itself rejects a
// call whose arguments do not match, so the handler can unpack without checking types.
constexpr char kServiceXml[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "</interface></node>";

// The notification service, owning its name on its own connection and main loop.
class RecordingService {
public:
    // One received Notify request. replaces_id is what the caller asked to replace, 0 for a new
    // notification; id is what the service answered.
    struct Call {
        std::string app_name, summary, body, desktop_entry;
        std::uint32_t replaces_id = 0, id = 0;
    };

    explicit RecordingService(const std::string& address) : address_(address) {
        // Started in the body rather than the initialiser list, because thread_ is declared before
        // the mutex, the condition variable and the flags that run() uses. The wait then holds the
        // caller back until setup has ended, whether it worked or not.
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [this] { return ready_; });
    }
    ~RecordingService() {
        // loop_ stays null when the connection failed; run() then enters no loop and ends by
        // itself, so the join still returns.
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    // Needs no lock: the value is written before ready_ is set under the mutex, and the
    // constructor has waited for that.
    bool owned() const { return owned_; }
    // Returns a copy made under the lock, since the service thread may append while the test
    // reads.
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Atomic because the test changes it while the service thread reads it for each
    // GetCapabilities answer.
    std::atomic<bool> markup{true};

private:
    void run() {
        GMainContext* ctx = g_main_context_new();
        // GDBus delivers method calls to the context that is the thread's default when the object
        // is registered. Without this push they would go to the global default context, which
        // nothing here runs.
        g_main_context_push_thread_default(ctx);
        // A connection of its own, apart from the shared session connection the test opens. The
        // message-bus flag makes GDBus send the greeting a bus expects before other calls.
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kServiceXml, nullptr);
        if (conn && node) {
            static const GDBusInterfaceVTable vtable{&RecordingService::on_call, nullptr, nullptr, {}};
            // The object is registered before the name is requested, so a caller that finds the
            // name owned finds the object too.
            g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(
                conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                std::uint32_t code = 0;
                g_variant_get(r, "(u)", &code);
                // Only a reply code of 1 counts as owning the name. A failed call leaves owned_
                // false, and the test's assertion then stops it.
                owned_ = code == 1;
                g_variant_unref(r);
            }
            loop_ = g_main_loop_new(ctx, FALSE);
        }
        {
            // Changing the flag under the mutex keeps the constructor from missing the wake-up
            // between its check and its sleep.
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        ready_cv_.notify_all();
        // Requests are handled only while this runs, and it blocks until the destructor quits the
        // loop.
        if (loop_) g_main_loop_run(loop_);
        if (loop_) g_main_loop_unref(loop_);
        if (node) g_dbus_node_info_unref(node);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    // Runs on the service thread, called from its main loop. Each branch answers the invocation,
    // which also releases it; a caller left without an answer would wait for its timeout.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<RecordingService*>(data);
        const std::string m = method;
        if (m == "GetCapabilities") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&b, "s", "body");
            // The notifier goes by this capability: with it the body is escaped, without it the
            // body is sent as given.
            if (self->markup) g_variant_builder_add(&b, "s", "body-markup");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
        } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "rec", "test", "1", "1.2"));
        } else if (m == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariant *actions, *hints;
            gint32 timeout;
            // The "&s" forms borrow strings from params, so they are not freed and are copied into
            // the Call below. The "@" forms hand over references, which are released after use.
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            Call c{app, summary, body, {}, replaces, 0};
            const gchar* entry = nullptr;
            // entry points into hints, so it is copied before hints is released. Without the hint,
            // desktop_entry stays empty.
            if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) c.desktop_entry = entry;
            g_variant_unref(actions);
            g_variant_unref(hints);
            {
                std::lock_guard lock(self->mutex_);
                // A replacement keeps the id it replaces. New ids start at 1, since 0 stands for
                // nothing to replace: the test's first two notices get 1 and 2, and the third,
                // replacing the first, gets 1 again.
                c.id = replaces ? replaces : ++self->next_id_;
                self->calls_.push_back(c);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", c.id));
        } else {
            // Of the declared methods only CloseNotification is left; it has no result, so a null
            // value is the complete reply.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::string address_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    bool owned_ = false;
    GMainLoop* loop_ = nullptr;
    std::vector<Call> calls_;
    std::uint32_t next_id_ = 0;
};

TEST(LibnotifyNotifier, FailsCleanlyWithoutServiceThenShowsReplacesAndEscapesForMarkup) {
    // Declared before the bus, so the daemon is stopped before the folder with its socket and
    // configuration goes out of scope.
    test_support::TempDir tmp;
    PrivateBus bus(tmp.path());
    if (!bus.why_not.empty()) GTEST_SKIP() << "no private session bus: " << bus.why_not;
    // The process's session bus is this one from here on; a closed bus must not end the test run.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    // GLib shares one session connection within the process and takes the address when opening it,
    // so the variable has to be set first.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) GTEST_SKIP() << "the private session bus is not reachable";
    // By default GLib raises SIGTERM in the process when this shared connection closes, which
    // happens once the bus object stops its daemon.
    g_dbus_connection_set_exit_on_close(session, FALSE);

    auto notifier = app::make_libnotify_notifier();
    ASSERT_EQ(notifier->register_app("com.tovren.console.native", "Tovren Console"), std::nullopt);
    // Nobody owns the service name yet.
    auto failed = app::spawn_desktop_notification(*notifier, "battery", "t", "b");
    ASSERT_TRUE(failed.has_value());
    // The error begins with the step that failed, here showing the notice rather than registering.
    EXPECT_EQ(failed->rfind("Show: ", 0), 0u) << *failed;

    // Started only after the failure and used with the same notifier, which shows that a failed
    // attempt does not spoil later ones.
    RecordingService service(bus.address);
    ASSERT_TRUE(service.owned());
    EXPECT_EQ(app::spawn_desktop_notification(*notifier, "battery", "A<b>&\"", "x<y & 'z'"), std::nullopt);
    EXPECT_EQ(app::spawn_desktop_notification(*notifier, "receiver-update", "u", "v"), std::nullopt);
    // Switched while the service runs. The third notice has to follow, so the notifier must not
    // rely on what the first answer said.
    service.markup = false;
    EXPECT_EQ(app::spawn_desktop_notification(*notifier, "battery", "again", "<i>"), std::nullopt);

    auto calls = service.calls();
    // Three, not four: the failed attempt came before this service existed. The assertion also
    // guards the indexing below.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].app_name, "Tovren Console");
    EXPECT_EQ(calls[0].desktop_entry, "com.tovren.console.native");
    EXPECT_EQ(calls[0].summary, "A<b>&\"");  // the summary is plain text
    EXPECT_EQ(calls[0].body, "x&lt;y &amp; &apos;z&apos;");
    EXPECT_EQ(calls[0].replaces_id, 0u);
    EXPECT_EQ(calls[1].replaces_id, 0u);  // another tag: a notification of its own
    EXPECT_NE(calls[1].id, calls[0].id);
    EXPECT_EQ(calls[2].replaces_id, calls[0].id);  // the same tag replaces the earlier one
    EXPECT_EQ(calls[2].summary, "again");
    EXPECT_EQ(calls[2].body, "<i>");  // a server without markup shows the body as it is
    g_object_unref(session);
}

}  // namespace

// Receiver access on Linux: the permission status and repair commands over a scripted system,
// the rule-in-effect check over udev-like folders, and the helper's rule install and runner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform_commands.h"
#include "hid/identity.h"
#include "permission_helper/rule_install.h"
#include "support/fake_permission_system.h"
#include "support/file_util.h"
#include "support/temp_dir.h"
#include "tovren_receiver_rule.h"

namespace {

namespace fs = std::filesystem;
using test_support::FakePermissionSystem;
using test_support::slurp;
using test_support::spit;

const std::string kMessage = "无法访问接收器：当前用户没有接收器设备的读写权限。";

struct Commands {
    std::shared_ptr<FakePermissionSystem> system = std::make_shared<FakePermissionSystem>();
    common::CommandTable table;
    Commands() { app::register_platform_commands(table, system); }
    common::Reply call(const char* name, const common::Json& args = common::Json::object()) {
        const auto* c = table.find(name);
        EXPECT_TRUE(c && c->kind == common::CommandKind::Task) << name;
        return c ? c->body(args, {"main"}) : common::Reply::fail("missing");
    }
};

// ---- linux_hid_permission_status ----

TEST(HidPermissionStatus, AnswersTheBlockedRecordOnlyWhenAReceiverNodeIsRefusedAndNoneOpens) {
    auto receiver = [](std::string path, std::string driver = "hid-generic") {
        return FakePermissionSystem::receiver_node(std::move(path), std::move(driver));
    };
    const auto other_usage = FakePermissionSystem::node("/dev/hidraw7", 0x057E, 1, "nintendo");  // not the receiver's
    const auto alternate = FakePermissionSystem::node("/dev/hidraw8", 0x057E, 2, "nintendo");
    struct Case {
        const char* name;
        std::vector<app::HidrawNode> nodes;
        std::map<std::string, int> errors;
        bool rule, repair;
        std::string expected;  // the reply's text
    };
    const std::string blocked = R"({"blocked":true,"message":")" + kMessage + R"(",)";
    const std::vector<Case> cases = {
        {"no nodes", {}, {}, false, true, "null"},
        {"refused, no rule", {receiver("/dev/hidraw3")}, {{"/dev/hidraw3", EACCES}}, false, true,
         blocked + R"("reason":"udev_rule_missing","driver":"hid-generic","rulesInstalled":false,"canRepair":true})"},
        {"refused with the rule in place, no helper", {receiver("/dev/hidraw3", "")}, {{"/dev/hidraw3", EPERM}}, true,
         false, blocked + R"("reason":"access_denied","driver":null,"rulesInstalled":true,"canRepair":false})"},
        {"another receiver node opens", {receiver("/dev/hidraw3"), receiver("/dev/hidraw4")}, {{"/dev/hidraw3", EACCES}},
         false, true, "null"},
        {"only a node outside the filter is refused", {other_usage}, {{"/dev/hidraw7", EACCES}}, false, true, "null"},
        {"the node vanished", {receiver("/dev/hidraw3")}, {{"/dev/hidraw3", ENOENT}}, false, true, "null"},
        {"the refused receiver node names the driver", {other_usage, alternate},
         {{"/dev/hidraw7", EACCES}, {"/dev/hidraw8", EACCES}}, false, true,
         blocked + R"("reason":"udev_rule_missing","driver":"nintendo","rulesInstalled":false,"canRepair":true})"},
        {"refused and vanished", {receiver("/dev/hidraw3"), receiver("/dev/hidraw4", "sony")},
         {{"/dev/hidraw3", ENODEV}, {"/dev/hidraw4", EACCES}}, false, true,
         blocked + R"("reason":"udev_rule_missing","driver":"sony","rulesInstalled":false,"canRepair":true})"},
    };
    for (const auto& c : cases) {
        Commands commands;
        commands.system->set(c.nodes, c.errors);
        commands.system->set_rule_installed(c.rule);
        commands.system->set_repair_available(c.repair);
        for (const auto& args : {common::Json::object(), common::Json{{"unexpected", 1}}}) {
            auto reply = commands.call("linux_hid_permission_status", args);
            EXPECT_TRUE(reply.ok) << c.name;
            EXPECT_EQ(reply.value_text(), c.expected) << c.name;
        }
        EXPECT_EQ(commands.system->helper_runs(), 0) << c.name;
    }
}

// ---- linux_repair_permissions ----

TEST(HidPermissionRepair, SucceedsOrFailsWithTheHelpersOrPkexecsWords) {
    using receiver_access::RunResult;
    struct Case {
        const char* name;
        RunResult run;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {"done", {true, 0, "ignored chatter\n"}, ""},
        {"dismissed", {true, 126, ""}, "系统未授予修复设备权限所需的授权"},
        {"refused", {true, 127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n"},
         "系统未授予修复设备权限所需的授权：Error executing command as another user: Not authorized This incident has been reported."},
        {"the helper failed", {true, 1, "写入设备规则失败：/etc/udev/rules.d/70-tovren-receiver.rules: Read-only file system\n"},
         "写入设备规则失败：/etc/udev/rules.d/70-tovren-receiver.rules: Read-only file system"},
        {"silent failure", {true, 3, ""}, "权限修复程序退出码 3"},
        {"pkexec would not start", {false, -1, "/usr/bin/pkexec: No such file or directory"},
         "未安装权限修复程序或 pkexec：/usr/bin/pkexec: No such file or directory"},
    };
    for (const auto& c : cases) {
        Commands commands;
        commands.system->set_helper_result(c.run);
        auto reply = commands.call("linux_repair_permissions");
        EXPECT_EQ(reply.ok, c.error.empty()) << c.name;
        EXPECT_EQ(reply.error, c.error) << c.name;
        if (reply.ok) {
            EXPECT_TRUE(reply.value.is_null()) << c.name;
        }
        EXPECT_EQ(commands.system->helper_runs(), 1) << c.name;
    }
}

TEST(HidPermissionRepair, WithoutTheHelperNothingRuns) {
    Commands commands;
    commands.system->set_repair_available(false);
    auto reply = commands.call("linux_repair_permissions");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "未安装权限修复程序或 pkexec");
    EXPECT_EQ(commands.system->helper_runs(), 0);
}

// ---- The rule and where udev takes it from ----

TEST(ReceiverRule, TagsTheHidrawNodesOfEveryVendorDiscoveryAdmitsBeforeTheSeatRules) {
    const std::string rule = receiver_access::kRuleText;
    for (std::uint16_t vendor : {hid::kVendorPrimary, hid::kVendorAlternate, hid::kVendorMaintenance}) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "%04x", vendor);
        const std::string line = std::string(R"(SUBSYSTEM=="hidraw", KERNEL=="hidraw*", ATTRS{idVendor}==")") + hex +
                                 R"(", TAG+="uaccess")" + "\n";
        EXPECT_NE(rule.find(line), std::string::npos) << hex;
    }
    const std::string name = receiver_access::kRuleFileName;
    EXPECT_LT(std::stoi(name.substr(0, 2)), 73) << "uaccess is applied by 73-seat-late.rules";
    EXPECT_EQ(name.substr(name.size() - 6), ".rules");
}

TEST(ReceiverRule, TheFirstFolderHoldingTheNameDecides) {
    test_support::TempDir tmp;
    const fs::path etc = tmp / "etc", run = tmp / "run", usr = tmp / "usr";
    for (const auto& d : {etc, run, usr}) fs::create_directories(d);
    const std::vector<fs::path> dirs{etc, run, usr};
    const std::string name = "70-x.rules", text = "RULE\n";
    EXPECT_FALSE(app::rule_in_effect(dirs, name, text));
    spit(usr / name, text);
    EXPECT_TRUE(app::rule_in_effect(dirs, name, text));
    spit(run / name, "RULE\n\n");  // an older or edited copy hides the shipped one
    EXPECT_FALSE(app::rule_in_effect(dirs, name, text));
    fs::remove(run / name);
    fs::create_symlink("/dev/null", etc / name);  // masked
    EXPECT_FALSE(app::rule_in_effect(dirs, name, text));
    fs::remove(etc / name);
    fs::create_symlink(tmp / "nowhere", etc / name);  // dangling
    EXPECT_FALSE(app::rule_in_effect(dirs, name, text));
    fs::remove(etc / name);
    spit(etc / name, text);
    spit(usr / name, "other");
    EXPECT_TRUE(app::rule_in_effect(dirs, name, text));
    EXPECT_FALSE(app::rule_in_effect({tmp / "missing"}, name, text));
}

// ---- The helper's rule install ----

struct Recorder {
    std::vector<std::vector<std::string>> calls;
    std::map<std::string, receiver_access::RunResult> answers;  // by subcommand
    receiver_access::Runner runner() {
        return [this](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            auto it = answers.find(argv.size() > 1 ? argv[1] : "");
            return it == answers.end() ? receiver_access::RunResult{true, 0, ""} : it->second;
        };
    }
};

TEST(RuleInstall, WritesTheRuleReadableByAllThenReloadsTriggersAndSettles) {
    test_support::TempDir tmp;
    const fs::path dir = tmp / "rules.d";
    const mode_t old = ::umask(077);
    Recorder rec;
    rec.answers["settle"] = {true, 1, "timed out\n"};  // a slow queue is no failure
    auto error = receiver_access::install_receiver_rule(dir, "/sbin/udevadm", rec.runner());
    ::umask(old);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(slurp(dir / "70-tovren-receiver.rules"), receiver_access::kRuleText);
    EXPECT_EQ(fs::status(dir / "70-tovren-receiver.rules").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(test_support::names_in(dir), std::set<std::string>{"70-tovren-receiver.rules"});
    const std::vector<std::vector<std::string>> expected = {
        {"/sbin/udevadm", "control", "--reload-rules"},
        {"/sbin/udevadm", "trigger", "--action=change", "--subsystem-match=hidraw"},
        {"/sbin/udevadm", "settle", "--timeout=5"},
    };
    EXPECT_EQ(rec.calls, expected);

    // A second run replaces an edited copy.
    spit(dir / "70-tovren-receiver.rules", "edited");
    EXPECT_EQ(receiver_access::install_receiver_rule(dir, "/sbin/udevadm", rec.runner()), std::nullopt);
    EXPECT_EQ(slurp(dir / "70-tovren-receiver.rules"), receiver_access::kRuleText);
}

TEST(RuleInstall, FailuresStopAtTheirStepInTheHelpersWords) {
    test_support::TempDir tmp;
    {
        Recorder rec;
        rec.answers["control"] = {true, 1, "Failed to send reload request: No such file or directory\n"};
        EXPECT_EQ(receiver_access::install_receiver_rule(tmp / "a", "/bin/udevadm", rec.runner()),
                  "重新加载 udev 规则失败：Failed to send reload request: No such file or directory");
        EXPECT_EQ(rec.calls.size(), 1u);
    }
    {
        Recorder rec;
        rec.answers["trigger"] = {true, 2, ""};
        EXPECT_EQ(receiver_access::install_receiver_rule(tmp / "b", "/bin/udevadm", rec.runner()),
                  "触发 hidraw 设备失败：退出码 2");
        EXPECT_EQ(rec.calls.size(), 2u);
    }
    {
        Recorder rec;
        rec.answers["control"] = {false, -1, "/bin/udevadm: No such file or directory"};
        EXPECT_EQ(receiver_access::install_receiver_rule(tmp / "c", "/bin/udevadm", rec.runner()),
                  "重新加载 udev 规则失败：/bin/udevadm: No such file or directory");
    }
    {
        Recorder rec;
        EXPECT_EQ(receiver_access::install_receiver_rule(tmp / "d", "", rec.runner()),
                  "设备规则已写入，但找不到 udevadm；请重新插入接收器");
        EXPECT_EQ(slurp(tmp / "d" / "70-tovren-receiver.rules"), receiver_access::kRuleText);
        EXPECT_TRUE(rec.calls.empty());
    }
    {
        Recorder rec;
        spit(tmp / "file", "a file in place of the folder");
        auto error = receiver_access::install_receiver_rule(tmp / "file", "/bin/udevadm", rec.runner());
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->rfind("写入设备规则失败：" + (tmp / "file").string(), 0), 0u) << *error;
        EXPECT_TRUE(rec.calls.empty());
    }
}

// ---- The program runner (pkexec for the console, udevadm for the helper) ----

TEST(RunProgram, ReportsExitStatusAndBothOutputStreams) {
    struct Case {
        std::vector<std::string> argv;
        bool started;
        int exit_code;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"/bin/sh", "-c", "printf out; printf ' err' >&2; exit 3"}, true, 3, "out err"},
        {{"/bin/sh", "-c", "cat; printf done"}, true, 0, "done"},  // standard input is empty
        {{"/bin/sh", "-c", "kill -TERM $$"}, true, 128 + 15, ""},
        {{"sh", "-c", "true"}, false, -1, "程序路径无效"},
        {{}, false, -1, "程序路径无效"},
        {{"/nonexistent/helper"}, false, -1, "/nonexistent/helper: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = receiver_access::run_program(c.argv);
        const std::string name = c.argv.empty() ? "(empty)" : c.argv.back();
        EXPECT_EQ(r.started, c.started) << name;
        EXPECT_EQ(r.exit_code, c.exit_code) << name;
        EXPECT_EQ(r.output, c.output) << name;
    }
}

TEST(RunProgram, PassesNoOtherDescriptorOn) {
    const int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(fd, 3);
    auto r = receiver_access::run_program({"/bin/sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
    ::close(fd);
    EXPECT_EQ(r.exit_code, 0);
    // 0-2, and the descriptor ls opens to read the folder.
    EXPECT_EQ(r.output, "0 1 2 3 ");
}

TEST(RunProgram, KeepsTheStartOfALongOutputAndStillWaitsForTheEnd) {
    auto r = receiver_access::run_program({"/bin/sh", "-c", "head -c 200000 /dev/zero | tr '\\0' a; printf tail >&2; exit 4"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.output, std::string(receiver_access::kMaxOutput, 'a'));
}

}  // namespace

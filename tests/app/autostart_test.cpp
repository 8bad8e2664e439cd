// Start at log-on: the operations over a store, the XDG autostart file in a private config folder,
// the commands and event, and the Exec quoting read back by the desktop-entry parser.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/autostart.h"
#include "app/linux/xdg_autostart.h"
#include "app/tray.h"
#include "common/clock.h"
#include "support/temp_dir.h"

namespace app {
namespace {

struct Events final : common::EventSink {
    std::vector<std::pair<std::string, common::Json>> got;
    void emit(std::string_view event, const common::Json& payload) override { got.emplace_back(event, payload); }
};

struct FakeTray final : Tray {
    std::vector<bool> marks;
    void set_startup_checked(bool checked) override { marks.push_back(checked); }
};

struct FakeStore final : AutostartStore {
    std::optional<std::string> change_error;
    AutostartResult state = false;
    std::optional<std::string> status_error;
    std::optional<std::string> enable(const AutostartEntry&) override {
        if (!change_error) state = true;
        return change_error;
    }
    std::optional<std::string> disable(const AutostartEntry&) override {
        if (!change_error) state = false;
        return change_error;
    }
    AutostartResult status(const AutostartEntry&) override {
        if (status_error) return common::Unexpected(*status_error);
        return state;
    }
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Autostart, EntryForTheRunningProgram) {
    auto entry = autostart_entry("/opt/tovren/tovren-console");
    EXPECT_EQ(entry.name, "Tovren-Console");
    EXPECT_EQ(entry.program, "/opt/tovren/tovren-console");
    EXPECT_EQ(entry.args, std::vector<std::string>{"--background"});
}

TEST(Autostart, SetReportsTheStateReadBack) {
    struct Case {
        const char* name;
        bool start;
        bool enable;
        std::optional<std::string> change_error;
        std::optional<std::string> status_error;
        AutostartResult result;
        std::vector<bool> follow;  // the tray's marks and the event payloads
    };
    const std::vector<Case> cases = {
        {"switch on", false, true, {}, {}, true, {true}},
        {"switch off", true, false, {}, {}, false, {false}},
        {"failed switch shows the real state, returns its error", false, true, "denied", {}, common::Unexpected(std::string("denied")),
         {false}},
        {"failed read-back is returned at once", false, true, {}, "unreadable", common::Unexpected(std::string("unreadable")), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = std::make_shared<FakeStore>();
        store->state = c.start;
        store->change_error = c.change_error;
        store->status_error = c.status_error;
        Events events;
        FakeTray tray;
        Autostart autostart(store, autostart_entry("/p"), &events);
        autostart.set_tray(&tray);
        EXPECT_EQ(autostart.set(c.enable), c.result);
        EXPECT_EQ(tray.marks, c.follow);
        ASSERT_EQ(events.got.size(), c.follow.size());
        for (std::size_t i = 0; i < c.follow.size(); ++i) {
            EXPECT_EQ(events.got[i].first, "native-autostart-changed");
            EXPECT_EQ(events.got[i].second, common::Json(c.follow[i]));
        }
    }
}

class XdgAutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.use_for_xdg();
        config_ = tmp_ / "config";
        store_ = std::make_shared<XdgAutostartStore>(xdg_config_home());
        autostart_ = std::make_shared<Autostart>(store_, autostart_entry("/opt/tovren console/tovren"), &events_);
        register_autostart_commands(table_, autostart_);
    }
    std::filesystem::path file() const { return config_ / "autostart" / "Tovren-Console.desktop"; }
    common::Reply run(const char* name, common::Json args) {
        const auto* cmd = table_.find(name);
        if (!cmd) return common::Reply::fail("not registered");
        EXPECT_EQ(cmd->kind, common::CommandKind::Sync);
        try {
            return cmd->body(args, {});
        } catch (const std::exception& e) {
            return common::Reply::fail(e.what());
        }
    }

    test_support::TempDir tmp_;
    std::filesystem::path config_;
    std::shared_ptr<XdgAutostartStore> store_;
    std::shared_ptr<Autostart> autostart_;
    Events events_;
    common::CommandTable table_;
};

TEST_F(XdgAutostartTest, SetAndStatusThroughTheCommands) {
    EXPECT_EQ(file(), store_->file_for(autostart_entry("/x")));
    struct Step {
        const char* name;
        std::function<void(const std::filesystem::path&)> before;  // what the user or desktop does
        const char* command;
        common::Json args;
        common::Json answer;
        bool file_exists;
    };
    auto append = [](const char* text) {
        return [text](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << text; };
    };
    const std::vector<Step> steps = {
        {"nothing at first", {}, "autostart_status", common::Json::object(), false, false},
        {"switch on", {}, "autostart_set", {{"enabled", true}}, true, true},
        {"on reads on", {}, "autostart_status", common::Json::object(), true, true},
        {"switched off by the desktop (Hidden)", append("Hidden=true\n"), "autostart_status", common::Json::object(),
         false, true},
        {"switching on again clears it", {}, "autostart_set", {{"enabled", true}}, true, true},
        {"switched off by the desktop (GNOME key)",
         [](const std::filesystem::path& p) {
             auto text = read_file(p);
             auto at = text.find("X-GNOME-Autostart-enabled=true");
             text.replace(at, 30, "X-GNOME-Autostart-enabled = false");
             std::ofstream(p, std::ios::trunc) << text;
         },
         "autostart_status", common::Json::object(), false, true},
        {"the key in another group does not count",
         [](const std::filesystem::path& p) {
             std::ofstream(p, std::ios::trunc) << "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n";
         },
         "autostart_status", common::Json::object(), true, true},
        {"switch off removes the file", {}, "autostart_set", {{"enabled", false}}, false, false},
        {"switching off twice is fine", {}, "autostart_set", {{"enabled", false}}, false, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.before) s.before(file());
        auto reply = run(s.command, s.args);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value, s.answer);
        EXPECT_EQ(std::filesystem::exists(file()), s.file_exists);
    }
    // Each set emitted the state read back.
    std::vector<common::Json> payloads;
    for (const auto& [name, payload] : events_.got) {
        EXPECT_EQ(name, "native-autostart-changed");
        payloads.push_back(payload);
    }
    EXPECT_EQ(payloads, (std::vector<common::Json>{true, true, false, false}));

    auto missing = run("autostart_set", common::Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "command autostart_set missing required key enabled");
}

TEST_F(XdgAutostartTest, TrayStartEntryTwiceReturnsToTheFirstState) {
    FakeTray tray;
    autostart_->set_tray(&tray);
    TrayActions actions;
    actions.autostart_status = [a = autostart_] { return a->enabled(); };
    actions.set_autostart = [a = autostart_](bool on) { return a->set(on); };
    handle_tray_menu_event(kTrayStartupId, actions);
    EXPECT_TRUE(std::filesystem::exists(file()));
    handle_tray_menu_event(kTrayStartupId, actions);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(tray.marks, (std::vector<bool>{true, false}));
    ASSERT_EQ(events_.got.size(), 2u);
    EXPECT_EQ(events_.got[0].second, common::Json(true));
    EXPECT_EQ(events_.got[1].second, common::Json(false));
}

TEST_F(XdgAutostartTest, FileContent) {
    ASSERT_EQ(autostart_->set(true), AutostartResult(true));
    EXPECT_EQ(read_file(file()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Tovren · 原生控制台\n"
              "Exec=\"/opt/tovren console/tovren\" --background\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST_F(XdgAutostartTest, StaleTemporaryFileOfAReusedProcessIdDoesNotBlockSwitchingOn) {
    std::filesystem::create_directories(file().parent_path());
    const auto stale = file().parent_path() / (file().filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    std::ofstream(stale) << "left by a crashed run";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(autostart_->set(true), AutostartResult(true));
        EXPECT_EQ(autostart_->set(false), AutostartResult(false));
    }
    EXPECT_EQ(autostart_->set(true), AutostartResult(true));
    EXPECT_TRUE(std::filesystem::is_regular_file(file()));
    EXPECT_EQ(read_file(stale), "left by a crashed run");
}

TEST_F(XdgAutostartTest, FailuresAreReportedWithTheRealState) {
    // A file where the autostart folder belongs: nothing can be written, and nothing is there.
    std::filesystem::create_directories(config_);
    std::ofstream(config_ / "autostart") << "not a folder";
    auto on = autostart_->set(true);
    ASSERT_FALSE(on.has_value());
    EXPECT_NE(on.error().find("autostart"), std::string::npos) << on.error();
    EXPECT_EQ(autostart_->enabled(), AutostartResult(false));
    ASSERT_EQ(events_.got.size(), 1u);
    EXPECT_EQ(events_.got[0].second, common::Json(false));
    EXPECT_EQ(autostart_->set(false), AutostartResult(false));

    // A folder where the file belongs: the status cannot be read, so no event follows.
    std::filesystem::remove(config_ / "autostart");
    std::filesystem::create_directories(file());
    events_.got.clear();
    EXPECT_FALSE(autostart_->enabled().has_value());
    EXPECT_FALSE(autostart_->set(true).has_value());
    EXPECT_FALSE(autostart_->set(false).has_value());
    EXPECT_TRUE(events_.got.empty());
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_ / "autostart"), {}), 1);

    // A program path that a desktop file cannot hold.
    std::filesystem::remove(file());
    Autostart odd(store_, autostart_entry("/opt/\xff/tovren"), nullptr);
    EXPECT_FALSE(odd.set(true).has_value());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// The Exec value as a desktop launcher reads it: key-file unescaping, the one field code "%%",
// then the quoting rules (which GLib's shell parser follows for the desktop-entry set).
std::vector<std::string> parse_exec(const std::string& file_content) {
    GKeyFile* kf = g_key_file_new();
    std::vector<std::string> out;
    if (g_key_file_load_from_data(kf, file_content.data(), file_content.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        std::string expanded;
        for (const char* p = exec; p && *p; ++p) {
            if (p[0] == '%' && p[1] == '%') ++p;
            expanded.push_back(*p);
        }
        g_free(exec);
        gchar** argv = nullptr;
        if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
            for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
            g_strfreev(argv);
        }
    }
    g_key_file_free(kf);
    return out;
}

TEST(DesktopExec, OddPathsAreQuotedSafely) {
    struct Case {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/opt/tovren/tovren-console", R"("/opt/tovren/tovren-console" --background)"},
        {"/home/a b/tovren", R"("/home/a b/tovren" --background)"},
        {"/home/a\"b/tovren", R"("/home/a\"b/tovren" --background)"},
        {"/home/$HOME/tovren", R"("/home/\$HOME/tovren" --background)"},
        {"/home/`id`/tovren", R"("/home/\`id\`/tovren" --background)"},
        {"/home/a\\b/tovren", R"("/home/a\\b/tovren" --background)"},
        {"/home/100%/%f", R"("/home/100%%/%%f" --background)"},
        {"/home/it's;here&|<>*?#()~/x", R"("/home/it's;here&|<>*?#()~/x" --background)"},
        {"/home/line\nbreak\ttab/x", "\"/home/line\nbreak\ttab/x\" --background"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto entry = autostart_entry(c.program);
        EXPECT_EQ(desktop_exec_command(entry), c.exec);
        EXPECT_EQ(parse_exec(autostart_desktop_file(entry)), (std::vector<std::string>{c.program, "--background"}));
    }
}

TEST(DesktopExec, LauncherStartsTheProgramAtAnOddPath) {
    // GLib's desktop launcher runs the file we write; the program records what it was given.
    test_support::TempDir tmp;
    const auto folder = tmp / "a b \"q\" $x `y` \\z it's";
    std::filesystem::create_directories(folder);
    const auto program = folder / "tovren";
    const auto record = tmp / "record";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << record.string() << ".tmp' && mv '"
                           << record.string() << ".tmp' '" << record.string() << "'\n";
    ::chmod(program.c_str(), 0755);
    const auto desktop = tmp / "Tovren-Console.desktop";
    std::ofstream(desktop) << autostart_desktop_file(autostart_entry(program.string()));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(desktop.c_str());
    ASSERT_NE(info, nullptr);
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    EXPECT_TRUE(common::poll_until(common::system_clock(), common::Deadline(common::system_clock(), common::Millis(20000)),
                                   common::Millis(10), [&] { return std::filesystem::exists(record); }));
    EXPECT_EQ(read_file(record), program.string() + "\n--background\n");
}

}  // namespace
}  // namespace app

// Process paths, game detection and the game commands, over a fake /proc and a fake table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "game_presets/detection.h"
#include "game_presets/linux/proc_process_list.h"
#include "game_presets/process_list.h"
#include "support/fake_file_dialog.h"
#include "support/temp_dir.h"

namespace game_presets {
namespace {

TEST(ProcessPath, NormalisationTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"  \"C:/Games/X/Binaries/Win64/X-Win64-Shipping.exe\" ", "c:\\games\\x\\binaries\\win64\\x-win64-shipping.exe"},
        {"\\\\?\\C:\\Tools\\a.exe", "c:\\tools\\a.exe"},
        {"\\\\?\\UNC\\server\\share\\a.exe", "\\\\server\\share\\a.exe"},
        {"\"\"D:\\Spiel\\ÄÖÜ.EXE\"", "d:\\spiel\\äöü.exe"},
        {"\t/home/u/Games/ΣΑΣ.exe\n", "\\home\\u\\games\\σας.exe"},
        {"C:\\a\"b.exe", "c:\\a\"b.exe"},  // inner quotes stay
        {"   ", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_process_path(in), want) << in;
}

TEST(ProcessPath, LauncherRule) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"c:\\games\\x\\binaries\\win64\\x-win64-shipping.exe", "c:\\games\\x.exe"},
        {"\\home\\u\\g\\game\\binaries\\win64\\game-win64-shipping.exe", "\\home\\u\\g\\game.exe"},
        {"c:\\games\\engine\\binaries\\win64\\engine-win64-shipping.exe", std::nullopt},
        {"c:\\games\\x\\binaries\\win64\\y-win64-shipping.exe", std::nullopt},
        {"c:\\games\\..\\binaries\\win64\\..-win64-shipping.exe", std::nullopt},
        {"c:\\games\\x\\binaries\\win64\\x.exe", std::nullopt},
        {"x\\binaries\\win64\\x-win64-shipping.exe", std::nullopt},  // no root before the component
        {"c:\\games\\x\\binaries\\win64\\sub\\x-win64-shipping.exe", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(launcher_path(in), want) << in;
}

TEST(ProcessPath, SortByNormalisedPathThenPid) {
    std::vector<ProcessEntry> e = {{9, 1, "C:\\B.exe"}, {7, 1, "c:/b.exe"}, {3, 1, "c:\\b.exe.bak"}, {5, 1, "c:\\a.exe"}};
    sort_entries(e);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].pid, 5u);
    EXPECT_EQ(e[1].pid, 7u);
    EXPECT_EQ(e[2].pid, 9u);
    EXPECT_EQ(e[3].pid, 3u);  // a longer path with the same start comes after
}

TEST(ProcessMatch, SamePathOrLauncher) {
    ProcessList list;
    list.entries = {{10, 1, "C:\\Games\\X\\Binaries\\Win64\\X-Win64-Shipping.exe"}, {11, 1, "C:\\Games\\X.exe"},
                    {12, 1, "C:\\Other\\X.exe"}};
    const auto by_launcher = detect("\"c:/games/x.exe\"", list);
    ASSERT_EQ(by_launcher.size(), 2u);
    EXPECT_EQ(by_launcher[0].process->pid, 10u);
    EXPECT_TRUE(by_launcher[0].via_launcher);
    EXPECT_EQ(by_launcher[1].process->pid, 11u);
    EXPECT_FALSE(by_launcher[1].via_launcher);

    const auto direct = detect("C:\\GAMES\\X\\BINARIES\\WIN64\\X-WIN64-SHIPPING.EXE", list);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_FALSE(direct[0].via_launcher);
    EXPECT_TRUE(detect("", list).empty());
    EXPECT_TRUE(detect("c:\\games", list).empty());
}

// A folder laid out like /proc.
class FakeProc {
public:
    FakeProc() { write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"); }
    void add(std::uint32_t pid, const std::string& exe, std::uint64_t ticks, std::uint32_t uid,
             const std::string& maps = "") {
        const std::string d = std::to_string(pid);
        std::filesystem::create_directories(dir_ / d);
        write(d + "/status", "Name:\tx\nUmask:\t0022\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n");
        write(d + "/stat", d + " (odd ) name) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
                               std::to_string(ticks) + " 1000 10\n");
        write(d + "/maps", maps);
        if (!exe.empty()) std::filesystem::create_symlink(exe, dir_ / d / "exe");
    }
    void dir(const std::string& name) { std::filesystem::create_directories(dir_ / name); }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    void write(const std::string& rel, const std::string& text) { std::ofstream(dir_ / rel) << text; }
    test_support::TempDir dir_;
};

TEST(ProcProcessList, OwnProcessesWithWineImagesAndStartTimes) {
    FakeProc proc;
    const std::uint32_t me = ::getuid();
    proc.add(100, "/usr/bin/bash", 250, me);
    proc.add(200, "/usr/lib/wine/wine64-preloader", 100, me,
             "00400000-00401000 r--p 00000000 08:01 123   /usr/lib/wine/wine64-preloader\n"
             "140000000-140001000 r--p 00000000 08:01 456                      /home/u/My Games/Game.EXE\n"
             "7f0000000000-7f0000001000 r--p 00000000 08:01 789  /usr/lib/wine/x86_64-windows/kernel32.dll\n");
    proc.add(201, "/usr/lib/wine/wine-preloader", 100, me, "");  // no image mapped yet: the loader stays
    proc.add(300, "/usr/bin/other-user", 100, me + 1);
    proc.add(400, "", 100, me);  // a kernel thread: no image
    proc.dir("self-not-a-pid");
    proc.dir("0123");

    ProcProcessList table(proc.root());
    auto list = table.list_processes();
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->enumerated, (std::vector<std::uint32_t>{100, 200, 201, 300, 400}));
    EXPECT_FALSE(list->foreground);
    ASSERT_EQ(list->entries.size(), 3u);
    EXPECT_EQ(list->entries[0].path, "/home/u/My Games/Game.EXE");
    EXPECT_EQ(list->entries[0].pid, 200u);
    EXPECT_EQ(list->entries[1].path, "/usr/bin/bash");
    EXPECT_EQ(list->entries[2].path, "/usr/lib/wine/wine-preloader");

    const std::uint64_t hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    const std::uint64_t unix_100ns = (11644473600ULL + 1700000000ULL) * 10000000ULL;
    EXPECT_EQ(list->entries[1].started, unix_100ns + 250ULL * 10000000ULL / hz);

    // The Wine game is found by its Windows-side rule written as the chooser returned it.
    EXPECT_EQ(detect("/home/u/my games/game.exe", list.value()).size(), 1u);
}

TEST(ProcProcessList, MissingProcIsAnError) {
    ProcProcessList table("/nonexistent-proc-root");
    EXPECT_FALSE(table.list_processes());
}

TEST(ProcProcessList, RealProcListsThisProcess) {
    ProcProcessList table;
    auto list = table.list_processes();
    ASSERT_TRUE(list) << list.error();
    const auto self = static_cast<std::uint32_t>(::getpid());
    bool found = false;
    for (const auto& e : list->entries) found = found || e.pid == self;
    EXPECT_TRUE(found);
}

TEST(SessionTest, NoLoginManagerCountsAsLocked) {
    test_support::TempDir dir;
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    EXPECT_FALSE(session_unlocked());
    if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

class FixedTable final : public ProcessTable {
public:
    common::Expected<ProcessList> result = common::Unexpected("x");
    common::Expected<ProcessList> list_processes() override { return result; }
};

TEST(GameCommands, ProcessesChooserAndSteam) {
    auto fixed_ptr = std::make_shared<FixedTable>();
    auto& fixed = *fixed_ptr;
    ProcessList list;
    list.entries = {{4, 133000000000000000ULL, "C:\\A.exe"}};
    fixed.result = list;
    auto dialog_ptr = std::make_shared<test_support::FakeFileDialog>();
    auto& dialog = *dialog_ptr;
    common::CommandTable table;
    register_game_process_commands(table, fixed_ptr, dialog_ptr);
    auto call = [&](const char* name) { return table.find(name)->body(common::Json::object(), {}); };

    auto processes = call("game_processes");
    ASSERT_TRUE(processes.ok);
    EXPECT_EQ(processes.value, common::Json::parse(R"([{"path":"C:\\A.exe","pid":4,"started":133000000000000000}])"));
    fixed.result = common::Unexpected("枚举失败");
    EXPECT_EQ(call("game_processes").error, "枚举失败");

    EXPECT_EQ(call("game_choose_exe").value, nullptr);
    ASSERT_EQ(dialog.asked().size(), 1u);
    EXPECT_EQ(dialog.asked()[0].title, "选择游戏实际运行的程序");
    ASSERT_EQ(dialog.asked()[0].filters.size(), 1u);
    EXPECT_EQ(dialog.asked()[0].filters[0].label, "游戏程序 (*.exe)");
    dialog.answer(common::FileDialogAnswer::chosen("/home/u/Game.exe"));
    EXPECT_EQ(call("game_choose_exe").value, "/home/u/Game.exe");
    dialog.answer(common::FileDialogAnswer::failed(std::string(common::kSaveDialogFailed) + "不是本地文件"));
    EXPECT_EQ(call("game_choose_exe").error, "选择程序失败：不是本地文件");

    EXPECT_EQ(call("game_installed_steam").value, common::Json::array());
}

}  // namespace
}  // namespace game_presets

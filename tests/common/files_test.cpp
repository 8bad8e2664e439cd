#include "common/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "common/files_faults.h"
#include "common/paths.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace common;
using test_support::names_in;
using test_support::slurp;
using test_support::spit;
using test_support::StepRecorder;
using test_support::TempDir;

namespace {

class FilesTest : public ::testing::Test {
protected:
    FilesTest() {
        fs::create_directories(tmp / "real" / "sub");
        spit(tmp / "real" / "file.json", "old");
        fs::create_directory_symlink(tmp / "real", tmp / "link");
        fs::create_symlink(tmp / "real" / "file.json", tmp / "real" / "filelink.json");
        fs::create_symlink(tmp / "real" / "nowhere", tmp / "real" / "dangling.json");
        ::mkfifo((tmp / "real" / "fifo").c_str(), 0600);
    }
    TempDir tmp;
};

TEST_F(FilesTest, CheckUpdatePathRefusesUnsafeAndLinkedPaths) {
    struct Case {
        std::string path;  // relative paths are used as they stand; "@" stands for the temp dir
        const char* error;  // nullptr: passes
    } cases[] = {
        {"", kUnsafeUpdatePath},
        {"real/file.json", kUnsafeUpdatePath},
        {"@/real/../real/file.json", kUnsafeUpdatePath},
        {"@/real/sub/..", kUnsafeUpdatePath},
        {"@/link/file.json", kUpdatePathSymlink},       // a link among the ancestors
        {"@/link/missing/deeper.json", kUpdatePathSymlink},
        {"@/link", kUpdatePathSymlink},
        {"@/real/filelink.json", kUpdatePathSymlink},   // the file itself is a link
        {"@/real/dangling.json", kUpdatePathSymlink},
        {"@/real/file.json", nullptr},
        {"@/real/missing/a/b.json", nullptr},            // missing tail components pass
        {"@/real/file.json/child", nullptr},             // nothing can exist below a plain file
        {"@/real/./file.json", nullptr},
        {"@/real/sub/", nullptr},
    };
    for (const auto& c : cases) {
        std::string p = c.path;
        if (!p.empty() && p[0] == '@') p = tmp.path().string() + p.substr(1);
        auto s = check_update_path(p);
        if (c.error) {
            EXPECT_FALSE(s.has_value()) << p;
            EXPECT_EQ(s.error(), c.error) << p;
        } else {
            EXPECT_TRUE(s.has_value()) << p << ": " << s.error();
        }
    }
}

// A linked home or config folder is the user's own setup; links from the application's folder down
// are still refused.
TEST_F(FilesTest, LinkedUserBaseFoldersAreTheUsersOwn) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string before = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", (tmp / "link").c_str(), 1);
    fs::create_directory_symlink(tmp / "real" / "sub", tmp / "real" / "applink");
    EXPECT_TRUE(check_update_path(tmp / "link" / "file.json").has_value());
    EXPECT_TRUE(check_update_path(tmp / "link" / "app" / "settings.json").has_value());
    EXPECT_TRUE(create_private_update_dir(tmp / "link" / "app" / "logs").has_value());
    EXPECT_TRUE(fs::is_directory(tmp / "real" / "app" / "logs"));
    EXPECT_EQ(check_update_path(tmp / "link" / "applink" / "x.json").error(), kUpdatePathSymlink);
    EXPECT_EQ(check_update_path(tmp / "link" / "filelink.json").error(), kUpdatePathSymlink);
    // A link beside the base folder is no base folder.
    EXPECT_EQ(check_update_path(tmp / "real" / "applink" / "x.json").error(), kUpdatePathSymlink);
    if (saved) ::setenv("XDG_CONFIG_HOME", before.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(FilesTest, ReadUpdateFileRefusesWhatIsNotARegularFile) {
    // A listening socket, so its entry is really a socket.
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto sock_path = tmp / "real" / "sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        fs::path path;
        const char* error;
    } cases[] = {
        {tmp / "real" / "missing.json", kUpdateFileUnavailable},
        {tmp / "real" / "sub", kNotRegularFile},
        {tmp / "real" / "fifo", kNotRegularFile},  // must come back at once, not block
        {sock_path, kNotRegularFile},
        {"/dev/null", kNotRegularFile},
        {tmp / "real" / "filelink.json", kUpdatePathSymlink},
        {tmp / "link" / "file.json", kUpdatePathSymlink},
        {"relative.json", kUnsafeUpdatePath},
    };
    for (const auto& c : cases) {
        auto r = read_update_file(c.path, 1024);
        EXPECT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    ::close(sock);
}

TEST_F(FilesTest, ReadUpdateFileHonoursTheCapExactly) {
    const std::string bytes(1000, 'x');
    spit(tmp / "f.bin", bytes);
    spit(tmp / "empty.bin", "");
    auto exact = read_update_file(tmp / "f.bin", 1000);
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact.value(), bytes);
    EXPECT_EQ(read_update_file(tmp / "f.bin", 999).error(), kUpdateFileTooLarge);
    EXPECT_TRUE(read_update_file(tmp / "f.bin", UINT64_MAX).has_value());
    auto empty = read_update_file(tmp / "empty.bin", 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty.value(), "");
}

TEST_F(FilesTest, ReadUpdateFileNoticesContentBeyondTheReportedSize) {
    // Files under /proc report size 0 but yield text: exactly a file that grows while read.
    auto status = fs::path("/proc") / std::to_string(::getpid()) / "status";
    auto r = read_update_file(status, 16);
    EXPECT_EQ(r.error(), kUpdateFileGrew);
}

TEST_F(FilesTest, CreateExclusiveRefusesEveryExistingEntry) {
    for (const char* name : {"file.json", "dangling.json", "filelink.json", "sub", "fifo"}) {
        auto r = create_exclusive_update_file(tmp / "real" / name);
        EXPECT_FALSE(r.has_value()) << name;
    }
    EXPECT_EQ(create_exclusive_update_file(tmp / "real" / "dangling.json").error(), kUpdatePathSymlink);
    EXPECT_EQ(create_exclusive_update_file(tmp / "real" / "file.json").error(), kStagingFileUnavailable);
    EXPECT_EQ(slurp(tmp / "real" / "file.json"), "old");
    EXPECT_FALSE(fs::exists(tmp / "real" / "nowhere"));

    auto fresh = create_exclusive_update_file(tmp / "real" / "new.json");
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_TRUE(test_support::cloexec(fresh.value().get()));
}

TEST_F(FilesTest, WriteNewUpdateFileWritesOnceAndNeverOverwrites) {
    auto target = tmp / "real" / "Tovren-update.lock";
    ASSERT_TRUE(write_new_update_file(target, "Single-use helper intent").has_value());
    EXPECT_EQ(slurp(target), "Single-use helper intent");
    auto again = write_new_update_file(target, "other");
    EXPECT_EQ(again.error(), kStagingFileUnavailable);
    EXPECT_EQ(slurp(target), "Single-use helper intent");
}

TEST_F(FilesTest, WriteNewUpdateFileRemovesTheFileWhenWritingFails) {
    for (FileStep step : {FileStep::Write, FileStep::Fsync, FileStep::DirFsync}) {
        auto target = tmp / "real" / (std::string("token-") + file_step_name(step));
        ScopedFileFault fault([&](FileStep s, const fs::path&) { return s == step ? 5 : 0; });
        EXPECT_EQ(write_new_update_file(target, "abc").error(), kStagingWriteFailed) << file_step_name(step);
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << file_step_name(step);
    }
}

TEST_F(FilesTest, AtomicWriteReplacesThroughANamedTemporaryFile) {
    auto target = tmp / "new-dir" / "deeper" / "job.state.json";
    ASSERT_TRUE(write_update_file_atomic(target, "first").has_value());  // creates its folders
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(fs::status(target.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    StepRecorder rec;
    {
        ScopedFileFault fault(rec.hook());
        ASSERT_TRUE(write_update_file_atomic(target, "second").has_value());
    }
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"job.state.json"});

    ASSERT_FALSE(rec.seen.empty());
    EXPECT_EQ(rec.seen.front().step, FileStep::TempCreate);
    std::regex temp_name("job\\.state\\." + std::to_string(::getpid()) + "-[0-9]{16,}-[0-9]+\\.tmp");
    EXPECT_TRUE(std::regex_match(rec.seen.front().path.filename().string(), temp_name))
        << rec.seen.front().path;

    EXPECT_EQ(update_temp_path("/d/job.state.json", 7, 123, 4), fs::path("/d/job.state.7-123-4.tmp"));
    EXPECT_EQ(update_temp_path("/d/noext", 7, 123, 4), fs::path("/d/noext.7-123-4.tmp"));
}

TEST_F(FilesTest, TemporaryBesideStepsPastNamesLeftByAReusedProcessId) {
    const fs::path target = tmp / "entry.desktop";
    const std::string prefix = "entry.desktop." + std::to_string(::getpid()) + "-";
    std::vector<fs::path> stale;
    for (int n = 0; n < 16; ++n) {
        stale.push_back(tmp / (prefix + std::to_string(n) + ".tmp"));
        std::ofstream(stale.back()) << "stale";
    }
    fs::path temp;
    UniqueFd fd;
    ASSERT_EQ(create_temp_beside(target, 0640, temp, fd), 0);
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(temp.parent_path(), tmp.path());
    EXPECT_TRUE(temp.filename().string().starts_with(prefix)) << temp;
    EXPECT_EQ(std::find(stale.begin(), stale.end(), temp), stale.end()) << temp;
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
    for (const auto& p : stale) EXPECT_EQ(slurp(p), "stale");
}

TEST_F(FilesTest, AtomicWriteFailureAtAnyStepKeepsTheOldFile) {
    auto target = tmp / "real" / "file.json";
    StepRecorder counting;
    {
        ScopedFileFault fault(counting.hook());
        ASSERT_TRUE(write_update_file_atomic(tmp / "real" / "probe.json", "x").has_value());
    }
    const int steps = static_cast<int>(counting.seen.size());
    ASSERT_GE(steps, 5);  // create, write, fsync, dir fsync, rename, dir fsync

    for (int k = 0; k < steps; ++k) {
        spit(target, "old");
        StepRecorder rec;
        rec.fail_at = k;
        Status s = Status{};
        {
            ScopedFileFault fault(rec.hook());
            s = write_update_file_atomic(target, "new content");
        }
        const auto step = rec.seen.at(k).step;
        SCOPED_TRACE(file_step_name(step));
        EXPECT_FALSE(s.has_value());
        bool renamed = k == steps - 1;  // only the folder flush after the rename comes later
        EXPECT_EQ(slurp(target), renamed ? "new content" : "old");
        EXPECT_EQ(s.error(), step == FileStep::Rename || renamed ? kUpdateFileRenameFailed : step == FileStep::TempCreate
                                                                                        ? kStagingFileUnavailable
                                                                                        : kStagingWriteFailed);
        auto names = names_in(tmp / "real");
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& n) { return n.ends_with(".tmp"); }),
                  0);
    }
}

TEST_F(FilesTest, AtomicWriteRefusalsLeaveTheOldFile) {
    spit(tmp / "real" / "sub" / "held.json", "old");
    fs::create_directory(tmp / "real" / "dir.json");
    struct Case {
        fs::path target;
        const char* error;
    } cases[] = {
        {tmp / "link" / "sub" / "held.json", kUpdatePathSymlink},
        {tmp / "real" / "filelink.json", kUpdatePathSymlink},
        {tmp / "real" / "dir.json", kUpdateFileRenameFailed},
        {tmp / "real" / "file.json" / "child.json", kCannotCreatePrivateDir},  // a file in place of the folder
        {"/", kUpdateDirectoryMissing},
    };
    for (const auto& c : cases) {
        auto s = write_update_file_atomic(c.target, "new");
        EXPECT_EQ(s.error(), c.error) << c.target;
    }
    EXPECT_EQ(slurp(tmp / "real" / "sub" / "held.json"), "old");
    EXPECT_EQ(slurp(tmp / "real" / "file.json"), "old");
    EXPECT_TRUE(fs::is_directory(tmp / "real" / "dir.json"));
    EXPECT_TRUE(fs::is_empty(tmp / "real" / "dir.json"));
    for (const auto& n : names_in(tmp / "real")) EXPECT_FALSE(n.ends_with(".tmp")) << n;
}

TEST_F(FilesTest, RenameReplacesTheTargetButRefusesLinks) {
    spit(tmp / "real" / "a", "A");
    ASSERT_TRUE(rename_update_file(tmp / "real" / "a", tmp / "real" / "file.json").has_value());
    EXPECT_EQ(slurp(tmp / "real" / "file.json"), "A");
    EXPECT_FALSE(fs::exists(tmp / "real" / "a"));
    EXPECT_EQ(rename_update_file(tmp / "real" / "missing", tmp / "real" / "b").error(), kUpdateFileRenameFailed);
    spit(tmp / "real" / "c", "C");
    EXPECT_EQ(rename_update_file(tmp / "real" / "c", tmp / "link" / "c").error(), kUpdatePathSymlink);
    EXPECT_EQ(slurp(tmp / "real" / "c"), "C");
}

TEST_F(FilesTest, PrivateDirCreationChecksBeforeAndAfter) {
    auto deep = tmp / "a" / "b" / "c";
    ASSERT_TRUE(create_private_update_dir(deep).has_value());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_private_update_dir(deep).has_value());  // already there
    EXPECT_EQ(create_private_update_dir(tmp / "real" / "file.json").error(), kCannotCreatePrivateDir);
    EXPECT_EQ(create_private_update_dir(tmp / "real" / "file.json" / "x").error(), kCannotCreatePrivateDir);
    EXPECT_EQ(create_private_update_dir(tmp / "link" / "x").error(), kUpdatePathSymlink);
    EXPECT_FALSE(fs::exists(tmp / "real" / "x"));
}

TEST_F(FilesTest, InstallDirAndFilesRecordWhatWasCreated) {
    EXPECT_EQ(create_install_dir(tmp / "real" / "sub").error(), kCannotCreateInstallDir);
    EXPECT_EQ(create_install_dir(tmp / "missing" / "install-1").error(), kCannotCreateInstallDir);
    EXPECT_EQ(create_install_dir(tmp / "link" / "install-1").error(), kUpdatePathSymlink);

    auto staged = create_install_dir(tmp / "install-1");
    ASSERT_TRUE(staged.has_value()) << staged.error();
    InstallStaging staging = std::move(staged).value();
    EXPECT_EQ(staging.dir, tmp / "install-1");
    EXPECT_TRUE(staging.created.empty());
    EXPECT_FALSE(staging.handed_over);

    ASSERT_TRUE(write_install_file(staging, staging.dir / "a.bin", "AAA").has_value());
    EXPECT_EQ(write_install_file(staging, staging.dir / "a.bin", "again").error(), kStagingFileUnavailable);
    {
        ScopedFileFault fault([](FileStep s, const fs::path&) { return s == FileStep::Write ? 28 : 0; });
        EXPECT_EQ(write_install_file(staging, staging.dir / "b.bin", "BBB").error(), kStagingWriteFailed);
    }
    EXPECT_THAT(staging.created, ::testing::ElementsAre(staging.dir / "a.bin", staging.dir / "b.bin"));
    EXPECT_EQ(slurp(staging.dir / "a.bin"), "AAA");
    EXPECT_TRUE(fs::exists(staging.dir / "b.bin"));  // left for the discard
}

}  // namespace

namespace {

using test_support::mode_of;

// The program's folders as an earlier version or a wide umask left them, under base folders
// that are not the program's.
struct WideFolders {
    explicit WideFolders(const fs::path& root) : base(root / "data"), app(base / kAppIdentifier) {
        fs::create_directories(app / "user-data");
        spit(app / "user-data" / "keep.json", "x");
        for (const auto& p : {base, app, app / "user-data"}) ::chmod(p.c_str(), 0755);
        ::chmod((app / "user-data" / "keep.json").c_str(), 0644);
    }
    fs::path base, app;
};

TEST(PrivateFolders, CreatedPrivateAndOnlyTheProgramsOwnFoldersTightened) {
    TempDir tmp;
    {
        WideFolders f(tmp.path());
        ASSERT_TRUE(create_private_update_dir(f.app / "user-data" / "new" / "deeper"));
        EXPECT_EQ(mode_of(f.base), 0755u);  // not the program's to change
        for (const auto& p : {f.app, f.app / "user-data", f.app / "user-data" / "new", f.app / "user-data" / "new" / "deeper"})
            EXPECT_EQ(mode_of(p), 0700u) << p;
        EXPECT_EQ(mode_of(f.app / "user-data" / "keep.json"), 0644u);  // files are their writers' business
    }
    {
        TempDir other;
        WideFolders f(other.path());
        EXPECT_EQ(create_private_dirs(f.app / "logs"), 0);
        EXPECT_EQ(mode_of(f.base), 0755u);
        EXPECT_EQ(mode_of(f.app), 0700u);
        EXPECT_EQ(mode_of(f.app / "logs"), 0700u);
        EXPECT_EQ(mode_of(f.app / "user-data"), 0755u);  // not on the path
        // Outside the program's folders new ones are private, existing ones are left alone.
        fs::create_directories(other / "mine");
        ::chmod((other / "mine").c_str(), 0755);
        EXPECT_EQ(create_private_dirs(other / "mine" / "diagnostics-probe"), 0);
        EXPECT_EQ(mode_of(other / "mine"), 0755u);
        EXPECT_EQ(mode_of(other / "mine" / "diagnostics-probe"), 0700u);
        spit(other / "file", "x");
        EXPECT_EQ(create_private_dirs(other / "file" / "sub"), ENOTDIR);
    }
    {
        // A link is never followed to change what it points at.
        TempDir third;
        fs::create_directories(third / "target");
        ::chmod((third / "target").c_str(), 0755);
        fs::create_directory_symlink(third / "target", third / kAppIdentifier);
        tighten_own_dirs(third / kAppIdentifier);
        tighten_dir(third / kAppIdentifier);
        EXPECT_EQ(mode_of(third / "target"), 0755u);
        spit(third / "target" / "f", "x");
        ::chmod((third / "target" / "f").c_str(), 0644);
        tighten_files_in(third / "target");
        EXPECT_EQ(mode_of(third / "target" / "f"), 0600u);
    }
}

}  // namespace

// Saving: revisions, conflicts, unchanged values, the revision ceiling, the folder lock, and
// what a failed or interrupted write leaves.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "common/files.h"
#include "common/files_faults.h"
#include "fixture.h"
#include "support/fake_clock.h"

namespace user_data_test {
namespace {

// These are compared with the store's error as a whole, so a change of wording there must be made
// here too.
const std::string kExhausted = "用户设置版本已耗尽";
const std::string kMismatch = "设置版本与磁盘内容不一致，请重新载入";
const std::string kMissing = "设置文件丢失，已保留备份，请重新载入";

// Tells whether a file was written again. A replacement by rename brings another inode and a write
// in place another modification time, so equal stamps mean the file was left alone, even where its
// bytes would be the same.
struct FileStamp {
    ino_t inode;
    timespec mtime;
    bool operator==(const FileStamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileStamp stamp(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim};
}

TEST_F(UserDataStore, FirstSaveWritesRevisionOneWithoutBackup) {
    auto store = load();
    ASSERT_TRUE(store);
    auto saved = expect_saved(store->save({{"tovren.theme", "dark"}}, 0));
    EXPECT_EQ(saved.revision, 1u);
    EXPECT_FALSE(saved.conflict);
    // The dumped text also pins the order of the keys and the explicit null.
    EXPECT_EQ(saved.to_json().dump(), R"({"revision":1,"conflict":null})");
    EXPECT_EQ(read_bytes(main_file()), prefs(1, {{"tovren.theme", "dark"}}));
    // There was no earlier file to keep.
    EXPECT_FALSE(fs::exists(backup_file()));
    auto globals = store->page_globals();
    EXPECT_EQ(globals.revision, 1u);
    EXPECT_EQ(globals.values, (Values{{"tovren.theme", "dark"}}));
}

TEST_F(UserDataStore, EachSaveKeepsThePreviousFileAsBackup) {
    auto store = load();
    ASSERT_TRUE(store);
    expect_saved(store->save({{"tovren.a", "1"}}, 0));
    const std::string first = read_bytes(main_file());
    EXPECT_EQ(expect_saved(store->save({{"tovren.a", "2"}}, 1)).revision, 2u);
    // The backup is the replaced file byte for byte, still with revision 1 in it.
    EXPECT_EQ(read_bytes(backup_file()), first);
    EXPECT_EQ(read_bytes(main_file()), prefs(2, {{"tovren.a", "2"}}));

    // A restart sees what was saved.
    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->page_globals().values, (Values{{"tovren.a", "2"}}));
    EXPECT_EQ(again->page_globals().revision, 2u);
}

TEST_F(UserDataStore, UnchangedValuesAnswerTheRevisionWithoutWriting) {
    auto store = load();
    ASSERT_TRUE(store);
    expect_saved(store->save({{"tovren.a", "1"}}, 0));
    // The second save is there to create a backup. A needless third write would put revision 2
    // into it and lose revision 1, which the last check would notice.
    expect_saved(store->save({{"tovren.a", "2"}}, 1));
    const auto before = stamp(main_file());
    const std::string backup = read_bytes(backup_file());
    auto saved = expect_saved(store->save({{"tovren.a", "2"}}, 2));
    EXPECT_EQ(saved.revision, 2u);
    EXPECT_FALSE(saved.conflict);
    EXPECT_EQ(stamp(main_file()), before);
    EXPECT_EQ(read_bytes(backup_file()), backup);
}

TEST_F(UserDataStore, StaleExpectedRevisionGetsTheCurrentValues) {
    auto store = load();
    ASSERT_TRUE(store);
    expect_saved(store->save({{"tovren.a", "1"}}, 0));
    const auto before = stamp(main_file());
    // The store is at revision 1, so expecting 0 is stale. The outcome is a success that carries
    // the stored values, and the file is not touched.
    auto saved = expect_saved(store->save({{"tovren.a", "mine"}}, 0));
    EXPECT_EQ(saved.revision, 1u);
    EXPECT_EQ(saved.conflict, (Values{{"tovren.a", "1"}}));
    EXPECT_EQ(saved.to_json().dump(), R"({"revision":1,"conflict":{"tovren.a":"1"}})");
    EXPECT_EQ(stamp(main_file()), before);
}

TEST_F(UserDataStore, StaleExpectedRevisionBeforeAnyFileGetsAnEmptyConflict) {
    auto store = load();
    ASSERT_TRUE(store);
    auto saved = expect_saved(store->save({{"tovren.a", "1"}}, 4));
    EXPECT_EQ(saved.revision, 0u);
    // The conflict holds an empty map, which is not the same as no conflict: the caller can still
    // tell that nothing was saved.
    EXPECT_EQ(saved.conflict, Values{});
    EXPECT_FALSE(fs::exists(main_file()));
}

TEST_F(UserDataStore, SecondInstanceGetsAConflictWithTheOtherInstancesValues) {
    auto first = load();
    // Both load before any file exists, so both start at revision 0. The second one's expected 0
    // agrees with its own memory, and only a look at the disk can reveal the conflict.
    auto second = load();
    ASSERT_TRUE(first && second);
    expect_saved(first->save({{"tovren.a", "first"}}, 0));

    auto conflict = expect_saved(second->save({{"tovren.b", "second"}}, 0));
    EXPECT_EQ(conflict.revision, 1u);
    EXPECT_EQ(conflict.conflict, (Values{{"tovren.a", "first"}}));
    // The conflict also brings the second store's memory up to the disk, which is why the merged
    // save below can expect revision 1.
    EXPECT_EQ(second->page_globals().revision, 1u);

    // The page merges and saves again against the revision it was given.
    auto merged = expect_saved(second->save({{"tovren.a", "first"}, {"tovren.b", "second"}}, 1));
    EXPECT_EQ(merged.revision, 2u);
    EXPECT_FALSE(merged.conflict);
}

TEST_F(UserDataStore, DiskThatDisagreesWithMemoryIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::string disk;
    };
    // The store is loaded at revision 5 with "1" each time. The first case goes back to 3; the
    // second keeps 5, so only comparing the values can show the difference.
    const Case cases[] = {
        {"older revision on disk", prefs(3, {{"tovren.a", "1"}})},
        {"same revision, other values", prefs(5, {{"tovren.a", "other"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes(main_file(), prefs(5, {{"tovren.a", "1"}}));
        auto store = load();
        ASSERT_TRUE(store);
        put_bytes(main_file(), c.disk);
        // The expected revision equals the one in memory, so this is no ordinary conflict: the
        // save fails and the disk keeps what it had.
        EXPECT_EQ(expect_error(store->save({{"tovren.a", "2"}}, 5)), kMismatch);
        EXPECT_EQ(read_bytes(main_file()), c.disk);
    }
}

TEST_F(UserDataStore, MissingMainFileIsNeverSilentlyReplaced) {
    // Deleted while the program ran.
    auto store = load();
    ASSERT_TRUE(store);
    expect_saved(store->save({{"tovren.a", "1"}}, 0));
    expect_saved(store->save({{"tovren.a", "2"}}, 1));
    fs::remove(main_file());
    // Revision 2 matches memory and the second save left a backup, so the absent main file is the
    // only thing wrong.
    EXPECT_EQ(expect_error(store->save({{"tovren.a", "3"}}, 2)), kMissing);
    EXPECT_FALSE(fs::exists(main_file()));

    // Started with no file, and a backup appeared since.
    fs::remove_all(dir_);
    auto fresh = load();
    ASSERT_TRUE(fresh);
    put_bytes(backup_file(), prefs(1, {{"tovren.a", "1"}}));
    // The main file is as absent as it was at the start, and 0 is the right revision. Only the new
    // backup gives the loss away, so a save has to look for it too.
    EXPECT_EQ(expect_error(fresh->save({{"tovren.a", "x"}}, 0)), kMissing);
    EXPECT_FALSE(fs::exists(main_file()));
}

TEST_F(UserDataStore, MainFileDamagedWhileRunningFailsTheSaveAndIsKept) {
    auto store = load();
    ASSERT_TRUE(store);
    expect_saved(store->save({{"tovren.a", "1"}}, 0));
    // The revision in this text agrees with the expected 1; the schema is what makes the save
    // fail.
    put_bytes(main_file(), "{\"schema\":2,\"revision\":1,\"values\":{}}");
    EXPECT_EQ(expect_error(store->save({{"tovren.a", "2"}}, 1)), "用户设置版本不支持");
    EXPECT_EQ(read_bytes(main_file()), "{\"schema\":2,\"revision\":1,\"values\":{}}");
}

TEST_F(UserDataStore, InvalidValuesAreRefusedBeforeAnything) {
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(expect_error(store->save({{"theme", "dark"}}, 0)), "用户设置的键名或数据大小无效");
    // The byte 0xff never occurs in valid UTF-8.
    EXPECT_EQ(expect_error(store->save({{"tovren.a", "\xff"}}, 0)), "用户设置的键名或数据大小无效");
    EXPECT_FALSE(fs::exists(main_file()));
}

TEST_F(UserDataStore, RevisionCeiling) {
    // This is 2^53 - 1. The file starts one below it, leaving room for exactly one changed save.
    const std::uint64_t max = 9007199254740991ULL;
    put_bytes(main_file(), prefs(max - 1, {{"tovren.a", "1"}}));
    auto store = load();
    ASSERT_TRUE(store);
    EXPECT_EQ(expect_saved(store->save({{"tovren.a", "2"}}, max - 1)).revision, max);

    // The top revision loads; unchanged values still answer it, changed ones cannot go on.
    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->page_globals().revision, max);
    const std::string on_disk = read_bytes(main_file());
    // Unchanged values need no new revision, so they must be recognised before the ceiling is
    // checked.
    auto same = expect_saved(again->save({{"tovren.a", "2"}}, max));
    EXPECT_EQ(same.revision, max);
    EXPECT_FALSE(same.conflict);
    EXPECT_EQ(expect_error(again->save({{"tovren.a", "3"}}, max)), kExhausted);
    EXPECT_EQ(read_bytes(main_file()), on_disk);
}

TEST_F(UserDataStore, FailedWriteKeepsTheStateAndTheFiles) {
    auto store = load();
    ASSERT_TRUE(store);
    expect_saved(store->save({{"tovren.a", "1"}}, 0));
    const std::string before = read_bytes(main_file());
    {
        // Only the rename fails; returning 0 lets the other steps run. The fault ends with this
        // block, so the later save is not affected.
        common::ScopedFileFault fault([](common::FileStep step, const fs::path&) {
            return step == common::FileStep::Rename ? EIO : 0;
        });
        EXPECT_EQ(expect_error(store->save({{"tovren.a", "2"}}, 1)), common::system_error_text(EIO));
    }
    EXPECT_EQ(read_bytes(main_file()), before);
    // Memory must not move ahead of the disk. Because it stays at 1, the same save with the same
    // expected revision can be repeated and gives 2.
    EXPECT_EQ(store->page_globals().revision, 1u);
    EXPECT_EQ(expect_saved(store->save({{"tovren.a", "2"}}, 1)).revision, 2u);
    for (const auto& entry : fs::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();  // nothing left behind
    }
}

// Leftovers of a crashed process that had our process id: the next counters are taken.
TEST_F(UserDataStore, LeftoverTemporaryFilesOfAReusedProcessIdDoNotBlockSaving) {
    auto store = load();
    ASSERT_TRUE(store);
    std::optional<fs::path> first_temp;
    {
        // Returning 0 each time makes this a mere observer. It keeps the first temporary path to
        // learn which counter the store has reached.
        common::ScopedFileFault watch([&](common::FileStep step, const fs::path& path) {
            if (step == common::FileStep::TempCreate && !first_temp) first_temp = path;
            return 0;
        });
        expect_saved(store->save({{"tovren.a", "1"}}, 0));
    }
    ASSERT_TRUE(first_temp);
    // ".ui-preferences-v1.json.<pid>.<n>.tmp": the next writes would take n + 1, n + 2, ...
    const std::string name = first_temp->filename().string();
    const std::string prefix = ".ui-preferences-v1.json." + std::to_string(::getpid()) + ".";
    // Asserted first, because the next line cuts the name at the length of this prefix.
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    // stoull stops at the first character that is no digit, so "7.tmp" gives 7.
    const std::uint64_t n = std::stoull(name.substr(prefix.size()));
    std::vector<fs::path> stale;
    for (std::uint64_t k = n + 1; k <= n + 3; ++k) stale.push_back(dir_ / (prefix + std::to_string(k) + ".tmp"));
    stale.push_back(dir_ / (prefix + std::to_string(n + 4) + ".bak.tmp"));
    for (const auto& path : stale) put_bytes(path, "stale");

    EXPECT_EQ(expect_saved(store->save({{"tovren.a", "2"}}, 1)).revision, 2u);
    EXPECT_EQ(read_bytes(main_file()), prefs(2, {{"tovren.a", "2"}}));
    EXPECT_EQ(read_bytes(backup_file()), prefs(1, {{"tovren.a", "1"}}));
    // The save has to pass over names already taken, neither reusing nor deleting those files.
    for (const auto& path : stale) EXPECT_EQ(read_bytes(path), "stale") << path;
}

// Holds the folder lock in a child process until told to let go.
class LockHolder {
public:
    // The child takes the lock, reports '1' or '0' through one pipe and then waits on the other.
    // The constructor returns only after that report, so the lock is already held when locked() is
    // true.
    explicit LockHolder(const fs::path& dir) {
        fs::create_directories(dir);
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Keep only our own ends, so the parent closing its end is an end of file here.
            ::close(ready[0]);
            ::close(release[1]);
            int fd = ::open((dir / ".config.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            // flock without LOCK_NB waits for the lock, so '0' means an error and not a lock that
            // was busy.
            char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);  // returns when the parent writes or dies
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_fd_ = release[1];
        char byte = '0';
        // If the child dies before it reports, the read meets the end of the pipe and locked_
        // stays false.
        locked_ = ::read(ready[0], &byte, 1) == 1 && byte == '1';
        ::close(ready[0]);
    }
    ~LockHolder() { stop(); }
    bool locked() const { return locked_; }
    // Closing the pipe ends the child's read, and its exit releases the lock. Waiting for the
    // child makes sure the lock is free on return. A second call, as from the destructor, does
    // nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::close(release_fd_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    bool locked_ = false;
};

TEST_F(UserDataStore, LockHeldByAnotherProcessFailsAfterFiveSeconds) {
    const std::string lock_text = "无法锁定配置目录：lock acquisition failed because the operation would block";
    // The waiting is counted on this clock, so the five seconds need not really pass.
    test_support::FakeClock clock;
    // Loading has to come before the holder, since a start needs the folder lock as well, as
    // blocked_start shows below.
    auto loaded = user_data::UserData::load(base_, clock);
    ASSERT_TRUE(loaded.has_value());
    auto store = loaded.value();

    LockHolder holder(dir_);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(expect_error(store->save({{"tovren.a", "1"}}, 0)), lock_text);
    // Checked before the second load, whose own waiting would add to the total.
    EXPECT_GE(clock.slept_ms(), 5000);   // it kept trying for the whole bound,
    EXPECT_LT(clock.slept_ms(), 5100);   // and no longer
    EXPECT_FALSE(fs::exists(main_file()));

    auto blocked_start = user_data::UserData::load(base_, clock);
    ASSERT_FALSE(blocked_start.has_value());
    EXPECT_EQ(blocked_start.error(), lock_text);

    holder.stop();
    // The blocked save changed nothing, so expecting revision 0 is still right once the lock is
    // free.
    EXPECT_EQ(expect_saved(store->save({{"tovren.a", "1"}}, 0)).revision, 1u);
}

}  // namespace
}  // namespace user_data_test

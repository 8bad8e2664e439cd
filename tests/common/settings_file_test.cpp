/*
 * Runs settings writes, backups, leftover clean-up and the folder lock against real files in a
 * temporary folder that is new for each test. A write given a full path is tested for its file
 * results, while the form taking a folder and a name is also tested against the lock. Failures are
 * injected through a hook that lives as long as a ScopedFileFault, and StepRecorder notes the
 * steps it passes through. Lock waits mostly run on a fake clock, so a full timeout costs no real
 * time. After a refused or failed write the tests compare the folder listing as well as contents,
 * which exposes stray temporary files.
 */
#include "common/settings_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/files_faults.h"
#include "support/fake_clock.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace common;
using test_support::FakeClock;
using test_support::names_in;
using test_support::slurp;
using test_support::spit;
using test_support::StepRecorder;
using test_support::TempDir;

namespace {

// Compared as a whole string, so a lock that fails for another reason does not pass as a timeout.
const std::string kLockTimeout = std::string(kConfigLockFailedPrefix) + kConfigLockWouldBlock;

class SettingsFileTest : public ::testing::Test {
protected:
    SettingsFileTest() : dir(tmp / "user-data") { fs::create_directories(dir); }
    // Must stay declared before dir: members are initialised in declaration order, and dir is
    // built from tmp.
    TempDir tmp;
    fs::path dir;
};

TEST_F(SettingsFileTest, WriteKeepsThePreviousContentAsBackup) {
    auto target = dir / "ui-preferences-v1.json";
    ASSERT_TRUE(write_user_file(target, "one").has_value());
    EXPECT_EQ(slurp(target), "one");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"ui-preferences-v1.json"});  // first write: no backup

    // The explicit length of 6 keeps the embedded NUL and what follows; built from the bare
    // literal, the string would end after "two".
    const std::string binary("two\0\xff\n", 6);
    ASSERT_TRUE(write_user_file(target, binary).has_value());
    // The backup goes back one write, so after this it holds the binary bytes and "one" is gone.
    ASSERT_TRUE(write_user_file(target, "three").has_value());
    EXPECT_EQ(slurp(target), "three");
    EXPECT_EQ(slurp(dir / "ui-preferences-v1.bak"), binary);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"ui-preferences-v1.json", "ui-preferences-v1.bak"}));

    // A target that exists but is empty still counts as previous content, and a name without an
    // extension simply gains .bak.
    ASSERT_TRUE(write_user_file(dir / "autostart-initialized", "").has_value());
    ASSERT_TRUE(write_user_file(dir / "autostart-initialized", "x").has_value());
    EXPECT_EQ(slurp(dir / "autostart-initialized.bak"), "");
    // The extension is replaced, not appended to, and the mapping needs no file on disk.
    EXPECT_EQ(user_file_backup_path("/d/game-audio-v2.json"), fs::path("/d/game-audio-v2.bak"));
}

TEST_F(SettingsFileTest, WriteCreatesMissingFolders) {
    auto target = tmp / "fresh" / "deeper" / "display-switch-v1.json";
    ASSERT_TRUE(write_user_file(target, "{}").has_value());
    EXPECT_EQ(slurp(target), "{}");
}

TEST_F(SettingsFileTest, RefusedWritesLeaveEverythingAsItWas) {
    spit(dir / "a.json", "old");
    spit(dir / "a.bak", "older");
    spit(dir / "plain", "file");
    ::mkfifo((dir / "fifo.json").c_str(), 0600);
    // A folder, a FIFO and a symlink sit under ordinary settings names, so the names pass and the
    // refusal has to come from the kind of file found there.
    fs::create_directory(dir / "folder.json");
    fs::create_symlink(dir / "a.json", dir / "link.json");
    // The first target has no folder part, which gives the folder error. The next two hold bytes
    // that are not UTF-8: 0xFF never occurs in it, and C0 AF is an overlong form of a slash.
    struct Case {
        fs::path target;
        std::string error;  // empty: any system text
    } cases[] = {
        {"a.json", kUserDataDirInvalid},
        {dir / std::string("bad\xff.json"), kUserDataFileNameInvalid},
        {dir / std::string("overlong\xc0\xaf.json"), kUserDataFileNameInvalid},
        {dir / "plain" / "x.json", ""},  // a file in place of the folder
        {dir / "fifo.json", ""},         // must not block on the FIFO
        {dir / "folder.json", ""},
        {dir / "link.json", ""},
    };
    // Taken after the setup, so any temporary or backup file that a refused write leaves behind
    // changes the set.
    const auto before = names_in(dir);
    for (const auto& c : cases) {
        auto s = write_user_file(c.target, "new");
        EXPECT_FALSE(s.has_value()) << c.target;
        if (!c.error.empty()) {
            EXPECT_EQ(s.error(), c.error) << c.target;
        }
        EXPECT_FALSE(s.error().empty());
    }
    EXPECT_EQ(names_in(dir), before);
    EXPECT_EQ(slurp(dir / "a.json"), "old");
    EXPECT_EQ(slurp(dir / "a.bak"), "older");
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    // The folder part is a regular file, so the system's own text for ENOTDIR comes through
    // unchanged.
    EXPECT_EQ(write_user_file(dir / "plain" / "x.json", "new").error(), "Not a directory");
}

// Fails every step of a settings write in turn and checks what survives each time.
TEST_F(SettingsFileTest, FailureAtEveryStepLeavesOldOrNewButNeverAMix) {
    auto target = dir / "controller-hotkey-v1.json";
    auto bak = dir / "controller-hotkey-v1.bak";
    // Target and backup start with different texts, so the content alone later tells which of the
    // two renames took place.
    auto reset = [&] {
        fs::remove_all(dir);
        fs::create_directories(dir);
        spit(target, "old target");
        spit(bak, "old backup");
    };

    reset();
    // A first run without a failure records the order of steps. The loop below takes its length
    // and both rename positions from it, so it adapts when steps are added or moved.
    StepRecorder counting;
    {
        ScopedFileFault fault(counting.hook());
        ASSERT_TRUE(write_user_file(target, "new target").has_value());
    }
    // A set, because a kind of step may occur more than once in a write; a kind that is new or has
    // gone missing fails the comparison.
    std::set<FileStep> kinds;
    for (const auto& s : counting.seen) kinds.insert(s.step);
    EXPECT_EQ(kinds, (std::set<FileStep>{FileStep::TempCreate, FileStep::Write, FileStep::Fsync, FileStep::BakCopy,
                                         FileStep::BakRename, FileStep::Rename, FileStep::DirFsync}));

    const int steps = static_cast<int>(counting.seen.size());
    int backup_renamed_at = -1, target_renamed_at = -1;
    for (int i = 0; i < steps; ++i) {
        if (counting.seen[i].step == FileStep::BakRename) backup_renamed_at = i;
        if (counting.seen[i].step == FileStep::Rename) target_renamed_at = i;
    }
    // The old content must be in the backup before the target is replaced. In the other order, a
    // failure between the renames would leave the previous content in neither file.
    ASSERT_LT(backup_renamed_at, target_renamed_at);

    // Each round starts from the same two files and fails the step at index k, so round k fails
    // where the counting run had its k-th step.
    for (int k = 0; k < steps; ++k) {
        reset();
        StepRecorder rec;
        rec.fail_at = k;
        rec.err = 28;  // ENOSPC
        // Declared outside the block so that the result outlives the fault, which must be gone
        // before the checks and the next reset touch files.
        Status s = Status{};
        {
            ScopedFileFault fault(rec.hook());
            s = write_user_file(target, "new target");
        }
        // at(k) throws if the write stopped before reaching step k, so a round that never met its
        // fault cannot pass unnoticed.
        SCOPED_TRACE(std::string("failed step ") + std::to_string(k) + " " + file_step_name(rec.seen.at(k).step));
        EXPECT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), system_error_text(28));
        // Only the folder flush after a rename finds the rename already done.
        EXPECT_EQ(slurp(target), k > target_renamed_at ? "new target" : "old target");
        // Were the backup renamed at step 6 and the target at step 7, k = 6 would leave "old
        // backup", k = 7 would leave "old target" in both files, and k = 8 would show the new
        // target beside that backup.
        EXPECT_EQ(slurp(bak), k > backup_renamed_at ? "old target" : "old backup");
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"controller-hotkey-v1.json", "controller-hotkey-v1.bak"}));
    }
}

TEST_F(SettingsFileTest, StaleTemporaryFilesOfAReusedProcessIdAreSkipped) {
    auto target = dir / "game-audio-v2.json";
    spit(target, "old");
    StepRecorder rec;
    {
        ScopedFileFault fault(rec.hook());
        ASSERT_TRUE(write_user_file(target, "warm-up").has_value());
    }
    // The name used just now tells the counter; plant leftovers on the next two values.
    const auto used = rec.seen.front().path.filename().string();
    const auto pid = std::to_string(::getpid());
    ASSERT_TRUE(used.starts_with(".game-audio-v2.json." + pid + ".")) << used;
    // stoull stops at the first non-digit, so a name ending in "7.tmp" yields 7. The prefix check
    // above guarantees that the cut falls right before the counter.
    std::uint64_t n = std::stoull(used.substr(std::string(".game-audio-v2.json." + pid + ".").size()));
    auto stale_tmp = user_temp_path(target, ::getpid(), n + 1);
    auto stale_bak_tmp = user_backup_temp_path(target, ::getpid(), n + 2);
    // Pins the name pattern that the clean-up of leftovers must recognise: a dot, the target name,
    // the process id, the counter and the suffix.
    EXPECT_EQ(stale_tmp.filename().string(), ".game-audio-v2.json." + pid + "." + std::to_string(n + 1) + ".tmp");
    EXPECT_EQ(stale_bak_tmp.filename().string(),
              ".game-audio-v2.json." + pid + "." + std::to_string(n + 2) + ".bak.tmp");
    spit(stale_tmp, "crashed");
    spit(stale_bak_tmp, "crashed too");

    // The planted names are already taken, so the write has to move on to free ones; the checks
    // below show that both leftovers keep their content.
    ASSERT_TRUE(write_user_file(target, "saved").has_value());
    EXPECT_EQ(slurp(target), "saved");
    EXPECT_EQ(slurp(dir / "game-audio-v2.bak"), "warm-up");
    EXPECT_EQ(slurp(stale_tmp), "crashed");
    EXPECT_EQ(slurp(stale_bak_tmp), "crashed too");
}

// A process id that no longer runs: a child that has ended and been reaped.
pid_t ended_process() {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stream flushing that the child copied from the test
    // program.
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    // Until it is reaped, an ended child remains as a zombie whose id still counts as existing, so
    // the wait has to come before the id is used as a dead one.
    return pid;
}

TEST_F(SettingsFileTest, StaleTemporariesOfEndedProcessesAreRemovedAndNothingElse) {
    const auto dead = std::to_string(ended_process());
    // This process and its parent are certainly running, so files that carry their ids must not be
    // taken for leftovers.
    const auto self = std::to_string(::getpid());
    const auto parent = std::to_string(::getppid());
    const std::vector<std::string> removed = {
        ".ui-preferences-v1.json." + dead + ".0.tmp",
        ".ui-preferences-v1.json." + dead + ".17.bak.tmp",
        ".game-presets-v1.json." + dead + ".3.tmp",
        ".odd.name.bak." + dead + ".5.tmp",  // a target whose own name ends in .bak
    };
    // Each name misses the pattern in one respect or belongs to a live process. The twenty-digit
    // id does not fit in 64 bits, so parsing has to reject overflow instead of wrapping to some
    // other id.
    const std::vector<std::string> kept = {
        ".ui-preferences-v1.json." + self + ".0.tmp",  // this process may be writing it
        ".ui-preferences-v1.json." + parent + ".1.bak.tmp",
        "ui-preferences-v1.json",
        "ui-preferences-v1.bak",
        "ui-preferences-v1.json." + dead + ".0.tmp",  // no leading dot: not ours
        "." + dead + ".0.tmp",                        // no target name
        ".x." + dead + ".tmp",                        // no counter
        ".x.abc.0.tmp",
        ".x." + dead + ".0.tmpx",
        ".x.0.0.tmp",                                 // no process 0
        ".x.99999999999999999999.0.tmp",              // beyond any process id
        ".job.state." + dead + "-1700000000000000000-0.tmp",  // the update writer's own pattern
    };
    for (const auto& name : removed) spit(dir / name, "cut short");
    for (const auto& name : kept) spit(dir / name, "keep");
    fs::create_directory(dir / (".dir.json." + dead + ".0.tmp"));  // only regular files go
    // The link leads to a regular file, so a check that follows links would wrongly accept it.
    fs::create_symlink(dir / "ui-preferences-v1.json", dir / (".link.json." + dead + ".0.tmp"));

    auto gone = remove_stale_user_temps(dir);
    // Folder order is unspecified, so both lists are sorted before they are compared.
    std::sort(gone.begin(), gone.end());
    auto expected = removed;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(gone, expected);
    std::set<std::string> left(kept.begin(), kept.end());
    left.insert(".dir.json." + dead + ".0.tmp");
    left.insert(".link.json." + dead + ".0.tmp");
    EXPECT_EQ(names_in(dir), left);
    // A missing folder gives an empty list, not an error.
    EXPECT_TRUE(remove_stale_user_temps(tmp / "missing").empty());
}

TEST_F(SettingsFileTest, LockIsExclusiveInsideOneProcessAndWaitsItsBound) {
    FakeClock clock;
    auto first = lock_config_dir(dir, clock);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(fs::is_regular_file(dir / ".config.lock"));
    int lock_fds = 0;  // a child the program starts must not inherit the lock
    // Entries here are links to the open files with resolved paths, so comparing them with the
    // lock path finds the descriptor the lock holds.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) != dir / ".config.lock") continue;
        ++lock_fds;
        EXPECT_TRUE(test_support::cloexec(std::stoi(e.path().filename().string())));
    }
    EXPECT_EQ(lock_fds, 1);

    // The first lock is still held. flock ties a lock to the open file, so a second open conflicts
    // even within one process, whereas fcntl record locks would let the same process through.
    auto second = lock_config_dir(dir, clock);
    EXPECT_EQ(second.error(), kLockTimeout);
    EXPECT_GE(clock.slept_ms(), kConfigLockWait.count());
    // The wait may not overshoot by a whole retry. With a wait of 100 ms and a retry of 25 ms,
    // four sleeps give 100, inside the accepted 100 to 124.
    EXPECT_LT(clock.slept_ms(), kConfigLockWait.count() + kConfigLockRetry.count());
    EXPECT_EQ(clock.sleeps(), kConfigLockWait / kConfigLockRetry);

    first.value().release();
    auto third = lock_config_dir(dir, clock);
    EXPECT_TRUE(third.has_value()) << third.error();
    // If release deleted the file, a process waiting on the old inode and one creating a new file
    // could both hold "the" lock.
    EXPECT_TRUE(fs::exists(dir / ".config.lock"));  // the lock file stays
}

TEST_F(SettingsFileTest, LockHeldByAnotherProcessFailsThenSucceedsOnceReleased) {
    // One pipe tells the parent that the child has the lock, the other tells the child to end, so
    // the order does not depend on timing.
    int held[2], go[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    auto lock_path = dir / ".config.lock";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The child reports failure as E, so the parent stops at once instead of testing against a
        // lock nobody holds.
        char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
        (void)!::write(held[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has tried the lock, so the attempts below cannot get in first.
    ASSERT_EQ(::read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    FakeClock clock;
    auto blocked = lock_config_dir(dir, clock);
    EXPECT_EQ(blocked.error(), kLockTimeout);
    EXPECT_GE(clock.slept_ms(), kConfigLockWait.count());

    // A short real wait also gives up once its own bound has passed.
    auto short_wait = lock_config_dir(dir, system_clock(), Millis(60));
    EXPECT_EQ(short_wait.error(), kLockTimeout);

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    // The child's exit closes its descriptor and so drops the lock; waiting for it ensures the
    // next attempt finds the lock free.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto after = lock_config_dir(dir, clock);
    ASSERT_TRUE(after.has_value()) << after.error();
    for (int fd : {held[0], held[1], go[0], go[1]}) ::close(fd);
}

TEST_F(SettingsFileTest, LockRefusesUnsafeFolders) {
    fs::create_directory_symlink(dir, tmp / "link");
    spit(tmp / "plain", "x");
    fs::create_directories(tmp / "odd");
    // With a folder in place of the lock file, opening it fails and the system's text is passed
    // on.
    fs::create_directory(tmp / "odd" / ".config.lock");
    EXPECT_EQ(lock_config_dir(tmp / "link").error(), kUpdatePathSymlink);
    EXPECT_EQ(lock_config_dir(tmp / "plain").error(), kCannotCreatePrivateDir);
    EXPECT_EQ(lock_config_dir(tmp / "odd").error(), "Is a directory");
    EXPECT_EQ(lock_config_dir("relative/user-data").error(), kUnsafeUpdatePath);

    auto created = lock_config_dir(tmp / "new" / "user-data");  // created on demand
    ASSERT_TRUE(created.has_value()) << created.error();
}

TEST_F(SettingsFileTest, LockedWriteTakesTheFolderLock) {
    FakeClock clock;
    ASSERT_TRUE(write_user_file(dir, "display-switch-v1.json", "{}", clock).has_value());
    EXPECT_EQ(slurp(dir / "display-switch-v1.json"), "{}");
    // A name with a path in it is refused, so the write cannot land outside the given folder.
    EXPECT_EQ(write_user_file(dir, "../escape.json", "{}", clock).error(), kUserDataFileNameInvalid);
    EXPECT_EQ(write_user_file(fs::path(), "x.json", "{}", clock).error(), kUserDataDirInvalid);
    {
        auto held = lock_config_dir(dir, clock);
        ASSERT_TRUE(held.has_value());
        // While the lock is held elsewhere the write fails and leaves the file alone; it does not
        // go ahead unlocked.
        EXPECT_EQ(write_user_file(dir, "display-switch-v1.json", "[]", clock).error(), kLockTimeout);
    }
    EXPECT_EQ(slurp(dir / "display-switch-v1.json"), "{}");
}

}  // namespace

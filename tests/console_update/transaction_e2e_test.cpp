// A console replacement end to end: a stand-in console (a child of this test) stages nothing but
// plays the console's side of the hand-over, the older driver build runs as the helper, the
// newer one is the package. This process is the child subreaper, so the helper and the consoles
// it starts come back to it to be reaped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "console_update/job.h"
#include "console_update/transaction.h"
#include "signed_updates/envelope.h"
#include "signed_updates/manifest.h"
#include "support/file_util.h"
#include "support/signed_updates/signer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::slurp;
using test_support::spit;

// Fixed, so the tests can name the install folder, the staged files and the expected tokens in
// advance. The same text has to be in the folder name, in the job and in the go token.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

// What the stand-in console does once the helper is prepared.
enum class Console { Go, Cancel, NoGo, GoAndStay, GoAndZombie };

struct ModeOutput {
    std::string out, err;
};

// The state letter of /proc/<pid>/stat, 'Z' also when the process is gone.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // With no process there is no stat file to read, and the answer is the same as for a zombie.
    // Callers ask only whether the process has ended, and both cases mean yes.
    if (!std::getline(stat, line)) return 'Z';
    // The program name stands in parentheses and may itself hold spaces or a closing one, so the
    // last ")" is the reliable mark. In "12 (a) b) S 1" the search finds the one after b, and the
    // state letter S is two characters further on.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 'Z' : line[close + 2];
}

// Ends and reaps every child of this process, the consoles handed to us included.
void end_children() {
    const pid_t self = getpid();
    // Children get 3 seconds to end by themselves. After that, each one still found is killed and
    // then reaped in a later pass, so no process goes on writing into folders that a test is about
    // to remove.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        int st = 0;
        // Reaps whatever has ended without waiting for the rest. Zombies are still listed in /proc
        // with this process as their parent, so without this step the scan below would keep
        // finding them.
        while (waitpid(-1, &st, WNOHANG) > 0) {
        }
        bool any = false;
        if (DIR* d = opendir("/proc")) {
            while (dirent* e = readdir(d)) {
                // Entries that are not process numbers turn into 0 and are skipped.
                const pid_t pid = atoi(e->d_name);
                if (pid <= 0) continue;
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string line;
                std::getline(stat, line);
                const auto close = line.rfind(')');
                if (close == std::string::npos) continue;
                char state = 0;
                int ppid = 0;
                // The two fields after the name are the state and the parent's id. Looking at the
                // parent finds processes this test did not start itself but inherited when their
                // own parent ended.
                if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != self) continue;
                any = true;
                if (std::chrono::steady_clock::now() >= deadline) kill(pid, SIGKILL);
            }
            closedir(d);
        }
        // The loop ends only after a pass that found no child. A process whose parent was still
        // alive in one pass may be handed to us in the next, so one pass would not be enough.
        if (!any) return;
        std::this_thread::sleep_for(20ms);
    }
}

struct Replacement : ::testing::Test {
    test_support::TempDir dir;
    fs::path app = dir / "app";
    fs::path target = app / "Tovren.AppImage";
    fs::path install = dir / "signed-updates" / ("install-" + kNonce);
    fs::path job_path = install / "job.json";
    fs::path helper = install / "helper.exe";
    // Kept as members and written out by SetUp, so a test can put other builds here and call SetUp
    // again to have the folders laid out with them.
    std::string older = slurp(TOVREN_DRIVER_OLDER);
    std::string newer = slurp(TOVREN_DRIVER_NEWER);
    std::vector<std::string> extra_env{"TOVREN_DRIVER_FAST=1"};

    static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    // Writes the files but removes nothing left by an earlier round. A test that calls it again
    // first ends the children and clears both folders, or backups and tokens of the last round
    // would still be there.
    void SetUp() override {
        ASSERT_FALSE(older.empty());
        ASSERT_FALSE(newer.empty());
        fs::create_directories(app);
        fs::create_directories(install);
        put(target, older, 0755);
        put(helper, older, 0755);
        put(install / "package.exe", newer, 0644);
        put(role("incoming"), newer, 0755);
    }
    // Runs before the members are destroyed, so the processes have ended by the time the temporary
    // folder is removed.
    void TearDown() override { end_children(); }

    static void put(const fs::path& p, const std::string& bytes, mode_t mode) {
        spit(p, bytes);
        // Sets the mode explicitly, because the mode given when a file is created is reduced by
        // the process's creation mask.
        chmod(p.c_str(), mode);
    }
    fs::path role(const std::string& r) const { return console_update::staged_file_path(target, r, kNonce); }
    fs::path sibling(const char* ext) const { return console_update::job_sibling(job_path, ext); }

    console_update::Job job_for(std::uint32_t parent, std::int64_t expires_in = 30 * 86400) const {
        const nlohmann::ordered_json artifact{{"kind", "console-linux-x86_64-appimage"},
                                              {"version", "0.4.39"},
                                              {"path", signed_updates::object_path(common::sha256_hex(newer), "appimage")},
                                              {"bytes", newer.size()},
                                              {"sha256", common::sha256_hex(newer)}};
        // The manifest is issued 10 days ago and by default expires in 30 days. An expires_in of
        // -86400 puts the end one day ago, still 9 days after the issue, so such a manifest is
        // well formed and merely too old.
        const std::uint64_t now = signed_updates::unix_now_secs();
        const nlohmann::ordered_json manifest{{"product", "tovren"},
                                              {"schema", 1},
                                              {"sequence", 5},
                                              {"issued", now - 10 * 86400},
                                              {"expires", now + expires_in},
                                              {"sources", {"https://updates.tovren.invalid/updates/tovren/v1/"}},
                                              {"artifacts", {artifact}}};
        console_update::Job job;
        job.target = target;
        job.package = install / "package.exe";
        job.old_sha256 = common::sha256_hex(older);
        job.envelope = signed_updates::testing::signed_envelope(manifest.dump());
        job.parent_pid = parent;
        job.nonce = kNonce;
        // Taken from the old console's bytes and not from the helper file on disk. A test can
        // therefore change that file and have it no longer match the job.
        job.helper_sha256 = common::sha256_hex(older);
        return job;
    }

    // Forks the stand-in console: it writes the job naming itself as the parent, starts the
    // helper and answers the hand-over. Returns the helper's process id after the stand-in did
    // its part (and was reaped, unless it stays or is left a zombie).
    pid_t hand_over(Console console, pid_t* stand_in_out = nullptr) {
        const fs::path helper_pid_file = dir / "helper.pid";
        // The parent waits for this file below. One left by an earlier round would give it the id
        // of a helper that has already ended.
        fs::remove(helper_pid_file);
        const pid_t stand_in = fork();
        if (stand_in == 0) {
            // This is the child's own id, so the job can be written only after the fork. The
            // helper takes this process for the old console and waits for it to exit before
            // replacing files.
            const auto job = job_for(static_cast<std::uint32_t>(getpid()));
            const std::string bytes = *console_update::write_job(job);
            spit(job_path, bytes);
            std::vector<std::string> env;
            for (char** e = environ; *e; ++e) env.emplace_back(*e);
            // The extra variables go to the helper and what it starts. The environment of the test
            // process stays as it is, so later runs through mode() are not affected by them.
            env.insert(env.end(), extra_env.begin(), extra_env.end());
            std::vector<char*> envp;
            // The pointers lead into the strings of env, so env must not be changed from here
            // until the helper is started.
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            // The digest is made from the same bytes that were written to the job file, as the
            // helper compares the two.
            std::string a0 = helper.string(), a1 = "--apply-signed-update=" + job_path.string(),
                        a2 = "--signed-job-sha256=" + common::sha256_hex(bytes);
            char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
            pid_t pid = 0;
            // The child leaves through _exit on every path that ends. A normal return or exit
            // would run the test framework and the cleanup of the shared temporary folder a second
            // time, in the wrong process.
            if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, envp.data()) != 0) _exit(3);
            spit(helper_pid_file, std::to_string(pid));
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // A helper that refuses the job writes a result and no prepared token, so waiting for
            // either one avoids sitting out the full 10 seconds.
            while (!fs::exists(sibling("prepared")) && !fs::exists(sibling("result.json")) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            // Like the console: nothing is answered to a helper that never got ready.
            if (!fs::exists(sibling("prepared"))) _exit(0);
            if (console == Console::Cancel) spit(sibling("cancel"), "cancel");
            // NoGo falls through both conditions and answers nothing, while the helper has
            // reported itself ready. The go token must carry the nonce.
            if (console == Console::Go || console == Console::GoAndStay || console == Console::GoAndZombie)
                spit(sibling("go"), kNonce);
            // Keeps the old console alive although it said go. It ends only when the test kills
            // it.
            if (console == Console::GoAndStay)
                for (;;) pause();
            _exit(0);
        }
        if (stand_in_out) *stand_in_out = stand_in;
        while (!fs::exists(helper_pid_file) || slurp(helper_pid_file).empty()) std::this_thread::sleep_for(5ms);
        const pid_t pid = std::stoi(slurp(helper_pid_file));
        if (console != Console::GoAndStay && console != Console::GoAndZombie) {
            int st = 0;
            waitpid(stand_in, &st, 0);
        }
        return pid;
    }

    // Waits until the helper has ended: it comes back to us once the stand-in is gone.
    void wait_helper(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            int st = 0;
            const pid_t got = waitpid(pid, &st, WNOHANG);
            if (got == pid) return;
            // Still the stand-in's child: ended once it is gone or a zombie.
            if (got < 0 && process_state(pid) == 'Z') return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "helper still running";
            std::this_thread::sleep_for(10ms);
        }
    }

    // One of the one-shot modes of the old console's copy, with its output.
    ModeOutput mode(const std::string& flag) {
        const fs::path out = dir / "mode.out", err = dir / "mode.err";
        // Sends the output and errors of the child into two files. They are emptied on each run,
        // so the text read back belongs to this run alone.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string a0 = helper.string(), a1 = flag + job_path.string();
        char* argv[] = {a0.data(), a1.data(), nullptr};
        pid_t pid = 0;
        // Uses the plain environment without extra_env. A fault set up to cut the helper therefore
        // does not strike again while the job is inspected or recovered.
        EXPECT_EQ(posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int st = 0;
        waitpid(pid, &st, 0);
        // The modes end with 0 even when they refuse or cannot decide, so callers have to tell
        // success from refusal by the error text.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        return {slurp(out), slurp(err)};
    }

    nlohmann::json record(const char* ext) const { return nlohmann::json::parse(slurp(sibling(ext))); }
    std::string phase() const { return record("transaction.json").at("phase"); }
    bool locked() const { return fs::exists(app / "Tovren-update.lock"); }
    nlohmann::json result() const { return record("result.json"); }
    // The stand-in hands over; the new console confirms and stays in place.
    void expect_replaced(Console console) {
        pid_t stand_in = 0;
        wait_helper(hand_over(console, &stand_in));
        EXPECT_EQ(result(), (nlohmann::json{{"error", nullptr}, {"ok", true}}));
        EXPECT_EQ(slurp(sibling("state.json")), R"({"automaticReplay":false,"ok":true,"originalRestored":false})");
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole programs into
        // the log.
        EXPECT_TRUE(slurp(target) == newer);
        EXPECT_EQ(phase(), "healthy");
        EXPECT_EQ(slurp(sibling("healthy")), kNonce);
        // After a confirmed replacement none of the helper's working files may remain beside the
        // console, and the backup is among them.
        for (const char* r : {"incoming", "previous", "rejected"}) EXPECT_FALSE(fs::exists(role(r))) << r;
        EXPECT_FALSE(locked());
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        int st = 0;
        waitpid(stand_in, &st, 0);
    }
};

TEST_F(Replacement, ANewConsoleThatConfirmsTakesThePlace) { expect_replaced(Console::Go); }

// The stand-in has exited but nobody reaped it yet: that counts as exited.
TEST_F(Replacement, AParentLeftAsAZombieCountsAsExited) { expect_replaced(Console::GoAndZombie); }

TEST_F(Replacement, ANewConsoleThatNeverConfirmsIsEndedAndTheOldOneRestarted) {
    extra_env.push_back("TOVREN_DRIVER_NO_CONFIRM=1");
    wait_helper(hand_over(Console::Go));
    EXPECT_EQ(result().at("error"), "新控制台未完成启动确认；旧版已启动");
    EXPECT_TRUE(slurp(target) == older);
    // The console that did not confirm is kept under its own name, while the backup is gone
    // because it became the target again.
    EXPECT_TRUE(slurp(role("rejected")) == newer);
    EXPECT_FALSE(fs::exists(role("previous")));
    EXPECT_EQ(phase(), "restored");
    EXPECT_EQ(slurp(sibling("restart.json")), R"({"nonce":")" + kNonce + R"(","oldRestarted":true,"phase":"restored"})");
    EXPECT_EQ(slurp(sibling("state.json")), R"({"automaticReplay":false,"ok":false,"originalRestored":true})");
    EXPECT_FALSE(locked());
    // The restarted old console ran without arguments and left its mark.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    bool started = false;
    // The helper may end before the console it restarted has written its mark, so the folder is
    // watched for up to 10 seconds.
    while (!started && std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : fs::directory_iterator(app)) started = started || e.path().filename().string().starts_with("started-");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(started);
}

TEST_F(Replacement, AHandOverThatDoesNotHappenLeavesTheOldConsole) {
    struct Case {
        Console console;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Console::Cancel, "控制台取消交接"},
        {Console::NoGo, "未收到控制台交接确认"},
        {Console::GoAndStay, "旧控制台尚未退出，未替换文件"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        for (const char* ext : {"execution.lock", "prepared", "go", "cancel", "result.json", "state.json"})
            fs::remove(sibling(ext));
        pid_t stand_in = 0;
        wait_helper(hand_over(c.console, &stand_in));
        EXPECT_EQ(result(), (nlohmann::json{{"error", c.error}, {"ok", false}}));
        EXPECT_EQ(slurp(sibling("state.json")), R"({"automaticReplay":false,"ok":false,"originalRestored":true})");
        EXPECT_TRUE(slurp(target) == older);
        // The record stops at "prepared", the phase before any file is touched. That is why the
        // old console needs no repair and the lock can be released.
        EXPECT_EQ(phase(), "prepared");
        EXPECT_FALSE(fs::exists(role("previous")));
        EXPECT_FALSE(locked());
        if (c.console == Console::GoAndStay) kill(stand_in, SIGKILL);
        int st = 0;
        waitpid(stand_in, &st, 0);
    }
}

TEST_F(Replacement, AHelperThatIsNotTheOldConsoleOrFindsABackupChangesNothing) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a helper one byte off", [this] { put(helper, older + "x", 0755); }, "程序摘要不匹配，请保留现场人工核对"},
        {"a backup left behind", [this] { put(role("previous"), older, 0755); }, "旧程序备份已存在"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: processes first, so nothing writes into the folders while they are
        // removed, then a full layout, and the case's own change last so that SetUp does not undo
        // it.
        end_children();
        fs::remove_all(dir / "signed-updates");
        fs::remove_all(app);
        SetUp();
        c.arrange();
        wait_helper(hand_over(Console::Cancel));
        EXPECT_EQ(result(), (nlohmann::json{{"error", c.error}, {"ok", false}}));
        EXPECT_EQ(phase(), "preparing");
        EXPECT_TRUE(slurp(target) == older);
        EXPECT_FALSE(locked());
        EXPECT_FALSE(fs::exists(sibling("prepared")));
    }
    // The job was used: a second helper run on it stops at the execution lock, before any lock.
    const std::string bytes = slurp(job_path);
    // Removed so that the result read below comes from the second run. The execution lock of the
    // first run stays, and it is what this run has to meet.
    fs::remove(sibling("result.json"));
    const fs::path out = dir / "second.out";
    std::string a0 = helper.string(), a1 = "--apply-signed-update=" + job_path.string(),
                a2 = "--signed-job-sha256=" + common::sha256_hex(bytes);
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(result(), (nlohmann::json{{"error", "Update staging file already exists or is unavailable"}, {"ok", false}}));
    EXPECT_FALSE(locked());
    // And a recover run by a program that is not the old console refuses.
    put(helper, newer, 0755);
    // Recovery starts from an update lock that names the job, so one is written by hand. It has to
    // survive the refusal, because nothing has been settled.
    put(app / "Tovren-update.lock", console_update::update_lock_content(job_path), 0600);
    EXPECT_EQ(mode("--recover-signed-update=").err, "程序摘要不匹配，请保留现场人工核对\n");
    EXPECT_TRUE(locked());
}

// A folder that takes no hard links: the backup is a byte copy with the console's permission bits,
// and the roll-back puts that copy back in place.
TEST_F(Replacement, ABackupCopiedWhereNoLinkCanBeMadeKeepsThePermissionBits) {
    // Group-writable, which the creation mask alone would clear.
    chmod(target.c_str(), 0775);
    // Makes the first link call on a path containing "Tovren-previous-" fail without ending the
    // helper, which pushes it to the copy. Withholding the confirmation then forces the roll-back,
    // so the copied backup is the file that ends up as the target.
    extra_env = {"TOVREN_DRIVER_FAST=1", "TOVREN_DRIVER_NO_CONFIRM=1", "LD_PRELOAD=" + std::string(TOVREN_CRASH_SHIM),
                 "TOVREN_CRASH_OP=link", "TOVREN_CRASH_PATH=Tovren-previous-", "TOVREN_CRASH_NTH=1",
                 "TOVREN_CRASH_WHEN=fail"};
    wait_helper(hand_over(Console::Go));
    EXPECT_EQ(result().at("error"), "新控制台未完成启动确认；旧版已启动");
    EXPECT_TRUE(slurp(target) == older);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // With a usual creation mask of 022 a file made with mode 0775 would come out as 0755. Finding
    // 0775 shows that the bits were set again after the copy was created.
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    EXPECT_EQ(phase(), "restored");
    EXPECT_FALSE(locked());
}

// A job whose channel manifest has expired since: putting the old console back needs no fresh
// manifest, settling a healthy new one does.
TEST_F(Replacement, AnExpiredManifestStillRestoresButConfirmsNothing) {
    // No hand-over takes place in this test, so the parent id is just a filler. The files below
    // are laid out by hand as a cut would leave them.
    const auto job = job_for(1, -86400);
    spit(job_path, *console_update::write_job(job));
    put(sibling("execution.lock"), "Single-use helper intent", 0600);
    put(app / "Tovren-update.lock", console_update::update_lock_content(job_path), 0600);
    const std::string new_sha = common::sha256_hex(newer);
    // The picture of a cut right after the swap: the incoming file has become the target, the old
    // console waits as the backup and the record still says "replacing". Inspection has to find
    // the restore from these files together.
    fs::remove(role("incoming"));
    put(target, newer, 0755);
    put(role("previous"), older, 0755);
    ASSERT_TRUE(console_update::write_transaction_phase(job_path, job, new_sha, "replacing"));
    EXPECT_EQ(mode("--inspect-signed-update=").out, "replacing: Restore\n");
    EXPECT_EQ(mode("--recover-signed-update=").err, "");
    EXPECT_TRUE(slurp(target) == older);
    EXPECT_FALSE(locked());

    // The first half restored the old console and released the lock, so the second scene needs the
    // new console, the lock and the record again, plus the token of a confirmed start. The
    // rejected copy left by the restore is removed because a healthy job has none.
    put(target, newer, 0755);
    fs::remove(role("rejected"));
    put(sibling("healthy"), kNonce, 0600);
    put(app / "Tovren-update.lock", console_update::update_lock_content(job_path), 0600);
    ASSERT_TRUE(console_update::write_transaction_phase(job_path, job, new_sha, "healthy"));
    EXPECT_EQ(mode("--inspect-signed-update=").out, "healthy: Healthy\n");
    EXPECT_EQ(mode("--recover-signed-update=").err, std::string(signed_updates::kExpiredManifestText) + "\n");
    // The lock stays, so the job is still open after the refusal and can be looked at again.
    EXPECT_TRUE(locked());
}

// The test-trust builds of the console itself, through the program's own entry: its helper run
// ends on the console's cancel, and after a cut its inspect and recover modes settle the job.
TEST_F(Replacement, TheConsolesOwnEntryRunsTheHelperAndItsModes) {
    older = slurp(TOVREN_CONSOLE_OLDER);
    newer = slurp(TOVREN_CONSOLE_NEWER);
    ASSERT_FALSE(older.empty());
    // SetUp has already laid out the driver builds, so the folders are cleared and filled again
    // with the two consoles loaded above.
    fs::remove_all(dir / "signed-updates");
    fs::remove_all(app);
    SetUp();
    wait_helper(hand_over(Console::Cancel));
    EXPECT_EQ(result(), (nlohmann::json{{"error", "控制台取消交接"}, {"ok", false}}));
    EXPECT_EQ(slurp(sibling("state.json")), R"({"automaticReplay":false,"ok":false,"originalRestored":true})");
    EXPECT_FALSE(locked());

    fs::remove_all(dir / "signed-updates");
    fs::remove_all(app);
    SetUp();
    // Cuts the helper just before the third rename of its transaction record. The first two stored
    // "preparing" and "prepared", so "prepared" is what remains on disk and the console has not
    // been touched.
    extra_env = {"LD_PRELOAD=" + std::string(TOVREN_CRASH_SHIM), "TOVREN_CRASH_OP=rename",
                 "TOVREN_CRASH_PATH=job.transaction.json", "TOVREN_CRASH_NTH=3", "TOVREN_CRASH_WHEN=before"};
    wait_helper(hand_over(Console::Go));
    EXPECT_EQ(mode("--inspect-signed-update=").out, "prepared: Original\n");
    EXPECT_EQ(mode("--recover-signed-update=").err, "");
    EXPECT_TRUE(slurp(target) == older);
    // Recovery records "restored" even though the old console never left its place, so a job
    // settled this way ends in the same phase as a real roll-back.
    EXPECT_EQ(phase(), "restored");
    EXPECT_FALSE(locked());
}

// Each point: the operation, a text of its path, which such call, before or after it, whether
// the new console confirms, and what inspect names after the cut.
struct CrashPoint {
    const char* op;
    const char* path;
    // Counts the matching calls from 1. Renames of the transaction record store the phases in
    // turn: 1 preparing, 2 prepared, 3 replacing, 4 starting, then 5 healthy or, without a
    // confirmation, 5 rolling-back and 6 restored. A cut "before" call 4 thus still shows
    // replacing, and "after" it shows starting.
    int nth;
    const char* when;
    bool confirms;
    // The recorded phase, then what the files on disk call for. The two can differ in one phase:
    // "replacing" means Original until the new console is renamed into place and Restore from then
    // on.
    const char* state;
};

// Follows the helper's order of work, first with a confirmation and then through the roll-back.
// The phase is stored before the step it announces, so a cut between the two leaves a record that
// is ahead of the files. In "starting" the record cannot tell whether the new console has run,
// hence Manual. A change to the number or order of renames in the helper shifts the counts here.
const CrashPoint kCrashPoints[] = {
    {"rename", "job.transaction.json", 2, "before", true, "preparing: Original"},
    {"rename", "job.transaction.json", 3, "before", true, "prepared: Original"},
    {"rename", "job.transaction.json", 3, "after", true, "replacing: Original"},
    {"link", "Tovren-previous-", 1, "before", true, "replacing: Original"},
    {"link", "Tovren-previous-", 1, "after", true, "replacing: Original"},
    {"rename", "/app/Tovren.AppImage", 1, "before", true, "replacing: Original"},
    {"rename", "/app/Tovren.AppImage", 1, "after", true, "replacing: Restore"},
    {"rename", "job.transaction.json", 4, "before", true, "replacing: Restore"},
    {"rename", "job.transaction.json", 4, "after", true, "starting: Manual"},
    {"spawn", "/app/Tovren.AppImage", 1, "before", true, "starting: Manual"},
    {"rename", "job.transaction.json", 5, "after", true, "healthy: Healthy"},
    {"unlink", "Tovren-previous-", 1, "after", true, "healthy: Healthy"},
    {"rename", "job.transaction.json", 5, "after", false, "rolling-back: Restore"},
    {"link", "Tovren-rejected-", 1, "after", false, "rolling-back: Restore"},
    {"rename", "/app/Tovren.AppImage", 2, "before", false, "rolling-back: Restore"},
    {"rename", "/app/Tovren.AppImage", 2, "after", false, "rolling-back: Original"},
    {"rename", "job.transaction.json", 6, "after", false, "restored: Original"},
    {"spawn", "/app/Tovren.AppImage", 2, "before", false, "restored: Original"},
};

TEST_F(Replacement, ACutAtEveryStepIsNamedAndRecoveredOrKeptForAnOperator) {
    for (const CrashPoint& p : kCrashPoints) {
        const std::string name = std::string(p.op) + " " + p.path + " #" + std::to_string(p.nth) + " " + p.when +
                                 (p.confirms ? "" : " (no confirmation)");
        SCOPED_TRACE(name);
        end_children();
        fs::remove_all(dir / "signed-updates");
        fs::remove_all(app);
        SetUp();
        // Assigned anew for each point, so the no-confirmation setting added below does not leak
        // into later ones.
        extra_env = {"TOVREN_DRIVER_FAST=1", std::string("LD_PRELOAD=") + TOVREN_CRASH_SHIM,
                     std::string("TOVREN_CRASH_OP=") + p.op, std::string("TOVREN_CRASH_PATH=") + p.path,
                     "TOVREN_CRASH_NTH=" + std::to_string(p.nth), std::string("TOVREN_CRASH_WHEN=") + p.when};
        if (!p.confirms) extra_env.push_back("TOVREN_DRIVER_NO_CONFIRM=1");
        wait_helper(hand_over(Console::Go));
        // A helper that ran to its end would have written a result. Its absence shows that the
        // chosen call was really reached; a count that no longer matches the helper stops the test
        // here.
        ASSERT_FALSE(fs::exists(sibling("result.json"))) << "the helper was not cut";
        end_children();  // a new console the helper left behind

        // Inspection comes first because recovery changes the files and the record it would
        // describe.
        const ModeOutput inspected = mode("--inspect-signed-update=");
        EXPECT_EQ(inspected.out, std::string(p.state) + "\n");
        EXPECT_EQ(inspected.err, "");
        const ModeOutput recovered = mode("--recover-signed-update=");
        const std::string_view state(p.state);
        const std::string t = slurp(target);
        // Whatever the moment of the cut, the target must be one of the two programs in full,
        // never a partial file or nothing.
        EXPECT_TRUE(t == older || t == newer) << "the target is no whole console";
        // Manual is the one outcome where recovery leaves everything as it is and keeps the lock.
        // In the others the lock is released: Healthy keeps the new console, while Original and
        // Restore both end with the old one and the phase "restored".
        if (state.ends_with("Manual")) {
            EXPECT_EQ(recovered.err, "状态不明，保留事务锁、记录和备份\n");
            EXPECT_TRUE(locked());
        } else {
            EXPECT_EQ(recovered.err, "");
            EXPECT_TRUE(t == (state.ends_with("Healthy") ? newer : older));
            EXPECT_FALSE(locked());
            if (!state.ends_with("Healthy")) {
                EXPECT_EQ(phase(), "restored");
            }
        }
    }
}

}  // namespace

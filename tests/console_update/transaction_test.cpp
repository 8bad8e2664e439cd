// The transaction record, its classification into a recovery action, the recovery itself and
// the file swap, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "console_update/helper_run.h"
#include "console_update/replacement.h"
#include "console_update/transaction.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using console_update::Verdict;
using test_support::slurp;
using test_support::spit;

// Exercises an update that swaps one console file for another: its record, the verdict drawn from
// the files, the recovery and the swap itself. The fixture prepares a job and its matching lock
// but no console file, so a test lays down the bytes, tokens and record it needs.
// inspect_transaction turns that scene into a verdict or an error, and recover_console_update is
// then handed a verdict by its caller. The old and new bytes are both 17 characters long, so
// length can't tell them apart, only content.
const std::string kOld = "old console bytes";
const std::string kNew = "new console bytes";
const std::string kOther = "some other bytes";
const std::string kNonce = "00112233445566778899aabbccddeeff";

// dir is declared first because target and job_path are built from it, and members are initialised
// in declaration order.
struct Transaction : ::testing::Test {
    test_support::TempDir dir;
    fs::path target = dir / "app" / "Tovren.AppImage";
    fs::path job_path = dir / "install" / "job.json";
    console_update::Job job;
    std::string new_sha = common::sha256_hex(kNew);

    void SetUp() override {
        fs::create_directories(target.parent_path());
        fs::create_directories(job_path.parent_path());
        job.target = target;
        job.package = job_path.parent_path() / "package.exe";
        job.old_sha256 = common::sha256_hex(kOld);
        job.envelope = {1, "7b7d", std::string(128, '0')};
        job.parent_pid = 1;
        job.nonce = kNonce;
        // The lock's place follows from the target and its content from the job path. Inspection
        // refuses a lock with other content, so without this line the tests of records and
        // verdicts would stop there.
        spit(console_update::update_lock_path(target), console_update::update_lock_content(job_path));
    }
    // The nonce is part of the lookup, so the previous, incoming and rejected files belong to this
    // one job.
    fs::path role(const char* r) const { return console_update::staged_file_path(target, r, kNonce); }
    fs::path sibling(const char* ext) const { return console_update::job_sibling(job_path, ext); }
    // A failed ASSERT_TRUE returns from this helper only; the calling test runs on with whatever
    // record was there before.
    void record(const std::string& phase) {
        ASSERT_TRUE(console_update::write_transaction_phase(job_path, job, new_sha, phase));
    }
    // Goes around write_transaction_phase, so a test can lay down a record the real writer would
    // not produce.
    void record_json(const nlohmann::json& j) { spit(sibling("transaction.json"), j.dump()); }
    nlohmann::json good_record() const {
        return nlohmann::json::parse(*console_update::transaction_record_json(job, new_sha, "replacing"));
    }
    // A record that is accepted by mistake yields "ok", which then shows up in the failed
    // comparison beside the expected error.
    std::string inspect_error() {
        auto r = console_update::inspect_transaction(job_path, job);
        return r ? "ok" : r.error();
    }
};

TEST_F(Transaction, TheRecordIsCompactWithItsKeysInByteOrder) {
    const auto bytes = console_update::transaction_record_json(job, new_sha, "prepared");
    ASSERT_TRUE(bytes);
    // Keys are sorted by byte, so newSha256 comes before nonce ('e' < 'o'), and there is no space
    // between tokens. The path is spliced in raw, which holds only while it has no character that
    // JSON must escape.
    EXPECT_EQ(*bytes, R"({"automaticReplay":false,"jobSha256":")" + *console_update::job_digest(job) +
                          R"(","newSha256":")" + new_sha + R"(","nonce":")" + kNonce + R"(","oldSha256":")" +
                          job.old_sha256 + R"(","phase":"prepared","target":")" + target.string() + R"("})");
}

TEST_F(Transaction, ARecordThatDoesNotBelongToTheJobIsRefused) {
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        std::string error;
    };
    // Each case spoils one field of a valid record. A newSha256 of the wrong type (5) counts as
    // missing, while a string of the wrong shape ("abc") or one equal to the old digest counts as
    // invalid. The nonce must match in letter case too, unlike the digests.
    const std::vector<Case> cases = {
        {"replayed", [](auto& j) { j["automaticReplay"] = true; }, console_update::kStateUnconfirmedText},
        {"nonce in other case", [](auto& j) { j["nonce"] = "00112233445566778899AABBCCDDEEFF"; },
         console_update::kStateUnconfirmedText},
        {"other job", [](auto& j) { j["jobSha256"] = std::string(64, 'a'); }, console_update::kStateUnconfirmedText},
        {"other target", [](auto& j) { j["target"] = "/elsewhere/Tovren.AppImage"; },
         console_update::kStateUnconfirmedText},
        {"no phase", [](auto& j) { j.erase("phase"); }, console_update::kMissingPhaseText},
        {"no candidate", [](auto& j) { j["newSha256"] = 5; }, console_update::kMissingNewShaText},
        {"candidate is the old one", [this](auto& j) { j["newSha256"] = job.old_sha256; },
         console_update::kDigestInvalidText},
        {"short candidate", [](auto& j) { j["newSha256"] = "abc"; }, console_update::kDigestInvalidText},
    };
    spit(target, kOld);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh record for each case, so that one change does not carry over into the next.
        auto j = good_record();
        c.change(j);
        record_json(j);
        EXPECT_EQ(inspect_error(), c.error);
    }
    // Text that does not parse has its own error and is returned, not thrown.
    spit(sibling("transaction.json"), "not json");
    EXPECT_EQ(inspect_error(), console_update::kRecordInvalidText);
    // A lock for another job is the first refusal.
    record("replacing");
    // The record just written is valid, so the lock is the only thing wrong here.
    spit(console_update::update_lock_path(target), "/other/job.json");
    EXPECT_EQ(inspect_error(), console_update::kUpdateLockMismatchText);
}

// What each file is: absent, the old or the new console, or something else.
enum F { No, Old, New, Other };

// The four file states stand for target, previous, incoming and rejected, in that order; the rows
// below are filled by position.
struct Scene {
    const char* phase;
    F t, p, i, r;
    std::vector<const char*> tokens;  // job siblings present ("healthy" holds the nonce)
    Verdict want;
};

TEST_F(Transaction, FilesAndPhaseNameTheRecoveryAction) {
    // The same files can mean different things by phase. New at the target, Old as previous and
    // New as rejected is Manual under "replacing" but Restore under "rolling-back". An unknown
    // phase such as "someday" gives Manual and not an error.
    const std::vector<Scene> scenes = {
        {"healthy", New, Old, No, No, {"healthy"}, Verdict::Healthy},
        {"healthy", New, No, No, No, {}, Verdict::Manual},  // no token
        {"healthy", New, No, New, No, {"healthy"}, Verdict::Manual},
        {"prepared", Old, No, New, No, {"prepared", "go"}, Verdict::Original},
        {"prepared", Old, No, New, No, {"healthy"}, Verdict::Manual},
        {"preparing", Old, No, New, No, {}, Verdict::Original},
        {"preparing", Old, No, New, No, {"go"}, Verdict::Manual},
        {"preparing", Old, No, No, No, {}, Verdict::Manual},
        {"replacing", Old, Old, New, No, {}, Verdict::Original},
        {"replacing", No, Old, No, No, {}, Verdict::Restore},
        {"replacing", New, Old, No, No, {}, Verdict::Restore},
        {"replacing", New, Old, No, New, {}, Verdict::Manual},
        {"replacing", New, No, No, No, {}, Verdict::Manual},
        {"replacing", Other, Old, No, No, {}, Verdict::Manual},
        {"rolling-back", New, Old, No, New, {}, Verdict::Restore},
        {"rolling-back", No, Old, No, New, {}, Verdict::Restore},
        {"rolling-back", Old, No, No, New, {}, Verdict::Original},
        {"restored", Old, No, No, New, {}, Verdict::Original},
        {"not-replaced", Old, No, New, No, {}, Verdict::Original},
        {"not-replaced", Old, Old, New, No, {}, Verdict::Manual},
        {"starting", New, Old, No, No, {}, Verdict::Manual},
        {"manual-recovery", New, Old, No, No, {}, Verdict::Manual},
        {"someday", Old, No, No, No, {}, Verdict::Manual},
        // A backup or a candidate of the wrong bytes is never acted on.
        {"replacing", New, Other, No, No, {}, Verdict::Manual},
        {"restored", Old, No, Other, No, {}, Verdict::Manual},
    };
    for (const Scene& s : scenes) {
        // The trace prints the enum values, No 0, Old 1, New 2, Other 3, so the scene with only a
        // backup left reads "replacing T0 P1 I0 R0".
        SCOPED_TRACE(std::string(s.phase) + " T" + std::to_string(s.t) + " P" + std::to_string(s.p) + " I" +
                     std::to_string(s.i) + " R" + std::to_string(s.r));
        const std::pair<fs::path, F> files[] = {{target, s.t}, {role("previous"), s.p}, {role("incoming"), s.i},
                                                {role("rejected"), s.r}};
        for (const auto& [path, f] : files) {
            // Scenes share one folder, so leftovers go first; removing a file that is absent is no
            // error.
            fs::remove(path);
            if (f != No) spit(path, f == Old ? kOld : f == New ? kNew : kOther);
        }
        // A new token used in a scene must be added to this list as well, or it stays behind for
        // the scenes after it.
        for (const char* ext : {"healthy", "prepared", "go"}) fs::remove(sibling(ext));
        for (const char* ext : s.tokens) spit(sibling(ext), kNonce);
        record(s.phase);
        const auto r = console_update::inspect_transaction(job_path, job);
        // Manual is a successful result too; an error here means the record or the lock was
        // refused.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->phase, s.phase);
        EXPECT_EQ(r->new_sha256, new_sha);
        // Compared as words, so a failure names both verdicts in readable form.
        EXPECT_EQ(console_update::verdict_word(r->action), console_update::verdict_word(s.want));
    }
}

TEST_F(Transaction, DigestsCompareWithoutRegardToCase) {
    spit(target, kNew);
    spit(role("previous"), kOld);
    auto j = good_record();
    std::string upper = new_sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // If case mattered, the target would match neither digest and the verdict would be Manual, as
    // for a target of other bytes.
    j["newSha256"] = upper;
    record_json(j);
    const auto r = console_update::inspect_transaction(job_path, job);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->action, Verdict::Restore);
    EXPECT_TRUE(console_update::verify_file_sha256(target, upper));
    EXPECT_EQ(console_update::verify_file_sha256(target, job.old_sha256).error(), console_update::kDigestMismatchText);
}

TEST_F(Transaction, RecoverPutsThePreviousConsoleBackOrSettlesTheRecords) {
    // The swap was cut after the target was removed: the previous file goes back.
    spit(role("previous"), kOld);
    record("replacing");
    // Recovery does not get its verdict from here but from the argument below, so the two are
    // checked separately.
    ASSERT_EQ(console_update::inspect_transaction(job_path, job)->action, Verdict::Restore);
    ASSERT_TRUE(console_update::recover_console_update(job_path, job, new_sha, Verdict::Restore));
    EXPECT_EQ(slurp(target), kOld);
    EXPECT_FALSE(fs::exists(role("previous")));
    EXPECT_EQ(nlohmann::json::parse(slurp(sibling("transaction.json")))["phase"], "restored");
    EXPECT_FALSE(fs::exists(console_update::update_lock_path(target)));

    // The new console in place: it is kept as rejected and the old one renamed over it.
    spit(console_update::update_lock_path(target), console_update::update_lock_content(job_path));
    // The recovery above removed the lock, hence the new one. The record still says "restored", as
    // this step calls the recovery directly without inspecting first.
    spit(target, kNew);
    spit(role("previous"), kOld);
    ASSERT_TRUE(console_update::recover_console_update(job_path, job, new_sha, Verdict::Restore));
    EXPECT_EQ(slurp(target), kOld);
    EXPECT_EQ(slurp(role("rejected")), kNew);

    // Healthy settles only the lock, and writes no phase.
    spit(console_update::update_lock_path(target), console_update::update_lock_content(job_path));
    spit(target, kNew);
    record("healthy");
    ASSERT_TRUE(console_update::recover_console_update(job_path, job, new_sha, Verdict::Healthy));
    EXPECT_EQ(nlohmann::json::parse(slurp(sibling("transaction.json")))["phase"], "healthy");
    EXPECT_FALSE(fs::exists(console_update::update_lock_path(target)));

    // Original with the new console at the target refuses, and the lock stays.
    spit(console_update::update_lock_path(target), console_update::update_lock_content(job_path));
    // The target still holds the new bytes from the healthy step, so it fails the check against
    // the old digest.
    EXPECT_EQ(console_update::recover_console_update(job_path, job, new_sha, Verdict::Original).error(),
              console_update::kDigestMismatchText);
    EXPECT_EQ(console_update::recover_console_update(job_path, job, new_sha, Verdict::Manual).error(),
              console_update::kManualRecoveryText);
    // One check covers both refusals above, since neither may release the lock.
    EXPECT_TRUE(fs::exists(console_update::update_lock_path(target)));
}

TEST_F(Transaction, TheSwapKeepsTheOldConsoleAndNeverOverwritesABackup) {
    spit(target, kOld);
    // An unusual mode with execute bits, which a newly created file would not get by default, so
    // finding it on the backup shows that the mode was kept.
    chmod(target.c_str(), 0751);
    spit(role("incoming"), kNew);
    const auto old_sha = job.old_sha256;
    // The digests follow the files: first what the target must hold now, then what the replacement
    // must hold.
    ASSERT_TRUE(console_update::replace_file(target, role("incoming"), role("previous"), old_sha, new_sha));
    EXPECT_EQ(slurp(target), kNew);
    EXPECT_EQ(slurp(role("previous")), kOld);
    EXPECT_FALSE(fs::exists(role("incoming")));
    struct stat st{};
    ASSERT_EQ(stat(role("previous").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    // A backup already there, a replacement of other bytes, a file in another folder.
    spit(role("incoming"), kOld);
    // Target and incoming have changed places, so the digests are swapped too and both are right;
    // the existing backup is the only reason to refuse.
    EXPECT_EQ(console_update::replace_file(target, role("incoming"), role("previous"), new_sha, old_sha).error(),
              console_update::kBackupExistsText);
    // With the backup gone, the next call gets as far as the wrong digest.
    fs::remove(role("previous"));
    EXPECT_EQ(console_update::replace_file(target, role("incoming"), role("previous"), new_sha, new_sha).error(),
              console_update::kDigestMismatchText);
    // This file was never created, yet the error is about its folder.
    EXPECT_EQ(console_update::replace_file(target, dir / "elsewhere.AppImage", role("previous"), new_sha, old_sha)
                  .error(),
              console_update::kSameFolderText);
    // None of the three refusals touched the target.
    EXPECT_EQ(slurp(target), kNew);
}

TEST_F(Transaction, AnAppImageConsoleStartsWithACleanedEnvironment) {
    // Neither path in this test exists on disk, so AppImage handling is chosen by the path alone.
    const auto c = console_update::console_command(target, {"--update-health=/x/job.json"});
    EXPECT_EQ(c.program, target);
    EXPECT_EQ(c.args, (std::vector<std::string>{"--update-health=/x/job.json"}));
    EXPECT_EQ(c.unset,
              (std::vector<std::string>{"APPIMAGE", "APPDIR", "ARGV0", "OWD", "LD_PRELOAD", "LD_LIBRARY_PATH"}));
    // Tells the AppImage runtime to unpack itself and run, with no FUSE mount needed.
    EXPECT_EQ(c.set, (std::map<std::string, std::string>{{"APPIMAGE_EXTRACT_AND_RUN", "1"}}));
    const auto plain = console_update::console_command(dir / "app" / "Tovren.exe", {});
    EXPECT_TRUE(plain.unset.empty());
    EXPECT_TRUE(plain.set.empty());
}

TEST_F(Transaction, AGoBeforeTheHelperIsPreparedIsRefused) {
    console_update::Timings fast;
    // Keeps the wait that ends without a valid go short.
    fast.go_wait = std::chrono::milliseconds(200);
    spit(sibling("go"), kNonce);
    EXPECT_EQ(console_update::wait_for_console_handover(job_path, kNonce, fast).error(), console_update::kEarlyGoText);
    // The early go is noticed before the prepared token is written.
    EXPECT_FALSE(fs::exists(sibling("prepared")));
    // A go of another value is no go.
    fs::remove(sibling("go"));
    // Waits for the prepared token so that its go is not an early one; the value has the nonce's
    // length but not its content.
    std::thread late([&] {
        while (!fs::exists(sibling("prepared"))) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        spit(sibling("go"), std::string(32, 'f'));
    });
    // EXPECT and not ASSERT: returning before the join would destroy a joinable thread and end the
    // program.
    EXPECT_EQ(console_update::wait_for_console_handover(job_path, kNonce, fast).error(), console_update::kNoGoText);
    late.join();
    EXPECT_EQ(slurp(sibling("prepared")), kNonce);
}

}  // namespace

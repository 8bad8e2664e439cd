/*
 * Runs the inspect, recover and apply update modes against a fake helper and a fake file service,
 * then checks the exit status, the printed text and the records left in a temporary folder. A mode
 * reaches both fakes through the callbacks in app::Services. The helper logs each call as text,
 * and the file fake can push its writes into the same vector, so one list shows the order of
 * helper calls and file writes. The fake job copies g_target when it is read, so the fixture sets
 * that path before a mode runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

#include "app/update_modes.h"
#include "support/temp_dir.h"

namespace {

using console_update::Verdict;
namespace fs = std::filesystem;

// A file that can't be opened gives an empty string and no error. JSON parsing of that text then
// throws, so a record that was never written still fails its test.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The console the fake job replaces; its folder holds the update lock.
fs::path g_target = "/opt/tovren/console";

// Builds a new job on each call from the current g_target, so jobs made after SetUp point into
// that test's own folder.
std::shared_ptr<const console_update::Job> fake_job() {
    auto job = std::make_shared<console_update::Job>();
    job->old_sha256 = "exe-digest";
    job->target = g_target;
    return job;
}

// Has no content of its own. It gives an Inspection a real object to hand to agrees_with, which
// answers from a flag and ignores it.
struct FakeTransaction : console_update::Transaction {};

struct FakeManifest : console_update::Manifest {
    bool asset_ok = true;
    bool agrees = true;
    // True only for the name that platform_asset_name returns below, so a mode that asks about
    // another name gets the mismatch path even with asset_ok set.
    bool names_asset(std::string_view asset) const override { return asset_ok && asset == "console-linux"; }
    bool agrees_with(const console_update::Transaction&) const override { return agrees; }
    std::string console_sha256() const override { return "new-digest"; }
};

// Records every step; `fail_at` makes that step throw its text.
struct FakeHelper : console_update::UpdateHelper {
    std::vector<std::string> steps;
    // Must equal the whole logged text, suffixes included. For example, "verify_file_sha256" alone
    // matches nothing, while "verify_file_sha256:exe-digest:installed" does.
    std::string fail_at;
    std::string fail_text = "step failed";
    Verdict verdict = Verdict::Healthy;
    bool manifest_asset_ok = true;
    bool manifest_agrees = true;
    // Stays empty until the envelope is verified, so a test can tell "not called" from "called
    // without an expiry check".
    std::optional<bool> expiry_checked;
    bool lock_open = false;

    // Mirrors its own lifetime in the helper's lock_open flag. It holds a reference to that flag,
    // so it must not outlive the helper.
    struct Lock : console_update::ExecutionLock {
        bool& open;
        explicit Lock(bool& o) : open(o) { open = true; }
        ~Lock() override { open = false; }
    };

    // Logs before it throws, so the failing step is the last entry it adds to the list.
    void step(const std::string& name) {
        steps.push_back(name);
        if (name == fail_at) throw std::runtime_error(fail_text);
    }

    std::unique_ptr<console_update::ExecutionLock> open_execution_lock(const fs::path& lock) override {
        // The step comes before the lock object exists, so a failure here leaves lock_open false.
        step("open_execution_lock:" + lock.filename().string());
        return std::make_unique<Lock>(lock_open);
    }
    std::shared_ptr<const console_update::Job> read_job(const fs::path&) override {
        step("read_job");
        return fake_job();
    }
    std::shared_ptr<const console_update::Job> load_verified_job(const fs::path&,
                                                                 const std::optional<std::string>& sha) override {
        // Logged by hand before the digest is looked at, so a call without a digest still leaves a
        // trace. A call with "abc" therefore adds two entries, "load_verified_job" and
        // "load_verified_job:abc".
        steps.push_back("load_verified_job");
        if (!sha) throw std::runtime_error("缺少更新任务摘要");
        step("load_verified_job:" + *sha);
        return fake_job();
    }
    console_update::Inspection inspect_transaction(const fs::path&, const console_update::Job&) override {
        step("inspect_transaction");
        return {verdict, "transaction 7", std::make_shared<FakeTransaction>()};
    }
    void verify_file_sha256(const fs::path& file, std::string_view expected) override {
        // The suffix marks a check of the console file itself. Without it, a check of the
        // installed program and one of another file with the same digest would look alike in the
        // log.
        step("verify_file_sha256:" + std::string(expected) + (file == g_target ? ":installed" : ""));
    }
    std::shared_ptr<const console_update::Manifest> verify_platform_envelope(const console_update::Job&,
                                                                             bool check_expiry, long long) override {
        // Stored before the step so the value is kept even when the step is made to throw.
        expiry_checked = check_expiry;
        step("verify_platform_envelope");
        auto m = std::make_shared<FakeManifest>();
        m->asset_ok = manifest_asset_ok;
        m->agrees = manifest_agrees;
        return m;
    }
    std::string platform_asset_name(const fs::path&) override { return "console-linux"; }
    void recover_console_update(const fs::path&, const console_update::Job&,
                                const console_update::Inspection& i) override {
        step(std::string("recover_console_update:") + std::string(console_update::verdict_word(i.verdict)));
    }
    void write_transaction_phase(const fs::path&, const console_update::Job&, std::string_view new_sha,
                                 std::string_view phase) override {
        step("write_transaction_phase:" + std::string(phase) + ":" + std::string(new_sha));
    }
    // By default the apply succeeds, asks for no kept lock and has no error text. Tests replace it
    // to play a failed handover.
    console_update::ApplyOutcome outcome{true, false, ""};
    console_update::ApplyOutcome apply_console_update(const fs::path&, const console_update::Job&,
                                                      const console_update::Manifest& m) override {
        step("apply_console_update:" + m.console_sha256());
        return outcome;
    }
    void release_update_lock(const fs::path&, const fs::path& lock) override {
        // Removes the real file after logging, so a test can check both that the release was asked
        // for and that the lock is gone. If this step throws, the file stays.
        step("release_update_lock:" + lock.filename().string());
        fs::remove(lock);
    }
};

// Writes real files so the test can read what the mode wrote.
struct FakeFiles : signed_updates::Offline {
    // Points into the current helper's log and owns nothing. While it is null, writes still happen
    // but are not logged.
    std::vector<std::string>* steps = nullptr;
    void check_update_path(const fs::path&) override {}
    void create_private_update_dir(const fs::path&) override {}
    std::vector<std::uint8_t> read_update_file(const fs::path&, std::uint64_t) override { return {}; }
    void write_new_update_file(const fs::path& path, std::string_view bytes) override {
        if (steps) steps->push_back("write_new_update_file:" + path.filename().string());
        // Refuses an existing file, as a create-new write must. The attempt is already in the log
        // by then, and a test that applies the same job twice has to delete the lock files in
        // between.
        if (fs::exists(path)) throw std::runtime_error("exists");
        std::ofstream(path, std::ios::binary) << bytes;
    }
    void write_update_file_atomic(const fs::path& target, std::string_view bytes) override {
        if (steps) steps->push_back("write_update_file_atomic:" + target.filename().string());
        // Opening the stream truncates the target, so a longer old record leaves no tail behind.
        std::ofstream(target, std::ios::binary) << bytes;
    }
    fs::path join_owned_path(const fs::path& d, const fs::path& n) override { return d / n; }
    std::string check_source_url(std::string_view t) override { return std::string(t); }
    nlohmann::ordered_json probe_signed_package(const fs::path&) override { return nullptr; }
};

// Gives each test its own folder, helper, file fake and output streams. The job file is only a
// path here: the fake helper ignores it and returns fake_job() instead.
struct UpdateModes : ::testing::Test {
    test_support::TempDir dir;
    fs::path job = dir / "job.json";
    std::shared_ptr<FakeHelper> helper = std::make_shared<FakeHelper>();
    std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
    app::Services services;
    std::ostringstream out, err;

    void SetUp() override {
        g_target = dir / "app" / "Tovren.AppImage";
        // The folder must exist before an apply, because the update lock is written beside the
        // console and the file fake creates no folders.
        fs::create_directories(g_target.parent_path());
        files->steps = &helper->steps;
        // Returns the member as it is at the time of the call, so a test can swap in a new helper
        // without building the services again.
        services.update_helper = [this] { return helper; };
        services.signed_updates = [this] { return files; };
    }
    nlohmann::json result() { return nlohmann::json::parse(read_file(dir / "job.result.json")); }
};

// The three run files sit beside the job and keep its stem, with ".json" replaced by their own
// ending.
TEST_F(UpdateModes, RunFilesAreNamedAfterTheJob) {
    EXPECT_EQ(app::execution_lock_path("/s/job.json"), fs::path("/s/job.execution.lock"));
    EXPECT_EQ(app::state_record_path("/s/job.json"), fs::path("/s/job.state.json"));
    EXPECT_EQ(app::result_record_path("/s/job.json"), fs::path("/s/job.result.json"));
}

// The printed line joins the inspection's text and the verdict word. Inspecting takes the
// execution lock first, and its step list has no digest check, envelope check or write.
TEST_F(UpdateModes, InspectPrintsTextAndVerdictAndClosesTheLock) {
    helper->verdict = Verdict::Restore;
    EXPECT_EQ(app::run_inspect_update(job, services, out, err), 0);
    EXPECT_EQ(out.str(), "transaction 7: Restore\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(helper->lock_open);
    EXPECT_EQ(helper->steps,
              (std::vector<std::string>{"open_execution_lock:job.execution.lock", "read_job", "inspect_transaction"}));
}

// Failure shows only in the error text, since the status is 0 either way. The line break inside
// the message becomes a space, which keeps the output to one line.
TEST_F(UpdateModes, InspectAndRecoverPrintOneLineOfFailureAndEndWithZero) {
    helper->fail_at = "read_job";
    helper->fail_text = "更新任务路径无效\nsecond line";
    EXPECT_EQ(app::run_inspect_update(job, services, out, err), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "更新任务路径无效 second line\n");
    // The stream keeps earlier text, so it is emptied before the second mode writes to it.
    err.str("");
    EXPECT_EQ(app::run_recover_update(job, services, err), 0);
    EXPECT_EQ(err.str(), "更新任务路径无效 second line\n");
}

TEST_F(UpdateModes, RecoverActsOnTheVerdict) {
    struct Case {
        Verdict verdict;
        bool asset_ok, agrees;
        std::string error;
        std::optional<bool> expiry;
        bool recovered;
    };
    // Manual stops before the envelope is verified, so expiry stays empty. Healthy demands an
    // envelope that has not expired, while Restore and Original accept an expired one. In the last
    // two rows either mismatch, a wrong asset name or a transaction that disagrees, gives the same
    // message and no recovery.
    const std::vector<Case> cases = {
        {Verdict::Manual, true, true, "状态不明，保留事务锁、记录和备份\n", std::nullopt, false},
        {Verdict::Healthy, true, true, "", true, true},
        {Verdict::Restore, true, true, "", false, true},
        {Verdict::Original, true, true, "", false, true},
        {Verdict::Restore, false, true, "恢复记录与签名清单不符\n", false, false},
        {Verdict::Healthy, true, false, "恢复记录与签名清单不符\n", true, false},
    };
    for (const Case& c : cases) {
        // A new helper starts with an empty log and an unset expiry_checked, so no row can pass on
        // what the row before it left.
        helper = std::make_shared<FakeHelper>();
        helper->verdict = c.verdict;
        helper->manifest_asset_ok = c.asset_ok;
        helper->manifest_agrees = c.agrees;
        err.str("");
        EXPECT_EQ(app::run_recover_update(job, services, err), 0);
        EXPECT_EQ(err.str(), c.error) << console_update::verdict_word(c.verdict);
        EXPECT_EQ(helper->expiry_checked, c.expiry) << console_update::verdict_word(c.verdict);
        const std::string last = helper->steps.back();
        // rfind with position 0 tests for a prefix, since the step also carries the verdict word,
        // as in "recover_console_update:Restore".
        EXPECT_EQ(last.rfind("recover_console_update", 0) == 0, c.recovered) << last;
        // The digest check is the third step in every row, Manual included. The missing
        // ":installed" suffix shows that the file checked is not g_target.
        EXPECT_EQ(helper->steps.at(2), "verify_file_sha256:exe-digest");
        EXPECT_FALSE(helper->lock_open);
    }
}

// Pins the full order of a good run. The job and envelope are verified before anything is written,
// the update lock exists before the console is replaced, and the result record comes last, after
// the lock is released.
TEST_F(UpdateModes, ApplyRunsEveryStepAndWritesStateAndResult) {
    EXPECT_EQ(app::run_apply_update(job, std::string("abc"), services), 0);
    EXPECT_EQ(helper->steps, (std::vector<std::string>{
                                 "load_verified_job", "load_verified_job:abc", "verify_platform_envelope",
                                 "write_new_update_file:job.execution.lock", "open_execution_lock:job.execution.lock",
                                 "write_transaction_phase:preparing:new-digest",
                                 "write_new_update_file:Tovren-update.lock", "apply_console_update:new-digest",
                                 "verify_file_sha256:exe-digest:installed",
                                 "write_update_file_atomic:job.state.json", "release_update_lock:Tovren-update.lock",
                                 "write_update_file_atomic:job.result.json"}));
    EXPECT_EQ(helper->expiry_checked, true);
    // This file is still there after the run. Because it is written with the create-new call, a
    // second apply of the same job is refused when it meets it.
    EXPECT_EQ(read_file(dir / "job.execution.lock"), "Single-use helper intent");
    // Compared as text, so compact layout and key order count too. originalRestored is true even
    // after a good update here, because it follows the digest check of the target and the fake
    // lets that check pass.
    EXPECT_EQ(read_file(dir / "job.state.json"),
              "{\"automaticReplay\":false,\"ok\":true,\"originalRestored\":true}");
    // The lock beside the console holds the job path and was released at the end.
    EXPECT_FALSE(fs::exists(g_target.parent_path() / "Tovren-update.lock"));
    EXPECT_EQ(read_file(dir / "job.result.json"), "{\n  \"error\": null,\n  \"ok\": true\n}");
    EXPECT_FALSE(helper->lock_open);
}

TEST_F(UpdateModes, ApplyWithoutDigestFailsInItsResultRecord) {
    // The text is the mode's own, also when the update service is not built.
    for (const app::Services& with : {services, app::Services{}}) {
        SCOPED_TRACE(with.update_helper ? "with the update service" : "without it");
        // The second pass would otherwise find the first pass's record and succeed without writing
        // one. Removing a file that isn't there is no error.
        fs::remove(dir / "job.result.json");
        EXPECT_EQ(app::run_apply_update(job, std::nullopt, with), 0);
        EXPECT_EQ(result(), (nlohmann::json{{"ok", false}, {"error", "缺少更新任务摘要"}}));
        EXPECT_FALSE(fs::exists(dir / "job.execution.lock"));
        EXPECT_FALSE(fs::exists(dir / "job.state.json"));
    }
    // One entry for two runs: the run without services has no file fake to log its write. The
    // absence of load_verified_job shows that the missing digest is caught before the helper is
    // asked.
    EXPECT_EQ(helper->steps, (std::vector<std::string>{"write_update_file_atomic:job.result.json"}));
}

TEST_F(UpdateModes, ApplyFailureStillWritesStateAndDecidesTheLock) {
    // keep_lock, whether the console is the old one again, and whether the lock stays.
    struct Case {
        bool keep_lock;
        bool original;
        bool lock_stays;
    };
    // The lock is released only in the second row, where nobody asks to keep it and the old
    // console is confirmed. The first row keeps it on request, the third because the digest check
    // fails.
    for (const Case& c : {Case{true, true, true}, Case{false, true, false}, Case{false, false, true}}) {
        helper = std::make_shared<FakeHelper>();
        // The file fake holds a plain pointer to the log, so it has to follow the new helper for
        // both to write to one list.
        files->steps = &helper->steps;
        helper->outcome = {false, c.keep_lock, "控制台取消交接"};
        // A throw from the check of the installed file is how the mode learns that the old console
        // is not back.
        if (!c.original) helper->fail_at = "verify_file_sha256:exe-digest:installed";
        // Both lock files are created new in each run, so leftovers from the previous row would
        // make this one fail early.
        fs::remove(dir / "job.execution.lock");
        fs::remove(g_target.parent_path() / "Tovren-update.lock");
        EXPECT_EQ(app::run_apply_update(job, std::string("abc"), services), 0);
        // Holds for the third row too: the "step failed" text from the digest check does not
        // replace the error of the apply itself.
        EXPECT_EQ(result(), (nlohmann::json{{"ok", false}, {"error", "控制台取消交接"}}));
        EXPECT_EQ(nlohmann::json::parse(read_file(dir / "job.state.json")),
                  (nlohmann::json{{"automaticReplay", false}, {"ok", false}, {"originalRestored", c.original}}));
        EXPECT_EQ(fs::exists(g_target.parent_path() / "Tovren-update.lock"), c.lock_stays);
        EXPECT_FALSE(helper->lock_open);
    }
    // A helper that throws keeps the lock for the recover mode.
    helper = std::make_shared<FakeHelper>();
    files->steps = &helper->steps;
    // The step throws before an outcome is returned, so the lock stays although the default
    // outcome does not ask for that.
    helper->fail_at = "apply_console_update:new-digest";
    helper->fail_text = "新程序未确认退出";
    fs::remove(dir / "job.execution.lock");
    fs::remove(g_target.parent_path() / "Tovren-update.lock");
    EXPECT_EQ(app::run_apply_update(job, std::string("abc"), services), 0);
    EXPECT_EQ(result(), (nlohmann::json{{"ok", false}, {"error", "新程序未确认退出"}}));
    EXPECT_TRUE(fs::exists(g_target.parent_path() / "Tovren-update.lock"));
}

TEST_F(UpdateModes, ApplyWithoutTheServiceStillWritesItsResult) {
    app::Services none;
    EXPECT_EQ(app::run_apply_update(job, std::string("abc"), none), 0);
    EXPECT_EQ(result(), (nlohmann::json{{"ok", false}, {"error", app::kMissingUpdateHelper}}));
    // A result path that cannot be written is ignored: a folder stands where the record goes.
    fs::remove(dir / "job.result.json");
    // The write fails because a folder can't be opened as a file. The mode must still end with 0
    // and leave the folder alone.
    fs::create_directory(dir / "job.result.json");
    EXPECT_EQ(app::run_apply_update(job, std::string("abc"), none), 0);
    EXPECT_TRUE(fs::is_directory(dir / "job.result.json"));
}

TEST_F(UpdateModes, ApplyWithoutTheServiceWritesPastAStaleTemporaryFile) {
    // Left by a crashed run whose process id this one now carries.
    fs::remove(dir / "job.result.json");
    // Takes the temporary name that belongs to this process id, so the mode finds it in use when
    // it writes the record without the file service.
    const fs::path stale = dir / ("job.result." + std::to_string(::getpid()) + ".tmp");
    std::ofstream(stale) << "stale";
    EXPECT_EQ(app::run_apply_update(job, std::string("abc"), app::Services{}), 0);
    EXPECT_EQ(result(), (nlohmann::json{{"ok", false}, {"error", app::kMissingUpdateHelper}}));
    // The record was written, yet the old file kept its content, so the mode neither reuses nor
    // overwrites a temporary file that it did not create.
    EXPECT_EQ(read_file(stale), "stale");
}

// The missing service is reported like other inspect failures: one line of error text, nothing on
// the normal output, and status 0.
TEST_F(UpdateModes, InspectWithoutTheServiceSaysWhatIsMissing) {
    app::Services none;
    EXPECT_EQ(app::run_inspect_update(job, none, out, err), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), std::string(app::kMissingUpdateHelper) + "\n");
}

}  // namespace

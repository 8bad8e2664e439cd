/*
 * Exercises the job file that passes an update to a helper, together with the names and lock files
 * around it. A job is written to bytes, put on disk and read back, and its digest ties the reader
 * to those exact bytes. The update lock stores the path of the job that owns it, while the
 * execution lock must hold fixed content and can be held by one opener at a time. The last fixture
 * stages a full install folder and checks that discarding it stops once a helper has taken over.
 * The fixtures rebuild their folders for each test, and the discard test does so again for each
 * case.
 */
#include "console_update/job.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "common/files.h"
#include "common/hex.h"
#include "support/temp_dir.h"

namespace console_update {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as stored, which matters because the tests compare exact bytes. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces what the file held. The stream is a temporary, so the bytes are flushed and the file
// closed before the next statement reads it.
void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The paths are built from tmp in their initialisers, so tmp has to stay the first member.
class JobFiles : public ::testing::Test {
public:
    test_support::TempDir tmp;
    fs::path console_dir = tmp.path() / "app";
    fs::path install = tmp.path() / "install-0123456789abcdef0123456789abcdef";
    fs::path job_path = install / "job.json";

    void SetUp() override {
        fs::create_directories(console_dir);
        fs::create_directories(install);
    }
    // A job that the reader accepts as it stands: absolute paths, a target with a known extension
    // and a nonce of 32 hex digits. The helper digest and the platform manifest are not set here.
    // Tests change one field of the copy they get.
    Job job() const {
        Job j;
        j.target = console_dir / "Tovren.AppImage";
        j.package = install / "package.exe";
        j.old_sha256 = std::string(64, 'a');
        j.envelope = {1, "7b7d", std::string(128, 'b')};
        j.parent_pid = 4242;
        j.nonce = "0123456789abcdef0123456789abcdef";
        return j;
    }
    // ASSERT cannot be used in a function that returns a value, so a failed write is recorded and
    // an empty string handed back.
    std::string written(const Job& j) const {
        auto bytes = write_job(j);
        EXPECT_TRUE(bytes) << bytes.error();
        return bytes ? *bytes : std::string();
    }
};

TEST_F(JobFiles, WrittenJobReadsBackWithItsDigest) {
    Job j = job();
    j.helper_sha256 = std::string(64, 'c');
    const std::string bytes = written(j);
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // target is the first key.
    EXPECT_EQ(bytes.rfind(R"({"target":")", 0), 0u);
    EXPECT_NE(bytes.find(R"("envelope":{"schema":1,"payloadHex":"7b7d","signatureHex":")"), std::string::npos);
    // An unset manifest leaves its key out altogether. The reader refuses the key with a null
    // value, as a case in the next test shows.
    EXPECT_EQ(bytes.find("platform_manifest"), std::string::npos);
    put(job_path, bytes);

    auto read = read_job(job_path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->target, j.target);
    EXPECT_EQ(read->helper_sha256, j.helper_sha256);
    EXPECT_FALSE(read->platform_manifest);

    // The digest covers the file's bytes. Computing it from the Job gives the same value, so
    // writing the same job twice must yield identical bytes.
    const std::string digest = common::sha256_hex(bytes);
    EXPECT_EQ(*job_digest(j), digest);
    EXPECT_TRUE(load_verified_job(job_path, digest));
    EXPECT_EQ(load_verified_job(job_path, std::nullopt).error(), kMissingJobDigestText);
    // Digests are compared as text: the right value in upper case is refused as a changed job.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(load_verified_job(job_path, upper).error(), kJobChangedText);
}

TEST_F(JobFiles, OnlyTheWritersBytesAndFormsAreAccepted) {
    struct Case {
        const char* name;
        std::function<std::string(JobFiles&)> bytes;
        std::string expected;  // empty: accepted
    };
    // Makes a case from a change to the valid job. The change is captured by value because the
    // returned function is called after this helper has ended.
    const auto with = [](std::function<void(Job&)> change) {
        return [change](JobFiles& f) {
            Job j = f.job();
            change(j);
            return f.written(j);
        };
    };
    // The first three rows hold valid JSON with unchanged fields and are still refused, since the
    // bytes differ from what the writer produces. Rows that add a key cut the closing brace and
    // append the member with a new one. For the extensions, .EXE passes but .appimage does not, so
    // the case of the letters is free for one and fixed for the other.
    const std::vector<Case> cases = {
        {"re-indented", [](JobFiles& f) { return nlohmann::ordered_json::parse(f.written(f.job())).dump(2); },
         kJobChangedText},
        {"trailing newline", [](JobFiles& f) { return f.written(f.job()) + "\n"; }, kJobChangedText},
        {"platform manifest null",
         [](JobFiles& f) {
             std::string b = f.written(f.job());
             return b.substr(0, b.size() - 1) + R"(,"platform_manifest":null})";
         },
         kJobChangedText},
        {"nonce of 31 digits", with([](Job& j) { j.nonce.pop_back(); }), kJobPathInvalidText},
        {"nonce not hex", with([](Job& j) { j.nonce[0] = 'g'; }), kJobPathInvalidText},
        {"nonce in upper case", with([](Job& j) { j.nonce = "0123456789ABCDEF0123456789ABCDEF"; }), ""},
        {"target .com", with([](Job& j) { j.target.replace_extension(".com"); }), kJobPathInvalidText},
        {"target .EXE", with([](Job& j) { j.target.replace_extension(".EXE"); }), ""},
        {"target .appimage", with([](Job& j) { j.target.replace_extension(".appimage"); }), kJobPathInvalidText},
        {"relative package", with([](Job& j) { j.package = "install/package.exe"; }), kJobPathInvalidText},
        {"climbing target", with([](Job& j) { j.target = j.target.parent_path() / ".." / "Tovren.AppImage"; }),
         common::kUnsafeUpdatePath},
        {"unknown key", [](JobFiles& f) {
             std::string b = f.written(f.job());
             return b.substr(0, b.size() - 1) + R"(,"extra":1})";
         },
         "unknown field `extra`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(job_path, c.bytes(*this));
        auto read = read_job(job_path);
        if (c.expected.empty()) {
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            // Only the start of the error is compared, so a parser message may carry more detail
            // after the expected words.
            EXPECT_EQ(read.error().substr(0, c.expected.size()), c.expected);
        }
    }
}

TEST_F(JobFiles, APathThatIsNotUtf8CannotBeWritten) {
    Job j = job();
    // The byte 0xff never occurs in valid UTF-8. The dot after it also ends the hex escape, so no
    // letter of the extension is drawn into it.
    j.target = console_dir / "bad\xff.AppImage";
    EXPECT_FALSE(write_job(j));
}

TEST_F(JobFiles, NamesBesideTheJobAndTheConsole) {
    // The suffix takes the place of the .json extension: job.json with execution.lock gives
    // job.execution.lock in the same folder.
    EXPECT_EQ(job_sibling(job_path, "execution.lock"), install / "job.execution.lock");
    EXPECT_EQ(job_sibling(job_path, "transaction.json"), install / "job.transaction.json");
    const Job j = job();
    // The role and the nonce go between stem and extension, and the file stays in the target's own
    // folder.
    EXPECT_EQ(staged_file_path(j.target, "incoming", j.nonce),
              console_dir / ("Tovren-incoming-" + j.nonce + ".AppImage"));
    EXPECT_EQ(staged_file_path(console_dir / "Tovren.exe", "previous", j.nonce),
              console_dir / ("Tovren-previous-" + j.nonce + ".exe"));
    // The spelling must match exactly; the lower-case extension gets the portable asset.
    EXPECT_EQ(platform_asset_name("/a/Tovren.AppImage"), kAppImageAsset);
    EXPECT_EQ(platform_asset_name("/a/Tovren.appimage"), kPortableAsset);
    EXPECT_EQ(update_lock_path(j.target), console_dir / "Tovren-update.lock");

    auto nonce = new_install_nonce();
    ASSERT_TRUE(nonce);
    EXPECT_TRUE(std::regex_match(*nonce, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(*nonce, *new_install_nonce());
}

TEST_F(JobFiles, UpdateLockBelongsToOneJob) {
    const fs::path lock = update_lock_path(job().target);
    // The lock's content is the path of the job file, which is how the checks below tell the owner
    // from another job.
    ASSERT_TRUE(common::write_new_update_file(lock, update_lock_content(job_path)));
    EXPECT_EQ(slurp(lock), job_path.string());
    EXPECT_TRUE(check_update_lock(job_path, lock));
    const fs::path other = tmp.path() / "install-other" / "job.json";
    EXPECT_EQ(check_update_lock(other, lock).error(), kUpdateLockMismatchText);
    // A release by another job fails and must leave the file, or the owner would lose its lock.
    EXPECT_EQ(release_update_lock(other, lock).error(), kUpdateLockMismatchText);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(release_update_lock(job_path, lock));
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(check_update_lock(job_path, lock).error(), common::kUpdateFileUnavailable);
}

TEST_F(JobFiles, ExecutionLockIsSingleUse) {
    const fs::path lock = job_sibling(job_path, "execution.lock");
    // A missing lock and a held one give the same text, so the caller cannot tell them apart by
    // the error.
    EXPECT_EQ(open_execution_lock(lock).error(), kHelperStillRunningText);  // missing
    ASSERT_TRUE(common::write_new_update_file(lock, kExecutionLockContent));
    EXPECT_FALSE(common::write_new_update_file(lock, kExecutionLockContent));  // a second helper's first write
    {
        auto held = open_execution_lock(lock);
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(open_execution_lock(lock).error(), kHelperStillRunningText);
    }
    EXPECT_TRUE(open_execution_lock(lock));

    // The content must match to the byte: one added newline, or a missing first character below,
    // makes the execution count as incomplete.
    put(lock, std::string(kExecutionLockContent) + "\n");
    EXPECT_EQ(open_execution_lock(lock).error(), kExecutionIncompleteText);
    put(lock, kExecutionLockContent.substr(1));
    EXPECT_EQ(open_execution_lock(lock).error(), kExecutionIncompleteText);
}

class Discard : public JobFiles {
protected:
    common::InstallStaging staging;
    fs::path incoming;

    void SetUp() override {
        JobFiles::SetUp();
        // The base fixture has already made this folder. It is removed while empty so that
        // create_install_dir makes it itself.
        fs::remove(install);
        auto made = common::create_install_dir(install);
        ASSERT_TRUE(made) << made.error();
        staging = *made;
        const Job j = job();
        incoming = staged_file_path(j.target, "incoming", j.nonce);
        // All four files are written through staging, including the incoming copy, which lies
        // beside the console and not in the install folder. The discard is expected to find it
        // there too.
        for (const auto& [path, bytes] : std::vector<std::pair<fs::path, std::string>>{
                 {install / "package.exe", "new"}, {install / "helper.exe", "old"}, {incoming, "new"},
                 {job_path, written(j)}})
            ASSERT_TRUE(common::write_install_file(staging, path, bytes));
    }
};

TEST_F(Discard, RemovesWhatStagingMadeUntilAHelperTookTheUpdateLock) {
    struct Case {
        const char* name;
        bool handed_over, execution_lock, update_lock, lock_held;
        bool removed;
    };
    // An execution lock file alone does not stop the clean-up; an update lock, an execution lock
    // still held, or the hand-over mark does.
    const std::vector<Case> cases = {
        {"no helper started", false, false, false, false, true},
        {"helper started, no update lock yet", false, true, false, false, true},
        {"helper took the update lock", false, true, true, false, false},
        {"helper still holds its execution lock", false, true, false, true, false},
        {"handed over", true, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so each case resets by hand. The folders must
        // go first: SetUp removes the install folder with a call that throws if files are left in
        // it.
        TearDown();
        fs::remove_all(install);
        fs::remove_all(console_dir);
        fs::create_directories(console_dir);
        SetUp();
        const fs::path exec = job_sibling(job_path, "execution.lock");
        if (c.execution_lock) {
            ASSERT_TRUE(common::write_new_update_file(exec, kExecutionLockContent));
        }
        if (c.update_lock) {
            // The content does not name this job, and the discard must still hold back.
            ASSERT_TRUE(common::write_new_update_file(update_lock_path(job().target), "x"));
        }
        std::optional<ExecutionLock> held;
        // The lock lives in the optional until the end of the iteration, so it is still held while
        // the discard runs.
        if (c.lock_held) held.emplace(std::move(open_execution_lock(exec).value()));
        staging.handed_over = c.handed_over;

        // The execution lock was not written through staging. In the second case the staged files
        // go but that lock remains, so the folder remains with it; in the first case nothing is
        // left and the folder goes too.
        discard_install_dir(staging);
        EXPECT_EQ(!fs::exists(incoming), c.removed);
        EXPECT_EQ(!fs::exists(job_path), c.removed);
        EXPECT_EQ(!fs::exists(install / "package.exe"), c.removed);
        // The folder goes only when nothing but staging's own files was in it.
        EXPECT_EQ(fs::exists(install), !c.removed || c.execution_lock);
    }
}

}  // namespace
}  // namespace console_update

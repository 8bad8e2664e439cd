// The new console's health confirmation, run by this test program on its own bytes: a job whose
// signed artifact is this very file, with the target somewhere else.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "console_update/health.h"
#include "console_update/job.h"
#include "console_update/os.h"
#include "signed_updates/envelope.h"
#include "signed_updates/manifest.h"
#include "support/file_util.h"
#include "support/signed_updates/signer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Builds an install folder with a job and an app folder with the target. The signed artifact
// describes the running test program, so its digest and size are right, and what a test varies is
// the expiry and the version it asks for.
struct Health : ::testing::Test {
    test_support::TempDir dir;
    fs::path self = *console_update::os::running_executable();
    std::string bytes = test_support::slurp(self);
    fs::path job_path = dir / "install" / "job.json";
    fs::path target = dir / "app" / "Tovren.AppImage";
    // Read once and used for both the manifest times and the confirmation, so a slow run cannot
    // shift the expiry.
    std::uint64_t now = signed_updates::unix_now_secs();

    void SetUp() override {
        fs::create_directories(job_path.parent_path());
        fs::create_directories(target.parent_path());
        // The copy in another folder: the same bytes, but not the running file.
        test_support::spit(target, bytes);
    }
    // Writes a complete job whose manifest is valid until the given time; a second call replaces
    // the first job.
    void write_job(std::uint64_t expires) {
        const std::string sha = common::sha256_hex(bytes);
        const nlohmann::ordered_json artifact{{"kind", "console-linux-x86_64-appimage"},
                                              {"version", "0.4.39"},
                                              {"path", signed_updates::object_path(sha, "appimage")},
                                              {"bytes", bytes.size()},
                                              {"sha256", sha}};
        // Issued two hours before now, so even the expired manifest, which ends at now - 60, has
        // its issue time before its expiry.
        const nlohmann::ordered_json manifest{{"product", "tovren"},
                                              {"schema", 1},
                                              {"sequence", 3},
                                              {"issued", now - 7200},
                                              {"expires", expires},
                                              {"sources", {"https://updates.tovren.invalid/updates/tovren/v1/"}},
                                              {"artifacts", {artifact}}};
        console_update::Job job;
        job.target = target;
        job.package = job_path.parent_path() / "package.exe";
        job.old_sha256 = std::string(64, 'c');
        // The manifest is signed as the exact text dumped here, so the fields must be final before
        // this call.
        job.envelope = signed_updates::testing::signed_envelope(manifest.dump());
        job.parent_pid = 1;
        job.nonce = "0123456789abcdef0123456789abcdef";
        // The qualified name is required, because inside the fixture the plain name finds the
        // member function.
        test_support::spit(job_path, *console_update::write_job(job));
    }
    // The file beside the job that would mark a confirmed start; the tests take its absence as
    // proof that a refusal left no confirmation behind.
    fs::path token() const { return console_update::job_sibling(job_path, "healthy"); }
};

TEST_F(Health, ACopyInAnotherFolderCannotConfirm) {
    // Expiry lies a day ahead and the version asked for matches the artifact, which leaves the
    // target's location as the mismatch.
    write_job(now + 86400);
    EXPECT_EQ(console_update::confirm_console_health(job_path, "0.4.39", now).error(),
              console_update::kHealthMismatchText);
    EXPECT_FALSE(fs::exists(token()));
}

TEST_F(Health, AnExpiredChannelOrAnotherVersionCannotConfirm) {
    write_job(now - 60);
    // The target is still the copy in another folder, yet the answer is the expiry text, so an
    // expired manifest is reported ahead of that mismatch.
    EXPECT_EQ(console_update::confirm_console_health(job_path, "0.4.39", now).error(),
              signed_updates::kExpiredManifestText);
    // With the expiry back in the future, the refusal can no longer come from the dates.
    write_job(now + 86400);
    EXPECT_EQ(console_update::confirm_console_health(job_path, "0.4.38", now).error(),
              console_update::kHealthMismatchText);
    // Checked after both attempts, so a token left by either one would fail the test.
    EXPECT_FALSE(fs::exists(token()));
}

}  // namespace

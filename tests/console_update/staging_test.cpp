// The console install's staging: re-confirmation against the accepted records, the package from
// the local copy or a download, the format check, the update lock, the install folder and its
// clean-up, all in temporary folders with a stand-in hand-over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/files.h"
#include "common/hex.h"
#include "console_update/handover.h"
#include "console_update/install.h"
#include "common/commands.h"
#include "signed_updates/update_service.h"
#include "console_update/job.h"
#include "console_update/transaction.h"
#include "console_update/staging.h"
#include "signed_updates/accepted_records.h"
#include "signed_updates/console_package.h"
#include "signed_updates/envelope.h"
#include "signed_updates/fetch.h"
#include "signed_updates/platform.h"
#include "support/signed_updates/https_test_server.h"
#include "support/signed_updates/release_kit.h"
#include "support/temp_dir.h"

namespace cu = console_update;
namespace su = signed_updates;
namespace kit = signed_updates::testing;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened gives an empty string instead of a failure. The
// hand-over tests rely on this: an absent go token reads as "", so a test that must tell absent
// from empty also checks with fs::exists.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Makes the parent folders first, so a test can write straight into a folder that does not exist
// yet, and replaces what the file held. The temporary stream is closed at the end of its
// statement, so the bytes are out before the next line reads, runs or changes the file.
void write_all(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Bytes with the AppImage marks of an x86-64 ELF, padded to `size`.
std::string appimage_bytes(std::size_t size, char fill) {
    // The size must be at least 20, because offsets 18 and 19 are written below without a check.
    // The fill byte stays in the gaps, so two packages with different fills have different
    // digests.
    std::string b(size, fill);
    const unsigned char head[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 'A', 'I', 2};
    for (std::size_t i = 0; i < sizeof head; ++i) b[i] = static_cast<char>(head[i]);
    // The machine field of an ELF header is two bytes at offset 18, low byte first, so 62 followed
    // by 0 reads as 62, x86-64. The wrong-format test changes just this byte.
    b[18] = 62;
    b[19] = 0;
    return b;
}

su::Artifact artifact_for(std::string_view bytes, std::string version, std::string_view kind = su::kLinuxConsoleKind) {
    su::Artifact a;
    a.kind = std::string(kind);
    a.version = std::move(version);
    a.bytes = bytes.size();
    // Size, digest and path are all taken from the bytes passed in, so the result agrees with
    // itself whatever the content. A test that wants a mismatch has to change the bytes or a field
    // afterwards. As the path comes from the digest, changed bytes also get another place for
    // their local copy.
    a.sha256 = common::sha256_hex(bytes);
    a.path = su::object_path(a.sha256, kind == su::kLinuxConsoleKind ? "appimage" : "exe");
    return a;
}

// Runs the real install against a signed release, a local HTTPS server and temporary folders.
// SetUp accepts a release and fills the context with callbacks that point back into this fixture;
// install() then goes through them, and the hand-over callback notes what it was given. Tests
// change members before calling install(), and some call SetUp again for a new round. The
// counters, events and the app folder carry over between such rounds, while the update folder, the
// accepted state and the context fields set in SetUp are made anew.
class Staging : public ::testing::Test {
public:
    // Each round gets its own update folder, so a release signed again never meets its older record.
    void SetUp() override {
        // A proxy set in the environment of the test run could take the requests meant for the
        // local server.
        test_support::clear_proxy_environment();
        dir = tmp / ("round-" + std::to_string(++round)) / "signed-updates";
        ASSERT_TRUE(common::create_private_update_dir(dir));
        write_all(exe, old_console);
        ::chmod(exe.c_str(), 0755);
        // Sequence 6 and version 0.4.39 against a running 0.4.38 make the plain case an upgrade
        // that passes. The refusal cases move one value away from this, such as sequence 5 or a
        // running version of 1.0.0.
        accept(6, "0.4.39");
        context.running_version = "0.4.38";
        context.builtin_sources = {server.base_url() + "u/"};
        // The server's certificate comes from the test authority, so the download has to be given
        // that authority's certificate to accept the connection.
        context.download = su::DownloadSetup{nullptr, {authority().ca_pem}};
        context.running_executable = [this]() -> common::Expected<fs::path> { return exe; };
        context.progress = [this](const su::PackageProgress& p) { events.push_back(p); };
        // Notes everything before deciding the outcome, so a failing hand-over leaves the same
        // evidence as a good one. The paths are copied out here because a failed install removes
        // its folder before the test can look.
        context.hand_over = [this](cu::StagedInstall& staged) -> common::Status {
            ++hand_overs;
            seen_job_path = staged.job_path;
            seen_digest = staged.job_digest;
            seen_job = staged.job;
            // The records lock is still held while the helper is started.
            const int fd = ::open((dir / "accepted.lock").c_str(), O_RDWR | O_CLOEXEC);
            // An flock lock belongs to the open file, not to the process, so this second open
            // conflicts with the install's own lock even though both are in one process. LOCK_NB
            // turns the conflict into an immediate failure where a blocking call would wait for
            // itself. A file that cannot be opened counts as not locked, which fails the test that
            // looks at this flag.
            records_locked_during_hand_over = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            if (fd >= 0) ::close(fd);
            install_dir_seen = staged.staging.dir;
            if (hand_over_fails) return common::Unexpected(std::string("预检失败"));
            return {};
        };
    }

    static const test_support::TestAuthority& authority() {
        // Made once and shared by the tests of this process, so the server's certificate and the
        // authority given to the download belong together.
        static const auto a = test_support::TestAuthority::make();
        return a;
    }

    // Signs and accepts a release holding the console package as the check would, and stores
    // the package's local copy.
    void accept(std::uint32_t sequence, std::string version, bool keep_local = true) {
        // Takes the package member as it is now. A test with other bytes must set the package
        // before calling accept, or the signed digest describes the former ones.
        artifact = artifact_for(package, std::move(version));
        manifest = kit::channel_now({artifact}, su::unix_now_secs());
        manifest.sequence = sequence;
        manifest.sources = {server.base_url() + "u/"};
        envelope = kit::sign_channel(manifest);
        // Starts from an empty state, so no warning or latest release of an earlier round
        // survives. The record is then stored and loaded back before the release is put in as the
        // latest, the order the install depends on when it compares memory with disk.
        copy = su::ServiceState{};
        copy.dir = dir;
        auto persisted = su::persist_accepted_record(copy, envelope, manifest);
        ASSERT_TRUE(persisted) << persisted.error();
        auto loaded = su::load_accepted_records(copy);
        ASSERT_TRUE(loaded) << loaded.error();
        copy.latest = su::VerifiedChannel{envelope, manifest};
        if (keep_local) write_all(dir / artifact.path, package);
    }

    // Builds the user's confirmation from the fixture's current artifact and manifest. Call it
    // before changing those members to get a confirmation that has gone stale, or after to get one
    // that matches.
    cu::ConfirmedTarget confirmed() const { return {artifact.version, manifest.sequence, artifact.sha256}; }
    common::Status install() { return cu::install_console_update(copy, confirmed(), context); }
    common::Status install(const cu::ConfirmedTarget& t) { return cu::install_console_update(copy, t, context); }

    std::vector<fs::path> install_dirs() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("install-")) out.push_back(e.path());
        return out;
    }
    std::vector<fs::path> app_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(exe.parent_path())) out.push_back(e.path().filename());
        return out;
    }

    // The order of these members matters: exe is built from tmp, so tmp has to come first, and
    // since members are destroyed in reverse, the server is gone before the temporary folder is
    // removed.
    test_support::TempDir tmp;
    int round = 0;
    fs::path dir;
    fs::path exe = tmp / "app" / "Tovren.AppImage";
    // The old and new consoles differ in both length, 3000 against 5000 bytes, and fill, so a file
    // holding the wrong one of them cannot pass a comparison.
    std::string old_console = appimage_bytes(3000, 'o');
    std::string package = appimage_bytes(5000, 'n');
    test_support::HttpsTestServer server{authority()};
    su::Artifact artifact;
    su::Manifest manifest;
    su::Envelope envelope;
    su::ServiceState copy;
    cu::StagingContext context;
    std::vector<su::PackageProgress> events;
    // Not reset by SetUp. A loop that calls SetUp per case can therefore check for 0 and cover the
    // cases before it as well.
    int hand_overs = 0;
    bool hand_over_fails = false;
    bool records_locked_during_hand_over = false;
    fs::path seen_job_path, install_dir_seen;
    std::string seen_digest;
    cu::Job seen_job;
};

TEST_F(Staging, ReusedLocalCopyIsStagedAndHandedOverWithTheRecordsLockHeld) {
    auto t = confirmed();
    // The digest is confirmed in capitals while the manifest holds it in small letters, so the
    // comparison has to ignore case. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    for (char& c : t.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The message after << is evaluated only when the assertion fails, so a passing run installs
    // once and the count of one hand-over below holds.
    ASSERT_TRUE(install(t)) << install(t).error();
    EXPECT_EQ(hand_overs, 1);
    EXPECT_TRUE(records_locked_during_hand_over);
    EXPECT_EQ(server.requests().size(), 0u);
    // With the local copy reused there are exactly two reports, and both source numbers are 0
    // because no source was asked. A download starts from source 1 of 1 instead, as the download
    // test checks.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].stage, "verifying");
    EXPECT_EQ(events[0].source, 0u);
    EXPECT_EQ(events[0].sources, 0u);
    EXPECT_EQ(events[0].bytes, package.size());
    EXPECT_EQ(events[0].total, package.size());
    EXPECT_EQ(events[1].stage, "staging");
    EXPECT_EQ(events[1].bytes, package.size());

    // Handed over: the install folder and the incoming console stay for the helper run.
    ASSERT_EQ(install_dirs().size(), 1u);
    const fs::path install_dir = install_dirs().front();
    EXPECT_EQ(install_dir, install_dir_seen);
    // The prefix "install-" has 8 characters, so the rest of the folder name is the nonce. The
    // same 32 characters must turn up in the incoming console's name and in the job, which ties
    // the three together.
    const std::string nonce = install_dir.filename().string().substr(8);
    EXPECT_EQ(nonce.size(), 32u);
    const fs::path incoming = exe.parent_path() / ("Tovren-incoming-" + nonce + ".AppImage");
    EXPECT_EQ(read_all(incoming), package);
    EXPECT_EQ(fs::status(incoming).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(read_all(install_dir / "package.AppImage"), package);
    // The helper is a byte copy of the running console, which is why the old and the helper digest
    // in the job are expected to be equal.
    EXPECT_EQ(read_all(install_dir / "helper.bin"), old_console);

    // The job on disk is the exact record of what was staged, under the digest handed over.
    EXPECT_EQ(seen_job_path, install_dir / "job.json");
    // Loading takes the digest given to the hand-over, so this fails if the file on disk was
    // written from other bytes than those the digest was made of.
    auto loaded = cu::load_verified_job(seen_job_path, seen_digest);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->target, exe);
    EXPECT_EQ(loaded->package, install_dir / "package.AppImage");
    EXPECT_EQ(loaded->old_sha256, common::sha256_hex(old_console));
    EXPECT_EQ(loaded->helper_sha256, common::sha256_hex(old_console));
    EXPECT_EQ(loaded->envelope, envelope);
    EXPECT_EQ(loaded->parent_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(loaded->nonce, nonce);
    EXPECT_FALSE(loaded->platform_manifest);
}

TEST_F(Staging, FailedHandOverRemovesEverythingStagedButTheLocalCopy) {
    hand_over_fails = true;
    auto s = install();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "预检失败");
    EXPECT_EQ(hand_overs, 1);
    EXPECT_TRUE(install_dirs().empty());
    // The app folder must hold the console and nothing else, which shows that the incoming copy
    // placed beside it was removed along with the install folder.
    EXPECT_EQ(app_files(), std::vector<fs::path>{"Tovren.AppImage"});
    EXPECT_EQ(read_all(dir / artifact.path), package);
    EXPECT_EQ(read_all(exe), old_console);
}

TEST_F(Staging, DownloadsAMissingOrDamagedLocalCopyAndStoresIt) {
    server.route("/u/" + artifact.path, test_support::Route::ok(package));
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged);
        // Dropping the first byte and adding one at the end keeps the length at 5000. The size
        // still fits, so only the digest can show that this copy is damaged.
        if (damaged) write_all(dir / artifact.path, package.substr(1) + "x");
        else fs::remove(dir / artifact.path);
        events.clear();
        hand_over_fails = true;  // leaves the folders clean for the next round
        EXPECT_FALSE(install());
        EXPECT_EQ(read_all(dir / artifact.path), package);
        // The number of download reports is left open. What is fixed is that the first one belongs
        // to the download and the last one to the staging.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().stage, "downloading");
        EXPECT_EQ(events.front().source, 1u);
        EXPECT_EQ(events.front().sources, 1u);
        EXPECT_EQ(events.back().stage, "staging");
    }
    // Each round ends in a failure on purpose, so the failure alone would not show how far it
    // came. Two hand-overs prove that both downloads passed the checks and were staged.
    EXPECT_EQ(hand_overs, 2);
}

TEST_F(Staging, RefusesBeforeCreatingAnything) {
    struct Case {
        const char* name;
        std::function<void(Staging&, cu::ConfirmedTarget&)> edit;
        std::string text;
    };
    // Each edit gets the fixture and a confirmation made before it. Changing the fixture makes the
    // state move away from what was confirmed or adds an obstacle on disk; changing the
    // confirmation makes the user's choice differ from the accepted release. The other values stay
    // valid, so the expected text belongs to that one change.
    const std::vector<Case> cases = {
        {"no check in this run", [](Staging& f, cu::ConfirmedTarget&) { f.copy.latest.reset(); }, cu::kCheckFirstText},
        {"confirmed an older sequence", [](Staging&, cu::ConfirmedTarget& t) { t.sequence = 5; },
         cu::kTargetChangedText},
        {"another version", [](Staging&, cu::ConfirmedTarget& t) { t.version = "0.4.40"; }, cu::kTargetChangedText},
        {"another digest", [](Staging&, cu::ConfirmedTarget& t) { t.sha256[0] = t.sha256[0] == 'a' ? 'b' : 'a'; },
         cu::kTargetChangedText},
        {"same version as running", [](Staging& f, cu::ConfirmedTarget&) { f.context.running_version = "0.4.39"; },
         cu::kNoDowngradeText},
        {"older than running", [](Staging& f, cu::ConfirmedTarget&) { f.context.running_version = "1.0.0"; },
         cu::kNoDowngradeText},
        {"sticky warning", [](Staging& f, cu::ConfirmedTarget&) { f.copy.warning = "记录需要修复"; }, "记录需要修复"},
        {"update lock beside the console",
         [](Staging& f, cu::ConfirmedTarget&) { write_all(cu::update_lock_path(f.exe), "x"); },
         cu::kReplacementUnfinishedText},
        {"dangling link as the update lock",
         [](Staging& f, cu::ConfirmedTarget&) { fs::create_symlink(f.tmp / "gone", cu::update_lock_path(f.exe)); },
         cu::kReplacementUnfinishedText},
        {"update lock that cannot be looked at",
         [](Staging& f, cu::ConfirmedTarget&) {
             // The link target is relative to the link's own folder, so the link points at itself
             // and a lookup through it ends in ELOOP. That is an error other than "not found", and
             // the install must report it instead of taking the lock for absent.
             fs::create_symlink("loop", f.tmp / "loop");
             f.context.running_executable = [&f]() -> common::Expected<fs::path> {
                 return f.tmp / "loop" / "Tovren.AppImage";
             };
         },
         common::system_error_text(ELOOP)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives the case a new update folder and puts back the context and state the previous edit
        // changed. The confirmation is taken next and the edit applied last; in another order the
        // edit would be overwritten or confirmed along with the rest.
        SetUp();
        auto t = confirmed();
        c.edit(*this, t);
        auto s = install(t);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.text);
        EXPECT_EQ(hand_overs, 0);
        EXPECT_TRUE(install_dirs().empty());
        // The app folder is shared by the rounds, so a lock left here would refuse the next case
        // for the wrong reason. Removing a dangling link removes the link itself, and a path that
        // does not exist is no error.
        fs::remove(cu::update_lock_path(exe));
        fs::remove(tmp / "loop");
    }
}

TEST_F(Staging, ReleaseNoLongerTheAcceptedOneIsRefused) {
    // A record removed since the check: the reload fails, and its text becomes the sticky warning.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("accepted-")) fs::remove(e.path());
    auto s = install();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), su::kRecordMissing);
    EXPECT_EQ(copy.warning, su::kRecordMissing);
    EXPECT_FALSE(copy.latest);

    // A later release accepted meanwhile: the confirmed one is no longer it.
    SetUp();
    // Builds a state where memory and disk disagree. Accepting sequence 7 stores a newer record in
    // the same folder, then the release and the manifest of sequence 6 are put back in memory. The
    // confirmation now matches memory in version, sequence and digest, so the refusal can come
    // only from reading the records again.
    const auto earlier = copy.latest;
    accept(7, "0.4.39");
    copy.latest = earlier;
    manifest = earlier->manifest;
    s = install();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), cu::kTargetChangedText);
    EXPECT_FALSE(copy.latest);
    EXPECT_EQ(hand_overs, 0);
}

TEST_F(Staging, PackageOfTheWrongFormatIsRefused) {
    package = appimage_bytes(5000, 'n');
    package[18] = 3;  // i386
    // Accepting again signs the changed bytes, so their size and digest are right and the refusal
    // has to come from the format check. The sequence is above the 6 already recorded by SetUp.
    accept(8, "0.4.39");
    auto s = install();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), su::kConsoleFormatMismatchText);
    EXPECT_TRUE(install_dirs().empty());
}

TEST(ConsolePackage, SizeDigestThenTheKindsFormat) {
    // The smallest marks of a portable executable. "MZ" opens the file, the little-endian field at
    // offset 60 says where the PE header lies, here 0x80, and the two bytes after the four-byte
    // "PE" signature give the machine: 0x64 0x86 reads as 0x8664, x86-64. The second variant
    // stores 0x4C 0x01, read as 0x014C, the 32-bit one.
    std::string pe(512, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[60] = static_cast<char>(0x80);
    pe[0x80] = 'P';
    pe[0x81] = 'E';
    pe[0x84] = static_cast<char>(0x64);
    pe[0x85] = static_cast<char>(0x86);
    std::string pe32 = pe;
    pe32[0x84] = static_cast<char>(0x4C);
    pe32[0x85] = static_cast<char>(0x01);
    const std::string appimage = appimage_bytes(100, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view kind;
        std::optional<std::string> text;  // none: passes
    };
    // A format is judged against the kind it is published under, so the same AppImage bytes pass
    // under one kind and fail under two others. The plain ELF has its three AppImage bytes at
    // offset 8 cleared; the length is passed along because the replacement consists of zero bytes,
    // which would otherwise end the string at once.
    const std::vector<Case> cases = {
        {"portable x86-64", pe, su::kWindowsConsoleKind, std::nullopt},
        {"portable 32-bit", pe32, su::kWindowsConsoleKind, su::kConsoleFormatMismatchText},
        {"AppImage", appimage, su::kLinuxConsoleKind, std::nullopt},
        {"AppImage under the portable kind", appimage, su::kWindowsConsoleKind, su::kConsoleFormatMismatchText},
        {"plain ELF", std::string(appimage).replace(8, 3, "\0\0\0", 3), su::kLinuxConsoleKind,
         su::kConsoleFormatMismatchText},
        {"another kind", appimage, "receiver-esp32s3-eota", su::kConsoleFormatMismatchText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made from the case's own bytes, so size and digest agree and the result depends on kind
        // and format alone.
        const auto a = artifact_for(c.bytes, "1.0.0", c.kind);
        auto s = su::check_console_package(a, c.bytes);
        if (c.text) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), *c.text);
        } else {
            EXPECT_TRUE(s) << s.error();
        }
    }
    // Size and digest come first, whatever the format.
    auto a = artifact_for(appimage, "1.0.0");
    // One byte more makes 101 bytes against the recorded 100. A wrong size is reported with the
    // same text as a wrong digest, so a caller cannot tell the two apart by the message.
    EXPECT_EQ(su::check_console_package(a, appimage + "x").error(), su::kDigestMismatch);
    a.sha256 = std::string(64, 'a');
    EXPECT_EQ(su::check_console_package(a, appimage).error(), su::kDigestMismatch);
}

TEST(FinishedInstalls, OnlyFoldersWhoseStateSaysOkLoseTheirExecutables) {
    test_support::TempDir tmp;
    const fs::path dir = tmp / "signed-updates";
    ASSERT_TRUE(common::create_private_update_dir(dir));
    const std::vector<std::string> executables = {"helper.exe", "helper.bin", "package.exe", "package.AppImage"};
    struct Case {
        std::string name;
        std::optional<std::string> state;
        bool cleaned;
    };
    // Cleaning needs a folder named "install-", a state file that parses and an ok that is the
    // boolean true. The text "true", a cut-off file and no file at all each keep the executables,
    // since such an install may still need them.
    const std::vector<Case> cases = {
        {"install-ok", R"({"ok":true,"message":"done"})", true},
        {"install-failed", R"({"ok":false})", false},
        {"install-text", R"({"ok":"true"})", false},
        {"install-broken", "{\"ok\":tru", false},
        {"install-none", std::nullopt, false},
        {"install-new", R"({"ok":true})", false},  // the folder being staged
        {"other-ok", R"({"ok":true})", false},
    };
    for (const Case& c : cases) {
        for (const auto& e : executables) write_all(dir / c.name / e, "x");
        if (c.state) write_all(dir / c.name / "job.state.json", *c.state);
    }
    // The second argument names a folder to spare. install-new has a state that says ok, so it
    // would lose its files without that argument.
    cu::clean_finished_install_dirs(dir, dir / "install-new");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : executables) EXPECT_EQ(fs::exists(dir / c.name / e), !c.cleaned) << e;
        // Cleaning takes the executables and leaves the state file, so the outcome of a finished
        // install can still be read.
        EXPECT_EQ(fs::exists(dir / c.name / "job.state.json"), c.state.has_value());
    }
}

// A stand-in helper: a shell script that plays the helper run's side of the hand-over as MODE says
// (exit at once, write another token, record a tampered transaction, or do it right and wait).
constexpr char kStandInHelper[] = R"SH(#!/bin/sh
JOB="${1#--apply-signed-update=}"
DIR="$(dirname "$JOB")"
: > "$DIR/started"
[ "$MODE" = exit ] && exit 0
if [ "$MODE" = wrong ]; then printf '%s' 0123456789abcdef0123456789abcdef > "$DIR/job.prepared"; sleep 3; exit 0; fi
printf '%s' "$JOB" > "$LOCK"
cp "$RECORD" "$DIR/job.transaction.json"
[ "$MODE" = tamper ] && printf x >> "$DIR/job.transaction.json"
printf '%s' "$NONCE" > "$DIR/job.prepared"
[ "$MODE" = quit ] && exit 0
i=0
while [ $i -lt 100 ]; do
  [ -e "$DIR/job.go" ] && { : > "$DIR/saw-go"; exit 0; }
  [ -e "$DIR/job.cancel" ] && exit 0
  sleep 0.05; i=$((i+1))
done
)SH";

// Adds a real child process to the staging fixture. The hand-over callback writes the transaction
// record the helper is expected to produce, checks the real helper command, then swaps in the
// script and runs the real precheck on it. The script copies that record and answers with the
// nonce, so a mode that changes either one shows how the precheck reacts.
class HandOver : public Staging {
public:
    void SetUp() override {
        // The base class must run first: it fills the context, and its hand-over callback is
        // replaced below. The base counter hand_overs therefore stays at 0 in these tests.
        Staging::SetUp();
        write_all(script, kStandInHelper);
        ::chmod(script.c_str(), 0755);
        // Ten minutes keep the overall deadline out of the way, so a timeout in these tests comes
        // from the shorter wait for the prepared token. In mode "wrong" the script sleeps for 3
        // seconds, longer than the 1.5 allowed here, so the wait runs out while the helper is
        // still alive and is not taken for an early exit.
        handover.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        handover.prepare_wait = std::chrono::milliseconds(1500);
        handover.ensure_allowed = [this]() -> common::Status {
            if (refusal.empty()) return {};
            return common::Unexpected(refusal);
        };
        context.hand_over = [this](cu::StagedInstall& staged) -> common::Status {
            job_path = staged.job_path;
            nonce = staged.job.nonce;
            auto record = cu::transaction_record_json(staged.job, staged.package_sha256, "prepared");
            if (!record) return common::Unexpected(record.error());
            write_all(tmp / "record.json", *record);
            auto command = cu::helper_command(staged);
            // Checked before the program is replaced, since afterwards the command names the
            // script. The arguments stay as built, and the script takes the job path from the
            // first of them.
            EXPECT_EQ(command.program, staged.helper);
            EXPECT_EQ(command.args, (std::vector<std::string>{"--apply-signed-update=" + staged.job_path.string(),
                                                              "--signed-job-sha256=" + staged.job_digest}));
            command.program = script;
            command.set = {{"MODE", mode},
                           {"LOCK", cu::update_lock_path(exe).string()},
                           {"RECORD", (tmp / "record.json").string()},
                           {"NONCE", staged.job.nonce}};
            auto s = cu::precheck_update_helper(staged, handover, command);
            // Read before the staging guard removes a failed install folder.
            started = fs::exists(job_path.parent_path() / "started");
            // An absent token reads as an empty string, so "" here means that no go was given.
            go = read_all(cu::job_sibling(job_path, "go"));
            return s;
        };
    }

    fs::path script = tmp / "bin" / "helper.sh";
    std::string mode = "good";
    std::string refusal;
    cu::HandOverContext handover;
    fs::path job_path;
    std::string nonce, go;
    bool started = false;
};

TEST_F(HandOver, PreparedHelperGetsGoAndOwnsTheInstall) {
    auto s = install();
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(started);
    EXPECT_EQ(go, nonce);
    EXPECT_FALSE(fs::exists(cu::job_sibling(job_path, "cancel")));
    // Handed over: the staging guard leaves the install folder to the helper run.
    ASSERT_EQ(install_dirs().size(), 1u);
    // The install returns once go is written, while the script looks for it every 0.05 seconds, so
    // its answer may come later. The loop waits up to 100 times 50 ms, 5 seconds in total.
    for (int i = 0; i < 100 && !fs::exists(job_path.parent_path() / "saw-go"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(job_path.parent_path() / "saw-go"));
}

TEST_F(HandOver, FailuresAfterTheStartLeaveCancelAndNoGo) {
    struct Case {
        std::string mode, text;
    };
    // "exit" ends before writing a prepared token, "wrong" writes a token that is not the nonce,
    // and "tamper" writes the right token beside a record with one byte too many. A matching token
    // is thus not enough: the record is compared too.
    const std::vector<Case> cases = {
        {"exit", cu::kHelperPrecheckFailedText},
        {"wrong", cu::kHelperPrecheckTimeoutText},
        {"tamper", cu::kHelperRecordMismatchText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        mode = c.mode;
        // The script writes the update lock beside the console, outside the install folder. Left
        // over from the previous mode, it would refuse the next install before any helper starts.
        fs::remove(cu::update_lock_path(exe));
        auto s = install();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.text);
        EXPECT_TRUE(started);
        EXPECT_EQ(go, "");
        // The cancel token outlives the failed install for the helper run to read.
        EXPECT_EQ(read_all(cu::job_sibling(job_path, "cancel")), "cancel");
        EXPECT_FALSE(fs::exists(cu::job_sibling(job_path, "go")));
    }
}

TEST_F(HandOver, RefusalsBeforeTheStartStartNothing) {
    struct Case {
        std::string name, text;
        std::function<void(HandOver&)> edit;
    };
    // The missing helper has to stay last, because its script is not written again. The other two
    // edits are undone at the end of the loop body.
    const std::vector<Case> cases = {
        {"deadline", cu::kHandOverTimeoutText,
         [](HandOver& f) { f.handover.deadline = std::chrono::steady_clock::now(); }},
        {"guard", "接收器正在操作", [](HandOver& f) { f.refusal = "接收器正在操作"; }},
        {"missing helper", std::string(cu::kHelperStartFailedText),
         [](HandOver& f) { fs::remove(f.script); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.edit(*this);
        auto s = install();
        ASSERT_FALSE(s);
        // Compared as a beginning, because the text for a failed start may be followed by a
        // detail.
        EXPECT_TRUE(s.error().starts_with(c.text)) << s.error();
        EXPECT_FALSE(started);
        EXPECT_EQ(go, "");
        // Nothing but the staged files existed, so the install folder is gone with no token left.
        EXPECT_TRUE(install_dirs().empty());
        handover.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        refusal.clear();
    }
}

class RecordingEvents : public common::EventSink {
public:
    void emit(std::string_view event, const common::Json& payload) override {
        EXPECT_EQ(event, "signed-update-progress");
        payloads.push_back(payload.dump());
    }
    // The record as the page host writes it, in its own key order.
    void emit_record(std::string_view event, const nlohmann::ordered_json& payload) override {
        EXPECT_EQ(event, "signed-update-progress");
        // The ordered type keeps its keys as they were inserted, so the dumped text can be
        // compared in full, key order included.
        payloads.push_back(payload.dump());
    }
    std::vector<std::string> payloads;
};

// A backend that is never busy: the body runs at once in the calling thread, so the install
// command cannot be held up or refused by this lock.
class FreeBackend : public cu::BackendGate {
public:
    Try try_with_lock(const std::function<void(bool)>& body) override {
        body(false);
        return Try::Ran;
    }
    void with_lock(const std::function<void()>& body) override { body(); }
};

// The whole command after its arguments, over the stand-in helper: the task, the progress and
// the exit only after a hand-over.
TEST_F(HandOver, InstallCommandExitsOnlyAfterAHandOver) {
    for (const std::string m : {"exit", "good"}) {
        SCOPED_TRACE(m);
        mode = m;
        fs::remove(cu::update_lock_path(exe));
        su::Service service(copy, context.builtin_sources);
        cu::UpdateFlags flags;
        RecordingEvents events;
        int exits = 0;
        cu::InstallWiring wiring;
        wiring.backend = std::make_shared<FreeBackend>();
        wiring.exit_application = [&] { ++exits; };
        wiring.staging = context;
        // With the fixture's callback removed, the command has to do its own hand-over and takes
        // the command to start from wiring.helper below. That function also notes job_path, which
        // the checks after the run need.
        wiring.staging.hand_over = nullptr;
        wiring.helper = [this](const cu::StagedInstall& staged) {
            job_path = staged.job_path;
            auto record = cu::transaction_record_json(staged.job, staged.package_sha256, "prepared");
            write_all(tmp / "record.json", record.value());
            cu::os::Command c;
            c.program = script;
            c.args = cu::helper_command(staged).args;
            c.set = {{"MODE", mode},
                     {"LOCK", cu::update_lock_path(exe).string()},
                     {"RECORD", (tmp / "record.json").string()},
                     {"NONCE", staged.job.nonce}};
            return c;
        };
        auto s = cu::run_console_install(service, flags, wiring, confirmed(), events);
        // The last report is the staging one with both byte counts at the package size, 5000, and
        // source numbers of 0 for a local copy. Service and flags are new in each round, and the
        // task number is 1 in both.
        ASSERT_FALSE(events.payloads.empty());
        EXPECT_EQ(events.payloads.back(),
                  R"({"task":1,"stage":"staging","sourceIndex":0,"sourceCount":0,"downloaded":)" +
                      std::to_string(package.size()) + R"(,"total":)" + std::to_string(package.size()) + "}");
        if (m == "exit") {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), std::string(cu::kNotHandedOverPrefix) + cu::kHelperPrecheckFailedText);
            EXPECT_EQ(exits, 0);
            EXPECT_EQ(flags.console_install_word.load(), 0u);
            EXPECT_EQ(read_all(cu::job_sibling(job_path, "cancel")), "cancel");
        } else {
            ASSERT_TRUE(s) << s.error();
            EXPECT_EQ(exits, 1);
            // The word goes back to 0 after a failure but stays set after a hand-over, when the
            // application has been told to exit.
            EXPECT_NE(flags.console_install_word.load(), 0u);
            EXPECT_FALSE(fs::exists(cu::job_sibling(job_path, "cancel")));
        }
    }
}

}  // namespace

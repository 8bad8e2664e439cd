// The offline package probe: the part checks of one artifact, and the whole mode run by a console
// that carries the test trust over release folders written by the release kit.
#include "signed_updates/package_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/hex.h"
#include "common/json.h"
#include "signed_updates/encrypted_target.h"
#include "signed_updates/envelope.h"
#include "signed_updates/notes.h"
#include "support/file_util.h"
#include "support/signed_updates/release_kit.h"
#include "support/temp_dir.h"

namespace signed_updates {
namespace {

namespace fs = std::filesystem;

// The brace form picks the iterator-range constructor, so zero bytes inside a package are kept and
// the string has the same length as the vector.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Creates the parent folders of `rel` before writing, since an object path may lie several folders
// deep.
void put(const fs::path& dir, const std::string& rel, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories((dir / rel).parent_path());
    test_support::spit(dir / rel, text_of(bytes));
}

// Path, size and digest all come from the same bytes, so a file stored at this path satisfies its
// own entry. Equal bytes give equal paths: two identical parts would share one file.
Blob blob_of(const std::vector<std::uint8_t>& bytes) {
    const std::string sha = common::sha256_hex(bytes);
    return Blob{object_path(sha, "part"), bytes.size(), sha};
}

// ---- the part checks of one artifact ----

struct ShardFixture {
    // `chunked` must stay true here: the two accessors below dereference the optional part list
    // without checking it, and the constructor relies on them.
    testing::EotaPackage package = testing::make_eota_package({.layout = 7, .chunked = true});
    test_support::TempDir dir;
    const Blob& header_part() const { return (*package.artifact.chunks)[0]; }
    const Blob& body_part() const { return (*package.artifact.chunks)[1]; }
    ShardFixture() {
        put(dir.path(), header_part().path, package.header);
        // The body part starts at offset 960, right where the header part ends, so the two files
        // joined give back the package bytes exactly. Another offset would repeat or drop bytes
        // and break the part's digest.
        put(dir.path(), body_part().path, {package.package.begin() + 960, package.package.end()});
        put(dir.path(), package.artifact.eota->catalog.path, package.catalog);
    }
};

TEST(ShardPackage, PartsReassembleWithOneDigestAndTheHeaderBindingHolds) {
    ShardFixture f;
    VerifiedFileCache cache;
    const Artifact& a = f.package.artifact;
    EXPECT_TRUE(verify_shard_package(f.dir.path(), builtin_stage_b_pins(), a, std::nullopt, cache));
    // A header handed in by the caller is accepted when it equals the header part. Without one, as
    // in the call above, the parts are checked on their own.
    EXPECT_TRUE(verify_shard_package(f.dir.path(), builtin_stage_b_pins(), a, f.package.header, cache));

    // `change` edits copies of a good artifact and its header, so each row differs from a passing
    // call only by what it names. `text` is the exact error expected.
    struct Case {
        const char* name;
        std::function<void(Artifact&, std::vector<std::uint8_t>& header)> change;
        const char* text;
    };
    // The header rows separate content from length: one flips a bit and keeps the size, the other
    // drops a byte. In the reassembly rows both part files still match their own entries, so only
    // the whole can fail. In the overflow row, 960 plus (2^64 - 1 - 100) would wrap round to 859,
    // a plausible small total, so the sum has to be checked for overflow and not just compared
    // with the artifact's size.
    const std::vector<Case> cases = {
        {"given header of another digest", [](Artifact&, auto& h) { h[200] ^= 1; }, kHeaderChunkMismatchText},
        {"given header one byte short", [](Artifact&, auto& h) { h.pop_back(); }, kHeaderChunkMismatchText},
        {"parts fine, whole digest not",
         [](Artifact& a, auto&) { a.sha256 = common::sha256_hex(std::string_view("another")); },
         kReassembledMismatchText},
        {"parts fine, total not", [](Artifact& a, auto&) { a.bytes += 1; }, kReassembledMismatchText},
        {"part total overflows",
         [](Artifact& a, auto&) { (*a.chunks)[1].bytes = std::numeric_limits<std::uint64_t>::max() - 100; },
         kPartTotalOverflowText},
        {"header field against the target",
         [](Artifact& a, auto&) { a.eota->recipient_id = testing::test_id("someone else"); }, kHeaderMismatchText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Artifact changed = a;
        std::vector<std::uint8_t> header = f.package.header;
        c.change(changed, header);
        // A new cache for each row, so that a part verified for an earlier row can't influence the
        // answer for this one.
        VerifiedFileCache fresh;
        const common::Status got = verify_shard_package(f.dir.path(), builtin_stage_b_pins(), changed, header, fresh);
        // Stops here on an unexpected success, because `error()` is only meaningful on a failed
        // status.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.text);
    }
}

TEST(ShardPackage, LargePartsComeFromThePartCacheWithTheirDigestCheckedSmallOnesAreReadEachTime) {
    ShardFixture f;
    VerifiedFileCache cache;
    const Artifact& a = f.package.artifact;
    ASSERT_TRUE(verify_shard_package(f.dir.path(), builtin_stage_b_pins(), a, std::nullopt, cache));
    EXPECT_EQ(cache.size(), 2u);  // the body and the catalog, not the 960-byte header part

    // Once read, the body and the catalog are not read again.
    fs::remove(f.dir / f.body_part().path);
    fs::remove(f.dir / a.eota->catalog.path);
    EXPECT_TRUE(verify_shard_package(f.dir.path(), builtin_stage_b_pins(), a, std::nullopt, cache));

    // A hit answers only for the digest the part was verified against.
    Artifact other = a;
    (*other.chunks)[1].sha256 = common::sha256_hex(std::string_view("another body"));
    // The body file is already deleted, so reading it again would end in the unavailable-file
    // text. Getting a digest mismatch shows that the cached entry was found and its digest
    // compared with the one now asked for.
    common::Status got = verify_shard_package(f.dir.path(), builtin_stage_b_pins(), other, std::nullopt, cache);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kChunkDigestMismatch);

    // The header part is read every time.
    fs::remove(f.dir / f.header_part().path);
    // Goes back to the unchanged artifact and the same cache, where the body and the catalog still
    // answer. The missing header file is therefore the only thing that can fail.
    got = verify_shard_package(f.dir.path(), builtin_stage_b_pins(), a, std::nullopt, cache);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), common::kUpdateFileUnavailable);
}

// ---- the mode, run by the test-trust console ----

struct ProbeRun {
    // Stays -1 when the console didn't exit by itself, for example when a signal killed it. Real
    // exit codes are 0 to 255, so the two can't be confused.
    int status = -1;
    std::string err;
    nlohmann::ordered_json record;  // null when no record was written
};

// Runs the console in a child process and collects its exit code, its stderr and its report. A
// relative `package_dir` is resolved by the child against `scratch`, while `output` is also looked
// up by the parent, so `output` should be absolute.
ProbeRun run_probe(const fs::path& package_dir, const fs::path& output, const fs::path& scratch) {
    const fs::path err_file = scratch / "stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, so the test process keeps its own environment. The `home` folder
        // is deliberately not created: a test can then tell from its absence that the probe wrote
        // nothing per-user.
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            setenv(var, (scratch / "home").c_str(), 1);
        // The redirect lasts through the exec, so the console's own messages land in the file.
        // Code 126 marks a failed setup and 127 below a failed exec, both distinct from the 0 and
        // 1 that the probe reports. `_exit` leaves without running the exit handlers and buffer
        // flushes copied from the test process.
        if (!freopen(err_file.c_str(), "w", stderr) || chdir(scratch.c_str()) != 0) _exit(126);
        const std::string dir_arg = "--probe-signed-package=" + package_dir.string();
        const std::string out_arg = "--probe-output=" + output.string();
        execl(TOVREN_TEST_TRUST_CONSOLE, TOVREN_TEST_TRUST_CONSOLE, dir_arg.c_str(), out_arg.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    // The files below are read only after the child has ended, so neither can be half written.
    waitpid(pid, &status, 0);
    ProbeRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = test_support::slurp(err_file);
    // No report file leaves the record null. A report that isn't valid JSON throws, which fails
    // the test.
    if (fs::exists(output)) r.record = nlohmann::ordered_json::parse(test_support::slurp(output));
    return r;
}

// A console package in two parts, listed in the channel.
struct PartedConsole {
    Artifact artifact;
    std::vector<std::uint8_t> whole;
    // In the same order as `artifact.chunks`; callers store part i under the path of chunk i.
    std::vector<std::vector<std::uint8_t>> parts;
};
// Only builds the data and writes nothing. The caller chooses which objects go into the folder, so
// one helper serves the good, the changed and the whole-beside-parts cases.
PartedConsole parted_console() {
    PartedConsole c;
    testing::ConsoleFile file = testing::console_file(9000, "99.1.0");
    c.artifact = file.artifact;
    c.whole = file.bytes;
    // The first part takes 5000 bytes and the second everything after them, so no byte is lost or
    // doubled. The file must be at least 5000 bytes long for these ranges to be valid.
    c.parts = {{c.whole.begin(), c.whole.begin() + 5000}, {c.whole.begin() + 5000, c.whole.end()}};
    c.artifact.chunks = std::vector<Blob>{blob_of(c.parts[0]), blob_of(c.parts[1])};
    return c;
}

// The folder of a release whose channel lists `artifacts` instead of the kit's console package.
testing::ReleaseFolder with_channel(const testing::Release& release, std::vector<Artifact> artifacts) {
    // Only the channel is filled in: no objects, devices, shards or notes. The caller has to add
    // the files of the listed artifacts itself.
    testing::ReleaseFolder folder;
    folder.channel = testing::sign_channel(testing::channel_now(std::move(artifacts), release.now));
    return folder;
}

TEST(PackageProbeMode, AGoodReleaseFolderPassesWithTheReportInItsKeyOrder) {
    test_support::TempDir scratch;
    const fs::path tree = scratch / "release";
    // Uses the real clock, because the console judges expiry in a process of its own where the
    // test can't hand it a time.
    const testing::Release release = testing::make_release(unix_now_secs());
    testing::write_release_folder(tree, release.folder());

    const ProbeRun r = run_probe(tree, scratch / "report.json", scratch.path());
    EXPECT_EQ(r.status, 0) << r.record.dump();
    EXPECT_EQ(r.err, "");
    // Keys are inserted in the order the report must show them. `ordered_json` keeps that order,
    // where plain `json` would sort them and the text comparison would fail.
    nlohmann::ordered_json report;
    report["sequence"] = release.channel.sequence;
    report["sources"] = release.channel.sources;
    report["artifacts"] = nlohmann::ordered_json::array({artifact_json(release.console)});
    report["signatureVerified"] = true;
    report["signatureScope"] = "release-manifests-only";
    report["releaseManifestSignatureVerified"] = true;
    report["contentDigestVerified"] = true;
    // False even for a good release: the pass covers manifest signatures and content digests, and
    // the report has to say openly that the inner signature wasn't checked.
    report["innerSignatureVerified"] = false;
    report["innerSignatureStatus"] = "not-checked";
    nlohmann::ordered_json expected;
    expected["ok"] = true;
    expected["result"]["Ok"] = report;
    // Key order included: the written text itself, two-space indented.
    EXPECT_EQ(test_support::slurp(scratch / "report.json"), expected.dump(2));
    // Searches for literal text, so the key's spelling and the space after the colon are pinned
    // without relying on how `dump` formats them.
    EXPECT_NE(test_support::slurp(scratch / "report.json").find("\"innerSignatureStatus\": \"not-checked\""),
              std::string::npos);
    // The probe never makes an update folder (or any other per-user folder).
    EXPECT_FALSE(fs::exists(scratch / "home"));
}

TEST(PackageProbeMode, EachFaultOfAReleaseFolderEndsWithStatusOneAndItsText) {
    const std::uint64_t now = unix_now_secs();
    const testing::Release release = testing::make_release(now);
    const std::string device_id = release.device.device_id;
    const std::string shard_file = "shards/" + release.shard.prefix + ".json";
    const Artifact& shard_artifact = release.shard_package.artifact;

    // `folder` builds the content before it is written and `after` damages the files on disk.
    // Folder builders are functions so that each runs only when its row is reached; they refer to
    // the locals above, which outlive the loop.
    struct Case {
        const char* name;
        std::function<testing::ReleaseFolder()> folder;
        std::function<void(const fs::path& tree)> after;  // changes to the written tree
        std::string text;                                 // empty: passes
    };
    auto kit = [&release] { return release.folder(); };
    auto none = [](const fs::path&) {};
    const std::vector<Case> cases = {
        {"channel and its package only", [&] {
             // Has no device or shard manifests and no notes, and still passes: a release may
             // consist of the channel and its package alone.
             testing::ReleaseFolder f;
             f.channel = release.channel_envelope;
             f.objects[release.console.path] = release.console_bytes;
             return f;
         }, none, ""},
        {"a console package in parts", [&] {
             // Only the parts are stored. The whole package file is absent, and that is the
             // accepted layout for a package in parts.
             const PartedConsole c = parted_console();
             testing::ReleaseFolder f = with_channel(release, {c.artifact});
             for (std::size_t i = 0; i < c.parts.size(); ++i) f.objects[(*c.artifact.chunks)[i].path] = c.parts[i];
             return f;
         }, none, ""},
        {"expired channel", [&] {
             // Built as if made 31 days ago, 31 * 86400 = 2678400 seconds. It is otherwise made
             // like the passing release, so its age is the fault.
             const testing::Release old = testing::make_release(now - 31 * 86400);
             return old.folder();
         }, none, kExpiredManifestText},
        {"no channel file", kit, [](const fs::path& t) { fs::remove(t / "channel.json"); }, common::kUpdateFileUnavailable},
        {"device manifest not named by a device id", kit,
         [&](const fs::path& t) { fs::copy_file(t / "devices" / (device_id + ".json"), t / "devices" / "receiver.json"); },
         kUnexpectedDeviceManifestText},
        {"device manifest named by the all-zero id", kit,
         [](const fs::path& t) { test_support::spit(t / "devices" / (std::string(64, '0') + ".json"), "{}"); },
         kUnexpectedDeviceManifestText},
        {"other file in devices", kit, [](const fs::path& t) { test_support::spit(t / "devices" / "notes.txt", ""); },
         kUnexpectedDeviceManifestText},
        {"shard manifest not named by a prefix", kit,
         [&](const fs::path& t) { fs::copy_file(t / shard_file, t / "shards" / "b2c.json"); },
         kUnexpectedShardManifestText},
        {"shard manifest named by upper-case hex", kit,
         [&](const fs::path& t) { fs::copy_file(t / shard_file, t / "shards" / "B2.json"); },
         kUnexpectedShardManifestText},
        {"a device in both folders", [&] {
             // One id is given to both the device and the shard device. The fault lies in the
             // combination, which shows only when the two folders are compared.
             const std::string same = testing::test_id("both", "a1");
             return testing::make_release(now, {.device_id = same, .shard_device_id = same}).folder();
         }, none, kDeviceInBothFoldersText},
        {"a shard package's whole file beside its parts", [&] {
             testing::ReleaseFolder f = release.folder();
             // The added file holds the right bytes, so no digest check can object. Its mere
             // presence next to the parts is what gets refused.
             f.objects[shard_artifact.path] = release.shard_package.package;
             return f;
         }, none, kWholeBesideChunksText},
        {"a console package's whole file beside its parts", [&] {
             const PartedConsole c = parted_console();
             testing::ReleaseFolder f = with_channel(release, {c.artifact});
             for (std::size_t i = 0; i < c.parts.size(); ++i) f.objects[(*c.artifact.chunks)[i].path] = c.parts[i];
             f.objects[c.artifact.path] = c.whole;
             return f;
         }, none, kWholeBesideChunksText},
        {"a changed console part", [&] {
             const PartedConsole c = parted_console();
             testing::ReleaseFolder f = with_channel(release, {c.artifact});
             f.objects[(*c.artifact.chunks)[0].path] = c.parts[0];
             std::vector<std::uint8_t> changed = c.parts[1];
             // One flipped bit keeps the length, and the file stays under the path of the original
             // digest. Only hashing the content can reveal the change.
             changed[10] ^= 1;
             f.objects[(*c.artifact.chunks)[1].path] = changed;
             return f;
         }, none, kChunkDigestMismatch},
        {"console parts that do not make the package", [&] {
             PartedConsole c = parted_console();
             c.artifact.sha256 = common::sha256_hex(std::string_view("another package"));
             // The path is derived again from the new digest, so the two still agree. Each part
             // also matches its own entry, which leaves the joined bytes as the only mismatch.
             c.artifact.path = object_path(c.artifact.sha256, "appimage");
             testing::ReleaseFolder f = with_channel(release, {c.artifact});
             for (std::size_t i = 0; i < c.parts.size(); ++i) f.objects[(*c.artifact.chunks)[i].path] = c.parts[i];
             return f;
         }, none, kReassembledMismatchText},
        {"a changed shared shard body", kit,
         [&](const fs::path& t) {
             const fs::path body = t / (*shard_artifact.chunks)[1].path;
             std::string bytes = test_support::slurp(body);
             // Flips a bit in place and writes the same number of bytes back, so the size still
             // fits and the digest doesn't.
             bytes[100] ^= 1;
             test_support::spit(body, bytes);
         },
         kChunkDigestMismatch},
        {"a changed console package", kit,
         [&](const fs::path& t) { test_support::spit(t / release.console.path, std::string(4096, 'x')); },
         kDigestMismatch},
        {"notes of another channel", [&] {
             testing::ReleaseFolder f = release.folder();
             const testing::Release other = testing::make_release(now - 3600);
             // These notes carry a good signature but come from a release made an hour earlier.
             // They must fail on their binding to the channel, not on the signature.
             f.notes = testing::sign_notes(other.notes_payload);
             return f;
         }, none, kNotesBindingText},
        {"notes with a changed payload", [&] {
             testing::ReleaseFolder f = release.folder();
             // Picks a digit that surely differs: '0' becomes '1', and anything else, such as 'a',
             // becomes '0'. The payload remains valid hex, so the failure comes from the signature
             // and not from decoding.
             f.notes->payloadHex[10] = f.notes->payloadHex[10] == '0' ? '1' : '0';
             return f;
         }, none, kNotesSignatureText},
        {"a changed device catalog", kit,
         [&](const fs::path& t) {
             test_support::spit(t / release.device_package.artifact.eota->catalog.path, std::string(4096, 'x'));
         },
         kDigestMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder, so neither damaged files nor an old report carry over to
        // the next.
        test_support::TempDir scratch;
        const fs::path tree = scratch / "release";
        fs::create_directories(tree);
        testing::write_release_folder(tree, c.folder());
        c.after(tree);
        const ProbeRun r = run_probe(tree, scratch / "report.json", scratch.path());
        // A refused release is a normal outcome: its text goes into the report, and stderr stays
        // empty just as for a pass.
        EXPECT_EQ(r.err, "");
        if (c.text.empty()) {
            EXPECT_EQ(r.status, 0) << r.record.dump();
            EXPECT_EQ(r.record["ok"], true);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        nlohmann::ordered_json expected;
        expected["ok"] = false;
        expected["result"]["Err"] = c.text;
        EXPECT_EQ(r.record, expected);
    }
}

TEST(PackageProbeMode, AFolderGivenAsARelativePathIsRefusedByThePathCheck) {
    test_support::TempDir scratch;
    testing::write_release_folder(scratch / "release", testing::make_release(unix_now_secs()).folder());
    // The child runs inside `scratch`, where "release" does name the good folder just written. The
    // refusal is thus about the form of the path, not about a folder that can't be found.
    const ProbeRun r = run_probe("release", scratch / "report.json", scratch.path());
    EXPECT_EQ(r.status, 1);
    nlohmann::ordered_json expected;
    expected["ok"] = false;
    expected["result"]["Err"] = common::kUnsafeUpdatePath;
    EXPECT_EQ(r.record, expected);
}

TEST(PackageProbeMode, AReportThatCannotBeWrittenEndsAbnormally) {
    test_support::TempDir scratch;
    const fs::path tree = scratch / "release";
    testing::write_release_folder(tree, testing::make_release(unix_now_secs()).folder());
    // The `missing` folder is never created, so the report can't be opened for writing although
    // the release itself is good.
    const ProbeRun r = run_probe(tree, scratch / "missing" / "report.json", scratch.path());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 1);
    // The status checks alone would also hold if the console had failed to start (126 or 127) or
    // been killed (-1). This message ties the ending to the report.
    EXPECT_NE(r.err.find("Cannot write the probe report"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace signed_updates

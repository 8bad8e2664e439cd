/*
 * Runs the update downloader against two local HTTPS servers that act as first and second source.
 * The tests set routes, fetch, and then look at the bytes returned, the progress reports, the
 * requests each server saw and the error text left when no source delivers. Servers and download
 * setup share one test certificate authority. The tests without the fixture need no server and
 * cover timeouts, recognising a 404 in a text, the in-memory cache of verified files and the
 * manifest check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/hex.h"
#include "signed_updates/fetch.h"
#include "signed_updates/url.h"
#include "support/signed_updates/https_test_server.h"
#include "support/signed_updates/release_kit.h"
#include "support/temp_dir.h"

namespace su = signed_updates;
namespace fs = std::filesystem;
using test_support::Route;

namespace {

// Made on the first call and kept until the program ends, so the reference stays valid and the
// servers and the certificate given to the downloader come from the same authority.
const test_support::TestAuthority& authority() {
    static const auto a = test_support::TestAuthority::make();
    return a;
}

// The pattern repeats every 23 bytes. Two seeds differ at each position, so the same length with
// another seed gives a file of the right size and the wrong digest: 'a' starts "abc", 'b' starts
// "bcd".
std::string bytes_of(std::size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

// Size and digest come from these bytes, not from what a server holds, so a mismatch is made by
// routing other bytes. Chunks are not set, which makes it one whole package.
su::Artifact artifact_of(const std::string& path, const std::string& bytes) {
    su::Artifact a;
    a.kind = "console";
    a.path = path;
    a.bytes = bytes.size();
    a.sha256 = common::sha256_hex(bytes);
    return a;
}

std::string read_all(const fs::path& p) {
    // Binary mode keeps newline translation from altering the bytes that are compared.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Moves on `step` every time it is read: each progress call sees time pass.
class SteppingClock final : public common::Clock {
public:
    explicit SteppingClock(long long step_ms) : step_(step_ms) {}
    // Adds the step first and returns the new time. The method is const, so the counter has to be
    // mutable.
    common::SteadyTime now() const override { return common::SteadyTime(common::Millis(ms_ += step_)); }
    // Only moves the time on, without waiting.
    void sleep_for(common::Millis d) override { ms_ += d.count(); }
    // Reads the time without moving it, so a test can stamp reports without adding to the count of
    // clock reads.
    long long peek() const { return ms_.load(); }

private:
    mutable std::atomic<long long> ms_{1'000'000};
    long long step_;
};

// Pairs a report with the clock's reading when it arrived, from which the gaps between reports are
// measured.
struct Recorded {
    su::PackageProgress p;
    long long at = 0;
};

// The reports with runs of the same stage and source folded into one.
std::vector<std::pair<std::string, std::uint32_t>> steps(const std::vector<su::PackageProgress>& reports) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    // Only neighbours are folded. Going from source 2 back to source 1 adds a new entry, which the
    // chunk test relies on.
    for (const auto& r : reports)
        if (out.empty() || out.back() != std::make_pair(r.stage, r.source)) out.emplace_back(r.stage, r.source);
    return out;
}

// The servers are declared before sources, because members are initialised in that order and
// sources is built from their addresses. Each test gets a new fixture, and with it servers of its
// own.
class Fetch : public ::testing::Test {
protected:
    // A proxy set in the environment could otherwise take the requests meant for the local
    // servers.
    void SetUp() override { test_support::clear_proxy_environment(); }

    test_support::HttpsTestServer one{authority()};
    test_support::HttpsTestServer two{authority()};
    su::DownloadSetup setup{nullptr, {authority().ca_pem}};
    // The order matters: progress reports call these sources 1 and 2.
    std::vector<std::string> sources{one.base_url() + "u/", two.base_url() + "u/"};
};

}  // namespace

TEST(ResponseTimeout, ManifestsShortPackagesLong) {
    // The ending ".json" decides, whatever directory comes before it.
    for (const char* name : {"channel.json", "notes.json", "devices/00ff.json", "shards/ab.json"})
        EXPECT_EQ(su::response_timeout_for(name), 25) << name;
    // "objects/json" has no dot and "channel.json.sig" ends differently, so both get the long
    // timeout.
    for (const char* name : {"objects/abc.exe", "objects/abc.eota", "objects/json", "channel.json.sig"})
        EXPECT_EQ(su::response_timeout_for(name), 360) << name;
}

TEST(IsNotFound, Texts) {
    struct Case {
        const char* text;
        bool want;
    };
    // The code must be the whole text, or follow "HTTP " with no further digit after it. In "HTTP
    // 4041；HTTP 404" the first hit is ruled out by its extra digit and the search goes on to the
    // second. One 404 among several reasons is enough.
    for (const Case c : std::vector<Case>{{"404", true},
                                          {"HTTP 404", true},
                                          {"系统代理失败（等待响应超时（无响应））；直连失败（HTTP 404）", true},
                                          {"系统代理失败（HTTP 404）；直连失败（连接失败：x）", true},
                                          {"HTTP 4040", false},
                                          {"HTTP 4041；HTTP 404", true},
                                          {"HTTP 403", false},
                                          {"error 404", false},
                                          {" 404", false}}) {
        EXPECT_EQ(su::is_not_found(c.text), c.want) << c.text;
    }
}

TEST_F(Fetch, NameUnderTheSource) {
    one.route("/u/channel.json", Route::ok("{}"));
    const auto out = su::fetch_update_file(sources[0], "channel.json", 262144, setup);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "{}");

    // Ending in a slash does not make a source acceptable: this plain http address is refused with
    // the same text.
    const auto bad = su::fetch_update_file("http://127.0.0.1/u/", "channel.json", 262144, setup);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), su::kSourceNotDirectory);
    EXPECT_EQ(one.requests().size(), 1u);
}

TEST_F(Fetch, ArtifactBytesMustMatchSizeAndDigest) {
    const std::string good = bytes_of(1000);
    const su::Artifact a = artifact_of("objects/x.exe", good);
    EXPECT_TRUE(su::check_artifact_bytes(a, good));
    std::string flipped = good;
    flipped[500] ^= 1;
    // One bit flipped at the same size, one byte short and one byte long: size and digest faults
    // share one text.
    for (const std::string& bad : {flipped, good.substr(1), good + "x"}) {
        const auto r = su::check_artifact_bytes(a, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), su::kDigestMismatch);
    }
}

TEST_F(Fetch, WholePackageFromTheSecondSourceWhenTheFirstIsWrong) {
    const std::string good = bytes_of(100000);
    const su::Artifact a = artifact_of("objects/p.exe", good);
    // Right length but wrong bytes, so the file arrives in full and only the digest refuses it.
    // That is why a verifying step for source 1 is expected below.
    one.route("/u/objects/p.exe", Route::ok(bytes_of(100000, 'b')));
    two.route("/u/objects/p.exe", Route::ok(good));
    std::vector<su::PackageProgress> reports;
    const auto out = su::download_console_package(a, sources, [&](const su::PackageProgress& p) { reports.push_back(p); },
                                                  setup);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, good);
    using Step = std::pair<std::string, std::uint32_t>;
    EXPECT_EQ(steps(reports), (std::vector<Step>{{"downloading", 1}, {"verifying", 1}, {"downloading", 2}, {"verifying", 2}}));
    for (const auto& r : reports) {
        EXPECT_EQ(r.sources, 2u);
        EXPECT_EQ(r.total, good.size());
    }
    EXPECT_EQ(reports.front().bytes, 0u);
    // Source 2 ends at the package's own size, so the bytes from the failed first source are not
    // counted on top.
    EXPECT_EQ(reports.back().bytes, good.size());

    one.route("/u/objects/p.exe", Route::status_only(404));
    // The artifact now promises 99 bytes while the second server still serves 100000, which breaks
    // the size limit. The reasons are joined in source order.
    const auto all_bad = su::download_console_package(artifact_of("objects/p.exe", bytes_of(99)), sources, {}, setup);
    ASSERT_FALSE(all_bad);
    EXPECT_EQ(all_bad.error(), "下载未完成，当前版本保持：HTTP 404；服务器文件超过大小限制");
}

TEST_F(Fetch, EachChunkStartsAgainAtTheFirstSource) {
    const std::string c1 = bytes_of(40000, 'a');
    const std::string c2 = bytes_of(30000, 'c');
    // Size and digest here describe the joined file of 70000 bytes; each chunk below carries its
    // own.
    su::Artifact a = artifact_of("objects/p.exe", c1 + c2);
    a.chunks = std::vector<su::Blob>{{"objects/p.1", c1.size(), common::sha256_hex(c1)},
                                     {"objects/p.2", c2.size(), common::sha256_hex(c2)}};
    one.route("/u/objects/p.1", Route::status_only(500));
    two.route("/u/objects/p.1", Route::ok(c1));
    one.route("/u/objects/p.2", Route::ok(c2));
    // Wrong bytes at the source that delivered chunk 1. Had the download stayed with that source,
    // the request counts below would show it.
    two.route("/u/objects/p.2", Route::ok(bytes_of(30000, 'x')));
    std::vector<su::PackageProgress> reports;
    const auto out = su::download_console_package(a, sources, [&](const su::PackageProgress& p) { reports.push_back(p); },
                                                  setup);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c1 + c2);
    EXPECT_EQ(one.requests_for("/u/objects/p.2"), 1);
    EXPECT_EQ(two.requests_for("/u/objects/p.2"), 0);
    using Step = std::pair<std::string, std::uint32_t>;
    // Chunk 1 fails at source 1 and comes from source 2, chunk 2 goes back to source 1, and the
    // last step is the verifying report.
    EXPECT_EQ(steps(reports), (std::vector<Step>{{"downloading", 1}, {"downloading", 2}, {"downloading", 1}, {"verifying", 1}}));
    EXPECT_EQ(reports.back().bytes, a.bytes);
    for (std::size_t i = 1; i < reports.size(); ++i)
        if (reports[i].stage == "downloading" && reports[i].source == reports[i - 1].source) {
            EXPECT_GE(reports[i].bytes, reports[i - 1].bytes);
        }

    // A chunk no source delivers ends the download with that chunk's reasons.
    one.route("/u/objects/p.2", Route::ok(bytes_of(30000, 'y')));
    // Chunk 1 is fetched again in this call and meets the HTTP 500 on its way to source 2. That
    // reason must not appear in the final text.
    two.route("/u/objects/p.2", Route::status_only(404));
    const auto failed = su::download_console_package(a, sources, {}, setup);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "下载未完成，当前版本保持：分片大小或 SHA-256 校验失败；HTTP 404");
}

TEST_F(Fetch, ProgressIsThrottledButTheLastReportAlwaysComes) {
    const std::string good = bytes_of(3 << 20);
    const su::Artifact a = artifact_of("objects/big.exe", good);
    one.route("/u/objects/big.exe", Route::ok(good));
    SteppingClock clock(10);  // every progress call sees 10 ms pass
    std::vector<Recorded> reports;
    const long long start = clock.peek();
    const auto out = su::download_console_package(
        a, {sources[0]}, [&](const su::PackageProgress& p) { reports.push_back({p, clock.peek()}); }, setup, clock);
    ASSERT_TRUE(out) << out.error();
    // Also makes the index size() - 2 below valid.
    ASSERT_GE(reports.size(), 3u);
    // Every progress call read the clock once: at most one report per twelve calls.
    const long long calls = (clock.peek() - start) / 10;
    // 3145728 / 32768 = 96.
    EXPECT_GE(calls, 96);  // 3 MiB in pieces of at most 32 KiB
    // A gap of 120 ms is twelve steps of 10 ms. For 96 calls the limit is 96 / 12 + 4 = 12
    // reports; the 4 leaves room for reports that do not wait for the gap.
    EXPECT_LE(static_cast<long long>(reports.size()), calls / 12 + 4);
    // The first gap and the last two reports are left out, as those may come sooner than 120 ms.
    for (std::size_t i = 2; i + 2 < reports.size(); ++i) EXPECT_GE(reports[i].at - reports[i - 1].at, 120);
    // The report before "verifying" has to show the full size even if 120 ms had not passed, or
    // the progress would stop short of the total.
    const auto& last_download = reports[reports.size() - 2].p;
    EXPECT_EQ(last_download.stage, "downloading");
    EXPECT_EQ(last_download.bytes, good.size());
    EXPECT_EQ(reports.back().p.stage, "verifying");
}

TEST_F(Fetch, EncryptedPackageCachedByDigest) {
    test_support::TempDir dir;
    const std::string good = bytes_of(5000);
    const std::string sha = common::sha256_hex(good);
    // The local copy is named by its digest alone, so the lookup needs no other record of which
    // package it holds.
    const fs::path local = dir.path() / sha;
    one.route("/u/objects/r.eota", Route::ok(good));

    // Intact copy: no request at all.
    ASSERT_TRUE(common::write_update_file_atomic(local, good));
    auto cached = su::fetch_encrypted_package(dir.path(), sources, "objects/r.eota", sha, good.size(), setup);
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(*cached, good);
    EXPECT_TRUE(one.requests().empty());

    // Altered copy of the same size: fetched again and replaced.
    std::string altered = good;
    // The size stays the same, so only hashing the copy can reveal the change.
    altered[10] ^= 1;
    ASSERT_TRUE(common::write_update_file_atomic(local, altered));
    auto fetched = su::fetch_encrypted_package(dir.path(), sources, "objects/r.eota", sha, good.size(), setup);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, good);
    EXPECT_EQ(read_all(local), good);
    // The count covers the whole test so far, so this one request belongs to the altered copy.
    EXPECT_EQ(one.requests_for("/u/objects/r.eota"), 1);

    // Nothing intact anywhere: the copy stays as it was.
    ASSERT_TRUE(common::write_update_file_atomic(local, altered));
    one.route("/u/objects/r.eota", Route::status_only(404));
    // The second source serves the altered bytes too, at the right size, so the digest has to be
    // checked on downloads as well as on the local copy.
    two.route("/u/objects/r.eota", Route::ok(altered));
    auto failed = su::fetch_encrypted_package(dir.path(), sources, "objects/r.eota", sha, good.size(), setup);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "密文下载未完成：HTTP 404；下载摘要不匹配");
    EXPECT_EQ(read_all(local), altered);
}

TEST(ReadVerifiedFileCached, VerifiesCachesAndStopsGrowing) {
    test_support::TempDir dir;
    std::vector<std::string> contents;
    // Eighteen files with their own length and content, two more than the cache takes.
    for (int i = 0; i < 18; ++i) {
        contents.push_back(bytes_of(100 + i, static_cast<char>('a' + i)));
        ASSERT_TRUE(common::write_update_file_atomic(dir.path() / ("f" + std::to_string(i)), contents.back()));
    }
    su::VerifiedFileCache cache;
    for (int i = 0; i < 18; ++i) {
        const auto& c = contents[i];
        auto got = su::read_verified_file_cached(dir.path(), cache, "f" + std::to_string(i), c.size(),
                                                 common::sha256_hex(c));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->bytes(), c);
        // The files 0 to 15 fill the cache. The last two are still read and verified but not kept,
        // and f0 stays in place, as the hit below shows.
        EXPECT_EQ(got->is_cached(), i < 16);
    }
    EXPECT_EQ(cache.size(), 16u);

    // A hit answers from memory, even after the file changed on disk...
    ASSERT_TRUE(common::write_update_file_atomic(dir.path() / "f0", "gone"));
    auto hit = su::read_verified_file_cached(dir.path(), cache, "f0", contents[0].size(), common::sha256_hex(contents[0]));
    ASSERT_TRUE(hit) << hit.error();
    EXPECT_EQ(hit->bytes(), contents[0]);
    // ...but only for the digest it was verified against, not merely the same length.
    std::string other = contents[0];
    other[0] ^= 1;
    // The cached entry was verified against another digest, so it is not used, and the file on
    // disk, now "gone", fails the check.
    auto wrong = su::read_verified_file_cached(dir.path(), cache, "f0", other.size(), common::sha256_hex(other));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), su::kDigestMismatch);

    su::VerifiedFileCache fresh;
    // f1 has the requested length of 101 bytes but not this digest.
    auto bad = su::read_verified_file_cached(dir.path(), fresh, "f1", contents[1].size(), common::sha256_hex(other));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), su::kDigestMismatch);
    // Bytes that failed must not enter the cache, because a later hit would return them from
    // memory.
    EXPECT_TRUE(fresh.empty());
    auto missing = su::read_verified_file_cached(dir.path(), fresh, "nope", 1, common::sha256_hex("x"));
    EXPECT_FALSE(missing);
    // The absolute path leads to an existing file with the right size and digest, so it is refused
    // for its form alone.
    auto outside = su::read_verified_file_cached(dir.path(), fresh, (dir.path() / "f1").string(), contents[1].size(),
                                                 common::sha256_hex(contents[1]));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), common::kUnsafeUpdatePath);
}

TEST(CheckManifestPinned, AppliesTheChannelRules) {
    constexpr std::uint64_t kNow = 1'700'000'000;
    su::Manifest m = su::testing::channel_now({su::testing::console_artifact()}, kNow);
    EXPECT_TRUE(su::check_manifest_pinned(m, true, kNow));
    // The issue time still lies before the expiry, which passed one second ago, so expiry is the
    // only thing to refuse.
    m.issued = kNow - 100;
    m.expires = kNow - 1;
    const auto expired = su::check_manifest_pinned(m, true, kNow);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), su::kExpiredManifestText);
    // The same expired manifest passes once the flag turns the expiry check off.
    EXPECT_TRUE(su::check_manifest_pinned(m, false, kNow));
}

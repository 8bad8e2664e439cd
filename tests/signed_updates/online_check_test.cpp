// The online check against two local HTTPS sources.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/files.h"
#include "signed_updates/accepted_records.h"
#include "signed_updates/envelope.h"
#include "signed_updates/online_check.h"
#include "signed_updates/receipts.h"
#include "signed_updates/update_service.h"
#include "support/signed_updates/https_test_server.h"
#include "support/signed_updates/release_kit.h"
#include "support/temp_dir.h"

namespace su = signed_updates;
namespace kit = signed_updates::testing;
namespace fs = std::filesystem;
using test_support::Route;

namespace {

const test_support::TestAuthority& authority() {
    static const auto a = test_support::TestAuthority::make();
    return a;
}

struct Release {
    su::Manifest manifest;
    su::Envelope envelope;
};

std::vector<fs::path> records_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("accepted-")) out.push_back(e.path());
    return out;
}

class OnlineCheck : public ::testing::Test {
protected:
    void SetUp() override { test_support::clear_proxy_environment(); }

    std::string source(int n) const { return (n == 1 ? one : two).base_url() + "u/"; }

    Release release(std::uint32_t sequence, std::vector<su::Artifact> extra = {}, std::string version = "1.2.3") {
        std::vector<su::Artifact> artifacts{kit::console_artifact(su::kKindLinux, 1000, std::move(version))};
        for (auto& a : extra) artifacts.push_back(std::move(a));
        Release r{kit::channel_now(std::move(artifacts), su::unix_now_secs()), {}};
        r.manifest.sequence = sequence;
        r.manifest.sources = {source(1)};
        r.envelope = kit::sign_channel(r.manifest);
        return r;
    }
    void serve(int n, const std::string& name, const std::string& body) {
        (n == 1 ? one : two).route("/u/" + name, Route::ok(body));
    }
    void serve(int n, const Release& r) { serve(n, "channel.json", su::write_envelope(r.envelope)); }

    std::shared_ptr<su::Service> open() {
        return su::open_update_service(dir.path(), {source(1), source(2)}, su::load_accepted_at_start);
    }
    common::Expected<nlohmann::ordered_json> check(su::Service& service) {
        return su::run_update_task(service, su::kCheckBudgetSecs, [&](su::ServiceState& copy) {
            return su::check_online_updates(copy, service.builtin_sources(), setup);
        });
    }

    test_support::TempDir dir;
    test_support::HttpsTestServer one{authority()};
    test_support::HttpsTestServer two{authority()};
    su::DownloadSetup setup{nullptr, {authority().ca_pem}};
};

}  // namespace

TEST_F(OnlineCheck, NewestOfTwoSourcesIsAcceptedAndRecorded) {
    const auto seven = release(7);
    const auto eight = release(8);
    serve(1, seven);
    serve(2, eight);
    auto service = open();
    auto status = check(*service);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["sequence"], 8);
    EXPECT_EQ((*status)["acceptedSequence"], 8);
    const fs::path record = dir / su::accepted_record_name(8, eight.envelope.payloadHex);
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(records_in(dir.path()).size(), 1u);

    // A new run starts from the record; the same release again is accepted without a rewrite.
    struct stat before {}, after {};
    ::stat(record.c_str(), &before);
    auto again = open();
    ASSERT_FALSE(again->snapshot()->warning);
    ASSERT_EQ(again->snapshot()->accepted->manifest.sequence, 8u);
    auto second = check(*again);
    ASSERT_TRUE(second) << second.error();
    ::stat(record.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(OnlineCheck, SecondSourceWithOtherPayloadForTheSameSequenceStops) {
    serve(1, release(8));
    serve(2, release(8, {}, "1.2.4"));
    auto service = open();
    auto out = check(*service);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "发布序号 8 存在同序号不同内容的已签名清单，已停止更新");
    EXPECT_TRUE(records_in(dir.path()).empty());
    EXPECT_FALSE(service->snapshot()->accepted);
}

TEST_F(OnlineCheck, LowerSequenceAfterEightIsRefusedAsRollback) {
    serve(1, release(8));
    auto service = open();
    ASSERT_TRUE(check(*service));

    serve(1, release(7, {}, "1.2.4"));
    auto out = check(*service);
    ASSERT_FALSE(out);
    // Sources that gave no channel come first, then the candidates that failed.
    EXPECT_EQ(out.error(), std::string(su::kNoUsableSource) + source(2) + ": HTTP 404；" + source(1) + ": " +
                               su::kChannelRollback);
    EXPECT_TRUE(service->snapshot()->latest == std::nullopt);
    EXPECT_EQ(service->snapshot()->accepted->manifest.sequence, 8u);
    EXPECT_EQ(records_in(dir.path()).size(), 1u);
}

TEST_F(OnlineCheck, SameSequenceAsAnAcceptedRecordWithOtherContentStops) {
    serve(1, release(8));
    auto service = open();
    ASSERT_TRUE(check(*service));
    // Another release 8 reaches the folder through another run; this one still holds the first.
    serve(1, release(8, {}, "1.2.5"));
    auto out = check(*service);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "发布序号 8 存在同序号不同内容的已签名清单，已停止更新");
}

TEST_F(OnlineCheck, RecordDeletedWhileRunningIsDetected) {
    const auto eight = release(8);
    serve(1, eight);
    auto service = open();
    ASSERT_TRUE(check(*service));
    fs::remove(dir / su::accepted_record_name(8, eight.envelope.payloadHex));
    auto out = check(*service);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), su::kRecordMissing);
}

TEST_F(OnlineCheck, AnotherProcessHoldingTheLock) {
    serve(1, release(8));
    int ready[2], release_pipe[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release_pipe), 0);
    const fs::path lock = dir / su::kAcceptedLockFile;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(release_pipe[1]);
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release_pipe[0], &c, 1);
        ::_exit(0);
    }
    ::close(release_pipe[0]);
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto service = open();
    auto out = check(*service);
    ::close(release_pipe[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), su::kRecordsLockBusy);
    EXPECT_TRUE(records_in(dir.path()).empty());
    EXPECT_TRUE(check(*service));  // released: the next check goes through
}

TEST_F(OnlineCheck, NoSourceAnswersAndRepairWarning) {
    auto service = open();
    auto out = check(*service);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), std::string(su::kNoUsableSource) + source(1) + ": HTTP 404；" + source(2) + ": HTTP 404");
    EXPECT_TRUE(service->snapshot()->latest == std::nullopt);

    std::ofstream(dir / "source.txt") << "\xff";
    auto broken = open();
    const int before = one.requests_for("/u/channel.json");
    auto refused = check(*broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(su::kRepairNeeded) + "Invalid source text");
    EXPECT_EQ(one.requests_for("/u/channel.json"), before);
}

namespace {

su::Artifact chunked_target(const std::string& device, const std::string& sequence, bool second_profile = false) {
    return kit::make_eota_package({.layout = 5, .second_profile = second_profile, .device_id = device,
                                   .sequence = sequence, .chunked = true})
        .artifact;
}

}  // namespace

TEST_F(OnlineCheck, ReceiverTargetsOfTheAcceptedReleaseAreFollowed) {
    const std::string device = kit::test_id("followed device", "d4");
    serve(1, release(7, {chunked_target(device, "7")}));
    auto service = open();
    ASSERT_TRUE(check(*service));
    ASSERT_EQ(service->snapshot()->ota_history.size(), 1u);

    struct Case {
        const char* name;
        std::function<void(const Release&)> serve_children;
        std::string want;
    };
    const std::string lost = su::kDeviceTargetLost;
    const std::vector<Case> cases = {
        {"device manifest steps the OTA sequence back",
         [&](const Release& r) {
             serve(1, "devices/" + device + ".json",
                   su::write_envelope(kit::sign_device(
                       kit::device_manifest_for(r.manifest, r.envelope, device, {chunked_target(device, "6")}))));
         },
         su::kDeviceOtaRollback},
        {"device manifest with another receiver identity",
         [&](const Release& r) {
             serve(1, "devices/" + device + ".json",
                   su::write_envelope(kit::sign_device(kit::device_manifest_for(
                       r.manifest, r.envelope, device, {chunked_target(device, "8", true)}))));
         },
         su::kDeviceOtaRollback},
        {"an unchunked Stage A target in the device manifest",
         [&](const Release& r) {
             auto p = kit::make_eota_package({.layout = 5, .device_id = device, .sequence = "8"});
             serve(1, "devices/" + device + ".json",
                   su::write_envelope(
                       kit::sign_device(kit::device_manifest_for(r.manifest, r.envelope, device, {p.artifact}))));
         },
         lost},
        {"no device manifest, a shard without the receiver",
         [&](const Release& r) {
             one.route("/u/devices/" + device + ".json", Route::status_only(404));
             const std::string other = kit::test_id("neighbour", "d4");
             auto p = kit::make_eota_package({.layout = 7, .device_id = other, .sequence = "8", .chunked = true});
             const auto piece = kit::shard_piece(p);
             serve(1, "shards/d4.json",
                   su::write_envelope(kit::sign_shard(
                       kit::shard_manifest_for(r.manifest, r.envelope, "d4", {piece.release}, {piece.entry}))));
         },
         lost},
        {"neither device nor shard manifest",
         [&](const Release&) {
             one.route("/u/devices/" + device + ".json", Route::status_only(404));
             one.route("/u/shards/d4.json", Route::status_only(404));
         },
         "HTTP 404"},
    };
    for (const Case& c : cases) {
        const auto candidate = release(8, {}, "1.2.4");
        serve(1, candidate);
        c.serve_children(candidate);
        auto out = check(*service);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), std::string(su::kNoUsableSource) + source(2) + ": HTTP 404；" + source(1) + ": " +
                                   c.want)
            << c.name;
        EXPECT_EQ(service->snapshot()->accepted->manifest.sequence, 7u) << c.name;
        EXPECT_EQ(records_in(dir.path()).size(), 1u) << c.name;
    }

    // A receipt of a newer child manifest for the receiver (taken under another channel) wins.
    {
        const auto ten = release(10);
        const auto newer = kit::sign_device(
            kit::device_manifest_for(ten.manifest, ten.envelope, device, {chunked_target(device, "10")}));
        auto stored = su::store_device_receipt(dir.path(), su::ReceiptKind::Device, device, 10, newer, ten.envelope);
        ASSERT_TRUE(stored) << stored.error();
        const auto candidate = release(8, {}, "1.2.4");
        serve(1, candidate);
        serve(1, "devices/" + device + ".json",
              su::write_envelope(kit::sign_device(kit::device_manifest_for(candidate.manifest, candidate.envelope,
                                                                           device, {chunked_target(device, "8")}))));
        auto out = check(*service);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), std::string(su::kNoUsableSource) + source(2) + ": HTTP 404；" + source(1) + ": " +
                                   su::kDeviceManifestRollback);
        fs::remove(*stored);
    }

    // Release 8 leaves the receiver to its device manifest: accepted, and its receipt written.
    const auto eight = release(8);
    serve(1, eight);
    serve(1, "devices/" + device + ".json",
          su::write_envelope(kit::sign_device(
              kit::device_manifest_for(eight.manifest, eight.envelope, device, {chunked_target(device, "8")}))));
    auto accepted = check(*service);
    ASSERT_TRUE(accepted) << accepted.error();
    auto set = su::load_device_receipts(*service->snapshot(), device, eight.envelope.payloadHex);
    ASSERT_TRUE(set) << set.error();
    ASSERT_TRUE(set->best);
    EXPECT_EQ(set->best->sequence, 8u);
    EXPECT_TRUE(set->current);
}

TEST(DelegateCondition, WhichReleasesMayLeaveTargetsToChildManifests) {
    const std::uint64_t now = su::unix_now_secs();
    const auto stage_b = kit::make_eota_package({.layout = 9}).artifact;
    const auto chunked = kit::make_eota_package({.layout = 5, .chunked = true}).artifact;
    const auto plain = kit::make_eota_package({.layout = 5}).artifact;
    struct Case {
        const char* name;
        std::vector<su::Artifact> artifacts;
        bool want;
    };
    for (const Case& c : std::vector<Case>{{"a console package", {kit::console_artifact()}, true},
                                           {"only Stage B targets", {stage_b}, false},
                                           {"only chunked packages", {chunked}, false},
                                           {"an unchunked Stage A package", {stage_b, plain}, true}}) {
        EXPECT_EQ(su::can_delegate_targets(kit::channel_now(c.artifacts, now)), c.want) << c.name;
    }
}

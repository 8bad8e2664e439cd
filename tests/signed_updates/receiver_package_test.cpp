// Receiver package selection, download and the two receiver commands against two local HTTPS
// sources that count their requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/commands.h"
#include "common/hex.h"
#include "signed_updates/accepted_records.h"
#include "signed_updates/encrypted_target.h"
#include "signed_updates/envelope.h"
#include "signed_updates/online_check.h"
#include "signed_updates/receipts.h"
#include "signed_updates/receiver_package.h"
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

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Moves on a few microseconds at every read, so time passes only as the code looks at it.
class CreepingClock final : public common::Clock {
public:
    common::SteadyTime now() const override {
        return common::SteadyTime(std::chrono::microseconds(us_ += 10));
    }
    void sleep_for(common::Millis d) override { us_ += std::chrono::microseconds(d).count(); }

private:
    mutable std::atomic<long long> us_{1'000'000'000};
};

// One release under sequence `sequence`: receiver A (layout 5) with its own device manifest,
// receiver B (layout 7) in a shard with a shared body, optionally A's package in the channel.
struct Fixture {
    su::Manifest channel;
    su::Envelope channel_envelope;
    kit::EotaPackage device_package;
    su::DeviceManifest device;
    kit::EotaPackage shard_package;
    su::ShardManifest shard;

    std::string device_id() const { return device.device_id; }
    std::string shard_device_id() const { return shard_package.artifact.eota->device_id; }
};

struct FixtureOptions {
    std::uint32_t sequence = 12;
    bool direct = false;          // A's package listed in the channel itself
    std::string device_sequence = "7";
};

class ReceiverPackage : public ::testing::Test {
protected:
    void SetUp() override { test_support::clear_proxy_environment(); }

    std::string source(int n) const { return (n == 1 ? one : two).base_url() + "u/"; }
    test_support::HttpsTestServer& server(int n) { return n == 1 ? one : two; }
    std::vector<std::string> sources() const { return {source(1), source(2)}; }

    Fixture make(const FixtureOptions& o = {}) {
        Fixture f;
        const std::uint64_t now = su::unix_now_secs();
        f.device_package = kit::make_eota_package(
            {.layout = 5, .device_id = kit::test_id("receiver a", "a1"), .sequence = o.device_sequence});
        f.shard_package =
            kit::make_eota_package({.layout = 7, .device_id = kit::test_id("receiver b", "b2"), .chunked = true});
        std::vector<su::Artifact> artifacts{kit::console_artifact()};
        if (o.direct) artifacts.push_back(f.device_package.artifact);
        f.channel = kit::channel_now(std::move(artifacts), now);
        f.channel.sequence = o.sequence;
        f.channel.sources = {source(1)};
        f.channel_envelope = kit::sign_channel(f.channel);
        f.device = kit::device_manifest_for(f.channel, f.channel_envelope, f.device_package.artifact.eota->device_id,
                                            {f.device_package.artifact});
        const kit::ShardPiece piece = kit::shard_piece(f.shard_package);
        f.shard = kit::shard_manifest_for(f.channel, f.channel_envelope, "b2", {piece.release}, {piece.entry});
        return f;
    }

    void serve(int n, const std::string& name, const std::string& body) { server(n).route("/u/" + name, Route::ok(body)); }
    void serve_status(int n, const std::string& name, int status) {
        server(n).route("/u/" + name, Route::status_only(status));
    }
    void serve_device(int n, const Fixture& f) {
        serve(n, "devices/" + f.device_id() + ".json", su::write_envelope(kit::sign_device(f.device)));
    }
    void serve_shard(int n, const Fixture& f) {
        serve(n, "shards/b2.json", su::write_envelope(kit::sign_shard(f.shard)));
    }
    void serve_objects(int n, const kit::EotaPackage& p) {
        const su::Artifact& a = p.artifact;
        serve(n, a.path, text_of(p.package));
        serve(n, a.eota->catalog.path, text_of(p.catalog));
        if (a.chunks) {
            serve(n, (*a.chunks)[0].path, text_of(p.header));
            serve(n, (*a.chunks)[1].path, text_of({p.package.begin() + 960, p.package.end()}));
        }
    }
    int requests(int n, const std::string& name) const {
        return (n == 1 ? one : two).requests_for("/u/" + name);
    }
    std::size_t all_requests() const { return one.requests().size() + two.requests().size(); }

    su::ServiceState state_for(const Fixture& f) const {
        su::ServiceState s;
        s.dir = dir.path();
        s.accepted = su::VerifiedChannel{f.channel_envelope, f.channel};
        return s;
    }
    std::vector<std::string> receipts_in_dir() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("device-") || name.starts_with("shard-")) out.push_back(name);
        }
        return out;
    }

    common::Expected<su::SelectedTarget> select(const su::ServiceState& s, const std::string& id, std::uint8_t layout) {
        return su::select_device_target(s, sources(), id, layout, setup);
    }
    common::Expected<su::FirmwarePackage> firmware(const su::ServiceState& s, const std::string& id,
                                                   std::uint8_t layout) {
        return su::select_device_firmware(s, sources(), id, layout, setup);
    }

    test_support::TempDir dir;
    test_support::HttpsTestServer one{authority()};
    test_support::HttpsTestServer two{authority()};
    su::DownloadSetup setup{nullptr, {authority().ca_pem}};
};

TEST_F(ReceiverPackage, RequestsAreRefusedBeforeAnyNetworkWork) {
    const Fixture f = make();
    const su::ServiceState with_channel = state_for(f);
    su::ServiceState without_channel = with_channel;
    without_channel.accepted.reset();
    const std::string upper = [&] {
        std::string s = f.device_id();
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    struct Case {
        const su::ServiceState* state;
        std::string id;
        std::uint8_t layout;
        std::string text;
    };
    const std::vector<Case> cases{
        {&with_channel, f.device_id().substr(1), 5, su::kInvalidDeviceId},
        {&with_channel, upper, 5, su::kInvalidDeviceId},
        {&with_channel, std::string(64, '0'), 5, su::kInvalidDeviceId},
        {&with_channel, f.device_id(), 6, "仅支持 layout 5 / 7"},
        {&with_channel, f.device_id(), 0, "仅支持 layout 5 / 7"},
        {&without_channel, f.device_id(), 5, su::kCheckOnlineFirst},
    };
    for (const Case& c : cases) {
        auto selected = select(*c.state, c.id, c.layout);
        ASSERT_FALSE(selected) << c.id << " " << int(c.layout);
        EXPECT_EQ(selected.error(), c.text) << c.id << " " << int(c.layout);
    }
    // Layouts 9 and 10 pass the layout rule and go on to the network.
    auto nine = select(with_channel, f.device_id(), 9);
    ASSERT_FALSE(nine);
    EXPECT_TRUE(nine.error().starts_with(su::kChildManifestsUnavailable)) << nine.error();
    EXPECT_EQ(requests(1, "devices/" + f.device_id() + ".json"), 1);
    EXPECT_EQ(all_requests(), 4u);  // device then shard file, at both sources
}

TEST_F(ReceiverPackage, ChannelListedReceiverIsAnsweredWithoutChildManifests) {
    const Fixture f = make({.direct = true});
    serve_device(1, f);
    serve_shard(1, f);
    serve_objects(1, f.device_package);
    const su::ServiceState s = state_for(f);

    auto selected = select(s, f.device_id(), 5);
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(su::write_artifact(selected->artifact), su::write_artifact(f.device_package.artifact));
    EXPECT_FALSE(selected->header);
    EXPECT_EQ(all_requests(), 0u);

    auto package = firmware(s, f.device_id(), 5);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->bytes, f.device_package.package);
    EXPECT_EQ(package->catalog, f.device_package.catalog);
    EXPECT_EQ(requests(1, "devices/" + f.device_id() + ".json"), 0);
    EXPECT_EQ(requests(1, "shards/b2.json"), 0);
    EXPECT_EQ(all_requests(), 2u);  // the package and its catalog
    EXPECT_TRUE(receipts_in_dir().empty());

    // Both files are now kept by digest: a second download asks nothing.
    ASSERT_TRUE(firmware(s, f.device_id(), 5));
    EXPECT_EQ(all_requests(), 2u);
}

TEST_F(ReceiverPackage, DeviceManifestIsTakenAndLeavesItsReceipt) {
    const Fixture f = make();
    serve_device(1, f);
    serve_objects(1, f.device_package);
    const su::ServiceState s = state_for(f);

    auto package = firmware(s, f.device_id(), 5);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->bytes, f.device_package.package);
    EXPECT_EQ(requests(1, "shards/b2.json"), 0);
    const su::Envelope device_envelope = kit::sign_device(f.device);
    EXPECT_EQ(receipts_in_dir(), std::vector<std::string>{su::receipt_file_name(
                                     su::ReceiptKind::Device, f.device_id(), 12, device_envelope.payloadHex)});

    // A layout the manifest does not carry, at both sources.
    serve_device(2, f);
    auto other = select(s, f.device_id(), 7);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              std::string(su::kChildManifestsUnavailable) + su::kNoReceiverTarget + "; " + su::kNoReceiverTarget);
}

TEST_F(ReceiverPackage, ShardTargetFetchesOnlyTheSharedBody) {
    const Fixture f = make();
    serve_shard(1, f);
    serve_objects(1, f.shard_package);
    const su::ServiceState s = state_for(f);
    const su::Artifact& a = f.shard_package.artifact;

    auto package = firmware(s, f.shard_device_id(), 7);
    ASSERT_TRUE(package) << package.error();
    EXPECT_EQ(package->bytes, f.shard_package.package);
    EXPECT_EQ(package->catalog, f.shard_package.catalog);
    EXPECT_EQ(su::write_artifact(package->artifact), su::write_artifact(a));
    EXPECT_EQ(requests(1, "devices/" + f.shard_device_id() + ".json"), 1);
    EXPECT_EQ(requests(1, "shards/b2.json"), 1);
    EXPECT_EQ(requests(1, (*a.chunks)[0].path), 0);  // the header came with the shard entry
    EXPECT_EQ(requests(1, (*a.chunks)[1].path), 1);
    EXPECT_EQ(requests(1, a.path), 0);
    EXPECT_EQ(requests(1, a.eota->catalog.path), 1);

    const auto receipts = receipts_in_dir();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(receipts[0].starts_with("shard-" + f.shard_device_id() + "-12-")) << receipts[0];
}

TEST_F(ReceiverPackage, HeaderOfAShardEntryMustMatchItsChunk) {
    const Fixture f = make();
    serve_objects(1, f.shard_package);
    std::vector<std::uint8_t> header = f.shard_package.header;
    header[200] ^= 1;
    auto tampered = su::download_receiver_package(dir.path(), sources(), f.shard_package.artifact, header, setup);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), su::kShardHeaderDigest);
    header.pop_back();
    auto short_header = su::download_receiver_package(dir.path(), sources(), f.shard_package.artifact, header, setup);
    ASSERT_FALSE(short_header);
    EXPECT_EQ(short_header.error(), su::kShardHeaderDigest);
    EXPECT_EQ(all_requests(), 0u);

    // Without header bytes both chunks come from the source.
    auto whole = su::download_receiver_package(dir.path(), sources(), f.shard_package.artifact, std::nullopt, setup);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, text_of(f.shard_package.package));
}

TEST_F(ReceiverPackage, FailedDeviceFileOtherThanNotFoundSkipsTheShard) {
    const Fixture f = make();
    serve_status(1, "devices/" + f.device_id() + ".json", 500);
    serve_shard(1, f);
    serve_device(2, f);
    const su::ServiceState s = state_for(f);

    auto selected = select(s, f.device_id(), 5);
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(su::write_artifact(selected->artifact), su::write_artifact(f.device_package.artifact));
    EXPECT_EQ(requests(1, "shards/b2.json"), 0);
    EXPECT_EQ(requests(2, "devices/" + f.device_id() + ".json"), 1);

    // Both sources failing: one text per source, in source order.
    serve(2, "devices/" + f.device_id() + ".json", "{not an envelope");
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
    auto failed = select(s, f.device_id(), 5);
    ASSERT_FALSE(failed);
    const std::string& text = failed.error();
    EXPECT_TRUE(text.starts_with(su::kChildManifestsUnavailable)) << text;
    EXPECT_NE(text.find("500"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(std::string("; ") + su::kInvalidChildEnvelope)) << text;
    EXPECT_EQ(requests(1, "shards/b2.json"), 0);
}

TEST_F(ReceiverPackage, UnreadableChildFilesAreRefusedPerKind) {
    const Fixture f = make();
    serve(1, "devices/" + f.device_id() + ".json", "[1,2");
    serve(1, "shards/b2.json", "\"no\"");
    const su::ServiceState s = state_for(f);
    auto device = select(s, f.device_id(), 5);
    ASSERT_FALSE(device);
    EXPECT_TRUE(device.error().starts_with(std::string(su::kChildManifestsUnavailable) + su::kInvalidChildEnvelope + "; "))
        << device.error();
    auto shard = select(s, f.shard_device_id(), 7);
    ASSERT_FALSE(shard);
    EXPECT_TRUE(shard.error().starts_with(std::string(su::kChildManifestsUnavailable) + su::kInvalidShardEnvelope + "; "))
        << shard.error();
}

TEST_F(ReceiverPackage, NewerReceiptThanTheChannelRefusesWithoutAnyRequest) {
    // The receiver took a device manifest under release 13; the service still holds release 12.
    const Fixture newer = make({.sequence = 13});
    ASSERT_TRUE(su::store_device_receipt(dir.path(), su::ReceiptKind::Device, newer.device_id(), 13,
                                         kit::sign_device(newer.device), newer.channel_envelope));
    const Fixture f = make({.sequence = 12, .direct = true});
    serve_device(1, f);
    serve_shard(1, f);
    const su::ServiceState s = state_for(f);

    auto selected = select(s, f.device_id(), 5);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error(), su::kDeviceManifestRollback);
    auto package = firmware(s, f.device_id(), 5);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), su::kDeviceManifestRollback);
    EXPECT_EQ(all_requests(), 0u);
}

TEST_F(ReceiverPackage, OlderTargetThanTheReceiverHistoryIsFinal) {
    // Listed in the channel, or reused from this channel's receipt: a target older than the
    // receiver's history is refused without asking a source.
    const Fixture f = make({.direct = true, .device_sequence = "7"});
    const kit::EotaPackage newer = kit::make_eota_package(
        {.layout = 5, .device_id = f.device_id(), .sequence = "9"});
    su::ServiceState s = state_for(f);
    s.ota_history[{f.device_id(), 5}] = newer.artifact;
    serve_device(1, f);

    auto direct = select(s, f.device_id(), 5);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), su::kCrossManifestDowngrade);

    const Fixture listed_elsewhere = make({.direct = false, .device_sequence = "7"});
    su::ServiceState reuse = state_for(listed_elsewhere);
    serve_device(1, listed_elsewhere);
    ASSERT_TRUE(select(reuse, listed_elsewhere.device_id(), 5));  // leaves the receipt
    const std::size_t before = all_requests();
    reuse.ota_history[{listed_elsewhere.device_id(), 5}] = newer.artifact;
    auto reused = select(reuse, listed_elsewhere.device_id(), 5);
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error(), su::kCrossManifestDowngrade);
    EXPECT_EQ(all_requests(), before);
}

TEST_F(ReceiverPackage, DeliveryNeedsASecondOfTheBudgetLeft) {
    const Fixture f = make({.direct = true});
    serve_objects(1, f.device_package);
    CreepingClock clock;
    su::Service service(state_for(f), sources(), clock);
    auto deliver = [&](std::uint64_t budget) {
        return su::run_update_task(service, budget, [&](su::ServiceState& copy)
                                                        -> common::Expected<nlohmann::ordered_json> {
            auto package = su::select_device_firmware(copy, service.builtin_sources(), f.device_id(), 5, setup);
            if (!package) return common::Unexpected(package.error());
            return su::firmware_package_json(*package);
        });
    };
    // With a one-second budget less than a second is left once the package is in.
    auto late = deliver(1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), su::kTaskTimedOut);
    EXPECT_EQ(requests(1, f.device_package.artifact.path), 1);
    auto in_time = deliver(su::kReceiverPackageBudgetSecs);
    ASSERT_TRUE(in_time) << in_time.error();
}

class ReceiverCommands : public ReceiverPackage {
protected:
    void open(const Fixture& f) {
        service = std::make_shared<su::Service>(state_for(f), sources());
        su::register_receiver_commands(
            table, [this] { return service; }, "更新服务不可用", setup);
    }
    common::Reply call(const std::string& name, const common::Json& args) {
        const common::Command* command = table.find(name);
        if (!command) throw std::runtime_error("no command " + name);
        return command->body(args, {});
    }

    common::CommandTable table;
    std::shared_ptr<su::Service> service;
};

TEST_F(ReceiverCommands, SecondDeviceCheckAfterAShardAnswerAsksNoSource) {
    const Fixture f = make();
    serve_shard(1, f);
    open(f);
    const common::Json args{{"deviceId", f.shard_device_id()}, {"layout", 7}};

    auto first = call("signed_update_device_check", args);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.value_text(), su::write_artifact(f.shard_package.artifact));
    const std::size_t after_first = all_requests();
    EXPECT_EQ(after_first, 2u);  // the device file (not found), then the shard file

    auto second = call("signed_update_device_check", args);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.value_text(), first.value_text());
    EXPECT_EQ(all_requests(), after_first);
}

TEST_F(ReceiverCommands, FirmwareAnswersThePackageInKeyOrder) {
    const Fixture f = make();
    serve_device(1, f);
    serve_objects(1, f.device_package);
    open(f);

    auto reply = call("signed_update_firmware", {{"deviceId", f.device_id()}, {"layout", 5}});
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_TRUE(reply.record);
    const auto& record = *reply.record;
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"artifact", "bytes", "catalog"}));
    EXPECT_EQ(record["artifact"].dump(), su::write_artifact(f.device_package.artifact));
    EXPECT_EQ(record["bytes"].get<std::vector<std::uint8_t>>(), f.device_package.package);
    EXPECT_EQ(record["catalog"].get<std::vector<std::uint8_t>>(), f.device_package.catalog);

    auto refused = call("signed_update_firmware", {{"deviceId", f.device_id()}, {"layout", 6}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "仅支持 layout 5 / 7");
}

}  // namespace

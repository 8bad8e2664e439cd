#include "signed_updates/child_manifests.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/json_write.h"
#include "support/signed_updates/release_kit.h"

namespace signed_updates {
namespace {

using testing::EotaPackage;
using testing::make_eota_package;

constexpr std::uint64_t kNow = 1'800'000'000;

std::vector<std::uint8_t> test_key() { return testing::bytes_of_hex(testing::test_public_key_hex()); }

template <typename T>
std::string text_of(const common::Expected<T>& r) {
    return r ? std::string("ok") : r.error();
}

// ---- device manifests ----

struct DeviceFixture {
    std::string device_id = testing::test_id("device fixture");
    Manifest channel = testing::channel_now({testing::console_artifact()}, kNow);
    Envelope channel_envelope = testing::sign_channel(channel);
    EotaPackage layout5 = make_eota_package({.layout = 5, .device_id = device_id});
    EotaPackage layout7 = make_eota_package({.layout = 7, .device_id = device_id});
    DeviceManifest manifest =
        testing::device_manifest_for(channel, channel_envelope, device_id, {layout5.artifact, layout7.artifact});
};

struct DeviceCall {
    Envelope envelope;
    std::string device_id;
    bool check_expiry = true;
    std::uint64_t now = kNow;
};

struct DeviceCase {
    const char* name;
    std::function<void(DeviceFixture&, DeviceManifest&)> change_manifest;  // before signing
    std::function<void(DeviceCall&)> change_call;                          // after signing
    std::string text;
};

TEST(DeviceManifest, EveryCheckInOrder) {
    const std::string other = testing::test_id("other device");
    const std::vector<DeviceCase> cases = {
        {"as built", {}, {}, "ok"},
        {"zero device id asked", {}, [](DeviceCall& c) { c.device_id = std::string(64, '0'); },
         kInvalidDeviceEnvelopeText},
        {"upper-case device id asked",
         {}, [](DeviceCall& c) { for (char& ch : c.device_id) ch = static_cast<char>(std::toupper(ch)); },
         kInvalidDeviceEnvelopeText},
        {"schema 2", {}, [](DeviceCall& c) { c.envelope.schema = 2; }, kInvalidDeviceEnvelopeText},
        {"payload over 131072 digits", {}, [](DeviceCall& c) { c.envelope.payloadHex = std::string(131074, 'a'); },
         kInvalidDeviceEnvelopeText},
        {"signature of 127 digits", {}, [](DeviceCall& c) { c.envelope.signatureHex.pop_back(); },
         kInvalidDeviceEnvelopeText},
        {"upper-case payload digits",
         {}, [](DeviceCall& c) { for (char& ch : c.envelope.payloadHex) ch = static_cast<char>(std::toupper(ch)); },
         common::kInvalidHexText},
        {"signed as a shard", {},
         [](DeviceCall& c) {
             const std::string payload(reinterpret_cast<const char*>(testing::bytes_of_hex(c.envelope.payloadHex).data()),
                                       c.envelope.payloadHex.size() / 2);
             c.envelope.signatureHex = testing::sign_hex(labels::kShardLabel, payload);
         },
         kDeviceSignatureText},
        {"signed as a channel", {},
         [](DeviceCall& c) {
             const auto bytes = testing::bytes_of_hex(c.envelope.payloadHex);
             c.envelope.signatureHex =
                 testing::sign_hex(labels::kChannelLabel, std::string(bytes.begin(), bytes.end()));
         },
         kDeviceSignatureText},
        {"payload with an extra key", {},
         [](DeviceCall& c) {
             const auto bytes = testing::bytes_of_hex(c.envelope.payloadHex);
             std::string payload(bytes.begin(), bytes.end());
             payload.insert(payload.size() - 1, R"(,"note":1)");
             c.envelope = testing::signed_envelope(payload, labels::kDeviceLabel);
         },
         kInvalidDeviceManifestText},
        {"array form", {},
         [](DeviceCall& c) {
             c.envelope = testing::edit_signed_payload(c.envelope, labels::kDeviceLabel,
                                                       [](nlohmann::ordered_json& j) { j = testing::array_form(j); });
         },
         "ok"},
        {"other product", [](DeviceFixture&, DeviceManifest& m) { m.product = "other"; }, {}, kDeviceBindingText},
        {"schema 2 inside", [](DeviceFixture&, DeviceManifest& m) { m.schema = 2; }, {}, kDeviceBindingText},
        {"scope shard", [](DeviceFixture&, DeviceManifest& m) { m.scope = "shard"; }, {}, kDeviceBindingText},
        {"another device's manifest", [other](DeviceFixture&, DeviceManifest& m) { m.device_id = other; }, {},
         kDeviceBindingText},
        {"sequence one more than the channel's", [](DeviceFixture&, DeviceManifest& m) { ++m.sequence; }, {},
         kDeviceBindingText},
        {"issued differs", [](DeviceFixture&, DeviceManifest& m) { --m.issued; }, {}, kDeviceBindingText},
        {"expires differs", [](DeviceFixture&, DeviceManifest& m) { ++m.expires; }, {}, kDeviceBindingText},
        {"digest over the channel's hex text",
         [](DeviceFixture& f, DeviceManifest& m) {
             m.channel_sha256 = common::sha256_hex(std::string_view(f.channel_envelope.payloadHex));
         },
         {}, kDeviceBindingText},
        {"no artifacts", [](DeviceFixture&, DeviceManifest& m) { m.artifacts.clear(); }, {}, kDeviceBindingText},
        {"five artifacts",
         [](DeviceFixture& f, DeviceManifest& m) {
             for (std::uint8_t layout : {9, 10, 5}) {
                 m.artifacts.push_back(make_eota_package({.layout = layout, .device_id = f.device_id}).artifact);
             }
         },
         {}, kDeviceBindingText},
        {"four artifacts, one twice: the rules' text",
         [](DeviceFixture& f, DeviceManifest& m) {
             m.artifacts.push_back(make_eota_package({.layout = 9, .device_id = f.device_id}).artifact);
             m.artifacts.push_back(f.layout5.artifact);
         },
         {}, kArtifactFileText},
        {"four layouts", 
         [](DeviceFixture& f, DeviceManifest& m) {
             for (std::uint8_t layout : {9, 10}) {
                 m.artifacts.push_back(make_eota_package({.layout = layout, .device_id = f.device_id}).artifact);
             }
         },
         {}, "ok"},
        {"a console package", [](DeviceFixture&, DeviceManifest& m) { m.artifacts.push_back(testing::console_artifact()); },
         {}, kDeviceBindingText},
        {"an encrypted kind without binding",
         [](DeviceFixture&, DeviceManifest& m) { m.artifacts[1].eota.reset(); }, {}, kDeviceBindingText},
        {"an artifact for another device",
         [other](DeviceFixture&, DeviceManifest& m) {
             m.artifacts[1] = make_eota_package({.layout = 7, .device_id = other}).artifact;
         },
         {}, kDeviceBindingText},
        {"build left out (written as absent)",
         [](DeviceFixture&, DeviceManifest& m) { m.artifacts[0].eota->build.reset(); }, {}, kDeviceBindingText},
        {"build given as null", {},
         [](DeviceCall& c) {
             c.envelope = testing::edit_signed_payload(c.envelope, labels::kDeviceLabel, [](nlohmann::ordered_json& j) {
                 j["artifacts"][0]["eota"]["build"] = nullptr;
             });
         },
         kDeviceBindingText},
        {"binding before the rules",
         [](DeviceFixture&, DeviceManifest& m) {
             m.artifacts[0].version = "";
             ++m.sequence;
         },
         {}, kDeviceBindingText},
        {"an artifact's rule", [](DeviceFixture&, DeviceManifest& m) { m.artifacts[1].eota->sequence = "01"; }, {},
         kEotaFieldsText},
        {"an artifact's identity rule",
         [](DeviceFixture&, DeviceManifest& m) { m.artifacts[1].eota->family = "stage-b"; }, {},
         "Stage A trust is fixed"},
        {"expired at the channel's expiry", {}, [](DeviceCall& c) { c.now = kNow + 30 * 86400; },
         kExpiredManifestText},
        {"expired, not checked", {},
         [](DeviceCall& c) {
             c.now = kNow + 400 * 86400;
             c.check_expiry = false;
         },
         "ok"},
        {"not yet issued", {}, [](DeviceCall& c) { c.now = kNow - 60 - 301; }, kExpiredManifestText},
    };
    for (const DeviceCase& c : cases) {
        DeviceFixture f;
        DeviceManifest m = f.manifest;
        if (c.change_manifest) c.change_manifest(f, m);
        DeviceCall call{testing::sign_device(m), f.device_id};
        if (c.change_call) c.change_call(call);
        const auto result = verify_device_envelope(call.envelope, f.channel, testing::channel_digest(f.channel_envelope),
                                                   call.device_id, test_key(), call.check_expiry, call.now,
                                                   builtin_stage_b_pins());
        EXPECT_EQ(text_of(result), c.text) << c.name;
        if (result && std::string(c.name) == "as built") {
            EXPECT_EQ(result->artifacts.size(), 2u);
            EXPECT_EQ(write_artifact(result->artifacts[1]), write_artifact(f.layout7.artifact));
        }
    }
}

TEST(DeviceManifest, UnderTheChannelUsesTheLinkedKeyAndTheChannelCheck) {
    DeviceFixture f;
    const Envelope device = testing::sign_device(f.manifest);
    EXPECT_EQ(text_of(verify_device_manifest_under_channel(device, f.channel_envelope, f.device_id, true, kNow)), "ok");

    Envelope forged = f.channel_envelope;
    forged.signatureHex = testing::sign_hex(labels::kDeviceLabel, "x");
    EXPECT_EQ(text_of(verify_device_manifest_under_channel(device, forged, f.device_id, true, kNow)),
              kReleaseSignatureText);
    // The flag reaches the channel check as well: after expiry only the receipt path accepts it.
    EXPECT_EQ(text_of(verify_device_manifest_under_channel(device, f.channel_envelope, f.device_id, true,
                                                           kNow + 31 * 86400)),
              kExpiredManifestText);
    EXPECT_EQ(text_of(verify_device_manifest_under_channel(device, f.channel_envelope, f.device_id, false,
                                                           kNow + 31 * 86400)),
              "ok");
    // A device manifest of another channel (same times and sequence, other payload).
    Manifest other = f.channel;
    other.sources.push_back("https://mirror.tovren.invalid/updates/tovren/v1/");
    EXPECT_EQ(text_of(verify_device_manifest_under_channel(device, testing::sign_channel(other), f.device_id, true,
                                                           kNow)),
              kDeviceBindingText);
}

// ---- shard manifests ----

constexpr const char* kPrefix = "c3";

struct ShardFixture {
    std::string device_a = testing::test_id("shard a", kPrefix);
    std::string device_b = testing::test_id("shard b", kPrefix);
    Manifest channel = testing::channel_now({testing::console_artifact()}, kNow);
    Envelope channel_envelope = testing::sign_channel(channel);
    // Receiver a has layouts 5 and 7, receiver b layout 5.
    std::vector<EotaPackage> packages = {
        make_eota_package({.layout = 5, .device_id = device_a, .chunked = true}),
        make_eota_package({.layout = 7, .device_id = device_a, .chunked = true}),
        make_eota_package({.layout = 5, .device_id = device_b, .chunked = true}),
    };
    std::vector<ShardRelease> releases;
    std::vector<ShardEntry> entries;

    ShardFixture() {
        for (const EotaPackage& p : packages) {
            testing::ShardPiece piece = testing::shard_piece(p);
            piece.entry.r = releases.size();
            releases.push_back(piece.release);
            entries.push_back(piece.entry);
        }
    }
    ShardManifest manifest() const {
        return testing::shard_manifest_for(channel, channel_envelope, kPrefix, releases, entries);
    }
    // The entry's header with a field changed.
    std::string head_with(std::size_t entry, std::function<void(testing::HeaderSpec&)> f) const {
        EotaPackage p = packages[entry];
        f(p.header_spec);
        testing::rebuild(p);
        return testing::base64_unpadded(p.header);
    }
};

struct ShardCall {
    Envelope envelope;
    std::string prefix = kPrefix;
    bool check_expiry = true;
    std::uint64_t now = kNow;
};

struct ShardCase {
    const char* name;
    std::function<void(ShardFixture&, ShardManifest&)> change_manifest;
    std::function<void(ShardCall&)> change_call;
    std::string text;
};

common::Expected<ShardTargets> run_shard(const ShardFixture& f, const ShardCall& call) {
    return verify_shard_envelope(call.envelope, f.channel,
                                 testing::channel_digest(f.channel_envelope), call.prefix, test_key(),
                                 call.check_expiry, call.now, builtin_stage_b_pins());
}

TEST(ShardManifest, VerifiedEntriesBecomeTheArtifactsOfTheirPackages) {
    const ShardFixture f;
    const auto result = run_shard(f, ShardCall{testing::sign_shard(f.manifest())});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->sequence, f.channel.sequence);
    ASSERT_EQ(result->targets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The kit built each package as a whole, the shard rebuilt it from release and entry.
        EXPECT_EQ(write_artifact(result->targets[i].artifact), write_artifact(f.packages[i].artifact)) << i;
        EXPECT_EQ(result->targets[i].header, f.packages[i].header) << i;
    }

    // One release shared by two receivers: each gets its own header and package digest.
    ShardFixture shared;
    shared.releases.pop_back();
    shared.releases[0].body = shared.packages[2].artifact.chunks->at(1);
    shared.entries[2].r = 0;
    shared.entries[0].sha256 = shared.packages[0].artifact.sha256;
    const auto both = run_shard(shared, ShardCall{testing::sign_shard(shared.manifest())});
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->targets[2].artifact.chunks->at(1).sha256, both->targets[0].artifact.chunks->at(1).sha256);
}

TEST(ShardManifest, EveryCheckInOrder) {
    const std::vector<ShardCase> cases = {
        {"upper-case prefix asked", {}, [](ShardCall& c) { c.prefix = "C3"; }, kInvalidShardEnvelopeText},
        {"one-character prefix asked", {}, [](ShardCall& c) { c.prefix = "c"; }, kInvalidShardEnvelopeText},
        {"schema 0", {}, [](ShardCall& c) { c.envelope.schema = 0; }, kInvalidShardEnvelopeText},
        {"payload over 4193280 digits", {}, [](ShardCall& c) { c.envelope.payloadHex = std::string(4193282, 'a'); },
         kInvalidShardEnvelopeText},
        {"signature of 129 digits", {}, [](ShardCall& c) { c.envelope.signatureHex += "0"; },
         kInvalidShardEnvelopeText},
        {"odd payload digits", {}, [](ShardCall& c) { c.envelope.payloadHex += "a"; }, common::kInvalidHexText},
        {"signed as a device manifest", {},
         [](ShardCall& c) {
             const auto bytes = testing::bytes_of_hex(c.envelope.payloadHex);
             c.envelope.signatureHex = testing::sign_hex(labels::kDeviceLabel, std::string(bytes.begin(), bytes.end()));
         },
         kShardSignatureText},
        {"entry r negative", {},
         [](ShardCall& c) {
             const auto bytes = testing::bytes_of_hex(c.envelope.payloadHex);
             std::string payload(bytes.begin(), bytes.end());
             payload.replace(payload.find(R"("r":0)"), 5, R"("r":-1)");
             c.envelope = testing::signed_envelope(payload, labels::kShardLabel);
         },
         kInvalidShardManifestText},
        {"release without its build key", {},
         [](ShardCall& c) {
             c.envelope = testing::edit_signed_payload(c.envelope, labels::kShardLabel, [](nlohmann::ordered_json& j) {
                 j["releases"][0].erase("build");
             });
         },
         kInvalidShardManifestText},
        {"array form, entries and releases too", {},
         [](ShardCall& c) {
             c.envelope = testing::edit_signed_payload(c.envelope, labels::kShardLabel, [](nlohmann::ordered_json& j) {
                 for (auto& r : j["releases"]) r = testing::array_form(r);
                 for (auto& e : j["entries"]) e = testing::array_form(e);
                 j = testing::array_form(j);
             });
         },
         "ok"},
        {"other product", [](ShardFixture&, ShardManifest& m) { m.product = "x"; }, {}, kShardBindingText},
        {"scope device", [](ShardFixture&, ShardManifest& m) { m.scope = "device"; }, {}, kShardBindingText},
        {"another prefix's manifest", [](ShardFixture&, ShardManifest& m) { m.prefix = "c4"; }, {}, kShardBindingText},
        {"channel digest", [](ShardFixture&, ShardManifest& m) { m.channel_sha256[0] ^= 1; }, {}, kShardBindingText},
        {"sequence", [](ShardFixture&, ShardManifest& m) { ++m.sequence; }, {}, kShardBindingText},
        {"issued", [](ShardFixture&, ShardManifest& m) { ++m.issued; }, {}, kShardBindingText},
        {"expires", [](ShardFixture&, ShardManifest& m) { --m.expires; }, {}, kShardBindingText},
        {"expired at expires", {}, [](ShardCall& c) { c.now = kNow + 30 * 86400; }, kShardBindingText},
        {"one second before expiry", {}, [](ShardCall& c) { c.now = kNow + 30 * 86400 - 1; }, "ok"},
        {"expired, not checked (receipts)", {},
         [](ShardCall& c) {
             c.now = kNow + 300 * 86400;
             c.check_expiry = false;
         },
         "ok"},
        {"issued 301 s ahead", {}, [](ShardCall& c) { c.now = kNow - 60 - 301; }, kShardBindingText},
        {"issued 300 s ahead", {}, [](ShardCall& c) { c.now = kNow - 60 - 300; }, "ok"},
        {"17 releases",
         [](ShardFixture& f, ShardManifest& m) {
             while (m.releases.size() < 17) m.releases.push_back(f.releases[0]);
         },
         {}, kShardBindingText},
        {"no entries", [](ShardFixture&, ShardManifest& m) { m.entries.clear(); }, {}, kShardBindingText},
        {"no releases", [](ShardFixture&, ShardManifest& m) { m.releases.clear(); }, {}, kShardBindingText},
        {"release kind", [](ShardFixture&, ShardManifest& m) { m.releases[2].kind = std::string(kKindOta1); }, {},
         kShardReleaseText},
        {"release body of 0 bytes", [](ShardFixture&, ShardManifest& m) { m.releases[0].body.bytes = 0; }, {},
         kShardReleaseText},
        {"release body over 20 MiB", [](ShardFixture&, ShardManifest& m) { m.releases[0].body.bytes = 20971521; }, {},
         kShardReleaseText},
        {"release body digest of zeros",
         [](ShardFixture&, ShardManifest& m) {
             m.releases[1].body.sha256 = std::string(64, '0');
             m.releases[1].body.path = object_path(m.releases[1].body.sha256, "part");
         },
         {}, kShardReleaseText},
        {"release body named .bin",
         [](ShardFixture&, ShardManifest& m) { m.releases[1].body.path = object_path(m.releases[1].body.sha256, "bin"); },
         {}, kShardReleaseText},
        {"release before entry",
         [](ShardFixture&, ShardManifest& m) {
             m.releases[2].body.bytes = 0;
             m.entries[0].r = 9;
         },
         {}, kShardReleaseText},
        {"entry pointing past the releases", [](ShardFixture&, ShardManifest& m) { m.entries[2].r = 3; }, {},
         kShardEntryText},
        {"entry outside the prefix",
         [](ShardFixture&, ShardManifest& m) { m.entries[1].device_id = testing::test_id("shard a", "d3"); }, {},
         kShardEntryText},
        {"entry device id in upper case",
         [](ShardFixture&, ShardManifest& m) {
             for (std::size_t i = 2; i < 64; ++i) {
                 m.entries[0].device_id[i] = static_cast<char>(std::toupper(m.entries[0].device_id[i]));
             }
         },
         {}, kShardEntryText},
        {"entry device id of 66 digits", [](ShardFixture&, ShardManifest& m) { m.entries[0].device_id += "00"; }, {},
         kShardEntryText},
        {"header of 1279 characters", [](ShardFixture&, ShardManifest& m) { m.entries[1].head_b64.pop_back(); }, {},
         kShardHeaderEncodingText},
        {"header of 1284 characters", [](ShardFixture&, ShardManifest& m) { m.entries[1].head_b64 += "AAAA"; }, {},
         kShardHeaderEncodingText},
        {"header ending in =", [](ShardFixture&, ShardManifest& m) { m.entries[1].head_b64.back() = '='; }, {},
         kShardHeaderBase64Text},
        {"header with a line break",
         [](ShardFixture&, ShardManifest& m) { m.entries[1].head_b64[76] = '\n'; }, {}, kShardHeaderBase64Text},
        {"header in the URL alphabet", [](ShardFixture&, ShardManifest& m) { m.entries[1].head_b64[10] = '-'; }, {},
         kShardHeaderBase64Text},
        {"header flags 2",
         [](ShardFixture& f, ShardManifest& m) {
             m.entries[1].head_b64 = f.head_with(1, [](testing::HeaderSpec& h) { h.flags = 2; });
         },
         {}, kShardFlagsText},
        {"header flags 0",
         [](ShardFixture& f, ShardManifest& m) {
             m.entries[1].head_b64 = f.head_with(1, [](testing::HeaderSpec& h) { h.flags = 0; });
         },
         {}, kShardFlagsText},
        {"body of 20 MiB: too large a package",
         [](ShardFixture&, ShardManifest& m) { m.releases[0].body.bytes = 20971520; }, {}, kArtifactFileText},
        {"entry sequence 01", [](ShardFixture&, ShardManifest& m) { m.entries[2].sequence = "01"; }, {},
         kEotaFieldsText},
        {"release identity refused",
         [](ShardFixture&, ShardManifest& m) { m.releases[0].family = "stage-b"; }, {}, "Stage A trust is fixed"},
        {"release build of another profile",
         [](ShardFixture& f, ShardManifest& m) { m.releases[0].build = f.releases[1].build; }, {},
         "Build family/certificate mismatch"},
        {"release build null", [](ShardFixture&, ShardManifest& m) { m.releases[0].build = nullptr; }, {}, "ok"},
        {"same device and layout twice",
         [](ShardFixture&, ShardManifest& m) {
             m.entries[1].r = 0;
             m.entries[1].sequence = "8";
         },
         {}, kShardDuplicateText},
        {"same device twice, one entry's own fault first",
         [](ShardFixture&, ShardManifest& m) {
             m.entries.push_back(m.entries[0]);
             m.entries.back().head_b64.pop_back();
         },
         {}, kShardHeaderEncodingText},
        {"an unreferenced release",
         [](ShardFixture&, ShardManifest& m) {
             m.releases.push_back(m.releases[0]);
         },
         {}, kShardUnreferencedText},
        {"entry faults before the unreferenced release",
         [](ShardFixture&, ShardManifest& m) {
             m.releases.push_back(m.releases[0]);
             m.entries[2].head_b64.back() = '=';
         },
         {}, kShardHeaderBase64Text},
    };
    for (const ShardCase& c : cases) {
        ShardFixture f;
        ShardManifest m = f.manifest();
        if (c.change_manifest) c.change_manifest(f, m);
        ShardCall call{testing::sign_shard(m)};
        if (c.change_call) c.change_call(call);
        EXPECT_EQ(text_of(run_shard(f, call)), c.text) << c.name;
    }
}

TEST(ShardHeader, StrictBase64Of1280Characters) {
    const EotaPackage p = make_eota_package({.chunked = true});
    const std::string head = testing::base64_unpadded(p.header);
    ASSERT_EQ(head.size(), 1280u);
    const auto decoded = decode_shard_header(head);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, p.header);

    EXPECT_EQ(text_of(decode_shard_header(head.substr(0, 1279))), kShardHeaderEncodingText);
    EXPECT_EQ(text_of(decode_shard_header("")), kShardHeaderEncodingText);
    EXPECT_EQ(text_of(decode_shard_header(head.substr(0, 1276) + "AA==")), kShardHeaderBase64Text);
    std::string spaced = head;
    spaced[600] = ' ';
    EXPECT_EQ(text_of(decode_shard_header(spaced)), kShardHeaderBase64Text);
    std::string high = head;
    high[5] = '\xC3';
    EXPECT_EQ(text_of(decode_shard_header(high)), kShardHeaderBase64Text);

    // The whole alphabet, against values worked out by hand.
    EXPECT_EQ(decode_base64_unpadded("AAAA"), (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_EQ(decode_base64_unpadded("////"), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(decode_base64_unpadded("+/9z"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0x73}));
    EXPECT_EQ(decode_base64_unpadded("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
    EXPECT_FALSE(decode_base64_unpadded("TWE="));
    EXPECT_FALSE(decode_base64_unpadded("TWE"));
}

TEST(ShardManifest, UnderTheChannel) {
    const ShardFixture f;
    const Envelope shard = testing::sign_shard(f.manifest());
    const auto ok = verify_shard_manifest_under_channel(shard, f.channel_envelope, kPrefix, true, kNow);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->targets.size(), 3u);
    EXPECT_EQ(text_of(verify_shard_manifest_under_channel(shard, f.channel_envelope, "c4", true, kNow)),
              kShardBindingText);
    Envelope broken = f.channel_envelope;
    broken.schema = 2;
    EXPECT_EQ(text_of(verify_shard_manifest_under_channel(shard, broken, kPrefix, true, kNow)), kEnvelopeShapeText);
    EXPECT_EQ(text_of(verify_shard_manifest_under_channel(shard, f.channel_envelope, kPrefix, false, kNow + 90 * 86400)),
              "ok");
}

}  // namespace
}  // namespace signed_updates

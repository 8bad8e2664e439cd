// The release kit is what later update tests trust to build valid files; these tests show that
// what it builds passes the real checks and that its keysets have the form the keyset rules expect.
#include "support/signed_updates/release_kit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "common/json.h"
#include "signed_updates/child_manifests.h"
#include "signed_updates/encrypted_target.h"
#include "support/file_util.h"
#include "support/temp_dir.h"

namespace signed_updates {
namespace {

Envelope read_envelope(const std::filesystem::path& path) {
    const auto e = common::json::read<Envelope>(test_support::slurp(path), {.max_bytes = 4194304});
    if (!e) throw std::runtime_error(path.string() + ": " + e.error());
    return *e;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    const std::string s = test_support::slurp(path);
    return {s.begin(), s.end()};
}

TEST(ReleaseKit, AWrittenReleaseFolderPassesEveryCheck) {
    const std::uint64_t now = 1'750'000'000;
    const testing::Release release = testing::make_release(now);
    test_support::TempDir dir;
    testing::write_release_folder(dir.path(), release.folder());

    const Envelope channel = read_envelope(dir / "channel.json");
    const auto manifest = verify_channel_envelope(channel, true, now);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->issued, now - 60);
    EXPECT_EQ(manifest->expires, now + 30 * 86400);
    ASSERT_EQ(manifest->artifacts.size(), 1u);
    EXPECT_EQ(common::sha256_hex(read_bytes(dir / manifest->artifacts[0].path)), manifest->artifacts[0].sha256);

    const std::string device_id = release.device.device_id;
    const auto device = verify_device_manifest_under_channel(read_envelope(dir / "devices" / (device_id + ".json")),
                                                             channel, device_id, true, now);
    ASSERT_TRUE(device) << device.error();
    const Artifact& package = device->artifacts.at(0);
    EXPECT_TRUE(check_header_binding(package, read_bytes(dir / package.path), read_bytes(dir / package.eota->catalog.path),
                                     builtin_stage_b_pins()));

    const std::string prefix = release.shard.prefix;
    const auto shard = verify_shard_manifest_under_channel(read_envelope(dir / "shards" / (prefix + ".json")), channel,
                                                           prefix, true, now);
    ASSERT_TRUE(shard) << shard.error();
    const Artifact& shared = shard->targets.at(0).artifact;
    std::vector<std::uint8_t> whole;
    for (const Blob& chunk : *shared.chunks) {
        const std::vector<std::uint8_t> part = read_bytes(dir / chunk.path);
        EXPECT_EQ(common::sha256_hex(part), chunk.sha256);
        whole.insert(whole.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(check_header_binding(shared, whole, read_bytes(dir / shared.eota->catalog.path), builtin_stage_b_pins()));

    const Envelope notes = read_envelope(dir / "notes.json");
    EXPECT_TRUE(verify_signed_message(testing::bytes_of_hex(testing::test_public_key_hex()), labels::kNotesLabel,
                                      testing::bytes_of_hex(notes.payloadHex), testing::bytes_of_hex(notes.signatureHex)));
    EXPECT_EQ(notes.payloadHex, testing::hex_of(release.notes_payload));
    EXPECT_NE(release.notes_payload.find(R"("channel_sha256":")" + testing::channel_digest(channel) + "\""),
              std::string::npos);
}

TEST(ReleaseKit, RefusesObjectsOutsideTheObjectStore) {
    test_support::TempDir dir;
    testing::ReleaseFolder folder;
    folder.channel = testing::sign_channel(testing::channel_now({testing::console_artifact()}, 1000));
    folder.objects["objects/../escape"] = {1};
    EXPECT_THROW(testing::write_release_folder(dir.path(), folder), std::invalid_argument);
}

TEST(StageBKeys, KeysHaveTheFixedRsa3072Form) {
    const std::string der = testing::test_rsa_key(0).spki_der_hex();
    ASSERT_EQ(der.size(), 844u);
    EXPECT_EQ(der.substr(0, 66), "308201a2300d06092a864886f70d01010105000382018f003082018a0282018100");
    EXPECT_EQ(der.substr(834), "0203010001");
    EXPECT_GE(std::stoi(der.substr(66, 2), nullptr, 16), 0x80);  // top bit of N set
}

TEST(StageBKeys, TheEfuseDigestAgreesBetweenBothComputations) {
    for (int i = 0; i < 3; ++i) {
        const std::string der = testing::test_rsa_key(i).spki_der_hex();
        const std::string digest = testing::efuse_digest_bignum(der);
        EXPECT_EQ(digest.size(), 64u);
        EXPECT_EQ(digest, testing::efuse_digest_bytewise(der)) << "key " << i;
    }
    EXPECT_NE(testing::efuse_digest_bignum(testing::test_rsa_key(0).spki_der_hex()),
              testing::efuse_digest_bignum(testing::test_rsa_key(1).spki_der_hex()));
}

TEST(StageBKeys, KeysetsAreSignedOverTheLabelAndTheSignedForm) {
    const std::string label(testing::kTestKeysetLabel);
    const testing::BuiltKeyset k = testing::build_keyset({.label = label});
    std::vector<std::string> keys;
    for (const auto& [key, value] : k.json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "keyset_id", "test_only", "sb_der", "ota_der", "sb_efuse_digest",
                                              "sb_signature", "ota_signature"}));
    const nlohmann::json j(k.json);
    EXPECT_EQ(j["keyset_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(j["sb_signature"].get<std::string>().size(), 768u);

    const std::string signed_form = testing::canonical_keyset_json(j, true);
    EXPECT_EQ(signed_form.rfind(R"({"keyset_id":)", 0), 0u);
    EXPECT_EQ(signed_form.find("signature"), std::string::npos);
    EXPECT_LT(signed_form.find(R"("sb_efuse_digest")"), signed_form.find(R"("schema")"));
    EXPECT_EQ(signed_form.substr(signed_form.size() - 18), R"("test_only":false})");
    EXPECT_EQ(k.digest, common::sha256_hex(std::string_view(testing::canonical_keyset_json(j, false))));

    const std::vector<std::uint8_t> message = testing::keyset_signed_message(j, label);
    ASSERT_EQ(message.size(), 21 + signed_form.size());
    EXPECT_EQ(message[20], 0);
    EXPECT_TRUE(testing::verify_pss_hex(j["sb_der"].get<std::string>(), message, j["sb_signature"].get<std::string>()));
    EXPECT_TRUE(testing::verify_pss_hex(j["ota_der"].get<std::string>(), message, j["ota_signature"].get<std::string>()));
    EXPECT_FALSE(testing::verify_pss_hex(j["ota_der"].get<std::string>(), message, j["sb_signature"].get<std::string>()));

    // A keyset signed with a 20-byte salt: a verifier that sets the salt length to 32 refuses it,
    // OpenSSL's any-length default would not.
    const testing::BuiltKeyset salt20 = testing::build_keyset({.salt_length = 20, .label = label});
    const nlohmann::json s(salt20.json);
    EXPECT_FALSE(testing::verify_pss_hex(s["sb_der"].get<std::string>(), message, s["sb_signature"].get<std::string>()));
    EXPECT_TRUE(testing::verify_pss_hex(s["sb_der"].get<std::string>(), message, s["sb_signature"].get<std::string>(), 20));
    EXPECT_NE(salt20.digest, k.digest);  // other signatures, other digest

    EXPECT_THROW(testing::build_keyset({.label = "short"}), std::invalid_argument);
}

}  // namespace
}  // namespace signed_updates

// The release kit is what later update tests trust to build valid files; these tests show that
// what it builds, written out and read back, passes the real checks.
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

}  // namespace
}  // namespace signed_updates

#pragma once
// The release kit: builds signed update files for tests.
//
//   * Manifests: channel, device, shard and notes payloads written in key order and signed with
//     the test update key under their own domain label (sign_channel, sign_device, ...).
//   * Encrypted receiver packages: the 960-byte header, the 4096-byte candidate catalog, the
//     ciphertext stand-in and the matching artifact (make_eota_package); every header and catalog
//     field is in HeaderSpec / CatalogSpec, so a test changes one field and calls rebuild().
//   * Shards: a release and an entry per chunked package (shard_piece), Base64 headers.
//   * Stage B keysets: RSA-3072 keys made with OpenSSL, keysets signed with them and their eFuse
//     digest computed independently of the product (keyset_maker.h); stage_b_package_keyset()
//     is the one the kit's layout 9 / 10 packages carry, pinned in the test program's built-in pins.
//   * A whole release folder, channel.json, devices/, shards/, notes.json and objects/, with
//     times relative to a given now (make_release, write_release_folder).
//
// Encrypted targets use the identity profiles of the linked trust settings (profile_values).
// Test programs that use the kit link tovren_signed_updates_test_trust.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "signed_updates/child_manifests.h"
#include "signed_updates/envelope.h"
#include "signed_updates/manifest.h"
#include "support/signed_updates/signer.h"
#include "support/signed_updates/keyset_maker.h"

namespace signed_updates::testing {

// The NVS identity and storage id of a layout's identity profile (`second`: the layout's second
// profile, for layouts 5 and 7).
struct ProfileValues {
    std::string nvs_identity;  // 96 hex digits
    std::string storage_id;    // 64 hex digits
};
ProfileValues profile_values(std::uint8_t layout, bool second = false);

// The keyset of the kit's Stage B packages; its digest is added to builtin_stage_b_pins().
const Keyset& stage_b_package_keyset();

// A fixed, valid 64-digit id made from a tag; `prefix` (two hex digits) replaces its start.
std::string test_id(std::string_view tag, std::string_view prefix = "");

// The 960-byte package header; every field may be changed before building.
struct HeaderSpec {
    std::string magic = "QKENC001";
    std::uint32_t version = 1;
    std::uint32_t flags = 0;
    std::string storage_text = "TOVREN-S3-4M";
    std::string device_id;     // hex
    std::string recipient_id;  // hex
    std::string layout_identity;  // hex storage id of the layout
    std::string image_sha256;  // hex
    std::uint64_t sequence = 1;
    std::uint32_t width = 69632;
    std::uint32_t block_size = 4096;
    std::optional<std::uint32_t> block_count;  // default width / 4096
    std::uint32_t reserved = 0;
};
std::vector<std::uint8_t> build_header(const HeaderSpec& spec);

// The 4096-byte candidate catalog.
struct CatalogEntry {
    std::uint32_t size = 69632;
    std::uint32_t offset = 288;
    std::string digest;  // hex
};
struct CatalogSpec {
    std::string magic = "QKCAT001";
    std::uint32_t version = 1;
    std::optional<std::uint32_t> count;  // default entries.size()
    std::string nvs_identity;  // hex
    std::vector<CatalogEntry> entries;
};
std::vector<std::uint8_t> build_catalog(const CatalogSpec& spec);

// A whole encrypted package for one receiver with the matching catalog and artifact.
struct EotaPackage {
    Artifact artifact;
    HeaderSpec header_spec;
    CatalogSpec catalog_spec;
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> package;  // header + ciphertext
    std::vector<std::uint8_t> catalog;
};
struct EotaOptions {
    std::uint8_t layout = 5;
    bool second_profile = false;
    std::string device_id = test_id("device");
    std::string sequence = "7";
    std::uint32_t width = 69632;
    bool chunked = false;  // flags 1, a 960-byte header chunk and the body
    bool with_build = true;
    std::string version = "1.4.0";
};
EotaPackage make_eota_package(const EotaOptions& options = {});
// Rebuilds header, package and catalog bytes (and the artifact's size and digest) from the specs.
void rebuild(EotaPackage& p);

// A console artifact of `bytes` whose path and digest are well formed (no file behind it).
Artifact console_artifact(std::string_view kind = kKindLinux, std::uint64_t bytes = 1000, std::string version = "1.2.3");
// A console artifact with its file content.
struct ConsoleFile {
    Artifact artifact;
    std::vector<std::uint8_t> bytes;
};
ConsoleFile console_file(std::uint64_t bytes, std::string version, std::string_view kind = kKindLinux);

// Manifest writers (compact, key order).
std::string manifest_json(const Manifest& m);
std::string device_manifest_json(const DeviceManifest& m);
std::string shard_manifest_json(const ShardManifest& m);

// Standard Base64 with no padding (lengths a multiple of 3).
std::string base64_unpadded(const std::vector<std::uint8_t>& bytes);

// A channel valid from now - 60 s to now + 30 days, holding `artifacts`.
Manifest channel_now(std::vector<Artifact> artifacts, std::uint64_t now);

// The device manifest of one channel, with its digest.
DeviceManifest device_manifest_for(const Manifest& channel, const Envelope& channel_envelope, std::string device_id,
                                   std::vector<Artifact> artifacts);

// A shard entry and its release for one package (flags 1, chunked).
struct ShardPiece {
    ShardRelease release;
    ShardEntry entry;
};
ShardPiece shard_piece(const EotaPackage& chunked_package);

ShardManifest shard_manifest_for(const Manifest& channel, const Envelope& channel_envelope, std::string prefix,
                                 std::vector<ShardRelease> releases, std::vector<ShardEntry> entries);

std::string channel_digest(const Envelope& channel);

// A notes payload bound to the channel with one console entry (version -> items).
std::string notes_payload_for(const Manifest& channel, const Envelope& channel_envelope,
                              const std::string& console_version, const std::vector<std::string>& items);

// A release folder: channel.json, devices/<id>.json, shards/<prefix>.json, notes.json and objects/.
struct ReleaseFolder {
    Envelope channel;
    std::map<std::string, Envelope> devices;  // by device id
    std::map<std::string, Envelope> shards;   // by prefix
    std::optional<Envelope> notes;
    std::map<std::string, std::vector<std::uint8_t>> objects;  // "objects/..." path -> bytes
};
void write_release_folder(const std::filesystem::path& dir, const ReleaseFolder& folder);

// One complete release: a console package, one receiver with its own device manifest (layout 5)
// and one receiver served through a shard (layout 7, shared body), the notes, and every object.
struct Release {
    std::uint64_t now = 0;
    Manifest channel;  // issued now - 60, expires now + 30 days
    Envelope channel_envelope;
    Artifact console;
    std::vector<std::uint8_t> console_bytes;
    EotaPackage device_package;
    DeviceManifest device;
    EotaPackage shard_package;
    ShardManifest shard;
    std::string notes_payload;

    ReleaseFolder folder() const;
};
struct ReleaseOptions {
    std::string console_version = "99.0.0";
    std::string device_id = test_id("release device", "a1");
    std::string shard_device_id = test_id("release shard device", "b2");
};
Release make_release(std::uint64_t now, const ReleaseOptions& options = {});

// Signs a payload into an envelope with the given kind's label.
inline Envelope sign_channel(const Manifest& m) { return signed_envelope(manifest_json(m), labels::kChannelLabel); }
inline Envelope sign_device(const DeviceManifest& m) {
    return signed_envelope(device_manifest_json(m), labels::kDeviceLabel);
}
inline Envelope sign_shard(const ShardManifest& m) { return signed_envelope(shard_manifest_json(m), labels::kShardLabel); }
inline Envelope sign_notes(std::string_view payload) { return signed_envelope(payload, labels::kNotesLabel); }

// The envelope's payload parsed, changed by `edit` and signed again under `label`: for payloads
// the record writers cannot produce (explicit nulls, missing keys, the array form).
Envelope edit_signed_payload(const Envelope& envelope, std::string_view label,
                             const std::function<void(nlohmann::ordered_json&)>& edit);
// An object's values in key order: the array form of a record.
nlohmann::ordered_json array_form(const nlohmann::ordered_json& object);

}  // namespace signed_updates::testing

/*
 * Declares the child manifests, their JSON field tables, their limits and error texts, and the
 * functions that verify them. A child arrives as an Envelope; its payload is read into
 * DeviceManifest or ShardManifest through the json_record tables. A device manifest carries
 * finished artifacts, while a shard stores shared releases once and lets its entries point at
 * them, and verification joins the two into ShardTargets. Callers holding just envelopes use the
 * functions ending in under_channel; the envelope functions expect a channel that is already
 * verified.
 */
#pragma once
// Device and shard manifests: the signed child manifests that carry per-receiver encrypted
// packages, each bound to the channel it belongs to (same sequence, issue and expiry times and
// the SHA-256 of the channel payload).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "signed_updates/envelope.h"
#include "signed_updates/manifest.h"

namespace signed_updates {

// The signed payload for a single receiver. The zero defaults would not pass verification, which
// wants schema 1, scope "device" and the channel's own sequence and times.
struct DeviceManifest {
    std::string product;
    std::uint32_t schema = 0;
    std::string scope;
    std::uint32_t sequence = 0;
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;
    std::string device_id;
    std::string channel_sha256;
    std::vector<Artifact> artifacts;
};

// One shared encrypted body and the firmware facts of every receiver that uses it.
struct ShardRelease {
    // Must equal kKindEota, or the whole shard is refused.
    std::string kind;
    std::string version;
    std::uint8_t layout = 0;
    std::string image_sha256;
    std::string nvs_identity;
    nlohmann::json build;  // required, may be null
    // Family and keyset may be absent; both are copied into the target as they are, so absence
    // carries through.
    std::optional<std::string> family;
    std::optional<Keyset> keyset;
    Blob catalog;
    // Size from 1 to kChunkMaxBytes. It becomes the second chunk of each artifact built from this
    // release, after that receiver's own header.
    Blob body;
};

// One receiver of a shard.
struct ShardEntry {
    // Zero-based index into ShardManifest::releases, and it must be below that list's size.
    std::uint64_t r = 0;
    // A nonzero SHA-256 in hex that starts with the shard's prefix. The same device may appear up
    // to four times, under different artifact keys.
    std::string device_id;
    std::string recipient_id;
    // Text that is copied into the target's own sequence. It is separate from the shard's numeric
    // sequence, which is compared with the channel.
    std::string sequence;
    // Digest recorded for the complete package, header and body together; the artifact's object
    // path is derived from it.
    std::string sha256;
    // The receiver's own package header as Base64 text, kept apart from the body that receivers
    // share.
    std::string head_b64;
};

// The signed payload for a group of receivers whose device ids share a prefix. It needs 1 to 16
// releases and 1 to 4096 entries, and each release must be used by at least one entry.
struct ShardManifest {
    std::string product;
    std::uint32_t schema = 0;
    std::string scope;
    std::string prefix;
    std::uint32_t sequence = 0;
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;
    // Compared as text with the digest computed from the channel's payload, so its spelling has to
    // match that digest exactly.
    std::string channel_sha256;
    std::vector<ShardRelease> releases;
    std::vector<ShardEntry> entries;
};

// One verified shard entry: its complete artifact and its 960 header bytes.
struct ShardTarget {
    Artifact artifact;
    std::vector<std::uint8_t> header;
};

// Filled only from a shard that passed as a whole; one bad entry yields an error and no targets.
struct ShardTargets {
    std::vector<ShardTarget> targets;  // in entry order
    std::uint32_t sequence = 0;        // the shard's sequence
};

// The type_identity argument carries no data; it selects the overload, and argument-dependent
// lookup finds it because the struct lives in this namespace. The function-local static is built
// on the first call and shared afterwards. A member added to the struct has to be listed here as
// well.
inline const common::json::Record<DeviceManifest>& json_record(std::type_identity<DeviceManifest>) {
    static const auto r = common::json::Record<DeviceManifest>("DeviceManifest")
                              .array_form()
                              .field("product", &DeviceManifest::product)
                              .field("schema", &DeviceManifest::schema)
                              .field("scope", &DeviceManifest::scope)
                              .field("sequence", &DeviceManifest::sequence)
                              .field("issued", &DeviceManifest::issued)
                              .field("expires", &DeviceManifest::expires)
                              .field("device_id", &DeviceManifest::device_id)
                              .field("channel_sha256", &DeviceManifest::channel_sha256)
                              .field("artifacts", &DeviceManifest::artifacts);
    return r;
}

// The names given here are the signed JSON's field names, so renaming one changes the format even
// if the C++ member stays the same.
inline const common::json::Record<ShardRelease>& json_record(std::type_identity<ShardRelease>) {
    static const auto r = common::json::Record<ShardRelease>("ShardRelease")
                              .array_form()
                              .field("kind", &ShardRelease::kind)
                              .field("version", &ShardRelease::version)
                              .field("layout", &ShardRelease::layout)
                              .field("image_sha256", &ShardRelease::image_sha256)
                              .field("nvs_identity", &ShardRelease::nvs_identity)
                              .field("build", &ShardRelease::build)
                              .field("family", &ShardRelease::family)
                              .field("keyset", &ShardRelease::keyset)
                              .field("catalog", &ShardRelease::catalog)
                              .field("body", &ShardRelease::body);
    return r;
}

inline const common::json::Record<ShardEntry>& json_record(std::type_identity<ShardEntry>) {
    static const auto r = common::json::Record<ShardEntry>("ShardEntry")
                              .array_form()
                              .field("r", &ShardEntry::r)
                              .field("device_id", &ShardEntry::device_id)
                              .field("recipient_id", &ShardEntry::recipient_id)
                              .field("sequence", &ShardEntry::sequence)
                              .field("sha256", &ShardEntry::sha256)
                              .field("head_b64", &ShardEntry::head_b64);
    return r;
}

// Nests the two tables above through the element types of releases and entries.
inline const common::json::Record<ShardManifest>& json_record(std::type_identity<ShardManifest>) {
    static const auto r = common::json::Record<ShardManifest>("ShardManifest")
                              .array_form()
                              .field("product", &ShardManifest::product)
                              .field("schema", &ShardManifest::schema)
                              .field("scope", &ShardManifest::scope)
                              .field("prefix", &ShardManifest::prefix)
                              .field("sequence", &ShardManifest::sequence)
                              .field("issued", &ShardManifest::issued)
                              .field("expires", &ShardManifest::expires)
                              .field("channel_sha256", &ShardManifest::channel_sha256)
                              .field("releases", &ShardManifest::releases)
                              .field("entries", &ShardManifest::entries);
    return r;
}

inline constexpr std::uint64_t kDeviceManifestFileMax = 262144;
inline constexpr std::uint64_t kShardManifestFileMax = 4194304;
// Counted in hex digits: 131072 digits are 65536 payload bytes, the limit given to the JSON
// reader.
inline constexpr std::size_t kDevicePayloadHexMax = 131072;
// 1024 below kShardManifestFileMax, which leaves that much of the file for the signature and the
// rest of the envelope. Decoded, it is 2096640 bytes.
inline constexpr std::size_t kShardPayloadHexMax = 4193280;
inline constexpr std::size_t kShardHeaderBase64Chars = 1280;

// Answers for the tests made before decoding: device id, schema, payload length and signature
// length. Hex that does not decode gives common::kInvalidHexText instead.
inline constexpr const char* kInvalidDeviceEnvelopeText = "Invalid device envelope";
inline constexpr const char* kDeviceSignatureText = "Device manifest signature failed";
inline constexpr const char* kInvalidDeviceManifestText = "Invalid device manifest";
// Also the answer when the artifact count is outside 1 to 4 or an artifact is for another device
// or lacks its build.
inline constexpr const char* kDeviceBindingText = "Device/channel/expiry binding mismatch";
inline constexpr const char* kInvalidShardEnvelopeText = "Invalid shard envelope";
inline constexpr const char* kShardSignatureText = "Shard manifest signature failed";
inline constexpr const char* kInvalidShardManifestText = "Invalid shard manifest";
// Also covers release and entry counts outside their ranges, besides the product, scope, prefix,
// channel and time tests.
inline constexpr const char* kShardBindingText = "Shard/channel/expiry binding mismatch";
inline constexpr const char* kShardReleaseText = "Invalid shard release metadata";
// Shared by three cases: an index past the releases, a malformed device id, and an id outside the
// prefix.
inline constexpr const char* kShardEntryText = "Shard entry release/device prefix mismatch";
inline constexpr const char* kShardHeaderEncodingText = "Invalid sharded header encoding";
inline constexpr const char* kShardHeaderBase64Text = "Invalid sharded header base64";
inline constexpr const char* kShardFlagsText = "Shard entry requires flags=1 shared body";
inline constexpr const char* kShardSizeOverflowText = "Shard artifact size overflow";
inline constexpr const char* kShardDuplicateText = "Duplicate device/layout target in shard";
inline constexpr const char* kShardLayoutsText = "Device has too many layouts in shard";
inline constexpr const char* kShardUnreferencedText = "Unreferenced release in shard manifest";

// Standard Base64 (A-Z a-z 0-9 + /) in whole groups of four; "=" padding, line breaks and any
// other character are refused.
std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text);

// 1280 Base64 characters that give a 960-byte package header.
common::Expected<std::vector<std::uint8_t>> decode_shard_header(std::string_view text);

// `channel_digest`: lower-case hex SHA-256 of the channel envelope's payload bytes.
common::Expected<DeviceManifest> verify_device_envelope(const Envelope& envelope, const Manifest& channel,
                                                        std::string_view channel_digest, std::string_view device_id,
                                                        std::span<const std::uint8_t> update_key, bool check_expiry,
                                                        std::uint64_t now, const StageBPins& pins);

// Takes the same channel arguments as the device check, with the prefix the caller asked for in
// place of a device id. The targets own their data and stay valid after the envelope is gone.
common::Expected<ShardTargets> verify_shard_envelope(const Envelope& envelope, const Manifest& channel,
                                                     std::string_view channel_digest, std::string_view prefix,
                                                     std::span<const std::uint8_t> update_key, bool check_expiry,
                                                     std::uint64_t now, const StageBPins& pins);

// A channel envelope verified against the linked trust with the same flag and time, and what a
// child manifest is bound to: the update key, the channel's manifest and its payload digest.
struct ChannelUnderTrust {
    // The three members are owned values, so the spans and views made from them are valid as long
    // as this object lives.
    std::vector<std::uint8_t> update_key;
    Manifest manifest;
    std::string digest;
};
// Fails on the trust key before the channel is looked at, so a trust problem hides any fault in
// the channel envelope.
common::Expected<ChannelUnderTrust> verify_channel_under_trust(const Envelope& channel, bool check_expiry,
                                                              std::uint64_t now);

// The entry points: the linked trust's key and the built-in pins; the channel envelope is verified
// with the same check-expiry flag and time first. The first failing step's text is the answer.
common::Expected<DeviceManifest> verify_device_manifest_under_channel(const Envelope& device, const Envelope& channel,
                                                                      std::string_view device_id, bool check_expiry,
                                                                      std::uint64_t now);
// Verifies the channel anew on each call. Someone checking many shards of one channel can call
// verify_channel_under_trust once and pass its result to verify_shard_envelope.
common::Expected<ShardTargets> verify_shard_manifest_under_channel(const Envelope& shard, const Envelope& channel,
                                                                   std::string_view prefix, bool check_expiry,
                                                                   std::uint64_t now);

}  // namespace signed_updates

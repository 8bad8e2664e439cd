/*
 * Checks signed device and shard manifests against the channel they belong to and turns the result
 * into artifacts. The entry points at the end verify the channel first and hand its key, manifest
 * and digest to the envelope checks. Those go from size tests to hex decoding, signature, JSON and
 * field binding, so JSON is parsed only from bytes whose signature has passed. A device manifest
 * is then judged by the channel manifest rules, while a shard is expanded entry by entry into full
 * artifacts. Nothing is kept between calls, and the first failing step ends the work with its
 * text.
 */
#include "signed_updates/child_manifests.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/hex.h"

namespace signed_updates {

namespace {

// Maps one character to its six-bit value, 0 to 63. The -1 for anything else also covers '=',
// which is how padding gets refused.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The view borrows the vector's memory, so the payload has to outlive the JSON read that uses it.
std::string_view payload_text(const std::vector<std::uint8_t>& payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Hex decoding and the signature under `label`; the texts of the step that fails.
common::Expected<std::vector<std::uint8_t>> signed_payload(const Envelope& e, std::string_view label,
                                                           std::span<const std::uint8_t> key,
                                                           const char* signature_text) {
    // The signature is checked over the decoded bytes, not over the hex text. Bad hex in either
    // field gives the same message, before any signature work.
    auto payload = common::decode_hex(e.payloadHex);
    const auto signature = common::decode_hex(e.signatureHex);
    if (!payload || !signature) return common::Unexpected(common::kInvalidHexText);
    if (!verify_signed_message(key, label, *payload, *signature)) return common::Unexpected(signature_text);
    return std::move(*payload);
}

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// Stops at the largest value instead of wrapping: with 5 below the maximum and 300 to add, the
// result is the maximum, not 294.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Joins the facts shared through the release with those of one receiver into a complete artifact.
// The caller has to check the body size first, because the sum of body and header bytes is not
// guarded here.
Artifact shard_artifact(const ShardRelease& r, const ShardEntry& e, std::string_view header_sha256) {
    Artifact a;
    a.kind = std::string(kKindEota);
    a.version = r.version;
    a.path = object_path(e.sha256, "eota");
    a.bytes = r.body.bytes + kEotaHeaderBytes;
    a.sha256 = e.sha256;
    EncryptedTarget t;
    t.device_id = e.device_id;
    t.layout = r.layout;
    t.sequence = e.sequence;
    t.recipient_id = e.recipient_id;
    t.image_sha256 = r.image_sha256;
    t.nvs_identity = r.nvs_identity;
    t.catalog = r.catalog;
    t.family = r.family;
    t.keyset = r.keyset;
    // A null build leaves the target's build unset rather than storing a JSON null in it.
    if (!r.build.is_null()) t.build = r.build;
    a.eota = std::move(t);
    // Header first, then the shared body: the two chunk sizes add up to the artifact's byte count.
    // The header chunk is addressed by the hash of its decoded bytes, and receivers on the same
    // release get the same body chunk.
    a.chunks = std::vector<Blob>{Blob{object_path(header_sha256, "part"), kEotaHeaderBytes, std::string(header_sha256)},
                                 r.body};
    return a;
}

common::Expected<std::string> channel_digest_of(const Envelope& channel) {
    // Hashes the decoded payload bytes, so upper or lower case in payloadHex does not change the
    // digest that the child manifests are compared with.
    const auto payload = common::decode_hex(channel.payloadHex);
    if (!payload) return common::Unexpected(common::kInvalidHexText);
    return common::sha256_hex(*payload);
}


}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_unpadded(std::string_view text) {
    // A length that is not a multiple of four is refused, which also keeps text[i + j] in range
    // below. Empty text passes and gives an empty vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int v = base64_value(text[i + j]);
            if (v < 0) return std::nullopt;
            // Four six-bit values fill 24 bits, first character on top: "TWFu" is 19, 22, 5, 46,
            // so group becomes 0x4D616E and the bytes are 4D, 61, 6E.
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
}

common::Expected<std::vector<std::uint8_t>> decode_shard_header(std::string_view text) {
    // The exact length is what fixes the result at 960 bytes (1280 / 4 * 3), so callers may index
    // into the header without a size check.
    if (text.size() != kShardHeaderBase64Chars) return common::Unexpected(kShardHeaderEncodingText);
    auto bytes = decode_base64_unpadded(text);
    if (!bytes) return common::Unexpected(kShardHeaderBase64Text);
    return std::move(*bytes);
}

// Expects a channel that has already been verified, and the digest of that same channel; neither
// is checked again here.
common::Expected<DeviceManifest> verify_device_envelope(const Envelope& envelope, const Manifest& channel,
                                                        std::string_view channel_digest, std::string_view device_id,
                                                        std::span<const std::uint8_t> update_key, bool check_expiry,
                                                        std::uint64_t now, const StageBPins& pins) {
    // Size limits come before decoding, so an oversized payload costs no hex or signature work.
    // The device_id tested here is the one the caller asked for.
    if (!common::is_nonzero_sha256_hex(device_id) || envelope.schema != 1 ||
        envelope.payloadHex.size() > kDevicePayloadHexMax || envelope.signatureHex.size() != kSignatureHexDigits) {
        return common::Unexpected(kInvalidDeviceEnvelopeText);
    }
    const auto payload = signed_payload(envelope, labels::kDeviceLabel, update_key, kDeviceSignatureText);
    if (!payload) return common::Unexpected(payload.error());
    // Not const, so that the return at the end can move the manifest out. The byte limit is half
    // the hex limit, since two digits make one byte.
    common::Expected<DeviceManifest> read =
        common::json::read<DeviceManifest>(payload_text(*payload), {.max_bytes = kDevicePayloadHexMax / 2});
    if (!read) return common::Unexpected(kInvalidDeviceManifestText);
    const DeviceManifest& m = *read;

    // Sequence and both times must equal the channel's exactly, so a child issued for an earlier
    // channel fails even with a valid signature. One to four artifacts are accepted.
    bool bound = m.product == "tovren" && m.schema == 1 && m.scope == "device" && m.device_id == device_id &&
                 m.channel_sha256 == channel_digest && m.sequence == channel.sequence &&
                 m.issued == channel.issued && m.expires == channel.expires && !m.artifacts.empty() &&
                 m.artifacts.size() <= 4;
    // Each artifact must be an encrypted package for this same device. The build is required here,
    // whereas a shard release may carry null. Testing a.eota first guards the two dereferences
    // after it.
    for (const Artifact& a : m.artifacts) {
        bound = bound && a.kind == kKindEota && a.eota && a.eota->device_id == device_id && a.eota->build;
    }
    if (!bound) return common::Unexpected(kDeviceBindingText);

    // Wraps the device's artifacts in a channel-shaped manifest, with the channel's sources, so
    // that check_channel_manifest applies to them, expiry flag included. The artifacts are copied
    // because the manifest itself is still to be returned.
    const Manifest release{m.product, 1, m.sequence, m.issued, m.expires, channel.sources, m.artifacts};
    if (common::Status ok = check_channel_manifest(release, check_expiry, now, pins); !ok) {
        return common::Unexpected(ok.error());
    }
    return read;
}

common::Expected<ShardTargets> verify_shard_envelope(const Envelope& envelope, const Manifest& channel,
                                                     std::string_view channel_digest, std::string_view prefix,
                                                     std::span<const std::uint8_t> update_key, bool check_expiry,
                                                     std::uint64_t now, const StageBPins& pins) {
    // The prefix is checked before it is used, as it later decides which device ids may appear in
    // the entries.
    if (!is_hex_prefix(prefix) || envelope.schema != 1 || envelope.payloadHex.size() > kShardPayloadHexMax ||
        envelope.signatureHex.size() != kSignatureHexDigits) {
        return common::Unexpected(kInvalidShardEnvelopeText);
    }
    const auto payload = signed_payload(envelope, labels::kShardLabel, update_key, kShardSignatureText);
    if (!payload) return common::Unexpected(payload.error());
    const common::Expected<ShardManifest> read =
        common::json::read<ShardManifest>(payload_text(*payload), {.max_bytes = kShardPayloadHexMax / 2});
    if (!read) return common::Unexpected(kInvalidShardManifestText);
    const ShardManifest& m = *read;

    bool bound = m.product == "tovren" && m.schema == 1 && m.scope == "shard" && m.prefix == prefix &&
                 m.channel_sha256 == channel_digest && m.sequence == channel.sequence &&
                 m.issued == channel.issued && m.expires == channel.expires && !m.releases.empty() &&
                 m.releases.size() <= 16 && !m.entries.empty() && m.entries.size() <= 4096;
    // A shard does not pass through check_channel_manifest, so its times are tested here. An issue
    // time up to kIssuedSkewSecs ahead of now is accepted; an expiry equal to now is already
    // refused.
    if (check_expiry) bound = bound && m.issued <= saturating_add(now, kIssuedSkewSecs) && m.expires > now;
    if (!bound) return common::Unexpected(kShardBindingText);

    // Releases are checked once, ahead of the entries that share them. The body's path has to be
    // the one derived from its own digest, and an empty body is refused.
    for (const ShardRelease& r : m.releases) {
        if (r.kind != kKindEota || r.body.bytes < 1 || r.body.bytes > kChunkMaxBytes ||
            !common::is_nonzero_sha256_hex(r.body.sha256) || r.body.path != object_path(r.body.sha256, "part")) {
            return common::Unexpected(kShardReleaseText);
        }
    }

    ShardTargets out;
    out.sequence = m.sequence;
    out.targets.reserve(m.entries.size());
    std::unordered_set<std::string> keys;
    std::unordered_map<std::string, int> per_device;
    // One flag per release, set by the entries and read after the loop.
    std::vector<bool> referenced(m.releases.size(), false);
    for (const ShardEntry& e : m.entries) {
        // The index test comes first and guards both subscripts below: with two releases, r may be
        // 0 or 1.
        if (e.r >= m.releases.size() || !common::is_nonzero_sha256_hex(e.device_id) ||
            !starts_with(e.device_id, prefix)) {
            return common::Unexpected(kShardEntryText);
        }
        referenced[e.r] = true;
        const ShardRelease& r = m.releases[e.r];
        common::Expected<std::vector<std::uint8_t>> header = decode_shard_header(e.head_b64);
        if (!header) return common::Unexpected(header.error());
        // Reads bytes 12 to 15 as a little-endian number: 01 00 00 00 gives 1 and passes, 00 00 00
        // 01 gives 16777216 and is refused. The casts keep the shifts unsigned.
        const std::uint32_t flags = static_cast<std::uint32_t>((*header)[12]) |
                                    static_cast<std::uint32_t>((*header)[13]) << 8 |
                                    static_cast<std::uint32_t>((*header)[14]) << 16 |
                                    static_cast<std::uint32_t>((*header)[15]) << 24;
        if (flags != 1) return common::Unexpected(kShardFlagsText);
        const std::string h = common::sha256_hex(*header);
        // Has to stand before shard_artifact, which does the addition this test guards.
        if (r.body.bytes > std::numeric_limits<std::uint64_t>::max() - kEotaHeaderBytes) {
            return common::Unexpected(kShardSizeOverflowText);
        }
        Artifact artifact = shard_artifact(r, e, h);
        if (common::Status ok = check_artifact_target(artifact, pins); !ok) return common::Unexpected(ok.error());
        // insert reports false in second when the key is already there, so a repeated target fails
        // the whole shard instead of replacing the earlier one.
        if (!keys.insert(artifact_key(artifact)).second) return common::Unexpected(kShardDuplicateText);
        // Counts before comparing: a device's fourth entry passes and its fifth is refused.
        if (++per_device[e.device_id] > 4) return common::Unexpected(kShardLayoutsText);
        // The moves come last, after the header has been hashed and the artifact checked and
        // keyed.
        out.targets.push_back(ShardTarget{std::move(artifact), std::move(header).value()});
    }
    // With three releases and entries using 0, 0 and 2, release 1 stays unmarked and the shard is
    // refused.
    for (bool used : referenced) {
        if (!used) return common::Unexpected(kShardUnreferencedText);
    }
    return out;
}

// Loads the key, verifies the channel, then takes its digest, so the digest handed on belongs to a
// channel that passed.
common::Expected<ChannelUnderTrust> verify_channel_under_trust(const Envelope& channel, bool check_expiry,
                                                              std::uint64_t now) {
    auto key = trust_update_key(load_embedded_trust());
    if (!key) return common::Unexpected(key.error());
    auto manifest = verify_channel_envelope(channel, check_expiry, now);
    if (!manifest) return common::Unexpected(manifest.error());
    auto digest = channel_digest_of(channel);
    if (!digest) return common::Unexpected(digest.error());
    return ChannelUnderTrust{std::move(*key), std::move(*manifest), std::move(*digest)};
}

common::Expected<DeviceManifest> verify_device_manifest_under_channel(const Envelope& device, const Envelope& channel,
                                                                      std::string_view device_id, bool check_expiry,
                                                                      std::uint64_t now) {
    // Holds the key, manifest and digest for the whole call below, which takes the key as a span
    // and the digest as a view.
    const auto c = verify_channel_under_trust(channel, check_expiry, now);
    if (!c) return common::Unexpected(c.error());
    return verify_device_envelope(device, c->manifest, c->digest, device_id, c->update_key, check_expiry, now,
                                  builtin_stage_b_pins());
}

common::Expected<ShardTargets> verify_shard_manifest_under_channel(const Envelope& shard, const Envelope& channel,
                                                                   std::string_view prefix, bool check_expiry,
                                                                   std::uint64_t now) {
    const auto c = verify_channel_under_trust(channel, check_expiry, now);
    if (!c) return common::Unexpected(c.error());
    return verify_shard_envelope(shard, c->manifest, c->digest, prefix, c->update_key, check_expiry, now,
                                 builtin_stage_b_pins());
}

}  // namespace signed_updates

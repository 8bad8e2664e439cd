/*
 * Checks a release folder against its signatures and digests and answers with a report, or with
 * the text of the first failure. The channel manifest is verified first, because the device, shard
 * and notes manifests are all checked against it and its payload digest. Every artifact they name
 * is then read from the folder, whole or in parts, and compared with its signed size and SHA-256;
 * encrypted targets also have their header checked with their catalog. One key, one set of pins,
 * one time reading and one file cache serve the whole run. Device manifests go before shards,
 * which need the ids collected there.
 */
#include "signed_updates/package_probe.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "common/hex.h"
#include "common/json.h"
#include "signed_updates/child_manifests.h"
#include "signed_updates/encrypted_target.h"
#include "signed_updates/envelope.h"
#include "signed_updates/notes.h"
#include "signed_updates/trust.h"

namespace signed_updates {

namespace {

namespace fs = std::filesystem;

// A view without ownership: the text behind `s` must outlive the span.
std::span<const std::uint8_t> byte_span(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool ends_with(std::string_view text, std::string_view end) {
    // The size test comes first, so the subtraction cannot wrap for a text shorter than `end`.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Present at all (a link counts: the path check refuses it afterwards).
common::Expected<bool> entry_exists(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link with a missing target still counts as
    // present. Errors other than "not found" are returned, so an unreadable entry is not taken for
    // an absent one.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return common::Unexpected(common::kUpdatePathMetadataDenied);
    return fs::exists(st);
}

// The names in a folder, sorted so the first error is the same on every run.
common::Expected<std::vector<std::string>> folder_names(const fs::path& dir) {
    if (common::Status safe = common::check_update_path(dir); !safe) return common::Unexpected(safe.error());
    std::error_code ec;
    std::vector<std::string> names;
    // increment(ec) reports a failure in `ec` where ++ would throw. The loop stops on it, and the
    // test after the loop keeps a partly read folder from passing as complete.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) return common::Unexpected(common::system_error_text(ec.value()));
    std::sort(names.begin(), names.end());
    return names;
}

// The safe read (its path checks included) and the envelope record.
common::Expected<Envelope> read_envelope_file(const fs::path& path, std::uint64_t cap) {
    auto text = common::read_update_file(path, cap);
    if (!text) return common::Unexpected(text.error());
    // The same cap bounds both the file read and the JSON reader.
    return common::json::read<Envelope>(*text, {.max_bytes = static_cast<std::size_t>(cap)});
}

// Every entry of an optional manifest folder, in name order: "<stem>.json" with a stem that
// `stem_ok` accepts, else `unexpected`; each read as an envelope and handed to `each`.
common::Status for_each_manifest(const fs::path& folder, bool (*stem_ok)(std::string_view), const char* unexpected,
                                 std::uint64_t cap,
                                 const std::function<common::Status(std::string_view, const Envelope&)>& each) {
    auto present = entry_exists(folder);
    if (!present) return common::Unexpected(present.error());
    // The folder is optional, so its absence is a success with no calls to `each`.
    if (!*present) return {};
    auto names = folder_names(folder);
    if (!names) return common::Unexpected(names.error());
    for (const std::string& name : *names) {
        const fs::path path = folder / name;
        if (common::Status safe = common::check_update_path(path); !safe) return safe;
        constexpr std::string_view kJson = ".json";
        // Cut before the ending is tested, so min() guards short names: "ab.json" gives 7 - 5 = 2
        // characters, "ab", while "x" gives 1 - 1 = 0 and an empty stem.
        const std::string_view stem =
            std::string_view(name).substr(0, name.size() - std::min(name.size(), kJson.size()));
        // A stray entry fails the probe instead of being skipped, so the folder holds nothing but
        // accepted manifests.
        if (!ends_with(name, kJson) || !stem_ok(stem)) return common::Unexpected(unexpected);
        auto envelope = read_envelope_file(path, cap);
        if (!envelope) return common::Unexpected(envelope.error());
        if (common::Status ok = each(stem, *envelope); !ok) return ok;
    }
    return {};
}

// Goes through the cache because several targets can name the same catalog.
common::Expected<VerifiedFile> read_catalog(const fs::path& dir, VerifiedFileCache& cache, const EncryptedTarget& t) {
    return read_verified_file_cached(dir, cache, t.catalog.path, t.catalog.bytes, t.catalog.sha256);
}

// One part other than a given header: large ones once per run through the cache.
common::Expected<VerifiedFile> read_part(const fs::path& dir, VerifiedFileCache& cache, const Blob& part) {
    if (part.bytes > kUncachedPartMaxBytes) {
        auto cached = read_verified_file_cached(dir, cache, part.path, part.bytes, part.sha256);
        // Gives the cached path the same mismatch text as the direct read below, so the answer
        // does not depend on the size of the part.
        if (!cached && cached.error() == kDigestMismatch) return common::Unexpected(kChunkDigestMismatch);
        return cached;
    }
    auto bytes = common::read_update_file(dir / part.path, part.bytes);
    if (!bytes) return common::Unexpected(bytes.error());
    // The length given to the read is a cap, so a file that is too short is caught here by the
    // size comparison.
    if (bytes->size() != part.bytes || common::sha256_hex(*bytes) != part.sha256) {
        return common::Unexpected(kChunkDigestMismatch);
    }
    return VerifiedFile::owned(std::move(*bytes));
}

common::Status verify_whole_package(const fs::path& dir, const StageBPins& pins, const Artifact& a,
                                    VerifiedFileCache& cache) {
    auto bytes = common::read_update_file(dir / a.path, a.bytes);
    if (!bytes) return common::Unexpected(bytes.error());
    if (common::Status ok = check_artifact_bytes(a, *bytes); !ok) return ok;
    // Without an encrypted binding, the size and digest check is all there is to do; otherwise the
    // header is also checked against the catalog and the pins.
    if (!a.eota) return {};
    auto catalog = read_catalog(dir, cache, *a.eota);
    if (!catalog) return common::Unexpected(catalog.error());
    return check_header_binding(a, byte_span(*bytes), byte_span(catalog->bytes()), pins);
}

// Hashes the parts in order as one stream, without joining them in memory; only the first part is
// kept, for the header check. Parts of 4, 10 and 6 bytes must add up to an `a.bytes` of 20, and
// the running digest must equal `a.sha256`.
common::Status verify_parts(const fs::path& dir, const StageBPins& pins, const Artifact& a,
                            std::optional<std::span<const std::uint8_t>> header, VerifiedFileCache& cache) {
    const fs::path whole = dir / a.path;
    if (common::Status safe = common::check_update_path(whole); !safe) return safe;
    auto present = entry_exists(whole);
    if (!present) return common::Unexpected(present.error());
    // An artifact listed in chunks must not also lie in the folder as a whole file, since that
    // file would go unchecked.
    if (*present) return common::Unexpected(kWholeBesideChunksText);

    const bool keeps_header = a.kind == kKindEota;
    std::vector<std::uint8_t> kept;
    common::Sha256 digest;
    std::uint64_t total = 0;
    const std::vector<Blob>& parts = *a.chunks;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Blob& part = parts[i];
        // Tested by subtraction before adding, because unsigned addition would wrap silently. With
        // a total of max - 5 and a part of 10 bytes, max - 5 is greater than max - 10, so the part
        // is refused.
        if (total > std::numeric_limits<std::uint64_t>::max() - part.bytes) {
            return common::Unexpected(kPartTotalOverflowText);
        }
        total += part.bytes;
        // A header supplied by the caller stands in for the first part, whose file is then not
        // read. It must match that part's size and digest, and it enters the running digest like
        // the other parts.
        if (i == 0 && header) {
            if (header->size() != part.bytes || common::sha256_hex(*header) != part.sha256) {
                return common::Unexpected(kHeaderChunkMismatchText);
            }
            digest.update(*header);
            if (keeps_header) kept.assign(header->begin(), header->end());
            continue;
        }
        auto bytes = read_part(dir, cache, part);
        if (!bytes) return common::Unexpected(bytes.error());
        const std::span<const std::uint8_t> view = byte_span(bytes->bytes());
        digest.update(view);
        // Copied, because `view` points into `bytes`, which ends with this pass of the loop.
        if (i == 0 && keeps_header) kept.assign(view.begin(), view.end());
    }
    // Matching parts alone do not prove their order or that the list is complete; the total and
    // the digest over all of them do.
    if (total != a.bytes || digest.finish_hex() != a.sha256) return common::Unexpected(kReassembledMismatchText);
    if (!a.eota) return {};
    auto catalog = read_catalog(dir, cache, *a.eota);
    if (!catalog) return common::Unexpected(catalog.error());
    return check_encrypted_header(a, kept, total, byte_span(catalog->bytes()), pins);
}

// The flags are fixed values, true only because the probe calls this after all its checks passed.
// Inner signatures are not examined, hence false and "not-checked". Only the channel's own
// artifacts are listed, not those of device or shard manifests.
nlohmann::ordered_json report_of(const Manifest& channel) {
    nlohmann::ordered_json artifacts = nlohmann::ordered_json::array();
    for (const Artifact& a : channel.artifacts) artifacts.push_back(artifact_json(a));
    nlohmann::ordered_json report;
    report["sequence"] = channel.sequence;
    report["sources"] = channel.sources;
    report["artifacts"] = std::move(artifacts);
    report["signatureVerified"] = true;
    report["signatureScope"] = "release-manifests-only";
    report["releaseManifestSignatureVerified"] = true;
    report["contentDigestVerified"] = true;
    report["innerSignatureVerified"] = false;
    report["innerSignatureStatus"] = "not-checked";
    return report;
}

}  // namespace

// `header` matters only for an artifact in chunks; a whole file is read with its header in place.
common::Status verify_shard_package(const std::filesystem::path& dir, const StageBPins& pins, const Artifact& artifact,
                                    std::optional<std::span<const std::uint8_t>> header, VerifiedFileCache& cache) {
    if (!artifact.chunks) return verify_whole_package(dir, pins, artifact, cache);
    return verify_parts(dir, pins, artifact, header, cache);
}

common::Expected<nlohmann::ordered_json> probe_signed_package(const std::filesystem::path& dir) {
    // A trust or pin record that does not read is a broken build; the probe answers it as a text.
    common::Expected<std::vector<std::uint8_t>> key = common::Unexpected(kTrustConfigText);
    try {
        key = trust_update_key(load_embedded_trust());
    } catch (const std::logic_error&) {
        return common::Unexpected(kTrustConfigText);
    }
    if (!key) return common::Unexpected(key.error());
    // Read once, so all manifests of the folder are judged against the same moment.
    const std::uint64_t now = unix_now_secs();
    // A pointer, because a reference would have to be bound inside the try block and could not be
    // used after it.
    const StageBPins* pins = nullptr;
    try {
        pins = &builtin_stage_b_pins();
    } catch (const std::logic_error& e) {
        return common::Unexpected(e.what());
    }

    auto channel_envelope = read_envelope_file(dir / "channel.json", kChannelFileMax);
    if (!channel_envelope) return common::Unexpected(channel_envelope.error());
    auto channel = verify_release_envelope(*channel_envelope, *key, true, now, *pins);
    if (!channel) return common::Unexpected(channel.error());
    // Verified above, so the payload decodes.
    const std::string channel_digest = common::sha256_hex(*common::decode_hex(channel_envelope->payloadHex));

    // Shared by channel, device and shard artifacts, so a large part named by several manifests is
    // served through one cache.
    VerifiedFileCache cache;
    for (const Artifact& a : channel->artifacts) {
        // Channel artifacts come with no separate header, so their first part is read from the
        // folder.
        if (common::Status ok = verify_shard_package(dir, *pins, a, std::nullopt, cache); !ok) {
            return common::Unexpected(ok.error());
        }
    }

    // Filled by the device walk and read by the shard walk, so the two must keep this order.
    std::set<std::string, std::less<>> device_ids;
    common::Status devices = for_each_manifest(
        dir / "devices", &common::is_nonzero_sha256_hex, kUnexpectedDeviceManifestText, kDeviceManifestFileMax,
        [&](std::string_view id, const Envelope& envelope) -> common::Status {
            auto device = verify_device_envelope(envelope, *channel, channel_digest, id, *key, true, now, *pins);
            if (!device) return common::Unexpected(device.error());
            // Stores a copy: `id` is a view into a name list that is gone once for_each_manifest
            // returns.
            device_ids.emplace(id);
            for (const Artifact& a : device->artifacts) {
                if (common::Status ok = verify_shard_package(dir, *pins, a, std::nullopt, cache); !ok) return ok;
            }
            return {};
        });
    if (!devices) return common::Unexpected(devices.error());

    // Lives outside the callback, which runs once per shard file, so a target key in both
    // "ab.json" and "cd.json" is found as a duplicate.
    std::set<std::string, std::less<>> target_keys;
    common::Status shards = for_each_manifest(
        dir / "shards", &is_hex_prefix, kUnexpectedShardManifestText, kShardManifestFileMax,
        [&](std::string_view prefix, const Envelope& envelope) -> common::Status {
            auto shard = verify_shard_envelope(envelope, *channel, channel_digest, prefix, *key, true, now, *pins);
            if (!shard) return common::Unexpected(shard.error());
            for (const ShardTarget& t : shard->targets) {
                if (device_ids.contains(t.artifact.eota->device_id)) return common::Unexpected(kDeviceInBothFoldersText);
                // insert() reports false in `second` when the key is already in the set.
                if (!target_keys.insert(artifact_key(t.artifact)).second) {
                    return common::Unexpected(kCrossShardDuplicateText);
                }
                if (common::Status ok = verify_shard_package(dir, *pins, t.artifact, t.header, cache); !ok) return ok;
            }
            return {};
        });
    if (!shards) return common::Unexpected(shards.error());

    const fs::path notes_path = dir / "notes.json";
    auto notes_present = entry_exists(notes_path);
    if (!notes_present) return common::Unexpected(notes_present.error());
    // Notes are optional: a missing file passes, but one that is present must verify or the whole
    // probe fails.
    if (*notes_present) {
        auto envelope = read_envelope_file(notes_path, kNotesFileMax);
        if (!envelope) return common::Unexpected(envelope.error());
        auto notes = verify_notes_envelope(*envelope, *channel, channel_digest, *key, true, now);
        if (!notes) return common::Unexpected(notes.error());
    }

    return report_of(*channel);
}

}  // namespace signed_updates

#include "signed_updates/accepted_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/hex.h"
#include "common/json.h"
#include "signed_updates/envelope.h"
#include "signed_updates/target_identity.h"
#include "signed_updates/update_folder.h"

namespace signed_updates {

namespace fs = std::filesystem;

namespace {

bool blobs_equal(const Blob& a, const Blob& b) { return a.path == b.path && a.bytes == b.bytes && a.sha256 == b.sha256; }

bool chunk_lists_equal(const std::optional<std::vector<Blob>>& a, const std::optional<std::vector<Blob>>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
        if (!blobs_equal((*a)[i], (*b)[i])) return false;
    return true;
}

bool is_console_kind(std::string_view kind) { return kind == kKindWindows || kind == kKindLinux; }

}  // namespace

std::string accepted_record_name(std::uint32_t sequence, std::string_view payload_hex) {
    return std::string(kAcceptedPrefix) + std::to_string(sequence) + "-" + common::sha256_hex(payload_hex) + ".json";
}

common::Expected<common::UniqueFd> lock_accepted_records(const fs::path& dir) {
    const fs::path path = dir / kAcceptedLockFile;
    if (auto safe = common::check_update_path(path); !safe) return common::Unexpected(safe.error());
    // Never follows a link, never blocks on a FIFO; the file is created once and kept.
    const int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (raw < 0) {
        if (errno == EISDIR || errno == ELOOP) return common::Unexpected(kRecordsLockInvalid);
        return common::Unexpected(kRecordsLockUnavailable);
    }
    common::UniqueFd fd(raw);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return common::Unexpected(kRecordsLockBusy);
    if (auto safe = common::check_update_path(path); !safe) return common::Unexpected(safe.error());
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0)
        return common::Unexpected(common::kUpdatePathMetadataDenied);
    // The name must still be the file we locked: not a directory, not a link put in its place.
    if (S_ISDIR(opened.st_mode) || S_ISLNK(named.st_mode) || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino)
        return common::Unexpected(kRecordsLockInvalid);
    return fd;
}

common::Status check_target_successor(const Artifact& next, const Artifact& previous, std::string_view message) {
    if (!previous.eota) return common::Unexpected(kMissingPreviousTarget);
    if (!next.eota) return common::Unexpected(kMissingTarget);
    const EncryptedTarget& p = *previous.eota;
    const EncryptedTarget& n = *next.eota;
    auto previous_seq = parse_ota_sequence(p.sequence);
    if (!previous_seq) return common::Unexpected(previous_seq.error());
    auto next_seq = parse_ota_sequence(n.sequence);
    if (!next_seq) return common::Unexpected(next_seq.error());
    const std::string text(message);
    if (*next_seq < *previous_seq) return common::Unexpected(text);
    if (n.recipient_id != p.recipient_id || n.nvs_identity != p.nvs_identity || n.family != p.family ||
        n.keyset != p.keyset)
        return common::Unexpected(text);
    auto previous_identity = identity_profile_for(p);
    if (!previous_identity) return common::Unexpected(previous_identity.error());
    auto next_identity = identity_profile_for(n);
    if (!next_identity) return common::Unexpected(next_identity.error());
    if (*next_identity != *previous_identity) return common::Unexpected(text);
    if (n.build && p.build && *n.build != *p.build) return common::Unexpected(text);
    if (*next_seq != *previous_seq) return {};
    if (next.sha256 != previous.sha256 || next.bytes != previous.bytes || next.version != previous.version ||
        n.image_sha256 != p.image_sha256 || n.catalog.sha256 != p.catalog.sha256 ||
        n.catalog.bytes != p.catalog.bytes || !chunk_lists_equal(next.chunks, previous.chunks))
        return common::Unexpected(text);
    return {};
}

common::Status check_ota_history(OtaHistory& history, const Artifact& artifact) {
    if (!artifact.eota) return {};
    const auto key = std::make_pair(artifact.eota->device_id, artifact.eota->layout);
    auto it = history.find(key);
    if (it == history.end()) {
        history.emplace(key, artifact);
        return {};
    }
    if (!it->second.eota) return common::Unexpected(kInvalidOtaHistory);
    auto next_seq = parse_ota_sequence(artifact.eota->sequence);
    if (!next_seq) return common::Unexpected(next_seq.error());
    auto entry_seq = parse_ota_sequence(it->second.eota->sequence);
    if (!entry_seq) return common::Unexpected(entry_seq.error());
    // An older target of the same receiver is fine as long as the newer entry may follow it.
    if (*next_seq < *entry_seq) return check_target_successor(it->second, artifact, kHistoryIdentityConflict);
    if (auto ok = check_target_successor(artifact, it->second, kHistoryContentConflict); !ok) return ok;
    it->second = artifact;
    return {};
}

common::Status check_history_successor(const OtaHistory& history, const Artifact& artifact) {
    if (!artifact.eota) return {};
    auto it = history.find(std::make_pair(artifact.eota->device_id, artifact.eota->layout));
    if (it == history.end()) return {};
    return check_target_successor(artifact, it->second, kCrossManifestDowngrade);
}

common::Status check_device_targets(const std::vector<Artifact>& next, const std::vector<Artifact>& previous) {
    for (const Artifact& p : previous) {
        const std::string key = artifact_key(p);
        const Artifact* found = nullptr;
        for (const Artifact& n : next)
            if (artifact_key(n) == key) {
                found = &n;
                break;
            }
        if (!found) return common::Unexpected(kDeviceTargetDisappeared);
        if (auto ok = check_target_successor(*found, p, kDeviceTargetRollback); !ok) return ok;
    }
    return {};
}

common::Status check_channel_rollback(const Manifest& accepted, const Envelope& accepted_envelope,
                                      const Manifest& candidate, const Envelope& candidate_envelope) {
    if (candidate.sequence < accepted.sequence ||
        (candidate.sequence == accepted.sequence && candidate_envelope.payloadHex != accepted_envelope.payloadHex))
        return common::Unexpected(kChannelRollback);
    for (const Artifact& old : accepted.artifacts) {
        if (!is_console_kind(old.kind)) continue;
        const Artifact* next = nullptr;
        for (const Artifact& a : candidate.artifacts)
            if (a.kind == old.kind) {
                next = &a;
                break;
            }
        if (!next) return common::Unexpected(kConsolePlatformMissing);
        auto old_version = parse_semver(old.version);
        auto next_version = parse_semver(next->version);
        if (!old_version || !next_version) return common::Unexpected(kConsoleVersionUnreadable);
        // "The same version" includes the build part, which precedence ignores.
        const bool same_version = next->version == old.version;
        if (compare_semver(*next_version, *old_version) < 0 ||
            (same_version && (next->sha256 != old.sha256 || next->bytes != old.bytes)))
            return common::Unexpected(kConsoleDowngrade);
    }
    return {};
}

common::Status load_accepted_records(ServiceState& copy) {
    if (copy.warning) return common::Unexpected(*copy.warning);
    OtaHistory history = copy.ota_history;
    std::map<std::uint32_t, std::string> digests;
    std::optional<VerifiedChannel> best = copy.accepted;

    auto entries = list_update_folder(copy.dir);
    if (!entries) return common::Unexpected(entries.error());
    for (const fs::path& path : *entries) {
        if (auto safe = common::check_update_path(path); !safe) return common::Unexpected(safe.error());
        const std::string name = path.filename().string();
        if (!name.starts_with(kAcceptedPrefix) || !name.ends_with(".json")) continue;
        std::error_code ec;
        const auto status = fs::symlink_status(path, ec);
        if (ec || status.type() != fs::file_type::regular) return common::Unexpected(kRecordDamaged);
        const auto size = fs::file_size(path, ec);
        if (ec || size > kAcceptedRecordCap) return common::Unexpected(kRecordDamaged);
        auto text = common::read_update_file(path, kAcceptedRecordCap);
        if (!text) return common::Unexpected(text.error());
        auto envelope = common::json::read<Envelope>(*text, {.max_bytes = kAcceptedRecordCap});
        if (!envelope) return common::Unexpected(envelope.error());
        auto manifest = verify_channel_envelope(*envelope, false, unix_now_secs());
        if (!manifest) return common::Unexpected(manifest.error());
        const auto payload = common::decode_hex(envelope->payloadHex);
        if (!payload) return common::Unexpected(common::kInvalidHexText);
        const std::string digest = common::sha256_hex(*payload);
        const std::uint32_t seq = manifest->sequence;
        auto known = copy.accepted_digests.find(seq);
        auto seen = digests.find(seq);
        if ((seen != digests.end() && seen->second != digest) ||
            (known != copy.accepted_digests.end() && known->second != digest))
            return common::Unexpected(kRecordSequenceConflict);
        digests.emplace(seq, digest);
        for (const Artifact& a : manifest->artifacts)
            if (auto ok = check_ota_history(history, a); !ok) return ok;
        if (!best || seq > best->manifest.sequence) best = VerifiedChannel{*envelope, std::move(*manifest)};
    }
    for (const auto& [seq, digest] : copy.accepted_digests)
        if (!digests.contains(seq)) return common::Unexpected(kRecordMissing);
    copy.accepted = std::move(best);
    copy.ota_history = std::move(history);
    copy.accepted_digests = std::move(digests);
    return {};
}

common::Expected<AcceptedRecords> load_accepted_at_start(const fs::path& dir) {
    ServiceState state;
    state.dir = dir;
    if (auto ok = load_accepted_records(state); !ok) return common::Unexpected(ok.error());
    return AcceptedRecords{std::move(state.accepted), std::move(state.ota_history), std::move(state.accepted_digests)};
}

namespace {

// Step of persisting that touches the folder: the existing record must be ours, else ours is
// written.
common::Status write_or_match_record(const fs::path& path, const Envelope& envelope, std::uint32_t sequence) {
    if (auto safe = common::check_update_path(path); !safe) return common::Unexpected(safe.error());
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return common::write_update_file_atomic(path, write_envelope(envelope));
    if (ec) return common::Unexpected(common::kUpdatePathMetadataDenied);
    auto text = common::read_update_file(path, kAcceptedRecordCap);
    if (!text) return common::Unexpected(text.error());
    auto existing = common::json::read<Envelope>(*text, {.max_bytes = kAcceptedRecordCap});
    if (!existing) return common::Unexpected(existing.error());
    if (existing->payloadHex != envelope.payloadHex) return common::Unexpected(kRecordMismatch);
    auto manifest = verify_channel_envelope(*existing, false, unix_now_secs());
    if (!manifest) return common::Unexpected(manifest.error());
    if (manifest->sequence != sequence) return common::Unexpected(kRecordMismatch);
    return {};
}

}  // namespace

common::Status persist_accepted_record(ServiceState& copy, const Envelope& envelope, const Manifest& manifest) {
    const auto payload = common::decode_hex(envelope.payloadHex);
    if (!payload) return common::Unexpected(common::kInvalidHexText);
    const std::string digest = common::sha256_hex(*payload);
    OtaHistory history = copy.ota_history;
    for (const Artifact& a : manifest.artifacts)
        if (auto ok = check_ota_history(history, a); !ok) return ok;

    const fs::path path = copy.dir / accepted_record_name(manifest.sequence, envelope.payloadHex);
    auto written = write_or_match_record(path, envelope, manifest.sequence);
    if (written) {
        copy.ota_history = std::move(history);
        copy.accepted_digests[manifest.sequence] = digest;
        copy.accepted = VerifiedChannel{envelope, manifest};
        return {};
    }
    // The state must never run ahead of the folder: reload what is really there.
    copy.latest.reset();
    if (auto reloaded = load_accepted_records(copy); !reloaded) return reloaded;
    auto held = copy.accepted_digests.find(manifest.sequence);
    if (held == copy.accepted_digests.end() || held->second != digest) copy.warning = kWriteUnconfirmed;
    return written;
}

}  // namespace signed_updates

/*
 * Takes the signed channel from each update source in turn and accepts the first candidate of the
 * highest sequence that carries on what was accepted before. A source that cannot be fetched or
 * verified only adds a line to the error text, but two different payloads under one sequence end
 * the whole check. Downloads of the channels run without the lock; records are then loaded and
 * compared under it. Each candidate passes try_candidate, which fetches child manifests for
 * receivers the channel no longer lists and stores their receipts. Only after that is the accepted
 * record written and `latest` set.
 */
#include "signed_updates/online_check.h"

#include <algorithm>
#include <optional>

#include "common/hex.h"
#include "common/json.h"
#include "signed_updates/accepted_records.h"
#include "signed_updates/child_manifests.h"
#include "signed_updates/envelope.h"
#include "signed_updates/fetch.h"
#include "signed_updates/receipts.h"
#include "signed_updates/sources.h"
#include "signed_updates/status.h"
#include "signed_updates/update_service.h"

namespace signed_updates {

namespace {

constexpr std::uint64_t kChannelFileCap = 262144;
// Length of the id prefix that names a shard file: a receiver whose id starts with "ab" is looked
// up in "shards/ab.json".
constexpr std::size_t kShardPrefixChars = 2;

// A channel that passed verification, kept with its source because the child manifests are fetched
// from that same source.
struct Candidate {
    std::string source;
    Envelope envelope;
    Manifest manifest;
};

// One receiver's child manifest looked up during one candidate's pass.
struct ChildRecord {
    std::string device_id;
    ReceiptKind kind = ReceiptKind::Device;
    Envelope envelope;
    std::uint32_t sequence = 0;
    // May be empty for a device manifest; fetch_child refuses an empty list from a shard.
    std::vector<Artifact> targets;  // the targets bound to this receiver
};

using Status = common::Status;

// Carries the error of a failed result of any type into a Status. Call it only on a failure, since
// it reads error().
template <class T>
Status fail_with(const common::Expected<T>& e) {
    return common::Unexpected(e.error());
}

bool bound_to(const Artifact& a, const std::string& device_id) { return a.eota && a.eota->device_id == device_id; }

// The receiver's child manifest from the candidate's source: its device manifest, or, when the
// source has none, the shard manifest of its prefix.
common::Expected<ChildRecord> fetch_child(const Candidate& c, const std::string& device_id, const DownloadSetup& setup) {
    // One time reading serves whichever of the two child verifications runs.
    const std::uint64_t now = unix_now_secs();
    auto device_file = fetch_update_file(c.source, "devices/" + device_id + ".json", kDeviceManifestFileMax, setup);
    if (device_file) {
        auto envelope = common::json::read<Envelope>(*device_file, {.max_bytes = kDeviceManifestFileMax});
        if (!envelope) return common::Unexpected(kInvalidChildEnvelope);
        auto device = verify_device_manifest_under_channel(*envelope, c.envelope, device_id, true, now);
        if (!device) return common::Unexpected(device.error());
        ChildRecord child{device_id, ReceiptKind::Device, *envelope, device->sequence, {}};
        // A manifest may hold artifacts for other uses, so only those bound to this receiver are
        // kept.
        for (Artifact& a : device->artifacts)
            if (bound_to(a, device_id)) child.targets.push_back(std::move(a));
        return child;
    }
    // Only a missing file leads on to the shard. A failed download, like a device manifest that
    // does not verify, ends the lookup, so a passing fault cannot move a receiver from its device
    // manifest to a shard.
    if (!is_not_found(device_file.error())) return common::Unexpected(device_file.error());
    // A shorter id would give a shorter prefix from substr and so ask for the wrong shard file.
    if (device_id.size() < kShardPrefixChars) return common::Unexpected(kInvalidDeviceId);
    const std::string prefix = device_id.substr(0, kShardPrefixChars);
    auto shard_file = fetch_update_file(c.source, "shards/" + prefix + ".json", kShardManifestFileMax, setup);
    if (!shard_file) return common::Unexpected(shard_file.error());
    auto envelope = common::json::read<Envelope>(*shard_file, {.max_bytes = kShardManifestFileMax});
    if (!envelope) return common::Unexpected(kInvalidShardEnvelope);
    auto shard = verify_shard_manifest_under_channel(*envelope, c.envelope, prefix, true, now);
    if (!shard) return common::Unexpected(shard.error());
    ChildRecord child{device_id, ReceiptKind::Shard, *envelope, shard->sequence, {}};
    for (ShardTarget& t : shard->targets)
        if (bound_to(t.artifact, device_id)) child.targets.push_back(std::move(t.artifact));
    if (child.targets.empty()) return common::Unexpected(kDeviceTargetLost);
    return child;
}

// The receiver targets of the accepted release: each must be carried on by the candidate itself
// or by the child manifest of its receiver.
Status check_accepted_targets(const VerifiedChannel& accepted, const Candidate& c, std::vector<ChildRecord>& children,
                              const DownloadSetup& setup) {
    const bool delegate = can_delegate_targets(c.manifest);
    for (const Artifact& old : accepted.manifest.artifacts) {
        // Artifacts of other kinds may disappear between releases without failing this check.
        if (old.kind != kKindEota) continue;
        const std::string key = artifact_key(old);
        auto own = std::find_if(c.manifest.artifacts.begin(), c.manifest.artifacts.end(),
                                [&key](const Artifact& a) { return artifact_key(a) == key; });
        // The candidate lists the target itself, so it is compared directly and no child manifest
        // is fetched.
        if (own != c.manifest.artifacts.end()) {
            if (auto ok = check_target_successor(*own, old, kDeviceOtaRollback); !ok) return ok;
            continue;
        }
        if (!old.eota) return common::Unexpected(kMissingPreviousTarget);
        if (!delegate) return common::Unexpected(kDeviceTargetLost);
        const std::string& device_id = old.eota->device_id;
        // Children are shared between targets: two old targets of one receiver cause one fetch,
        // one ChildRecord and one receipt.
        auto child = std::find_if(children.begin(), children.end(),
                                  [&device_id](const ChildRecord& r) { return r.device_id == device_id; });
        if (child == children.end()) {
            auto fetched = fetch_child(c, device_id, setup);
            if (!fetched) return fail_with(fetched);
            children.push_back(std::move(*fetched));
            // push_back may move the elements and invalidate `child`, so it is set again from the
            // new end.
            child = children.end() - 1;
        }
        auto target = std::find_if(child->targets.begin(), child->targets.end(),
                                   [&key](const Artifact& a) { return artifact_key(a) == key; });
        // Finding the key is not enough: unless the old target had a Stage B layout, the new one
        // must be in chunks. An old target of another layout whose successor has no chunks counts
        // as lost.
        if (target == child->targets.end() || !(is_stage_b_layout(old.eota->layout) || target->chunks))
            return common::Unexpected(kDeviceTargetLost);
        if (auto ok = check_target_successor(*target, old, kDeviceOtaRollback); !ok) return ok;
    }
    return {};
}

// Steps that may fail one candidate and let the next of the same sequence be tried.
Status try_candidate(ServiceState& copy, const Candidate& c, const DownloadSetup& setup) {
    // Filled by check_accepted_targets. With no accepted release it stays empty, and then no
    // receipts are read or stored below.
    std::vector<ChildRecord> children;
    if (copy.accepted) {
        if (auto ok = check_channel_rollback(copy.accepted->manifest, copy.accepted->envelope, c.manifest, c.envelope);
            !ok)
            return ok;
        if (auto ok = check_accepted_targets(*copy.accepted, c, children, setup); !ok) return ok;
    }
    for (const ChildRecord& child : children) {
        for (const Artifact& target : child.targets) {
            auto set = load_device_receipts(copy, target.eota->device_id, c.envelope.payloadHex);
            if (!set) return fail_with(set);
            // An equal sequence passes: with a best receipt of 12, candidate 12 goes on and
            // candidate 11 is refused.
            if (set->best && set->best->sequence > c.manifest.sequence)
                return common::Unexpected(kDeviceManifestRollback);
            if (auto ok = check_history_successor(set->history, target); !ok) return ok;
        }
    }
    // The child downloads above take time, so the channel is verified again, expiry included,
    // against a fresh clock.
    if (auto again = verify_channel_envelope(c.envelope, true, unix_now_secs()); !again) return fail_with(again);
    if (auto left = clamp_to_task_deadline(1); !left) return fail_with(left);
    // Storing starts only after every child has passed its checks, so a candidate refused above
    // leaves no receipt of its own.
    for (const ChildRecord& child : children) {
        auto stored = store_device_receipt(copy.dir, child.kind, child.device_id, child.sequence, child.envelope,
                                           c.envelope);
        if (!stored) return fail_with(stored);
    }
    return {};
}

}  // namespace

std::string same_sequence_sources_text(std::uint32_t sequence) {
    return "发布序号 " + std::to_string(sequence) + " 存在同序号不同内容的已签名清单，已停止更新";
}

std::string same_sequence_history_text(std::uint32_t sequence) {
    return "发布序号 " + std::to_string(sequence) + " 与历史已签名清单同序号不同内容，已停止更新";
}

bool can_delegate_targets(const Manifest& candidate) {
    // Both conditions must hold for the same artifact, and an empty list gives false.
    return std::any_of(candidate.artifacts.begin(), candidate.artifacts.end(), [](const Artifact& a) {
        const bool no_stage_b = !a.eota || !is_stage_b_layout(a.eota->layout);
        const bool not_chunked_package = a.kind != kKindEota || !a.chunks;
        return no_stage_b && not_chunked_package;
    });
}

common::Expected<nlohmann::ordered_json> check_online_updates(ServiceState& copy,
                                                              const std::vector<std::string>& builtin_sources,
                                                              const DownloadSetup& setup) {
    // Cleared before anything can fail, so each error return below leaves `latest` empty.
    copy.latest.reset();
    if (copy.warning) return common::Unexpected(std::string(kRepairNeeded) + *copy.warning);

    std::vector<std::string> errors;
    auto note = [&errors](const std::string& source, const std::string& text) { errors.push_back(source + ": " + text); };
    std::vector<Candidate> candidates;
    // The order of the sources decides which of several candidates with the same sequence is tried
    // first.
    for (const std::string& source : ordered_update_sources(copy, builtin_sources)) {
        auto body = fetch_update_file(source, "channel.json", kChannelFileCap, setup);
        if (!body) {
            note(source, body.error());
            continue;
        }
        auto envelope = common::json::read<Envelope>(*body, {.max_bytes = kChannelFileCap});
        if (!envelope) {
            note(source, envelope.error());
            continue;
        }
        auto manifest = verify_channel_envelope(*envelope, true, unix_now_secs());
        if (!manifest) {
            note(source, manifest.error());
            continue;
        }
        const std::uint32_t seq = manifest->sequence;
        // Compares the payload text and not the whole envelope. The same payload from two sources
        // is no conflict, and both stay as alternatives.
        const bool differs_from_accepted = copy.accepted && copy.accepted->manifest.sequence == seq &&
                                           copy.accepted->envelope.payloadHex != envelope->payloadHex;
        const bool differs_from_earlier =
            std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) {
                return c.manifest.sequence == seq && c.envelope.payloadHex != envelope->payloadHex;
            });
        // Ends the check at once instead of choosing a side: sequence 7 with one payload from the
        // first source and another from the second accepts neither.
        if (differs_from_accepted || differs_from_earlier) return common::Unexpected(same_sequence_sources_text(seq));
        candidates.push_back(Candidate{source, std::move(*envelope), std::move(*manifest)});
    }

    // Held to the end of the check: no other process checks or writes records meanwhile.
    auto lock = lock_accepted_records(copy.dir);
    if (!lock) return common::Unexpected(lock.error());
    // Loaded after the lock is held, so the comparisons below see records another process wrote
    // during the downloads.
    if (auto loaded = load_accepted_records(copy); !loaded) return common::Unexpected(loaded.error());

    // Covers candidates of lower sequences too: a conflict with history stops the check even if
    // that candidate would not be chosen.
    for (const Candidate& c : candidates) {
        const auto payload = common::decode_hex(c.envelope.payloadHex);
        if (!payload) return common::Unexpected(common::kInvalidHexText);
        auto held = copy.accepted_digests.find(c.manifest.sequence);
        if (held != copy.accepted_digests.end() && held->second != common::sha256_hex(*payload))
            return common::Unexpected(same_sequence_history_text(c.manifest.sequence));
    }

    // With answers 5, 7 and 7 the target is 7, and 5 is not tried even if both others fail. With
    // no candidates it stays 0 and the loop below does nothing.
    std::uint32_t target = 0;
    for (const Candidate& c : candidates) target = std::max(target, c.manifest.sequence);
    for (const Candidate& c : candidates) {
        if (c.manifest.sequence != target) continue;
        if (auto ok = try_candidate(copy, c, setup); !ok) {
            note(c.source, ok.error());
            continue;
        }
        // Expiry is tested once more just before the record is written. A failure here ends the
        // check and does not pass on to the next source.
        if (auto last = verify_channel_envelope(c.envelope, true, unix_now_secs()); !last)
            return common::Unexpected(last.error());
        if (auto kept = persist_accepted_record(copy, c.envelope, c.manifest); !kept)
            return common::Unexpected(kept.error());
        // Set only once the record is stored, so `latest` does not name a release that failed to
        // persist.
        copy.latest = VerifiedChannel{c.envelope, c.manifest};
        return build_update_status(copy, builtin_sources);
    }

    std::string text = kNoUsableSource;
    // The separator goes between reasons only; with no noted errors the text is the plain
    // kNoUsableSource.
    for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? kReasonSeparator : "") + errors[i];
    return common::Unexpected(text);
}

}  // namespace signed_updates

/*
 * Keeps device receipts as JSON files, each holding a child manifest envelope with the channel
 * envelope it was verified under. load_device_receipts lists the update folder and
 * fold_device_receipts verifies each matching file again, building the history, the current
 * receipt and the best one. One bad receipt fails the whole fold. prune_device_receipts works from
 * such a set and deletes older files once a new receipt covers the history.
 */
#include "signed_updates/receipts.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "common/files.h"
#include "common/hex.h"
#include "common/json_write.h"
#include "signed_updates/child_manifests.h"
#include "signed_updates/envelope.h"
#include "signed_updates/update_folder.h"

namespace signed_updates {

namespace fs = std::filesystem;

namespace {

// The closing dash ends the id, so the prefix for device "ab1" does not also pick up files of
// "ab12".
std::string prefix_of(ReceiptKind kind, std::string_view device_id) {
    return std::string(kind == ReceiptKind::Device ? "device-" : "shard-") + std::string(device_id) + "-";
}

struct VerifiedReceipt {
    std::uint32_t sequence = 0;
    std::vector<Artifact> targets;
};

common::Expected<VerifiedReceipt> verify_receipt(const DeviceReceipt& receipt, ReceiptKind kind,
                                                 std::string_view device_id) {
    // Receipts are kept past their release's expiry: no expiry rule here.
    const std::uint64_t now = unix_now_secs();
    if (kind == ReceiptKind::Device) {
        auto device = verify_device_manifest_under_channel(receipt.manifest, receipt.channel, device_id, false, now);
        if (!device) return common::Unexpected(device.error());
        return VerifiedReceipt{device->sequence, std::move(device->artifacts)};
    }
    // The shard is named by the first two characters of the id: "a3f0" belongs to shard "a3". The
    // folding code refuses shorter ids before it gets here.
    auto shard = verify_shard_manifest_under_channel(receipt.manifest, receipt.channel, device_id.substr(0, 2), false, now);
    if (!shard) return common::Unexpected(shard.error());
    VerifiedReceipt out{shard->sequence, {}};
    // A shard manifest lists many devices, so only this device's targets are kept. A shard receipt
    // without one is reported as corrupt.
    for (ShardTarget& t : shard->targets)
        if (t.artifact.eota && t.artifact.eota->device_id == device_id) out.targets.push_back(std::move(t.artifact));
    if (out.targets.empty()) return common::Unexpected(kCorruptShardReceipt);
    return out;
}

}  // namespace

std::string receipt_file_name(ReceiptKind kind, std::string_view device_id, std::uint32_t sequence,
                              std::string_view child_payload_hex) {
    // The hash is taken over the hex text of the payload, not over its decoded bytes. Two
    // different children with the same sequence get different names, so both files remain for the
    // fold to compare.
    return prefix_of(kind, device_id) + std::to_string(sequence) + "-" + common::sha256_hex(child_payload_hex) + ".json";
}

common::Expected<DeviceReceiptSet> fold_device_receipts(const ServiceState& state, std::string_view device_id,
                                                        std::string_view current_channel_payload_hex,
                                                        const std::vector<fs::path>& entries) {
    if (device_id.size() < 2) return common::Unexpected(kInvalidDeviceIdentity);
    DeviceReceiptSet set;
    for (const auto& [key, artifact] : state.ota_history)
        if (key.first == device_id) set.history.emplace(key, artifact);

    // Every sequence seen so far, with the kind and child payload of its first receipt: a conflict
    // is found whatever the order of the listing, not only against the current best.
    std::map<std::uint32_t, std::pair<ReceiptKind, std::string>> seen;
    const std::string device_prefix = prefix_of(ReceiptKind::Device, device_id);
    const std::string shard_prefix = prefix_of(ReceiptKind::Shard, device_id);
    for (const fs::path& path : entries) {
        // Runs before the name filter, so a refused path stops the fold even when the file belongs
        // to another device.
        if (auto safe = common::check_update_path(path); !safe) return common::Unexpected(safe.error());
        const std::string name = path.filename().string();
        if (!name.ends_with(".json")) continue;
        ReceiptKind kind;
        if (name.starts_with(device_prefix)) {
            kind = ReceiptKind::Device;
        } else if (name.starts_with(shard_prefix)) {
            kind = ReceiptKind::Shard;
        } else {
            continue;
        }
        const std::uint64_t cap = kind == ReceiptKind::Device ? kDeviceReceiptCap : kShardReceiptCap;
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        // A size that cannot be read is no error yet; the capped read below then decides.
        if (!ec && size > cap) return common::Unexpected(kOversizedReceipt);
        auto text = common::read_update_file(path, cap);
        if (!text) return common::Unexpected(text.error());
        auto receipt = common::json::read<DeviceReceipt>(*text, {.max_bytes = cap});
        if (!receipt) return common::Unexpected(kCorruptReceipt);
        auto verified = verify_receipt(*receipt, kind, device_id);
        if (!verified) return common::Unexpected(verified.error());
        for (const Artifact& target : verified->targets)
            if (auto ok = check_ota_history(set.history, target); !ok) return common::Unexpected(ok.error());
        set.receipts.emplace_back(verified->sequence, path);

        // try_emplace leaves the first entry in place. A second receipt with sequence 7 passes
        // only with the same kind and the same payload text; a device and a shard receipt that
        // share 7 conflict.
        auto [first, fresh] = seen.try_emplace(verified->sequence, kind, receipt->manifest.payloadHex);
        if (!fresh && (first->second.first != kind || first->second.second != receipt->manifest.payloadHex))
            return common::Unexpected(kConflictingReceipts);
        if (receipt->channel.payloadHex == current_channel_payload_hex)
            set.current = CurrentReceipt{kind, receipt->manifest};
        // Sequences 5, 9, 7 leave 9 as best, and on a tie the first one read stays. The targets
        // are moved out here, so nothing after this may use them.
        if (!set.best || verified->sequence > set.best->sequence)
            set.best = BestReceipt{kind, verified->sequence, receipt->manifest, std::move(verified->targets)};
    }
    return set;
}

common::Expected<DeviceReceiptSet> load_device_receipts(const ServiceState& state, std::string_view device_id,
                                                        std::string_view current_channel_payload_hex) {
    if (device_id.size() < 2) return common::Unexpected(kInvalidDeviceIdentity);
    auto entries = list_update_folder(state.dir);
    if (!entries) return common::Unexpected(entries.error());
    return fold_device_receipts(state, device_id, current_channel_payload_hex, *entries);
}

common::Expected<fs::path> store_device_receipt(const fs::path& dir, ReceiptKind kind, std::string_view device_id,
                                                std::uint32_t child_sequence, const Envelope& child,
                                                const Envelope& channel) {
    const fs::path path = dir / receipt_file_name(kind, device_id, child_sequence, child.payloadHex);
    if (auto safe = common::check_update_path(path); !safe) return common::Unexpected(safe.error());
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // Looking up a missing file may set ec as well, so the type is tested first. symlink_status
    // does not follow links, so a dangling link counts as present. An existing entry is left as it
    // is and its path returned.
    if (status.type() != fs::file_type::not_found) {
        if (ec) return common::Unexpected(common::kUpdatePathMetadataDenied);
        return path;
    }
    nlohmann::ordered_json record;
    // Each envelope is parsed back from its written form so that it nests as an object and not as
    // a quoted string.
    record["channel"] = nlohmann::ordered_json::parse(write_envelope(channel));
    record["manifest"] = nlohmann::ordered_json::parse(write_envelope(child));
    if (auto written = common::write_update_file_atomic(path, common::json::write_compact(record)); !written)
        return common::Unexpected(written.error());
    return path;
}

void prune_device_receipts(const DeviceReceiptSet& set, std::uint32_t new_sequence, const fs::path& new_receipt,
                           const std::vector<Artifact>& new_targets, ReceiptKind new_kind) {
    if (new_kind == ReceiptKind::Device && new_targets.empty() && !set.history.empty()) return;
    // Nothing is deleted unless the new targets cover every layout in the history. With layouts A
    // and B in the history and only A in the new receipt, all older files stay, since one of them
    // may hold the target for B.
    for (const auto& [key, artifact] : set.history) {
        const bool covered = std::any_of(new_targets.begin(), new_targets.end(), [&key](const Artifact& a) {
            return a.eota && a.eota->layout == key.second;
        });
        if (!covered) return;
    }
    for (const auto& [sequence, path] : set.receipts) {
        // With a new sequence of 8, receipts 6 and 7 go while 8 and 9 stay.
        if (sequence >= new_sequence || path == new_receipt) continue;
        std::error_code ec;
        // Removal is best effort: a file that cannot be deleted is simply read again by the next
        // fold as an older receipt.
        fs::remove(path, ec);
    }
}

}  // namespace signed_updates

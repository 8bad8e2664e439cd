/*
 * Finds the signed target of one receiver and layout, fetches its package and catalog, and offers
 * lookup and download as two task commands. select_device_target reads the accepted channel,
 * consults the stored receipts for the receiver's history and its best child manifest, and turns
 * to the network when neither the channel nor a receipt answers. A fetched child manifest passes
 * verification, history and rollback checks before its receipt is written and older ones are
 * pruned. select_device_firmware builds on that choice: it downloads, checks the header binding,
 * then looks at expiry and remaining time once more.
 */
#include "signed_updates/receiver_package.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/commands.h"
#include "common/hex.h"
#include "common/json.h"
#include "signed_updates/accepted_records.h"
#include "signed_updates/child_manifests.h"
#include "signed_updates/encrypted_target.h"
#include "signed_updates/envelope.h"
#include "signed_updates/fetch.h"
#include "signed_updates/online_check.h"
#include "signed_updates/receipts.h"
#include "signed_updates/sources.h"
#include "signed_updates/stage_b.h"
#include "signed_updates/update_service.h"

namespace signed_updates {

namespace {

// Shards are named by the first two characters of the device id: an id starting with "ab" is
// looked up in shards/ab.json.
constexpr std::size_t kPrefixChars = 2;

// Carries the error text of a failed result into a function with another value type. Call it on a
// failed result; it reads the error without testing.
template <class T>
common::Unexpected<std::string> fail_with(const common::Expected<T>& e) {
    return common::Unexpected(e.error());
}

// The test of a.eota comes before its fields are read, because an artifact may have no device
// binding.
bool is_target_for(const Artifact& a, std::string_view device_id, std::uint8_t layout) {
    return a.kind == kKindEota && a.eota && a.eota->device_id == device_id && a.eota->layout == layout;
}

// This receiver's verified targets of one child manifest, in order.
struct ChildTargets {
    std::uint32_t sequence = 0;
    std::vector<SelectedTarget> targets;

    // Copies the artifacts without their headers, in the form that the target comparison and the
    // receipt pruning take.
    std::vector<Artifact> artifacts() const {
        std::vector<Artifact> out;
        out.reserve(targets.size());
        for (const auto& t : targets) out.push_back(t.artifact);
        return out;
    }
    // The pointer refers into `targets`, so it lives no longer than this object; callers copy the
    // target before they return. Null means the manifest lists nothing for this layout, even if it
    // has other layouts of the receiver.
    const SelectedTarget* for_layout(std::string_view device_id, std::uint8_t layout) const {
        for (const auto& t : targets)
            if (is_target_for(t.artifact, device_id, layout)) return &t;
        return nullptr;
    }
};

// The child verified under the accepted channel at the current time.
common::Expected<ChildTargets> verify_child(ReceiptKind kind, const Envelope& child, const Envelope& channel,
                                            const std::string& device_id) {
    // The clock is read anew for each child, so a manifest that verified when its receipt was made
    // can fail here later.
    const std::uint64_t now = unix_now_secs();
    if (kind == ReceiptKind::Device) {
        auto device = verify_device_manifest_under_channel(child, channel, device_id, true, now);
        if (!device) return fail_with(device);
        ChildTargets out{device->sequence, {}};
        // A device manifest brings no separate header, so the header stays empty and the download
        // later fetches every chunk.
        for (Artifact& a : device->artifacts) out.targets.push_back(SelectedTarget{std::move(a), std::nullopt});
        return out;
    }
    // A shard is verified for the id prefix, not the full id, so it can hold entries of several
    // receivers. The loop below keeps those whose full device id matches and moves their headers
    // along.
    auto shard = verify_shard_manifest_under_channel(child, channel, device_id.substr(0, kPrefixChars), true, now);
    if (!shard) return fail_with(shard);
    ChildTargets out{shard->sequence, {}};
    for (ShardTarget& t : shard->targets)
        if (t.artifact.eota && t.artifact.eota->device_id == device_id)
            out.targets.push_back(SelectedTarget{std::move(t.artifact), std::move(t.header)});
    return out;
}

// Checks the receiver's targets of all layouts in the child, not just the requested one, and stops
// at the first that may not follow the history. An empty child passes, which is why the caller
// tests for that case itself.
common::Status check_cross_manifest(const OtaHistory& history, const ChildTargets& child) {
    for (const auto& t : child.targets)
        if (auto ok = check_history_successor(history, t.artifact); !ok) return ok;
    return {};
}

// Keeps the targets of one layout, so that a single artifact from the channel is compared with
// what was remembered for that same layout and not with the receiver's other layouts.
std::vector<Artifact> of_layout(const std::vector<Artifact>& targets, std::uint8_t layout) {
    std::vector<Artifact> out;
    for (const Artifact& a : targets)
        if (a.eota && a.eota->layout == layout) out.push_back(a);
    return out;
}

// One source's device manifest, or its shard manifest when the device file is missing there.
common::Expected<SelectedTarget> select_from_source(const ServiceState& state, const std::string& source,
                                                    const Envelope& channel, const DeviceReceiptSet& receipts,
                                                    const std::string& device_id, std::uint8_t layout,
                                                    const DownloadSetup& setup) {
    ReceiptKind kind = ReceiptKind::Device;
    std::optional<Envelope> child;
    auto device_file = fetch_update_file(source, "devices/" + device_id + ".json", kDeviceManifestFileMax, setup);
    if (device_file) {
        auto read = common::json::read<Envelope>(*device_file, {.max_bytes = kDeviceManifestFileMax});
        if (!read) return common::Unexpected(kInvalidChildEnvelope);
        child = std::move(*read);
    } else if (!is_not_found(device_file.error())) {
        // A missing device file is the one failure that leads on to the shard. A timeout or any
        // other error ends the attempt at this source, so a shard never stands in for a device
        // manifest that merely could not be fetched.
        return fail_with(device_file);
    } else {
        kind = ReceiptKind::Shard;
        const std::string name = "shards/" + device_id.substr(0, kPrefixChars) + ".json";
        auto shard_file = fetch_update_file(source, name, kShardManifestFileMax, setup);
        if (!shard_file) return fail_with(shard_file);
        auto read = common::json::read<Envelope>(*shard_file, {.max_bytes = kShardManifestFileMax});
        // The reader's own error is replaced by a fixed text, which then appears in the joined
        // list of source errors.
        if (!read) return common::Unexpected(kInvalidShardEnvelope);
        child = std::move(*read);
    }

    auto verified = verify_child(kind, *child, channel, device_id);
    if (!verified) return fail_with(verified);
    // The child verified but names no target of this receiver. Without this test the history check
    // would pass over an empty list.
    if (verified->targets.empty()) return common::Unexpected(kNoReceiverTarget);
    if (auto ok = check_cross_manifest(receipts.history, *verified); !ok) return fail_with(ok);
    if (const auto& best = receipts.best) {
        // With a best receipt at sequence 12, a child at 11 is refused as a rollback. A child at
        // 12 passes only if it is of the same kind and has the same payloadHex, so one sequence
        // cannot stand for two manifests. A child at 13 goes on to the target comparison.
        const bool older = verified->sequence < best->sequence;
        const bool other_same_sequence = verified->sequence == best->sequence &&
                                         (best->kind != kind || best->manifest.payloadHex != child->payloadHex);
        if (older || other_same_sequence) return common::Unexpected(kDeviceManifestRollback);
        if (auto ok = check_device_targets(verified->artifacts(), best->targets); !ok) return fail_with(ok);
    }
    // The layout is looked up before anything is stored, so a manifest that cannot serve this
    // request leaves no receipt behind.
    const SelectedTarget* chosen = verified->for_layout(device_id, layout);
    if (!chosen) return common::Unexpected(kNoReceiverTarget);

    // Storing comes before pruning: the older receipts are given up for deletion once the new one
    // has its path. If storing fails, this source counts as failed and the older receipts stay.
    auto stored = store_device_receipt(state.dir, kind, device_id, verified->sequence, *child, channel);
    if (!stored) return fail_with(stored);
    prune_device_receipts(receipts, verified->sequence, *stored, verified->artifacts(), kind);
    // Returned as a copy, since `chosen` points into the local `verified`.
    return *chosen;
}

}  // namespace

nlohmann::ordered_json firmware_package_json(const FirmwarePackage& package) {
    nlohmann::ordered_json out;
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the reply.
    out["artifact"] = artifact_json(package.artifact);
    out["bytes"] = package.bytes;
    out["catalog"] = package.catalog;
    return out;
}

common::Expected<SelectedTarget> select_device_target(const ServiceState& state,
                                                      const std::vector<std::string>& builtin_sources,
                                                      std::string_view device_id_text, std::uint8_t layout,
                                                      const DownloadSetup& setup) {
    // The id must pass this test first: it later becomes part of file names and URLs, and its
    // first two characters are cut off as the shard prefix.
    if (!is_nonzero_sha256_hex(device_id_text)) return common::Unexpected(kInvalidDeviceId);
    // The storage id itself is not needed here; the call serves to refuse layouts that are not
    // pinned.
    if (auto known = pinned_layout_storage_id(layout); !known) return fail_with(known);
    const std::string device_id(device_id_text);

    if (!state.accepted) return common::Unexpected(kCheckOnlineFirst);
    const Envelope& channel = state.accepted->envelope;
    // The channel was accepted earlier and is verified again against the present time, so a
    // release that has expired since then stops here.
    auto manifest = verify_channel_envelope(channel, true, unix_now_secs());
    if (!manifest) return fail_with(manifest);

    // The iterator points into `manifest`, which has to stay alive and unchanged until the direct
    // target is returned.
    const auto direct = std::find_if(manifest->artifacts.begin(), manifest->artifacts.end(),
                                     [&](const Artifact& a) { return is_target_for(a, device_id, layout); });

    auto receipts = load_device_receipts(state, device_id, channel.payloadHex);
    if (!receipts) return fail_with(receipts);
    // A reference into `receipts`; it is empty when no receipt exists, and the rollback
    // comparisons are then skipped.
    const auto& best = receipts->best;
    // Before any request: the receiver already took a newer child manifest than this release.
    if (best && manifest->sequence < best->sequence) return common::Unexpected(kDeviceManifestRollback);

    // A target listed in the channel itself takes precedence over child manifests. It still has to
    // fit the history and the remembered targets of its layout, and it returns without writing a
    // receipt.
    if (direct != manifest->artifacts.end()) {
        if (auto ok = check_history_successor(receipts->history, *direct); !ok) return fail_with(ok);
        if (best)
            if (auto ok = check_device_targets({*direct}, of_layout(best->targets, layout)); !ok) return fail_with(ok);
        return SelectedTarget{*direct, std::nullopt};
    }

    // The child manifest this receiver took under this very channel answers without the network;
    // when it no longer verifies (expired meanwhile) the sources are asked again.
    if (best && receipts->current && best->sequence == manifest->sequence) {
        // The receipt goes through the same verification as a fetched child. A failure here is not
        // reported, since the sources below can still answer.
        auto reused = verify_child(receipts->current->kind, receipts->current->manifest, channel, device_id);
        if (reused) {
            // A verified receipt without the requested layout also falls through to the sources. A
            // history conflict, in contrast, ends the request.
            if (const SelectedTarget* chosen = reused->for_layout(device_id, layout)) {
                if (auto ok = check_history_successor(receipts->history, chosen->artifact); !ok) return fail_with(ok);
                return *chosen;
            }
        }
    }

    // Collects one error per failed source. Two failures "a" and "b" give the fixed prefix
    // followed by "a; b"; with no source at all the prefix stands alone.
    std::string errors;
    for (const std::string& source : ordered_update_sources(state, builtin_sources)) {
        auto selected = select_from_source(state, source, channel, *receipts, device_id, layout, setup);
        // The first source that passes all checks wins, so the order of the sources decides which
        // one is used.
        if (selected) return selected;
        if (!errors.empty()) errors += kChildErrorSeparator;
        errors += selected.error();
    }
    return common::Unexpected(kChildManifestsUnavailable + errors);
}

common::Expected<std::string> download_receiver_package(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& sources,
                                                        const Artifact& artifact,
                                                        const std::optional<std::vector<std::uint8_t>>& header,
                                                        const DownloadSetup& setup) {
    // An artifact without chunks is one blob: its path, digest and size come from the artifact
    // itself, and `header` is not used.
    if (!artifact.chunks) {
        auto whole = fetch_encrypted_package(dir, sources, artifact.path, artifact.sha256, artifact.bytes, setup);
        if (!whole) return whole;
        if (auto ok = check_artifact_bytes(artifact, *whole); !ok) return fail_with(ok);
        return whole;
    }
    std::string assembled;
    assembled.reserve(static_cast<std::size_t>(artifact.bytes));
    const auto& chunks = *artifact.chunks;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Blob& chunk = chunks[i];
        // A supplied header replaces the first chunk only. It must have that chunk's exact size
        // and digest, because it never passes through the fetch that takes these values for the
        // other chunks.
        if (i == 0 && header) {
            // A shard entry carries this receiver's header itself; only the shared body is fetched.
            if (header->size() != chunk.bytes || common::sha256_hex(*header) != chunk.sha256)
                return common::Unexpected(kShardHeaderDigest);
            assembled.append(header->begin(), header->end());
            continue;
        }
        // Parts are appended in list order, which makes the position in `chunks` the position in
        // the package.
        auto part = fetch_encrypted_package(dir, sources, chunk.path, chunk.sha256, chunk.bytes, setup);
        if (!part) return part;
        assembled += *part;
    }
    // Matching chunks do not prove the whole: a wrong order or a missing entry shows up only
    // against the artifact's own size and digest.
    if (auto ok = check_artifact_bytes(artifact, assembled); !ok) return fail_with(ok);
    return assembled;
}

common::Expected<FirmwarePackage> select_device_firmware(const ServiceState& state,
                                                         const std::vector<std::string>& builtin_sources,
                                                         std::string_view device_id, std::uint8_t layout,
                                                         const DownloadSetup& setup) {
    auto target = select_device_target(state, builtin_sources, device_id, layout, setup);
    if (!target) return fail_with(target);
    const Artifact& artifact = target->artifact;
    // The catalog blob is reached through eota below, so an artifact without a binding has to stop
    // here, before any download.
    if (!artifact.eota) return common::Unexpected(kNoDeviceBinding);

    const auto sources = ordered_update_sources(state, builtin_sources);
    auto package = download_receiver_package(state.dir, sources, artifact, target->header, setup);
    if (!package) return fail_with(package);
    const Blob& catalog_blob = artifact.eota->catalog;
    auto catalog =
        fetch_encrypted_package(state.dir, sources, catalog_blob.path, catalog_blob.sha256, catalog_blob.bytes, setup);
    if (!catalog) return fail_with(catalog);

    FirmwarePackage out{artifact, {package->begin(), package->end()}, {catalog->begin(), catalog->end()}};
    // The binding check needs the finished package and the catalog together, so it runs after both
    // downloads and before the result can leave this function.
    if (auto bound = check_header_binding(artifact, out.bytes, out.catalog, builtin_stage_b_pins()); !bound)
        return fail_with(bound);

    // The release may have expired while the package came down.
    if (!state.accepted) return common::Unexpected(kChannelGone);
    // Reads the clock again rather than reusing the result from the selection, which may be
    // minutes old by now.
    if (auto again = verify_channel_envelope(state.accepted->envelope, true, unix_now_secs()); !again)
        return fail_with(again);
    // Asks for one second of the task's remaining time; if there is no answer or less than a full
    // second, the finished package is dropped and the timeout text returned.
    if (auto left = clamp_to_task_deadline(1); !left || *left < std::chrono::seconds(1))
        return common::Unexpected(kTaskTimedOut);
    return out;
}

void register_receiver_commands(common::CommandTable& table, ServiceLookup service_of, std::string service_missing,
                                const DownloadSetup& setup) {
    // Both take a receiver (`deviceId`, `layout`) and run as one update task with their budget.
    using Body = std::function<common::Expected<nlohmann::ordered_json>(
        const ServiceState&, const std::vector<std::string>& builtin, const std::string& device_id, std::uint8_t)>;
    // `add` captures by reference because it is used only within this function. The handler inside
    // outlives the call and therefore copies what it needs: name, budget, body, the service lookup
    // and the text for a missing service.
    auto add = [&](const char* name, std::uint64_t budget, Body body) {
        table.add(name, common::CommandKind::Task,
                  [=](const common::Json& args, const common::CallContext&) {
                      common::Args read(name, args);
                      const std::string device_id = read.text("deviceId");
                      const std::uint8_t layout = read.byte("layout");
                      // The service is looked up on each call, so commands can be registered
                      // before it exists. The local pointer also keeps it alive while `builtin`
                      // refers into it.
                      auto service = service_of();
                      if (!service) return common::Reply::fail(service_missing);
                      const auto& builtin = service->builtin_sources();
                      auto result = run_update_task(*service, budget, [&](ServiceState& copy) {
                          return body(copy, builtin, device_id, layout);
                      });
                      return result ? common::Reply::of_record(*result) : common::Reply::fail(result.error());
                  });
    };

    add("signed_update_device_check", kDeviceCheckBudgetSecs,
        [setup](const ServiceState& copy, const std::vector<std::string>& builtin, const std::string& device_id,
                std::uint8_t layout) -> common::Expected<nlohmann::ordered_json> {
            // An exception thrown during the lookup becomes a fixed error text and does not leave
            // the command body.
            try {
                auto target = select_device_target(copy, builtin, device_id, layout, setup);
                if (!target) return fail_with(target);
                // Answers with the artifact alone. The package is not downloaded, though the
                // selection may fetch a child manifest and store its receipt.
                return artifact_json(target->artifact);
            } catch (...) {
                return common::Unexpected(kDeviceLookupFailed);
            }
        });

    add("signed_update_firmware", kReceiverPackageBudgetSecs,
        [setup](const ServiceState& copy, const std::vector<std::string>& builtin, const std::string& device_id,
                std::uint8_t layout) -> common::Expected<nlohmann::ordered_json> {
            auto package = select_device_firmware(copy, builtin, device_id, layout, setup);
            if (!package) return fail_with(package);
            return firmware_package_json(*package);
        });
}

}  // namespace signed_updates

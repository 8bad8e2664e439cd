#pragma once
// Device receipts: a receiver's accepted device or shard manifest kept in the update folder
// together with the channel envelope it was verified under. They let a later request reuse the
// child manifest, refuse a child manifest older than one already taken for that receiver, and
// rebuild the receiver's firmware history.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "signed_updates/accepted_records.h"
#include "signed_updates/envelope_record.h"
#include "signed_updates/manifest.h"
#include "signed_updates/state.h"

namespace signed_updates {

struct DeviceReceipt {
    Envelope channel;
    Envelope manifest;
};

inline const common::json::Record<DeviceReceipt>& json_record(std::type_identity<DeviceReceipt>) {
    static const auto r = common::json::Record<DeviceReceipt>("DeviceReceipt")
                              .array_form()
                              .field("channel", &DeviceReceipt::channel)
                              .field("manifest", &DeviceReceipt::manifest);
    return r;
}

enum class ReceiptKind : std::uint8_t { Device, Shard };

inline constexpr std::uint64_t kDeviceReceiptCap = 524288;
inline constexpr std::uint64_t kShardReceiptCap = 8388608;

inline constexpr const char* kInvalidDeviceIdentity = "Invalid device identity";
inline constexpr const char* kOversizedReceipt = "Oversized device receipt";
inline constexpr const char* kCorruptReceipt = "Corrupt device receipt";
inline constexpr const char* kCorruptShardReceipt = "Corrupt shard device receipt";
inline constexpr const char* kConflictingReceipts = "Conflicting device receipts";

struct BestReceipt {
    ReceiptKind kind = ReceiptKind::Device;
    std::uint32_t sequence = 0;
    Envelope manifest;
    std::vector<Artifact> targets;  // this receiver's verified targets
};

struct CurrentReceipt {
    ReceiptKind kind = ReceiptKind::Device;
    Envelope manifest;
};

struct DeviceReceiptSet {
    OtaHistory history;  // the accepted history of this receiver with every receipt folded in
    std::vector<std::pair<std::uint32_t, std::filesystem::path>> receipts;
    std::optional<BestReceipt> best;
    std::optional<CurrentReceipt> current;  // a receipt made under the current channel
};

// "device-" or "shard-" + the full device id + "-" + sequence + "-" + SHA-256 of the child
// envelope's payloadHex text + ".json".
std::string receipt_file_name(ReceiptKind kind, std::string_view device_id, std::uint32_t sequence,
                              std::string_view child_payload_hex);

// Every receipt of the receiver in the update folder; one bad receipt fails the whole load.
common::Expected<DeviceReceiptSet> load_device_receipts(const ServiceState& state, std::string_view device_id,
                                                        std::string_view current_channel_payload_hex);
// The same over the given entries in the given order (the load passes the folder's listing).
common::Expected<DeviceReceiptSet> fold_device_receipts(const ServiceState& state, std::string_view device_id,
                                                        std::string_view current_channel_payload_hex,
                                                        const std::vector<std::filesystem::path>& entries);

// Writes the receipt unless a file of its name exists; the path either way.
common::Expected<std::filesystem::path> store_device_receipt(const std::filesystem::path& dir, ReceiptKind kind,
                                                             std::string_view device_id, std::uint32_t child_sequence,
                                                             const Envelope& child, const Envelope& channel);

// Deletes the receipts older than the new one once the new manifest covers every layout of the
// receiver's history; failures to delete are passed over.
void prune_device_receipts(const DeviceReceiptSet& set, std::uint32_t new_sequence,
                           const std::filesystem::path& new_receipt, const std::vector<Artifact>& new_targets,
                           ReceiptKind new_kind);

}  // namespace signed_updates

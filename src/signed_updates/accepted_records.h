#pragma once
// Accepted releases: one record file per accepted channel envelope in the update folder, the lock
// that keeps two processes from checking or writing them at once, the per-receiver OTA history
// built from them, and the rules that refuse a step backwards.
//
// Records are only ever added: nothing here deletes or rewrites one, so a record that disappears
// while the program runs is noticed by the next load.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.h"
#include "common/files.h"
#include "signed_updates/envelope_record.h"
#include "signed_updates/manifest.h"
#include "signed_updates/state.h"
#include "signed_updates/update_service.h"

namespace signed_updates {

using OtaHistory = std::map<std::pair<std::string, std::uint8_t>, Artifact>;

inline constexpr char kAcceptedLockFile[] = "accepted.lock";
inline constexpr char kAcceptedPrefix[] = "accepted-";
inline constexpr std::uint64_t kAcceptedRecordCap = 262144;

inline constexpr const char* kRecordsLockUnavailable = "更新记录锁不可用";
inline constexpr const char* kRecordsLockBusy = "其他实例正在核对更新记录，请稍后重试";
inline constexpr const char* kRecordsLockInvalid = "更新记录锁无效";
inline constexpr const char* kRecordDamaged = "本地更新记录损坏";
inline constexpr const char* kRecordSequenceConflict = "本地更新记录序号冲突";
inline constexpr const char* kRecordMissing = "本地已接受的更新记录缺失";
inline constexpr const char* kRecordMismatch = "已接受记录与目标不符";
inline constexpr const char* kWriteUnconfirmed = "更新记录落盘结果未确认，请保留记录并重新核对";
inline constexpr const char* kHistoryIdentityConflict = "历史设备身份冲突";
inline constexpr const char* kHistoryContentConflict = "历史设备密钥、家族或同序号内容冲突";
inline constexpr const char* kCrossManifestDowngrade = "拒绝跨清单 OTA 降级、同序号换包或家族变化";
inline constexpr const char* kChannelRollback = "拒绝旧发布序号或同序号不同内容，保留当前版本";
inline constexpr const char* kInvalidOtaHistory = "Invalid OTA history";
inline constexpr const char* kMissingPreviousTarget = "Missing previous target";
inline constexpr const char* kMissingTarget = "Missing target";
inline constexpr const char* kDeviceTargetDisappeared = "Device target disappeared";
inline constexpr const char* kDeviceTargetRollback = "Device sequence/family/bytes rollback";
inline constexpr const char* kConsolePlatformMissing = "Console platform missing";
inline constexpr const char* kConsoleVersionUnreadable = "Console version";
inline constexpr const char* kConsoleDowngrade = "Console downgrade or same-version substitution";

// "accepted-" + sequence + "-" + SHA-256 of the payloadHex text + ".json".
std::string accepted_record_name(std::uint32_t sequence, std::string_view payload_hex);

// The exclusive, non-waiting lock on `dir`/accepted.lock (created when missing, never removed);
// held while the returned descriptor stays open.
common::Expected<common::UniqueFd> lock_accepted_records(const std::filesystem::path& dir);

// Reads every record of the copy's folder; on success replaces the copy's `accepted`,
// `ota_history` and `accepted_digests`, on failure leaves all three as they were.
common::Status load_accepted_records(ServiceState& copy);

// The start's load: the records of `dir` into an empty state.
common::Expected<AcceptedRecords> load_accepted_at_start(const std::filesystem::path& dir);

// Writes the record unless the same one exists; a write the folder does not confirm afterwards
// sets the sticky warning.
common::Status persist_accepted_record(ServiceState& copy, const Envelope& envelope, const Manifest& manifest);

// Adds or replaces the artifact's history entry (artifacts without `eota` pass).
common::Status check_ota_history(OtaHistory& history, const Artifact& artifact);
// `next` may follow `previous`: same receiver identity and keys, no lower OTA sequence, and the
// same content under the same sequence; else `message`.
common::Status check_target_successor(const Artifact& next, const Artifact& previous, std::string_view message);
common::Status check_history_successor(const OtaHistory& history, const Artifact& artifact);
common::Status check_device_targets(const std::vector<Artifact>& next, const std::vector<Artifact>& previous);
// The release sequence and the console packages of the accepted release against the candidate.
common::Status check_channel_rollback(const Manifest& accepted, const Envelope& accepted_envelope,
                                      const Manifest& candidate, const Envelope& candidate_envelope);

}  // namespace signed_updates

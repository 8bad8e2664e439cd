#pragma once
// The online check behind signed_update_check: the channel from every update source, the newest
// release that rolls nothing back, the receipts that bind its receiver targets, and its record.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "signed_updates/proxy.h"
#include "signed_updates/state.h"

namespace signed_updates {

inline constexpr const char* kRepairNeeded = "本地更新记录需要修复，当前程序仍可使用：";
inline constexpr const char* kNoUsableSource = "更新源暂不可用或未通过验证，继续使用当前版本。";
inline constexpr const char* kDeviceTargetLost = "新清单丢失已登记设备";
inline constexpr const char* kDeviceOtaRollback = "拒绝设备 OTA 序号回滚、同序号改包或密钥身份变化";
inline constexpr const char* kInvalidChildEnvelope = "Invalid child envelope";
inline constexpr const char* kInvalidShardEnvelope = "Invalid shard envelope";
inline constexpr const char* kInvalidDeviceId = "Invalid device_id";
inline constexpr const char* kDeviceManifestRollback = "Device manifest rollback";

// "发布序号 N 存在同序号不同内容的已签名清单，已停止更新": two sources disagree under one sequence.
std::string same_sequence_sources_text(std::uint32_t sequence);
// "发布序号 N 与历史已签名清单同序号不同内容，已停止更新": a source disagrees with an accepted record.
std::string same_sequence_history_text(std::uint32_t sequence);

// Whether a release may leave a receiver's target to its device or shard manifest: it holds an
// artifact without a Stage B binding that is not a chunked encrypted package.
bool can_delegate_targets(const Manifest& candidate);

// The check on a task's copy of the state: on success the copy holds the new accepted record and
// `latest`, and the answer is its status; on failure `latest` is cleared.
common::Expected<nlohmann::ordered_json> check_online_updates(ServiceState& copy,
                                                              const std::vector<std::string>& builtin_sources,
                                                              const DownloadSetup& setup = {});

}  // namespace signed_updates

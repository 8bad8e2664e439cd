#pragma once
// The encrypted firmware package of one receiver under the accepted release: which target it is
// (listed in the channel, or in the receiver's device or shard manifest, possibly remembered by a
// receipt), its download with the candidate catalog, the binding checks, and the two page
// commands built on them (signed_update_device_check, signed_update_firmware).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "signed_updates/manifest.h"
#include "signed_updates/proxy.h"
#include "signed_updates/state.h"

namespace common {
class CommandTable;
}  // namespace common

namespace signed_updates {

class Service;

inline constexpr std::uint64_t kReceiverPackageBudgetSecs = 420;
inline constexpr std::uint64_t kDeviceCheckBudgetSecs = 120;

inline constexpr const char* kCheckOnlineFirst = "请先检查在线更新";
inline constexpr const char* kNoReceiverTarget = "没有此设备/layout的密文包";
inline constexpr const char* kChildManifestsUnavailable = "设备子清单不可用：";
inline constexpr const char* kChildErrorSeparator = "; ";
inline constexpr const char* kShardHeaderDigest = "分片头摘要不匹配";
inline constexpr const char* kChannelGone = "在线清单已失效";
inline constexpr const char* kNoDeviceBinding = "缺少设备绑定";
inline constexpr const char* kDeviceLookupFailed = "Device lookup worker failed";

// The chosen package target; `header` holds the 960 header bytes a shard entry carries.
struct SelectedTarget {
    Artifact artifact;
    std::optional<std::vector<std::uint8_t>> header;
};

struct FirmwarePackage {
    Artifact artifact;
    std::vector<std::uint8_t> bytes;    // header followed by ciphertext
    std::vector<std::uint8_t> catalog;  // the 4096-byte signed candidate catalog
};

// {artifact, bytes, catalog}, in that order; the byte strings as arrays of numbers.
nlohmann::ordered_json firmware_package_json(const FirmwarePackage& package);

// The receiver's target for `layout` under the accepted channel: the channel's own artifact, else
// the receipt of this channel, else per source the device manifest and, only when that file is
// missing, the shard manifest. A child manifest taken from a source leaves its receipt in the
// update folder. Nothing older than what the receiver already accepted is ever chosen.
common::Expected<SelectedTarget> select_device_target(const ServiceState& state,
                                                      const std::vector<std::string>& builtin_sources,
                                                      std::string_view device_id, std::uint8_t layout,
                                                      const DownloadSetup& setup = {});

// The selection, the package and catalog (local copies reused by digest; a shard target's header
// comes from its entry and only the shared body is fetched), the header binding, and a last look
// at the channel and the task's time, so nothing is handed over under an expired release.
common::Expected<FirmwarePackage> select_device_firmware(const ServiceState& state,
                                                         const std::vector<std::string>& builtin_sources,
                                                         std::string_view device_id, std::uint8_t layout,
                                                         const DownloadSetup& setup = {});

// The package bytes of `artifact`, checked against its size and digest.
common::Expected<std::string> download_receiver_package(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& sources,
                                                        const Artifact& artifact,
                                                        const std::optional<std::vector<std::uint8_t>>& header,
                                                        const DownloadSetup& setup = {});

// signed_update_device_check and signed_update_firmware; `service_of` answers null when the
// service is not there, which the commands answer with `service_missing`.
using ServiceLookup = std::function<std::shared_ptr<Service>()>;
void register_receiver_commands(common::CommandTable& table, ServiceLookup service_of, std::string service_missing,
                                const DownloadSetup& setup = {});

}  // namespace signed_updates

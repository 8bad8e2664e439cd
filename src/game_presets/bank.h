#pragma once
// The receiver's full configuration block and the preset banks that hold it: the block's layout
// and ranges, the report-25 header check, the bank text check, and preset lookup and extension.
// Pure functions over bytes and text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"

namespace game_presets {

using Block = std::vector<std::uint8_t>;

// USB output modes: the index selects the bank and the block.
inline constexpr std::size_t kModeCount = 4;
inline constexpr std::array<const char*, kModeCount> kModeNames{"DS5", "Xbox", "DSE", "TOVREN"};
// Mode names inside the native export's default file name.
inline constexpr std::array<const char*, kModeCount> kExportModeNames{"DS5", "Xbox", "DS5-Edge", "Tovren"};

// Block forms: each longer form is the shorter one with bytes appended.
inline constexpr std::size_t kShortBlock = 69;
inline constexpr std::size_t kBlock991 = 991;
inline constexpr std::size_t kBlock996 = 996;
inline constexpr std::size_t kBlock998 = 998;
inline constexpr std::array<std::size_t, 4> kBlockSizes{kShortBlock, kBlock991, kBlock996, kBlock998};
inline constexpr std::size_t kBlockPageBytes = 47;
inline constexpr std::array<unsigned, 4> kGainLimits{200, 200, 280, 360};
inline constexpr std::size_t kMappingCount = 21;
inline constexpr unsigned kMappingMax = 141;
inline constexpr std::size_t kDeadzoneCount = 5;
inline constexpr std::size_t kShortFieldBytes = 31;  // gains, mapping, dead zones, trigger

// Byte positions of the block.
namespace at {
inline constexpr std::size_t kGains = 0;
inline constexpr std::size_t kMapping = 4;
inline constexpr std::size_t kDeadzone = 25;
inline constexpr std::size_t kTrigger = 30;
inline constexpr std::size_t kEnabledMask = 31;
inline constexpr std::size_t kCustomMask = 32;
inline constexpr std::size_t kXboxLayout = 33;
inline constexpr std::size_t kCustomParams = 34;
inline constexpr std::size_t kTuning = 62;
inline constexpr std::size_t kPeriod = 65;
inline constexpr std::size_t kDepth = 66;
inline constexpr std::size_t kBypass = 67;
inline constexpr std::size_t kBleCode = 68;
inline constexpr std::size_t kAutomation = 69;
inline constexpr std::size_t kAutomationBytes = 920;
inline constexpr std::size_t kTriggerFeedback = 989;
inline constexpr std::size_t kHdReserve = 990;
inline constexpr std::size_t kAudioFlag1 = 991;
inline constexpr std::size_t kAudioFlag2 = 992;
inline constexpr std::size_t kVirtualMask = 993;
inline constexpr std::size_t kVirtualRamp1 = 994;
inline constexpr std::size_t kVirtualRamp2 = 995;
inline constexpr std::size_t kHdGainHigh = 996;
inline constexpr std::size_t kTriggerGainHigh = 997;
}  // namespace at

// Bank limits.
inline constexpr std::size_t kBankMaxBytes = 524288;
inline constexpr std::size_t kBankMaxItems = 100;
inline constexpr std::size_t kPresetIdMaxBytes = 128;
inline constexpr std::size_t kPresetNameMaxChars = 40;
inline constexpr const char* kEmptyBank = R"({"version":1,"items":[],"lastApplied":null})";

// Texts of the bank check, in check order.
inline constexpr const char* kBankTooLarge = "预设数据过大";
inline constexpr const char* kBankItemsInvalid = "预设列表无效";
inline constexpr const char* kBankVersionInvalid = "预设版本或数量无效";
inline constexpr const char* kPresetIdInvalid = "预设编号无效";
inline constexpr const char* kPresetNameInvalid = "预设名称无效";
inline constexpr const char* kPresetDuplicate = "预设编号或名称重复、无效";
inline constexpr const char* kPresetDataInvalid = "预设参数无效";
inline constexpr const char* kGainOverLimit = "增益超过上限";
inline constexpr const char* kDeadzoneInvalid = "死区参数无效";
inline constexpr const char* kTriggerInvalid = "扳机参数无效";
inline constexpr const char* kFullInvalid = "完整预设无效";
inline constexpr const char* kFullParamsInvalid = "完整预设参数无效";
inline constexpr const char* kLastAppliedInvalid = "默认预设编号无效";

inline constexpr const char* kHeaderUnsupported = "需升级支持完整预设的固件";
inline constexpr const char* kNoBankForMode = "当前模式没有预设";
inline constexpr const char* kPresetDeleted = "关联预设已删除，请重新选择";
inline constexpr const char* kPresetNotFull = "此预设缺少完整参数，请先应用后覆盖保存";
inline constexpr const char* kPresetNeedsFirmware = "预设包含新参数，请先升级固件";

// Whether the block has one of the four lengths and every byte is within its range.
bool check_full_block(std::span<const std::uint8_t> block);

// The four effective 16-bit gains; the high bytes of gains 2 and 3 count only in the 998-byte form.
std::array<std::uint16_t, 4> full_block_gains(std::span<const std::uint8_t> block);

struct FullHeader {
    std::uint16_t size = 0;
    std::uint8_t format = 0;
    std::uint8_t pages = 0;
};
// Checks the 63-byte payload of a report-25 reply.
common::Expected<FullHeader> check_full_header(std::span<const std::uint8_t> payload);

// The bank check. On success the parsed bank (keys in byte order, unknown keys kept).
common::Expected<nlohmann::json> validate_preset_bank(std::string_view text);

using Banks = std::array<std::optional<std::string>, kModeCount>;

struct FullPreset {
    std::string name;
    Block full;
};
// The preset `id` of the mode's bank with its full block, or why it cannot be used.
common::Expected<FullPreset> find_full_preset(const Banks& banks, std::size_t mode, std::string_view id);

// Brings a stored preset block to the receiver block's length.
common::Expected<Block> extend_preset_block(std::span<const std::uint8_t> preset, std::span<const std::uint8_t> receiver);

// find_full_preset, then extend_preset_block to the receiver's block.
common::Expected<FullPreset> prepare_preset_block(const Banks& banks, std::size_t mode, std::string_view id,
                                                 std::span<const std::uint8_t> receiver);

}  // namespace game_presets

#pragma once
// The game-presets configuration: the four preset banks, switching per mode and the game rules,
// its file "game-presets-v1.json" (reader, pretty writer, checks).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "game_presets/bank.h"

namespace game_presets {

inline constexpr const char* kConfigFileName = "game-presets-v1.json";
inline constexpr std::uint8_t kConfigSchema = 1;
inline constexpr std::size_t kRulesPerMode = 100;
inline constexpr std::size_t kRuleIdMaxBytes = 128;
inline constexpr std::size_t kRuleNameMaxChars = 80;
inline constexpr std::size_t kRulePathMaxBytes = 32768;
inline constexpr std::uint64_t kConfigReadCap = 134217728;  // 128 MiB

inline constexpr const char* kSchemaUnsupported = "游戏关联文件版本不支持";
inline constexpr const char* kTooManyRules = "每个模式最多 100 条关联";
inline constexpr const char* kRuleInvalid = "游戏名称、程序标识或关联编号无效，同模式不可重复关联程序";

struct Rule {
    std::string id;
    std::string name;
    std::string path;
    std::string presetId;
    bool enabled = false;
    bool restore = false;
    std::optional<std::string> restorePresetId;
    bool sound_field = false;  // only whether the input had one; never written or compared

    bool operator==(const Rule& o) const {
        return id == o.id && name == o.name && path == o.path && presetId == o.presetId && enabled == o.enabled &&
               restore == o.restore && restorePresetId == o.restorePresetId;
    }
};

struct Config {
    std::uint8_t schema = kConfigSchema;
    std::uint64_t revision = 0;
    std::array<bool, kModeCount> enabled{};
    Banks banks;
    std::array<std::vector<Rule>, kModeCount> rules;

    bool operator==(const Config&) const = default;
};

const common::json::Record<Rule>& json_record(std::type_identity<Rule>);
const common::json::Record<Config>& json_record(std::type_identity<Config>);

// Parses the file's text: keys in any order, unknown keys ignored, the array forms accepted.
common::Expected<Config> read_games_config(std::string_view text);
// The file's text: pretty JSON, keys in the file's order, restorePresetId left out when unset.
std::string write_games_config(const Config& config);
nlohmann::ordered_json config_json(const Config& config);
nlohmann::ordered_json rule_json(const Rule& rule);
// The configuration check; the first failing rule's text.
common::Status validate_games_config(const Config& config);

}  // namespace game_presets

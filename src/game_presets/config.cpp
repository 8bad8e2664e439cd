/*
 * Turns the preset configuration into JSON text and back, and decides whether a configuration is
 * acceptable. Reading goes through the two field records and does not apply the limits on rules;
 * validate_games_config is a separate step, so a caller that needs both has to run both. Writing
 * builds an ordered JSON tree by hand instead of using the records, so a new field has to be added
 * in both places.
 */
#include "game_presets/config.h"

#include <unordered_set>

#include "common/json_write.h"
#include "common/utf8.h"
#include "game_presets/process_list.h"

namespace game_presets {
namespace {

using common::json::ArrayForm;
using common::json::Record;
using common::json::Value;

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and
// counts as 1.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool white(std::string_view s, std::size_t pos, std::size_t& len) {
    return common::utf8::is_white_space(common::utf8::decode(s, pos, len));
}

// Walks back from the end one whole character at a time, because a multi-byte space cannot be
// recognised from its last byte alone. Text made only of white space gives an empty view. The
// result points into s.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && white(s, begin, len)) begin += len;
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t prev = common::utf8::previous(s, end);
        if (!white(s, prev, len)) break;
        end = prev;
    }
    return s.substr(begin, end - begin);
}

bool is_sep(char c) { return c == '\\' || c == '/'; }

// A drive letter with a root, a UNC or verbatim path, or (in this build) a POSIX absolute path.
bool is_absolute(std::string_view p) {
    if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        is_sep(p[2]))
        return true;
    // Has to come before the UNC test, which would accept the bare four-character prefix because
    // its third character is not a separator.
    if (p.starts_with("\\\\?\\")) return p.size() > 4;
    if (p.size() > 2 && is_sep(p[0]) && is_sep(p[1])) return !is_sep(p[2]);
    // The root "/" alone names no program, so something must follow it.
    return p.size() > 1 && p[0] == '/';
}

bool ends_with_exe(std::string_view p) {
    if (p.size() < 4) return false;
    std::string tail(p.substr(p.size() - 4));
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return tail == ".exe";
}

bool id_ok(std::string_view id) { return !id.empty() && id.size() <= kRuleIdMaxBytes; }

// The sets hold what earlier rules of the same mode used, and a failed insert means a duplicate.
// Paths are compared in the normalised form that detection uses, so two spellings that normalise
// alike count as one program.
bool rule_ok(const Rule& r, std::unordered_set<std::string>& ids, std::unordered_set<std::string>& paths) {
    if (!id_ok(r.id) || !ids.insert(r.id).second) return false;
    if (trim(r.name).empty() || scalar_count(r.name) > kRuleNameMaxChars) return false;
    if (!id_ok(r.presetId)) return false;
    // An exit preset is only accepted together with restore; restore without an exit preset is
    // valid.
    if (r.restorePresetId && (!r.restore || !id_ok(*r.restorePresetId))) return false;
    if (r.path.size() > kRulePathMaxBytes || r.path.find('\0') != std::string::npos) return false;
    if (!is_absolute(r.path) || !ends_with_exe(r.path)) return false;
    return paths.insert(normalize_process_path(r.path)).second;
}

}  // namespace

const Record<Rule>& json_record(std::type_identity<Rule>) {
    // Built on the first call and kept, so the returned reference stays valid. The soundField
    // reader ignores the value and gives true for whatever is there.
    static const auto r = Record<Rule>("Rule")
                              .array_form(ArrayForm::OptionalTail)
                              .ignore_unknown_keys()
                              .field("id", &Rule::id)
                              .field("name", &Rule::name)
                              .field("path", &Rule::path)
                              .field("presetId", &Rule::presetId)
                              .field("enabled", &Rule::enabled)
                              .field("restore", &Rule::restore)
                              .field("restorePresetId", &Rule::restorePresetId)
                              .optional("soundField", &Rule::sound_field, [](const Value&) { return true; });
    return r;
}

const Record<Config>& json_record(std::type_identity<Config>) {
    static const auto r = Record<Config>("Config")
                              .array_form()
                              .ignore_unknown_keys()
                              .field("schema", &Config::schema)
                              .field("revision", &Config::revision)
                              .field("enabled", &Config::enabled)
                              .field("banks", &Config::banks)
                              .field("rules", &Config::rules);
    return r;
}

common::Expected<Config> read_games_config(std::string_view text) {
    auto parsed = common::json::read<Config>(text, {.max_bytes = kConfigReadCap});
    if (!parsed) return common::Unexpected(parsed.error());
    return std::move(parsed.value());
}

nlohmann::ordered_json rule_json(const Rule& r) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["name"] = r.name;
    j["path"] = r.path;
    j["presetId"] = r.presetId;
    j["enabled"] = r.enabled;
    j["restore"] = r.restore;
    if (r.restorePresetId) j["restorePresetId"] = *r.restorePresetId;
    return j;
}

nlohmann::ordered_json config_json(const Config& c) {
    nlohmann::ordered_json j;
    j["schema"] = c.schema;
    j["revision"] = c.revision;
    j["banks"] = nlohmann::ordered_json::array();
    // A mode without a bank is written as null, so that the banks after it keep their index.
    for (const auto& b : c.banks) j["banks"].push_back(b ? nlohmann::ordered_json(*b) : nullptr);
    j["enabled"] = nlohmann::ordered_json::array();
    for (bool e : c.enabled) j["enabled"].push_back(e);
    j["rules"] = nlohmann::ordered_json::array();
    for (const auto& mode : c.rules) {
        // Made an array up front: a mode without rules must give [], while an untouched JSON value
        // would be written as null.
        auto list = nlohmann::ordered_json::array();
        for (const Rule& r : mode) list.push_back(rule_json(r));
        j["rules"].push_back(std::move(list));
    }
    return j;
}

std::string write_games_config(const Config& c) { return common::json::write_pretty(config_json(c)); }

common::Status validate_games_config(const Config& c) {
    if (c.schema != kConfigSchema) return common::Unexpected(kSchemaUnsupported);
    for (std::size_t mode = 0; mode < kModeCount; ++mode) {
        if (c.banks[mode]) {
            if (auto bank = validate_preset_bank(*c.banks[mode]); !bank) return common::Unexpected(bank.error());
        }
        if (c.rules[mode].size() > kRulesPerMode) return common::Unexpected(kTooManyRules);
        // Fresh sets for each mode: one program may have a rule in mode 0 and another in mode 1,
        // but not two in the same mode.
        std::unordered_set<std::string> ids, paths;
        for (const Rule& r : c.rules[mode]) {
            if (!rule_ok(r, ids, paths)) return common::Unexpected(kRuleInvalid);
        }
    }
    return common::Status{};
}

}  // namespace game_presets

/*
 * Finds the listed processes that run the program a rule names; the matches point into the list,
 * which has to outlive them.
 */
#include "game_presets/detection.h"

namespace game_presets {

std::optional<ProcessMatch> match_rule(std::string_view rule_path, const ProcessEntry& process) {
    const std::string rule = normalize_process_path(rule_path);
    if (rule.empty()) return std::nullopt;
    const std::string path = normalize_process_path(process.path);
    if (path == rule) return ProcessMatch{&process, false};
    // Tried only after the direct comparison failed, so via_launcher stays false when the rule
    // names the process itself.
    const auto launcher = launcher_path(path);
    if (launcher && *launcher == rule) return ProcessMatch{&process, true};
    return std::nullopt;
}

std::vector<ProcessMatch> detect(std::string_view rule_path, const ProcessList& list) {
    std::vector<ProcessMatch> found;
    for (const auto& e : list.entries) {
        if (auto d = match_rule(rule_path, e)) found.push_back(*d);
    }
    return found;
}

}  // namespace game_presets

#pragma once
// Which running process a game rule names: the same normalised path, or the game's real
// executable when the rule names its launcher.
#include <optional>
#include <string_view>
#include <vector>

#include "game_presets/process_list.h"

namespace game_presets {

struct ProcessMatch {
    const ProcessEntry* process = nullptr;
    bool via_launcher = false;
};

// Whether the process runs the program the rule path names (both raw; normalised here).
std::optional<ProcessMatch> match_rule(std::string_view rule_path, const ProcessEntry& process);
// Every process of the list the rule names, in list order.
std::vector<ProcessMatch> detect(std::string_view rule_path, const ProcessList& list);

}  // namespace game_presets

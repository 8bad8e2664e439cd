#pragma once
// Valid blocks and banks to start from; each test breaks one thing.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "game_presets/bank.h"

namespace game_presets_test {

using game_presets::Block;
namespace at = game_presets::at;

inline Block valid_block(std::size_t size, bool trigger = false) {
    Block b(size, 0);
    for (int i = 0; i < 4; ++i) b[at::kGains + i] = 100;
    for (int i = 0; i < 21; ++i) b[at::kMapping + i] = static_cast<std::uint8_t>(i);
    const std::uint8_t dz[] = {0, 5, 95, 5, 95};
    for (int i = 0; i < 5; ++i) b[at::kDeadzone + i] = dz[i];
    b[at::kTrigger] = trigger ? 1 : 0;
    const std::uint8_t params_min[28] = {0, 0, 0, 0, 50, 50, 0, 0, 0, 0, 0, 0, 1, 0,
                                         1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1};
    for (int n = 0; n < 28; ++n) b[at::kCustomParams + n] = params_min[n];
    for (int i = 0; i < 3; ++i) b[at::kTuning + i] = 100;
    b[at::kPeriod] = 60;
    b[at::kDepth] = 50;
    b[at::kBleCode] = 2;
    if (size > 69) {
        b[at::kAutomation] = 1;      // version
        b[at::kAutomation + 1] = 1;  // turbo rate
        for (int m = 0; m < 4; ++m) b[at::kAutomation + 8 + 228 * m] = 255;  // no trigger
    }
    return b;
}

// Offset of macro m's byte `rel` inside a long block.
inline std::size_t macro_at(int m, std::size_t rel) { return at::kAutomation + 8 + 228 * m + rel; }

// Gives macro m one button step on `source` with trigger `trigger`.
inline void add_macro(Block& b, int m, std::uint8_t trigger) {
    b[macro_at(m, 0)] = trigger;
    b[macro_at(m, 2)] = 1;  // one step
    b[macro_at(m, 100)] = 0;
    b[macro_at(m, 101)] = 1;
    b[macro_at(m, 102)] = 100;  // 100 ms
}

// The short fields matching `b`.
inline nlohmann::json preset_data(const Block& b, bool with_full = true) {
    const auto gains = game_presets::full_block_gains(b);
    nlohmann::json d;
    d["gains"] = {gains[0], gains[1], gains[2], gains[3]};
    d["mapping"] = std::vector<int>(b.begin() + 4, b.begin() + 25);
    d["deadzone"] = std::vector<int>(b.begin() + 25, b.begin() + 30);
    d["trigger"] = b[30] != 0;
    if (with_full) d["full"] = b;
    return d;
}

inline nlohmann::json preset(const std::string& id, const std::string& name, const Block& b, bool with_full = true) {
    return {{"id", id}, {"name", name}, {"data", preset_data(b, with_full)}};
}

inline std::string bank_text(const nlohmann::json& items, const nlohmann::json& last = nullptr) {
    return nlohmann::json{{"version", 1}, {"items", items}, {"lastApplied", last}}.dump();
}

}  // namespace game_presets_test

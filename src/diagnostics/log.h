#pragma once
// The one log call of every native subsystem: never blocks, never fails.
// Entries go to the running diagnostics service; with none running the call is harmless.
#include <string_view>

#include <nlohmann/json.hpp>

namespace diagnostics {

enum class Level { Info, Warn, Error };

void log_event(Level level, std::string_view event, const nlohmann::json& data = nlohmann::json::object());

}  // namespace diagnostics

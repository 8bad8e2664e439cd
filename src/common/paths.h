#pragma once
// Per-user folders under the application identifier, from the XDG base directories.
#include <filesystem>
#include <vector>

namespace common {

inline constexpr const char* kAppIdentifier = "com.tovren.console.native";

// Roaming data: $XDG_CONFIG_HOME (default ~/.config) / identifier. Holds "user-data".
std::filesystem::path roaming_data_dir();
// Local data: $XDG_DATA_HOME (default ~/.local/share) / identifier. Holds "logs", "signed-updates".
std::filesystem::path local_data_dir();
// Runtime folder for the single-instance socket: $XDG_RUNTIME_DIR / identifier, else a private
// 0700 folder under the cache folder. Created on demand.
std::filesystem::path runtime_dir();

// The user's base folders as the environment names them: $HOME and the XDG config, data, cache
// and runtime homes (not the application's folders below them). Lexical, links not resolved.
std::vector<std::filesystem::path> user_base_dirs();

}  // namespace common

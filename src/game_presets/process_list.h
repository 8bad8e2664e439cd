#pragma once
// The programs running for this user: process entries with image paths and start times, the
// path form in which a game rule and a process are compared, and the game commands of the pages.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/commands.h"
#include "common/file_dialog.h"
#include "common/expected.h"

namespace game_presets {

struct ProcessEntry {
    std::uint32_t pid = 0;
    // Creation time in 100-ns units since 1601-01-01, as the engine compares it.
    std::uint64_t started = 0;
    std::string path;  // image path as reported
};

struct ProcessList {
    std::vector<ProcessEntry> entries;       // sorted by normalised path, then pid
    std::vector<std::uint32_t> enumerated;   // every id seen, also those left out of entries
    std::optional<std::uint32_t> foreground; // owner of the foreground window, when known
};

inline constexpr char kProcessListTooLarge[] = "进程列表过大，请稍后重试";

// The operating system's process table.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual common::Expected<ProcessList> list_processes() = 0;
};

// Trimmed, unquoted, backslashes, lower case, no long-path prefix.
std::string normalize_process_path(std::string_view path);
// root\N\binaries\win64\N-win64-shipping.exe -> root\N.exe; none for any other path.
std::optional<std::string> launcher_path(std::string_view normalised);
// True only when this program's desktop session is active and unlocked; any failure is locked.
bool session_unlocked();
// Sorts entries into list order.
void sort_entries(std::vector<ProcessEntry>& entries);

inline constexpr char kChooseExeTitle[] = "选择游戏实际运行的程序";
inline constexpr char kChooseExeLabel[] = "游戏程序 (*.exe)";
inline constexpr char kChooseExePattern[] = "*.[eE][xX][eE]";  // chooser globs are case-sensitive
inline constexpr char kChooseExeFailed[] = "选择程序失败：";

// game_processes, game_choose_exe, game_installed_steam.
void register_game_process_commands(common::CommandTable& table, std::shared_ptr<ProcessTable> processes,
                                    std::shared_ptr<common::FileDialog> dialog);

}  // namespace game_presets

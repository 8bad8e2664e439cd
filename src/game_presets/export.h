#pragma once
// The preset export: the file text of one mode's presets and its write to the path the user picks.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_dialog.h"
#include "common/files.h"
#include "game_presets/games.h"

namespace game_presets {

inline constexpr const char* kExportFormat = "tovren-presets";
inline constexpr int kExportVersion = 1;
inline constexpr std::size_t kExportMaxBytes = 1048576;

inline constexpr const char* kExportTitle = "导出预设文件";
inline constexpr const char* kExportFilterLabel = "预设文件 (*.json)";
inline constexpr const char* kExportFilterPattern = "*.json";
inline constexpr const char* kExportExtension = "json";

inline constexpr const char* kExportModeInvalid = "预设模式无效";
inline constexpr const char* kExportNoBank = "此模式没有预设";
inline constexpr const char* kExportNothing = "没有可导出的预设";
inline constexpr const char* kExportTooLarge = "导出文件超过 1 MiB";

// "Tovren-DS5-presets.json" and the other modes' names.
std::string export_default_name(std::size_t mode);
common::FileDialogOptions export_dialog_options(std::size_t mode);

// The compact export text of the mode's presets (all, or the one with `id`). Takes the lock.
common::Expected<std::string> build_preset_export(Games& games, std::size_t mode, const std::optional<std::string>& id);

// Creates or truncates the file, writes all of `text` and flushes it to disk.
common::Status write_export_file(const std::filesystem::path& path, std::string_view text);

// The whole export: text, dialog (without the lock), write. The path, none when cancelled, or the error.
common::Expected<std::optional<std::string>> export_presets(Games& games, std::size_t mode,
                                                           const std::optional<std::string>& id,
                                                           common::FileDialog& dialog);

}  // namespace game_presets

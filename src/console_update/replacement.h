#pragma once
// The swap of a console executable with its backup, the start of the new console with its
// health wait, and the roll-back to the old one.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "console_update/job.h"
#include "console_update/process.h"
#include "console_update/transaction.h"

namespace console_update {

inline constexpr const char* kSameFolderText = "替换文件必须在同一目录";
inline constexpr const char* kBackupExistsText = "旧版本备份已存在，拒绝覆盖";
inline constexpr const char* kHealthTokenExistsText = "启动确认文件已存在";
inline constexpr const char* kNotConfirmedText = "新控制台未完成启动确认";
inline constexpr const char* kOldStartedSuffix = "旧版已启动";
inline constexpr const char* kStartManuallyText = "旧程序已恢复，请手动启动：";
inline constexpr const char* kRestartRecordFailedText = "已恢复并启动旧版，记录失败：";
inline constexpr const char* kJoiner = "；";

// Keeps the target as `backup` and puts `replacement` in its place, all through one descriptor
// of their folder, which is flushed after the link and after the rename.
common::Status replace_file(const std::filesystem::path& target, const std::filesystem::path& replacement,
                            const std::filesystem::path& backup, std::string_view target_sha256,
                            std::string_view replacement_sha256);

// Puts the previous console back at the target, keeping a new console found there as `rejected`.
common::Status restore_previous_console(const std::filesystem::path& target, const std::filesystem::path& previous,
                                        const std::filesystem::path& rejected, std::string_view old_sha256,
                                        std::string_view new_sha256);

// The command that starts the console at `target`: an AppImage console gets an environment
// cleaned of the variables of whatever AppImage or preload started us.
os::Command console_command(const std::filesystem::path& target, std::vector<std::string> args);

// The replacement after the old console has ended. `keep_lock` is left set unless the new
// console confirmed its health or the old console is verified back in place.
common::Status replace_and_confirm_console(const std::filesystem::path& job_path, const Job& job,
                                           std::string_view new_sha256, const common::Status& precheck,
                                           bool& keep_lock, const Timings& timings);

}  // namespace console_update

#pragma once
// The helper run's own steps between its preparation and the replacement: its checks, the
// hand-over with the console and the wait for the console to end.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "console_update/job.h"
#include "console_update/transaction.h"

namespace console_update {

inline constexpr const char* kDowngradeText = "拒绝控制台降级或重复安装";
inline constexpr const char* kMissingHelperDigestText = "缺少助手摘要";
inline constexpr const char* kOldBackupExistsText = "旧程序备份已存在";
inline constexpr const char* kEarlyGoText = "控制台交接确认早于助手预检，拒绝替换";
inline constexpr const char* kNoGoText = "未收到控制台交接确认";
inline constexpr const char* kCancelledText = "控制台取消交接";
inline constexpr const char* kParentRunningText = "旧控制台尚未退出，未替换文件";
inline constexpr const char* kMissingTransactionDirText = "缺少更新事务目录";


// What the helper run knows of itself and of the world around it.
struct HelperContext {
    std::string running_version;
    ArtifactCheck verify_platform;
    Timings timings;
};

// Writes job.prepared once no go came early, then waits for the console's go or cancel.
common::Status wait_for_console_handover(const std::filesystem::path& job_path, std::string_view nonce,
                                         const Timings& timings);

// Waits until the console that started this run has ended.
common::Status wait_for_process_exit(std::uint32_t pid, const Timings& timings);

// The helper run from its checks to the end of the replacement.
common::Status apply_console_update(const std::filesystem::path& job_path, const Job& job,
                                    const ConsoleArtifact& artifact, bool& keep_lock,
                                    const HelperContext& context);

}  // namespace console_update

#pragma once
// The console's side of the hand-over to the helper run: start the helper, wait for its prepared
// token, check what it recorded, then write go; on any failure after the start, write cancel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/expected.h"
#include "console_update/process.h"
#include "console_update/staging.h"

namespace console_update {

inline constexpr const char* kHandOverTimeoutText = "更新交接超时";
inline constexpr const char* kHelperStartFailedText = "更新助手预检启动失败，控制台保持运行：";
inline constexpr const char* kHelperPrecheckTimeoutText = "更新助手预检超时，控制台保持运行";
inline constexpr const char* kHelperPrecheckFailedText = "更新助手预检失败，控制台保持运行";
inline constexpr const char* kHelperRecordMismatchText = "助手预检事务不匹配，控制台保持运行";
inline constexpr const char* kHelperExitedText = "更新助手已退出，控制台保持运行";
inline constexpr const char* kNotHandedOverPrefix = "控制台更新尚未交接：";

struct HandOverContext {
    // The install task's deadline: 600 s after the task started.
    std::chrono::steady_clock::time_point deadline;
    // The install's guard set, run again before the helper's token is trusted.
    std::function<common::Status()> ensure_allowed;
    std::function<std::uint64_t()> unix_now;
    // How long the helper may take to prepare, and the polling step. Fixed in the program.
    std::chrono::milliseconds prepare_wait{25000};
    std::chrono::milliseconds prepare_poll{50};
};

// The deadline, the guard set, then the job's signed platform record with its expiry.
common::Status check_handover_deadline(const StagedInstall& staged, const HandOverContext& context);

// The helper command of a staged install: its helper copy with the job path and digest.
os::Command helper_command(const StagedInstall& staged);

// Starts `command`, waits for the helper's prepared token and checks the job, the update lock
// and the recorded transaction, then writes job.go. Ok means the helper run owns the install.
// A failure after the start leaves job.cancel behind and lets the helper go without waiting.
common::Status precheck_update_helper(StagedInstall& staged, const HandOverContext& context,
                                      const os::Command& command);

// A hand-over failure as the user reads it.
inline std::string not_handed_over(const std::string& text) { return kNotHandedOverPrefix + text; }

}  // namespace console_update

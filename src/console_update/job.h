#pragma once
// The files a console self-update is carried by: the install folder, the job record with its
// siblings (tokens and records named after job.json), the role files beside the console, the
// update lock and the single-use execution lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/files.h"
#include "signed_updates/envelope_record.h"

namespace console_update {

inline constexpr const char* kRandomFailedText = "随机数生成失败";
inline constexpr const char* kJobChangedText = "更新任务在交接前发生变化";
inline constexpr const char* kJobPathInvalidText = "更新任务路径无效";
inline constexpr const char* kMissingJobDigestText = "缺少更新任务摘要";
inline constexpr const char* kUpdateLockMismatchText = "更新锁与任务不匹配";
inline constexpr const char* kUpdateLockNotReleasedText = "Update lock could not be released";
inline constexpr const char* kHelperStillRunningText = "更新助手仍在运行或记录不可用";
inline constexpr const char* kExecutionReadFailedText = "更新执行记录读取失败";
inline constexpr const char* kExecutionIncompleteText = "更新执行记录不完整";

inline constexpr std::string_view kExecutionLockContent = "Single-use helper intent";
inline constexpr std::string_view kCancelContent = "cancel";
inline constexpr const char* kUpdateLockName = "Tovren-update.lock";
inline constexpr const char* kAppImageAsset = "console-linux-x86_64-appimage";
inline constexpr const char* kPortableAsset = "console-windows-x64-portable";

inline constexpr std::uint64_t kJobReadCap = 262144;
inline constexpr std::uint64_t kTokenReadCap = 32;
inline constexpr std::uint64_t kUpdateLockReadCap = 32768;

// The job record. Serialised compactly with the keys in declaration order; the two optional
// members are left out when absent.
struct Job {
    std::filesystem::path target;   // the console executable to replace
    std::filesystem::path package;  // package file in the install folder
    std::string old_sha256;
    signed_updates::Envelope envelope;  // the channel envelope the install verified
    std::uint32_t parent_pid = 0;
    std::string nonce;  // 32 hex digits
    std::optional<std::string> helper_sha256;
    std::optional<signed_updates::Envelope> platform_manifest;
};

// The compact serialisation; a path that is not valid UTF-8 fails with the writer's text.
common::Expected<std::string> write_job(const Job& job);
// The SHA-256 of write_job's bytes, 64 lower-case hex digits.
common::Expected<std::string> job_digest(const Job& job);
// Reads job.json: the strict record reader, then the exact bytes write_job gives, then the
// path and nonce forms, then the update path checks of target and package.
common::Expected<Job> read_job(const std::filesystem::path& job_path);
// read_job, then the digest must equal `expected` byte for byte.
common::Expected<Job> load_verified_job(const std::filesystem::path& job_path,
                                        const std::optional<std::string>& expected);

// job.json with its extension replaced: job_sibling(path, "go") is job.go.
std::filesystem::path job_sibling(const std::filesystem::path& job_path, std::string_view extension);
// The platform asset the executable at `path` is: the AppImage kind for the extension "AppImage".
std::string platform_asset_name(const std::filesystem::path& path);
// "Tovren-<role>-<nonce>.<AppImage|exe>" beside the target; roles are "incoming", "previous",
// "rejected".
std::filesystem::path staged_file_path(const std::filesystem::path& target, std::string_view role,
                                       std::string_view nonce);
// Tovren-update.lock beside the target.
std::filesystem::path update_lock_path(const std::filesystem::path& target);
// The lock's content: the job path as UTF-8 (invalid bytes replaced), no line end.
std::string update_lock_content(const std::filesystem::path& job_path);

common::Status check_update_lock(const std::filesystem::path& job_path, const std::filesystem::path& lock_path);
common::Status release_update_lock(const std::filesystem::path& job_path, const std::filesystem::path& lock_path);

// The helper run's execution lock, held open and exclusively locked; closing releases it.
class ExecutionLock {
public:
    ExecutionLock() = default;
    explicit ExecutionLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
    ExecutionLock(ExecutionLock&&) = default;
    ExecutionLock& operator=(ExecutionLock&&) = default;
    virtual ~ExecutionLock() = default;

private:
    common::UniqueFd fd_;
};

// Opens job.execution.lock and takes its lock without waiting; fails while another process
// holds it, when the file is missing, or when its content is not exactly the intent text.
common::Expected<ExecutionLock> open_execution_lock(const std::filesystem::path& lock_path);

// 16 random bytes as 32 lower-case hex digits.
common::Expected<std::string> new_install_nonce();

// Whether an entry of that name exists, not following links (a dangling link exists); none when
// that cannot be determined.
std::optional<bool> entry_exists(const std::filesystem::path& path);

// Clean-up of an install folder that was never handed over: keeps everything while a helper run
// may still work on it, otherwise removes the created files last first, then the folder.
void discard_install_dir(const common::InstallStaging& staging);

// The install folder's job path.
inline std::filesystem::path job_path_in(const std::filesystem::path& install_dir) { return install_dir / "job.json"; }

}  // namespace console_update

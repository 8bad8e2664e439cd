#pragma once
// The settings-file helpers every subsystem uses: the user-data folder lock (".config.lock")
// and the atomic settings write that keeps the previous content as a ".bak" copy.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/files.h"

namespace common {

inline constexpr const char* kConfigLockName = ".config.lock";
inline constexpr Millis kConfigLockWait{5000};
inline constexpr Millis kConfigLockRetry{20};

inline constexpr const char* kConfigLockFailedPrefix = "无法锁定配置目录：";
inline constexpr const char* kConfigLockWouldBlock = "lock acquisition failed because the operation would block";
inline constexpr const char* kConfigLockIoError = "lock acquisition failed due to I/O error";
inline constexpr const char* kUserDataDirInvalid = "用户数据目录无效";
inline constexpr const char* kUserDataFileNameInvalid = "用户数据文件名无效";

// Holds the folder lock until destroyed (or release()d). Move-only.
class ConfigLock {
public:
    ConfigLock() = default;
    explicit ConfigLock(UniqueFd fd) : fd_(std::move(fd)) {}
    bool held() const { return fd_.valid(); }
    void release() { fd_.reset(); }

private:
    UniqueFd fd_;
};

// Creates the folder (create_private_update_dir), then takes an exclusive flock on its
// ".config.lock": at once, then every `retry` until `wait` has passed. flock, not fcntl locks,
// so two callers in one process exclude each other too. Never take it twice in one thread.
// Errors: the path checks' texts, the system's text when the lock file cannot be opened, or
// "无法锁定配置目录：" + "lock acquisition failed because the operation would block" (timed out)
// / "lock acquisition failed due to I/O error".
Expected<ConfigLock> lock_config_dir(const std::filesystem::path& dir, Clock& clock = system_clock(),
                                    Millis wait = kConfigLockWait, Millis retry = kConfigLockRetry);

// "name.json" -> "name.bak" (the extension replaced; added when there is none).
std::filesystem::path user_file_backup_path(const std::filesystem::path& target);

// Atomically replaces `path` with `bytes`; when the target existed, its previous content first
// becomes the ".bak" copy beside it. Does not take the folder lock. On failure the target is
// left as it was and no temporary file stays behind. Errors: "用户数据目录无效" (no parent),
// "用户数据文件名无效" (name not UTF-8), else the system's error text.
Status write_user_file(const std::filesystem::path& path, std::string_view bytes);

// The same under the folder lock: lock_config_dir(dir), then write_user_file(dir / name).
// `name` must be one plain file name. Must not be called while this thread holds the lock.
Status write_user_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                       Clock& clock = system_clock());

// The two temporary names of one write: ".<name>.<pid>.<n>.tmp" and ".<name>.<pid>.<n>.bak.tmp".
std::filesystem::path user_temp_path(const std::filesystem::path& target, long long pid, std::uint64_t n);
std::filesystem::path user_backup_temp_path(const std::filesystem::path& target, long long pid, std::uint64_t n);

// Removes what interrupted writes left in `dir`: regular files named as the two temporaries above
// whose process no longer runs (a live process, this one included, may still be writing). Other
// entries are left alone. Call it under the folder lock. Returns the names removed.
std::vector<std::string> remove_stale_user_temps(const std::filesystem::path& dir);

}  // namespace common

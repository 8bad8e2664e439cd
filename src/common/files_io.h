#pragma once
// Private to src/common: the low-level steps the update-file and settings-file writers share.
// Each returns 0 or an errno value and honours the fault-injection hook of its step.
#include <filesystem>
#include <string_view>

#include "common/files.h"
#include "common/files_faults.h"

namespace common::io {

// open(O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC), mode 0600.
int create_exclusive(const std::filesystem::path& path, UniqueFd& out);
// Writes every byte, retrying short writes and EINTR; write_all also honours the Write fault.
int write_fully(int fd, std::string_view bytes);
int write_all(int fd, std::string_view bytes, const std::filesystem::path& path);
int sync_fd(int fd, const std::filesystem::path& path);
// fsync of the folder itself, so a create or rename inside it survives a power cut.
int sync_dir(const std::filesystem::path& dir);
// rename(2) then sync_dir of the target's folder.
int rename_and_sync(const std::filesystem::path& from, const std::filesystem::path& to,
                    FileStep step = FileStep::Rename);
// The folder a path's entry lives in ("." never occurs: callers pass absolute paths).
std::filesystem::path parent_of(const std::filesystem::path& path);

}  // namespace common::io

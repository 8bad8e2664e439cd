#pragma once
// The operating-system calls of the update transactions (Linux implementation in linux/).
#include <cstddef>
#include <filesystem>
#include <span>

#include "common/expected.h"
#include "common/files.h"

namespace console_update::os {

// The running executable's path. A file that was deleted or replaced while running has no
// usable path: its text names that, and the path is never trimmed into another file's name.
common::Expected<std::filesystem::path> running_executable();

// The path with every link resolved by the file system; the system's text on failure.
common::Expected<std::filesystem::path> final_path(const std::filesystem::path& path);

// Fills `out` from the kernel's random source; false when it cannot.
bool random_bytes(std::span<std::byte> out);

// Opens an existing file for reading (close-on-exec, links not followed) and takes its exclusive
// lock without waiting. Fails when the file is missing or another process holds the lock.
common::Expected<common::UniqueFd> open_locked(const std::filesystem::path& path);

}  // namespace console_update::os

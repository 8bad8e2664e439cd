#pragma once
// Safe file operations for the program's own files: path checks that refuse links, capped
// reads re-checked on the open file, exclusive creation, and atomic replacement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace common {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now; returns the errno of a failed close, else 0.
    int reset();

private:
    int fd_ = -1;
};

// Creates a new temporary file beside `target`, named "<name>.<pid>-<counter>.tmp" with the next
// counter value whose name is free: a crashed process whose id this one now carries may have left
// files of the names it would form. Returns 0 (with `temp` and `out` set) or the errno of the last try.
int create_temp_beside(const std::filesystem::path& target, unsigned mode, std::filesystem::path& temp, UniqueFd& out);

// Error texts, exactly as callers and pages see them.
inline constexpr const char* kUnsafeUpdatePath = "Unsafe update path";
inline constexpr const char* kUpdatePathMetadataDenied = "Update path metadata denied";
inline constexpr const char* kUpdatePathSymlink = "Update path contains symlink/junction";
inline constexpr const char* kCannotCreatePrivateDir = "Cannot create private update directory";
inline constexpr const char* kStagingFileUnavailable = "Update staging file already exists or is unavailable";
inline constexpr const char* kStagingWriteFailed = "Update staging write failed";
inline constexpr const char* kUpdateFileUnavailable = "Update file unavailable";
inline constexpr const char* kNotRegularFile = "Update input is not a regular file";
inline constexpr const char* kUpdateFileOpenFailed = "Update file open failed";
inline constexpr const char* kUpdateFileMetadataFailed = "Update file metadata failed";
inline constexpr const char* kUpdateFileRedirected = "Update file redirected";
inline constexpr const char* kUpdateFileTooLarge = "Update file too large";
inline constexpr const char* kUpdateFileReadFailed = "Update file read failed";
inline constexpr const char* kUpdateFileGrew = "Update file grew while reading";
inline constexpr const char* kUpdateFileRenameFailed = "Update file rename failed";
inline constexpr const char* kUpdateDirectoryMissing = "Update directory missing";
inline constexpr const char* kUpdateClock = "Update clock";
inline constexpr const char* kCannotCreateInstallDir = "Cannot create exclusive install directory";
inline constexpr const char* kReportTargetNotRegular = "Report target is not a regular file";

// Refuses a path that is not absolute, has a ".." component, or whose existing components
// (the path itself or any ancestor) include a symbolic link. Missing components pass.
Status check_update_path(const std::filesystem::path& path);

// Creates the directory and its missing parents (mode 0700), checking the path before and after;
// the program's own folders on the path are tightened (tighten_own_dirs).
Status create_private_update_dir(const std::filesystem::path& dir);

// Folders outside the update area (the logs, the web view's data): creates `dir` and its missing
// parents 0700 without the update path checks, then tighten_own_dirs(dir). 0 or an errno value.
int create_private_dirs(const std::filesystem::path& dir);

// Clears the group and other bits of every existing folder of `path` at or below the first
// component named after the application identifier: the program's own folders, never the ones
// above them (the XDG base folders, home). Links are not followed; only this user's folders change.
void tighten_own_dirs(const std::filesystem::path& path);

// The same for one folder the program owns by another name (the web view's folder), and for the
// regular files directly inside a folder (made 0600).
void tighten_dir(const std::filesystem::path& dir);
void tighten_files_in(const std::filesystem::path& dir);

// Creates a new file for writing; fails when any entry of that name exists (a dangling link too).
Expected<UniqueFd> create_exclusive_update_file(const std::filesystem::path& path);

// Creates the file exclusively, writes and flushes it (and its folder). Removed on failure.
Status write_new_update_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file of at most max_bytes bytes. Never blocks on a FIFO or device.
Expected<std::string> read_update_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Renames source over target, replacing it, and flushes the target's folder.
Status rename_update_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Replaces or creates the file atomically through a temporary file beside it and a rename.
// On failure the old content stays and no temporary file is left behind.
Status write_update_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A one-shot report (probe and smoke output): write_update_file_atomic of the path, taken from
// the current folder when relative. The folder must exist, and an entry already of that name must
// be a regular file: a FIFO, device or folder is refused, never opened. The file is 0600.
Status write_report_file(const std::filesystem::path& path, std::string_view bytes);

// The temporary name write_update_file_atomic uses: the extension replaced by
// "<pid>-<unix ns>-<counter>.tmp" (added when the name has none).
std::filesystem::path update_temp_path(const std::filesystem::path& target, long long pid,
                                       std::int64_t unix_ns, std::uint64_t counter);

// An install directory under construction; discarding it belongs to the staging code.
struct InstallStaging {
    std::filesystem::path dir;
    std::vector<std::filesystem::path> created;  // in creation order
    bool handed_over = false;
};

// Creates exactly this directory (its parent must exist, it must not).
Expected<InstallStaging> create_install_dir(const std::filesystem::path& dir);

// Creates the file exclusively, records it in staging.created, writes and flushes it. A failed
// write leaves the file listed for the discard.
Status write_install_file(InstallStaging& staging, const std::filesystem::path& path, std::string_view bytes);

// The operating system's text for an errno value ("No such file or directory").
std::string system_error_text(int err);

}  // namespace common

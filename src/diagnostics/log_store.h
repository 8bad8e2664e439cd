#pragma once
// The file operations of the log writer, behind one seam so tests can fail or hold them.
// The POSIX store refuses links and anything but regular files in place of a log file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace diagnostics {

inline constexpr const char* kLogFileName = "console.jsonl";

// Generation 0 is "console.jsonl", generation n > 0 is "console.{n}.jsonl".
std::filesystem::path log_file_path(const std::filesystem::path& dir, unsigned generation);

// Every operation answers none on success or the error's text.
using FsError = std::optional<std::string>;

struct ExistsResult {
    bool exists = false;
    FsError error;
};

struct ReadResult {
    std::optional<std::string> content;
    std::string error;  // when content is none
};

class LogStore {
public:
    virtual ~LogStore() = default;
    virtual FsError create_directories(const std::filesystem::path& dir) = 0;
    // Size of the entry itself (a link is not followed); none when it cannot be read.
    virtual std::optional<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
    virtual ExistsResult exists(const std::filesystem::path& path) = 0;
    virtual FsError remove(const std::filesystem::path& path) = 0;
    virtual FsError rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Opens for appending (created when absent), writes all bytes, closes.
    virtual FsError append(const std::filesystem::path& path, std::string_view bytes) = 0;
    // The whole regular file, refusing links, other kinds of file and files over `cap` bytes.
    virtual ReadResult read_bounded(const std::filesystem::path& path, std::uint64_t cap) = 0;
};

class PosixLogStore : public LogStore {
public:
    FsError create_directories(const std::filesystem::path& dir) override;
    std::optional<std::uint64_t> file_size(const std::filesystem::path& path) override;
    ExistsResult exists(const std::filesystem::path& path) override;
    FsError remove(const std::filesystem::path& path) override;
    FsError rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    FsError append(const std::filesystem::path& path, std::string_view bytes) override;
    ReadResult read_bounded(const std::filesystem::path& path, std::uint64_t cap) override;
};

}  // namespace diagnostics

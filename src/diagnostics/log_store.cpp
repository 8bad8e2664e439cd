/*
 * Carries out the log writer's file operations with POSIX calls and the common file helpers, and
 * turns failures into texts for the caller. Path checks use lstat and append opens with
 * O_NOFOLLOW, so a link is seen as itself and not as its target. No state is kept between calls:
 * append opens and closes the file each time, so a rename in between needs no reopening.
 */
#include "diagnostics/log_store.h"

#include "common/files.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace diagnostics {
namespace {

std::string os_error_text(int err) {
    return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership, so the destructor will not close the descriptor a second time.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

std::filesystem::path log_file_path(const std::filesystem::path& dir, unsigned generation) {
    if (generation == 0) return dir / kLogFileName;
    return dir / ("console." + std::to_string(generation) + ".jsonl");
}

FsError PosixLogStore::create_directories(const std::filesystem::path& dir) {
    // 0700, and the program's own folders on the way tightened: the log is for this user only.
    if (int e = common::create_private_dirs(dir)) return os_error_text(e);
    common::tighten_dir(dir);
    return std::nullopt;
}

std::optional<std::uint64_t> PosixLogStore::file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Only ENOENT means absent. Other failures, such as a directory that may not be searched, are
// reported as errors so the caller does not take them for a free name.
ExistsResult PosixLogStore::exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return {true, std::nullopt};
    if (errno == ENOENT) return {false, std::nullopt};
    return {false, os_error_text(errno)};
}

FsError PosixLogStore::remove(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return os_error_text(errno);
    return std::nullopt;
}

FsError PosixLogStore::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return os_error_text(errno);
    return std::nullopt;
}

FsError PosixLogStore::append(const std::filesystem::path& path, std::string_view bytes) {
    // O_NOFOLLOW refuses a link in place of the log; O_NONBLOCK keeps a FIFO from hanging the open.
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.get() < 0) return os_error_text(errno);
    // Checked on the open descriptor, not the path, so the file tested is the one written to even
    // if the path changes meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error_text(errno);
    if (!S_ISREG(st.st_mode)) return std::string("Log file is not a regular file");
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done; an interrupted call is
    // repeated.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a delayed write error, which the destructor would discard.
    if (::close(fd.release()) != 0) return os_error_text(errno);
    return std::nullopt;
}

ReadResult PosixLogStore::read_bounded(const std::filesystem::path& path, std::uint64_t cap) {
    auto content = common::read_update_file(path, cap);
    if (!content) return {std::nullopt, content.error()};
    return {std::move(*content), {}};
}

}  // namespace diagnostics

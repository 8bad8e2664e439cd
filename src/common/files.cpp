/*
 * Implements file operations that report failures as errno values or fixed error texts. The update
 * functions check a path for links, act on it, and mostly check it again, since a check only
 * describes the moment it ran. A replacement is written to a temporary file in the same folder,
 * flushed, closed and then renamed over the target, followed by a flush of the folder. The helpers
 * in namespace io ask the fault hook before the real system call, so a test can make a chosen step
 * fail. The hook and the two name counters are shared by the whole process.
 */
#include "common/files.h"

#include "common/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "common/files_faults.h"
#include "common/files_io.h"

namespace fs = std::filesystem;

namespace common {

// ---------------------------------------------------------------- fault hook

namespace {

// Function-local statics are built on first use, so the hook and its lock work even when reached
// during static initialization. Hold this mutex for every access to hook_slot().
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

FileFaultHook& hook_slot() {
    static FileFaultHook hook;
    return hook;
}

// Counter of temporary names, shared by every writer of update files in this process.
std::atomic<std::uint64_t> g_update_temp_counter{0};
// The same for create_temp_beside.
std::atomic<std::uint64_t> g_beside_temp_counter{0};

}  // namespace

// O_EXCL lets the kernel decide whether a name is free, with no gap between test and creation.
// With target "/a/log.txt", process id 42 and counter 0, the first try is "/a/log.txt.42-0.tmp".
int create_temp_beside(const fs::path& target, unsigned mode, fs::path& temp, UniqueFd& out) {
    constexpr int kMaxNameAttempts = 64;
    const std::string prefix = target.filename().string() + "." + std::to_string(::getpid()) + "-";
    for (int attempt = 0;; ++attempt) {
        temp = target.parent_path() / (prefix + std::to_string(g_beside_temp_counter.fetch_add(1)) + ".tmp");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            out = UniqueFd(fd);
            return 0;
        }
        // Only a taken name is worth another try; other errors return at once. The 64th taken name
        // in a row returns EEXIST.
        if (errno != EEXIST || attempt + 1 >= kMaxNameAttempts) return errno;
    }
}

const char* file_step_name(FileStep step) {
    switch (step) {
        case FileStep::TempCreate: return "temp-create";
        case FileStep::Write: return "write";
        case FileStep::Fsync: return "fsync";
        case FileStep::BakCopy: return "bak-copy";
        case FileStep::BakRename: return "bak-rename";
        case FileStep::Rename: return "rename";
        case FileStep::DirFsync: return "dir-fsync";
    }
    // Reached for a value with no case above. Leaving out a default label lets the compiler warn
    // when a new step has no name.
    return "?";
}

// Keeps the replaced hook so that the destructor can put it back. Nested scopes must therefore end
// in reverse order of creation.
ScopedFileFault::ScopedFileFault(FileFaultHook hook) {
    std::lock_guard lock(hook_mutex());
    previous_ = std::exchange(hook_slot(), std::move(hook));
}

ScopedFileFault::~ScopedFileFault() {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(previous_);
}

// Returns 0 to let the real step run; callers return any other value as if it were the errno of
// that step.
int injected_fault(FileStep step, const fs::path& path) {
    FileFaultHook hook;
    {
        std::lock_guard lock(hook_mutex());
        if (!hook_slot()) return 0;
        // The hook is copied under the lock and called after its release, so a hook that itself
        // reaches this function or installs another fault does not deadlock.
        hook = hook_slot();
    }
    return hook(step, path);
}

// ---------------------------------------------------------------- descriptors, texts

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

int UniqueFd::reset() {
    if (fd_ < 0) return 0;
    // The member becomes -1 before close runs, so a failed close is never repeated. Linux frees
    // the number even then, and another thread may already have been given it.
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

std::string system_error_text(int err) { return std::generic_category().message(err); }

// ---------------------------------------------------------------- shared low-level steps

namespace io {

// `out` changes only on success. An injected fault returns before the open, so it leaves no file
// behind.
int create_exclusive(const fs::path& path, UniqueFd& out) {
    if (int e = injected_fault(FileStep::TempCreate, path)) return e;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    out = UniqueFd(fd);
    return 0;
}

int write_all(int fd, std::string_view bytes, const fs::path& path) {
    if (int e = injected_fault(FileStep::Write, path)) return e;
    return write_fully(fd, bytes);
}

// One write may take only part of the data: if 4 of 10 bytes are accepted, the next round offers
// the remaining 6. Empty input returns 0 without a system call.
int write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress on a non-empty request would otherwise loop forever.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int sync_fd(int fd, const fs::path& path) {
    if (int e = injected_fault(FileStep::Fsync, path)) return e;
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Flushing a file does not make its directory entry durable; a creation or rename needs its folder
// flushed as well.
int sync_dir(const fs::path& dir) {
    if (int e = injected_fault(FileStep::DirFsync, dir)) return e;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    UniqueFd guard(fd);
    if (::fsync(fd) != 0 && errno != EINVAL) return errno;  // EINVAL: the file system has no dir sync
    return 0;
}

// A bare name such as "x" gives an empty path, which write_update_file_atomic refuses.
fs::path parent_of(const fs::path& path) {
    fs::path p = path;
    if (!p.has_filename()) p = p.parent_path();  // "/a/b/" names "/a/b"
    return p.parent_path();
}

// Both paths must be on one file system, or rename fails. Only the folder of `to` is flushed.
int rename_and_sync(const fs::path& from, const fs::path& to, FileStep step) {
    if (int e = injected_fault(step, to)) return e;
    if (::rename(from.c_str(), to.c_str()) != 0) return errno;
    return sync_dir(parent_of(to));
}

}  // namespace io

// ---------------------------------------------------------------- path checks

namespace {

// The path itself and every ancestor up to "/", the path first.
std::vector<fs::path> path_chain(const fs::path& path) {
    // "/a/b" and "/a/b/" both give "/a/b", "/a", "/". The functions that create folders walk this
    // backwards, so parents come first.
    std::vector<fs::path> chain;
    fs::path acc;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        acc /= part;
        chain.push_back(acc);
    }
    return {chain.rbegin(), chain.rend()};
}

// Refusing ".." keeps the component-by-component walk in step with the kernel, which would resolve
// ".." after following a link.
bool is_plain_absolute(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return false;
    for (const auto& part : path) {
        if (part == "..") return false;
    }
    return true;
}

// A folder that is one of the user's base folders or lies above one (/, /home, ~, ~/.config)
// belongs to the user's own setup: a linked home or a linked ~/.config is common on Linux and no
// sign of redirection. Everything from the application's folders down is checked.
bool holds_user_base(const fs::path& p, const std::vector<fs::path>& bases) {
    // Whole components are compared. With the base "/home/u/.config", "/home/u" matches,
    // "/home/us" differs at its last component, and "/home/u/.config/app" runs past the end of the
    // base, so neither of those matches.
    const fs::path n = p.lexically_normal();
    for (const auto& base : bases) {
        auto it = base.begin();
        bool prefix = true;
        for (const auto& part : n) {
            if (part.empty()) continue;
            if (it == base.end() || *it != part) {
                prefix = false;
                break;
            }
            ++it;
        }
        if (prefix) return true;
    }
    return false;
}

}  // namespace

Status check_update_path(const fs::path& path) {
    if (!is_plain_absolute(path)) return Unexpected(kUnsafeUpdatePath);
    const auto bases = user_base_dirs();
    for (const auto& p : path_chain(path)) {
        // Links are tolerated here, at or above a base folder, and nowhere else on the path.
        if (holds_user_base(p, bases)) continue;
        struct stat st {};
        // lstat describes the link itself; stat would follow it and the test below would never see
        // one.
        if (::lstat(p.c_str(), &st) != 0) {
            // Below a missing entry or a plain file nothing can exist yet; the caller's own step fails.
            if (errno == ENOENT || errno == ENOTDIR) continue;
            // An entry that cannot be inspected cannot be ruled out as a link, so the path is
            // refused.
            return Unexpected(kUpdatePathMetadataDenied);
        }
        if (S_ISLNK(st.st_mode)) return Unexpected(kUpdatePathSymlink);
    }
    return Status{};
}

namespace {

// Clears group and other bits of one entry of this user, never following a link.
void tighten_entry(const fs::path& p, bool want_dir, mode_t keep) {
    // `keep` is a mask, not a target mode, so bits are only ever removed: 0755 with 0700 becomes
    // 0700, while 0500 stays 0500. Failures are ignored, since callers get no result.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
    if ((st.st_mode & 07777 & ~keep) != 0) ::chmod(p.c_str(), st.st_mode & keep);
}

}  // namespace

void tighten_dir(const fs::path& dir) { tighten_entry(dir, true, 0700); }

void tighten_files_in(const fs::path& dir) {
    // With the error_code overloads a missing or unreadable folder ends the loop quietly instead
    // of throwing.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        tighten_entry(it->path(), false, 0600);
}

void tighten_own_dirs(const fs::path& path) {
    bool own = false;
    fs::path acc;
    for (const auto& part : path) {
        acc /= part;
        // Once true, this stays true for all deeper components. A path without the identifier
        // changes nothing.
        own = own || part == kAppIdentifier;
        if (own) tighten_dir(acc);
    }
}

int create_private_dirs(const fs::path& dir) {
    const auto chain = path_chain(dir);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // EEXIST is accepted whatever the entry is; the stat after the loop settles whether the
        // result is a folder.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    // stat follows links, so a linked folder is accepted here, unlike in
    // create_private_update_dir.
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    tighten_own_dirs(dir);
    return 0;
}

Status create_private_update_dir(const fs::path& dir) {
    if (auto s = check_update_path(dir); !s) return s;
    const auto bases = user_base_dirs();
    auto chain = path_chain(dir);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // Parents are made first. A folder just created needs no look at its type; an existing one
        // below the base folders is examined again.
        if (::mkdir(it->c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return Unexpected(kCannotCreatePrivateDir);
        if (holds_user_base(*it, bases)) continue;
        struct stat st {};
        if (::lstat(it->c_str(), &st) != 0) return Unexpected(kCannotCreatePrivateDir);
        // A link swapped in since the check is the check's to name; anything else is in the way.
        if (S_ISLNK(st.st_mode)) return Unexpected(kUpdatePathSymlink);
        if (!S_ISDIR(st.st_mode)) return Unexpected(kCannotCreatePrivateDir);
    }
    tighten_own_dirs(dir);
    // The second check catches a link that appeared on the path while the folders were being made.
    return check_update_path(dir);
}

Expected<UniqueFd> create_exclusive_update_file(const fs::path& path) {
    // O_NOFOLLOW and O_EXCL guard only the last component of the path; this check covers the
    // folders above it.
    if (auto s = check_update_path(path); !s) return Unexpected(s.error());
    UniqueFd fd;
    if (io::create_exclusive(path, fd) != 0) return Unexpected(kStagingFileUnavailable);
    return Expected<UniqueFd>(std::move(fd));
}

namespace {

// write_new_update_file with the reason of a failed create kept, so the atomic writer can step
// past a stale temporary name.
Status write_new_file(const fs::path& path, std::string_view bytes, int* create_errno) {
    // `create_errno` is written only when the creation itself fails, so the caller must preset it
    // to 0 to tell that case from later failures.
    if (auto s = check_update_path(path); !s) return s;
    UniqueFd fd;
    if (int e = io::create_exclusive(path, fd)) {
        if (create_errno) *create_errno = e;
        return Unexpected(kStagingFileUnavailable);
    }
    // Used only after this call has created the file, so an entry that was already there is never
    // deleted.
    auto discard = [&](Status s) {
        fd.reset();
        ::unlink(path.c_str());
        return s;
    };
    if (io::write_all(fd.get(), bytes, path) != 0 || io::sync_fd(fd.get(), path) != 0)
        return discard(Unexpected(kStagingWriteFailed));
    // close can report a delayed write error, which the destructor would drop, so it is called
    // explicitly and its result counts.
    if (fd.reset() != 0) return discard(Unexpected(kStagingWriteFailed));
    if (io::sync_dir(io::parent_of(path)) != 0) return discard(Unexpected(kStagingWriteFailed));
    if (auto s = check_update_path(path); !s) return discard(s);
    return Status{};
}

}  // namespace

Status write_new_update_file(const fs::path& path, std::string_view bytes) {
    return write_new_file(path, bytes, nullptr);
}

Expected<std::string> read_update_file(const fs::path& path, std::uint64_t max_bytes) {
    using R = Expected<std::string>;
    if (auto s = check_update_path(path); !s) return Unexpected(s.error());

    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return Unexpected(kUpdateFileUnavailable);
    if (!S_ISREG(before.st_mode)) return Unexpected(kNotRegularFile);

    // O_NONBLOCK so a FIFO or device swapped in after the lstat cannot stall the open.
    int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (raw < 0) return Unexpected(kUpdateFileOpenFailed);
    UniqueFd fd(raw);

    if (auto s = check_update_path(path); !s) return Unexpected(s.error());

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Unexpected(kUpdateFileMetadataFailed);
    // Device and inode number together identify a file, so a mismatch means the name pointed
    // elsewhere between the lstat and the open.
    if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino)
        return Unexpected(kUpdateFileRedirected);
    // Refuses an oversized file before reading; the loop below enforces the limit again on the
    // bytes actually read.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Unexpected(kUpdateFileTooLarge);

    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Unexpected(kUpdateFileReadFailed);

    // Reading may go one byte past the limit to notice growth: with a maximum of 10, 10 bytes pass
    // and an 11th gives the "grew" error. At the largest value the addition would wrap to 0 and
    // nothing would be read.
    const std::uint64_t limit =
        max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (out.size() < limit) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Unexpected(kUpdateFileReadFailed);
        }
        // A file that shrank after the fstat simply ends early, and the shorter content is
        // returned.
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (out.size() > max_bytes) return Unexpected(kUpdateFileGrew);
    return R(std::move(out));
}

Status rename_update_file(const fs::path& source, const fs::path& target) {
    if (auto s = check_update_path(source); !s) return s;
    if (auto s = check_update_path(target); !s) return s;
    if (io::rename_and_sync(source, target) != 0) return Unexpected(kUpdateFileRenameFailed);
    return Status{};
}

// "state.json" with process id 42, time 5 and counter 7 becomes "state.42-5-7.tmp". The folder
// stays the same, which keeps the later rename within one directory.
fs::path update_temp_path(const fs::path& target, long long pid, std::int64_t unix_ns, std::uint64_t counter) {
    fs::path tmp = target;
    tmp.replace_extension(std::to_string(pid) + "-" + std::to_string(unix_ns) + "-" + std::to_string(counter) +
                          ".tmp");
    return tmp;
}

Status write_update_file_atomic(const fs::path& path, std::string_view bytes) {
    if (auto s = check_update_path(path); !s) return s;
    fs::path parent = io::parent_of(path);
    if (parent.empty() || !path.has_filename()) return Unexpected(kUpdateDirectoryMissing);
    if (auto s = create_private_update_dir(parent); !s) return s;

    // A temporary file left by a crashed process with a reused id may hold the name we would
    // form; step to the next counter value rather than fail the save.
    constexpr int kMaxNameAttempts = 64;
    for (int attempt = 0;; ++attempt) {
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        // A system clock set before 1970 would put a negative number in the name.
        if (since_epoch.count() < 0) return Unexpected(kUpdateClock);
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
        fs::path tmp = update_temp_path(path, ::getpid(), ns, g_update_temp_counter.fetch_add(1));

        int create_errno = 0;
        auto written = write_new_file(tmp, bytes, &create_errno);
        if (!written) {
            // A failed write or flush leaves create_errno at 0 and so returns at once; only a name
            // already taken leads to another round.
            if (create_errno == EEXIST && attempt + 1 < kMaxNameAttempts) continue;
            return written;
        }
        // write_new_file cleans up only its own failures, so from here on the temporary file must
        // be removed by this function.
        if (auto s = rename_update_file(tmp, path); !s) {
            ::unlink(tmp.c_str());
            return s;
        }
        return Status{};
    }
}

Status write_report_file(const fs::path& path, std::string_view bytes) {
    if (path.empty() || !path.has_filename()) return Unexpected(kUpdateDirectoryMissing);
    std::error_code ec;
    const fs::path target = path.is_absolute() ? path : fs::absolute(path, ec);
    // Making a relative path absolute needs the current folder, and looking that up can fail.
    if (ec) return Unexpected(kUnsafeUpdatePath);
    if (auto s = check_update_path(target); !s) return s;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return Unexpected(kReportTargetNotRegular);
    } else if (errno != ENOENT) {
        return Unexpected(kUpdatePathMetadataDenied);
    }
    // write_update_file_atomic would create missing folders, so the rule that the folder must
    // exist has to be enforced before calling it.
    if (::lstat(io::parent_of(target).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Unexpected(kUpdateDirectoryMissing);
    return write_update_file_atomic(target, bytes);
}

Expected<InstallStaging> create_install_dir(const fs::path& dir) {
    using R = Expected<InstallStaging>;
    if (auto s = check_update_path(dir); !s) return Unexpected(s.error());
    // An existing entry counts as a failure, so on success the folder was made by this call.
    if (::mkdir(dir.c_str(), 0700) != 0) return Unexpected(kCannotCreateInstallDir);
    // If the path turns out to be linked after the creation, the new folder is removed again;
    // rmdir only removes it while it is empty.
    if (auto s = check_update_path(dir); !s) {
        ::rmdir(dir.c_str());
        return Unexpected(s.error());
    }
    return R(InstallStaging{dir, {}, false});
}

Status write_install_file(InstallStaging& staging, const fs::path& path, std::string_view bytes) {
    auto created = create_exclusive_update_file(path);
    if (!created) return Unexpected(created.error());
    // Recorded before the first write, so that a failure in any later step still leaves the file
    // listed.
    staging.created.push_back(path);
    UniqueFd fd = std::move(created).value();
    bool ok = io::write_all(fd.get(), bytes, path) == 0 && io::sync_fd(fd.get(), path) == 0;
    // reset() stands on the left so that the file is closed even when the write has already
    // failed.
    ok = fd.reset() == 0 && ok;
    ok = ok && io::sync_dir(io::parent_of(path)) == 0;
    if (!ok) return Unexpected(kStagingWriteFailed);
    return check_update_path(path);
}

}  // namespace common

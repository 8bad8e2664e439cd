#include "common/settings_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <system_error>

#include "common/files_faults.h"
#include "common/files_io.h"
#include "common/utf8.h"

namespace fs = std::filesystem;

namespace common {

namespace {

// One counter for every settings write in this process, so concurrent writes never share a name.
std::atomic<std::uint64_t> g_user_temp_counter{0};

constexpr int kMaxNameAttempts = 64;
constexpr const char* kNotRegular = "Not a regular file";

bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Status fail_errno(int err) { return Unexpected(system_error_text(err)); }

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Copies the target's current content into a new backup temporary file and flushes it.
// The target is opened without following a link and without blocking, and must be a regular file.
int copy_to_backup_temp(const fs::path& target, const fs::path& bak_tmp, bool& bak_tmp_created,
                        std::string& error) {
    auto fail = [&](int err) {
        error = system_error_text(err);
        return err;
    };
    int raw = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (raw < 0) return fail(errno);
    UniqueFd src(raw);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? system_error_text(EISDIR) : kNotRegular;
        return EINVAL;
    }

    UniqueFd dst;
    if (int e = io::create_exclusive(bak_tmp, dst)) return fail(e);
    bak_tmp_created = true;
    if (int e = injected_fault(FileStep::BakCopy, bak_tmp)) return fail(e);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(src.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        if (int e = io::write_fully(dst.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return fail(e);
    }
    if (int e = io::sync_fd(dst.get(), bak_tmp)) return fail(e);
    if (int e = dst.reset()) return fail(e);
    return 0;
}

}  // namespace

fs::path user_file_backup_path(const fs::path& target) {
    fs::path bak = target;
    bak.replace_extension("bak");
    return bak;
}

fs::path user_temp_path(const fs::path& target, long long pid, std::uint64_t n) {
    return io::parent_of(target) /
           ("." + target.filename().string() + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp");
}

fs::path user_backup_temp_path(const fs::path& target, long long pid, std::uint64_t n) {
    return io::parent_of(target) /
           ("." + target.filename().string() + "." + std::to_string(pid) + "." + std::to_string(n) + ".bak.tmp");
}

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id in a temporary's name, or 0 when the name is not one of ours.
long long temp_owner(std::string_view name) {
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(".tmp")) return 0;
    std::string_view rest = name.substr(1, name.size() - 5);
    if (rest.ends_with(".bak")) rest.remove_suffix(4);
    const auto n_dot = rest.rfind('.');
    if (n_dot == std::string_view::npos || !all_digits(rest.substr(n_dot + 1))) return 0;
    rest = rest.substr(0, n_dot);
    const auto pid_dot = rest.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0 || !all_digits(rest.substr(pid_dot + 1))) return 0;
    const long long pid = std::stoll(std::string(rest.substr(pid_dot + 1)));
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? pid : 0;
}

bool process_runs(long long pid) {
    if (pid == ::getpid()) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

std::vector<std::string> remove_stale_user_temps(const fs::path& dir) {
    std::vector<std::string> removed;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const long long pid = temp_owner(name);
        if (pid == 0 || process_runs(pid)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
    }
    return removed;
}

Expected<ConfigLock> lock_config_dir(const fs::path& dir, Clock& clock, Millis wait, Millis retry) {
    using R = Expected<ConfigLock>;
    if (auto s = create_private_update_dir(dir); !s) return Unexpected(s.error());
    const fs::path lock_path = dir / kConfigLockName;
    if (auto s = check_update_path(lock_path); !s) return Unexpected(s.error());

    int raw = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (raw < 0) return Unexpected(system_error_text(errno));
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Unexpected(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Unexpected(kNotRegular);

    const auto started = clock.now();
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return R(ConfigLock(std::move(fd)));
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Unexpected(std::string(kConfigLockFailedPrefix) + kConfigLockIoError);
        if (clock.now() - started >= wait) return Unexpected(std::string(kConfigLockFailedPrefix) + kConfigLockWouldBlock);
        clock.sleep_for(retry);
    }
}

Status write_user_file(const fs::path& path, std::string_view bytes) {
    const fs::path parent = io::parent_of(path);
    if (parent.empty()) return Unexpected(kUserDataDirInvalid);
    const std::string name = path.filename().string();
    if (!plain_file_name(name) || !utf8::is_valid(name)) return Unexpected(kUserDataFileNameInvalid);

    if (int e = create_private_dirs(parent)) return fail_errno(e);

    const fs::path target = parent / name;
    const long long pid = ::getpid();
    fs::path tmp, bak_tmp;
    UniqueFd fd;
    // A crashed process whose id we now carry may have left files of the names we would use.
    for (int attempt = 0;; ++attempt) {
        const std::uint64_t n = g_user_temp_counter.fetch_add(1);
        tmp = user_temp_path(target, pid, n);
        bak_tmp = user_backup_temp_path(target, pid, n);
        if (entry_exists(bak_tmp) && attempt + 1 < kMaxNameAttempts) continue;
        int e = io::create_exclusive(tmp, fd);
        if (e == 0) break;
        if (e != EEXIST || attempt + 1 >= kMaxNameAttempts) return fail_errno(e);
    }

    bool bak_tmp_created = false;
    auto cleanup = [&](Status s) {
        fd.reset();
        ::unlink(tmp.c_str());
        if (bak_tmp_created) ::unlink(bak_tmp.c_str());
        return s;
    };

    if (int e = io::write_all(fd.get(), bytes, tmp)) return cleanup(fail_errno(e));
    if (int e = io::sync_fd(fd.get(), tmp)) return cleanup(fail_errno(e));
    if (int e = fd.reset()) return cleanup(fail_errno(e));

    struct stat st {};
    bool exists = ::lstat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return cleanup(fail_errno(errno));

    if (exists) {
        std::string error;
        if (copy_to_backup_temp(target, bak_tmp, bak_tmp_created, error) != 0) return cleanup(Unexpected(error));
        if (int e = io::rename_and_sync(bak_tmp, user_file_backup_path(target), FileStep::BakRename)) {
            // A failed folder flush comes after the rename: the backup is already in place.
            return cleanup(fail_errno(e));
        }
        bak_tmp_created = false;
    }

    if (int e = io::rename_and_sync(tmp, target)) return cleanup(fail_errno(e));
    return Status{};
}

Status write_user_file(const fs::path& dir, std::string_view name, std::string_view bytes, Clock& clock) {
    if (dir.empty()) return Unexpected(kUserDataDirInvalid);
    if (!plain_file_name(name) || !utf8::is_valid(name)) return Unexpected(kUserDataFileNameInvalid);
    auto lock = lock_config_dir(dir, clock);
    if (!lock) return Unexpected(lock.error());
    return write_user_file(dir / fs::path(std::string(name)), bytes);
}

}  // namespace common

#include "console_update/os.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace console_update::os {

namespace {
constexpr std::string_view kDeletedSuffix = " (deleted)";
}

common::Expected<std::filesystem::path> running_executable() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return common::Unexpected(common::system_error_text(errno));
    if (static_cast<std::size_t>(n) >= buf.size()) return common::Unexpected(common::system_error_text(ENAMETOOLONG));
    buf.resize(static_cast<std::size_t>(n));
    // The kernel marks an unlinked image this way; the name may now belong to another file.
    if (buf.size() >= kDeletedSuffix.size() && buf.ends_with(kDeletedSuffix))
        return common::Unexpected("Running executable was deleted or replaced: " + buf);
    return std::filesystem::path(buf);
}

common::Expected<std::filesystem::path> final_path(const std::filesystem::path& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return common::Unexpected(common::system_error_text(errno));
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
}

bool random_bytes(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

common::Expected<common::UniqueFd> open_locked(const std::filesystem::path& path) {
    common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return common::Unexpected(common::system_error_text(errno));
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return common::Unexpected(common::system_error_text(errno));
    }
    return fd;
}

}  // namespace console_update::os

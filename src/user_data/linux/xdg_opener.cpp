#include "user_data/linux/xdg_opener.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

extern char** environ;

namespace user_data::linux_impl {
namespace {

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may not live in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

pid_t spawn_detached(const char* program, const std::string& arg, std::string& error) {
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
        error = errno_text(rc);
        return -1;
    }
    // Our own descriptors are close-on-exec already; this also keeps out any a library opened
    // without the flag, so the opener never holds a lock or a device of ours.
    int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        error = errno_text(rc);
        return -1;
    }
    std::string program_name = program;
    std::string argument = arg;
    char* argv[] = {program_name.data(), argument.data(), nullptr};
    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = errno_text(rc);
        return -1;
    }
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until we exit, which is harmless.
    }
    return pid;
}

std::optional<std::string> XdgOpener::open(const std::filesystem::path& dir) {
    std::string error;
    if (spawn_detached("xdg-open", dir.string(), error) < 0) return error;
    return std::nullopt;
}

}  // namespace user_data::linux_impl

namespace user_data {

std::shared_ptr<DirectoryOpener> system_opener() { return std::make_shared<linux_impl::XdgOpener>(); }

}  // namespace user_data

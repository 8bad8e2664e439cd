#include "console_update/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace console_update::os {

namespace {

int pidfd_open(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Readable once the process has ended (a zombie too).
common::Expected<bool> pidfd_ended(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = poll(&p, 1, 0);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return common::Unexpected(common::system_error_text(errno));
    }
}

std::vector<std::string> environment_for(const Command& c) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string name(entry.substr(0, entry.find('=')));
        bool drop = c.set.count(name) > 0;
        for (const auto& u : c.unset) drop = drop || u == name;
        if (!drop) env.emplace_back(entry);
    }
    for (const auto& [k, v] : c.set) env.push_back(k + "=" + v);
    return env;
}

}  // namespace

Child::~Child() {
    // An ended child is reaped here; one still running is left to the subreaper or init.
    if (pid_ > 0 && !reaped_ && pidfd_.valid()) (void)exited();
}

common::Expected<bool> Child::exited() {
    if (reaped_) return true;
    siginfo_t info{};
    for (;;) {
        if (waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0) break;
        if (errno == EINTR) continue;
        return common::Unexpected(common::system_error_text(errno));
    }
    if (info.si_pid == 0) return false;
    reaped_ = true;
    return true;
}

common::Status Child::kill() {
    if (reaped_) return {};
    if (pidfd_send_signal(pidfd_.get(), SIGKILL) == 0 || errno == ESRCH) return {};
    return common::Unexpected(common::system_error_text(errno));
}

common::Expected<Child> spawn(const Command& command) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // An ignored SIGCHLD or a blocked signal inherited from whoever started us must not reach
    // the console: it would change how the console waits for its own children.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> argv_text{command.program.string()};
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment_for(command);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return common::Unexpected(common::system_error_text(rc));
    // The child cannot be reaped before this, since only we wait for it.
    common::UniqueFd fd(pidfd_open(pid));
    if (!fd.valid()) {
        const int err = errno;
        ::kill(pid, SIGKILL);
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        return common::Unexpected(common::system_error_text(err));
    }
    return Child(pid, std::move(fd));
}

common::Expected<Parent> Parent::open(int pid) {
    Parent p;
    if (pid <= 0) return p;
    common::UniqueFd fd(pidfd_open(pid));
    if (!fd.valid()) {
        if (errno == ESRCH) return p;
        return common::Unexpected(common::system_error_text(errno));
    }
    // Opened first, checked second: while `pid` is still our parent the descriptor names it;
    // once we were handed to another parent the console has ended, whatever now owns the id.
    if (getppid() == pid) p.pidfd_ = std::move(fd);
    return p;
}

common::Expected<bool> Parent::exited() const {
    if (!pidfd_.valid()) return true;
    return pidfd_ended(pidfd_.get());
}

}  // namespace console_update::os

/*
 * Installs the udev rule for the receiver and makes it take effect on nodes already present. The
 * rule is written to a temporary file and renamed into place, then udevadm is run to reload the
 * rules, trigger the hidraw nodes and wait for the events. Programs are started without a shell
 * and their output is captured, so a failure comes back as one line of text, while an empty
 * optional means success.
 */
#include "permission_helper/rule_install.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tovren_receiver_rule.h"

extern char** environ;

namespace receiver_access {
namespace {

std::string errno_text(int error_number) {
    char buf[256];
    // The GNU function may return a static string and leave buf untouched, so the returned pointer
    // is what counts.
    return strerror_r(error_number, buf, sizeof buf);  // GNU form
}

// The program's own words, or its exit status when it said nothing.
std::string said(const RunResult& r) {
    std::string text = one_line(r.output);
    return text.empty() ? "退出码 " + std::to_string(r.exit_code) : text;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data: if 100 of 300 bytes go out, the next round
        // offers the remaining 200.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string one_line(std::string_view output) {
    std::string out;
    bool pending_blank = false;
    for (char c : output) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            // A blank is only remembered here and added before the next visible character, so " a
            // \n b\n" becomes "a b" with nothing at either end.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += c;
    }
    return out;
}

RunResult run_program(const std::vector<std::string>& argv) {
    RunResult result;
    // posix_spawn does not search PATH, so a bare name would be resolved against the current
    // directory.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        result.output = "程序路径无效";
        return result;
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.output = "pipe: " + errno_text(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both ends of the pipe are close-on-exec, but the duplicates made here as 1 and 2 are not, so
    // the program keeps just its output streams.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    // Nothing else of ours reaches the program (pkexec runs its child as root).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        result.output = argv[0] + ": " + errno_text(spawned);
        return result;
    }
    result.started = true;
    char buf[4096];
    // Draining comes before waitpid, since a program blocked on a full pipe would never exit. End
    // of file is reached only because our own write end was closed above.
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Keep reading past the limit so the program never blocks on a full pipe.
        std::size_t room = kMaxOutput - result.output.size();
        result.output.append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.exit_code = -1;
            return result;
        }
    }
    // Death by a signal is reported the shell's way: signal 9 gives 137, so it never looks like
    // exit code 0.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
    return result;
}

std::optional<std::string> write_rule_file(const std::filesystem::path& dir, std::string_view name,
                                           std::string_view text) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return dir.string() + ": " + errno_text(errno);
    const std::filesystem::path target = dir / name;
    // Kept in the same directory so the rename stays within one file system and replaces the
    // target in one step; readers see the old rule or the whole new one. The .new ending keeps
    // udev from loading it as a rule.
    const std::filesystem::path temporary = dir / ("." + std::string(name) + ".new");
    ::unlink(temporary.c_str());
    // O_EXCL refuses an existing file, which is why a leftover from an interrupted run is unlinked
    // first.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return temporary.string() + ": " + errno_text(errno);
    // udev reads it as root, the console as the user: readable by everyone whatever the umask.
    bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    // Saved before close, which could overwrite errno.
    int error_number = errno;
    ::close(fd);
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        error_number = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return target.string() + ": " + errno_text(error_number);
    }
    return std::nullopt;
}

std::optional<std::string> install_receiver_rule(const std::filesystem::path& rules_dir,
                                                 const std::filesystem::path& udevadm, const Runner& run) {
    if (auto error = write_rule_file(rules_dir, kRuleFileName, kRuleText)) return "写入设备规则失败：" + *error;
    // Reported as an error although the rule stays on disk, because nothing has applied it to a
    // connected receiver yet.
    if (udevadm.empty()) return "设备规则已写入，但找不到 udevadm；请重新插入接收器";
    const std::string tool = udevadm.string();
    // The reload has to precede the trigger, or the replayed events could be handled with the old
    // rules.
    auto reload = run({tool, "control", "--reload-rules"});
    if (!reload.started || reload.exit_code != 0) return "重新加载 udev 规则失败：" + said(reload);
    auto trigger = run({tool, "trigger", "--action=change", "--subsystem-match=hidraw"});
    if (!trigger.started || trigger.exit_code != 0) return "触发 hidraw 设备失败：" + said(trigger);
    // Waiting for the triggered events lets the console open the node right after; a slow queue
    // only delays that, so its outcome does not matter.
    (void)run({tool, "settle", "--timeout=5"});
    return std::nullopt;
}

std::filesystem::path find_udevadm() {
    for (const char* candidate : {"/usr/bin/udevadm", "/bin/udevadm", "/usr/sbin/udevadm", "/sbin/udevadm"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    // An empty path means no candidate was executable; install_receiver_rule checks for it.
    return {};
}

}  // namespace receiver_access

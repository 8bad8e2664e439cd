#pragma once
// A private X server (Xvfb) for one test, optionally with a window manager on it; both are ended
// by their own process ids.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace test_support {

class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 3);  // -displayfd writes the display number here
            quiet();
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        std::string number;
        while (pid_ > 0 && ::poll(&p, 1, 20000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~PrivateXServer() {
        stop(wm_pid_);
        stop(pid_);
    }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    const std::string& display() const { return display_; }

    // Starts the smallest EWMH window manager on the server; false when it cannot be started.
    bool start_window_manager() {
        if (display_.empty()) return false;
        wm_pid_ = ::fork();
        if (wm_pid_ == 0) {
            ::setenv("DISPLAY", display_.c_str(), 1);
            quiet();
            ::execlp("matchbox-window-manager", "matchbox-window-manager", "-use_titlebar", "no",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return wm_pid_ > 0;
    }

private:
    static void quiet() {
        int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
    }
    static void stop(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid_ = -1;
    pid_t wm_pid_ = -1;
    std::string display_;
};

}  // namespace test_support

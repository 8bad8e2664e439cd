#pragma once
// Termination signals of the windowed run (SIGTERM at log-out, SIGINT, SIGHUP), handled on the
// event loop. The first asks the pages to flush their stored values and ends the program through
// the exit sequence once they answer or kSignalFlushWait has passed, whatever the pages or the
// keep-running test answer: a signal is not a quit that running work can turn into hiding.
// A second signal ends the process at once.
#include <chrono>
#include <functional>
#include <vector>

namespace app {

class Lifecycle;

inline constexpr std::chrono::milliseconds kSignalFlushWait{2000};

class ExitSignals {
public:
    struct Hooks {
        std::function<void()> begin;   // asks the pages (Lifecycle::begin_signal_exit)
        std::function<void()> finish;  // ends the event loop for the exit sequence (Lifecycle::end_now)
        std::function<void(std::chrono::milliseconds, std::function<void()>)> after;  // an event-loop timer
        std::function<void(int status)> end_at_once;
    };
    explicit ExitSignals(Hooks hooks) : hooks_(std::move(hooks)) {}

    void on_signal(int signum);

private:
    Hooks hooks_;
    int received_ = 0;
};

// Watches SIGTERM, SIGINT and SIGHUP on the default main context while it lives.
class ExitSignalWatch {
public:
    explicit ExitSignalWatch(Lifecycle& lifecycle);
    ~ExitSignalWatch();
    ExitSignalWatch(const ExitSignalWatch&) = delete;
    ExitSignalWatch& operator=(const ExitSignalWatch&) = delete;

private:
    ExitSignals signals_;
    std::vector<unsigned> sources_;  // GLib source ids
};

}  // namespace app

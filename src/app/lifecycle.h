#pragma once
// Close, quit and exit of the windowed run. The window's close request is held back and handed
// to the pages, which answer with close_window or app_quit; the keep-running test turns both into
// hiding while work that must not be cut off runs; the exit sequence stops the threads and
// flushes the log, every wait with a deadline, and then ends the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host/page_policy.h"
#include "common/clock.h"
#include "common/commands.h"

namespace common {
class Runtime;
}  // namespace common
namespace diagnostics {
class Diagnostics;
}  // namespace diagnostics
namespace serial {
class Serial;
}  // namespace serial

namespace app {

class PageHost;

inline constexpr std::string_view kNativeCloseRequested = "native-close-requested";
inline constexpr std::string_view kNativeQuitRequested = "native-quit-requested";
inline constexpr const char* kNotAWindow = "current webview is not a WebviewWindow";
inline constexpr const char* kExitEvent = "app.exit";

// What the keep-running test reads. Each part may be missing: a subsystem that does not exist
// yet reads "not running". The update flags are handed in as readers because their owner is
// linked in only once it is built.
struct KeepRunningSources {
    std::shared_ptr<serial::Serial> serial;
    std::function<bool()> receiver_update_active;
    std::function<std::uint64_t()> console_install_word;
};

// True while a serial command holds the serial state or a port is open, a receiver update runs,
// or a console install runs. Never waits.
bool must_keep_running(const KeepRunningSources& sources);

// The main window as close and quit see it: the page host in the run, a fake in tests.
// Event-loop thread only.
class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual bool exists() const = 0;
    virtual std::optional<std::string> hide() = 0;
    // Destroys the window without raising a new close request.
    virtual std::optional<std::string> close() = 0;
};

class PageHostWindow final : public ShellWindow {
public:
    explicit PageHostWindow(PageHost& host) : host_(host) {}
    bool exists() const override;
    std::optional<std::string> hide() override;
    std::optional<std::string> close() override;

private:
    PageHost& host_;
};

// What the exit sequence stops and flushes. Parts of subsystems not built yet stay empty.
struct ExitParts {
    std::shared_ptr<common::Runtime> runtime;
    // One stop step of the audio capture, called on every round of the thread wait: asks the
    // capture to stop and answers whether it has. Empty: there is no audio worker.
    std::function<bool()> stop_audio_capture;
    // Stops the display-switch work. Empty: there is no display switch.
    std::function<void()> stop_display_switch;
    std::shared_ptr<diagnostics::Diagnostics> diagnostics;
    // Ends the process; never returns in the program. Tests put a recorder here.
    std::function<void(int status)> end_process;
};

struct ExitReport {
    bool threads_stopped = true;
    std::vector<std::string> stragglers;  // tracked threads left running
    bool log_flushed = false;             // the writer acknowledged the final flush
};

// Flushes the standard streams and ends the process with `_exit`, so no destructor runs under a
// thread that is still running.
[[noreturn]] void end_process_now(int status);

// Marks the runtime shutting down, wakes and awaits the tracked threads and the audio capture for
// at most 350 ms, stops the display switch, logs "app.exit", waits at most 300 ms for the log
// flush, then calls `end_process` with `status` (when it returns, so does this).
ExitReport run_exit_sequence(const ExitParts& parts, common::Clock& clock, int status);

// The close, quit and exit decisions of the running program.
class Lifecycle {
public:
    // `stop_event_loop` ends the event loop so that the caller runs the exit sequence.
    Lifecycle(ShellWindow& window, common::EventSink& events, KeepRunningSources keep,
              std::function<void()> stop_event_loop);

    // The window's close button: the window stays, the pages are asked.
    void on_close_request();
    // The tray's quit entry: asks the pages while the main window exists, else quits.
    void tray_quit();
    // Ends the program unless something must keep running; then only hides the main window.
    void quit_app();
    // A termination signal: asks the pages as the tray's quit does, and from now on their
    // answer (app_quit or close_window) ends the program whatever the keep-running test says.
    // Without a window it ends the program at once.
    void begin_signal_exit();
    // Ends the event loop so the exit sequence runs, keep-running work or not.
    void end_now();

    common::Reply close_window(const common::Json& args, const common::CallContext& ctx);

    // Whether quit_app ended the event loop, and the status the program ends with.
    bool exit_requested() const { return exit_requested_; }
    int exit_status() const { return exit_status_; }

private:
    void ask_pages_to_quit();

    ShellWindow& window_;
    common::EventSink& events_;
    KeepRunningSources keep_;
    std::function<void()> stop_event_loop_;
    bool exit_requested_ = false;
    int exit_status_ = 0;
    bool signal_exit_ = false;
};

// Registers app_mode (answers `smoke_test()`), close_window and app_quit, all sync commands.
void register_shell_commands(common::CommandTable& table, Lifecycle& lifecycle, std::function<bool()> smoke_test);

}  // namespace app

/*
 * Turns close, quit and termination requests into hiding the window, closing it or stopping the
 * event loop, and holds the sequence that ends the process afterwards. Requests from outside
 * become events to the pages, whose answers come back through the registered commands. Two flags
 * carry the state: one records a termination signal and overrides the keep-running test, the other
 * lets the loop be stopped only once. Ending the loop does not end the process; the caller still
 * has to run the exit sequence.
 */
#include "app/lifecycle.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/host/page_host.h"
#include "common/runtime.h"
#include "diagnostics/diagnostics.h"
#include "serial/service.h"

namespace app {

// An absent source counts as idle, and the first busy one settles the answer. Any nonzero install
// word means busy.
bool must_keep_running(const KeepRunningSources& sources) {
    if (sources.serial && sources.serial->in_use()) return true;
    if (sources.receiver_update_active && sources.receiver_update_active()) return true;
    if (sources.console_install_word && sources.console_install_word() != 0) return true;
    return false;
}

bool PageHostWindow::exists() const { return host_.main_window_exists(); }

std::optional<std::string> PageHostWindow::hide() {
    host_.hide_main_window();
    return std::nullopt;
}

std::optional<std::string> PageHostWindow::close() {
    host_.destroy_main_window();
    return std::nullopt;
}

void end_process_now(int status) {
    // `_exit` skips the usual stdio flushing, so whatever is still buffered must be written first.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

ExitReport run_exit_sequence(const ExitParts& parts, common::Clock& clock, int status) {
    ExitReport report;
    if (parts.runtime) {
        // Shutdown is marked before the wait, so the tracked threads can learn of it while the
        // time budget runs.
        parts.runtime->begin_shutdown();
        auto outcome = parts.runtime->await_tracked(clock, common::kExitThreadBudget, common::kExitPollStep,
                                                    parts.stop_audio_capture);
        report.threads_stopped = outcome.all_stopped;
        report.stragglers = std::move(outcome.stragglers);
    } else if (parts.stop_audio_capture) {
        // Without a runtime only the capture is waited for, on the same bound.
        const common::Deadline deadline(clock, common::kExitThreadBudget);
        // The stop step runs at least once and its last answer is the reported result, so a
        // timeout leaves `threads_stopped` false. Sleeps are cut to the time left: with 3 ms
        // remaining and a longer poll step, it sleeps 3 ms.
        while (!(report.threads_stopped = parts.stop_audio_capture()) && !deadline.expired(clock)) {
            clock.sleep_for(std::min(common::kExitPollStep, deadline.remaining(clock)));
        }
    }
    if (parts.stop_display_switch) parts.stop_display_switch();
    if (parts.diagnostics) {
        // The exit event is logged before the flush, so that the flush covers it too.
        parts.diagnostics->log(diagnostics::Level::Info, kExitEvent, nlohmann::json::object());
        report.log_flushed = parts.diagnostics->flush(diagnostics::kExitFlushWait);
    }
    if (parts.end_process) parts.end_process(status);
    return report;
}

Lifecycle::Lifecycle(ShellWindow& window, common::EventSink& events, KeepRunningSources keep,
                     std::function<void()> stop_event_loop)
    : window_(window), events_(events), keep_(std::move(keep)), stop_event_loop_(std::move(stop_event_loop)) {}

void Lifecycle::on_close_request() {
    try {
        events_.emit(kNativeCloseRequested, nullptr);
    } catch (...) {
        // A page that cannot be told keeps its window; the next close request asks again.
    }
}

void Lifecycle::ask_pages_to_quit() {
    // A failed emit is swallowed here, so the tray and signal callers see no exception.
    try {
        events_.emit(kNativeQuitRequested, nullptr);
    } catch (...) {
    }
}

void Lifecycle::tray_quit() {
    if (window_.exists()) return ask_pages_to_quit();
    quit_app();
}

void Lifecycle::begin_signal_exit() {
    // Set before the pages are asked, so that their answer already finds the keep-running test
    // overridden.
    signal_exit_ = true;
    if (window_.exists()) return ask_pages_to_quit();  // unanswered, the flush wait ends it
    end_now();
}

void Lifecycle::end_now() {
    // Later calls change nothing; the stop callback runs once even if several quit paths meet.
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_status_ = 0;
    if (stop_event_loop_) stop_event_loop_();
}

void Lifecycle::quit_app() {
    // After a signal the keep-running test is not even consulted. Otherwise busy work turns the
    // quit into a hide, and with no window left the call does nothing.
    if (signal_exit_ || !must_keep_running(keep_)) return end_now();
    if (window_.exists()) (void)window_.hide();  // the program stays in the tray
}

common::Reply Lifecycle::close_window(const common::Json& args, const common::CallContext& ctx) {
    if (ctx.window_label != kMainWindowLabel || !window_.exists()) return common::Reply::fail(kNotAWindow);
    const bool keep_alive = common::Args("close_window", args).boolean("keepAlive");
    // After a termination signal the pages' answer means they have flushed: the program ends.
    if (signal_exit_) {
        end_now();
        return common::Reply::null();
    }
    // Either reason is enough to hide: keepAlive from the page, or running work even when
    // keepAlive is false. Only when both are absent is the window destroyed.
    const auto error = keep_alive || must_keep_running(keep_) ? window_.hide() : window_.close();
    if (error) return common::Reply::fail(*error);
    return common::Reply::null();
}

// The handlers hold `lifecycle` by reference, so it must outlive the table. An empty `smoke_test`
// answers false.
void register_shell_commands(common::CommandTable& table, Lifecycle& lifecycle, std::function<bool()> smoke_test) {
    using common::CommandKind;
    table.add("app_mode", CommandKind::Sync, [smoke_test = std::move(smoke_test)](const common::Json&,
                                                                                  const common::CallContext&) {
        return common::Reply::of(smoke_test ? smoke_test() : false);
    });
    table.add("close_window", CommandKind::Sync, [&lifecycle](const common::Json& args, const common::CallContext& ctx) {
        return lifecycle.close_window(args, ctx);
    });
    table.add("app_quit", CommandKind::Sync, [&lifecycle](const common::Json&, const common::CallContext&) {
        lifecycle.quit_app();
        return common::Reply::null();
    });
}

}  // namespace app

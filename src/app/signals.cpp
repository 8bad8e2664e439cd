/*
 * Feeds SIGTERM, SIGINT and SIGHUP into one ExitSignals with a single counter, so a SIGINT after a
 * SIGTERM already counts as the second signal. The first one arms a one-shot timer for the finish
 * hook and then calls begin; a later one goes straight to end_at_once. The GLib sources hold
 * pointers into the watch, so its destructor removes them before its members go.
 */
#include "app/signals.h"

#include <glib-unix.h>

#include <csignal>
#include <memory>

#include "app/lifecycle.h"

namespace app {
namespace {

struct SignalSource {
    ExitSignals* signals;
    int signum;
};

void after_on_loop(std::chrono::milliseconds wait, std::function<void()> work) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

void ExitSignals::on_signal(int signum) {
    if (++received_ > 1) {
        // The status is 128 plus the signal number, so SIGTERM (15) gives 143.
        if (hooks_.end_at_once) hooks_.end_at_once(128 + signum);
        return;
    }
    // Armed before begin runs, so the time limit already stands whatever that hook does.
    if (hooks_.after) hooks_.after(kSignalFlushWait, hooks_.finish);
    if (hooks_.begin) hooks_.begin();
}

ExitSignalWatch::ExitSignalWatch(Lifecycle& lifecycle)
    : signals_({[&lifecycle] { lifecycle.begin_signal_exit(); }, [&lifecycle] { lifecycle.end_now(); }, after_on_loop,
                end_process_now}) {
    for (const int signum : {SIGTERM, SIGINT, SIGHUP}) {
        sources_.push_back(g_unix_signal_add_full(
            G_PRIORITY_HIGH, signum,
            [](gpointer data) -> gboolean {
                auto* source = static_cast<SignalSource*>(data);
                source->signals->on_signal(source->signum);
                // Keeping the source installed lets a second signal be seen.
                return G_SOURCE_CONTINUE;
            },
            new SignalSource{&signals_, signum}, [](gpointer data) { delete static_cast<SignalSource*>(data); }));
    }
}

ExitSignalWatch::~ExitSignalWatch() {
    for (const unsigned id : sources_) g_source_remove(id);
}

}  // namespace app

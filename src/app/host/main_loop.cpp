#include "app/host/main_loop.h"

#include <gtk/gtk.h>

namespace app {

void post_to_main_loop(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    // Always queued, never run inline, so a reply posted from inside a call arrives after it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace app

namespace app {
namespace {
GMainLoop* event_loop() {
    static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    return loop;
}
}  // namespace

std::optional<std::string> init_window_system() {
    if (!gtk_init_check(nullptr, nullptr)) return std::string("cannot open display");
    return std::nullopt;
}

void run_event_loop() {
    g_main_loop_run(event_loop());
}

void quit_event_loop() {
    g_main_loop_quit(event_loop());
}

}  // namespace app

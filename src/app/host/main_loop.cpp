#include "app/host/main_loop.h"

#include <glib.h>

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

#pragma once
// Work handed to the GTK event-loop thread from any thread. Window and web-view calls are
// only made there.
#include <functional>

namespace app {

// Runs `work` once on the default main context, after the calls posted before it.
void post_to_main_loop(std::function<void()> work);

}  // namespace app

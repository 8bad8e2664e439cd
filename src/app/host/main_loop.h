#pragma once
// Work handed to the GTK event-loop thread from any thread. Window and web-view calls are
// only made there.
#include <functional>
#include <optional>
#include <string>

namespace app {

// Runs `work` once on the default main context, after the calls posted before it.
void post_to_main_loop(std::function<void()> work);

}  // namespace app

namespace app {

// Opens the display for the window system; the error text when there is none.
std::optional<std::string> init_window_system();
// Runs the event loop on the calling thread until quit_event_loop.
void run_event_loop();
void quit_event_loop();  // any thread

}  // namespace app

#pragma once
// The windowed run: assembles the application (managed state, dispatcher, setup, window events)
// and runs its event loop on the calling thread. Returns the exit status.
#include <functional>
#include <iosfwd>

#include "app/command_line.h"
#include "app/services.h"

namespace app {

// Written before the error when the application cannot be built.
inline constexpr const char* kBuildFailedPrefix = "启动 Tovren 原生控制台失败：";
// A failed build is a failed start.
inline constexpr int kBuildFailedExit = 1;

class PageHost;

// Lets a bench build time the shipped start: called on the event loop once setup has finished
// and its commands are registered (the main window, when one opens, is loading by then).
struct WindowedObserver {
    std::function<void(PageHost&)> after_setup;
};

int run_windowed(const CommandLine& line, const Services& services, std::ostream& err,
                 const WindowedObserver& observer = {});

}  // namespace app

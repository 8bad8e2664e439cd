// Interim windowed run: the assembly steps that exist, then a failed build because this program
// has no window yet. The page host replaces this file with the real window and event loop.
#include "app/windowed.h"

#include <memory>
#include <ostream>

#include "app/async_runtime.h"
#include "app/dispatcher.h"
#include "common/commands.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "serial/service.h"

namespace app {

int run_windowed(const CommandLine& line, const Services& services, std::ostream& err) {
    (void)line;
    (void)services;
    // Receiver backend, application builder and single-instance guard come first here once the
    // HID backend and the page host exist.
    auto state = std::make_shared<common::StateRegistry>();
    // Managed state in its order: hid::Backend and game_audio::Audio (when built) go before these two.
    state->put(std::make_shared<common::Runtime>());
    state->put(std::make_shared<serial::Serial>());

    common::CommandTable commands;
    AsyncRuntime async;
    Dispatcher dispatcher(commands, async);
    (void)dispatcher;

    err << kBuildFailedPrefix << "the main window is not built into this program yet" << '\n';
    return kBuildFailedExit;
}

}  // namespace app

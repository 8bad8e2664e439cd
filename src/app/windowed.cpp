// The windowed run: the managed state that exists, the dispatcher, and the main window with the
// embedded pages on the event-loop thread.
#include "app/windowed.h"

#include <memory>
#include <ostream>

#include "app/async_runtime.h"
#include "app/dispatcher.h"
#include "app/host/main_loop.h"
#include "app/host/page_host.h"
#include "common/commands.h"
#include "common/runtime.h"
#include "common/state_registry.h"
#include "serial/service.h"

namespace app {

int run_windowed(const CommandLine& line, const Services& services, std::ostream& err) {
    (void)line;
    (void)services;
    if (auto error = init_window_system()) {
        err << kBuildFailedPrefix << *error << '\n';
        return kBuildFailedExit;
    }
    // Receiver backend, application builder and single-instance guard come first here once the
    // HID backend exists.
    auto state = std::make_shared<common::StateRegistry>();
    // Managed state in its order: hid::Backend and game_audio::Audio (when built) go before these two.
    state->put(std::make_shared<common::Runtime>());
    state->put(std::make_shared<serial::Serial>());

    common::CommandTable commands;
    AsyncRuntime async;
    Dispatcher dispatcher(commands, async);

    // Until setup registers the user-data store, pages start with no stored values.
    PageHost host(
        [&dispatcher](std::string_view name, common::Json args, common::CallContext ctx,
                      std::function<void(common::Reply)> reply) {
            dispatcher.dispatch(name, std::move(args), std::move(ctx), std::move(reply));
        },
        [] { return std::variant<PageGlobals, std::string>(PageGlobals{}); });
    // Until close and quit exist, closing the window ends the run.
    host.set_destroyed_handler([] { quit_event_loop(); });
    if (auto error = host.open_main_window()) {
        err << kBuildFailedPrefix << *error << '\n';
        return kBuildFailedExit;
    }
    run_event_loop();
    async.stop();
    return 0;
}

}  // namespace app

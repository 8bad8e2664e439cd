// The test host: the real dispatcher and the embedded pages served over loopback HTTP for a
// browser. Its first line of output is "PORT TOKEN URL". Standard input takes control lines:
//   emit EVENT JSON   send a native event to the pages
//   quit              end (so does the end of standard input)
// Options: --user-values=JSON, --user-recovery=TEXT (the page globals the pages start with).
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "app/async_runtime.h"
#include "app/dispatcher.h"
#include "test_host_server.h"

namespace {

std::optional<std::string> option(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.substr(0, name.size()) == name) return std::string(arg.substr(name.size()));
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    app::PageGlobals globals;
    if (auto values = option(argc, argv, "--user-values=")) {
        globals.values = common::Json::parse(*values, nullptr, false);
        if (globals.values.is_discarded() || !(globals.values.is_object() || globals.values.is_null())) {
            std::cerr << "--user-values= needs a JSON object\n";
            return 2;
        }
    }
    globals.recovery = option(argc, argv, "--user-recovery=");

    common::CommandTable commands;
    app::AsyncRuntime runtime;
    app::Dispatcher dispatcher(commands, runtime);
    test_support::TestHostServer server(
        [&dispatcher](std::string_view name, common::Json args, common::CallContext ctx,
                      std::function<void(common::Reply)> reply) {
            dispatcher.dispatch(name, std::move(args), std::move(ctx), std::move(reply));
        },
        globals);
    test_support::add_test_host_commands(commands, server);

    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "test host: " << e.what() << '\n';
        return 1;
    }
    std::cout << server.port() << ' ' << server.token() << ' ' << server.page_url() << std::endl;

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread control([&server, loop] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "quit") break;
            if (line.rfind("emit ", 0) == 0) {
                const std::string rest = line.substr(5);
                const auto space = rest.find(' ');
                const std::string event = rest.substr(0, space);
                common::Json payload = space == std::string::npos
                                           ? common::Json(nullptr)
                                           : common::Json::parse(rest.substr(space + 1), nullptr, false);
                if (event.empty() || payload.is_discarded()) {
                    std::cerr << "test host: emit EVENT JSON\n";
                    continue;
                }
                server.emit(event, payload);
                continue;
            }
            std::cerr << "test host: unknown control line\n";
        }
        g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    // Connection threads may still wait on an event poll: end without running destructors.
    std::cout.flush();
    std::fflush(nullptr);
    _exit(0);
}

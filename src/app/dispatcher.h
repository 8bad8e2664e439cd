#pragma once
// Routes one page call by command name to its body: sync bodies on the calling (event-loop)
// thread before returning, task bodies on the async runtime with their body on the blocking pool.
#include <functional>
#include <string_view>

#include "app/async_runtime.h"
#include "common/commands.h"

namespace app {

class Dispatcher {
public:
    Dispatcher(const common::CommandTable& table, AsyncRuntime& runtime) : table_(table), runtime_(runtime) {}

    // Replies exactly once: a sync command before returning, a task later from a runtime thread.
    // Unknown names (exact, case-sensitive match) fail with "Command <name> not found".
    void dispatch(std::string_view name, common::Json args, common::CallContext ctx,
                  std::function<void(common::Reply)> reply);

private:
    const common::CommandTable& table_;
    AsyncRuntime& runtime_;
};

// Runs one body, turning a thrown failure into its error reply.
common::Reply run_body(const common::Command& command, const common::Json& args, const common::CallContext& ctx);

}  // namespace app

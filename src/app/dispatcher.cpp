/*
 * Finds a command by name and either runs its body inline or sends it through the runtime, where
 * one task starts the blocking body and another delivers the reply. Both routes use run_body, so a
 * body that throws still produces a reply.
 */
#include "app/dispatcher.h"

#include <memory>
#include <string>

namespace app {

common::Reply run_body(const common::Command& command, const common::Json& args, const common::CallContext& ctx) {
    try {
        return command.body(args, ctx);
    } catch (const std::exception& e) {
        return common::Reply::fail(e.what());
    } catch (...) {
        // A thrown value that is not a std::exception carries no text, so the command's name
        // identifies it.
        return common::Reply::fail("command " + command.name + " failed");
    }
}

void Dispatcher::dispatch(std::string_view name, common::Json args, common::CallContext ctx,
                          std::function<void(common::Reply)> reply) {
    const common::Command* command = table_.find(name);
    if (!command) {
        reply(common::Reply::fail("Command " + std::string(name) + " not found"));
        return;
    }
    if (command->kind == common::CommandKind::Sync) {
        reply(run_body(*command, args, ctx));
        return;
    }
    // The table outlives every call; the task hands its body to the blocking pool and replies
    // from the scheduler once the body ends.
    struct Call {
        const common::Command* command;
        common::Json args;
        common::CallContext ctx;
        std::function<void(common::Reply)> reply;
    };
    // Shared storage keeps the arguments, context and reply alive after dispatch returns, through
    // all three hops.
    auto call = std::make_shared<Call>(Call{command, std::move(args), std::move(ctx), std::move(reply)});
    runtime_.spawn([this, call] {
        runtime_.spawn_blocking([this, call] {
            auto result = std::make_shared<common::Reply>(run_body(*call->command, call->args, call->ctx));
            runtime_.spawn([call, result] { call->reply(std::move(*result)); });
        });
    });
}

}  // namespace app

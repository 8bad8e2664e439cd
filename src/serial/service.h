#pragma once
// What the shell uses of the serial-port bridge: the managed `Serial` state, which the entry
// registers empty, and the serial_* page commands.
#include <memory>
#include <mutex>

namespace common {
class CommandTable;
class StateRegistry;
}  // namespace common

namespace serial {

// One open port session, owned by the serial subsystem.
class Session;

// Managed state of the serial-port sessions: registered empty (no port open) before setup,
// locked by the serial commands, read by the keep-running test and the game-preset watcher.
class Serial {
public:
    // Held by a serial command for as long as it runs.
    std::mutex operation;

    // Never waits: true when a serial command holds the state right now or a port is open.
    bool in_use() {
        std::unique_lock busy(operation, std::try_to_lock);
        if (!busy.owns_lock()) return true;
        std::lock_guard lock(state_);
        return session_ != nullptr;
    }

    // Whether a port session exists; for callers that already hold `operation`.
    bool port_open() {
        std::lock_guard lock(state_);
        return session_ != nullptr;
    }

    void set_session(std::shared_ptr<Session> session) {
        std::lock_guard lock(state_);
        session_ = std::move(session);
    }

    std::shared_ptr<Session> session() {
        std::lock_guard lock(state_);
        return session_;
    }

private:
    std::mutex state_;
    std::shared_ptr<Session> session_;
};

// Registers serial_list, serial_open, serial_read, serial_write ("串口写入块过大" for too large
// a block), serial_signals and serial_close, all tasks with a blocking body.
void register_commands(common::CommandTable& table, common::StateRegistry& state);

}  // namespace serial

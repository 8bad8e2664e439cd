#pragma once
// What the shell and the preset watcher use of the serial-port bridge: the managed `Serial`
// state, which the entry registers empty, and the serial_* page commands.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace serial {

// One open port (serial/port.h).
class Port;

// Managed state of the serial-port sessions: at most one open port under a numbered session.
// Lock order: `transaction_lock` before `state`.
class Serial {
public:
    // Held by serial_open for the whole of an open and by the preset watcher for the whole of a
    // preset transaction, so that no port opens while a preset is being written.
    std::mutex transaction_lock;
    // The state lock over `port` and `session_counter`; a serial command holds it for the whole
    // of its work (a read up to 60 ms, a write up to its budget).
    std::mutex state;

    // Under `state`: the open port, none while no port is open.
    std::shared_ptr<Port> port;
    // The current session id, changed only under `state` (by every open and every close of an
    // open port); serial_open notes it before it takes the locks.
    std::atomic<std::uint64_t> session_counter{0};

    enum class Look { Free, Busy, PortOpen };
    // Never waits: Busy while a serial command holds the state, PortOpen while a port is open.
    Look look() {
        std::unique_lock lock(state, std::try_to_lock);
        if (!lock.owns_lock()) return Look::Busy;
        return port ? Look::PortOpen : Look::Free;
    }
    // The keep-running test: a busy state or an open port.
    bool in_use() { return look() != Look::Free; }
};

}  // namespace serial

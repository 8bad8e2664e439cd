#pragma once
// The single-instance guard on Linux: a lock file held for the process's life marks the running
// instance, and a Unix socket beside it in the runtime folder takes the hand-over of later starts.
// Only peers of the same user are heard; a message is capped and must arrive within a deadline.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/single_instance.h"

namespace app {

inline constexpr char kSingleInstanceLockName[] = "single-instance.lock";
inline constexpr char kSingleInstanceSocketName[] = "single-instance.sock";
// A connected peer has this long to deliver its whole message.
inline constexpr int kHandOverReceiveTimeoutMs = 2000;
// The frame: kind and data length as 32-bit little-endian words, then the data.
inline constexpr std::size_t kHandOverHeaderBytes = 8;
// The running instance's answer once it has taken a message.
inline constexpr unsigned char kHandOverAck = 1;

struct PeerCred {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A peer is heard only when it runs as the same user as this process.
bool peer_allowed(const PeerCred& peer, uid_t self);

// The whole frame of one message of `kind`.
std::string hand_over_frame(std::uint32_t kind, std::string_view data);

// The working directory as text; empty when it cannot be read.
std::string current_working_dir();

class SingleInstanceSocket {
public:
    enum class Role {
        Primary,     // this is the running instance; the guard hears later starts
        HandedOver,  // another instance runs and took (or was sent) the hand-over: end with 0
        Ordinary,    // no running instance could be reached or the guard could not be set up: start anyway
    };
    struct Claim {
        Role role = Role::Ordinary;
        std::unique_ptr<SingleInstanceSocket> guard;  // Primary only
        std::string note;                             // why the guard is missing or partial
    };

    // Claims the single instance in `dir` (the runtime folder). In the running instance `deliver`
    // is called on the guard's own thread with each hand-over it hears.
    static Claim claim(const std::filesystem::path& dir, const HandOver& self, std::function<void(HandOver)> deliver);

    ~SingleInstanceSocket();
    SingleInstanceSocket(const SingleInstanceSocket&) = delete;
    SingleInstanceSocket& operator=(const SingleInstanceSocket&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    // Stops hearing, removes the socket, then lets go of the lock. Idempotent.
    void release();

private:
    SingleInstanceSocket() = default;
    void serve();
    void serve_one(int conn);

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::filesystem::path socket_path_;
    std::function<void(HandOver)> deliver_;
    std::thread thread_;
};

}  // namespace app

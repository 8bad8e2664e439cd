#include "app/linux/single_instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>

#include "common/files.h"

namespace app {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The pause between connects while the running instance's backlog is full.
constexpr int kConnectRetryMs = 20;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

int millis_left(SteadyClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out, error or a stop request.
bool wait_fd(int fd, short events, SteadyClock::time_point deadline, int stop_fd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, millis_left(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (stop_fd >= 0 && fds[1].revents) return false;
        return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

bool read_exact(int fd, void* buf, std::size_t len, SteadyClock::time_point deadline, int stop_fd) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n > 0) {
            p += n;
            len -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!wait_fd(fd, POLLIN, deadline, stop_fd)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool write_all(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_fd(fd, POLLOUT, deadline, -1)) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::optional<PeerCred> peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return PeerCred{cred.pid, cred.uid, cred.gid};
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Sends the hand-over to the running instance and waits for its answer. False when no running
// instance of this user listens there (nothing was sent).
bool send_hand_over(const std::filesystem::path& socket_path, const HandOver& self) {
    sockaddr_un addr;
    if (!socket_address(socket_path, addr)) return false;
    common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return false;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kHandOverSendTimeoutMs);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EAGAIN) {
            // A full backlog: the running instance listens but is busy. A Unix socket does not
            // finish such a connect later, so try again until the send's deadline; an instance
            // that never makes room counts as found but hung, like a send that timed out.
            if (millis_left(deadline) == 0) return true;
            ::poll(nullptr, 0, kConnectRetryMs);
            continue;
        }
        if (errno != EINPROGRESS) return false;
        if (!wait_fd(fd.get(), POLLOUT, deadline, -1)) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
        break;
    }
    // Our arguments go only to a listener of our own user.
    auto peer = peer_of(fd.get());
    if (!peer || !peer_allowed(*peer, ::geteuid())) return false;
    // Once connected the running instance counts as found: whatever happens to the message, this
    // start ends, as it would after a send that timed out.
    if (write_all(fd.get(), hand_over_frame(kHandOverKind, encode_hand_over(self)), deadline)) {
        unsigned char ack = 0;
        (void)read_exact(fd.get(), &ack, 1, deadline, -1);
    }
    return true;
}

// The runtime folder must be a real folder of our own, or anyone could stand in for the socket.
bool folder_is_private(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
}

}  // namespace

bool peer_allowed(const PeerCred& peer, uid_t self) { return peer.uid == self; }

std::string current_working_dir() {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return {};
    std::string out(cwd);
    std::free(cwd);
    return out;
}

std::string hand_over_frame(std::uint32_t kind, std::string_view data) {
    std::string frame;
    frame.reserve(kHandOverHeaderBytes + data.size());
    put_u32(frame, kind);
    put_u32(frame, static_cast<std::uint32_t>(data.size()));
    frame.append(data);
    return frame;
}

SingleInstanceSocket::Claim SingleInstanceSocket::claim(const std::filesystem::path& dir, const HandOver& self,
                                                        std::function<void(HandOver)> deliver) {
    Claim out;
    if (!folder_is_private(dir)) {
        out.note = "runtime folder is not a private folder of this user: " + dir.string();
        return out;
    }
    const auto lock_path = dir / kSingleInstanceLockName;
    common::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
        out.note = common::system_error_text(errno) + ": " + lock_path.string();
        return out;
    }
    const auto socket_path = dir / kSingleInstanceSocketName;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            out.note = common::system_error_text(errno) + ": " + lock_path.string();
            return out;
        }
        // Another instance holds the lock. When it has no socket yet (or any more), start anyway.
        if (send_hand_over(socket_path, self)) {
            out.role = Role::HandedOver;
        } else {
            out.note = "the running instance could not be reached";
        }
        return out;
    }

    std::unique_ptr<SingleInstanceSocket> guard(new SingleInstanceSocket());
    guard->lock_fd_ = lock.release();
    out.role = Role::Primary;
    // Whatever is left at the socket's name belongs to an instance that has ended: the lock says so.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        out.note = common::system_error_text(errno) + ": " + socket_path.string();
        out.guard = std::move(guard);
        return out;
    }
    sockaddr_un addr;
    common::UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    common::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!socket_address(socket_path, addr)) {
        out.note = "socket path too long: " + socket_path.string();
    } else if (!listen_fd.valid() || !stop_fd.valid() ||
               ::bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
               ::listen(listen_fd.get(), 8) != 0) {
        out.note = common::system_error_text(errno) + ": " + socket_path.string();
    } else {
        guard->listen_fd_ = listen_fd.release();
        guard->stop_fd_ = stop_fd.release();
        guard->socket_path_ = socket_path;
        guard->deliver_ = std::move(deliver);
        guard->thread_ = std::thread([g = guard.get()] { g->serve(); });
    }
    out.guard = std::move(guard);
    return out;
}

SingleInstanceSocket::~SingleInstanceSocket() { release(); }

void SingleInstanceSocket::release() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        ::unlink(socket_path_.c_str());
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    if (stop_fd_ >= 0) ::close(std::exchange(stop_fd_, -1));
    if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

void SingleInstanceSocket::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) continue;
        serve_one(conn);
        ::close(conn);
    }
}

void SingleInstanceSocket::serve_one(int conn) {
    auto peer = peer_of(conn);
    if (!peer || !peer_allowed(*peer, ::geteuid())) return;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kHandOverReceiveTimeoutMs);
    unsigned char header[kHandOverHeaderBytes];
    if (!read_exact(conn, header, sizeof header, deadline, stop_fd_)) return;
    const std::uint32_t kind = get_u32(header);
    const std::uint32_t length = get_u32(header + 4);
    if (length > kMaxHandOverBytes) return;
    std::string data(length, '\0');
    if (!read_exact(conn, data.data(), data.size(), deadline, stop_fd_)) return;
    if (auto message = decode_hand_over(kind, data); message && deliver_) deliver_(std::move(*message));
    // Every complete message is answered, whatever its kind, so the sender ends at once.
    (void)write_all(conn, std::string_view(reinterpret_cast<const char*>(&kHandOverAck), 1), deadline);
}

}  // namespace app

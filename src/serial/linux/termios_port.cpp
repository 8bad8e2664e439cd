#include "serial/linux/termios_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "serial/linux/baud_rate.h"

namespace serial {

namespace {

std::string system_text(int error) { return std::strerror(error); }

constexpr const char* kHungUp = "串口已断开";

class TermiosPort final : public Port {
public:
    explicit TermiosPort(int fd) : fd_(fd) {}
    ~TermiosPort() override {
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }
    TermiosPort(const TermiosPort&) = delete;
    TermiosPort& operator=(const TermiosPort&) = delete;

    common::Expected<std::size_t> read(std::span<std::uint8_t> into) override {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, timeout_ms_);
        if (ready < 0 && errno == EINTR) return std::size_t{0};
        if (ready < 0) return common::Unexpected("串口读取失败：" + system_text(errno));
        if (ready == 0) return std::size_t{0};
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::size_t{0};
        if (n < 0) return common::Unexpected("串口读取失败：" + system_text(errno));
        // Readable yet nothing to read: the device hung up. Saying so keeps the page from asking
        // again at once, for ever.
        if (n == 0) return common::Unexpected(std::string(kHungUp));
        return static_cast<std::size_t>(n);
    }

    common::Expected<std::size_t, WriteError> write(std::span<const std::uint8_t> data) override {
        pollfd p{fd_, POLLOUT, 0};
        const int ready = poll(&p, 1, timeout_ms_);
        if (ready == 0) return common::Unexpected(WriteError{WriteError::Kind::TimedOut, {}});
        if (ready < 0) return common::Unexpected(failure(errno));
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) return common::Unexpected(failure(errno));
        return static_cast<std::size_t>(n);
    }

    common::Status write_plain(std::span<const std::uint8_t> data) override {
        std::size_t sent = 0;
        while (sent < data.size()) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return common::Unexpected("串口写入失败：" + system_text(errno));
            }
            const ssize_t n = ::write(fd_, data.data() + sent, data.size() - sent);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) return common::Unexpected("串口写入失败：" + system_text(errno));
            sent += static_cast<std::size_t>(n);
        }
        return {};
    }

    common::Expected<std::uint32_t> baud_rate() override {
        std::uint32_t baud = 0;
        if (int e = termios2::read_baud_rate(fd_, baud)) return common::Unexpected("读取串口波特率失败：" + system_text(e));
        return baud;
    }

    common::Status set_timeout(common::Millis timeout) override {
        timeout_ms_ = static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX));
        return {};
    }

    common::Status set_dtr(bool asserted) override { return set_line(TIOCM_DTR, asserted, "DTR"); }
    common::Status set_rts(bool asserted) override { return set_line(TIOCM_RTS, asserted, "RTS"); }

private:
    static WriteError failure(int error) {
        if (error == EAGAIN) return {WriteError::Kind::TimedOut, {}};
        if (error == EINTR) return {WriteError::Kind::Interrupted, {}};
        return {WriteError::Kind::Failed, system_text(error)};
    }

    common::Status set_line(int line, bool asserted, const char* name) {
        if (ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &line) != 0)
            return common::Unexpected(std::string("设置串口 ") + name + " 失败：" + system_text(errno));
        return {};
    }

    int fd_;
    int timeout_ms_ = 60;
};

// Raw 8N1: cfmakeraw leaves hardware and software flow control as they were, so both are cleared.
int make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return errno;
    cfmakeraw(&t);
    t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return errno;
    return 0;
}

}  // namespace

common::Expected<std::unique_ptr<Port>> open_termios_port(const std::string& path, std::uint32_t baud_rate) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return common::Unexpected("无法打开串口 " + path + "：" + system_text(errno));
    // Owns the descriptor from here on: every failure below closes it.
    auto port = std::make_unique<TermiosPort>(fd);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return common::Unexpected("串口 " + path + " 已被其他程序占用");
        return common::Unexpected("无法锁定串口 " + path + "：" + system_text(errno));
    }
    if (ioctl(fd, TIOCEXCL) != 0) return common::Unexpected("无法独占串口 " + path + "：" + system_text(errno));
    if (int e = make_raw(fd)) return common::Unexpected("设置串口参数失败：" + system_text(e));
    if (int e = termios2::set_baud_rate(fd, baud_rate))
        return common::Unexpected("设置串口波特率失败：" + system_text(e));
    std::uint32_t actual = 0;
    if (int e = termios2::read_baud_rate(fd, actual)) return common::Unexpected("读取串口波特率失败：" + system_text(e));
    if (actual != baud_rate)
        return common::Unexpected("串口不支持波特率 " + std::to_string(baud_rate) + "（实际 " + std::to_string(actual) + "）");
    // Linux raises DTR on open, which resets some boards; a device without modem lines (a pty) has none to lower.
    int dtr = TIOCM_DTR;
    if (ioctl(fd, TIOCMBIC, &dtr) != 0 && errno != ENOTTY && errno != EINVAL)
        return common::Unexpected("设置串口 DTR 失败：" + system_text(errno));
    return std::unique_ptr<Port>(std::move(port));
}

}  // namespace serial

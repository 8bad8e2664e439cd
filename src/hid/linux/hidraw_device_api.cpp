#include "hid/linux/hidraw_device_api.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <hidapi.h>
#include <libudev.h>

namespace hid {

FailureKind classify_errno(int error_number) {
    switch (error_number) {
        case ENODEV:     // hidraw: the device behind the node is gone
        case ENXIO:
        case ESHUTDOWN:  // the USB endpoint was shut down on disconnect
        case EIO:        // hidraw read on a removed device
            return FailureKind::Gone;
        case EBADF:
            return FailureKind::BadHandle;
        case ECANCELED:
            return FailureKind::Aborted;
        default:
            return FailureKind::Other;
    }
}

namespace {

common::Unexpected<IoError> errno_error(const char* what, int error_number) {
    char buf[256];
    const char* msg = strerror_r(error_number, buf, sizeof buf);  // GNU form
    return common::Unexpected(IoError{classify_errno(error_number), std::string(what) + ": " + msg});
}

std::optional<std::string> narrow(const wchar_t* w) {
    if (!w) return std::nullopt;
    std::string out;
    for (; *w; ++w) {
        // hidapi's strings are UCS-4; encode UTF-8 ourselves so the locale does not matter.
        auto c = static_cast<std::uint32_t>(*w);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x110000) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// hidapi keeps global state; its init must run once before any other call.
bool ensure_hidapi() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = hid_init() == 0; });
    return ok;
}

std::mutex& hidapi_mutex() {
    static std::mutex m;  // hidapi's enumeration is not documented as thread-safe
    return m;
}

common::Expected<std::vector<InterfaceInfo>, IoError> enumerate_all(std::uint16_t vid, std::uint16_t pid) {
    if (!ensure_hidapi()) return common::Unexpected(IoError{FailureKind::Other, "hid_init failed"});
    std::lock_guard lock(hidapi_mutex());
    std::vector<InterfaceInfo> out;
    hid_device_info* list = hid_enumerate(vid, pid);
    for (auto* d = list; d; d = d->next) {
        InterfaceInfo i;
        i.path = d->path ? d->path : "";
        i.vendor_id = d->vendor_id;
        i.product_id = d->product_id;
        i.usage_page = d->usage_page;
        i.usage = d->usage;
        i.serial_number = narrow(d->serial_number);
        i.product = narrow(d->product_string);
        out.push_back(std::move(i));
    }
    hid_free_enumeration(list);
    return out;
}

class HidrawDevice final : public Device {
public:
    HidrawDevice(int fd, InterfaceInfo info) : fd_(fd), info_(std::move(info)) {}
    ~HidrawDevice() override { ::close(fd_); }

    common::Expected<std::size_t, IoError> get_feature_report(std::span<std::uint8_t> buffer) override {
        int n = ::ioctl(fd_, HIDIOCGFEATURE(buffer.size()), buffer.data());
        if (n < 0) return errno_error("ioctl (GFEATURE)", errno);
        return static_cast<std::size_t>(n);
    }
    common::Expected<void, IoError> send_feature_report(std::span<const std::uint8_t> buffer) override {
        int n = ::ioctl(fd_, HIDIOCSFEATURE(buffer.size()), buffer.data());
        if (n < 0) return errno_error("ioctl (SFEATURE)", errno);
        return {};
    }
    common::Expected<std::size_t, IoError> read_input_report(std::span<std::uint8_t> buffer) override {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
            int e = errno;
            if (e == EAGAIN || e == EINTR) return std::size_t{0};
            return errno_error("read", e);
        }
        return static_cast<std::size_t>(n);
    }
    std::uint16_t vendor_id() const override { return info_.vendor_id; }
    std::uint16_t product_id() const override { return info_.product_id; }
    std::optional<std::string> product_string() const override { return info_.product; }
    std::optional<std::string> serial_number() const override { return info_.serial_number; }
    std::optional<ContainerId> container_id() const override { return std::nullopt; }

private:
    int fd_;
    InterfaceInfo info_;
};

// The names of the hidraw nodes in /dev, sorted; empty when /dev cannot be read.
std::string hidraw_nodes(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* dev = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(dev)) {
            if (std::strncmp(entry->d_name, "hidraw", 6) == 0) names.emplace_back(entry->d_name);
        }
        ::closedir(dev);
    }
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += n + '\n';
    return joined;
}

// Counts the hidraw nodes' add, change and remove events. The monitor socket is read without
// blocking whenever the count is asked for: watching costs no thread and no wake-up. A change of
// the hidraw nodes in /dev counts too, for where no event reaches this process (a sandbox, say).
// A waiter sleeps on the monitor socket, on /dev's entries and on its own wake.
class HidrawChanges {
public:
    explicit HidrawChanges(std::string dir) : dir_(std::move(dir)) {
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        counted_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        dev_watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (dev_watch_ >= 0 && ::inotify_add_watch(dev_watch_, dir_.c_str(), IN_CREATE | IN_DELETE | IN_MOVE) < 0) {
            ::close(dev_watch_);
            dev_watch_ = -1;
        }
        // Listed once the watch is there, so that a node made in between is not missed.
        nodes_ = hidraw_nodes(dir_);
        udev_ = udev_new();
        if (!udev_) return;
        // udevd announces a node once its rules have run; without udevd only the kernel does (a
        // node that cannot be opened yet then keeps the usual retries).
        const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
        monitor_ = udev_monitor_new_from_netlink(udev_, source);
        if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0) {
            if (monitor_) udev_monitor_unref(monitor_);
            monitor_ = nullptr;
        }
    }
    ~HidrawChanges() {
        if (monitor_) udev_monitor_unref(monitor_);
        if (udev_) udev_unref(udev_);
        if (dev_watch_ >= 0) ::close(dev_watch_);
        if (wake_ >= 0) ::close(wake_);
        if (counted_ >= 0) ::close(counted_);
    }
    HidrawChanges(const HidrawChanges&) = delete;
    HidrawChanges& operator=(const HidrawChanges&) = delete;

    std::optional<std::uint64_t> count() {
        std::lock_guard lock(mutex_);
        const std::uint64_t before = count_;
        take_events();
        // Another thread's ask reads the events a waiter sleeps on: ring the waiter instead.
        if (count_ != before && counted_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(counted_, &one, sizeof one);
        }
        return count_;
    }

    // Only one thread waits at a time (the receiver status thread).
    bool wait_for_change(std::uint64_t seen) {
        if (wake_ < 0 || counted_ < 0 || (!monitor_ && dev_watch_ < 0)) return false;
        for (;;) {
            // Cleared before the count is read: a change counted by another thread after this
            // read rings it again.
            std::uint64_t counted = 0;
            (void)!::read(counted_, &counted, sizeof counted);
            if (count() != seen) return true;
            pollfd fds[4] = {{wake_, POLLIN, 0},
                             {monitor_ ? udev_monitor_get_fd(monitor_) : -1, POLLIN, 0},
                             {dev_watch_, POLLIN, 0},
                             {counted_, POLLIN, 0}};
            if (::poll(fds, 4, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            // A broken socket or watch would wake at once for ever: the caller polls instead.
            for (const auto& f : fds)
                if (f.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            if (fds[0].revents) {
                std::uint64_t wakes = 0;
                (void)!::read(wake_, &wakes, sizeof wakes);
                return true;
            }
            // An entry of /dev or a monitor event is read by count(), which compares the hidraw
            // names, so the next round sees it; so is a change another thread counted.
        }
    }

    void wake() {
        if (wake_ < 0) return;
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

private:
    // Reads what changed since the last ask into count_ (under mutex_).
    void take_events() {
        // /dev is listed again only when its entries changed (or cannot be watched): listing it
        // on every ask cost the callers more than the rest of their idle pass.
        bool relist = dev_watch_ < 0;
        if (dev_watch_ >= 0) {
            alignas(inotify_event) char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(dev_watch_, buffer, sizeof buffer)) > 0) relist = true;
            // An overflowed or broken watch may have hidden a change.
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) relist = true;
        }
        if (relist) {
            if (std::string nodes = hidraw_nodes(dir_); nodes != nodes_) {
                nodes_ = std::move(nodes);
                ++count_;
            }
        }
        if (!monitor_) return;
        for (;;) {
            errno = 0;
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (!device) {
                // Anything but "nothing waiting" (an overrun socket, say) may have hidden a change.
                if (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK) ++count_;
                break;
            }
            const char* action = udev_device_get_action(device);
            if (action && (std::strcmp(action, "add") == 0 || std::strcmp(action, "change") == 0 ||
                           std::strcmp(action, "remove") == 0)) {
                ++count_;
            }
            udev_device_unref(device);
        }
    }

    std::string dir_;
    std::mutex mutex_;
    int wake_ = -1;
    int counted_ = -1;  // rung when a change was counted
    int dev_watch_ = -1;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::string nodes_;
    std::uint64_t count_ = 0;
};

class HidrawDeviceApi final : public DeviceApi {
public:
    explicit HidrawDeviceApi(std::string dev_dir) : changes_(std::move(dev_dir)) {}
    std::optional<std::uint64_t> interface_changes() override { return changes_.count(); }
    bool wait_for_interface_change(std::uint64_t seen) override { return changes_.wait_for_change(seen); }
    void wake_change_wait() override { changes_.wake(); }

    common::Expected<std::vector<InterfaceInfo>, IoError> enumerate(std::uint16_t vid, std::uint16_t pid) override {
        return enumerate_all(vid, pid);
    }

    common::Expected<std::unique_ptr<Device>, IoError> open(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno_error("open", errno);
        InterfaceInfo info;
        info.path = path;
        hidraw_devinfo raw{};
        if (::ioctl(fd, HIDIOCGRAWINFO, &raw) == 0) {
            info.vendor_id = static_cast<std::uint16_t>(raw.vendor);
            info.product_id = static_cast<std::uint16_t>(raw.product);
        }
        // Strings come from the same place enumeration reads them.
        if (auto list = enumerate_all(0, 0)) {
            for (auto& i : list.value()) {
                if (i.path == path) {
                    info.serial_number = i.serial_number;
                    info.product = i.product;
                    if (info.vendor_id == 0) info.vendor_id = i.vendor_id;
                    if (info.product_id == 0) info.product_id = i.product_id;
                    break;
                }
            }
        }
        return std::unique_ptr<Device>(std::make_unique<HidrawDevice>(fd, std::move(info)));
    }

private:
    HidrawChanges changes_;  // made before the first enumeration, so no change is missed
};

}  // namespace

std::unique_ptr<DeviceApi> make_hidraw_device_api(std::string dev_dir) {
    return std::make_unique<HidrawDeviceApi>(std::move(dev_dir));
}

}  // namespace hid

#pragma once
// The seam to the operating system's HID stack: enumerate interfaces, open one by path,
// exchange feature reports and read input reports. Linux: linux/hidraw_device_api.h.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace hid {

// How a failed device call bears on the connection it was made on.
enum class FailureKind {
    Other,      // the call failed; the connection may still be good
    Gone,       // the device has vanished
    BadHandle,  // the handle is no longer valid
    Aborted,    // the operation was cancelled by the system
};

struct IoError {
    FailureKind kind = FailureKind::Other;
    std::string text;  // the system's own description
    bool voids_connection() const { return kind != FailureKind::Other; }
};

// One HID interface as enumeration lists it.
struct InterfaceInfo {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
    std::optional<std::string> serial_number;  // UTF-8
    std::optional<std::string> product;        // UTF-8
};

using ContainerId = std::array<std::uint8_t, 16>;

class Device {
public:
    virtual ~Device() = default;
    // buffer[0] holds the report number on entry; returns the number of bytes the driver gave.
    virtual common::Expected<std::size_t, IoError> get_feature_report(std::span<std::uint8_t> buffer) = 0;
    virtual common::Expected<void, IoError> send_feature_report(std::span<const std::uint8_t> buffer) = 0;
    // Never blocks: 0 bytes when no input report is waiting.
    virtual common::Expected<std::size_t, IoError> read_input_report(std::span<std::uint8_t> buffer) = 0;
    virtual std::uint16_t vendor_id() const = 0;
    virtual std::uint16_t product_id() const = 0;
    virtual std::optional<std::string> product_string() const = 0;
    virtual std::optional<std::string> serial_number() const = 0;
    virtual std::optional<ContainerId> container_id() const = 0;
};

class DeviceApi {
public:
    virtual ~DeviceApi() = default;
    // vendor_id / product_id 0 match any.
    virtual common::Expected<std::vector<InterfaceInfo>, IoError> enumerate(std::uint16_t vendor_id = 0,
                                                            std::uint16_t product_id = 0) = 0;
    virtual common::Expected<std::unique_ptr<Device>, IoError> open(const std::string& path) = 0;
    // How many times the set of HID interfaces has changed (added, changed or removed) since the
    // API was made; nothing when it cannot watch for changes, so callers enumerate every time.
    virtual std::optional<std::uint64_t> interface_changes() { return std::nullopt; }
    // Blocks until interface_changes() may no longer be `seen`, or until wake_change_wait() is
    // called (a wake that came before the wait ends it at once). False at once when changes
    // cannot be waited for: the caller then keeps polling.
    virtual bool wait_for_interface_change(std::uint64_t seen) {
        (void)seen;
        return false;
    }
    virtual void wake_change_wait() {}
};

}  // namespace hid

#pragma once
// The serial-port seam: listing the system's ports and one open port. termios and libserialport
// in linux/; tests use the double in tests/support/.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/expected.h"

namespace serial {

// One listed port. The USB values are absent for ports without USB data.
struct PortEntry {
    std::string name;  // the system's name, the key for serial_open
    std::optional<std::string> serial_number;
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    bool operator==(const PortEntry&) const = default;
};

// Why one write call wrote nothing.
struct WriteError {
    enum class Kind { TimedOut, Interrupted, Failed } kind = Kind::Failed;
    std::string text;  // for Failed
};

class Port {
public:
    virtual ~Port() = default;  // closes the port

    // One read with the port's time-out: the number of bytes read, 0 when nothing arrived in time.
    virtual common::Expected<std::size_t> read(std::span<std::uint8_t> into) = 0;
    // One write call with the port's time-out: the number of bytes taken, possibly 0.
    virtual common::Expected<std::size_t, WriteError> write(std::span<const std::uint8_t> data) = 0;
    // The whole block, waiting as long as the port needs.
    virtual common::Status write_plain(std::span<const std::uint8_t> data) = 0;
    virtual common::Expected<std::uint32_t> baud_rate() = 0;
    // The time-out of later reads and writes.
    virtual common::Status set_timeout(common::Millis timeout) = 0;
    virtual common::Status set_dtr(bool asserted) = 0;
    virtual common::Status set_rts(bool asserted) = 0;
};

class PortSystem {
public:
    virtual ~PortSystem() = default;
    // The present ports, in the order found.
    virtual common::Expected<std::vector<PortEntry>> list() = 0;
    // Opens `name` raw at `baud_rate`, 8N1 without flow control, DTR low, 60 ms time-out.
    virtual common::Expected<std::unique_ptr<Port>> open(const std::string& name, std::uint32_t baud_rate) = 0;
};

// The system's ports: libserialport lists, termios opens.
std::shared_ptr<PortSystem> make_system_ports();

}  // namespace serial

#pragma once
// A serial port over termios: raw 8N1, no flow control, any baud rate, exclusive, DTR low.
#include <memory>
#include <string>

#include "serial/port.h"

namespace serial {

// Opens the device node at `path` (a real port or a pty).
common::Expected<std::unique_ptr<Port>> open_termios_port(const std::string& path, std::uint32_t baud_rate);

// The present ports with their USB ids, through libserialport.
common::Expected<std::vector<PortEntry>> list_system_ports();

}  // namespace serial

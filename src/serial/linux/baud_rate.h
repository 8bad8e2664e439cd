#pragma once
// Any baud rate through termios2; kept apart because the kernel's termios header and the C
// library's cannot meet in one file.
#include <cstdint>

namespace serial::termios2 {

// 0 on success, else the errno value.
int set_baud_rate(int fd, std::uint32_t baud_rate);
// 0 on success, else the errno value; `baud_rate` holds the output speed.
int read_baud_rate(int fd, std::uint32_t& baud_rate);

}  // namespace serial::termios2

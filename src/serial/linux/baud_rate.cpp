#include "serial/linux/baud_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace serial::termios2 {

int set_baud_rate(int fd, std::uint32_t baud_rate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud_rate;
    t.c_ospeed = baud_rate;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

int read_baud_rate(int fd, std::uint32_t& baud_rate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    baud_rate = t.c_ospeed;
    return 0;
}

}  // namespace serial::termios2

// Line rates that have no Bnnn constant (28800, 14400). Linux takes any rate through
// termios2 with BOTHER; that header clashes with <termios.h>, hence this file of its own.
#include <cstdint>

#if defined(__linux__)
#include <asm/termbits.h>
#include <sys/ioctl.h>
#endif

namespace platform::serial_posix {

bool setArbitraryRate(int fd, uint32_t rate) {
#if defined(__linux__) && defined(BOTHER)
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    t.c_cflag |= BOTHER;
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
    t.c_cflag |= BOTHER << IBSHIFT;
    return ioctl(fd, TCSETS2, &t) == 0;
#else
    (void)fd;
    (void)rate;
    return false;
#endif
}

uint32_t readArbitraryRate(int fd) {
#if defined(__linux__) && defined(BOTHER)
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
#else
    (void)fd;
    return 0;
#endif
}

}  // namespace platform::serial_posix

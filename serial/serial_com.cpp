#include "serial_com.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

#ifndef TOF_SERIAL_DEVICE
#error "TOF_SERIAL_DEVICE must name the serial device"
#endif

int fd_com = 0;

int init_com()
{
    // O_NOCTTY: a serial line must never become our controlling terminal, or
    // a hang-up or a stray control character on it could signal the process.
    fd_com = open(TOF_SERIAL_DEVICE, O_RDWR | O_NOCTTY);
    if (fd_com < 0) {
        std::puts("serial port open faild!\r");
        return -1;
    }
    // Blocking mode. Reads still return at once, through VMIN/VTIME below.
    if (fcntl(fd_com, F_SETFL, 0) < 0) {
        std::perror("fcntl F_SETFL\n");
    }
    if (isatty(STDIN_FILENO) == 0) {
        std::perror("standard input is not a terminal device");
    }

    termios tio{};
    if (tcgetattr(fd_com, &tio) != 0) {
        std::perror("tcgetattr");
        return -1;
    }
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    // The speed alone first; every other setting as the port had it.
    tcsetattr(fd_com, TCSANOW, &tio);

    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    tio.c_cflag |= CS8;
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    // No break signal, CR translation, parity check, eighth-bit strip or
    // XON/XOFF: a Modbus frame may hold any byte value.
    tio.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);

    // Drop whatever arrived at the old settings.
    tcflush(fd_com, TCIFLUSH);

    // VMIN = 0, VTIME = 0: read() returns at once with whatever has arrived,
    // possibly nothing. The poll loop paces itself with sleeps instead.
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 0;
    tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | NOFLSH);

    if (tcsetattr(fd_com, TCSANOW, &tio) != 0) {
        std::perror("tcsetattr");
        return -1;
    }
    return 0;
}

bool flush_com()
{
    // A hung-up tty fails every ioctl with EIO, while its read() returns 0
    // just as a silent line does: the flush that starts each poll is where
    // the loss shows.
    return tcflush(fd_com, TCIFLUSH) == 0 || !com_gone(errno);
}

bool com_gone(int err) noexcept
{
    return err == EIO || err == ENXIO || err == ENODEV;
}

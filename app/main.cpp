// tof_poll: polls two time-of-flight sensors over Modbus RTU and prints their
// distances in millimetres, one line per reading, until it is terminated or
// its serial port goes away.
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>

#include "modbus.h"
#include "reading.h"
#include "serial_com.h"

// Slave addresses, in polling order.
constexpr std::array<uint8_t, 2> sensor_id{0x50, 0x20};

namespace {

constexpr uint16_t distance_reg = 0x0034;
constexpr useconds_t response_wait_us = 10'000;
constexpr useconds_t reading_pause_us = 100'000;
constexpr useconds_t cycle_pause_us = 500'000;
constexpr std::size_t answer_len = 7;  // a one-register normal response

// Line-buffered, so that each line reaches a pipe, a file or the journal as
// it is printed, and none is lost when the program is terminated.
std::array<char, BUFSIZ> stdout_buf;

// Ends the poll when the port is gone, so that whatever supervises the
// program restarts it and the device node is freed for the port's return.
// errno is the failed call's. Every line printed before is already out.
int port_lost()
{
    std::perror("serial port lost");
    return -1;
}

}  // namespace

int main()
{
    std::setvbuf(stdout, stdout_buf.data(), _IOLBF, stdout_buf.size());
    if (init_com() != 0) {
        return -1;
    }
    std::puts("ok\r");

    for (;;) {
        for (const uint8_t addr : sensor_id) {
            // A late answer to the last poll must not be read as this one's.
            if (!flush_com()) {
                return port_lost();
            }
            modbus_read_reg(addr, distance_reg, 1);
            usleep(response_wait_us);

            std::array<uint8_t, 16> rx{};
            const ssize_t got = read(fd_com, rx.data(), answer_len);
            if (got < 0 && com_gone(errno)) {
                return port_lost();
            }
            if (got >= static_cast<ssize_t>(answer_len)) {
                print_reading(addr, std::span(rx).first(static_cast<std::size_t>(got)));
                usleep(reading_pause_us);
            }
        }
        std::puts("\r");
        usleep(cycle_pause_us);
    }
}

// tof_poll: polls two time-of-flight sensors over Modbus RTU and prints their
// distances in millimetres, one line per reading, until it is terminated.
#include <unistd.h>
#include <array>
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
// it is printed: the program only ever ends by being terminated.
std::array<char, BUFSIZ> stdout_buf;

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
            flush_com();
            modbus_read_reg(addr, distance_reg, 1);
            usleep(response_wait_us);

            std::array<uint8_t, 16> rx{};
            const ssize_t got = read(fd_com, rx.data(), answer_len);
            if (got >= static_cast<ssize_t>(answer_len)) {
                print_reading(addr, std::span(rx).first(static_cast<std::size_t>(got)));
                usleep(reading_pause_us);
            }
        }
        std::puts("\r");
        usleep(cycle_pause_us);
    }
}

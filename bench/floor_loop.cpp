// The floor of the poll loop's cost: the system calls and sleeps of
// tof_poll's loop (app/main.cpp), in the same order, with the requests and the
// reading lines precomputed, and no frame building, CRC, decoding, formatting
// or stdio. bench/run_bench.py runs it beside tof_poll_sim, each against a
// simulator of its own, and reports tof_poll's CPU per transaction over this
// one's; bench/same_calls.py checks that the two make the same calls.
//
// Opens the port as tof_poll_sim does (init_com of tof_serial_sim: serial0 in
// the working folder); the set-up is not part of what is measured.
#include <termios.h>
#include <unistd.h>
#include <array>
#include <cstdint>
#include <string_view>

#include "serial_com.h"

namespace {

struct Poll {
    std::array<uint8_t, 8> request;  // read of register 0x0034, one register, with its CRC
    std::string_view line;           // a reading line as long as the poller prints
};

constexpr std::array<Poll, 2> polls{{
    {{0x50, 0x03, 0x00, 0x34, 0x00, 0x01, 0xc8, 0x45}, "Tof id:0x50 dist:500mm\r\n"},
    {{0x20, 0x03, 0x00, 0x34, 0x00, 0x01, 0xc3, 0x75}, "Tof id:0x20 dist:100mm\r\n"},
}};
constexpr std::string_view ok_line = "ok\r\n";
constexpr std::string_view cycle_end = "\r\n";
constexpr useconds_t response_wait_us = 10'000;
constexpr useconds_t reading_pause_us = 100'000;
constexpr useconds_t cycle_pause_us = 500'000;
constexpr std::size_t answer_len = 7;

void put(std::string_view text)
{
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main()
{
    if (init_com() != 0) {
        return -1;
    }
    put(ok_line);

    std::array<uint8_t, 16> rx{};
    for (;;) {
        for (const Poll &poll : polls) {
            tcflush(fd_com, TCIFLUSH);
            [[maybe_unused]] const ssize_t sent =
                write(fd_com, poll.request.data(), poll.request.size());
            usleep(response_wait_us);
            if (read(fd_com, rx.data(), answer_len) >= static_cast<ssize_t>(answer_len)) {
                put(poll.line);
                usleep(reading_pause_us);
            }
        }
        put(cycle_end);
        usleep(cycle_pause_us);
    }
}

// Fuzzes the poll loop's receive path: any 7 bytes read for a poll of one of
// the two sensors, then the decision and the line that print_reading prints.
//
// Input: bit 0 of byte 0 picks the polled sensor (0x50 or 0x20), the next 7
// bytes are the answer read. The answer lives in a heap block of exactly 7
// bytes, so that AddressSanitizer catches a decoder that looks past what the
// read returned.
//
// The property: a reading line is printed if and only if the answer carries
// the polled address, a byte count that fits a one-register destination and
// the 7 bytes, and a correct CRC; and then it shows the register's value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "capture.h"
#include "modbus.h"
#include "reading.h"

namespace {

constexpr std::array<uint8_t, 2> polled{0x50, 0x20};
constexpr std::size_t answer_len = 7;

bool is_error_line(const std::string &printed)
{
    return printed == "modbus id error!\r\n" || printed == "modbus crc error!\r\n" ||
           printed == "modbus length error!\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    capture_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::span<const uint8_t> input(data, size);
    if (input.size() < 1 + answer_len) {
        return 0;
    }
    const uint8_t addr = polled.at(input[0] & 1U);
    const auto read = input.subspan(1, answer_len);
    const std::vector<uint8_t> answer(read.begin(), read.end());

    capture_reset();
    const bool shown = print_reading(addr, answer);
    const std::string printed = capture_take();

    // Worked out here from the frame layout alone.
    const std::size_t n = answer[2];
    bool valid = answer[0] == addr && n <= 2;
    uint16_t distance = 0;
    if (valid) {
        const uint16_t crc = factory_crc16(std::span(answer).first(n + 3));
        valid = answer[n + 3] == (crc & 0xFFU) && answer[n + 4] == (crc >> 8U);
        // One whole pair is copied even for N = 1 (its low byte is then the
        // CRC's low byte); N = 0 copies nothing.
        if (n > 0) {
            distance = static_cast<uint16_t>((answer[3] << 8U) | answer[4]);
        }
    }

    if (!valid) {
        if (shown || !is_error_line(printed)) {
            fuzz_fail("an invalid answer did not print exactly one error line", printed);
        }
        if ((answer[0] != addr) != (printed == "modbus id error!\r\n")) {
            fuzz_fail("the id error line does not match the address check", printed);
        }
        return 0;
    }
    std::array<char, 64> line{};
    const int len = std::snprintf(line.data(), line.size(), "Tof id:0x%x dist:%umm\r\n",
                                  static_cast<unsigned>(addr), static_cast<unsigned>(distance));
    if (!shown || printed != std::string(line.data(), static_cast<std::size_t>(len))) {
        fuzz_fail("a valid answer did not print its reading line", printed);
    }
    return 0;
}

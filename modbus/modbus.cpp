/*
 * Sends read requests on the serial port and unpacks the answers. modbus_data_manage leaves the
 * decision to modbus_check_response and copies only after modbus_ok, so its loop needs no bounds
 * checks of its own. The compile-time checks tie the framing in modbus.h to known frames: a change
 * that breaks one does not build.
 */
#include "modbus.h"

#include <unistd.h>
#include <cstdio>

#include "serial_com.h"

namespace {

// The protocol's check value and known frames, checked at compile time.
constexpr std::array<uint8_t, 9> check_digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(factory_crc16(check_digits) == 0x4B37);
static_assert(factory_crc16({}) == 0xFFFF);

using request = std::array<uint8_t, modbus_request_len>;
static_assert(modbus_build_request(0x50, 0x0034, 1) ==
              request{0x50, 0x03, 0x00, 0x34, 0x00, 0x01, 0xC8, 0x45});
static_assert(modbus_build_request(0x20, 0x0034, 1) ==
              request{0x20, 0x03, 0x00, 0x34, 0x00, 0x01, 0xC3, 0x75});

// The data bytes 0x01 0xF4 are 500; 0x00 0x64 below are 100.
constexpr std::array<uint8_t, 7> answer_0x50_500{0x50, 0x03, 0x02, 0x01, 0xF4, 0x45, 0x9F};
constexpr std::array<uint8_t, 7> answer_0x20_100{0x20, 0x03, 0x02, 0x00, 0x64, 0x05, 0xA8};
static_assert(modbus_check_response(0x50, answer_0x50_500, 2) == modbus_ok);
static_assert(modbus_check_response(0x20, answer_0x20_100, 2) == modbus_ok);
static_assert(modbus_check_response(0x20, answer_0x50_500, 2) == modbus_id_error);
// One register needs two bytes, so a room of 0 is refused before the CRC is looked at.
static_assert(modbus_check_response(0x50, answer_0x50_500, 0) == modbus_length_error);

}  // namespace

uint8_t modbus_read_reg(uint8_t addr, uint16_t first_reg, uint16_t count)
{
    const auto frame = modbus_build_request(addr, first_reg, count);
    // A lost request shows up as a missing answer; there is nothing to retry here.
    [[maybe_unused]] const ssize_t sent = write(fd_com, frame.data(), frame.size());
    return 0;
}

uint8_t modbus_data_manage(uint8_t addr, std::span<const uint8_t> frame, std::span<uint8_t> dest)
{
    const uint8_t result = modbus_check_response(addr, frame, dest.size());
    switch (result) {
    case modbus_ok:
        break;
    case modbus_id_error:
        std::puts("modbus id error!\r");
        return result;
    case modbus_crc_error:
        std::puts("modbus crc error!\r");
        return result;
    default:
        std::puts("modbus length error!\r");
        return result;
    }
    // The pair 0x01 0xF4 in frame[3] and frame[4] is stored as 0xF4 0x01. A count of 1 still
    // copies a pair, whose other byte is then the CRC's low byte.
    const std::size_t count = frame[2];
    for (std::size_t i = 0; i < count; i += 2) {
        dest[i] = frame[4 + i];
        dest[i + 1] = frame[3 + i];
    }
    return modbus_ok;
}

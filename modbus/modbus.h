// Modbus RTU framing for one-register reads (function 0x03): the CRC, the
// request frame and the check of the normal response. Everything but
// modbus_read_reg and the messages of modbus_data_manage is pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint8_t modbus_fn_read_holding = 0x03;
inline constexpr std::size_t modbus_request_len = 8;

// Results of modbus_data_manage.
enum : uint8_t {
    modbus_ok = 0,
    modbus_id_error = 1,      // first byte is not the polled address
    modbus_crc_error = 2,     // CRC does not match
    modbus_length_error = 3,  // byte count does not fit what was received or the destination
};

// Modbus CRC-16: preset 0xFFFF, reflected polynomial 0xA001, no final XOR,
// bit by bit with no table. Returns 0xFFFF for no bytes. In a frame the
// result travels low byte first.
[[nodiscard]] constexpr uint16_t factory_crc16(std::span<const uint8_t> data) noexcept
{
    uint16_t crc = 0xFFFF;
    for (const uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1U) != 0 ? static_cast<uint16_t>((crc >> 1U) ^ 0xA001U)
                                  : static_cast<uint16_t>(crc >> 1U);
        }
    }
    return crc;
}

// Lays out the 8-byte request to read `count` registers from `first_reg` of
// slave `addr`: fields high byte first, the CRC low byte first.
[[nodiscard]] constexpr std::array<uint8_t, modbus_request_len> modbus_build_request(
    uint8_t addr, uint16_t first_reg, uint16_t count) noexcept
{
    std::array<uint8_t, modbus_request_len> frame{
        addr,
        modbus_fn_read_holding,
        static_cast<uint8_t>(first_reg >> 8U),
        static_cast<uint8_t>(first_reg & 0xFFU),
        static_cast<uint8_t>(count >> 8U),
        static_cast<uint8_t>(count & 0xFFU),
        0,
        0,
    };
    const uint16_t crc = factory_crc16(std::span(frame).first(6));
    frame[6] = static_cast<uint8_t>(crc & 0xFFU);
    frame[7] = static_cast<uint8_t>(crc >> 8U);
    return frame;
}

// Decides on a normal response from `addr` in `frame` (the bytes received)
// for a destination of `room` bytes. Checks, in this order: the address
// (modbus_id_error), that the byte count N keeps the CRC inside `frame` and
// the copy of whole register pairs inside `room` (modbus_length_error), then
// the CRC over bytes 0 .. N+2 (modbus_crc_error). Returns modbus_ok when the
// data may be copied. An empty frame is a length error.
[[nodiscard]] constexpr uint8_t modbus_check_response(uint8_t addr, std::span<const uint8_t> frame,
                                                      std::size_t room) noexcept
{
    if (frame.empty()) {
        return modbus_length_error;
    }
    if (frame[0] != addr) {
        return modbus_id_error;
    }
    if (frame.size() < 3) {
        return modbus_length_error;
    }
    const std::size_t count = frame[2];
    const std::size_t copied = (count + 1U) & ~std::size_t{1};  // whole pairs
    if (count + 5U > frame.size() || copied > room) {
        return modbus_length_error;
    }
    const uint16_t crc = factory_crc16(frame.first(count + 3U));
    if (frame[count + 3U] != (crc & 0xFFU) || frame[count + 4U] != (crc >> 8U)) {
        return modbus_crc_error;
    }
    return modbus_ok;
}

// Builds the request (see modbus_build_request) and sends it to fd_com in one
// write. A failed or short write is not detected: the poll then simply gets
// no answer. Always returns 0.
uint8_t modbus_read_reg(uint8_t addr, uint16_t first_reg, uint16_t count);

// Checks `frame` as modbus_check_response does for a destination of
// dest.size() bytes. On success copies the register data into `dest` as
// 16-bit words, low byte first, and returns modbus_ok. On a rejection prints
// "modbus id error!\r", "modbus crc error!\r" or "modbus length error!\r" as
// a line on standard output, returns the code, and leaves `dest` untouched.
uint8_t modbus_data_manage(uint8_t addr, std::span<const uint8_t> frame, std::span<uint8_t> dest);

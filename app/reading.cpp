#include "reading.h"

#include <array>
#include <cstdio>

#include "modbus.h"

bool print_reading(uint8_t addr, std::span<const uint8_t> answer)
{
    // The one register, low byte first as the decoder lays it out.
    std::array<uint8_t, 2> reg{};
    if (modbus_data_manage(addr, answer, reg) != modbus_ok) {
        return false;
    }
    const auto distance = static_cast<uint16_t>(reg[0] | (reg[1] << 8U));
    std::printf("Tof id:0x%x dist:%dmm\r\n", addr, distance);
    return true;
}

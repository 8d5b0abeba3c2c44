// One reading: from a complete answer to the line on standard output.
#pragma once

#include <cstdint>
#include <span>

// Decodes `answer`, the bytes received for a poll of `addr`, and prints
// "Tof id:0x<addr> dist:<mm>mm\r\n". Returns true when the reading line was
// printed; a rejected answer prints only the decoder's error line and returns
// false.
bool print_reading(uint8_t addr, std::span<const uint8_t> answer);

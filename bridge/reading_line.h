// A reading line of tof_poll, as the bridge takes it from the journal or a pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct Reading {
    std::string_view sensor;  // "0x50": the address as tof_poll prints it
    uint32_t mm;
};

// Parses one line without its '\n': "Tof id:0x<hex> dist:<digits>mm", with
// at most one trailing '\r' (tof_poll ends its lines with "\r\n"). Any other
// line (ok, errors, empty lines, a cut or longer line) gives nothing.
std::optional<Reading> parse_reading(std::string_view line);

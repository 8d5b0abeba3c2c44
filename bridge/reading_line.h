// A reading line of tof_poll, as the bridge takes it from the journal or a pipe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The sensors that tof_poll polls, as it prints their addresses.
constexpr std::array<std::string_view, 2> known_sensors = {"0x50", "0x20"};

struct Reading {
    std::string_view sensor;  // one of known_sensors
    uint32_t mm;              // 0 to 65535
};

// Parses one line without its '\n': "Tof id:0x50 dist:500mm" exactly as
// tof_poll writes it (printf's %x and %d: no leading zeros), for a sensor it
// polls and a distance a register can hold, with at most one trailing '\r'
// (tof_poll ends its lines with "\r\n"). Any other line (ok, errors, empty
// lines, other addresses, a cut or longer line) gives nothing.
std::optional<Reading> parse_reading(std::string_view line);

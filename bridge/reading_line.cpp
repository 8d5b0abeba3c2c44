#include "reading_line.h"

namespace {

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<Reading> parse_reading(std::string_view line)
{
    constexpr std::string_view head = "Tof id:0x";
    constexpr std::string_view middle = " dist:";
    constexpr std::string_view tail = "mm";
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    if (!line.starts_with(head) || !line.ends_with(tail)) {
        return std::nullopt;
    }
    size_t pos = head.size();
    while (pos < line.size() && is_hex(line[pos])) {
        ++pos;
    }
    // One or two hex digits: a Modbus address.
    const size_t hex_digits = pos - head.size();
    if (hex_digits == 0 || hex_digits > 2 || line.substr(pos, middle.size()) != middle) {
        return std::nullopt;
    }
    const std::string_view sensor = line.substr(head.size() - 2, hex_digits + 2);
    pos += middle.size();
    const size_t digits_end = line.size() - tail.size();
    // A register holds at most 65535: five digits.
    if (digits_end <= pos || digits_end - pos > 5) {
        return std::nullopt;
    }
    uint32_t mm = 0;
    for (size_t i = pos; i < digits_end; ++i) {
        if (!is_digit(line[i])) {
            return std::nullopt;
        }
        mm = mm * 10 + static_cast<uint32_t>(line[i] - '0');
    }
    return Reading{sensor, mm};
}

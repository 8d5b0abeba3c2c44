/*
 * Accepts a line only if its fixed parts, a known sensor and a canonical decimal number fill it
 * completely; the first mismatch gives nullopt.
 */
#include "reading_line.h"

std::optional<Reading> parse_reading(std::string_view line)
{
    constexpr std::string_view head = "Tof id:";
    constexpr std::string_view middle = " dist:";
    constexpr std::string_view tail = "mm";
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    if (!line.starts_with(head) || !line.ends_with(tail)) {
        return std::nullopt;
    }
    line.remove_prefix(head.size());
    line.remove_suffix(tail.size());
    std::optional<std::string_view> sensor;
    for (const auto known : known_sensors) {
        if (line.starts_with(known) && line.substr(known.size()).starts_with(middle)) {
            // Points into known_sensors, not into line, so the Reading stays valid after the
            // line's buffer is reused.
            sensor = known;
        }
    }
    if (!sensor) {
        return std::nullopt;
    }
    const std::string_view digits = line.substr(sensor->size() + middle.size());
    // %d of a register: "0", or 1 to 5 digits without a leading zero.
    if (digits.empty() || digits.size() > 5 || (digits.size() > 1 && digits.front() == '0')) {
        return std::nullopt;
    }
    // Five digits reach 99999 at most, so the sum cannot overflow and the range check can wait:
    // 65535 passes, 65536 does not.
    uint32_t mm = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        mm = mm * 10 + static_cast<uint32_t>(c - '0');
    }
    if (mm > 65535) {
        return std::nullopt;
    }
    return Reading{*sensor, mm};
}

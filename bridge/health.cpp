/*
 * Turns the poller's output into running counts: feed sorts each line into a cycle's end, a
 * restart, a rejected answer or a reading, and updates one Health. The sensors heard from gather
 * in seen_ until an empty line compares them with the keys of missed. health_json renders the
 * totals, and Throttle separately decides when a change may go out.
 */
#include "health.h"

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "reading_line.h"

HealthCounter::HealthCounter(std::span<const std::string_view> sensors)
{
    for (const auto sensor : sensors) {
        // The zero entries also serve as feed's list of accepted sensors.
        health_.missed.emplace(sensor, 0);
    }
}

bool HealthCounter::feed(std::string_view line, std::time_t now)
{
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        // The end of a cycle; counted only when its start was seen.
        bool changed = false;
        if (in_cycle_) {
            for (auto &[sensor, missed] : health_.missed) {
                if (!seen_.contains(sensor)) {
                    ++missed;
                    changed = true;
                }
            }
        }
        seen_.clear();
        // The same empty line opens the next cycle, so a second one right after it counts a miss
        // for each sensor.
        in_cycle_ = true;
        return changed;
    }
    if (line == "ok") {
        // The poller (re)started: its first cycle starts now, and the one it
        // broke off is not a cycle.
        ++health_.starts;
        seen_.clear();
        in_cycle_ = true;
        return true;
    }
    uint64_t *rejected = line == "modbus crc error!"      ? &health_.crc
                         : line == "modbus id error!"     ? &health_.address
                         : line == "modbus length error!" ? &health_.length
                                                          : nullptr;
    // seen_ stays untouched: a rejected answer also ends as a missed poll unless the cycle has a
    // reading of that sensor.
    if (rejected != nullptr) {
        ++*rejected;
        return true;
    }
    const auto reading = parse_reading(line);
    if (!reading || !health_.missed.contains(reading->sensor)) {
        return false;
    }
    seen_.emplace(reading->sensor);
    health_.last_reading = now;
    return true;
}

std::string health_json(const Health &h)
{
    nlohmann::ordered_json j;
    for (const auto &[sensor, missed] : h.missed) {
        j["polls_missed_" + sensor] = missed;
    }
    j["crc_errors"] = h.crc;
    j["address_errors"] = h.address;
    j["length_errors"] = h.length;
    j["poller_starts"] = h.starts;
    j["last_reading"] = h.last_reading ? nlohmann::ordered_json(iso8601(*h.last_reading)) : nullptr;
    return j.dump();
}

std::string iso8601(std::time_t now)
{
    std::tm local{};
    localtime_r(&now, &local);
    std::array<char, 32> text{};
    const size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &local);
    // strftime's %z has no colon ("+0100"); ISO 8601's extended form has one.
    const auto offset = static_cast<int>(local.tm_gmtoff / 60);
    // The sign is printed apart, or the minutes would carry one too: -210 gives '-', 210 / 60 = 3
    // and 210 % 60 = 30, so "-03:30".
    const int magnitude = offset < 0 ? -offset : offset;
    std::array<char, 16> zone{};
    std::snprintf(zone.data(), zone.size(), "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return std::string(text.data(), n) + zone.data();
}

bool Throttle::due(Clock::time_point now)
{
    // Too early, dirty_ stays set: the change waits, and later ones merge into the same
    // publication.
    if (!dirty_ || now - last_ < interval_) {
        return false;
    }
    published(now);
    return true;
}

// The line's health, counted from tof_poll's own lines: what a cable, a
// termination resistor or a wrong address shows as.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

struct Health {
    // Per sensor: the poll cycles, each closed by tof_poll's empty line, in
    // which it gave no reading. Only whole cycles count: the one under way
    // when the bridge started or the poller restarted does not.
    std::map<std::string, uint64_t, std::less<>> missed;
    // Answers that tof_poll rejected, by its line: "modbus crc error!",
    // "modbus id error!" and "modbus length error!". The lines do not name
    // the sensor, so these are the line's, not a sensor's.
    uint64_t crc = 0;
    uint64_t address = 0;
    uint64_t length = 0;
    uint64_t starts = 0;  // tof_poll's "ok" lines
    std::optional<std::time_t> last_reading;
};

// Feeds tof_poll's lines one by one into a Health.
class HealthCounter {
  public:
    // sensors: the addresses that tof_poll polls, as it prints them ("0x50").
    explicit HealthCounter(std::span<const std::string_view> sensors);

    // One line without its '\n' (a trailing '\r' is allowed), taken at the
    // wall-clock time now. True when the health changed, a reading's time
    // included.
    bool feed(std::string_view line, std::time_t now);

    [[nodiscard]] const Health &health() const
    {
        return health_;
    }

  private:
    Health health_;
    bool in_cycle_ = false;                    // a cycle's start was seen: "ok" or an empty line
    std::set<std::string, std::less<>> seen_;  // sensors with a reading this cycle
};

// The health as its JSON message: {"polls_missed_0x50":0,...,"crc_errors":0,
// "address_errors":0,"length_errors":0,"poller_starts":1,"last_reading":
// "2026-12-25T16:40:01+01:00"}, the time null before the first reading.
std::string health_json(const Health &h);

// now as ISO 8601 in the local time zone with its offset ("+01:00"), what
// Home Assistant's timestamp sensors take.
std::string iso8601(std::time_t now);

// At most one publication per interval, and only after a change.
class Throttle {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Throttle(Clock::duration interval) : interval_(interval) {}

    void changed()
    {
        dirty_ = true;
    }
    // True when a change waits and the interval since the last one is over;
    // counts as a publication then.
    bool due(Clock::time_point now);
    // A publication made regardless (at a connection).
    void published(Clock::time_point now)
    {
        dirty_ = false;
        last_ = now;
    }

  private:
    Clock::duration interval_;
    Clock::time_point last_{};
    bool dirty_ = false;
};

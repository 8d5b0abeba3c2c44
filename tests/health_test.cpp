// The bridge's health counters, fed tof_poll's lines as it prints them.
#include "health.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "discovery.h"

namespace {

// Lines as the poller prints them, and the counters expected after the last one. The numbers in
// the table follow the order of the fields here.
struct Case {
    const char *name;
    std::vector<std::string_view> lines;
    uint64_t missed_50, missed_20, crc, address, length, starts;
};

// A new counter for each case, so nothing carries over. The time is the same for every line
// because these cases don't look at last_reading.
Health fed(const std::vector<std::string_view> &lines)
{
    HealthCounter counter(known_sensors);
    for (const auto line : lines) {
        counter.feed(line, 1000);
    }
    return counter.health();
}

TEST(HealthCounter, CountsAsTofPollPrints)
{
    // "ok" or an empty line opens a cycle, and the next empty line closes it and opens another;
    // each sensor without a reading in between is then missed. An "ok" in the middle drops the
    // open cycle uncounted. In the case of the rejected answers, the first cycle has only 0x50's
    // reading and misses 0x20, the second has none and misses both: 1 and 2.
    const std::vector<Case> cases = {
        {"both read each cycle",
         {"ok\r", "Tof id:0x50 dist:1mm\r", "Tof id:0x20 dist:2mm\r", "\r"},
         0,
         0,
         0,
         0,
         0,
         1},
        {"one silent, one missed", {"ok\r", "Tof id:0x50 dist:1mm\r", "\r"}, 0, 1, 0, 0, 0, 1},
        {"a cycle of nothing misses both", {"ok\r", "\r", "\r"}, 2, 2, 0, 0, 0, 1},
        {"the cycle under way at the start is not one",
         {"Tof id:0x20 dist:2mm\r", "\r"},
         0,
         0,
         0,
         0,
         0,
         0},
        {"an empty line starts a cycle too",
         {"\r", "Tof id:0x20 dist:2mm\r", "\r"},
         1,
         0,
         0,
         0,
         0,
         0},
        {"rejected answers by kind, the sensor missed",
         {"ok\r", "Tof id:0x50 dist:1mm\r", "modbus crc error!\r", "\r", "modbus id error!\r",
          "modbus length error!\r", "modbus crc error!\r", "\r"},
         1,
         2,
         2,
         1,
         1,
         1},
        {"the errors count outside cycles", {"modbus crc error!\r"}, 0, 0, 1, 0, 0, 0},
        {"a restart drops the broken cycle",
         {"ok\r", "Tof id:0x20 dist:2mm\r", "ok\r", "Tof id:0x50 dist:1mm\r", "\r"},
         0,
         1,
         0,
         0,
         0,
         2},
        {"without the \\r too",
         {"ok", "Tof id:0x50 dist:1mm", "modbus id error!", ""},
         0,
         1,
         0,
         1,
         0,
         1},
        {"other lines count for nothing",
         {"ok\r", "Tof id:0x50 dist:1mm\r", "Tof id:0x20 dist:2mm\r", "modbus crc error\r",
          "modbus crc error!!\r", " ok\r", "serial port lost: Input/output error", "\r\r", "\r"},
         0,
         0,
         0,
         0,
         0,
         1},
        {"a reading of another sensor is none of 0x20's",
         {"ok\r", "Tof id:0x50 dist:1mm\r", "Tof id:0x21 dist:2mm\r", "\r"},
         0,
         1,
         0,
         0,
         0,
         1},
    };
    for (const auto &c : cases) {
        const Health h = fed(c.lines);
        // at() throws if the sensor has no entry, so a sensor never missed must be there with 0.
        EXPECT_EQ(h.missed.at("0x50"), c.missed_50) << c.name;
        EXPECT_EQ(h.missed.at("0x20"), c.missed_20) << c.name;
        EXPECT_EQ(h.crc, c.crc) << c.name;
        EXPECT_EQ(h.address, c.address) << c.name;
        EXPECT_EQ(h.length, c.length) << c.name;
        EXPECT_EQ(h.starts, c.starts) << c.name;
    }
}

TEST(HealthCounter, SaysWhatChangedAndWhen)
{
    HealthCounter counter(known_sensors);
    // feed() returns whether the health is different afterwards. This first empty line opens a
    // cycle but closes none, so there is nothing to count.
    EXPECT_FALSE(counter.feed("\r", 10)) << "a cycle's start changes nothing";
    EXPECT_TRUE(counter.feed("Tof id:0x50 dist:1mm\r", 11));
    EXPECT_EQ(counter.health().last_reading, 11);
    EXPECT_TRUE(counter.feed("\r", 12)) << "0x20 missed";
    EXPECT_TRUE(counter.feed("Tof id:0x50 dist:1mm\r", 13));
    EXPECT_TRUE(counter.feed("Tof id:0x20 dist:1mm\r", 14));
    // Both sensors were read at 13 and 14, so closing this cycle changes no counter.
    EXPECT_FALSE(counter.feed("\r", 15)) << "nothing missed";
    EXPECT_FALSE(counter.feed("hello", 16));
    EXPECT_EQ(counter.health().last_reading, 14);
    // Counts as another start of the poller, which is a change by itself.
    EXPECT_TRUE(counter.feed("ok\r", 17));
}

TEST(HealthJson, EveryCounterAndTheTime)
{
    // The time is written in the local zone, so it is fixed here before the text is compared.
    setenv("TZ", "UTC0", 1);
    tzset();
    HealthCounter counter(known_sensors);
    auto j = nlohmann::json::parse(health_json(counter.health()));
    // Null until the first reading, not some date near the epoch.
    EXPECT_TRUE(j["last_reading"].is_null());
    // One, two and three errors of the three kinds, so that counters mixed up with each other
    // would show. "ok" opens the cycle, 0x20 is read in it, and the empty line closes it with 0x50
    // missed once.
    for (const char *line :
         {"ok", "modbus crc error!", "modbus id error!", "modbus id error!", "modbus length error!",
          "modbus length error!", "modbus length error!", "Tof id:0x20 dist:2mm", ""}) {
        counter.feed(line, 1798156800);
    }
    j = nlohmann::json::parse(health_json(counter.health()));
    EXPECT_EQ(j, nlohmann::json::parse(R"({"polls_missed_0x50":1,"polls_missed_0x20":0,
        "crc_errors":1,"address_errors":2,"length_errors":3,"poller_starts":1,
        "last_reading":"2026-12-25T00:00:00+00:00"})"));
}

TEST(Iso8601, TheLocalTimeWithItsOffset)
{
    struct Case {
        const char *tz = nullptr;
        const char *want = nullptr;
    };
    // In POSIX zones the sign is the reverse of the usual one: CET-1 is an hour ahead of UTC, and
    // 3:30 is behind it, which takes midnight back to 20:30 of the day before. The last two rows
    // also check offsets that aren't whole hours.
    const std::vector<Case> cases = {
        {"UTC0", "2026-12-25T00:00:00+00:00"},
        {"CET-1", "2026-12-25T01:00:00+01:00"},
        {"<-0330>3:30", "2026-12-24T20:30:00-03:30"},
        {"<+0545>-5:45", "2026-12-25T05:45:00+05:45"},
    };
    for (const auto &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(iso8601(1798156800), c.want) << c.tz;
    }
    // The variable belongs to the whole process, so it is put back to UTC for the tests that run
    // after this one.
    setenv("TZ", "UTC0", 1);
    tzset();
}

TEST(Throttle, OnlyChangesAndAtMostOncePerInterval)
{
    using namespace std::chrono_literals;
    Throttle t(5s);
    const Throttle::Clock::time_point t0 = Throttle::Clock::now();
    EXPECT_FALSE(t.due(t0)) << "nothing changed";
    t.changed();
    // A true answer also counts as the publication: it uses up the change and starts the interval,
    // so each of these calls affects the next.
    EXPECT_TRUE(t.due(t0)) << "the first change goes at once";
    t.changed();
    EXPECT_FALSE(t.due(t0 + 4s));
    // The change made right after t0 wasn't lost but waited, and is due at exactly five seconds.
    EXPECT_TRUE(t.due(t0 + 5s));
    EXPECT_FALSE(t.due(t0 + 20s)) << "no change since";
    t.changed();
    // Something else sent the health, which covers the waiting change. Nine seconds later the
    // interval is long over, so only the lack of a change keeps due() false.
    t.published(t0 + 21s);
    EXPECT_FALSE(t.due(t0 + 30s)) << "published meanwhile";
}

}  // namespace

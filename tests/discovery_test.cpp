// Home Assistant's device-based discovery of the bridge: the device config,
// the move from 1.0.0's per-sensor configs, the republication after Home
// Assistant's online, and what --forget looks at.
#include "discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "health.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A board named "testpi" with default settings. The tests change `settings` or `board` and then
// build the config again, so `board` has to see later changes of `settings`; it is declared second
// because it is built from them.
class Discovery : public ::testing::Test {
  protected:
    Settings settings;
    Board board{settings, "testpi", "5f3a9c01d2e4"};

    // Builds and parses the config on each call, so it shows the settings as they are now. Text
    // that is not JSON throws and fails the test.
    [[nodiscard]] json config() const
    {
        return json::parse(device_config(board));
    }
};

// Pins the parts of the config that are about the device as a whole; the entities under
// "components" have their own tests.
TEST_F(Discovery, TheDeviceAndWhoSentIt)
{
    const json c = config();
    EXPECT_EQ(device_topic(board), "homeassistant/device/tof_poll_testpi/config");
    // 1.0.0's identifier: the device Home Assistant has already.
    EXPECT_EQ(c["device"]["identifiers"], json::array({"tof_poll_testpi"}));
    EXPECT_EQ(c["device"]["name"], "tof_poll testpi");
    EXPECT_EQ(c["device"]["serial_number"], "5f3a9c01d2e4");
    EXPECT_EQ(c["device"]["sw_version"], TOF_VERSION);
    // Only that there is some text: the wording may change without harm to the device's identity.
    EXPECT_FALSE(c["device"]["manufacturer"].get<std::string>().empty());
    EXPECT_FALSE(c["device"]["model"].get<std::string>().empty());
    // support_url only where the build names the project's home (TOF_HOMEPAGE).
    json origin = {{"name", "tof_mqtt"}, {"sw_version", TOF_VERSION}};
    // sizeof counts a literal's closing NUL, so more than 1 means that the URL has text. The whole
    // object is compared below, so a support_url that should not be there fails as well.
    if constexpr (sizeof(TOF_URL) > 1) {
        origin["support_url"] = TOF_URL;
    }
    EXPECT_EQ(c["origin"], origin);
    // The topic and both payloads must match what the session publishes as its status, or Home
    // Assistant would show the entities as unavailable while the bridge runs.
    EXPECT_EQ(c["availability"], json::parse(R"([{"topic":"tof/testpi/status",
        "payload_available":"online","payload_not_available":"offline"}])"));
    // Without a serial the key is left out, not sent empty.
    board.serial.clear();
    EXPECT_FALSE(config()["device"].contains("serial_number"));
}

TEST_F(Discovery, TheDistancesKeep100sIds)
{
    const json c = config();
    // A std::string, because the expected values below are joined with "+".
    for (const std::string sensor : {"0x50", "0x20"}) {
        const json &e = c["components"]["distance_" + sensor];
        EXPECT_EQ(e["platform"], "sensor");
        EXPECT_EQ(e["unique_id"], "tof_poll_testpi_" + sensor) << "1.0.0's, history hangs on it";
        EXPECT_EQ(e["default_entity_id"], "sensor.tof_poll_testpi_" + sensor);
        EXPECT_FALSE(e.contains("object_id"));
        EXPECT_EQ(e["state_topic"], "tof/testpi/" + sensor);
        EXPECT_EQ(e["device_class"], "distance");
        EXPECT_EQ(e["unit_of_measurement"], "mm");
        EXPECT_EQ(e["state_class"], "measurement");
        EXPECT_EQ(e["suggested_display_precision"], 0);
        // The fixture leaves expire_after alone, so 30 is the default of Settings.
        EXPECT_EQ(e["expire_after"], 30);
        EXPECT_FALSE(e.contains("entity_category"));
    }
    // 0 turns expiry off by leaving the key out; `settings` reaches the config through `board`.
    settings.expire_after = 0;
    EXPECT_FALSE(config()["components"]["distance_0x50"].contains("expire_after"));
}

// Compares the diagnostics with the health message in both directions: each entity reads a field
// that exists, and each field has an entity. A field added to the health alone, or renamed on one
// side, fails here.
TEST_F(Discovery, TheDiagnosticsReadTheHealth)
{
    const json c = config();
    // A counter that has seen no line is enough, as only the names of the fields matter.
    const json health = json::parse(health_json(HealthCounter(known_sensors).health()));
    // "{{ value_json.FIELD }}" -> FIELD, or "" for any other template.
    const auto field = [](std::string_view tpl) -> std::string {
        constexpr std::string_view head = "{{ value_json.";
        constexpr std::string_view tail = " }}";
        if (!tpl.starts_with(head) || !tpl.ends_with(tail)) {
            return {};
        }
        const std::string_view name =
            tpl.substr(head.size(), tpl.size() - head.size() - tail.size());
        // all_of is true for an empty range, hence the separate check for an empty name. Anything
        // beyond a plain field, such as a filter behind "|", gives "" and fails the assertion on
        // `name`.
        const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
        });
        return plain ? std::string(name) : std::string();
    };
    std::set<std::string> read;
    std::set<std::string> ids;
    for (const auto &[key, e] : c["components"].items()) {
        ids.insert(e["default_entity_id"].get<std::string>());
        // "distance_" has 9 characters and is dropped from the id: distance_0x50 becomes
        // tof_poll_testpi_0x50, while last_reading stays whole as tof_poll_testpi_last_reading.
        EXPECT_EQ(e["unique_id"],
                  "tof_poll_testpi_" + key.substr(key.starts_with("distance_") ? 9 : 0));
        if (key.starts_with("distance_")) {
            continue;
        }
        EXPECT_EQ(e["entity_category"], "diagnostic") << key;
        EXPECT_EQ(e["state_topic"], "tof/testpi/health") << key;
        const std::string tpl = e["value_template"];
        const std::string name = field(tpl);
        ASSERT_FALSE(name.empty()) << tpl;
        EXPECT_TRUE(health.contains(name)) << key << " reads a field the health lacks";
        read.insert(name);
        // A point in time has no state class; the other diagnostics are counters, and
        // total_increasing lets Home Assistant take a fall to 0 as a restart.
        if (key == "last_reading") {
            EXPECT_EQ(e["device_class"], "timestamp");
            EXPECT_FALSE(e.contains("state_class"));
        } else {
            EXPECT_EQ(e["state_class"], "total_increasing") << key;
        }
    }
    // Each name in `read` is known to be in the health, so equal sizes mean equal sets. Two
    // entities on one field count once here and leave the sizes unequal if another field goes
    // unread.
    EXPECT_EQ(read.size(), health.size()) << "a field of the health without its entity";
    EXPECT_EQ(ids.size(), c["components"].size()) << "two entities with one id";
}

// The serial is 12 lower-case hex digits. A trailing newline does not count, but one changed digit
// of the id does.
TEST(BoardSerial, StableAndOfTheIdOnly)
{
    const std::string a = board_serial("0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(a.size(), 12U);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(board_serial("0123456789abcdef0123456789abcdef"), a);
    EXPECT_NE(board_serial("0123456789abcdef0123456789abcdee"), a);
    // The serials that boards' devices already have in Home Assistant.
    EXPECT_EQ(a, "9f28ede396cc");
    EXPECT_EQ(board_serial("fedcba9876543210fedcba9876543210"), "9f76248fa77e");
    EXPECT_EQ(board_serial("01 \n"), "ff405976895a");
    // No id gives an empty serial and not the digest of nothing, which all boards without an id
    // would share.
    EXPECT_EQ(board_serial(""), "");
    EXPECT_EQ(board_serial("\n"), "");
}

// Upper case becomes lower, each run of other characters becomes one underscore, and one at the
// end is dropped: "a--b__c" gives "a_b_c".
TEST(EntitySlug, AsHomeAssistantMakesIt)
{
    struct Case {
        const char *in = nullptr;
        const char *want = nullptr;
    };
    const std::vector<Case> cases = {
        {"tof_poll_testpi_0x50", "tof_poll_testpi_0x50"},
        {"tof_poll_My-Pi_0x50", "tof_poll_my_pi_0x50"},
        {"tof_poll_a--b__c_0x20", "tof_poll_a_b_c_0x20"},
        {"tof_poll_x-", "tof_poll_x"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(entity_slug(c.in), c.want);
    }
}

// An MQTT "+" stands for exactly one level, but that level may be empty, so the topic with "//"
// can arrive under the filter and legacy_sensor has to refuse it. 0x5 is accepted although it is
// not polled: its old config must be found to be removed.
TEST_F(Discovery, OldConfigTopics)
{
    EXPECT_EQ(legacy_filter(board), "homeassistant/sensor/tof_poll_testpi/+/config");
    struct Case {
        const char *topic = nullptr;
        std::optional<std::string> sensor;
    };
    const std::vector<Case> cases = {
        {"homeassistant/sensor/tof_poll_testpi/0x50/config", "0x50"},
        {"homeassistant/sensor/tof_poll_testpi/0x5/config", "0x5"},
        {"homeassistant/sensor/tof_poll_testpi//config", std::nullopt},
        {"homeassistant/sensor/tof_poll_testpi/a/b/config", std::nullopt},
        {"homeassistant/sensor/tof_poll_other/0x50/config", std::nullopt},
        {"homeassistant/device/tof_poll_testpi/config", std::nullopt},
        {"tof/testpi/status", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(legacy_sensor(board, c.topic), c.sensor) << c.topic;
    }
}

// The order is the point: the old configs are marked for migration, then the device config
// arrives, and only then are the old ones cleared with empty retained payloads. Clearing first
// would remove the entities before the device has taken them over.
TEST_F(Discovery, MigrationInHomeAssistantsOrder)
{
    const std::string old50 = "homeassistant/sensor/tof_poll_testpi/0x50/config";
    const std::string old20 = "homeassistant/sensor/tof_poll_testpi/0x20/config";
    const std::string old5 = "homeassistant/sensor/tof_poll_testpi/0x5/config";
    const Outgoing device{device_topic(board), device_config(board), true, 1};
    const auto steps = migration(board, {old50, old20, old5});
    // Only the sensors the device keeps move; 0x5, a sensor tof_poll never
    // polls, is just removed.
    const std::vector<Outgoing> want = {
        {old50, R"({"migrate_discovery":true})", false, 1},
        {old20, R"({"migrate_discovery":true})", false, 1},
        device,
        {old20, "", true, 1},
        {old5, "", true, 1},
        {old50, "", true, 1},
    };
    EXPECT_EQ(steps, want);
    // With no old configs the device config is all there is to send.
    EXPECT_EQ(migration(board, {}), std::vector<Outgoing>{device});
}

// "tof/testpi/#" covers the status, the health and the distances. Without a discovery prefix there
// are no topics of Home Assistant's to look at.
TEST_F(Discovery, ForgetLooksEverywhereTheBoardPublished)
{
    EXPECT_EQ(forget_filters(board),
              (std::vector<std::string>{"homeassistant/device/tof_poll_testpi/config",
                                        "homeassistant/sensor/tof_poll_testpi/+/config",
                                        "tof/testpi/#"}));
    settings.discovery_prefix.clear();
    EXPECT_EQ(forget_filters(board), std::vector<std::string>{"tof/testpi/#"});
}

// The session takes the time as an argument, so these tests move it forward from `t0` and never
// sleep.
class Session : public Discovery {
  protected:
    const DiscoverySession::Clock::time_point t0 = DiscoverySession::Clock::now();
    const std::string old50 = "homeassistant/sensor/tof_poll_testpi/0x50/config";
};

// The session collects old configs until its own online comes back from the broker live, and that
// message is the barrier which starts the migration. The steps before it are look-alikes that must
// not: an online before start(), the last will, a retained online and Home Assistant's own.
TEST_F(Session, WaitsForItsOwnOnlineThenMigrates)
{
    DiscoverySession s(board, 1);
    EXPECT_EQ(s.subscriptions(),
              (std::vector<std::string>{"homeassistant/status", legacy_filter(board),
                                        "tof/testpi/status"}));
    EXPECT_TRUE(s.on_message("tof/testpi/status", "online", false, t0).empty())
        << "an online from before its own";
    EXPECT_EQ(s.start(t0), (Outgoing{"tof/testpi/status", "online", true, 1}));
    EXPECT_FALSE(s.ready());
    EXPECT_TRUE(s.on_message("tof/testpi/status", "offline", true, t0).empty()) << "last will";
    EXPECT_TRUE(s.on_message("tof/testpi/status", "online", true, t0).empty()) << "retained";
    // Returns nothing but is remembered: this topic is what the migration below moves.
    EXPECT_TRUE(s.on_message(old50, R"({"name":"Distance 0x50"})", true, t0).empty());
    EXPECT_TRUE(s.on_message("homeassistant/status", "online", false, t0).empty());
    EXPECT_FALSE(s.ready());
    EXPECT_EQ(s.on_message("tof/testpi/status", "online", false, t0), migration(board, {old50}));
    EXPECT_TRUE(s.ready());
    EXPECT_FALSE(s.republish_at()) << "an online before the device config needs no other";
    EXPECT_TRUE(s.on_message("tof/testpi/status", "online", false, t0).empty()) << "once";
    // After the migration only homeassistant/status is still needed, so the other two
    // subscriptions can be dropped.
    EXPECT_EQ(s.done_with(), (std::vector<std::string>{legacy_filter(board), "tof/testpi/status"}));
}

// A retained config with an empty payload is a cleared one, and a live message is not a config
// stored from before, so the migration has nothing to move.
TEST_F(Session, EmptyOrLateOldConfigsAreNoneToMove)
{
    DiscoverySession s(board, 1);
    s.start(t0);
    s.on_message(old50, "", true, t0);     // already cleared
    s.on_message(old50, "{}", false, t0);  // live, not retained
    EXPECT_EQ(s.on_message("tof/testpi/status", "online", false, t0), migration(board, {}));
}

// The fallback when the barrier never returns: tick() migrates at barrier_wait exactly, not 1 ms
// before, with the configs collected so far. An online that comes later must not start a second
// migration.
TEST_F(Session, WithoutItsOnlineBackItGoesOnInTime)
{
    DiscoverySession s(board, 1);
    EXPECT_TRUE(s.tick(t0 + 1h).empty()) << "not started";
    s.start(t0);
    s.on_message(old50, "{}", true, t0);
    EXPECT_TRUE(s.tick(t0 + DiscoverySession::barrier_wait - 1ms).empty());
    EXPECT_EQ(s.tick(t0 + DiscoverySession::barrier_wait), migration(board, {old50}));
    EXPECT_TRUE(s.ready());
    EXPECT_TRUE(s.on_message("tof/testpi/status", "online", false, t0 + 6s).empty());
}

// Many boards hear the same online of Home Assistant, so each waits a random time before it sends
// its config again. The seed decides the delay, and the session must be past its migration first.
TEST_F(Session, OneRepublicationPerOnlineAfterARandomDelay)
{
    std::set<long> delays;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        DiscoverySession s(board, seed);
        s.start(t0);
        s.on_message("tof/testpi/status", "online", false, t0);
        EXPECT_TRUE(s.on_message("homeassistant/status", "online", true, t0).empty());
        EXPECT_FALSE(s.republish_at()) << "a retained online is from before";
        s.on_message("homeassistant/status", "offline", false, t0);
        EXPECT_FALSE(s.republish_at());
        s.on_message("homeassistant/status", "online", false, t0);
        ASSERT_TRUE(s.republish_at());
        // A copy, because `at` is still used after tick() has sent the config and the waiting time
        // is gone.
        const auto at = *s.republish_at();
        EXPECT_GE(at - t0, DiscoverySession::delay_low);
        EXPECT_LE(at - t0, DiscoverySession::delay_high);
        delays.insert(std::chrono::duration_cast<std::chrono::milliseconds>(at - t0).count());
        // A second online neither adds a republication nor moves the first.
        s.on_message("homeassistant/status", "online", false, t0 + 10ms);
        EXPECT_EQ(s.republish_at(), at) << "one waiting serves both";
        EXPECT_TRUE(s.tick(at - 1ms).empty());
        const std::vector<Outgoing> config = {{device_topic(board), device_config(board), true, 1}};
        EXPECT_EQ(s.tick(at), config);
        EXPECT_TRUE(s.tick(at + 1h).empty()) << "one republication";
    }
    // Delays are compared in whole milliseconds, so a few of the 20 seeds may coincide; a fixed
    // delay would leave one entry.
    EXPECT_GT(delays.size(), 10U) << "the delay is not random";
}

// With no old configs to wait for, start() makes the session ready at once, and an online of Home
// Assistant schedules nothing.
TEST_F(Session, WithoutDiscoveryOnlyTheStatus)
{
    settings.discovery_prefix.clear();
    DiscoverySession s(board, 1);
    EXPECT_TRUE(s.subscriptions().empty());
    EXPECT_EQ(s.start(t0), (Outgoing{"tof/testpi/status", "online", true, 1}));
    EXPECT_TRUE(s.ready());
    EXPECT_TRUE(s.on_message("homeassistant/status", "online", false, t0).empty());
    EXPECT_FALSE(s.republish_at());
}

}  // namespace

// Home Assistant's MQTT discovery, device-based (Home Assistant 2024.11 on):
// one retained config per board, the move to it from 1.0.0's per-sensor
// configs, its republication when Home Assistant restarts, and what
// --forget clears.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "reading_line.h"
#include "settings.h"

// Who the board is in its payloads. serial: a stable serial number, empty
// for none.
struct Board {
    const Settings &settings;
    std::string node;
    std::string serial;
};

// The board's serial number: 12 hex digits derived from its machine id
// (/etc/machine-id), stable across reinstalls, and telling nothing of the id
// itself. Empty for an empty id.
std::string board_serial(std::string_view machine_id);

// One message to publish.
struct Outgoing {
    std::string topic;
    std::string payload;
    bool retained = false;
    int qos = 0;

    bool operator==(const Outgoing &) const = default;
};

// PREFIX/NODE/health: the health's JSON (health.h), retained.
std::string health_topic(const Board &b);
// DISCOVERY_PREFIX/device/tof_poll_NODE/config.
std::string device_topic(const Board &b);
// 1.0.0's per-sensor configs: DISCOVERY_PREFIX/sensor/tof_poll_NODE/+/config.
std::string legacy_filter(const Board &b);
// The sensor of one of 1.0.0's config topics; nothing for any other topic.
std::optional<std::string> legacy_sensor(const Board &b, std::string_view topic);
// Home Assistant's entity id for an object id of the board's: Home
// Assistant's own slug ("tof_poll_My-Pi_0x50" -> "tof_poll_my_pi_0x50").
std::string entity_slug(std::string_view object_id);

// The device config: the device, the origin, the availability and every
// entity: the distances, and the health's as diagnostics. Needs
// DISCOVERY_PREFIX set.
std::string device_config(const Board &b);

// The step that tells Home Assistant a per-sensor config moves to the device
// config, keeping its entity, its id, the name a user gave it and its history.
constexpr std::string_view migrate_payload = R"({"migrate_discovery":true})";

// The move from 1.0.0's configs found retained (their topics): the migrate
// step on those of polled sensors, the device config, then an empty retained
// payload on each of them (removing any other sensor's entity).
std::vector<Outgoing> migration(const Board &b, const std::set<std::string> &old_topics);

// The topic filters that hold all this board may have left retained: the
// device config, 1.0.0's configs, and PREFIX/NODE/# (status, health).
std::vector<std::string> forget_filters(const Board &b);

// The discovery's side of one connection. Subscribes, waits for its own
// "online" to come back, which the broker delivers after every retained
// message of the subscriptions made before it: by then any 1.0.0 config is
// known. Then the device config (with the migration when needed); a broker
// that never returns the online (a subscription it refused) gets them after
// barrier_wait. Afterwards, each "online" of Home Assistant gets the device
// config again after a random delay.
class DiscoverySession {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds delay_low{1000};
    static constexpr std::chrono::milliseconds delay_high{5000};
    static constexpr std::chrono::milliseconds barrier_wait{5000};

    // seed: of the random delay.
    DiscoverySession(Board b, std::uint32_t seed);

    // What to subscribe to once connected (QoS 1); empty without discovery.
    [[nodiscard]] std::vector<std::string> subscriptions() const;
    // What to unsubscribe from once ready(): all but Home Assistant's status.
    [[nodiscard]] std::vector<std::string> done_with() const;
    // The "online" to publish once subscribed (at once without
    // subscriptions, and then it is ready()).
    Outgoing start(Clock::time_point now);

    // A message received. Returns what to publish now: at the return of the
    // bridge's own online, the migration or the device config; otherwise
    // nothing (Home Assistant's online schedules a republication).
    std::vector<Outgoing> on_message(std::string_view topic, std::string_view payload,
                                     bool retained, Clock::time_point now);
    // What is due by now: the device config (and the migration) when the
    // online did not come back in time, or its republication.
    std::vector<Outgoing> tick(Clock::time_point now);

    // The device config and the migration are out: the health may follow.
    [[nodiscard]] bool ready() const
    {
        return ready_;
    }
    // When the republication waiting is due; nothing when none waits.
    [[nodiscard]] std::optional<Clock::time_point> republish_at() const
    {
        return republish_at_;
    }

  private:
    Board board_;
    std::mt19937 random_;
    std::set<std::string> old_topics_;
    std::optional<Clock::time_point> started_;
    bool ready_ = false;
    std::optional<Clock::time_point> republish_at_;
};

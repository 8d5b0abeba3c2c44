/*
 * Builds the MQTT discovery messages that present one board to Home Assistant, and decides when
 * they are sent. The free functions derive topics, ids and JSON from a Board and keep no state;
 * DiscoverySession adds the state of a connection. Its subscriptions must be in place before the
 * message from start() is published, because the echo of that message ends the collecting of old
 * retained topics and releases the migration. tick() must be called regularly: it releases the
 * migration when no echo comes, and sends the delayed republish after Home Assistant restarts.
 */
#include "discovery.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

#include "payloads.h"

namespace {

using json = nlohmann::ordered_json;

// The stem of the device identifier, the device topic and each unique_id: if it changes, Home
// Assistant sees a new device with new entities.
std::string object_id(const Board &b)
{
    return "tof_poll_" + b.node;
}

// Given "+" as the sensor, this yields the subscription filter, so filter and topics cannot drift
// apart.
std::string legacy_topic(const Board &b, std::string_view sensor)
{
    return discovery_topic(b.settings, b.node, sensor);
}

// An entity's key, its part of the unique_id and of the entity id after the
// board's, and its name in Home Assistant.
struct Names {
    std::string key;
    std::string name;
};

// One entity of the device.
json entity(const Board &b, const Names &n)
{
    const std::string id = object_id(b) + "_" + n.key;
    // The unique_id keeps the id as it is; only the entity id is slugged. Node Pi-4 with key
    // crc_errors gives tof_poll_Pi-4_crc_errors and sensor.tof_poll_pi_4_crc_errors.
    return json{{"platform", "sensor"},
                {"name", n.name},
                {"unique_id", id},
                {"default_entity_id", "sensor." + entity_slug(id)}};
}

// A counter of the health: a field of its JSON message.
json diagnostic(const Board &b, const Names &n)
{
    json e = entity(b, n);
    e["entity_category"] = "diagnostic";
    e["state_topic"] = health_topic(b);
    // The key must equal the field's name in the health JSON, or the template finds no value.
    e["value_template"] = "{{ value_json." + n.key + " }}";
    // Home Assistant takes a drop in such a value as a counter that restarted, not as a negative
    // change.
    e["state_class"] = "total_increasing";
    return e;
}

}  // namespace

// The serial is the top 48 bits of a hash of the machine id: the shifts run from 60 down to 16,
// giving 12 hex digits. Trailing newlines and spaces are cut first, so a file's line end does not
// change it. An empty id gives an empty serial.
std::string board_serial(std::string_view machine_id)
{
    while (!machine_id.empty() && (machine_id.back() == '\n' || machine_id.back() == ' ')) {
        machine_id.remove_suffix(1);
    }
    if (machine_id.empty()) {
        return {};
    }
    const uint64_t hash = fnv1a64("tof_mqtt serial " + std::string(machine_id));
    constexpr std::string_view hex = "0123456789abcdef";
    std::string serial;
    for (int shift = 60; serial.size() < 12; shift -= 4) {
        serial += hex[(hash >> static_cast<unsigned>(shift)) & 0xfU];
    }
    return serial;
}

std::string health_topic(const Board &b)
{
    return b.settings.topic_prefix + "/" + b.node + "/health";
}

std::string device_topic(const Board &b)
{
    return b.settings.discovery_prefix + "/device/" + object_id(b) + "/config";
}

std::string legacy_filter(const Board &b)
{
    return legacy_topic(b, "+");
}

std::optional<std::string> legacy_sensor(const Board &b, std::string_view topic)
{
    const std::string pattern = legacy_filter(b);
    const std::string head = pattern.substr(0, pattern.find('+'));
    const std::string tail = pattern.substr(pattern.find('+') + 1);
    // Requiring a longer topic leaves at least one character for the sensor, and keeps head and
    // tail from overlapping in a short one.
    if (topic.size() <= head.size() + tail.size() || !topic.starts_with(head) ||
        !topic.ends_with(tail)) {
        return std::nullopt;
    }
    const std::string_view sensor =
        topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // As in MQTT, "+" stands for a single level.
    if (sensor.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(sensor);
}

std::string entity_slug(std::string_view object_id)
{
    std::string slug;
    for (const char c : object_id) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool upper = c >= 'A' && c <= 'Z';
        if (keep || upper) {
            slug += upper ? static_cast<char>(c - 'A' + 'a') : c;
        } else if (!slug.empty() && slug.back() != '_') {
            // A run of other characters, underscores included, becomes one underscore, and none at
            // the start: "--Pi__4.local" gives "pi_4_local".
            slug += '_';
        }
    }
    while (!slug.empty() && slug.back() == '_') {
        slug.pop_back();
    }
    return slug;
}

std::string device_config(const Board &b)
{
    json device = {{"identifiers", {object_id(b)}},
                   {"name", "tof_poll " + b.node},
                   {"manufacturer", "tof_poll project"},
                   {"model", "Modbus RTU time-of-flight distance sensors"},
                   {"sw_version", TOF_VERSION}};
    if (!b.serial.empty()) {
        device["serial_number"] = b.serial;
    }
    json components = json::object();
    for (const auto sensor : known_sensors) {
        // 1.0.0's unique_id, tof_poll_NODE_0x50: Home Assistant ties the
        // entity's history to it.
        json e = entity(b, {std::string(sensor), "Distance " + std::string(sensor)});
        e["state_topic"] = state_topic(b.settings, b.node, sensor);
        e["device_class"] = "distance";
        e["unit_of_measurement"] = "mm";
        e["state_class"] = "measurement";
        e["suggested_display_precision"] = 0;
        // At 0 the field is left out, and a distance does not expire by age.
        if (b.settings.expire_after > 0) {
            e["expire_after"] = b.settings.expire_after;
        }
        components["distance_" + std::string(sensor)] = e;
    }
    for (const auto sensor : known_sensors) {
        // The same text names the component, ends its unique_id and selects the health field.
        const std::string key = "polls_missed_" + std::string(sensor);
        components[key] = diagnostic(b, {key, "Polls missed " + std::string(sensor)});
    }
    components["crc_errors"] = diagnostic(b, {"crc_errors", "CRC errors"});
    components["address_errors"] = diagnostic(b, {"address_errors", "Address errors"});
    components["length_errors"] = diagnostic(b, {"length_errors", "Length errors"});
    components["poller_starts"] = diagnostic(b, {"poller_starts", "Poller starts"});
    // Not made by diagnostic(): a timestamp must not carry the state class of a counter.
    json last = entity(b, {"last_reading", "Last reading"});
    last["entity_category"] = "diagnostic";
    last["state_topic"] = health_topic(b);
    last["value_template"] = "{{ value_json.last_reading }}";
    last["device_class"] = "timestamp";
    components["last_reading"] = last;

    json origin = {{"name", "tof_mqtt"}, {"sw_version", TOF_VERSION}};
    if constexpr (sizeof(TOF_URL) > 1) {  // a literal: "" is its NUL alone
        origin["support_url"] = TOF_URL;
    }
    // The availability stands at the top level and so covers all components. Its "online" must
    // stay the payload that start() publishes.
    const json config = {
        {"device", device},
        {"origin", origin},
        {"availability",
         {{{"topic", status_topic(b.settings, b.node)},
           {"payload_available", "online"},
           {"payload_not_available", "offline"}}}},
        {"components", components},
    };
    return config.dump();
}

// The order matters: old topics first get the migrate payload, then the device's config goes out,
// and the old topics are emptied last. Emptied earlier, they would make Home Assistant remove the
// entities instead of handing them over. With no old topics, only the config is sent.
std::vector<Outgoing> migration(const Board &b, const std::set<std::string> &old_topics)
{
    std::vector<Outgoing> out;
    for (const auto sensor : known_sensors) {
        if (old_topics.contains(legacy_topic(b, sensor))) {
            out.push_back({legacy_topic(b, sensor), std::string(migrate_payload), false, 1});
        }
    }
    out.push_back({device_topic(b), device_config(b), true, 1});
    // Every collected topic is cleared, also one whose sensor is not in known_sensors and got no
    // migrate payload.
    std::ranges::transform(old_topics, std::back_inserter(out), [](const std::string &topic) {
        return Outgoing{topic, "", true, 1};
    });
    return out;
}

std::vector<std::string> forget_filters(const Board &b)
{
    std::vector<std::string> filters;
    if (!b.settings.discovery_prefix.empty()) {
        filters = {device_topic(b), legacy_filter(b)};
    }
    // Matches the board's subtree at any depth, health_topic included, and is the only filter when
    // discovery is off.
    filters.push_back(b.settings.topic_prefix + "/" + b.node + "/#");
    return filters;
}

DiscoverySession::DiscoverySession(Board b, std::uint32_t seed)
    : board_(std::move(b)), random_(seed)
{
}

std::vector<std::string> DiscoverySession::subscriptions() const
{
    if (board_.settings.discovery_prefix.empty()) {
        return {};
    }
    return {board_.settings.discovery_prefix + "/status", legacy_filter(board_),
            status_topic(board_.settings, board_.node)};
}

// Needed only until the migration is released. The discovery prefix's status topic is not listed,
// as on_message() still needs it to notice restarts.
std::vector<std::string> DiscoverySession::done_with() const
{
    if (board_.settings.discovery_prefix.empty()) {
        return {};
    }
    return {legacy_filter(board_), status_topic(board_.settings, board_.node)};
}

Outgoing DiscoverySession::start(Clock::time_point now)
{
    started_ = now;
    if (board_.settings.discovery_prefix.empty()) {
        // With discovery off there is nothing to collect; being ready at once keeps tick() from
        // sending a migration after barrier_wait.
        ready_ = true;
    }
    return {status_topic(board_.settings, board_.node), "online", true, 1};
}

std::vector<Outgoing> DiscoverySession::on_message(std::string_view topic, std::string_view payload,
                                                   bool retained, Clock::time_point now)
{
    if (board_.settings.discovery_prefix.empty()) {
        return {};
    }
    // Collected only until ready, for migration() to clear; an empty payload means there is no
    // config to replace.
    if (!ready_ && retained && !payload.empty() && legacy_sensor(board_, topic)) {
        old_topics_.emplace(topic);
        return {};
    }
    // Live messages only: a retained one is from before this connection.
    if (retained || payload != "online") {
        return {};
    }
    if (topic == status_topic(board_.settings, board_.node)) {
        // A repeated "online", or one before start(), must not release the migration.
        if (ready_ || !started_) {
            return {};
        }
        ready_ = true;
        return migration(board_, old_topics_);
    }
    // Before the session is ready no republish is needed, since the migration carries the config
    // anyway.
    if (ready_ && topic == board_.settings.discovery_prefix + "/status" && !republish_at_) {
        // Home Assistant restarted: it asks for a random few seconds first,
        // so that a broker with many devices is not flooded at once. An
        // online that comes meanwhile is served by the one that waits.
        std::uniform_int_distribution<long> ms(delay_low.count(), delay_high.count());
        republish_at_ = now + std::chrono::milliseconds(ms(random_));
    }
    return {};
}

std::vector<Outgoing> DiscoverySession::tick(Clock::time_point now)
{
    // Setting ready_ makes a late echo find the work done, so the migration goes out once.
    if (!ready_ && started_ && now - *started_ >= barrier_wait) {
        ready_ = true;
        return migration(board_, old_topics_);
    }
    if (!republish_at_ || now < *republish_at_) {
        return {};
    }
    // Cleared so that the next restart can schedule a republish again.
    republish_at_.reset();
    return {{device_topic(board_), device_config(board_), true, 1}};
}

/*
 * Joins its arguments into topic strings and one JSON message, keeping no state and leaving the
 * publishing to the caller.
 */
#include "payloads.h"

std::string state_topic(const Settings &s, std::string_view node, std::string_view sensor)
{
    return s.topic_prefix + "/" + std::string(node) + "/" + std::string(sensor);
}

std::string status_topic(const Settings &s, std::string_view node)
{
    // Sits beside the sensors' topics, so the filter PREFIX/NODE/# covers both.
    return s.topic_prefix + "/" + std::string(node) + "/status";
}

std::string discovery_topic(const Settings &s, std::string_view node, std::string_view sensor)
{
    // For example homeassistant/sensor/tof_poll_pi-1a2b3c/0x50/config: the sensor fills the level
    // that legacy_filter's + matches.
    return s.discovery_prefix + "/sensor/tof_poll_" + std::string(node) + "/" +
           std::string(sensor) + "/config";
}

std::string reading_json(std::string_view sensor, uint32_t mm, std::string_view node)
{
    // A node is letters, digits, _ and - (is_node): nothing to escape.
    return R"({"sensor":")" + std::string(sensor) + R"(","mm":)" + std::to_string(mm) +
           R"(,"node":")" + std::string(node) + R"("})";
}

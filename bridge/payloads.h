// The bridge's topics and the messages it publishes there: the readings, the
// recipe's JSON message, and where 1.0.0's discovery configs were.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings.h"

// PREFIX/NODE/SENSOR: one reading's value.
std::string state_topic(const Settings &s, std::string_view node, std::string_view sensor);
// PREFIX/NODE/status: "online", or "offline" (the last will too).
std::string status_topic(const Settings &s, std::string_view node);
// DISCOVERY_PREFIX/sensor/tof_poll_NODE/SENSOR/config, where 1.0.0 published
// a sensor's discovery config (discovery.h moves them); DISCOVERY_PREFIX must
// not be empty.
std::string discovery_topic(const Settings &s, std::string_view node, std::string_view sensor);
// The message on JSON_TOPIC: the recipe's {"sensor":"0x50","mm":1012}, and
// the board's node, as one topic may carry every board's readings:
// {"sensor":"0x50","mm":1012,"node":"pi-1a2b3c"}.
std::string reading_json(std::string_view sensor, uint32_t mm, std::string_view node);

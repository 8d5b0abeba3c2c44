// The bridge's settings: a file of KEY=VALUE lines (/etc/tof-poll-mqtt.conf).
#pragma once

#include <string>
#include <variant>

struct Settings {
    std::string broker_host;
    int broker_port = 0;  // 0: 1883, or 8883 with TLS
    bool tls = false;
    std::string ca_file;  // TLS: the CA certificates; empty: the system's
    std::string username;
    std::string password_file;  // empty: the systemd credential "password"
    std::string topic_prefix = "tof";
    std::string node;  // empty: the host name
    std::string discovery_prefix = "homeassistant";
    std::string json_topic = "tof/readings";
    int expire_after = 30;  // seconds
};

// What went wrong with a setting: one line that names it.
struct SettingError {
    std::string message;
};

// Parses the text of a settings file. Blank lines and lines starting with '#'
// are skipped; a value may be quoted with "" or ''. Every key must be known,
// BROKER_HOST must be set; each value is checked.
std::variant<Settings, SettingError> parse_settings(const std::string &text);

// The node's name: the setting or, when empty, the host name up to its first
// dot. Fails when it cannot be part of a topic and of Home Assistant's ids.
std::variant<std::string, SettingError> node_name(const Settings &settings,
                                                  const std::string &host_name);

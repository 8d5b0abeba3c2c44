// The bridge's settings: a file of KEY=VALUE lines (/etc/tof-poll-mqtt.conf).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <variant>

struct Settings {
    std::string broker_host;
    int broker_port = 0;  // 0: 1883, or 8883 with TLS
    bool tls = false;
    std::string ca_file;  // TLS: the CA certificates; empty: the system's
    std::string username;
    std::string password_file;  // empty: the systemd credential "password"
    std::string topic_prefix = "tof";
    std::string node;  // empty: chosen by the bridge (choose_node)
    std::string discovery_prefix = "homeassistant";
    std::string json_topic = "tof/readings";
    int expire_after = 30;  // seconds
    // The line each key was set on, for the messages about its value.
    std::map<std::string, int, std::less<>> line_of;

    // "line N: " for a key that was set, "" for one left at its default.
    [[nodiscard]] std::string where(std::string_view key) const;
};

// What went wrong with a setting: one line that names it, never its value
// (a password pasted into the wrong file must not reach the journal).
struct SettingError {
    std::string message;
};

// The longest NODE: its topics and ids stay short for any broker and for
// Home Assistant's entity ids.
constexpr size_t max_node = 64;
// The longest topic prefix (TOPIC_PREFIX, DISCOVERY_PREFIX, JSON_TOPIC).
constexpr size_t max_topic = 128;

// Parses the text of a settings file. Blank lines and lines starting with '#'
// are skipped; a value may be quoted with "" or ''. Every key must be known
// and set once, BROKER_HOST must be set; each value is checked.
std::variant<Settings, SettingError> parse_settings(const std::string &text);

// Letters, digits, '_' and '-', 1 to max_node of them: what Home Assistant
// takes in a discovery topic's node id, and safe in any topic.
bool is_node(std::string_view s);

// FNV-1a of text, 64 bits: the board's derived names (its default node,
// its serial number) hash a prefix of their own and the machine id, stable
// for the board and telling nothing of the id.
constexpr std::uint64_t fnv1a64(std::string_view text)
{
    return std::accumulate(text.begin(), text.end(), 14695981039346656037ULL,
                           [](std::uint64_t h, char c) {
                               return (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
                           });
}

// The node of a board whose NODE is not set: the host name up to its first
// dot, a '-', and six hex digits derived from the machine id (never the id
// itself), so that two boards with the same host name differ. Fails when
// the host name cannot be part of a node or there is no machine id.
std::variant<std::string, SettingError> default_node(std::string_view host_name,
                                                     std::string_view machine_id);

#include "settings.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>

namespace {

std::string_view trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool parse_int(std::string_view s, int low, int high, int &out)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Letters, digits, '_' and '-': what Home Assistant takes in a discovery
// topic's node and object ids, and safe in any topic.
bool is_id(std::string_view s)
{
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// A topic to publish to: no wildcards, no empty level at either end.
bool is_topic(std::string_view s)
{
    return !s.empty() && s.find_first_of("+#") == std::string_view::npos && s.front() != '/' &&
           s.back() != '/';
}

// A value in "" or '' stands for what is between them.
std::string_view unquote(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// The checks across settings, and the defaults that depend on others.
std::variant<Settings, SettingError> complete(Settings s, bool host_set)
{
    if (!host_set) {
        return SettingError{"BROKER_HOST is not set: name the broker"};
    }
    if (!s.ca_file.empty() && !s.tls) {
        return SettingError{"CA_FILE is set, but TLS is not yes"};
    }
    if (s.broker_port == 0) {
        s.broker_port = s.tls ? 8883 : 1883;
    }
    return s;
}

}  // namespace

std::variant<Settings, SettingError> parse_settings(const std::string &text)
{
    Settings s;
    using Setter = std::function<bool(std::string_view)>;
    const auto text_of = [](std::string &field) {
        return [&field](std::string_view v) {
            field = v;
            return true;
        };
    };
    const auto topic_of = [](std::string &field, bool may_be_empty) {
        return [&field, may_be_empty](std::string_view v) {
            if (!(v.empty() && may_be_empty) && !is_topic(v)) {
                return false;
            }
            field = v;
            return true;
        };
    };
    const std::map<std::string, std::pair<Setter, std::string>, std::less<>> keys = {
        {"BROKER_HOST",
         {[&s](std::string_view v) {
              s.broker_host = v;
              return !v.empty() && v.find_first_of(" /") == std::string_view::npos;
          },
          "a host name or address"}},
        {"BROKER_PORT",
         {[&s](std::string_view v) { return parse_int(v, 1, 65535, s.broker_port); },
          "a port number, 1 to 65535"}},
        {"TLS",
         {[&s](std::string_view v) {
              if (v != "yes" && v != "no") {
                  return false;
              }
              s.tls = v == "yes";
              return true;
          },
          "yes or no"}},
        {"CA_FILE", {text_of(s.ca_file), "a file"}},
        {"USERNAME", {text_of(s.username), "a user name"}},
        {"PASSWORD_FILE", {text_of(s.password_file), "a file"}},
        {"TOPIC_PREFIX", {topic_of(s.topic_prefix, false), "a topic without + or #"}},
        {"NODE",
         {[&s](std::string_view v) {
              s.node = v;
              return v.empty() || is_id(v);
          },
          "letters, digits, _ and - only"}},
        {"DISCOVERY_PREFIX",
         {topic_of(s.discovery_prefix, true), "a topic without + or #, or empty for none"}},
        {"JSON_TOPIC", {topic_of(s.json_topic, true), "a topic without + or #, or empty for none"}},
        {"EXPIRE_AFTER",
         {[&s](std::string_view v) { return parse_int(v, 0, 86400, s.expire_after); },
          "seconds, 0 to 86400 (0: never)"}},
    };

    std::istringstream in(text);
    std::string raw;
    int number = 0;
    bool host_set = false;
    while (std::getline(in, raw)) {
        ++number;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(number) + ": ";
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            return SettingError{where + "not KEY=VALUE: " + std::string(line)};
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = unquote(trim(line.substr(eq + 1)));
        const auto it = keys.find(key);
        if (it == keys.end()) {
            return SettingError{where + "unknown setting " + std::string(key)};
        }
        if (!it->second.first(value)) {
            return SettingError{where + std::string(key) + "=" + std::string(value) + " is not " +
                                it->second.second};
        }
        host_set = host_set || key == "BROKER_HOST";
    }
    return complete(s, host_set);
}

std::variant<std::string, SettingError> node_name(const Settings &settings,
                                                  const std::string &host_name)
{
    if (!settings.node.empty()) {
        return settings.node;
    }
    const std::string node = host_name.substr(0, host_name.find('.'));
    if (!is_id(node)) {
        return SettingError{"NODE is not set and the host name '" + host_name +
                            "' is not letters, digits, _ and -: set NODE"};
    }
    return node;
}

/*
 * Turns the text of a settings file into checked Settings, or into one error message that never
 * quotes the value at fault. parse_settings builds a table that maps each known key to a check,
 * then take_line splits each line, looks its key up and runs that check, which also stores the
 * value. The checks write through references into the one Settings being filled, so that object
 * has to outlive the table. The first error ends the parse; after the last line, complete looks at
 * settings that depend on each other. default_node works apart from this and derives a node name
 * from the host name and machine id.
 */
#include "settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>

namespace {

// Returns a view into the argument, so the caller keeps the text alive. The carriage return is in
// the set so that files with CRLF line ends parse; getline has already taken the newline.
std::string_view trim(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// Leaves out untouched unless the whole text is a number in range. from_chars accepts no leading
// space or plus sign and stops at the first odd character, so the comparison of end refuses
// "1883x"; empty text and overflow come back in ec.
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

// Well-formed UTF-8 (no overlong form, no surrogate, at most U+10FFFF) with
// no control character (C0, DEL, C1): what a topic may hold.
bool is_text(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            // 0xc0 and 0xc1 are left out because they could only begin overlong forms, and the
            // last range stops at 0xf4 because higher lead bytes go past U+10FFFF.
            cp = c;
        } else if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1fU;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0fU;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07U;
        } else {
            return false;
        }
        // Has to come before the loop below, which reads len - 1 further bytes: a sequence cut off
        // by the end of the text is refused here.
        if (i + len > s.size()) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0U) != 0x80) {
                return false;
            }
            cp = (cp << 6U) | (cc & 0x3fU);
        }
        // The smallest code point that needs each length, indexed by len. The bytes e0 9f bf
        // decode to 0x7ff, below the 0x800 for three bytes, so they are refused as overlong.
        constexpr std::array<uint32_t, 5> least = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least.at(len) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp < 0x20 ||
            (cp >= 0x7f && cp <= 0x9f)) {
            return false;
        }
        i += len;
    }
    return true;
}

// What is wrong with a topic to publish to, or nothing.
std::optional<std::string> topic_problem(std::string_view v)
{
    // Also guards front() and back() below, which are undefined on an empty view.
    if (v.empty()) {
        return "is empty";
    }
    if (v.size() > max_topic) {
        return "is longer than " + std::to_string(max_topic) + " bytes";
    }
    if (!is_text(v)) {
        return "is not UTF-8 text without control characters";
    }
    if (v.find_first_of("+#") != std::string_view::npos) {
        return "holds + or #, which only subscriptions may";
    }
    if (v.front() == '/' || v.back() == '/') {
        return "starts or ends with /";
    }
    return std::nullopt;
}

bool is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool is_ipv6(std::string_view v)
{
    // The copy gives inet_pton the terminated string it needs, and the zone is cut because
    // inet_pton does not parse one.
    const std::string address(v.substr(0, v.find('%')));  // without a zone (%eth0)
    std::array<unsigned char, 16> out{};
    return inet_pton(AF_INET6, address.c_str(), out.data()) == 1;
}

// What is wrong with BROKER_HOST, with the right form, or nothing.
std::optional<std::string> host_problem(std::string_view v)
{
    if (v.empty()) {
        return "is empty: name the broker";
    }
    if (v.find("://") != std::string_view::npos) {
        return "has a scheme in it: give the host alone (BROKER_HOST=192.168.1.10), and TLS=yes "
               "for mqtts:// or ssl://";
    }
    if (v.front() == '[') {
        return "is an address in brackets: give it without them (BROKER_HOST=fd00::10), and its "
               "port as BROKER_PORT";
    }
    if (v.find(':') != std::string_view::npos && !is_ipv6(v)) {
        return "has a port in it: give the host alone (BROKER_HOST=192.168.1.10), and the port "
               "as BROKER_PORT";
    }
    if (v.size() > 253) {
        return "is longer than a host name may be (253)";
    }
    // Only for values without a colon: one with a colon has already passed as an IPv6 address,
    // whose colons is_host_char would refuse.
    if (v.find(':') == std::string_view::npos && !std::ranges::all_of(v, is_host_char)) {
        return "is not a host name or address";
    }
    return std::nullopt;
}

// A path: no control characters, at most PATH_MAX.
std::optional<std::string> path_problem(std::string_view v)
{
    if (v.size() > 4095 || !is_text(v)) {
        return "is not a file name";
    }
    return std::nullopt;
}

// A value in "" or '' stands for what is between them.
std::string_view unquote(std::string_view v)
{
    // The size test keeps a lone quote from counting as both ends. One pair is removed at most,
    // and spaces inside it stay, since the caller trims before unquoting.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// A key as it may be shown: a key's name is no secret, a pasted line may be.
bool is_key_like(std::string_view k)
{
    return !k.empty() && k.size() <= 32 && std::ranges::all_of(k, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

// The checks across settings, and the defaults that depend on others.
std::variant<Settings, SettingError> complete(Settings s)
{
    // Asks whether the key was seen, not whether the host is empty: an empty BROKER_HOST has
    // already been refused by its own check, with its line number.
    if (!s.line_of.contains("BROKER_HOST")) {
        return SettingError{"BROKER_HOST is not set: name the broker"};
    }
    if (!s.ca_file.empty() && !s.tls) {
        return SettingError{s.where("CA_FILE") + "CA_FILE is set, but TLS is not yes"};
    }
    if (!s.password_file.empty() && s.username.empty()) {
        return SettingError{s.where("PASSWORD_FILE") + "PASSWORD_FILE is set, but USERNAME is not"};
    }
    // Zero can only mean unset, as the check for BROKER_PORT accepts 1 to 65535. The default is
    // chosen here, after the last line, because TLS may be set on any line.
    if (s.broker_port == 0) {
        s.broker_port = s.tls ? 8883 : 1883;
    }
    return s;
}

// Each key's check: what is wrong with the value, or nothing; it stores the
// value in the settings it was made for.
using Problem = std::optional<std::string>;
using Checks = std::map<std::string, std::function<Problem(std::string_view)>, std::less<>>;

// The returned functions refer to members of s, so s must stay in place for as long as they are
// called.
Checks checks_for(Settings &s)
{
    const auto path_of = [](std::string &field) {
        // Capturing the reference parameter binds to the member of Settings itself, so it stays
        // valid after path_of returns. The value is stored before it is checked; a refused one
        // goes no further because the parse then ends.
        return [&field](std::string_view v) -> Problem {
            field = v;
            return v.empty() ? std::nullopt : path_problem(v);
        };
    };
    const auto topic_of = [](std::string &field, bool may_be_empty) {
        return [&field, may_be_empty](std::string_view v) -> Problem {
            field = v;
            if (v.empty() && may_be_empty) {
                return std::nullopt;
            }
            return topic_problem(v);
        };
    };
    const auto int_of = [](int &field, int low, int high, const char *what) {
        return [&field, low, high, what](std::string_view v) -> Problem {
            return parse_int(v, low, high, field) ? std::nullopt
                                                  : Problem(std::string("is not ") + what);
        };
    };
    return {
        {"BROKER_HOST",
         [&s](std::string_view v) {
             s.broker_host = v;
             return host_problem(v);
         }},
        {"BROKER_PORT", int_of(s.broker_port, 1, 65535, "a port number, 1 to 65535")},
        {"TLS",
         [&s](std::string_view v) -> Problem {
             if (v != "yes" && v != "no") {
                 return "is not yes or no";
             }
             s.tls = v == "yes";
             return std::nullopt;
         }},
        {"CA_FILE", path_of(s.ca_file)},
        {"USERNAME",
         [&s](std::string_view v) -> Problem {
             s.username = v;
             if (v.size() > 256 || !is_text(v)) {
                 return "is not UTF-8 text without control characters, 256 bytes at most";
             }
             return std::nullopt;
         }},
        {"PASSWORD_FILE", path_of(s.password_file)},
        {"TOPIC_PREFIX", topic_of(s.topic_prefix, false)},
        {"NODE",
         [&s](std::string_view v) -> Problem {
             s.node = v;
             // An empty NODE is accepted and means the same as leaving the key out.
             if (v.empty() || is_node(v)) {
                 return std::nullopt;
             }
             return "is not 1 to " + std::to_string(max_node) + " letters, digits, _ and -";
         }},
        {"DISCOVERY_PREFIX", topic_of(s.discovery_prefix, true)},
        {"JSON_TOPIC", topic_of(s.json_topic, true)},
        {"EXPIRE_AFTER", int_of(s.expire_after, 0, 86400, "seconds, 0 to 86400 (0: never)")},
    };
}

// One line of the file, numbered from 1: its error, or nothing.
std::optional<SettingError> take_line(Settings &s, const Checks &keys, const std::string &raw,
                                      int number)
{
    const std::string where = "line " + std::to_string(number) + ": ";
    if (raw.find('\0') != std::string::npos) {
        return SettingError{where + "holds a NUL byte"};
    }
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') {
        return std::nullopt;
    }
    // The first = splits the line, so a value may hold more of them. A # after the value is part
    // of it: "TLS=yes # on" gives "yes # on", which is refused.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
        return SettingError{where + "not KEY=VALUE"};
    }
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = unquote(trim(line.substr(eq + 1)));
    const auto it = keys.find(key);
    if (it == keys.end()) {
        // The key is repeated only when it looks like one, so that a stray line holding a secret
        // and an = is less likely to be printed.
        return SettingError{where + "unknown setting" +
                            (is_key_like(key) ? " " + std::string(key) : std::string())};
    }
    // Comes before the check runs, since the check would overwrite the value stored the first
    // time.
    if (const auto first = s.line_of.find(key); first != s.line_of.end()) {
        return SettingError{where + std::string(key) + " is set twice (first on line " +
                            std::to_string(first->second) + ")"};
    }
    // complete relies on this entry to know that a key was set, and where() to name its line in
    // later messages.
    s.line_of.emplace(key, number);
    if (const auto problem = it->second(value)) {
        return SettingError{where + std::string(key) + " " + *problem};
    }
    return std::nullopt;
}

}  // namespace

std::string Settings::where(std::string_view key) const
{
    const auto it = line_of.find(key);
    return it == line_of.end() ? std::string() : "line " + std::to_string(it->second) + ": ";
}

bool is_node(std::string_view s)
{
    return !s.empty() && s.size() <= max_node && std::ranges::all_of(s, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

std::variant<Settings, SettingError> parse_settings(const std::string &text)
{
    Settings s;
    // Bound to this local s, which the checks fill during the loop; complete then receives a copy.
    const Checks keys = checks_for(s);
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        if (auto error = take_line(s, keys, raw, ++number)) {
            return *error;
        }
    }
    return complete(s);
}

std::variant<std::string, SettingError> default_node(std::string_view host_name,
                                                     std::string_view machine_id)
{
    constexpr size_t suffix_digits = 6;
    std::string host(host_name.substr(0, host_name.find('.')));
    // Leaves room for the dash and the digits: 64 - 1 - 6 = 57 characters of host name, so the
    // result never exceeds max_node.
    host.resize(std::min(host.size(), max_node - 1 - suffix_digits));
    // Also refuses an empty host, as from a name that starts with a dot.
    if (!is_node(host)) {
        return SettingError{
            "NODE is not set and the host name is not letters, digits, _ and -: "
            "set NODE"};
    }
    // The file's one line, with its end of line or none.
    const auto first = machine_id.find_first_not_of(" \t\r\n");
    machine_id = first == std::string_view::npos
                     ? std::string_view()
                     : machine_id.substr(first, machine_id.find_last_not_of(" \t\r\n") - first + 1);
    if (machine_id.empty()) {
        return SettingError{
            "NODE is not set and there is no machine id (/etc/machine-id): set "
            "NODE"};
    }
    // Changing this prefix or the hash would rename every board that has no NODE set.
    const uint64_t hash = fnv1a64("tof_mqtt node " + std::string(machine_id));
    // Sixteen digits at most plus a zero: to_chars writes no terminator, so the zeroed array
    // supplies it.
    std::array<char, 17> hex{};
    std::to_chars(hex.data(), hex.data() + hex.size(), hash, 16);
    std::string suffix(hex.data());
    // to_chars drops leading zeros. Padding to 16 makes the six digits always the top 24 bits: a
    // hash of 0xabc gets 13 zeros in front and gives "000000", and the substring is never short.
    suffix.insert(0, 16 - suffix.size(), '0');
    return host + "-" + suffix.substr(0, suffix_digits);
}

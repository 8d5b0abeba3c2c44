// The bridge's whole configuration: the settings file, the node's name, the
// password and the broker's address, checked before anything starts.
#pragma once

#include <string>
#include <variant>

#include "settings.h"

struct Config {
    Settings settings;
    std::string node;
    std::string serial;  // the board's serial number in the discovery; empty: none
    std::string password;
    std::string broker;  // host:port ([v6]:port), for the URI and the messages
};

// Reads the settings file at path and what it points to (password, CA
// file), with the host name for the default node. A one-line error that
// names the file otherwise.
std::variant<Config, std::string> load_config(const std::string &path);

// tcp://broker or ssl://broker: the URI the client connects to.
std::string broker_uri(const Config &c);

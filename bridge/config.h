// The bridge's whole configuration: the settings file, the node's name, the
// password and the broker's address, checked before anything starts.
#pragma once

#include <string>
#include <variant>

#include "settings.h"

struct Config {
    std::string path;  // the settings file, for the messages
    Settings settings;
    std::string node;
    std::string client_id;  // tof_mqtt-NODE
    std::string serial;     // the board's serial number in the discovery; empty: none
    std::string password;
    std::string broker;  // host:port ([v6]:port), for the URI and the messages
};

// Where the node is kept: the bridge's state folder (StateDirectory= of
// its unit, given in $STATE_DIRECTORY) and the machine id it is derived from.
struct Identity {
    std::string state_dir;  // empty: none (started by hand); the node is derived each time
    std::string machine_id_file = "/etc/machine-id";
    // Where the password is read with USERNAME set, PASSWORD_FILE unset and
    // no credential passed: empty for none (--forget by hand sets the file
    // the unit's credential is loaded from).
    std::string password_fallback;
};

// The identity of this process: $STATE_DIRECTORY's first folder, if any.
Identity identity_from_environment();

// Reads the settings file at path and what it points to (password, CA
// file), and chooses the node: NODE as set; else the one kept in the state
// folder; else default_node() of the host name and machine id, then kept
// there. A one-line error that names the file otherwise.
std::variant<Config, std::string> load_config(const std::string &path, const Identity &id);

// tcp://broker or ssl://broker: the URI the client connects to.
std::string broker_uri(const Config &c);

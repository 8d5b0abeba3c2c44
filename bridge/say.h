// What every part of the bridge shares: its one way of telling, and the exit
// status for what only the user can fix.
#pragma once

#include <cstdio>
#include <string>

// Exit status for a missing or bad setting and for credentials the broker
// rejects: the unit does not restart on it (RestartPreventExitStatus=).
constexpr int exit_config = 78;

// One line on standard error, the journal's when run by systemd.
inline void say(const std::string &line)
{
    std::fprintf(stderr, "tof_mqtt: %s\n", line.c_str());
}

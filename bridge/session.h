// The MQTT session: Paho's asynchronous client, the connection kept up with a
// back-off, the last will, the status and the readings published.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config.h"
#include "discovery.h"
#include "health.h"
#include "reading_line.h"

using Clock = std::chrono::steady_clock;

// Reconnection: the wait doubles from the first to the last.
constexpr std::chrono::milliseconds backoff_first{500};
constexpr std::chrono::milliseconds backoff_last{30'000};

struct Session {
    Config config;
    std::string status_topic;
    MQTTAsync client = nullptr;

    std::atomic<bool> connected{false};
    std::atomic<bool> connecting{false};
    std::atomic<int> fatal{0};  // exit status the main loop ends with
    // Written by the client's thread, read by the main loop.
    std::mutex mutex;
    bool announced_down = false;  // the last state line said "down"
    Clock::time_point next_try{};
    std::chrono::milliseconds backoff = backoff_first;
    // Home Assistant's side of the connection under way: made at each one.
    std::unique_ptr<DiscoverySession> discovery;
    // The line's health over the bridge's life, published on change at most
    // every health_interval, and whole once each connection is ready.
    HealthCounter health{polled_sensors};
    Throttle health_throttle{health_interval};
    bool health_due = false;  // the connection is ready: its health goes out

    // --forget: a connection that only collects what the board left
    // retained (leftovers), until its marker comes back through the broker.
    bool forgetting = false;
    std::set<std::string> leftovers;
    std::atomic<bool> collected{false};

    static constexpr std::chrono::seconds health_interval{5};
    [[nodiscard]] Board board() const
    {
        return {config.settings, config.node, config.serial};
    }
};

// Creates the client for s.config and starts the first connection. False
// when the library takes no client for broker_uri(s.config).
bool start(Session &s);

// Starts a connection when none is up or under way and its wait is over.
void keep_connected(Session &s);

// One line of tof_poll: counted into the health, and published when it is a
// reading, while connected; dropped otherwise.
void on_line(Session &s, std::string_view line);

// What waits for a time: the device config after Home Assistant's online,
// the health after a change. Called from the main loop.
void on_time(Session &s);

// --forget: clears all that the board of s.config left retained on the
// broker (forget_filters()), saying each topic on standard output. Connects
// as CLIENT_ID-forget, without a last will, within a bound. Returns the exit
// status: 0 when cleared (or nothing was there), 1 when the broker was not
// reached or did not take the clearing.
int forget(Session &s);

// A clean end: says so on the availability topic, then leaves.
void leave(Session &s);

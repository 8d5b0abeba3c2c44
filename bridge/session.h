// The MQTT session: Paho's asynchronous client, the connection kept up with a
// back-off, the last will, the status and the readings published.
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "config.h"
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
    std::set<std::string> announced;  // sensors with a config this connection
};

// Creates the client for s.config and starts the first connection. False
// when the library takes no client for broker_uri(s.config).
bool start(Session &s);

// Starts a connection when none is up or under way and its wait is over.
void keep_connected(Session &s);

// Publishes a reading (and its sensor's config the first time) while
// connected; drops it otherwise.
void on_reading(Session &s, const Reading &r);

// A clean end: says so on the availability topic, then leaves.
void leave(Session &s);

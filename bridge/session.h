// The MQTT session: Paho's asynchronous client, the connection kept up with a
// back-off, the last will, the status and the readings published, and what
// is said about each when it goes wrong (once per episode).
#pragma once

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backoff.h"
#include "config.h"
#include "discovery.h"
#include "health.h"
#include "reading_line.h"

using Clock = std::chrono::steady_clock;

// The back-off (backoff.h) starts again from the first bound once a
// connection has lasted this long: a connection that a flaky link cuts
// costs about a second, while a broker that closes each connection soon
// after it is made (another client with the same id) gets ever longer waits.
constexpr std::chrono::seconds backoff_reset_after{5};
// Connections closed in a row before this are taken for another client
// with the same id taking over.
constexpr std::chrono::seconds stable_after{60};
// The broker is asked for an answer this often (an UNSUBSCRIBE of a topic the
// bridge never subscribes to); with none for silent_after, it is taken as
// not answering and readings are dropped, not queued behind it.
constexpr std::chrono::milliseconds probe_every{500};
constexpr std::chrono::milliseconds silent_after{2'000};
// Drops of readings while connected: one line per episode, said once no
// reading was dropped for this long (or at the end).
constexpr std::chrono::seconds drop_episode_end{5};
// The offline at the end: this long to be accepted and delivered.
constexpr std::chrono::milliseconds leave_within{3'000};

// Why the broker is not there, for saying it once per episode.
enum class Away {
    none,
    absent,
    closes,
    refused,
    untrusted,
    wrong_name,
    no_tls,
    handshake,
    taken_over
};

struct Session {
    Config config;
    std::string status_topic;
    std::string probe_topic;
    MQTTAsync client = nullptr;

    std::atomic<bool> connected{false};
    std::atomic<bool> connecting{false};
    // Written by the client's thread and the main loop.
    std::mutex mutex;
    Away said = Away::none;    // the last episode said, none once connected again
    bool tls_pending = false;  // a TLS connect failed: the main loop finds out why
    // A plain connect failed, not said yet this episode: the main loop
    // tells an absent broker from one that closes the connection.
    bool absent_pending = false;
    std::string absent_reason;
    Clock::time_point next_try{};
    Backoff backoff{fresh_seed()};
    Clock::time_point connected_at{};
    bool lasted = false;     // this connection has lasted backoff_reset_after
    bool stable = false;     // this connection has lasted stable_after
    int short_lived = 0;     // connections closed in a row before stable_after
    bool probe_out = false;  // a probe awaits its answer
    Clock::time_point probe_sent{};
    Clock::time_point last_answer{};
    bool silent = false;  // the broker does not answer (said)
    // Readings dropped while connected, in the current episode.
    uint64_t dropped = 0;
    std::string drop_reason;
    Clock::time_point last_drop{};
    bool publish_error_said = false;  // a status or config that could not be queued
    // Home Assistant's side of the connection under way: made at each one.
    std::unique_ptr<DiscoverySession> discovery;
    // The line's health over the bridge's life, published on change at most
    // every health_interval, and whole once each connection is ready.
    HealthCounter health{known_sensors};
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

// The main loop's turn, about every 200 ms: starts a connection when none is
// up or under way and its wait is over, finds why TLS failed, probes the
// broker, marks a connection that lasted, ends drop episodes.
void keep_connected(Session &s);

// Publishes a reading while connected and the broker answers; drops it
// otherwise (counted while connected).
void on_reading(Session &s, const Reading &r);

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

// The end: says offline on the availability topic and disconnects. When the
// offline cannot be delivered within leave_within, returns false without a
// clean disconnect (which would discard the last will): the caller ends the
// process without destroying the client, and the broker publishes the will.
bool leave(Session &s);

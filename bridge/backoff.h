// The waits between connections to the broker, made for fleets: a capped
// exponential back-off with full jitter. Boards that lost one broker at one
// moment must not come back at one moment: each wait is a random share of
// its bound, from a generator seeded differently on every board and at
// every start.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

// The first bound, and the cap of the bounds while the broker is away. With
// the cap at 10 s, a fleet is back within about 11 s of the broker's return.
constexpr std::chrono::milliseconds backoff_first{500};
constexpr std::chrono::milliseconds backoff_cap{10'000};
// For a broker that refuses the credentials (it may still be starting).
constexpr std::chrono::milliseconds backoff_refused_cap{120'000};

struct Backoff {
    std::chrono::milliseconds bound = backoff_first;
    std::mt19937_64 random;

    explicit Backoff(std::uint64_t seed) : random(seed) {}

    // The wait before the next try: uniform from 0 to the bound. The bound
    // then doubles, up to cap (never below the first).
    std::chrono::milliseconds next(std::chrono::milliseconds cap);

    // A connection that lasted: the next loss waits from the first bound.
    void reset()
    {
        bound = backoff_first;
    }
};

// A seed of its own for this board and this start (the kernel's random).
std::uint64_t fresh_seed();

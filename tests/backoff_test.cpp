// The reconnection back-off: full jitter within doubling bounds, and a fleet
// that lost its broker at one moment spread over the cap when it returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "backoff.h"

namespace {

using std::chrono::milliseconds;

TEST(Backoff, WaitsUpToABoundThatDoublesToTheCap)
{
    Backoff b(1);
    milliseconds bound = backoff_first;
    for (int i = 0; i < 12; ++i) {
        const milliseconds wait = b.next(backoff_cap);
        EXPECT_GE(wait.count(), 0);
        EXPECT_LE(wait, bound) << "try " << i;
        bound = std::min(bound * 2, backoff_cap);
        EXPECT_EQ(b.bound, bound) << "try " << i;
    }
    EXPECT_EQ(b.bound, backoff_cap);
    b.reset();
    EXPECT_LE(b.next(backoff_cap), backoff_first);
    // A cap below the first bound holds the first.
    Backoff low(2);
    (void)low.next(milliseconds{100});
    EXPECT_EQ(low.bound, backoff_first);
}

TEST(Backoff, SeedsDifferentBoardsDifferently)
{
    EXPECT_NE(fresh_seed(), fresh_seed());
    std::vector<milliseconds> a;
    std::vector<milliseconds> b;
    Backoff one(fresh_seed());
    Backoff two(fresh_seed());
    for (int i = 0; i < 8; ++i) {
        a.push_back(one.next(backoff_cap));
        b.push_back(two.next(backoff_cap));
    }
    EXPECT_NE(a, b);
}

// 200 boards lose the broker at 0 and try again at each wait's end; the
// broker is back at `back`. Each board connects at its first try from then
// on. No 100 ms holds more than a tenth of the fleet, and the last is back
// within the cap.
TEST(Backoff, SpreadsAFleetOverTheCap)
{
    for (const milliseconds back : {milliseconds{10'000}, milliseconds{120'000}}) {
        std::map<std::int64_t, int> per_100ms;
        milliseconds last{0};
        for (std::uint64_t board = 0; board < 200; ++board) {
            Backoff b(board * 7919 + 1);
            milliseconds at{0};
            while (at < back) {
                at += b.next(backoff_cap);
            }
            ++per_100ms[at.count() / 100];
            last = std::max(last, at);
        }
        int most = 0;
        for (const auto &[slot, n] : per_100ms) {
            most = std::max(most, n);
        }
        EXPECT_LE(most, 20) << "after " << back.count() << " ms away";
        // A fleet back within 15 s of a short outage needs a cap of 12 s or less.
        EXPECT_LE(last - back, std::min(backoff_cap, milliseconds{12'000}))
            << "after " << back.count() << " ms away";
    }
}

}  // namespace

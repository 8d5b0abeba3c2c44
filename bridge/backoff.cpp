/*
 * Draws random waits under a growing bound, and seeds their generator from the kernel.
 */
#include "backoff.h"

#include <algorithm>

std::chrono::milliseconds Backoff::next(std::chrono::milliseconds cap)
{
    std::uniform_int_distribution<std::chrono::milliseconds::rep> share(0, bound.count());
    const std::chrono::milliseconds wait{share(random)};
    // A smaller cap also lowers the bound: 120 s becomes 10 s.
    bound = std::min(bound * 2, std::max(cap, backoff_first));
    return wait;
}

std::uint64_t fresh_seed()
{
    std::random_device kernel;
    return (static_cast<std::uint64_t>(kernel()) << 32U) ^ kernel();
}

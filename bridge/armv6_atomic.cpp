// The 64-bit atomics that armel's OpenSSL calls, for the armhf build. armel's
// code is ARMv5TE, which has no 64-bit exclusive access, so gcc makes these
// library calls. libatomic would serve them, but its ARMv7 variants make the
// whole binary ARMv7 by its build attributes. Built for ARMv5TE like the rest
// of the bridge (bridge/CMakeLists.txt), the __sync builtins here are calls
// into libgcc, which uses the kernel's helper __kuser_cmpxchg64 (0xffff0f60):
// the kernel fills it with the right instructions and barriers for each CPU,
// so no CP15 barrier is in the binary for a 64-bit kernel to trap.
#include <cstddef>
#include <cstdint>

// The names the calls use, given by asm labels: gcc takes a function that
// is itself named __atomic_load_8 for its own builtin, and calls itself.
extern "C" {
uint64_t tof_atomic_load_8(const volatile void *ptr, int order) __asm__("__atomic_load_8");
uint64_t tof_atomic_fetch_or_8(volatile void *ptr, uint64_t value,
                               int order) __asm__("__atomic_fetch_or_8");
uint64_t tof_atomic_or_fetch_8(volatile void *ptr, uint64_t value,
                               int order) __asm__("__atomic_or_fetch_8");
bool tof_atomic_is_lock_free(size_t size,
                             const volatile void *ptr) __asm__("__atomic_is_lock_free");
}

// Every __sync builtin is a full barrier: never weaker than the order asked.
// A load is a compare-and-swap that stores only the value it found (OpenSSL
// loads only what it also changes, never read-only memory).
uint64_t tof_atomic_load_8(const volatile void *ptr, int /*order*/)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): see above
    auto *word = const_cast<volatile uint64_t *>(static_cast<const volatile uint64_t *>(ptr));
    return __sync_val_compare_and_swap(word, 0, 0);
}

uint64_t tof_atomic_fetch_or_8(volatile void *ptr, uint64_t value, int /*order*/)
{
    return __sync_fetch_and_or(static_cast<volatile uint64_t *>(ptr), value);
}

uint64_t tof_atomic_or_fetch_8(volatile void *ptr, uint64_t value, int /*order*/)
{
    return __sync_or_and_fetch(static_cast<volatile uint64_t *>(ptr), value);
}

// Lock-free at every size: the kernel's helpers take no lock.
bool tof_atomic_is_lock_free(size_t size, const volatile void * /*ptr*/)
{
    return size == 1 || size == 2 || size == 4 || size == 8;
}

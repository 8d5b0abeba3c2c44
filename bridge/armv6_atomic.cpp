// The 64-bit atomics that armel's OpenSSL calls, for the armhf build on
// ARMv6. armel's code is ARMv5TE, which has no 64-bit exclusive access, so
// gcc makes these library calls; libatomic would serve them, but its ARMv7
// variants make the whole binary ARMv7 by its build attributes. Every ARMv6
// Pi is an ARM1176 (ARMv6KZ), which has LDREXD and STREXD: built for ARMv6K,
// gcc inlines them here.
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

// Sequentially consistent whatever the order asked: never weaker.
uint64_t tof_atomic_load_8(const volatile void *ptr, int /*order*/)
{
    return __atomic_load_n(static_cast<const volatile uint64_t *>(ptr), __ATOMIC_SEQ_CST);
}

uint64_t tof_atomic_fetch_or_8(volatile void *ptr, uint64_t value, int /*order*/)
{
    return __atomic_fetch_or(static_cast<volatile uint64_t *>(ptr), value, __ATOMIC_SEQ_CST);
}

uint64_t tof_atomic_or_fetch_8(volatile void *ptr, uint64_t value, int /*order*/)
{
    return __atomic_or_fetch(static_cast<volatile uint64_t *>(ptr), value, __ATOMIC_SEQ_CST);
}

bool tof_atomic_is_lock_free(size_t size, const volatile void * /*ptr*/)
{
    return size == 1 || size == 2 || size == 4 || size == 8;
}

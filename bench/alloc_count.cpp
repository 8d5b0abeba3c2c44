// LD_PRELOAD library that counts heap allocations of the process it is loaded
// into. The count lives in the file named by ALLOC_COUNT_FILE (an 8-byte
// native-endian unsigned counter, mapped shared), so that a benchmark can read
// it while the process runs. Counts malloc, calloc, realloc, the aligned
// variants, and thereby operator new, which allocates through malloc.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>

// glibc's own allocator entry points, which the wrappers below forward to.
// Their names are glibc's, reserved to the implementation on purpose.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t align, size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// Allocations made before the constructor below has mapped the file (by the
// dynamic loader or other constructors) are counted here and carried over.
std::atomic<uint64_t> early{0};
std::atomic<uint64_t> *counter = &early;

void count()
{
    counter->fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void map_counter()
{
    const char *path = std::getenv("ALLOC_COUNT_FILE");
    if (path == nullptr) {
        return;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, sizeof(uint64_t)) != 0) {
        return;
    }
    void *p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        return;
    }
    auto *mapped = static_cast<std::atomic<uint64_t> *>(p);
    mapped->store(early.load());
    counter = mapped;
}

}  // namespace

// The replacements of the C allocator. glibc's declarations name their
// parameters with reserved identifiers, which these must not copy.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

void *malloc(size_t size)
{
    count();
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size)
{
    count();
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size)
{
    count();
    return __libc_realloc(p, size);
}

void *memalign(size_t align, size_t size)
{
    count();
    return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size)
{
    count();
    return __libc_memalign(align, size);
}

int posix_memalign(void **out, size_t align, size_t size)
{
    count();
    void *p = __libc_memalign(align, size);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

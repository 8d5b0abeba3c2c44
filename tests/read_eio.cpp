// A test build of the poller whose reads of the port fail with EIO from the
// N-th on (N from the environment, TOF_READ_EIO_FROM, counted from 1), while
// the port stays up and every flush succeeds. That is a port that goes away
// between the flush and the read of one poll: a pty or a USB adapter hung up
// then makes its read() return 0 or fail with EIO, depending on how far the
// kernel's hang-up has got. Linked with -Wl,--wrap=read, so only the calls
// in the poller's own objects come here.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" ssize_t __real_read(int fd, void *buf, std::size_t count);

extern "C" ssize_t __wrap_read(int fd, void *buf, std::size_t count)
{
    static long calls = 0;
    const char *from = std::getenv("TOF_READ_EIO_FROM");  // NOLINT(concurrency-mt-unsafe)
    if (from != nullptr && ++calls >= std::strtol(from, nullptr, 10)) {
        errno = EIO;
        return -1;
    }
    return __real_read(fd, buf, count);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

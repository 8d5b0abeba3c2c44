/*
 * Swaps standard output for a memory file that is emptied before a run and read back after it.
 */
#include "capture.h"

#include <sys/mman.h>
#include <unistd.h>
#include <array>

void capture_init()
{
    // A memfd rather than a pipe: it never fills up and can be rewound.
    const int fd = memfd_create("fuzz_stdout", 0);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        std::perror("capture_init");
        std::abort();
    }
    close(fd);
}

void capture_reset()
{
    std::fflush(stdout);
    // Both steps are needed: at the old offset, the next write would leave a gap of zero bytes
    // before it.
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) {
        std::perror("capture_reset");
        std::abort();
    }
}

std::string capture_take()
{
    std::fflush(stdout);
    std::array<char, 512> buf{};
    // Reads from offset 0 without moving the write position.
    const ssize_t got = pread(STDOUT_FILENO, buf.data(), buf.size(), 0);
    if (got < 0) {
        std::perror("capture_take");
        std::abort();
    }
    return {buf.data(), static_cast<std::size_t>(got)};
}

/*
 * Brings in the text and cuts it into lines: start_journal supplies a descriptor, and each
 * take_input call does one read of up to 4096 bytes and passes it to LineReader. What follows the
 * last '\n' stays in pending for the next call, so one LineReader must serve the whole stream.
 */
#include "input.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

void LineReader::feed(std::string_view data, const std::function<void(std::string_view)> &on_line)
{
    while (!data.empty()) {
        const auto nl = data.find('\n');
        const std::string_view part = data.substr(0, nl);
        if (!skipping) {
            pending.append(part);
            // 256 bytes still pass; at 257 the text is dropped at once, so pending cannot grow
            // with an endless line.
            if (pending.size() > max_line) {
                pending.clear();
                skipping = true;
            }
        }
        if (nl == std::string_view::npos) {
            return;
        }
        if (!skipping) {
            on_line(std::string_view(pending));
        }
        pending.clear();
        skipping = false;
        data.remove_prefix(nl + 1);
    }
}

int start_journal(pid_t &child)
{
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        return -1;
    }
    child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        // It ends with the bridge, however the bridge ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The signal mask survives exec: with the caller's blocked SIGTERM inherited, journalctl
        // would not end on it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execlp("journalctl", "journalctl", "--namespace=tof-poll", "-u", "tof-poll", "-f", "-n",
               "0", "-o", "cat", static_cast<char *>(nullptr));
        std::perror("tof_mqtt: journalctl");
        _exit(127);
    }
    // With this copy of the write end open, the reader would never see the end of input when
    // journalctl dies.
    close(fds[1]);
    return fds[0];
}

bool take_input(int in_fd, LineReader &lines, const std::function<void(std::string_view)> &on_line)
{
    std::array<char, 4096> buf{};
    ssize_t got = 0;
    do {
        got = read(in_fd, buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return false;
    }
    lines.feed(std::string_view(buf.data(), static_cast<size_t>(got)), on_line);
    return true;
}

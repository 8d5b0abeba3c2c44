// tof_mqtt: publishes tof_poll's readings to an MQTT broker, with Home
// Assistant's discovery, from the service's journal or from standard input.
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "config.h"
#include "input.h"
#include "reading_line.h"
#include "say.h"
#include "session.h"

namespace {

constexpr const char *default_config = "/etc/tof-poll-mqtt.conf";

// SIGTERM, SIGINT and SIGHUP end the bridge; SIGPIPE does not.
bool stop_signal(int sig_fd)
{
    signalfd_siginfo info{};
    return read(sig_fd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGPIPE;
}

// Reads the input until it ends, a signal comes or the broker refuses the
// credentials. Returns the exit status.
int run(Session &s, int in_fd, int sig_fd, bool from_stdin)
{
    LineReader lines;
    const auto line = [&s](std::string_view l) { on_line(s, l); };
    for (;;) {
        if (s.fatal != 0) {
            return s.fatal;
        }
        keep_connected(s);
        on_time(s);
        std::array<pollfd, 2> fds = {{{in_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}}};
        const int n = poll(fds.data(), fds.size(), 200);
        if (n < 0 && errno != EINTR) {
            say(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (n <= 0) {
            continue;
        }
        if ((fds[1].revents & POLLIN) != 0 && stop_signal(sig_fd)) {
            return 0;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            !take_input(in_fd, lines, line)) {
            // A pipe's writer is done; or journalctl died, and systemd
            // starts the bridge again.
            say(from_stdin ? "input ended" : "journalctl ended");
            return from_stdin ? 0 : 1;
        }
    }
}

int usage()
{
    std::fprintf(stderr,
                 "usage: tof_mqtt [--config FILE] [--stdin]\n"
                 "       tof_mqtt [--config FILE] --forget [--node NAME]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string config = default_config;
    bool from_stdin = false;
    bool forgetting = false;
    std::optional<std::string> node;
    const std::span<char *> args(argv, static_cast<size_t>(argc));
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--stdin") {
            from_stdin = true;
        } else if (arg == "--config" && i + 1 < args.size()) {
            config = args[++i];
        } else if (arg == "--forget") {
            forgetting = true;
        } else if (arg == "--node" && i + 1 < args.size()) {
            node = args[++i];
        } else {
            return usage();
        }
    }

    Session s;
    auto loaded = load_config(config);
    if (auto *error = std::get_if<std::string>(&loaded)) {
        say(*error);
        return exit_config;
    }
    s.config = std::get<Config>(std::move(loaded));
    if (node && !forgetting) {
        return usage();
    }
    if (node) {
        // An old NODE of the board, to forget.
        const bool valid = !node->empty() && std::ranges::all_of(*node, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
        });
        if (!valid) {
            say("--node " + *node + ": not letters, digits, _ and -");
            return 2;
        }
        s.config.node = *node;
    }
    {
        std::ifstream id("/etc/machine-id");
        const std::string machine_id((std::istreambuf_iterator<char>(id)), {});
        s.config.serial = board_serial(machine_id);
    }

    if (forgetting) {
        return forget(s);
    }

    // Blocked before the client starts its threads, so that they inherit
    // the mask and the signals reach only the signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        sigaddset(&signals, sig);
    }
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int sig_fd = signalfd(-1, &signals, SFD_CLOEXEC);

    pid_t child = -1;
    const int in_fd = from_stdin ? STDIN_FILENO : start_journal(child);
    if (in_fd < 0 || sig_fd < 0) {
        say(std::string("cannot start: ") + std::strerror(errno));
        return 1;
    }

    if (!start(s)) {
        say(config + ": BROKER_HOST " + s.config.settings.broker_host + ": not usable in " +
            broker_uri(s.config));
        return exit_config;
    }
    const int status = run(s, in_fd, sig_fd, from_stdin);
    leave(s);
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    return status;
}

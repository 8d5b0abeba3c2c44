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

// Reads the input until it ends or a signal comes. Returns the exit status.
int run(Session &s, int in_fd, int sig_fd, bool from_stdin)
{
    LineReader lines;
    const auto line = [&s](std::string_view l) { on_line(s, l); };
    for (;;) {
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

constexpr const char *usage_line =
    "usage: tof_mqtt [--config FILE] [--stdin] | --help | --version\n"
    "       tof_mqtt [--config FILE] --forget [--node NAME]\n";

int usage()
{
    std::fputs(usage_line, stderr);
    std::fputs("(tof_mqtt --help for more)\n", stderr);
    return 2;
}

int help()
{
    std::fputs(usage_line, stdout);
    std::fputs(R"(Publishes tof_poll's readings to an MQTT broker, with Home Assistant's discovery.

Options:
  --config FILE  the settings file (default /etc/tof-poll-mqtt.conf)
  --stdin        read the reading lines from standard input, not the journal
                 of the service tof-poll: tof_poll | tof_mqtt --stdin
  --forget       clear all this board left retained on the broker (its device
                 in Home Assistant, its status and health), and end
  --node NAME    with --forget: the NODE to forget, if not this board's
  --help         this text
  --version      the version

Settings, KEY=VALUE lines of FILE:
  BROKER_HOST       the broker's host name or address (required)
  BROKER_PORT       its port (1883; 8883 with TLS)
  TLS               yes or no (no)
  CA_FILE           the CA certificates for TLS (the system's)
  USERNAME          a user name for the broker (none)
  PASSWORD_FILE     a file holding its password, mode 600 (the unit's credential)
  TOPIC_PREFIX      the first level of the topics (tof)
  NODE              the board's name in the topics (the host name and a suffix
                    from the machine id, kept in the state folder)
  DISCOVERY_PREFIX  Home Assistant's discovery prefix (homeassistant; empty: none)
  EXPIRE_AFTER      seconds without a reading before a sensor is unavailable (30)
  JSON_TOPIC        the topic of {"sensor":"0x50","mm":500,"node":"NODE"} (tof/readings; empty: none)

Exit status: 0 at a signal or the end of input, 1 when journalctl ends,
2 for a wrong command line, 78 for a bad setting or credential file;
--forget: 0 when cleared, 1 when the broker was not reached.
See man tof_mqtt.
)",
               stdout);
    return 0;
}

struct Options {
    std::string config = default_config;
    bool from_stdin = false;
    bool forgetting = false;
    std::optional<std::string> node;  // --node: to forget
};

// The command line: the options, or the exit status of --help, --version or
// a wrong one.
std::variant<Options, int> parse_options(std::span<char *> args)
{
    Options o;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help") {
            return help();
        }
        if (arg == "--version") {
            std::printf("tof_mqtt %s\n", TOF_VERSION);
            return 0;
        }
        if (arg == "--stdin") {
            o.from_stdin = true;
        } else if (arg == "--config" && i + 1 < args.size()) {
            o.config = args[++i];
        } else if (arg == "--forget") {
            o.forgetting = true;
        } else if (arg == "--node" && i + 1 < args.size()) {
            o.node = args[++i];
        } else {
            return usage();
        }
    }
    if (o.node && !o.forgetting) {
        return usage();
    }
    return o;
}

// s.config from the settings, the node (--node's, for --forget) and the
// board's serial number. An exit status when that fails.
std::optional<int> configure(Session &s, const Options &o)
{
    Identity identity = identity_from_environment();
    // --forget by hand: the node the unit kept, read where it keeps it (a
    // node already there is never written), and as root the password the
    // unit is given, from the file its credential is loaded from.
    constexpr const char *unit_state = "/var/lib/tof-poll-mqtt";
    constexpr const char *unit_password = "/etc/tof-poll-mqtt.password";
    if (o.forgetting && identity.state_dir.empty() &&
        access((std::string(unit_state) + "/node").c_str(), R_OK) == 0) {
        identity.state_dir = unit_state;
    }
    if (o.forgetting && std::getenv("CREDENTIALS_DIRECTORY") == nullptr &&
        access(unit_password, R_OK) == 0) {
        identity.password_fallback = unit_password;
    }
    auto loaded = load_config(o.config, identity);
    if (auto *error = std::get_if<std::string>(&loaded)) {
        say(*error);
        return exit_config;
    }
    s.config = std::get<Config>(std::move(loaded));
    if (o.node) {
        if (!is_node(*o.node)) {
            say("--node: not 1 to " + std::to_string(max_node) + " letters, digits, _ and -");
            return 2;
        }
        s.config.node = *o.node;
        s.config.client_id = "tof_mqtt-" + *o.node;
    }
    std::ifstream id(identity.machine_id_file);
    const std::string machine_id((std::istreambuf_iterator<char>(id)), {});
    s.config.serial = board_serial(machine_id);
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv)
{
    const auto parsed = parse_options(std::span<char *>(argv, static_cast<size_t>(argc)));
    const auto *options = std::get_if<Options>(&parsed);
    if (options == nullptr) {
        return std::get_if<int>(&parsed) != nullptr ? *std::get_if<int>(&parsed) : 2;
    }
    const Options &o = *options;

    Session s;
    if (const auto status = configure(s, o)) {
        return *status;
    }
    if (o.forgetting) {
        return forget(s);
    }
    const std::string &config = o.config;
    const bool from_stdin = o.from_stdin;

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
    const bool clean = leave(s);
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    if (!clean) {
        // The client is not destroyed, which would disconnect cleanly: the
        // connection just closes, and the broker publishes the last will.
        _exit(status);
    }
    return status;
}

// tof_mqtt: publishes tof_poll's readings to an MQTT broker, with Home
// Assistant's discovery, from the service's journal or from standard input.
#include <MQTTAsync.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <variant>

#include "reading_line.h"
#include "settings.h"

namespace {

// Exit status for a missing or bad setting and for credentials the broker
// rejects: the unit does not restart on it (RestartPreventExitStatus=).
constexpr int exit_config = 78;
constexpr const char *default_config = "/etc/tof-poll-mqtt.conf";
// The sensors that tof_poll polls: announced at every connection.
constexpr std::array<std::string_view, 2> known_sensors = {"0x50", "0x20"};
// Reconnection: the wait doubles from the first to the last.
constexpr std::chrono::milliseconds backoff_first{500};
constexpr std::chrono::milliseconds backoff_last{30'000};
// Longer lines are no reading: skipped up to their end.
constexpr size_t max_line = 256;

using Clock = std::chrono::steady_clock;

void say(const std::string &line)
{
    std::fprintf(stderr, "tof_mqtt: %s\n", line.c_str());
}

struct Bridge {
    Settings settings;
    std::string node;
    std::string password;
    std::string broker;  // host:port, for the messages
    std::string status_topic;
    MQTTAsync client = nullptr;

    std::atomic<bool> connected{false};
    std::atomic<bool> connecting{false};
    std::atomic<int> fatal{0};  // exit status the main loop ends with
    // Written by the client's thread, read by the main loop.
    std::mutex mutex;
    bool announced_down = false;  // the last state line said "down"
    std::string down_reason;
    Clock::time_point next_try{};
    std::chrono::milliseconds backoff = backoff_first;
    std::set<std::string> announced;  // sensors with a config this connection

    [[nodiscard]] std::string state_topic(std::string_view sensor) const
    {
        return settings.topic_prefix + "/" + node + "/" + std::string(sensor);
    }
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
    int qos = 0;
};

// Queues a message; with timeout_ms, waits that long for it to be sent.
bool publish(Bridge &b, Message m, int timeout_ms = 0)
{
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = m.payload.data();  // copied by the library
    message.payloadlen = static_cast<int>(m.payload.size());
    message.qos = m.qos;
    message.retained = m.retained ? 1 : 0;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    if (MQTTAsync_sendMessage(b.client, m.topic.c_str(), &message, &opts) != MQTTASYNC_SUCCESS) {
        return false;
    }
    return timeout_ms == 0 ||
           MQTTAsync_waitForCompletion(b.client, opts.token, timeout_ms) == MQTTASYNC_SUCCESS;
}

std::string json_string(std::string_view s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// Home Assistant's discovery message for one sensor.
std::string discovery_config(const Bridge &b, std::string_view sensor)
{
    const std::string id = "tof_poll_" + b.node;
    std::ostringstream json;
    json << R"({"name":)" << json_string("Distance " + std::string(sensor)) << R"(,"unique_id":)"
         << json_string(id + "_" + std::string(sensor)) << R"(,"object_id":)"
         << json_string(id + "_" + std::string(sensor)) << R"(,"state_topic":)"
         << json_string(b.state_topic(sensor))
         << R"(,"device_class":"distance","unit_of_measurement":"mm")"
         << R"(,"state_class":"measurement")";
    if (b.settings.expire_after > 0) {
        json << R"(,"expire_after":)" << b.settings.expire_after;
    }
    json << R"(,"availability_topic":)" << json_string(b.status_topic)
         << R"(,"payload_available":"online","payload_not_available":"offline")"
         << R"(,"device":{"identifiers":[)" << json_string(id) << R"(],"name":)"
         << json_string("tof_poll " + b.node)
         << R"(,"model":"tof_poll time-of-flight sensors","manufacturer":"tof_poll"}})";
    return json.str();
}

void announce(Bridge &b, std::string_view sensor)
{
    if (b.settings.discovery_prefix.empty()) {
        return;
    }
    const std::string topic = b.settings.discovery_prefix + "/sensor/tof_poll_" + b.node + "/" +
                              std::string(sensor) + "/config";
    publish(b, {topic, discovery_config(b, sensor), true, 1});
}

void announce_all(Bridge &b)
{
    std::set<std::string> sensors;
    {
        std::lock_guard lock(b.mutex);
        for (const auto sensor : known_sensors) {
            b.announced.emplace(sensor);
        }
        sensors = b.announced;
    }
    for (const auto &sensor : sensors) {
        announce(b, sensor);
    }
}

void went_down(Bridge &b, const std::string &what, const std::string &reason)
{
    {
        // The next try is set before the flags let the main loop make it.
        std::lock_guard lock(b.mutex);
        if (!b.announced_down) {
            say(what + " " + b.broker + " (" + reason +
                "); readings are dropped until it is back, retrying");
            b.announced_down = true;
        }
        b.next_try = Clock::now() + b.backoff;
        b.backoff = std::min(b.backoff * 2, backoff_last);
    }
    b.connected = false;
    b.connecting = false;
}

void on_connected(void *context, MQTTAsync_successData * /*data*/)
{
    auto &b = *static_cast<Bridge *>(context);
    {
        std::lock_guard lock(b.mutex);
        b.announced_down = false;
        b.backoff = backoff_first;
    }
    say("connected to " + b.broker + " as " + b.node);
    publish(b, {b.status_topic, "online", true, 1});
    if (!b.settings.discovery_prefix.empty()) {
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        const std::string ha_status = b.settings.discovery_prefix + "/status";
        MQTTAsync_subscribe(b.client, ha_status.c_str(), 1, &opts);
    }
    announce_all(b);
    // In this order: never both false, which would start another connection.
    b.connected = true;
    b.connecting = false;
}

void on_connect_failed(void *context, MQTTAsync_failureData *data)
{
    auto &b = *static_cast<Bridge *>(context);
    const int code = data != nullptr ? data->code : MQTTASYNC_FAILURE;
    // The broker's answer to the credentials: trying again cannot help.
    if (code == 4 || code == 5) {
        say("the broker " + b.broker + " refused the connection: " +
            (code == 4 ? "bad user name or password" : "not authorized") +
            " (USERNAME, the password)");
        b.fatal = exit_config;
        b.connecting = false;
        return;
    }
    std::string reason = "cannot connect";
    if (data != nullptr && data->message != nullptr) {
        reason += ": " + std::string(data->message);
    } else if (code > 0) {
        reason += ": refused, code " + std::to_string(code);
    }
    went_down(b, "no broker at", reason);
}

// NOLINTNEXTLINE(readability-non-const-parameter): the library's callback type
void on_connection_lost(void *context, char *cause)
{
    auto &b = *static_cast<Bridge *>(context);
    went_down(b, "lost the broker", cause != nullptr ? cause : "connection lost");
}

int on_message(void *context, char *topic, int /*topic_len*/, MQTTAsync_message *message)
{
    const std::string_view payload(static_cast<const char *>(message->payload),
                                   static_cast<size_t>(message->payloadlen));
    // Home Assistant came up (again): it forgets non-retained state, and its
    // discovery may have been cleared, so announce every sensor again.
    if (payload == "online") {
        announce_all(*static_cast<Bridge *>(context));
    }
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

void connect(Bridge &b)
{
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    will.topicName = b.status_topic.c_str();
    will.message = "offline";
    will.retained = 1;
    will.qos = 1;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.keepAliveInterval = 20;
    opts.cleansession = 1;
    opts.connectTimeout = 10;
    opts.will = &will;
    opts.onSuccess = on_connected;
    opts.onFailure = on_connect_failed;
    opts.context = &b;
    if (!b.settings.username.empty()) {
        opts.username = b.settings.username.c_str();
        opts.password = b.password.c_str();
    }
    if (b.settings.tls) {
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;  // the certificate must name the host
        if (!b.settings.ca_file.empty()) {
            ssl.trustStore = b.settings.ca_file.c_str();
        } else {
            ssl.CApath = "/etc/ssl/certs";
        }
        opts.ssl = &ssl;
    }
    b.connecting = true;
    const int rc = MQTTAsync_connect(b.client, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        went_down(b, "no broker at", "cannot connect: " + std::string(MQTTAsync_strerror(rc)));
    }
}

void on_reading(Bridge &b, const Reading &r)
{
    // Live values: while the broker is away they are dropped, never queued.
    if (!b.connected) {
        return;
    }
    bool first = false;
    {
        std::lock_guard lock(b.mutex);
        first = b.announced.insert(std::string(r.sensor)).second;
    }
    if (first) {
        announce(b, r.sensor);
    }
    publish(b, {b.state_topic(r.sensor), std::to_string(r.mm)});
    if (!b.settings.json_topic.empty()) {
        // The recipe's message, for its consumers.
        publish(b, {b.settings.json_topic, R"({"sensor":")" + std::string(r.sensor) + R"(","mm":)" +
                                               std::to_string(r.mm) + "}"});
    }
}

// Splits input into lines and hands each reading on.
struct LineReader {
    std::string pending;
    bool skipping = false;

    template <typename F>
    void feed(std::string_view data, F &&on_line)
    {
        while (!data.empty()) {
            const auto nl = data.find('\n');
            const std::string_view part = data.substr(0, nl);
            if (!skipping) {
                pending.append(part);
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
};

// journalctl following the service's journal namespace from its next entry,
// its output on a pipe. Returns the pipe's read end; -1 on failure.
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
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execlp("journalctl", "journalctl", "--namespace=tof-poll", "-u", "tof-poll", "-f", "-n",
               "0", "-o", "cat", static_cast<char *>(nullptr));
        std::perror("tof_mqtt: journalctl");
        _exit(127);
    }
    close(fds[1]);
    return fds[0];
}

std::variant<std::string, SettingError> read_password(const Settings &s)
{
    std::string path = s.password_file;
    if (path.empty()) {
        const char *dir = std::getenv("CREDENTIALS_DIRECTORY");
        if (dir == nullptr) {
            return SettingError{
                "USERNAME is set, but there is no password: set PASSWORD_FILE, "
                "or pass the credential \"password\""};
        }
        path = std::string(dir) + "/password";
    }
    std::ifstream in(path);
    if (!in) {
        return SettingError{"PASSWORD_FILE " + path + ": " + std::strerror(errno)};
    }
    std::string password;
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

// Everything the settings file and the host give; a one-line error otherwise.
std::optional<std::string> configure(Bridge &b, const std::string &config)
{
    std::ifstream in(config);
    if (!in) {
        return config + ": " + std::strerror(errno);
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = parse_settings(text.str());
    if (auto *error = std::get_if<SettingError>(&parsed)) {
        return config + ": " + error->message;
    }
    b.settings = std::get<Settings>(parsed);
    std::array<char, 256> host{};
    gethostname(host.data(), host.size() - 1);
    auto node = node_name(b.settings, host.data());
    if (auto *error = std::get_if<SettingError>(&node)) {
        return config + ": " + error->message;
    }
    b.node = std::get<std::string>(node);
    if (!b.settings.username.empty()) {
        auto password = read_password(b.settings);
        if (auto *error = std::get_if<SettingError>(&password)) {
            return config + ": " + error->message;
        }
        b.password = std::get<std::string>(password);
    }
    if (!b.settings.ca_file.empty() && access(b.settings.ca_file.c_str(), R_OK) != 0) {
        return config + ": CA_FILE " + b.settings.ca_file + ": " + std::strerror(errno);
    }
    b.status_topic = b.settings.topic_prefix + "/" + b.node + "/status";
    const bool ipv6 = b.settings.broker_host.find(':') != std::string::npos;
    const std::string host_part =
        ipv6 ? "[" + b.settings.broker_host + "]" : b.settings.broker_host;
    b.broker = host_part + ":" + std::to_string(b.settings.broker_port);
    return std::nullopt;
}

// Starts a connection when none is up or under way and its wait is over.
void keep_connected(Bridge &b)
{
    if (b.connected || b.connecting) {
        return;
    }
    Clock::time_point next;
    {
        std::lock_guard lock(b.mutex);
        next = b.next_try;
    }
    if (Clock::now() >= next) {
        connect(b);
    }
}

// SIGTERM, SIGINT and SIGHUP end the bridge; SIGPIPE does not.
bool stop_signal(int sig_fd)
{
    signalfd_siginfo info{};
    return read(sig_fd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGPIPE;
}

// Reads what the input has and hands its readings on. False at its end.
bool take_input(Bridge &b, LineReader &lines, int in_fd)
{
    std::array<char, 4096> buf{};
    ssize_t got = 0;
    do {
        got = read(in_fd, buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return false;
    }
    lines.feed(std::string_view(buf.data(), static_cast<size_t>(got)), [&b](std::string_view l) {
        if (const auto r = parse_reading(l)) {
            on_reading(b, *r);
        }
    });
    return true;
}

// Reads the input until it ends, a signal comes or the broker refuses the
// credentials. Returns the exit status.
int run(Bridge &b, int in_fd, int sig_fd, bool from_stdin)
{
    LineReader lines;
    for (;;) {
        if (b.fatal != 0) {
            return b.fatal;
        }
        keep_connected(b);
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
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !take_input(b, lines, in_fd)) {
            // A pipe's writer is done; or journalctl died, and systemd
            // starts the bridge again.
            say(from_stdin ? "input ended" : "journalctl ended");
            return from_stdin ? 0 : 1;
        }
    }
}

// A clean end: says so on the availability topic, then leaves.
void leave(Bridge &b)
{
    if (b.connected) {
        publish(b, {b.status_topic, "offline", true, 1}, 2000);
        MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
        disc.timeout = 2000;
        MQTTAsync_disconnect(b.client, &disc);
        // The disconnection runs on the library's thread: give it its time.
        for (int i = 0; i < 40 && MQTTAsync_isConnected(b.client) != 0; ++i) {
            usleep(50'000);
        }
    }
    MQTTAsync_destroy(&b.client);
}

int usage()
{
    std::fprintf(stderr, "usage: tof_mqtt [--config FILE] [--stdin]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string config = default_config;
    bool from_stdin = false;
    const std::span<char *> args(argv, static_cast<size_t>(argc));
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--stdin") {
            from_stdin = true;
        } else if (arg == "--config" && i + 1 < args.size()) {
            config = args[++i];
        } else {
            return usage();
        }
    }

    Bridge b;
    if (const auto error = configure(b, config)) {
        say(*error);
        return exit_config;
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

    const std::string uri = (b.settings.tls ? "ssl://" : "tcp://") + b.broker;
    const std::string client_id = "tof_mqtt-" + b.node;
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.sendWhileDisconnected = 0;  // nothing is queued while the broker is away
    if (MQTTAsync_createWithOptions(&b.client, uri.c_str(), client_id.c_str(),
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create) != MQTTASYNC_SUCCESS) {
        say(config + ": BROKER_HOST " + b.settings.broker_host + ": not usable in " + uri);
        return exit_config;
    }
    MQTTAsync_setCallbacks(b.client, &b, on_connection_lost, on_message, nullptr);
    connect(b);

    const int status = run(b, in_fd, sig_fd, from_stdin);
    leave(b);
    if (child > 0) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    return status;
}

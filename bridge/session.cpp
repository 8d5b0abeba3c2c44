#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "payloads.h"
#include "say.h"

namespace {

// The sensors that tof_poll polls: announced at every connection.
constexpr std::array<std::string_view, 2> known_sensors = {"0x50", "0x20"};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
    int qos = 0;
};

// Queues a message; with timeout_ms, waits that long for it to be sent.
bool publish(Session &s, Message m, int timeout_ms = 0)
{
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = m.payload.data();  // copied by the library
    message.payloadlen = static_cast<int>(m.payload.size());
    message.qos = m.qos;
    message.retained = m.retained ? 1 : 0;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    if (MQTTAsync_sendMessage(s.client, m.topic.c_str(), &message, &opts) != MQTTASYNC_SUCCESS) {
        return false;
    }
    return timeout_ms == 0 ||
           MQTTAsync_waitForCompletion(s.client, opts.token, timeout_ms) == MQTTASYNC_SUCCESS;
}

void announce(Session &s, std::string_view sensor)
{
    const Settings &settings = s.config.settings;
    if (settings.discovery_prefix.empty()) {
        return;
    }
    publish(s, {discovery_topic(settings, s.config.node, sensor),
                discovery_config(settings, s.config.node, sensor), true, 1});
}

void announce_all(Session &s)
{
    std::set<std::string> sensors;
    {
        std::lock_guard lock(s.mutex);
        for (const auto sensor : known_sensors) {
            s.announced.emplace(sensor);
        }
        sensors = s.announced;
    }
    for (const auto &sensor : sensors) {
        announce(s, sensor);
    }
}

void went_down(Session &s, const std::string &what, const std::string &reason)
{
    {
        // The next try is set before the flags let the main loop make it.
        std::lock_guard lock(s.mutex);
        if (!s.announced_down) {
            say(what + " " + s.config.broker + " (" + reason +
                "); readings are dropped until it is back, retrying");
            s.announced_down = true;
        }
        s.next_try = Clock::now() + s.backoff;
        s.backoff = std::min(s.backoff * 2, backoff_last);
    }
    s.connected = false;
    s.connecting = false;
}

void on_connected(void *context, MQTTAsync_successData * /*data*/)
{
    auto &s = *static_cast<Session *>(context);
    {
        std::lock_guard lock(s.mutex);
        s.announced_down = false;
        s.backoff = backoff_first;
    }
    say("connected to " + s.config.broker + " as " + s.config.node);
    publish(s, {s.status_topic, "online", true, 1});
    if (!s.config.settings.discovery_prefix.empty()) {
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        const std::string ha_status = s.config.settings.discovery_prefix + "/status";
        MQTTAsync_subscribe(s.client, ha_status.c_str(), 1, &opts);
    }
    announce_all(s);
    // In this order: never both false, which would start another connection.
    s.connected = true;
    s.connecting = false;
}

void on_connect_failed(void *context, MQTTAsync_failureData *data)
{
    auto &s = *static_cast<Session *>(context);
    const int code = data != nullptr ? data->code : MQTTASYNC_FAILURE;
    // The broker's answer to the credentials: trying again cannot help.
    if (code == 4 || code == 5) {
        say("the broker " + s.config.broker + " refused the connection: " +
            (code == 4 ? "bad user name or password" : "not authorized") +
            " (USERNAME, the password)");
        s.fatal = exit_config;
        s.connecting = false;
        return;
    }
    std::string reason = "cannot connect";
    if (data != nullptr && data->message != nullptr) {
        reason += ": " + std::string(data->message);
    } else if (code > 0) {
        reason += ": refused, code " + std::to_string(code);
    }
    went_down(s, "no broker at", reason);
}

// NOLINTNEXTLINE(readability-non-const-parameter): the library's callback type
void on_connection_lost(void *context, char *cause)
{
    auto &s = *static_cast<Session *>(context);
    went_down(s, "lost the broker", cause != nullptr ? cause : "connection lost");
}

int on_message(void *context, char *topic, int /*topic_len*/, MQTTAsync_message *message)
{
    const std::string_view payload(static_cast<const char *>(message->payload),
                                   static_cast<size_t>(message->payloadlen));
    // Home Assistant came up (again): it forgets non-retained state, and its
    // discovery may have been cleared, so announce every sensor again.
    if (payload == "online") {
        announce_all(*static_cast<Session *>(context));
    }
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

void connect(Session &s)
{
    const Settings &settings = s.config.settings;
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    will.topicName = s.status_topic.c_str();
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
    opts.context = &s;
    if (!settings.username.empty()) {
        opts.username = settings.username.c_str();
        opts.password = s.config.password.c_str();
    }
    if (settings.tls) {
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;  // the certificate must name the host
        if (!settings.ca_file.empty()) {
            ssl.trustStore = settings.ca_file.c_str();
        } else {
            ssl.CApath = "/etc/ssl/certs";
        }
        opts.ssl = &ssl;
    }
    s.connecting = true;
    const int rc = MQTTAsync_connect(s.client, &opts);
    if (rc != MQTTASYNC_SUCCESS) {
        went_down(s, "no broker at", "cannot connect: " + std::string(MQTTAsync_strerror(rc)));
    }
}

}  // namespace

bool start(Session &s)
{
    const Settings &settings = s.config.settings;
    s.status_topic = status_topic(settings, s.config.node);
    const std::string uri = broker_uri(s.config);
    const std::string client_id = "tof_mqtt-" + s.config.node;
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.sendWhileDisconnected = 0;  // nothing is queued while the broker is away
    if (MQTTAsync_createWithOptions(&s.client, uri.c_str(), client_id.c_str(),
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create) != MQTTASYNC_SUCCESS) {
        return false;
    }
    MQTTAsync_setCallbacks(s.client, &s, on_connection_lost, on_message, nullptr);
    connect(s);
    return true;
}

void keep_connected(Session &s)
{
    if (s.connected || s.connecting) {
        return;
    }
    Clock::time_point next;
    {
        std::lock_guard lock(s.mutex);
        next = s.next_try;
    }
    if (Clock::now() >= next) {
        connect(s);
    }
}

void on_reading(Session &s, const Reading &r)
{
    // Live values: while the broker is away they are dropped, never queued.
    if (!s.connected) {
        return;
    }
    bool first = false;
    {
        std::lock_guard lock(s.mutex);
        first = s.announced.insert(std::string(r.sensor)).second;
    }
    if (first) {
        announce(s, r.sensor);
    }
    const Settings &settings = s.config.settings;
    publish(s, {state_topic(settings, s.config.node, r.sensor), std::to_string(r.mm)});
    if (!settings.json_topic.empty()) {
        // The recipe's message, for its consumers.
        publish(s, {settings.json_topic, reading_json(r.sensor, r.mm)});
    }
}

void leave(Session &s)
{
    if (s.connected) {
        publish(s, {s.status_topic, "offline", true, 1}, 2000);
        MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
        disc.timeout = 2000;
        MQTTAsync_disconnect(s.client, &disc);
        // The disconnection runs on the library's thread: give it its time.
        for (int i = 0; i < 40 && MQTTAsync_isConnected(s.client) != 0; ++i) {
            usleep(50'000);
        }
    }
    MQTTAsync_destroy(&s.client);
}

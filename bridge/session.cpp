#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <random>
#include <string_view>
#include <vector>

#include "payloads.h"
#include "say.h"

namespace {

using Message = Outgoing;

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

void publish_all(Session &s, const std::vector<Outgoing> &out)
{
    for (const auto &m : out) {
        publish(s, m);
    }
}

// Once the device config is out: the subscriptions that served it go, and
// the whole health follows. Called after each step of the discovery.
void when_ready(Session &s)
{
    std::vector<std::string> done;
    std::string health;
    {
        std::lock_guard lock(s.mutex);
        if (s.health_due || !s.discovery || !s.discovery->ready()) {
            return;
        }
        s.health_due = true;
        done = s.discovery->done_with();
        health = health_json(s.health.health());
        s.health_throttle.published(Clock::now());
    }
    for (const auto &topic : done) {
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        MQTTAsync_unsubscribe(s.client, topic.c_str(), &opts);
    }
    publish(s, {health_topic(s.board()), health, true, 1});
}

// The subscriptions are in place: the online that comes back through them.
void on_subscribed(void *context, MQTTAsync_successData * /*data*/)
{
    auto &s = *static_cast<Session *>(context);
    Message online;
    {
        std::lock_guard lock(s.mutex);
        online = s.discovery->start(Clock::now());
    }
    publish(s, online);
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

std::string forget_marker(const Session &s)
{
    return s.config.settings.topic_prefix + "/" + s.config.node + "/forget";
}

// Subscribes to topics (QoS 1), then calls done(context) (or on refusal).
void subscribe(Session &s, std::vector<std::string> topics, MQTTAsync_onSuccess *done)
{
    std::vector<char *> filters(topics.size());
    std::ranges::transform(topics, filters.begin(), [](std::string &t) { return t.data(); });
    std::vector<int> qos(topics.size(), 1);
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = done;
    opts.onFailure = [](void *context, MQTTAsync_failureData * /*data*/) {
        // Refused: the online goes out all the same, the discovery after its
        // wait; --forget finds nothing and says so.
        auto &s = *static_cast<Session *>(context);
        say("the broker " + s.config.broker + " refused a subscription");
        if (!s.forgetting) {
            on_subscribed(context, nullptr);
        }
    };
    opts.context = &s;
    MQTTAsync_subscribeMany(s.client, static_cast<int>(topics.size()), filters.data(), qos.data(),
                            &opts);
}

// --forget's subscriptions are in place: the marker behind their retained messages.
void on_forget_subscribed(void *context, MQTTAsync_successData * /*data*/)
{
    auto &s = *static_cast<Session *>(context);
    publish(s, {forget_marker(s), "sync", false, 1});
}

void on_connected(void *context, MQTTAsync_successData * /*data*/)
{
    auto &s = *static_cast<Session *>(context);
    {
        std::lock_guard lock(s.mutex);
        s.announced_down = false;
        s.backoff = backoff_first;
    }
    if (s.forgetting) {
        auto filters = forget_filters(s.board());
        filters.push_back(forget_marker(s));
        s.connected = true;
        s.connecting = false;
        subscribe(s, filters, on_forget_subscribed);
        return;
    }
    say("connected to " + s.config.broker + " as " + s.config.node);
    std::vector<std::string> topics;
    {
        std::lock_guard lock(s.mutex);
        s.discovery = std::make_unique<DiscoverySession>(s.board(), std::random_device{}());
        s.health_due = false;
        topics = s.discovery->subscriptions();
    }
    if (topics.empty()) {
        on_subscribed(&s, nullptr);
    } else {
        subscribe(s, topics, on_subscribed);
    }
    when_ready(s);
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
    auto &s = *static_cast<Session *>(context);
    const std::string_view payload(static_cast<const char *>(message->payload),
                                   static_cast<size_t>(message->payloadlen));
    std::vector<Outgoing> out;
    {
        std::lock_guard lock(s.mutex);
        if (s.forgetting) {
            if (message->retained != 0 && !payload.empty()) {
                s.leftovers.emplace(topic);
            } else if (message->retained == 0 && topic == forget_marker(s)) {
                s.collected = true;
            }
        } else if (s.discovery) {
            out = s.discovery->on_message(topic, payload, message->retained != 0, Clock::now());
        }
    }
    publish_all(s, out);
    when_ready(s);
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
    if (s.forgetting) {
        will.topicName = nullptr;
    }
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.keepAliveInterval = 20;
    opts.cleansession = 1;
    opts.connectTimeout = 10;
    opts.will = s.forgetting ? nullptr : &will;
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

// A clean DISCONNECT, waited for.
void disconnect(Session &s)
{
    MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
    disc.timeout = 2000;
    MQTTAsync_disconnect(s.client, &disc);
    // The disconnection runs on the library's thread: give it its time.
    for (int i = 0; i < 40 && MQTTAsync_isConnected(s.client) != 0; ++i) {
        usleep(50'000);
    }
}

}  // namespace

bool start(Session &s)
{
    const Settings &settings = s.config.settings;
    s.status_topic = status_topic(settings, s.config.node);
    const std::string uri = broker_uri(s.config);
    // --forget's own id: the bridge may still be connected with its.
    const std::string client_id = "tof_mqtt-" + s.config.node + (s.forgetting ? "-forget" : "");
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

void on_line(Session &s, std::string_view line)
{
    {
        std::lock_guard lock(s.mutex);
        if (s.health.feed(line, std::time(nullptr))) {
            s.health_throttle.changed();
        }
    }
    const auto r = parse_reading(line);
    // Live values: while the broker is away they are dropped, never queued.
    if (!r || !s.connected) {
        return;
    }
    const Settings &settings = s.config.settings;
    publish(s, {state_topic(settings, s.config.node, r->sensor), std::to_string(r->mm)});
    if (!settings.json_topic.empty()) {
        // The recipe's message, for its consumers.
        publish(s, {settings.json_topic, reading_json(r->sensor, r->mm)});
    }
}

void on_time(Session &s)
{
    if (!s.connected) {
        return;
    }
    const auto now = Clock::now();
    std::vector<Outgoing> out;
    {
        std::lock_guard lock(s.mutex);
        if (s.discovery) {
            out = s.discovery->tick(now);
        }
        if (s.health_due && s.health_throttle.due(now)) {
            out.push_back({health_topic(s.board()), health_json(s.health.health()), true, 1});
        }
    }
    publish_all(s, out);
    when_ready(s);
}

int forget(Session &s)
{
    s.forgetting = true;
    constexpr auto bound = std::chrono::seconds(10);
    const auto deadline = Clock::now() + bound;
    if (!start(s)) {
        return 1;
    }
    while (!s.collected && s.fatal == 0 && Clock::now() < deadline) {
        keep_connected(s);
        usleep(50'000);
    }
    int status = 0;
    if (!s.collected) {
        say("nothing cleared: no answer from the broker " + s.config.broker + " within " +
            std::to_string(bound.count()) + " s");
        status = 1;
    } else {
        std::set<std::string> leftovers;
        {
            std::lock_guard lock(s.mutex);
            leftovers = s.leftovers;
        }
        for (const auto &topic : leftovers) {
            if (!publish(s, {topic, "", true, 1}, 5000)) {
                say("the broker " + s.config.broker + " did not take the clearing of " + topic);
                status = 1;
                continue;
            }
            std::printf("cleared %s\n", topic.c_str());
        }
        if (leftovers.empty()) {
            std::printf("nothing of %s was retained on %s\n", s.config.node.c_str(),
                        s.config.broker.c_str());
        }
    }
    disconnect(s);
    MQTTAsync_destroy(&s.client);
    return status;
}

void leave(Session &s)
{
    if (s.connected) {
        publish(s, {s.status_topic, "offline", true, 1}, 2000);
        disconnect(s);
    }
    MQTTAsync_destroy(&s.client);
}

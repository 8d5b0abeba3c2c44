#include "session.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "payloads.h"
#include "say.h"
#include "tls_check.h"

namespace {

using Message = Outgoing;

// Queues a message: MQTTASYNC_SUCCESS, or why the library refused it
// (MQTTASYNC_MAX_BUFFERED_MESSAGES: its queue is full). token, when given,
// receives the message's token.
int publish(Session &s, const Message &m, MQTTAsync_token *token = nullptr)
{
    MQTTAsync_message message = MQTTAsync_message_initializer;
    // The library copies the payload; it takes no const pointer.
    message.payload =
        const_cast<char *>(m.payload.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    message.payloadlen = static_cast<int>(m.payload.size());
    message.qos = m.qos;
    message.retained = m.retained ? 1 : 0;
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    const int rc = MQTTAsync_sendMessage(s.client, m.topic.c_str(), &message, &opts);
    if (token != nullptr) {
        *token = opts.token;
    }
    return rc;
}

std::string why_refused(int rc)
{
    if (rc == MQTTASYNC_MAX_BUFFERED_MESSAGES) {
        return "the client's queue of 100 messages was full: the broker took them slower than "
               "they came";
    }
    return std::string("the client refused them: ") + MQTTAsync_strerror(rc);
}

// A status or discovery message that must not be lost without a word.
void publish_or_say(Session &s, const Message &m)
{
    const int rc = publish(s, m);
    if (rc != MQTTASYNC_SUCCESS) {
        std::lock_guard lock(s.mutex);
        if (!s.publish_error_said) {
            say("cannot publish to " + m.topic + ": " + why_refused(rc));
            s.publish_error_said = true;
        }
    }
}

void publish_all(Session &s, const std::vector<Outgoing> &out)
{
    for (const auto &m : out) {
        publish_or_say(s, m);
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
    publish_or_say(s, {health_topic(s.board()), health, true, 1});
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
    publish_or_say(s, online);
}

std::string forget_marker(const Session &s)
{
    return s.config.settings.topic_prefix + "/" + s.config.node + "/forget";
}

// Subscribes to topics (QoS 1), then calls done(context).
void subscribe(Session &s, std::vector<std::string> topics, MQTTAsync_onSuccess *done)
{
    std::vector<char *> filters(topics.size());
    std::ranges::transform(topics, filters.begin(), [](std::string &t) { return t.data(); });
    std::vector<int> qos(topics.size(), 1);
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = done;
    opts.onFailure = [](void *context, MQTTAsync_failureData *data) {
        auto &s = *static_cast<Session *>(context);
        // The connection went before the broker answered: the loss is said
        // as a loss, and the next connection subscribes again.
        const int code = data != nullptr ? data->code : MQTTASYNC_FAILURE;
        if (code == MQTTASYNC_OPERATION_INCOMPLETE || code == MQTTASYNC_DISCONNECTED ||
            !s.connected) {
            return;
        }
        // Refused: the online goes out all the same, the discovery after its
        // wait; --forget finds nothing and says so.
        say("the broker " + s.config.broker + " refused a subscription");
        if (!s.forgetting) {
            on_subscribed(context, nullptr);
        }
    };
    opts.context = &s;
    MQTTAsync_subscribeMany(s.client, static_cast<int>(topics.size()), filters.data(), qos.data(),
                            &opts);
}

// --forget's subscriptions are in place: the marker behind their retained
// messages.
void on_forget_subscribed(void *context, MQTTAsync_successData * /*data*/)
{
    auto &s = *static_cast<Session *>(context);
    publish_or_say(s, {forget_marker(s), "sync", false, 1});
}

// The next try after a wait of the back-off, whose bound doubles up to cap.
// Under the lock.
void schedule_retry(Session &s, std::chrono::milliseconds cap)
{
    s.next_try = Clock::now() + s.backoff.next(cap);
}

// Says line unless this episode of the broker's absence was said already.
// Under the lock.
void tell(Session &s, Away why, const std::string &line)
{
    // A lost broker that then cannot be reached is one episode.
    if (why != s.said) {
        say(line);
        s.said = why;
    }
}

// Ends the attempt or the connection; the flags last, so that the main loop
// sees the next try set.
void done_connecting(Session &s)
{
    s.connected = false;
    s.connecting = false;
}

void on_probe_answered(void *context, MQTTAsync_successData * /*data*/)
{
    auto &s = *static_cast<Session *>(context);
    std::lock_guard lock(s.mutex);
    s.probe_out = false;
    s.last_answer = Clock::now();
    if (s.silent) {
        s.silent = false;
        say("the broker " + s.config.broker + " answers again; " + std::to_string(s.dropped) +
            " readings dropped while it did not");
        s.dropped = 0;
    }
}

void on_probe_failed(void *context, MQTTAsync_failureData * /*data*/)
{
    auto &s = *static_cast<Session *>(context);
    std::lock_guard lock(s.mutex);
    s.probe_out = false;
}

void on_connected(void *context, MQTTAsync_successData * /*data*/)
{
    auto &s = *static_cast<Session *>(context);
    {
        std::lock_guard lock(s.mutex);
        const auto now = Clock::now();
        s.connected_at = now;
        s.lasted = false;
        s.stable = false;
        s.probe_out = false;
        s.probe_sent = now;
        s.last_answer = now;
        s.silent = false;
        s.publish_error_said = false;
        // A takeover's reconnections stay quiet until one lasts.
        if (s.said != Away::taken_over) {
            say("connected to " + s.config.broker + " as " + s.config.node);
            s.said = Away::none;
        }
    }
    // In this order: never both false, which would start another connection.
    s.connected = true;
    s.connecting = false;
    if (s.forgetting) {
        auto filters = forget_filters(s.board());
        filters.push_back(forget_marker(s));
        subscribe(s, filters, on_forget_subscribed);
        return;
    }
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
}

void on_connect_failed(void *context, MQTTAsync_failureData *data)
{
    auto &s = *static_cast<Session *>(context);
    const int code = data != nullptr ? data->code : MQTTASYNC_FAILURE;
    std::lock_guard lock(s.mutex);
    s.short_lived = 0;
    // The broker's answer to the credentials. A broker whose logins another
    // service checks refuses them until that service is up: retried, less
    // often.
    if (code == 4 || code == 5) {
        schedule_retry(s, backoff_refused_cap);
        tell(s, Away::refused,
             "the broker " + s.config.broker + " refused the connection: " +
                 (code == 4 ? "bad user name or password" : "not authorized") +
                 " (USERNAME, the password; or the broker is still starting); retrying");
        done_connecting(s);
        return;
    }
    schedule_retry(s, backoff_cap);
    if (s.config.settings.tls && code < 0) {
        // Paho says "TCP/TLS connect failure" for every cause: the main
        // loop asks OpenSSL.
        s.tls_pending = true;
    } else {
        std::string reason = "cannot connect";
        if (data != nullptr && data->message != nullptr) {
            reason += ": " + std::string(data->message);
        } else if (code > 0) {
            reason += ": refused, code " + std::to_string(code);
        }
        if (s.said != Away::absent && s.said != Away::closes) {
            s.absent_pending = true;
            s.absent_reason = reason;
        }
    }
    done_connecting(s);
}

// NOLINTNEXTLINE(readability-non-const-parameter): the library's callback type
void on_connection_lost(void *context, char *cause)
{
    auto &s = *static_cast<Session *>(context);
    std::lock_guard lock(s.mutex);
    s.short_lived = s.stable ? 0 : s.short_lived + 1;
    s.silent = false;
    schedule_retry(s, backoff_cap);
    if (s.short_lived >= 2) {
        tell(s, Away::taken_over,
             "the broker " + s.config.broker +
                 " closes the connection again soon after it is made: another client takes "
                 "over the id " +
                 s.config.client_id +
                 " (another board with the same NODE?); give each board a "
                 "NODE of its own in " +
                 s.config.path + ", or leave NODE unset; retrying less and less often");
    } else {
        tell(s, Away::absent,
             "lost the broker " + s.config.broker + " (" +
                 (cause != nullptr ? cause : "connection lost") +
                 "); readings are dropped until it is back, retrying");
    }
    done_connecting(s);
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
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    // 3.1.1 only: the library's default tries 3.1 after a refusal, twice
    // the logins, and the answer seen would be 3.1's.
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    // A broker that stops answering is lost within about 15 s (the library
    // pings after 5 s without a packet, and gives up on the ping after
    // more); the probes keep the line busy, so there are no pings otherwise.
    opts.keepAliveInterval = 5;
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
        std::lock_guard lock(s.mutex);
        schedule_retry(s, backoff_cap);
        tell(s, Away::absent,
             "no broker at " + s.config.broker + " (cannot connect: " + MQTTAsync_strerror(rc) +
                 "); readings are dropped until it is back, retrying");
        done_connecting(s);
    }
}

// Why the last TLS connection failed, said once per episode.
// A failed plain connection, said: no broker there, or one that takes the
// TCP connection and closes it before it answers (full at max_connections,
// or still starting), which Paho says as it says the other.
void explain_absent(Session &s, const std::string &reason)
{
    const Settings &settings = s.config.settings;
    std::string error;
    const bool accepts = accepts_tcp(settings.broker_host, settings.broker_port,
                                     std::chrono::milliseconds(1000), error);
    std::lock_guard lock(s.mutex);
    if (accepts) {
        tell(s, Away::closes,
             "the broker " + s.config.broker +
                 " takes connections but closes them before it answers (it may be full, or "
                 "still starting); readings are dropped until it answers, retrying");
    } else {
        tell(s, Away::absent,
             "no broker at " + s.config.broker + " (" + reason +
                 "); readings are dropped until it is back, retrying");
    }
}

void explain_tls(Session &s)
{
    const Settings &settings = s.config.settings;
    const TlsFinding f = check_tls(settings.broker_host, settings.broker_port, settings.ca_file,
                                   std::chrono::milliseconds(2000));
    const std::string &b = s.config.broker;
    std::lock_guard lock(s.mutex);
    using Kind = TlsFinding::Kind;
    switch (f.kind) {
    case Kind::untrusted:
        tell(s, Away::untrusted,
             "the certificate of the broker " + b + " is not trusted (" + f.detail +
                 "): CA_FILE must hold the CA that signed it; retrying");
        break;
    case Kind::wrong_name:
        tell(s, Away::wrong_name,
             "the certificate of the broker " + b + " does not name " + settings.broker_host +
                 " (it names " + f.detail +
                 "): set BROKER_HOST to one of those, or give the broker a certificate that "
                 "names it (an address needs an IP entry in its subject alternative names); "
                 "retrying");
        break;
    case Kind::no_tls:
        tell(s, Away::no_tls,
             "no TLS at " + b + " (" + f.detail +
                 "): BROKER_PORT must be the broker's TLS port, usually 8883; retrying");
        break;
    case Kind::handshake:
        tell(s, Away::handshake,
             "the TLS handshake with " + b + " failed (" + f.detail + "); retrying");
        break;
    case Kind::unreachable:
    case Kind::fine:
        tell(s, Away::absent,
             "no broker at " + b + " (cannot connect" +
                 (f.kind == Kind::unreachable ? ": " + f.detail : std::string()) +
                 "); readings are dropped until it is back, retrying");
        break;
    }
}

// Marks a connection that lasted, asks the broker for an answer, and says
// when it gives none. Paho is never called under the lock: its callbacks
// take it.
void probe(Session &s, Clock::time_point now)
{
    bool ask = false;
    {
        std::lock_guard lock(s.mutex);
        if (!s.lasted && now - s.connected_at >= backoff_reset_after) {
            s.lasted = true;
            s.backoff.reset();
        }
        if (!s.stable && now - s.connected_at >= stable_after) {
            s.stable = true;
            s.short_lived = 0;
            if (s.said == Away::taken_over) {
                say("connected to " + s.config.broker + " as " + s.config.node +
                    " for a minute now");
                s.said = Away::none;
            }
        }
        if (!s.silent && now - s.last_answer >= silent_after) {
            s.silent = true;
            say("the broker " + s.config.broker + " does not answer (nothing for " +
                std::to_string(silent_after.count() / 1000) +
                " s); readings are dropped until it does");
        }
        ask = !s.probe_out && now - s.probe_sent >= probe_every;
        if (ask) {
            s.probe_out = true;
            s.probe_sent = now;
        }
    }
    if (ask) {
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        opts.onSuccess = on_probe_answered;
        opts.onFailure = on_probe_failed;
        opts.context = &s;
        if (MQTTAsync_unsubscribe(s.client, s.probe_topic.c_str(), &opts) != MQTTASYNC_SUCCESS) {
            std::lock_guard lock(s.mutex);
            s.probe_out = false;
        }
    }
}

// One more reading dropped while connected. Under the lock.
void drop(Session &s, const std::string &reason)
{
    if (s.dropped == 0) {
        s.drop_reason = reason;
    }
    ++s.dropped;
    s.last_drop = Clock::now();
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

void say_dropped(Session &s)
{
    if (s.dropped > 0) {
        say(std::to_string(s.dropped) + " readings dropped while connected: " + s.drop_reason);
        s.dropped = 0;
    }
}

}  // namespace

bool start(Session &s)
{
    const Settings &settings = s.config.settings;
    s.status_topic = status_topic(settings, s.config.node);
    s.probe_topic = s.status_topic + "/probe";
    const std::string uri = broker_uri(s.config);
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.sendWhileDisconnected = 0;  // nothing is queued while the broker is away
    create.MQTTVersion = MQTTVERSION_3_1_1;
    // --forget's own id: the bridge may still be connected with its.
    const std::string id = s.config.client_id + (s.forgetting ? "-forget" : "");
    if (MQTTAsync_createWithOptions(&s.client, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                    nullptr, &create) != MQTTASYNC_SUCCESS) {
        return false;
    }
    MQTTAsync_setCallbacks(s.client, &s, on_connection_lost, on_message, nullptr);
    connect(s);
    return true;
}

void keep_connected(Session &s)
{
    const auto now = Clock::now();
    bool tls_pending = false;
    bool absent_pending = false;
    std::string absent_reason;
    Clock::time_point next;
    bool connected = false;
    bool connecting = false;
    {
        // The next try and the flags at one time: the callbacks set them
        // under this lock, and a loss read between the two would start a
        // connection before its back-off.
        std::lock_guard lock(s.mutex);
        if (s.dropped > 0 && !s.silent && now - s.last_drop >= drop_episode_end) {
            say_dropped(s);
        }
        tls_pending = s.tls_pending;
        s.tls_pending = false;
        absent_pending = s.absent_pending;
        s.absent_pending = false;
        absent_reason = s.absent_reason;
        next = s.next_try;
        connected = s.connected;
        connecting = s.connecting;
    }
    if (tls_pending) {
        explain_tls(s);
    }
    if (absent_pending) {
        explain_absent(s, absent_reason);
    }
    if (connected) {
        probe(s, now);
        return;
    }
    if (!connecting && now >= next) {
        connect(s);
    }
}

void on_reading(Session &s, const Reading &r)
{
    // Live values: while the broker is away they are dropped, never queued.
    if (!s.connected) {
        return;
    }
    const Settings &settings = s.config.settings;
    {
        std::lock_guard lock(s.mutex);
        if (s.silent || Clock::now() - s.last_answer >= silent_after) {
            // Whatever is sent now reaches the subscribers only when the
            // broker wakes, as if it were new.
            drop(s, "the broker did not answer");
            return;
        }
    }
    int rc = publish(s, {state_topic(settings, s.config.node, r.sensor), std::to_string(r.mm)});
    if (rc == MQTTASYNC_SUCCESS && !settings.json_topic.empty()) {
        // The recipe's message, for its consumers.
        rc = publish(s, {settings.json_topic, reading_json(r.sensor, r.mm, s.config.node)});
    }
    if (rc != MQTTASYNC_SUCCESS) {
        std::lock_guard lock(s.mutex);
        drop(s, why_refused(rc));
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
    if (const auto r = parse_reading(line)) {
        on_reading(s, *r);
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
    while (!s.collected && Clock::now() < deadline) {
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
            MQTTAsync_token token = 0;
            if (publish(s, {topic, "", true, 1}, &token) != MQTTASYNC_SUCCESS ||
                MQTTAsync_waitForCompletion(s.client, token, 5000) != MQTTASYNC_SUCCESS) {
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

bool leave(Session &s)
{
    {
        std::lock_guard lock(s.mutex);
        say_dropped(s);
    }
    if (!s.connected) {
        MQTTAsync_destroy(&s.client);
        return true;
    }
    // A full queue drains at the broker's pace: the offline waits its turn,
    // within the bound.
    const auto deadline = Clock::now() + leave_within;
    MQTTAsync_token token = 0;
    int rc = MQTTASYNC_FAILURE;
    while ((rc = publish(s, {s.status_topic, "offline", true, 1}, &token)) ==
               MQTTASYNC_MAX_BUFFERED_MESSAGES &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (rc != MQTTASYNC_SUCCESS ||
        MQTTAsync_waitForCompletion(
            s.client, token, static_cast<unsigned long>(std::max<long long>(left.count(), 1))) !=
            MQTTASYNC_SUCCESS) {
        say("the offline was not delivered within " + std::to_string(leave_within.count() / 1000) +
            " s: ending without a clean disconnect, so that the broker publishes the last will");
        return false;
    }
    disconnect(s);
    MQTTAsync_destroy(&s.client);
    return true;
}

#pragma once

#include "mqtt/mqttmessages.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <thread>

namespace kvtx {

// What the connection needs to know; copied at start, never changed afterwards.
struct MqttConfig
{
    BrokerAddress broker;
    QString prefix;     // the logger's status (<prefix>/status) and, by default, state (no trailing "/")
    QString clientId;
    QString user;       // empty: no user name and no password
    QByteArray password; // only from the environment; never logged
    QString caFile;     // TLS with this CA certificate when not empty
    bool control = false; // subscribe to relay/1/set and relay/2/set under every meter prefix
    // The prefixes of the meters (their relay commands); empty: the prefix alone (one meter).
    QStringList meterPrefixes;
    int queueLimit = 3600; // state messages kept, of all meters together
    int firstRetryMs = 1000; // the pause after the first failure, doubled up to maxRetryMs
    int maxRetryMs = 60000;
    int connectTimeoutMs = 15000;
    PublisherInfo publisher; // for discovery
};

// What the connection reports, from its own thread.
struct MqttEvent
{
    enum Kind
    {
        Connected,   // text: host:port
        Unreachable, // no connection came about (once per outage); text: the reason, with the
                     // library's own where it gave one (a TLS failure's, for example)
        Lost,        // an established connection ended (once per outage); text: the reason
        Refused,     // the broker refused the connection; text: its reason
        Dropped,     // count state messages were dropped; text: when ("while the broker was
                     // unreachable", or "before the broker had acknowledged them" while connected)
        Command,     // meter, relay (1 or 2) and payload of a message on <meter>/relay/N/set
    };
    Kind kind = Connected;
    QString text;
    qint64 count = 0;
    QString meter; // Command: the meter prefix it came under
    int relay = 0;
    QByteArray payload;
    bool retained = false; // Command: a retained message, delivered because we subscribed
};

// The link to the broker through libmosquitto, on a network thread of its own that alone calls
// the library; other threads only put messages into it and never wait for the network. One
// connection serves every meter of the process: one client id, one will. State messages (of all
// meters, each on its own topic) go out with QoS 1, in order, each kept until the broker has
// acknowledged it (at most queueLimit, the oldest dropped beyond that). Retained messages are
// kept by topic and sent again after every new connection. It reconnects by itself with pauses that double up to maxRetryMs.
// "offline" on <prefix>/status is the last will and is also sent on a clean stop, after the
// retained messages still to be sent.
class MqttConnection
{
public:
    using EventSink = std::function<void(const MqttEvent&)>;

    // The sink is called on the network thread and must not block.
    MqttConnection(MqttConfig config, EventSink sink);
    ~MqttConnection(); // stop(3000) when still running
    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;

    void start();
    // Any thread. A state on <prefix>/state, or on the topic given.
    void publishState(QByteArray payload);
    void publishState(const QString& topic, QByteArray payload);
    void publishRetained(const QString& topic, QByteArray payload);
    // Sends "offline" and what is queued while the time allows, disconnects and ends the
    // network thread. No event reaches the sink after it has returned. Returns false when the
    // thread had to be left behind (it then ends by itself without touching anything else).
    bool stop(int timeoutMs);

    // State messages waiting or in flight.
    [[nodiscard]] int queuedStates() const;

private:
    struct Worker;
    std::shared_ptr<Worker> m_worker;
    std::thread m_thread;
};

} // namespace kvtx

#pragma once

#include "control/remotecommand.h"
#include "display/corelistener.h"
#include "mqtt/mqttconnection.h"

#include <QString>

#include <array>
#include <functional>

namespace kvtx {

class DeviceImage;

// Publishes what one meter's core produces through the process's connection (which it does not
// own): the state of every sample taken, the relay states, Home Assistant's discovery once the
// meter is identified, and "online"/"offline" of the meter on <prefix>/meter ("online" once a
// measurement cycle brings an answer, "offline" once its polling has stopped: a disconnect, a
// supervision trip, three failed cycles on a line, the end).
// With control, relay commands for this meter (handed over by the session) become the same quiet
// coil writes as the relay menu's when the core accepts them (a refusal is one log line with its
// reason). Lives on the GUI thread; the connection's publish calls never wait for the network.
class MqttPublisher final : public CoreListener
{
public:
    struct Sinks
    {
        std::function<void(const QString&)> log;           // a line of the meter's communication log
        // Relay 1 or 2, absolute; returns the core's verdict. Called on the GUI thread.
        std::function<RemoteVerdict(int relay, bool on)> setRelay;
    };

    // connection and config must outlive the publisher.
    MqttPublisher(MqttConnection& connection, const MqttConfig& config, MeterTopics topics, const DeviceImage& image,
                  Sinks sinks);

    // Before the connection starts: whatever an earlier run left retained, the meter is not known
    // to answer until it does.
    void begin();
    // "offline" for the meter; nothing is published afterwards.
    void end();
    // A message on <prefix>/relay/N/set. GUI thread.
    void command(int relay, const QByteArray& payload, bool retained);

    void notified(int code, qint32 param) override;
    void sampleTaken(const SampleRecord& sample) override;

    [[nodiscard]] const MeterTopics& topics() const { return m_topics; }

private:
    void announceMeter();
    void publishRelays(qint32 bits);
    void setMeterOnline(bool online);
    void relayRead(int relay, qint32 param);

    MqttConnection& m_connection;
    const MqttConfig& m_config;
    const MeterTopics m_topics;
    const DeviceImage& m_image;
    Sinks m_sinks;
    bool m_ended = false;

    int m_family = 0; // 3 KVT3, 1 KVT1, 0 not identified (from the last identification)
    std::array<RelayPresence, 2> m_relays{RelayPresence::Unknown, RelayPresence::Unknown};
    bool m_meterOnline = false;
    bool m_lastReadGood = false; // the last receive result was a good answer
    qint32 m_relayBits = -1; // last published, -1 none yet on this connection to the meter
    QString m_unitText;
};

} // namespace kvtx

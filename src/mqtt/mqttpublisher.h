#pragma once

#include "control/remotecommand.h"
#include "display/corelistener.h"
#include "mqtt/mqttconnection.h"

#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>

namespace kvtx {

class DeviceImage;

// Publishes what the core produces to an MQTT broker: the state of every sample taken, the
// relay states, Home Assistant's discovery once the meter is identified, "online"/"offline" of
// the logger on <prefix>/status and of the meter on <prefix>/meter ("online" once a measurement
// cycle brings an answer, "offline" once the poll thread has stopped: a disconnect, a
// supervision trip, the end).
// With control, relay commands from the broker become the same quiet coil writes as the relay
// menu's when the core accepts them (a refusal is one log line with its reason). Lives on the
// GUI thread; the network work runs on the connection's own thread, so no call here waits for
// the broker, and nothing that goes wrong with the broker reaches the core except as a line of
// the communication log.
class MqttPublisher final : public QObject, public CoreListener
{
    Q_OBJECT
public:
    struct Sinks
    {
        std::function<void(const QString&)> log;           // a communication-log line
        // Relay 1 or 2, absolute; returns the core's verdict. Called on the GUI thread.
        std::function<RemoteVerdict(int relay, bool on)> setRelay;
    };

    MqttPublisher(MqttConfig config, const DeviceImage& image, Sinks sinks, QObject* parent = nullptr);
    ~MqttPublisher() override; // stop(3000)

    void start();
    // "offline", the queued states while the time allows, then the connection ends.
    void stop(int timeoutMs);

    void notified(int code, qint32 param) override;
    void sampleTaken(const SampleRecord& sample) override;

    [[nodiscard]] const MqttConfig& config() const { return m_config; }
    // State messages waiting for the broker or for its acknowledgement. Any thread.
    [[nodiscard]] int queuedStates() const { return m_connection->queuedStates(); }

private:
    void handle(const MqttEvent& e); // GUI thread
    void announceMeter();
    void publishRelays(qint32 bits);
    void setMeterOnline(bool online);
    void relayRead(int relay, qint32 param);

    const MqttConfig m_config;
    const DeviceImage& m_image;
    Sinks m_sinks;
    std::unique_ptr<MqttConnection> m_connection;
    bool m_stopped = false;

    int m_family = 0; // 3 KVT3, 1 KVT1, 0 not identified (from the last identification)
    std::array<RelayPresence, 2> m_relays{RelayPresence::Unknown, RelayPresence::Unknown};
    bool m_lastReadGood = false; // the last receive result was a good answer
    bool m_meterOnline = false;
    qint32 m_relayBits = -1; // last published, -1 none yet on this connection to the meter
    QString m_unitText;
};

} // namespace kvtx

#include "mqtt/mqttpublisher.h"

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "mqtt/mqttmessages.h"

#include <QMetaObject>

namespace kvtx {

namespace {

[[nodiscard]] bool allZeroAddress(const QString& text)
{
    for (const QChar c : text) {
        if (c != QLatin1Char('0') && c != QLatin1Char(':') && c != QLatin1Char('.'))
            return false;
    }
    return true;
}

} // namespace

MqttPublisher::MqttPublisher(MqttConfig config, const DeviceImage& image, Sinks sinks, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_image(image), m_sinks(std::move(sinks))
{
    // Events come from the network thread and are handled here on the GUI thread; a queued
    // call never waits, and it is dropped when this object is gone.
    m_connection = std::make_unique<MqttConnection>(m_config, [this](const MqttEvent& e) {
        QMetaObject::invokeMethod(this, [this, e] { handle(e); }, Qt::QueuedConnection);
    });
}

MqttPublisher::~MqttPublisher()
{
    stop(3000);
}

void MqttPublisher::start()
{
    m_connection->start();
}

void MqttPublisher::stop(int timeoutMs)
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_connection->stop(timeoutMs);
}

void MqttPublisher::notified(int code, qint32 param)
{
    switch (code) {
    case PN_IDENTIFIED:
        // A new connection to the meter: what it has is learnt again.
        m_family = param == 1 || param == 3 ? param : 0;
        m_relayAvailable = {false, false};
        m_relayBits = -1;
        break;
    case PN_RELAY1_AVAIL:
        m_relayAvailable[0] = param == 1;
        break;
    case PN_RELAY2_AVAIL:
        m_relayAvailable[1] = param == 1;
        break;
    case PN_RUNNING:
        announceMeter();
        break;
    case PN_MODULE_INFO:
    case PN_UNIT_INFO:
        publishRelays(param & 0x03);
        break;
    default:
        break;
    }
}

void MqttPublisher::sampleTaken(const SampleRecord& sample)
{
    if (!m_stopped)
        m_connection->publishState(StateJson(sample, m_unitText));
}

void MqttPublisher::announceMeter()
{
    if (m_family == 0)
        return; // not identified: nothing to describe
    MeterDescription meter;
    meter.model = m_family == 3 ? QStringLiteral("KVT3") : QStringLiteral("KVT1");
    meter.identity = m_image.unitIdent(0);
    meter.linkName = m_config.prefix.section(QLatin1Char('/'), -1);
    if (m_family == 3) {
        const NetInfoData net = m_image.netInfo();
        if (!net.NetIp.isEmpty() && !allZeroAddress(net.NetIp))
            meter.ip = net.NetIp;
        if (!net.NetMac.isEmpty() && !allZeroAddress(net.NetMac))
            meter.mac = net.NetMac;
    } else {
        const QString mac = m_image.mainUnitMac().left(17);
        if (!mac.isEmpty() && !allZeroAddress(mac))
            meter.mac = mac;
        meter.digitalInputs = true;
    }
    meter.relays = m_relayAvailable;
    m_unitText = meter.identity;
    for (const MqttMessage& msg : DiscoveryConfigs(m_config.prefix, meter, m_config.control))
        m_connection->publishRetained(msg.topic, msg.payload);
}

void MqttPublisher::publishRelays(qint32 bits)
{
    if (bits == m_relayBits)
        return;
    for (int relay = 1; relay <= 2; ++relay) {
        if (!m_relayAvailable[static_cast<size_t>(relay - 1)])
            continue;
        const bool on = bits & (1 << (relay - 1));
        m_connection->publishRetained(m_config.prefix + QStringLiteral("/relay/") + QString::number(relay),
                                      on ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF"));
    }
    m_relayBits = bits;
}

void MqttPublisher::handle(const MqttEvent& e)
{
    const auto log = [this](const QString& line) {
        if (m_sinks.log)
            m_sinks.log(line);
    };
    switch (e.kind) {
    case MqttEvent::Connected:
        log(QStringLiteral("MQTT connected: ") + e.text);
        break;
    case MqttEvent::Unreachable:
        log(QStringLiteral("MQTT broker not reachable: ") + e.text);
        break;
    case MqttEvent::Lost:
        log(QStringLiteral("MQTT connection lost: ") + e.text);
        break;
    case MqttEvent::Refused:
        log(QStringLiteral("MQTT connection refused: ") + e.text);
        break;
    case MqttEvent::Dropped:
        log(QStringLiteral("MQTT: ") + QString::number(e.count) +
            QStringLiteral(" state messages dropped while the broker was unreachable (at most ") +
            QString::number(m_config.queueLimit) + QStringLiteral(" are kept)"));
        break;
    case MqttEvent::Command: {
        const QString what = QStringLiteral("MQTT relay/") + QString::number(e.relay) + QStringLiteral("/set");
        const std::optional<bool> on = RelayCommand(e.payload);
        if (!on) {
            log(what + QStringLiteral(": ignored, the payload is not ON or OFF"));
        } else if (!m_relayAvailable[static_cast<size_t>(e.relay - 1)]) {
            log(what + QStringLiteral(": ignored, the meter has no switchable relay ") + QString::number(e.relay));
        } else {
            log(what + (*on ? QStringLiteral(": ON") : QStringLiteral(": OFF")));
            if (m_sinks.setRelay)
                m_sinks.setRelay(e.relay, *on);
        }
        break;
    }
    }
}

} // namespace kvtx

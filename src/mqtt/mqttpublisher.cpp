#include "mqtt/mqttpublisher.h"

#include "comm/deviceimage.h"
#include "comm/notifyhub.h"
#include "mqtt/mqttmessages.h"

#include <algorithm>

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

MqttPublisher::MqttPublisher(MqttConnection& connection, const MqttConfig& config, MeterTopics topics,
                             const DeviceImage& image, Sinks sinks)
    : m_connection(connection), m_config(config), m_topics(std::move(topics)), m_image(image),
      m_sinks(std::move(sinks))
{
}

void MqttPublisher::begin()
{
    m_connection.publishRetained(m_topics.prefix + QStringLiteral("/meter"), QByteArrayLiteral("offline"));
}

void MqttPublisher::end()
{
    if (m_ended)
        return;
    setMeterOnline(false);
    m_ended = true;
}

void MqttPublisher::setMeterOnline(bool online)
{
    if (m_ended || online == m_meterOnline)
        return;
    m_meterOnline = online;
    m_connection.publishRetained(m_topics.prefix + QStringLiteral("/meter"),
                                 online ? QByteArrayLiteral("online") : QByteArrayLiteral("offline"));
}

void MqttPublisher::relayRead(int relay, qint32 param)
{
    // The poll thread posts 0 for a read that failed as for a meter without the relay; only
    // the receive result just before tells them apart.
    if (m_lastReadGood)
        m_relays[static_cast<size_t>(relay - 1)] = param == 1 ? RelayPresence::Present : RelayPresence::Absent;
}

void MqttPublisher::notified(int code, qint32 param)
{
    switch (code) {
    case PN_IDENTIFIED:
        // A new connection to the meter: what it has is learnt again.
        m_family = param == 1 || param == 3 ? param : 0;
        m_relays = {RelayPresence::Unknown, RelayPresence::Unknown};
        m_relayBits = -1;
        break;
    case PN_RECV_RESULT:
        m_lastReadGood = param == 0;
        break;
    case PN_RELAY1_AVAIL:
        relayRead(1, param);
        break;
    case PN_RELAY2_AVAIL:
        relayRead(2, param);
        break;
    case PN_RUNNING:
        announceMeter();
        break;
    case PN_MEASURED: {
        // A cycle without an answer leaves all values 0.
        const MeasuredArray values = m_image.measured();
        if (std::any_of(values.cbegin(), values.cend(), [](double v) { return v != 0.0; }))
            setMeterOnline(true);
        break;
    }
    case PN_STOPPED:
        setMeterOnline(false);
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
    if (!m_ended)
        m_connection.publishState(m_topics.prefix + QStringLiteral("/state"), StateJson(sample, m_unitText));
}

void MqttPublisher::announceMeter()
{
    if (m_family == 0)
        return; // not identified: nothing to describe
    MeterDescription meter;
    meter.model = m_family == 3 ? QStringLiteral("KVT3") : QStringLiteral("KVT1");
    meter.identity = m_image.unitIdent(0);
    meter.linkName = m_topics.prefix.section(QLatin1Char('/'), -1);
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
    meter.relays = m_relays;
    m_unitText = meter.identity;
    for (const MqttMessage& msg : DiscoveryConfigs(m_topics, meter, m_config.control, m_config.publisher))
        m_connection.publishRetained(msg.topic, msg.payload);
}

void MqttPublisher::publishRelays(qint32 bits)
{
    if (bits == m_relayBits)
        return;
    for (int relay = 1; relay <= 2; ++relay) {
        if (m_relays[static_cast<size_t>(relay - 1)] != RelayPresence::Present)
            continue;
        const bool on = bits & (1 << (relay - 1));
        m_connection.publishRetained(m_topics.prefix + QStringLiteral("/relay/") + QString::number(relay),
                                     on ? QByteArrayLiteral("ON") : QByteArrayLiteral("OFF"));
    }
    m_relayBits = bits;
}

void MqttPublisher::command(int relay, const QByteArray& payload, bool retained)
{
    const auto log = [this](const QString& line) {
        if (m_sinks.log)
            m_sinks.log(line);
    };
    if (relay < 1 || relay > 2)
        return;
    const QString what = QStringLiteral("MQTT relay/") + QString::number(relay) + QStringLiteral("/set");
    const std::optional<bool> on = RelayCommand(payload);
    const RelayPresence presence = m_relays[static_cast<size_t>(relay - 1)];
    if (retained) {
        // A command kept by the broker would switch again at every new connection.
        log(what + QStringLiteral(": ignored, a retained message (remove it with an empty retained message)"));
    } else if (!on) {
        log(what + QStringLiteral(": ignored, the payload is not ON or OFF"));
    } else if (presence == RelayPresence::Unknown) {
        log(what + QStringLiteral(": ignored, not known yet whether the meter has a switchable relay ") +
            QString::number(relay));
    } else if (presence == RelayPresence::Absent) {
        log(what + QStringLiteral(": ignored, the meter has no switchable relay ") + QString::number(relay));
    } else {
        const RemoteVerdict verdict =
            m_sinks.setRelay ? m_sinks.setRelay(relay, *on) : RemoteVerdict{false, QStringLiteral("no control")};
        if (verdict.accepted)
            log(what + (*on ? QStringLiteral(": ON") : QStringLiteral(": OFF")));
        else
            log(what + QStringLiteral(": refused, ") + verdict.reason);
    }
}

} // namespace kvtx

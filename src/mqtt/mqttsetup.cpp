#include "mqtt/mqttsetup.h"

#include "display/appcore.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqttpublisher.h"
#include "shell/environmentsecret.h"
#include "shell/settings.h"

#include "buildinfo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>
#include <QSysInfo>

namespace kvtx {

std::optional<MqttConfig> MqttConfigFromSettings(const Settings& settings, const QByteArray& password,
                                                 QStringList& warnings, const QString& defaultPrefix)
{
    if (settings.MqttBroker.isEmpty())
        return std::nullopt;
    MqttConfig config;
    QString why;
    const std::optional<BrokerAddress> broker =
        ParseBrokerAddress(settings.MqttBroker, !settings.MqttCaFile.isEmpty(), &why);
    if (!broker) {
        warnings << QStringLiteral("Option /mqtt: \"%1\" is no broker address (%2); not publishing.")
                        .arg(settings.MqttBroker, why);
        return std::nullopt;
    }
    config.broker = *broker;
    if (!settings.MqttCaFile.isEmpty()) {
        const QFileInfo ca(settings.MqttCaFile);
        if (!ca.isFile() || !ca.isReadable()) {
            warnings << QStringLiteral("Option /mqttca: cannot read the CA certificate file %1; not publishing.")
                            .arg(settings.MqttCaFile);
            return std::nullopt;
        }
        config.caFile = ca.absoluteFilePath();
    }
    config.prefix = SanitizeTopicPrefix(settings.MqttTopic);
    if (config.prefix.isEmpty())
        config.prefix = SanitizeTopicPrefix(defaultPrefix);
    if (config.prefix.isEmpty()) {
        MeterLink link;
        link.rtu = settings.RtuMode;
        link.host = settings.IpAddress;
        link.tcpPort = settings.TcpPort;
        if (settings.SerialPort != Settings().SerialPort)
            link.serialPort = settings.SerialPort;
        link.address = settings.deviceId();
        config.prefix = DefaultTopicPrefix(link);
    }
    config.clientId = MqttClientId(config.prefix, QSysInfo::machineHostName(), QCoreApplication::applicationPid());
    config.publisher.name = QStringLiteral("KVTx Energy Logger");
    config.publisher.version = QStringLiteral("%1.%2.%3.%4")
                                   .arg(KVTX_VERSION_MAJOR)
                                   .arg(KVTX_VERSION_MINOR)
                                   .arg(KVTX_VERSION_PATCH)
                                   .arg(KVTX_VERSION_TWEAK);
    config.publisher.manufacturer = QStringLiteral(KVTX_COMPANY_NAME);
    config.user = settings.MqttUser;
    if (!config.user.isEmpty())
        config.password = password;
    else if (!password.isEmpty())
        warnings << QStringLiteral("%1 is set but /mqttuser is not: the password is not used.")
                        .arg(QLatin1String(MqttPasswordVariable));
    config.control = settings.MqttControl;
    return config;
}

MqttSession::MqttSession(MqttConfig config, const std::vector<MqttMeter>& meters, LogSink log)
    : m_config([&] {
          config.meterPrefixes.clear();
          for (const MqttMeter& m : meters)
              config.meterPrefixes << m.topics.prefix;
          return std::move(config);
      }()),
      m_log(std::move(log))
{
    // Events come from the network thread and are handled here on the GUI thread; a queued
    // call never waits, and it is dropped when this object is gone.
    m_connection = std::make_unique<MqttConnection>(m_config, [this](const MqttEvent& e) {
        QMetaObject::invokeMethod(this, [this, e] { handle(e); }, Qt::QueuedConnection);
    });
    for (const MqttMeter& m : meters) {
        AppCore& core = *m.core;
        MqttPublisher::Sinks sinks;
        sinks.log = [&core](const QString& line) { core.AddLogLine(line); };
        // Commands arrive on the GUI thread (queued events), where the core decides.
        sinks.setRelay = [&core](int relay, bool on) { return core.remoteRelay(relay, on); };
        auto publisher =
            std::make_unique<MqttPublisher>(*m_connection, m_config, m.topics, core.image(), std::move(sinks));
        publisher->begin();
        core.addListener(publisher.get());
        m_publishers.emplace_back(&core, std::move(publisher));
    }
    m_connection->start();
}

MqttSession::~MqttSession()
{
    stop(3000);
}

void MqttSession::stop(int timeoutMs)
{
    if (m_stopped)
        return;
    m_stopped = true;
    for (auto& [core, publisher] : m_publishers) {
        core->removeListener(publisher.get());
        publisher->end();
    }
    m_connection->stop(timeoutMs);
}

void MqttSession::handle(const MqttEvent& e)
{
    const auto log = [this](const QString& line) {
        if (m_log)
            m_log(line);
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
            QStringLiteral(" state messages dropped ") + e.text + QStringLiteral(" (at most ") +
            QString::number(m_config.queueLimit) + QStringLiteral(" are kept)"));
        break;
    case MqttEvent::Command:
        if (m_stopped)
            break;
        for (auto& [core, publisher] : m_publishers) {
            if (publisher->topics().prefix == e.meter)
                publisher->command(e.relay, e.payload, e.retained);
        }
        break;
    }
}

std::unique_ptr<MqttSession> StartMqtt(AppCore& core, QStringList& warnings)
{
    std::optional<MqttConfig> config =
        MqttConfigFromSettings(core.settings(), TakeEnvironmentSecret(MqttPasswordVariable), warnings);
    if (!config)
        return nullptr;
    const MeterTopics topics = SingleMeterTopics(config->prefix);
    return std::make_unique<MqttSession>(std::move(*config), std::vector<MqttMeter>{{&core, topics}},
                                         [&core](const QString& line) { core.AddLogLine(line); });
}

} // namespace kvtx

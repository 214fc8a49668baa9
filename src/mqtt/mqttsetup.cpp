#include "mqtt/mqttsetup.h"

#include "display/appcore.h"
#include "mqtt/mqttmessages.h"
#include "mqtt/mqttpublisher.h"
#include "shell/environmentsecret.h"
#include "shell/settings.h"

#include "buildinfo.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSysInfo>

namespace kvtx {

std::optional<MqttConfig> MqttConfigFromSettings(const Settings& settings, const QByteArray& password,
                                                 QStringList& warnings)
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

MqttSession::MqttSession(AppCore& core, MqttConfig config)
    : m_core(core)
{
    MqttPublisher::Sinks sinks;
    sinks.log = [&core](const QString& line) { core.AddLogLine(line); };
    // Commands arrive on the GUI thread (the publisher's queued events), where the core decides.
    sinks.setRelay = [&core](int relay, bool on) { return core.remoteRelay(relay, on); };
    m_publisher = std::make_unique<MqttPublisher>(std::move(config), core.image(), std::move(sinks));
    core.addListener(m_publisher.get());
    m_publisher->start();
}

MqttSession::~MqttSession()
{
    m_core.removeListener(m_publisher.get());
    m_publisher->stop(3000);
}

std::unique_ptr<MqttSession> StartMqtt(AppCore& core, QStringList& warnings)
{
    std::optional<MqttConfig> config =
        MqttConfigFromSettings(core.settings(), TakeEnvironmentSecret(MqttPasswordVariable), warnings);
    if (!config)
        return nullptr;
    return std::make_unique<MqttSession>(core, std::move(*config));
}

} // namespace kvtx

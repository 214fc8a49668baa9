#include "http/httpsetup.h"

#include "display/appcore.h"
#include "http/httpserver.h"
#include "http/livecollector.h"
#include "http/livefeed.h"
#include "shell/environmentsecret.h"
#include "shell/settings.h"

#include <QFile>
#include <QMetaObject>

// The resource of a static library must be registered by name, outside any namespace.
static void initHttpResources()
{
    Q_INIT_RESOURCE(http);
}

namespace kvtx {

QByteArray LivePage()
{
    initHttpResources();
    QFile page(QStringLiteral(":/kvtx/http/index.html"));
    if (!page.open(QIODevice::ReadOnly))
        return QByteArrayLiteral(
            "<!doctype html><title>KVTx</title><p>The live page is missing from this build.");
    return page.readAll();
}

HttpSession::HttpSession(AppCore& core, HttpConfig config)
    : m_core(core), m_feed(std::make_unique<LiveFeed>())
{
    const Settings& settings = core.settings();
    const QString meter =
        settings.RtuMode ? QStringLiteral("DEV_") + QString::number(settings.deviceId()) : settings.IpAddress;
    m_collector = std::make_unique<LiveCollector>(core, *m_feed, meter, config.control);
    // The server's threads only post to the GUI thread; the collector is the context object, so
    // nothing posted runs after it is gone (and the server ends before it does).
    LiveCollector* context = m_collector.get();
    HttpServer::Sinks sinks;
    sinks.log = [context, &core](const QString& line) {
        QMetaObject::invokeMethod(
            context, [&core, line] { core.AddLogLine(line); }, Qt::QueuedConnection);
    };
    sinks.setRelay = [context, &core](int relay, bool on) -> RemoteVerdict {
        QMetaObject::invokeMethod(
            context,
            [&core, relay, on] {
                // The same quiet coil write as a click on the relay menu, but absolute: ON or OFF.
                core.mailbox().put(core.settings().deviceId(), 5, quint16(relay - 1), on ? 0xFF00 : 0x0000,
                                   2);
            },
            Qt::QueuedConnection);
        return RemoteVerdict{true, {}};
    };
    m_server = std::make_unique<HttpServer>(std::move(config), *m_feed, LivePage(), std::move(sinks));
    core.addListener(m_collector.get());
}

void HttpSession::setMqttQueue(std::function<int()> queued)
{
    m_collector->setMqttQueue(std::move(queued));
}

HttpSession::~HttpSession()
{
    m_core.removeListener(m_collector.get());
    m_feed->close(); // the event streams end at once
    m_server->stop();
}

bool HttpSession::start(QString* error)
{
    return m_server->start(error);
}

std::unique_ptr<HttpSession> StartHttp(AppCore& core, QStringList& warnings)
{
    std::optional<HttpConfig> config =
        HttpConfigFromSettings(core.settings(), TakeEnvironmentSecret(HttpTokenVariable), warnings);
    if (!config)
        return nullptr;
    const QString where = QStringLiteral("%1://%2:%3/")
                              .arg(config->tls() ? QStringLiteral("https") : QStringLiteral("http"))
                              .arg(config->listen.host.contains(QLatin1Char(':'))
                                       ? QLatin1Char('[') + config->listen.host + QLatin1Char(']')
                                       : config->listen.host)
                              .arg(config->listen.port);
    const bool control = config->control;
    auto session = std::make_unique<HttpSession>(core, std::move(*config));
    QString why;
    if (!session->start(&why)) {
        warnings << QStringLiteral("Option /http: %1; not serving.").arg(why);
        return nullptr;
    }
    core.AddLogLine(QStringLiteral("HTTP serving on ") + where +
                    (control ? QStringLiteral(" (relays switchable)") : QString()));
    return session;
}

} // namespace kvtx

#include "http/httpsetup.h"

#include "display/appcore.h"
#include "http/httpserver.h"
#include "http/livecollector.h"
#include "http/livefeed.h"
#include "shell/environmentsecret.h"
#include "shell/settings.h"

#include <QFile>
#include <QMetaObject>
#include <QMutex>
#include <QThread>

#include <future>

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

RemoteVerdict VerdictOnThreadOf(QObject* context, std::function<RemoteVerdict()> decide, int timeoutMs)
{
    if (QThread::currentThread() == context->thread())
        return decide();
    // Shared with the posted call, which may outlive this wait: `abandoned` and the promise's
    // value are set under `mutex`, so either the verdict is given and returned here, or the
    // wait gave up first and the call decides nothing. Only the posted call holds the promise:
    // when it is destroyed unrun (the context went), the future reports a broken promise.
    struct Handover
    {
        QMutex mutex;
        bool abandoned = false;
    };
    const auto handover = std::make_shared<Handover>();
    auto promise = std::make_shared<std::promise<RemoteVerdict>>();
    std::future<RemoteVerdict> verdict = promise->get_future();
    QMetaObject::invokeMethod(
        context,
        [handover, promise = std::move(promise), decide = std::move(decide)] {
            const QMutexLocker lock(&handover->mutex);
            if (!handover->abandoned)
                promise->set_value(decide());
        },
        Qt::QueuedConnection);

    bool ready = verdict.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    if (!ready) {
        const QMutexLocker lock(&handover->mutex);
        ready = verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (!ready)
            handover->abandoned = true;
    }
    if (!ready)
        return RemoteVerdict{false, QStringLiteral("the logger is busy; try again")};
    try {
        return verdict.get();
    } catch (const std::future_error&) {
        return RemoteVerdict{false, QStringLiteral("the logger is shutting down")};
    }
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
    // The client waits for the core's verdict (202 or 409 with the reason), so this one call
    // waits, bounded, for the GUI thread; the stop of the server in ~HttpSession (on the GUI
    // thread) then lasts at most that bound longer.
    sinks.setRelay = [context, &core](int relay, bool on) -> RemoteVerdict {
        return VerdictOnThreadOf(context, [&core, relay, on] { return core.remoteRelay(relay, on); });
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

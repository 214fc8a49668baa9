#include "http/httpsetup.h"

#include "display/appcore.h"
#include "http/httpserver.h"
#include "http/livecollector.h"
#include "http/livefeed.h"
#include "line/linestation.h"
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

std::function<bool()> HandOverToThreadOf(QObject* context, std::function<RemoteVerdict()> decide,
                                         std::function<void(const RemoteVerdict&)> done)
{
    if (QThread::currentThread() == context->thread()) {
        done(decide());
        return [] { return false; };
    }
    // Shared by the posted call and the give-up: `given` and `abandoned` are set under `mutex`,
    // so either the verdict is given or the wait is given up first and nothing is decided.
    struct Handover
    {
        QMutex mutex;
        bool abandoned = false;
        bool given = false;
    };
    // The posted call's own part: when it is dropped unrun (the context went), it says so.
    struct Call
    {
        std::shared_ptr<Handover> handover;
        std::function<RemoteVerdict()> decide;
        std::function<void(const RemoteVerdict&)> done;
        void give(const std::function<RemoteVerdict()>& verdict)
        {
            const QMutexLocker lock(&handover->mutex);
            if (handover->abandoned || handover->given || !done)
                return;
            handover->given = true;
            done(verdict());
        }
        ~Call()
        {
            give([] { return RemoteVerdict{false, QStringLiteral("the logger is shutting down")}; });
        }
    };
    const auto handover = std::make_shared<Handover>();
    auto call = std::make_shared<Call>();
    call->handover = handover;
    call->decide = std::move(decide);
    call->done = std::move(done);
    QMetaObject::invokeMethod(
        context, [call = std::move(call)] { call->give(call->decide); }, Qt::QueuedConnection);
    return [handover] {
        const QMutexLocker lock(&handover->mutex);
        if (handover->given)
            return false;
        handover->abandoned = true;
        return true;
    };
}

RemoteVerdict VerdictOnThreadOf(QObject* context, std::function<RemoteVerdict()> decide, int timeoutMs)
{
    if (QThread::currentThread() == context->thread())
        return decide();
    // The promise is set once, by the posted call (or when it is dropped unrun); the wait gives
    // up after timeoutMs, and then the call decides nothing.
    auto promise = std::make_shared<std::promise<RemoteVerdict>>();
    std::future<RemoteVerdict> verdict = promise->get_future();
    const std::function<bool()> giveUp = HandOverToThreadOf(
        context, std::move(decide), [promise](const RemoteVerdict& v) { promise->set_value(v); });
    if (verdict.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready && giveUp())
        return RemoteVerdict{false, QStringLiteral("the logger is busy; try again")};
    return verdict.get(); // given, or being given now
}

HttpSession::HttpSession(AppCore& core, HttpConfig config)
    : m_meters{ServedMeter{&core, core.settings().RtuMode
                                      ? QStringLiteral("DEV_") + QString::number(core.settings().deviceId())
                                      : core.settings().IpAddress}}
{
    attach(std::move(config), std::nullopt);
}

HttpSession::HttpSession(std::vector<ServedMeter> meters, HttpConfig config, HttpServer::Line line,
                         std::function<void(const QString&)> serverLog)
    : m_meters(std::move(meters)), m_serverLog(std::move(serverLog))
{
    attach(std::move(config), std::move(line));
}

void HttpSession::attach(HttpConfig config, std::optional<HttpServer::Line> line)
{
    m_feed = std::make_unique<LiveFeed>(int(m_meters.size()));
    for (size_t i = 0; i < m_meters.size(); ++i)
        m_collectors.push_back(std::make_unique<LiveCollector>(*m_meters[i].core, *m_feed, m_meters[i].name,
                                                               config.control, int(i)));
    // The server's threads only post to the GUI thread; a collector is the context object, so
    // nothing posted runs after it is gone (and the server ends before the collectors do).
    // Both sinks take the meter's index from the server, which only gives indexes of the feed.
    std::vector<std::pair<LiveCollector*, AppCore*>> targets;
    for (size_t i = 0; i < m_meters.size(); ++i)
        targets.emplace_back(m_collectors[i].get(), m_meters[i].core);
    HttpServer::Sinks sinks;
    sinks.log = [targets, serverLog = m_serverLog](int meter, const QString& text) {
        if (targets.empty())
            return;
        const bool own = meter < 0 || size_t(meter) >= targets.size();
        const auto [context, core] = targets[own ? 0 : size_t(meter)];
        QMetaObject::invokeMethod(
            context,
            [core, text, own, serverLog] {
                if (own && serverLog)
                    serverLog(text);
                else
                    core->AddLogLine(text);
            },
            Qt::QueuedConnection);
    };
    // The client gets the core's verdict (202 or 409 with the reason): the command is posted to
    // the GUI thread and its verdict comes back to the server from there; the server's
    // connection waits suspended meanwhile, and gives the wait up after a bound.
    sinks.setRelay = [targets](int meter, int relay, bool on,
                               HttpServer::Sinks::VerdictDone done) -> std::function<bool()> {
        if (meter < 0 || size_t(meter) >= targets.size()) {
            done(RemoteVerdict{false, QStringLiteral("no such meter")});
            return {};
        }
        const auto [context, core] = targets[size_t(meter)];
        return HandOverToThreadOf(
            context, [core, relay, on] { return core->remoteRelay(relay, on); }, std::move(done));
    };
    m_server = std::make_unique<HttpServer>(std::move(config), *m_feed, LivePage(), std::move(sinks), std::move(line));
    for (size_t i = 0; i < m_meters.size(); ++i)
        m_meters[i].core->addListener(m_collectors[i].get());
}

void HttpSession::setMqttQueue(std::function<int()> queued)
{
    m_collectors.front()->setMqttQueue(std::move(queued));
}

HttpSession::~HttpSession()
{
    for (size_t i = 0; i < m_meters.size(); ++i)
        m_meters[i].core->removeListener(m_collectors[i].get());
    m_feed->close(); // the event streams end at once
    m_server->stop();
}

bool HttpSession::start(QString* error)
{
    return m_server->start(error);
}

namespace {

// Where the server listens, as the log shows it.
[[nodiscard]] QString servingAt(const HttpConfig& config)
{
    return QStringLiteral("%1://%2:%3/")
        .arg(config.tls() ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(config.listen.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + config.listen.host + QLatin1Char(']')
                                                           : config.listen.host)
        .arg(config.listen.port);
}

// Starts the session; its start line goes to log, a failure to warnings.
[[nodiscard]] std::unique_ptr<HttpSession> started(std::unique_ptr<HttpSession> session, const QString& where,
                                                   bool control, QStringList& warnings,
                                                   const std::function<void(const QString&)>& log)
{
    QString why;
    if (!session->start(&why)) {
        warnings << QStringLiteral("Option /http: %1; not serving.").arg(why);
        return nullptr;
    }
    log(QStringLiteral("HTTP serving on ") + where + (control ? QStringLiteral(" (relays switchable)") : QString()));
    return session;
}

} // namespace

std::unique_ptr<HttpSession> StartHttp(AppCore& core, QStringList& warnings)
{
    std::optional<HttpConfig> config =
        HttpConfigFromSettings(core.settings(), TakeEnvironmentSecret(HttpTokenVariable), warnings);
    if (!config)
        return nullptr;
    const QString where = servingAt(*config);
    const bool control = config->control;
    return started(std::make_unique<HttpSession>(core, std::move(*config)), where, control, warnings,
                   [&core](const QString& line) { core.AddLogLine(line); });
}

std::unique_ptr<HttpSession> StartLineHttp(LineRuntime& line, QStringList& warnings)
{
    std::optional<HttpConfig> config =
        HttpConfigFromSettings(line.lineSettings(), TakeEnvironmentSecret(HttpTokenVariable), warnings);
    if (!config)
        return nullptr;
    const QString where = servingAt(*config);
    const bool control = config->control;
    std::vector<ServedMeter> meters;
    HttpServer::Line served;
    for (const auto& station : line.stations()) {
        meters.push_back(ServedMeter{&station->core(), station->id()});
        served.ids << station->id();
        served.shortNames << station->shortName();
    }
    served.health = [&health = line.health()] { return health.snapshot(); };
    const auto log = [&line](const QString& text) { line.lineLog(text); };
    return started(std::make_unique<HttpSession>(std::move(meters), std::move(*config), std::move(served), log),
                   where, control, warnings, log);
}

} // namespace kvtx

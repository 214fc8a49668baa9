#include "mqtt/mqttconnection.h"

#include "mqtt/statequeue.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace kvtx {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int KeepAliveSeconds = 30;
constexpr int StatesInFlight = 20; // libmosquitto's own window for QoS 1
constexpr int LoopTimeoutMs = 50;  // also the longest a new message waits before it goes out
// States dropped while connected (the broker slower to acknowledge than states come) are told at
// once, then at most this often, so that a stuck broker does not fill the log.
constexpr auto DroppedReportInterval = std::chrono::seconds(10);

void initLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
#ifndef _WIN32
        // A broker that goes away while a TLS record is written must not end the program.
        std::signal(SIGPIPE, SIG_IGN);
#endif
    });
}

MqttEvent makeEvent(MqttEvent::Kind kind, const QString& text = {})
{
    MqttEvent e;
    e.kind = kind;
    e.text = text;
    return e;
}

QString errorText(int rc, int savedErrno)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    if (rc == MOSQ_ERR_EAI)
        return QStringLiteral("host name not found");
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

// Everything the network thread uses. Shared with the MqttConnection object, so that a thread
// left behind at a stop that timed out still has it.
struct MqttConnection::Worker
{
    Worker(MqttConfig c, EventSink s) : cfg(std::move(c)), queue(cfg.queueLimit), sink(std::move(s)) {}

    const MqttConfig cfg;

    // Shared between the network thread and the callers of publish and stop: guarded by m.
    std::mutex m;
    std::condition_variable cv;
    StateQueue queue;
    struct Retained
    {
        QByteArray payload;
        bool pending = true; // to be sent on the present connection
    };
    std::map<QString, Retained> retained;
    bool stopRequested = false;
    SteadyClock::time_point stopDeadline;
    bool finished = false;

    // The sink is replaced by nothing when the owner stops listening: guarded by sinkMutex.
    std::mutex sinkMutex;
    EventSink sink;

    // The network thread's own (libmosquitto's callbacks run on it, inside mosquitto_loop).
    mosquitto* mosq = nullptr;
    bool connected = false;  // CONNACK with success seen on the present connection
    bool broken = false;     // the present connection ended (callback), to be closed
    bool refused = false;    // the broker refused the present connection
    bool outageReported = false;
    QString lastRefusal;
    QStringList libraryReasons; // the library's error messages on the present attempt, in order
    SteadyClock::time_point connectStarted;
    SteadyClock::time_point nextAttempt;
    int retryMs = 0;
    std::vector<int> acked; // message ids acknowledged in the last loop
    int offlineMid = -1;
    bool offlineAcked = false;
    SteadyClock::time_point lastDroppedReport;

    void emitEvent(const MqttEvent& e)
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (sink)
            sink(e);
    }

    [[nodiscard]] QByteArray topic(const char* suffix) const { return (cfg.prefix + QLatin1String(suffix)).toUtf8(); }
    [[nodiscard]] QStringList meterPrefixes() const
    {
        return cfg.meterPrefixes.isEmpty() ? QStringList{cfg.prefix} : cfg.meterPrefixes;
    }

    void run();
    [[nodiscard]] QString open();
    void close();
    void outage(const QString& reason);
    void scheduleRetry();
    void takeAcks();
    void pump(); // with m held
    void reportDropped(const QString& when);
    void shutDown();

    static void onConnect(mosquitto*, void* obj, int rc) { static_cast<Worker*>(obj)->connack(rc); }
    static void onDisconnect(mosquitto*, void* obj, int) { static_cast<Worker*>(obj)->broken = true; }
    static void onPublish(mosquitto*, void* obj, int mid) { static_cast<Worker*>(obj)->acked.push_back(mid); }
    static void onMessage(mosquitto*, void* obj, const mosquitto_message* msg)
    {
        static_cast<Worker*>(obj)->message(msg);
    }
    // The library says why a connection failed (a TLS verification, for example) only here.
    static void onLog(mosquitto*, void* obj, int level, const char* text)
    {
        if (!(level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) || !text)
            return;
        QStringList& reasons = static_cast<Worker*>(obj)->libraryReasons;
        const QString reason = QString::fromUtf8(text).trimmed();
        if (reasons.size() < 4 && !reasons.contains(reason))
            reasons << reason;
    }
    void connack(int rc);
    void message(const mosquitto_message* msg);
};

QString MqttConnection::Worker::open()
{
    const QByteArray id = cfg.clientId.toUtf8();
    mosq = mosquitto_new(id.constData(), true, this);
    if (!mosq)
        return QStringLiteral("out of memory");
    connected = broken = refused = false;
    offlineMid = -1;
    offlineAcked = false;
    libraryReasons.clear();
    mosquitto_log_callback_set(mosq, &Worker::onLog);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq, &Worker::onConnect);
    mosquitto_disconnect_callback_set(mosq, &Worker::onDisconnect);
    mosquitto_publish_callback_set(mosq, &Worker::onPublish);
    mosquitto_message_callback_set(mosq, &Worker::onMessage);
    mosquitto_max_inflight_messages_set(mosq, StatesInFlight + 16);
    const QByteArray statusTopic = topic("/status");
    int rc = mosquitto_will_set(mosq, statusTopic.constData(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !cfg.user.isEmpty()) {
        const QByteArray user = cfg.user.toUtf8();
        rc = mosquitto_username_pw_set(mosq, user.constData(),
                                       cfg.password.isEmpty() ? nullptr : cfg.password.constData());
    }
    if (rc == MOSQ_ERR_SUCCESS && !cfg.caFile.isEmpty()) {
        const QByteArray ca = cfg.caFile.toLocal8Bit();
        rc = mosquitto_tls_set(mosq, ca.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return QStringLiteral("cannot use the CA certificate file ") + cfg.caFile;
    }
    if (rc != MOSQ_ERR_SUCCESS)
        return errorText(rc, 0);
    const QByteArray host = cfg.broker.host.toUtf8();
    connectStarted = SteadyClock::now();
    errno = 0;
    rc = mosquitto_connect_async(mosq, host.constData(), cfg.broker.port, KeepAliveSeconds);
    const int savedErrno = errno;
    if (rc != MOSQ_ERR_SUCCESS)
        return errorText(rc, savedErrno);
    return {};
}

void MqttConnection::Worker::close()
{
    if (mosq) {
        mosquitto_destroy(mosq);
        mosq = nullptr;
    }
    connected = broken = refused = false;
    acked.clear();
    std::lock_guard<std::mutex> lock(m);
    queue.unsendAll(); // what was in flight goes again, first, on the next connection
}

void MqttConnection::Worker::outage(const QString& reason)
{
    const bool wasConnected = connected;
    // "A TLS error occurred." alone does not tell a wrong CA from a host name that does not
    // match the certificate; the library's own messages do.
    QString text = reason;
    if (!libraryReasons.isEmpty())
        text += QStringLiteral(" (") + libraryReasons.join(QLatin1Char(' ')) + QLatin1Char(')');
    close();
    if (!outageReported) {
        outageReported = true;
        emitEvent(makeEvent(wasConnected ? MqttEvent::Lost : MqttEvent::Unreachable, text));
    }
    scheduleRetry();
}

void MqttConnection::Worker::scheduleRetry()
{
    retryMs = retryMs == 0 ? cfg.firstRetryMs : std::min(retryMs * 2, cfg.maxRetryMs);
    nextAttempt = SteadyClock::now() + Ms(retryMs);
}

void MqttConnection::Worker::connack(int rc)
{
    if (rc != 0) {
        refused = true;
        const QString reason = QString::fromUtf8(mosquitto_connack_string(rc));
        outageReported = true; // the refusal says it all for this outage
        if (reason != lastRefusal) {
            lastRefusal = reason;
            emitEvent(makeEvent(MqttEvent::Refused, reason));
        }
        return;
    }
    connected = true;
    outageReported = false;
    lastRefusal.clear();
    libraryReasons.clear();
    retryMs = 0;
    emitEvent(makeEvent(MqttEvent::Connected, cfg.broker.host + QLatin1Char(':') + QString::number(cfg.broker.port)));
    const QByteArray status = topic("/status");
    mosquitto_publish(mosq, nullptr, status.constData(), 6, "online", 1, true);
    if (cfg.control) {
        for (const QString& meter : meterPrefixes()) {
            for (const char* t : {"/relay/1/set", "/relay/2/set"}) {
                const QByteArray sub = (meter + QLatin1String(t)).toUtf8();
                mosquitto_subscribe(mosq, nullptr, sub.constData(), 1);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m);
        for (auto& [t, r] : retained)
            r.pending = true;
    }
    reportDropped(QStringLiteral("while the broker was unreachable"));
}

void MqttConnection::Worker::reportDropped(const QString& when)
{
    qint64 dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m);
        dropped = queue.takeDropped();
    }
    if (dropped == 0)
        return;
    lastDroppedReport = SteadyClock::now();
    MqttEvent e = makeEvent(MqttEvent::Dropped, when);
    e.count = dropped;
    emitEvent(e);
}

void MqttConnection::Worker::message(const mosquitto_message* msg)
{
    if (!cfg.control || !msg || !msg->topic)
        return;
    const QString t = QString::fromUtf8(msg->topic);
    for (const QString& meter : meterPrefixes()) {
        for (int relay = 1; relay <= 2; ++relay) {
            if (t != meter + QStringLiteral("/relay/") + QString::number(relay) + QStringLiteral("/set"))
                continue;
            MqttEvent e = makeEvent(MqttEvent::Command);
            e.meter = meter;
            e.relay = relay;
            e.retained = msg->retain;
            e.payload = QByteArray(static_cast<const char*>(msg->payload), std::max(0, msg->payloadlen));
            emitEvent(e);
        }
    }
}

void MqttConnection::Worker::takeAcks()
{
    if (acked.empty())
        return;
    std::lock_guard<std::mutex> lock(m);
    for (int mid : acked) {
        if (mid == offlineMid)
            offlineAcked = true;
        else
            (void)queue.acknowledge(mid);
    }
    acked.clear();
}

void MqttConnection::Worker::pump()
{
    if (!connected)
        return;
    for (auto& [t, r] : retained) {
        if (!r.pending)
            continue;
        const QByteArray topicBytes = t.toUtf8();
        if (mosquitto_publish(mosq, nullptr, topicBytes.constData(), int(r.payload.size()), r.payload.constData(), 1,
                              true) != MOSQ_ERR_SUCCESS)
            return; // the connection is going; all of it goes again on the next one
        r.pending = false;
    }
    const QByteArray stateTopic = topic("/state");
    while (queue.inFlight() < StatesInFlight) {
        const QByteArray* next = queue.nextUnsent();
        if (!next)
            break;
        const QByteArray* own = queue.nextUnsentTopic();
        const QByteArray& t = own->isEmpty() ? stateTopic : *own;
        int mid = 0;
        if (mosquitto_publish(mosq, &mid, t.constData(), int(next->size()), next->constData(), 1, false) !=
            MOSQ_ERR_SUCCESS)
            return;
        queue.markSent(mid);
    }
}

void MqttConnection::Worker::run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m);
            if (stopRequested)
                break;
            if (!mosq && SteadyClock::now() < nextAttempt) {
                cv.wait_until(lock, nextAttempt, [this] { return stopRequested; });
                continue;
            }
        }
        if (!mosq) {
            const QString failure = open();
            if (!failure.isEmpty()) {
                outage(failure);
                continue;
            }
        }
        errno = 0;
        const int rc = mosquitto_loop(mosq, LoopTimeoutMs, 1);
        const int savedErrno = errno;
        takeAcks();
        if (refused) {
            close();
            scheduleRetry();
            continue;
        }
        if (rc != MOSQ_ERR_SUCCESS || broken) {
            outage(rc != MOSQ_ERR_SUCCESS ? errorText(rc, savedErrno) : QStringLiteral("the broker closed the connection"));
            continue;
        }
        if (!connected && SteadyClock::now() - connectStarted > Ms(cfg.connectTimeoutMs)) {
            outage(QStringLiteral("no answer from the broker"));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m);
            pump();
        }
        if (connected && SteadyClock::now() - lastDroppedReport >= DroppedReportInterval)
            reportDropped(QStringLiteral("before the broker had acknowledged them"));
    }
    shutDown();
    std::lock_guard<std::mutex> lock(m);
    finished = true;
    cv.notify_all();
}

void MqttConnection::Worker::shutDown()
{
    SteadyClock::time_point deadline;
    {
        std::lock_guard<std::mutex> lock(m);
        deadline = stopDeadline;
    }
    bool ok = mosq && connected;
    if (ok) {
        // Retained messages not sent yet (the meter's "offline") go before the states.
        std::lock_guard<std::mutex> lock(m);
        pump();
    }
    // What is still queued goes out first while the time allows, then "offline".
    while (ok && SteadyClock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (queue.size() == 0)
                break;
            pump();
        }
        const int rc = mosquitto_loop(mosq, LoopTimeoutMs, 1);
        takeAcks();
        ok = rc == MOSQ_ERR_SUCCESS && !broken;
    }
    if (ok) {
        const QByteArray status = topic("/status");
        mosquitto_publish(mosq, &offlineMid, status.constData(), 7, "offline", 1, true);
        const auto goodbyeDeadline = std::max(deadline, SteadyClock::now() + Ms(500));
        while (!offlineAcked && SteadyClock::now() < goodbyeDeadline) {
            const int rc = mosquitto_loop(mosq, LoopTimeoutMs, 1);
            takeAcks();
            if (rc != MOSQ_ERR_SUCCESS || broken)
                break;
        }
        mosquitto_disconnect(mosq);
        for (int i = 0; i < 4; ++i) {
            if (mosquitto_loop(mosq, LoopTimeoutMs, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    if (mosq) {
        mosquitto_destroy(mosq);
        mosq = nullptr;
    }
}

MqttConnection::MqttConnection(MqttConfig config, EventSink sink)
    : m_worker(std::make_shared<Worker>(std::move(config), std::move(sink)))
{
    initLibraryOnce();
}

MqttConnection::~MqttConnection()
{
    stop(3000);
}

void MqttConnection::start()
{
    if (m_thread.joinable())
        return;
    std::shared_ptr<Worker> worker = m_worker;
    m_thread = std::thread([worker] { worker->run(); });
}

void MqttConnection::publishState(QByteArray payload)
{
    std::lock_guard<std::mutex> lock(m_worker->m);
    if (!m_worker->stopRequested)
        m_worker->queue.push(std::move(payload));
}

void MqttConnection::publishState(const QString& topic, QByteArray payload)
{
    QByteArray t = topic.toUtf8();
    std::lock_guard<std::mutex> lock(m_worker->m);
    if (!m_worker->stopRequested)
        m_worker->queue.push(std::move(payload), std::move(t));
}

void MqttConnection::publishRetained(const QString& topic, QByteArray payload)
{
    std::lock_guard<std::mutex> lock(m_worker->m);
    auto& retained = m_worker->retained;
    const auto it = retained.find(topic);
    if (it != retained.end() && it->second.payload == payload)
        return; // sent already, or about to be
    retained[topic] = {std::move(payload), true};
}

int MqttConnection::queuedStates() const
{
    std::lock_guard<std::mutex> lock(m_worker->m);
    return m_worker->queue.size();
}

bool MqttConnection::stop(int timeoutMs)
{
    bool ended = true;
    if (m_thread.joinable()) {
        std::unique_lock<std::mutex> lock(m_worker->m);
        if (!m_worker->stopRequested) {
            m_worker->stopRequested = true;
            // Half of the time for the queued states; "offline" and the goodbye get the rest.
            m_worker->stopDeadline = SteadyClock::now() + Ms(timeoutMs / 2);
        }
        m_worker->cv.notify_all();
        ended = m_worker->cv.wait_for(lock, Ms(timeoutMs), [this] { return m_worker->finished; });
        lock.unlock();
        if (ended)
            m_thread.join();
        else
            m_thread.detach(); // it holds its own share of the worker and ends by itself
    }
    std::lock_guard<std::mutex> lock(m_worker->sinkMutex);
    m_worker->sink = nullptr;
    return ended;
}

} // namespace kvtx

#include "display/connectionlifecycle.h"

#include "display/view.h"
#include "recording/measurementwriter.h"
#include "recording/recorder.h"
#include "shell/clock.h"
#include "shell/settings.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocale>
#include <QTimer>

#include <algorithm>

namespace kvtx {

namespace {

const QString CommLostText = QStringLiteral("Communication lost!");
constexpr qint32 ReconnectSteps = 6000;
constexpr qint32 SocketTimeoutCode = 10060;

} // namespace

ConnectionLifecycle::ConnectionLifecycle(const Settings& settings, NotifyHub& hub, Recorder& recorder,
                                         const Clock& clock, QObject* parent)
    : QObject(parent), m_settings(settings), m_hub(hub), m_recorder(recorder), m_clock(clock)
{
}

ConnectionLifecycle::~ConnectionLifecycle() = default;

void ConnectionLifecycle::log(const QString& text) const
{
    if (m_log)
        m_log(text);
}

void ConnectionLifecycle::setStatus(const QString& text) const
{
    if (m_view)
        m_view->setStatusText(text);
}

QString ConnectionLifecycle::weekdayTimeNow() const
{
    return QLatin1Char(' ') + QLocale().toString(m_clock.now(), QStringLiteral("dddd hh:mm:ss"));
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

bool ConnectionLifecycle::pollThreadAlive() const
{
    return m_pollThread && !m_pollThread->isFinished();
}

bool ConnectionLifecycle::endingThreadAlive()
{
    m_endingThreads.removeIf([](const QPointer<QThread>& t) { return !t || t->isFinished(); });
    return !m_endingThreads.isEmpty();
}

void ConnectionLifecycle::Connect()
{
    if (m_shuttingDown || pollThreadAlive())
        return;
    if (endingThreadAlive()) {
        // The thread of the previous connection is still finishing its pass and holds the link;
        // the new one starts as soon as it has ended.
        m_connectDeferred = true;
        return;
    }
    createPollThread();
}

void ConnectionLifecycle::createPollThread()
{
    m_connectDeferred = false;
    const ConnectionId connection = ++m_lastConnection;
    QThread* thread = m_factory ? m_factory(m_settings.RtuMode, m_view ? m_view->addressText() : QString(),
                                            m_view ? m_view->portText() : QString(), connection)
                                : nullptr;
    if (!thread)
        return;
    m_pollThread = thread;
    m_current = connection;
    connect(
        thread, &QThread::finished, this, [this, connection] { onPollThreadFinished(connection); },
        Qt::QueuedConnection);
    if (thread->isFinished()) // ended before we listened; handling it twice does no harm
        QMetaObject::invokeMethod(
            this, [this, connection] { onPollThreadFinished(connection); }, Qt::QueuedConnection);
}

void ConnectionLifecycle::onPollThreadFinished(ConnectionId connection)
{
    if (connection != 0 && connection == m_current) {
        // The referenced thread ended by itself (failed connection or identification).
        m_current = 0;
        m_pollThread.clear();
        if (m_retryFailedStart && !m_shuttingDown)
            startReconnectCountdown();
    }
    if (m_connectDeferred && !m_shuttingDown && !pollThreadAlive() && !endingThreadAlive())
        createPollThread();
}

void ConnectionLifecycle::forgetCurrent()
{
    if (m_pollThread && !m_pollThread->isFinished()) {
        m_stopRequest(*m_pollThread);
        m_endingThreads.append(m_pollThread);
    }
    m_pollThread.clear();
    m_current = 0;
}

void ConnectionLifecycle::Disconnect()
{
    m_connectDeferred = false;
    if (!pollThreadAlive()) {
        // No thread, or one that has ended by itself: nothing to stop, nothing to save.
        forgetCurrent();
        return;
    }
    forgetCurrent(); // from here on its results no longer drive supervision
    m_hub.postNotify(PN_STOPPED, 0);
    resetCommErrorCount();
    const qint32 r = m_recorder.SaveMeasurements();
    if (r != SaveStarted)
        setStatus(QStringLiteral(" Writing data to measurement file, result:") + QString::number(r));
}

// ---------------------------------------------------------------------------------------------
// Supervision

void ConnectionLifecycle::resetCommErrorCount()
{
    m_commErrorCount = 0;
    cancelCountdown();
}

void ConnectionLifecycle::SuperviseCommResult(bool receive, qint32 code, ConnectionId connection)
{
    if (code == 0 || code == SocketTimeoutCode)
        return;
    if (!isCurrent(connection))
        return; // a thread that was asked to stop: its failures are no news
    if (m_commErrorCount > 1) {
        log((receive ? QStringLiteral("Recv Err: ") : QStringLiteral("Send Err: ")) + QString::number(code) +
            QStringLiteral(" ... ") + QString::number(m_commErrorCount));
        setStatus(weekdayTimeNow() + QStringLiteral(" Communication Error: ") + QString::number(code));
    }
    ++m_commErrorCount;
    QThread::msleep(100);
    if (m_commErrorCount > 9)
        tripConnection();
}

void ConnectionLifecycle::dataArrived(ConnectionId connection)
{
    if (!isCurrent(connection))
        return; // a late result of an ending thread says nothing about the link in use
    if (m_commErrorCount > 2)
        log(QStringLiteral("Communication restored"));
    resetCommErrorCount();
}

void ConnectionLifecycle::tripConnection()
{
    if (m_tripObserver)
        m_tripObserver();
    cancelCountdown();
    Disconnect();
    QThread::msleep(30);
    QCoreApplication::processEvents(); // handles the PN_STOPPED just posted, among others
    startReconnectCountdown();
}

void ConnectionLifecycle::startReconnectCountdown()
{
    m_commErrorCount = 10;
    if (m_view)
        m_view->setApplicationTitle(CommLostText);
    log(QStringLiteral("Try to restore communication..."));
    if (m_view)
        m_view->setWindowCaption(CommLostText);
    cancelCountdown(); // at most one countdown runs: a newer trip replaces an older one
    if (!m_shuttingDown)
        scheduleReconnectStep(ReconnectSteps);
}

void ConnectionLifecycle::scheduleReconnectStep(qint32 n)
{
    const quint64 generation = m_reconnectGeneration;
    QTimer::singleShot(m_reconnectStepMs, this, [this, generation, n] {
        if (generation == m_reconnectGeneration)
            ReconnectStep(n);
    });
}

void ConnectionLifecycle::reconnectStepNotified(qint32 n)
{
    cancelCountdown(); // this step takes over from any countdown still scheduled
    ReconnectStep(n);
}

void ConnectionLifecycle::ReconnectStep(qint32 n)
{
    if (m_commErrorCount == 0 || m_shuttingDown)
        return;
    if (n < 5) {
        log(QStringLiteral("Re-Connecting."));
        Connect();
        resetCommErrorCount();
        return;
    }
    if (n % 100 == 0)
        m_hub.postNotify(PN_RECONNECT_SECONDS, n / 100);
    scheduleReconnectStep(n - 1);
}

// ---------------------------------------------------------------------------------------------
// The end of the program

void ConnectionLifecycle::beginShutdown()
{
    m_shuttingDown = true;
    m_connectDeferred = false;
    cancelCountdown();
}

bool ConnectionLifecycle::endPollThreads(int timeoutMs)
{
    beginShutdown();
    forgetCurrent();
    for (const QPointer<QThread>& t : std::as_const(m_endingThreads)) {
        if (t)
            m_stopRequest(*t);
    }
    const QDeadlineTimer deadline(timeoutMs);
    while (endingThreadAlive()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    // Everything a thread posted was queued before it ended: its last measurement is handled
    // here, while the recorder still takes it.
    QCoreApplication::processEvents();
    return true;
}

bool ConnectionLifecycle::waitForThreads(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    const bool threadsEnded = endPollThreads(timeoutMs);
    return m_recorder.waitForWriter(int(std::max<qint64>(deadline.remainingTime(), 0))) && threadsEnded;
}

ConnectionLifecycle::CloseOutcome ConnectionLifecycle::close(int waitMs,
                                                             const std::function<void(qint32)>& showResult)
{
    CloseOutcome out;
    out.threadsEnded = endPollThreads(waitMs);
    // A save started meanwhile (the Disconnect of the close, a periodic one) must have closed
    // its file before the last rows go to the writer.
    const bool writerBefore = m_recorder.waitForWriter(waitMs);
    out.saveResult = m_recorder.SaveAtClose();
    if (showResult)
        showResult(out.saveResult);
    const bool writerAfter = m_recorder.waitForWriter(waitMs);
    out.threadsEnded = out.threadsEnded && writerBefore && writerAfter;
    if (!writerAfter) {
        // The writer still runs (its file hangs): whether its rows arrive is unknown.
        out.unwrittenRows = std::max<qsizetype>(1, m_recorder.LastSampleIndex() + 1);
    } else if (out.saveResult == SaveDisabled || out.saveResult == SaveTooEarly) {
        // Rows kept out of the files by design; only those of earlier failed writes are lost.
        out.unwrittenRows = m_recorder.writer().keptRowCount();
    } else {
        out.unwrittenRows = m_recorder.unwrittenRowCount();
    }
    return out;
}

} // namespace kvtx

#pragma once

#include "comm/notifyhub.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <functional>

namespace kvtx {

struct Settings;
class Clock;
class Recorder;
class View;

// The life of the link to the meter as the window sees it: the Connect and Disconnect commands,
// which poll threads exist (the current one and those asked to stop that are still ending), the
// supervision of send and receive results with its trip and reconnect countdown, and the end of
// the program (stop every thread, take in what it still measured, the closing save).
//
// Every connection has a number (ConnectionId, counted up from 1) that its poll thread carries
// in its notifications. Only the current connection drives supervision: results of a thread
// that was asked to stop (Disconnect, trip, close) are shown and recorded by the dispatcher, but
// they neither count nor clear CommErrorCount and never end a countdown. A notification with
// number 0 did not come from a poll thread (the window's own posts) and counts as current.
//
// GUI thread only; all members are touched there.
class ConnectionLifecycle : public QObject
{
    Q_OBJECT
public:
    // Creates the poll thread of a Connect command, already running (TSerialTh when rtu,
    // otherwise TClntTcpTh with the host and port texts), whose notifications carry
    // `connection`. The thread must free itself when it ends; it is only ever asked to stop.
    using PollThreadFactory =
        std::function<QThread*(bool rtu, const QString& host, const QString& port, ConnectionId connection)>;

    ConnectionLifecycle(const Settings& settings, NotifyHub& hub, Recorder& recorder, const Clock& clock,
                        QObject* parent = nullptr);
    ~ConnectionLifecycle() override;

    void setView(View* view) { m_view = view; }
    void setLogSink(std::function<void(const QString&)> sink) { m_log = std::move(sink); }
    // Told of every trip (too many communication errors), before the countdown starts.
    void setTripObserver(std::function<void()> observer) { m_tripObserver = std::move(observer); }
    void setPollThreadFactory(PollThreadFactory factory) { m_factory = std::move(factory); }
    // How a poll thread is asked to stop (default: its interruption flag). The real threads
    // also need a wake-up while they wait for the next cycle.
    void setStopRequest(std::function<void(QThread&)> stop) { m_stopRequest = std::move(stop); }
    // Pause between two countdown steps (10 ms, so the countdown from 6000 lasts about 60 s).
    void setReconnectStepMs(int ms) { m_reconnectStepMs = ms; }
    // Without a window nobody can click Connect: when set, a poll thread that ends by itself
    // (failed connection, initialization error) starts the same countdown as a supervision trip.
    void setRetryFailedStart(bool on) { m_retryFailedStart = on; }

    // Commands.
    void Connect();    // ignored while a poll thread is alive; waits for one that is ending
    void Disconnect(); // does nothing when no poll thread is referenced

    // The number of the current connection (0: none) and whether a notification counts as one
    // of it.
    [[nodiscard]] ConnectionId currentConnection() const { return m_current; }
    [[nodiscard]] bool isCurrent(ConnectionId connection) const
    {
        return connection == 0 || connection == m_current;
    }

    // Supervision.
    void SuperviseCommResult(bool receive, qint32 code, ConnectionId connection = 0);
    // A display refresh that brought data: the current connection is healthy again.
    void dataArrived(ConnectionId connection = 0);
    void ReconnectStep(qint32 n);
    void reconnectStepNotified(qint32 n); // PN_RECONNECT_STEP: takes over from a scheduled step
    [[nodiscard]] qint32 commErrorCount() const { return m_commErrorCount; }

    // The end of the program.
    // No further connection is made and a running countdown stops.
    void beginShutdown();
    [[nodiscard]] bool shuttingDown() const { return m_shuttingDown; }
    // Asks every poll thread that is still alive to stop (the current one is no longer current:
    // its results are taken in but do not drive supervision) and waits, processing events so
    // that what the threads post is dispatched, until they have ended; then dispatches what they
    // posted last. False when a thread was still running at the deadline.
    bool endPollThreads(int timeoutMs);
    // endPollThreads, then waits for the writer too; false on time-out.
    bool waitForThreads(int timeoutMs);
    [[nodiscard]] bool pollThreadAlive() const;

    // What the closing of the program came to.
    struct CloseOutcome
    {
        qint32 saveResult = 0;       // of the closing save
        bool threadsEnded = true;    // every poll thread and the writer ended in time
        qsizetype unwrittenRows = 0; // rows that could not be written (write failed, no writer)
    };
    // The end of the program: stops every poll thread and waits (bounded) until they have ended,
    // records what they measured up to then, waits for a running writer, makes the closing save
    // (one or two rows included), shows its result through `showResult`, and waits for that
    // writer. SaveDisabled and SaveTooEarly keep their rows out of the files by design; every
    // other row that did not reach a file is counted in unwrittenRows.
    CloseOutcome close(int waitMs, const std::function<void(qint32)>& showResult);

private:
    void createPollThread();
    void onPollThreadFinished(ConnectionId connection);
    [[nodiscard]] bool endingThreadAlive();
    void forgetCurrent();
    void tripConnection();
    void startReconnectCountdown();
    void scheduleReconnectStep(qint32 n);
    void cancelCountdown() { ++m_reconnectGeneration; }
    void resetCommErrorCount();
    void log(const QString& text) const;
    void setStatus(const QString& text) const;
    [[nodiscard]] QString weekdayTimeNow() const; // " DDDD hh:nn:ss"

    const Settings& m_settings;
    NotifyHub& m_hub;
    Recorder& m_recorder;
    const Clock& m_clock;
    View* m_view = nullptr;
    std::function<void(const QString&)> m_log;
    std::function<void()> m_tripObserver;

    PollThreadFactory m_factory;
    std::function<void(QThread&)> m_stopRequest = [](QThread& t) { t.requestInterruption(); };
    QPointer<QThread> m_pollThread;           // TcpThread or SerialThread; cleared by Disconnect
    ConnectionId m_current = 0;               // number of the referenced thread, 0 when none
    ConnectionId m_lastConnection = 0;
    QList<QPointer<QThread>> m_endingThreads; // asked to stop, maybe still finishing their pass
    bool m_connectDeferred = false;           // a Connect waits for an ending thread to finish
    bool m_retryFailedStart = false;
    bool m_shuttingDown = false;

    qint32 m_commErrorCount = 0;       // CommErrorCount
    quint64 m_reconnectGeneration = 0; // a new trip cancels the countdown of an earlier one
    int m_reconnectStepMs = 10;
};

} // namespace kvtx

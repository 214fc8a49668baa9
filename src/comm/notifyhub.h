#pragma once

#include <QEvent>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace kvtx {

// Notification codes carried by WM_POLL_NOTIFY.
enum PollNotify : int {
    PN_MEASURED = 1,
    PN_MODULE_INFO = 2,
    PN_UNIT_INFO = 3,
    PN_IDENTIFIED = 20,
    PN_NET_INFO = 30,
    PN_RELAY1_AVAIL = 41,
    PN_RELAY2_AVAIL = 42,
    PN_SAVE_CONFLICT = 50,
    PN_SAVE_STARTED = 51,
    PN_ACTIVITY = 60,
    PN_STOPPED = 70,
    PN_RUNNING = 71,
    PN_STARTING = 72,
    PN_SHOW_MAIN = 73,
    PN_RECV_RESULT = 77,
    PN_SEND_RESULT = 78,
    PN_CONNECT = 81,
    PN_DISCONNECT = 82,
    PN_RECONNECT_SECONDS = 87,
    PN_RECONNECT_STEP = 88,
    PN_MINIMIZE = 91,
    PN_NO_COMM = 92,
};

// The parameter of PN_MEASURED for a cycle of a line's meter that got no answer (its values are
// all 0); every other PN_MEASURED has 0.
inline constexpr qint32 MeasuredWithoutAnswer = 1;

// Window message 1029 (the first user message number plus 5) as a Qt event type.
inline constexpr QEvent::Type WM_POLL_NOTIFY = static_cast<QEvent::Type>(1029);
// A routine that a worker thread has the GUI thread run while it waits.
inline constexpr QEvent::Type SYNC_CALL_EVENT = static_cast<QEvent::Type>(1030);

// The connection a notification comes from: each poll thread gets its own number (counted up
// from 1 by the window's Connect); everything else (the window itself, the writer) posts 0.
using ConnectionId = quint64;

class NotifyEvent final : public QEvent
{
public:
    NotifyEvent(int code, qint32 param, ConnectionId connection = 0)
        : QEvent(WM_POLL_NOTIFY), m_code(code), m_param(param), m_connection(connection)
    {
    }
    [[nodiscard]] int code() const { return m_code; }
    [[nodiscard]] qint32 param() const { return m_param; }
    [[nodiscard]] ConnectionId connection() const { return m_connection; }

private:
    int m_code;
    qint32 m_param;
    ConnectionId m_connection;
};

struct SyncCallState;

class SyncCallEvent final : public QEvent
{
public:
    explicit SyncCallEvent(std::shared_ptr<SyncCallState> state);
    ~SyncCallEvent() override; // releases a waiting worker even when the event is dropped
    void run();                // on the GUI thread

private:
    std::shared_ptr<SyncCallState> m_state;
    // Written (release) at the end of construction on the worker and read (acquire) before the
    // state is touched on the GUI thread, so the hand-over of the event through Qt's event
    // queue is visible in the C++ memory model (and to ThreadSanitizer) on every path,
    // including an event that is dropped without being run.
    std::atomic<bool> m_constructed{false};
};

// The main window's "handle": where worker threads post notifications and where they have
// small routines run on the GUI thread. One instance, owned by main() (or a test).
//
// The target is set and cleared on the GUI thread; posting reads it under m_mutex, so a post
// never races with clearing it, and clearing it (the window has closed) makes later posts and
// synchronous calls go nowhere without harm. Posting never waits for the GUI thread.
class NotifyHub
{
public:
    NotifyHub() = default;
    NotifyHub(const NotifyHub&) = delete;
    NotifyHub& operator=(const NotifyHub&) = delete;

    // GUI thread. The target receives NotifyEvent and SyncCallEvent; its event() must call
    // SyncCallEvent::run() for the latter. nullptr stands for a handle of 0.
    void setTarget(QObject* target);
    [[nodiscard]] QObject* target() const;

    // The routine that takes a log line on the GUI thread (the communication log).
    void setLogSink(std::function<void(const QString&)> sink);

    // Any thread; never blocks. Dropped when no target is set. A poll thread passes the number
    // of its connection, so the window can tell the current connection from one that ends.
    void postNotify(int code, qint32 param, ConnectionId connection = 0) const;

    // Any thread: runs fn on the GUI thread and waits until it has run. Ordered after the
    // notifications posted before it. Returns false, without running fn, when there is no
    // target or the target goes away (window closing) before fn ran. On the target's own
    // thread fn runs at once.
    bool callOnGui(const std::function<void()>& fn) const;

    // Any thread: hands the line to the log sink on the GUI thread and waits (LogToWindow).
    bool logSync(const QString& line) const;

private:
    mutable QMutex m_mutex;
    QObject* m_target = nullptr;
    std::function<void(const QString&)> m_logSink; // GUI thread only once set
    quint64 m_generation = 0; // bumped whenever the target changes, so waiters give up
};

} // namespace kvtx

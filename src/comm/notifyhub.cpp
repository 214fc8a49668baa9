#include "comm/notifyhub.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

namespace kvtx {

struct SyncCallState
{
    QMutex mutex;
    QWaitCondition cond;
    std::function<void()> fn;
    bool finished = false;  // ran, or dropped without running
    bool ran = false;
    bool abandoned = false; // the worker gave up waiting; fn must not run any more
    // Set by run() once finished is set and the worker woken, so that the event's destructor
    // (on the same thread, right after run) has nothing left to do and takes no lock.
    std::atomic<bool> released{false};
};

SyncCallEvent::SyncCallEvent(std::shared_ptr<SyncCallState> state)
    : QEvent(SYNC_CALL_EVENT), m_state(std::move(state))
{
    m_constructed.store(true, std::memory_order_release);
}

SyncCallEvent::~SyncCallEvent()
{
    (void)m_constructed.load(std::memory_order_acquire);
    if (m_state->released.load(std::memory_order_acquire))
        return;
    // Dropped without being run (the target went away, or the application ended): the worker
    // must not wait for it any longer.
    {
        QMutexLocker lock(&m_state->mutex);
        if (m_state->finished)
            return;
        m_state->finished = true;
    }
    m_state->cond.wakeAll();
}

void SyncCallEvent::run()
{
    (void)m_constructed.load(std::memory_order_acquire);
    {
        QMutexLocker lock(&m_state->mutex);
        // Under the lock, so the worker cannot give up while fn runs: what fn refers to on its
        // stack stays alive until finished is set.
        if (!m_state->abandoned && !m_state->finished) {
            m_state->fn();
            m_state->ran = true;
        }
        m_state->finished = true;
    }
    // Woken after the unlock, so the worker does not wake only to block on the mutex. The
    // condition stays alive: this event holds its own reference to the state.
    m_state->cond.wakeAll();
    m_state->released.store(true, std::memory_order_release);
}

void NotifyHub::setTarget(QObject* target)
{
    QMutexLocker lock(&m_mutex);
    m_target = target;
    ++m_generation;
}

QObject* NotifyHub::target() const
{
    QMutexLocker lock(&m_mutex);
    return m_target;
}

void NotifyHub::setLogSink(std::function<void(const QString&)> sink)
{
    QMutexLocker lock(&m_mutex);
    m_logSink = std::move(sink);
}

void NotifyHub::postNotify(int code, qint32 param, ConnectionId connection) const
{
    QMutexLocker lock(&m_mutex);
    if (m_target)
        QCoreApplication::postEvent(m_target, new NotifyEvent(code, param, connection));
}

bool NotifyHub::callOnGui(const std::function<void()>& fn) const
{
    auto state = std::make_shared<SyncCallState>();
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_target)
            return false;
        if (m_target->thread() == QThread::currentThread()) {
            lock.unlock();
            fn();
            return true;
        }
        state->fn = fn;
        generation = m_generation;
        QCoreApplication::postEvent(m_target, new SyncCallEvent(state));
    }
    QMutexLocker lock(&state->mutex);
    while (!state->finished) {
        state->cond.wait(&state->mutex, 50);
        if (state->finished)
            break;
        bool targetChanged = false;
        {
            QMutexLocker hubLock(&m_mutex);
            targetChanged = m_generation != generation;
        }
        if (targetChanged) {
            state->abandoned = true;
            return false;
        }
    }
    return state->ran;
}

bool NotifyHub::logSync(const QString& line) const
{
    std::function<void(const QString&)> sink;
    {
        QMutexLocker lock(&m_mutex);
        sink = m_logSink;
    }
    if (!sink)
        return false;
    return callOnGui([&sink, &line] { sink(line); });
}

} // namespace kvtx

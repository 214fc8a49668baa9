#include "comm/notifyhub.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QThread>
#include <QWaitCondition>

namespace kvtx {

struct SyncCallState
{
    QMutex mutex;
    QWaitCondition cond;
    std::function<void()> fn;
    bool finished = false;  // ran, or dropped without running
    bool ran = false;
    bool abandoned = false; // the worker gave up waiting; fn must not run any more
};

SyncCallEvent::SyncCallEvent(std::shared_ptr<SyncCallState> state)
    : QEvent(SYNC_CALL_EVENT), m_state(std::move(state))
{
}

SyncCallEvent::~SyncCallEvent()
{
    QMutexLocker lock(&m_state->mutex);
    m_state->finished = true;
    m_state->cond.wakeAll();
}

void SyncCallEvent::run()
{
    QMutexLocker lock(&m_state->mutex);
    if (m_state->abandoned || m_state->finished)
        return;
    // The worker is blocked until finished is set, so what fn refers to on its stack is alive.
    m_state->fn();
    m_state->ran = true;
    m_state->finished = true;
    m_state->cond.wakeAll();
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

void NotifyHub::postNotify(int code, qint32 param) const
{
    QMutexLocker lock(&m_mutex);
    if (m_target)
        QCoreApplication::postEvent(m_target, new NotifyEvent(code, param));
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

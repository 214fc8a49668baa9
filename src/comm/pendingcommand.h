#pragma once

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>
#include <QtGlobal>

#include <atomic>
#include <functional>

namespace kvtx {

// A manual Modbus request.
struct PendingCommand
{
    qint32 State = 0; // 0 empty, 1 logged in full, 2 quiet (only an exception text is logged)
    quint8 CmdUnit = 0;
    quint8 CmdFunction = 0;
    quint16 CmdRegister = 0;
    quint16 CmdValue = 0;
};

// Who placed a request: the window (the relay menu, the Send tool) or a relay command from
// outside it (the web server, the MQTT broker). A request of the window waits in the slot until
// a poll thread takes it, across a disconnect too; one from outside is dropped when the poll
// thread stops (dropRemote).
enum class RequestOrigin
{
    Window,
    Remote
};

// The one-slot mailbox of manual requests. A request placed while an earlier one is pending
// replaces it.
class Mailbox
{
public:
    void put(quint8 unit, quint8 function, quint16 reg, quint16 value, qint32 state,
             RequestOrigin origin = RequestOrigin::Window)
    {
        m_origin = origin;
        m_cmd.CmdUnit = unit;
        m_cmd.CmdFunction = function;
        m_cmd.CmdRegister = reg;
        m_cmd.CmdValue = value;
        m_cmd.State = state; // written last
        m_requestWaiting.store(true, std::memory_order_release);
        m_puts.fetch_add(1, std::memory_order_release);
        wakePollThreads();
    }
    // Copies the request and empties the slot; an empty slot gives State 0.
    [[nodiscard]] PendingCommand take()
    {
        PendingCommand out = m_cmd;
        if (m_cmd.State != 0)
            m_cmd.State = 0;
        m_requestWaiting.store(false, std::memory_order_relaxed);
        return out;
    }
    [[nodiscard]] const PendingCommand& peek() const { return m_cmd; }
    // Who placed the request now waiting (meaningless while the slot is empty).
    [[nodiscard]] RequestOrigin origin() const { return m_origin; }
    // Empties the slot when the request waiting there came from outside the window; returns it
    // then (State 0 otherwise). A request of the window is left as it is.
    PendingCommand dropRemote()
    {
        if (m_cmd.State == 0 || m_origin != RequestOrigin::Remote)
            return {};
        return take();
    }

    // Any thread, as a hint only: true from a put() until the take() after it. A poll thread
    // that sees false may skip the take (the slot was empty when the flag was last cleared).
    [[nodiscard]] bool requestWaiting() const { return m_requestWaiting.load(std::memory_order_acquire); }

    // Any thread: the number of put() calls so far. A poll thread reads it before it looks at
    // requestWaiting() for a take, and waits for it to change.
    [[nodiscard]] quint64 putCount() const { return m_puts.load(std::memory_order_acquire); }

    // Poll thread: sleeps until putCount() differs from putsSeen (a request was put after the
    // take that read putsSeen), wakePollThreads() is called and stopped() then says true, or the
    // deadline passes, whichever comes first; returns at once when one of the first two holds
    // already. stopped() is looked at under the wake lock, so a stop flag set before
    // wakePollThreads() is never missed. Counting puts rather than looking at requestWaiting()
    // keeps a request that could not be taken (no window any more) from waking it again and
    // again.
    void waitForRequest(QDeadlineTimer deadline, quint64 putsSeen, const std::function<bool()>& stopped)
    {
        QMutexLocker lock(&m_wakeMutex);
        while (putCount() == putsSeen && !stopped()) {
            if (!m_wake.wait(&m_wakeMutex, deadline))
                return; // deadline passed
        }
    }
    // Any thread: wakes every poll thread waiting in waitForRequest(). A stop request sets the
    // thread's flag first and then calls this.
    void wakePollThreads()
    {
        {
            QMutexLocker lock(&m_wakeMutex);
            m_wake.wakeAll();
        }
        if (m_wakeHook)
            m_wakeHook();
    }
    // A worker that waits for several mailboxes at once (the worker of a line of meters) is
    // woken through this too. Set before any worker runs, never changed while one does.
    void setWakeHook(std::function<void()> hook) { m_wakeHook = std::move(hook); }

private:
    // The request is written (put) and taken (take, peek) on the GUI thread only, so it needs
    // no lock; the poll thread takes it through NotifyHub::callOnGui. m_requestWaiting is the
    // only thing another thread reads: it is set by put() after the fields (release) and
    // cleared by take(), both on the GUI thread, and the poll thread only asks whether a
    // round trip for a take is worth making, and waits on m_wake until it is set.
    PendingCommand m_cmd;
    RequestOrigin m_origin = RequestOrigin::Window; // of m_cmd; GUI thread only, like it
    std::atomic<bool> m_requestWaiting{false};
    std::atomic<quint64> m_puts{0}; // put() calls, counted on the GUI thread, read by poll threads
    // Only for sleeping and waking: m_wakeMutex guards no data of its own; it orders the check
    // of the waiter's conditions against the wake, so a wake between them is not lost.
    QMutex m_wakeMutex;
    QWaitCondition m_wake;
    std::function<void()> m_wakeHook;
};

} // namespace kvtx

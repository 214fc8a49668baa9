#pragma once

#include <QtGlobal>

#include <atomic>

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

// The one-slot mailbox of manual requests. A request placed while an earlier one is pending
// replaces it.
class Mailbox
{
public:
    void put(quint8 unit, quint8 function, quint16 reg, quint16 value, qint32 state)
    {
        m_cmd.CmdUnit = unit;
        m_cmd.CmdFunction = function;
        m_cmd.CmdRegister = reg;
        m_cmd.CmdValue = value;
        m_cmd.State = state; // written last
        m_requestWaiting.store(true, std::memory_order_release);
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

    // Any thread, as a hint only: true from a put() until the take() after it. A poll thread
    // that sees false may skip the take (the slot was empty when the flag was last cleared).
    [[nodiscard]] bool requestWaiting() const { return m_requestWaiting.load(std::memory_order_acquire); }

private:
    // The request is written (put) and taken (take, peek) on the GUI thread only, so it needs
    // no lock; the poll thread takes it through NotifyHub::callOnGui. m_requestWaiting is the
    // only thing another thread reads: it is set by put() after the fields (release) and
    // cleared by take(), both on the GUI thread, and the poll thread only asks whether a
    // round trip for a take is worth making.
    PendingCommand m_cmd;
    std::atomic<bool> m_requestWaiting{false};
};

} // namespace kvtx

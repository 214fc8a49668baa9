#pragma once

#include <QtGlobal>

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

// The one-slot mailbox of manual requests. Written and taken on the GUI thread only (the poll
// thread takes it through NotifyHub::callOnGui), so it needs no lock. A request placed while
// an earlier one is pending replaces it.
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
    }
    // Copies the request and empties the slot; an empty slot gives State 0.
    [[nodiscard]] PendingCommand take()
    {
        PendingCommand out = m_cmd;
        if (m_cmd.State != 0)
            m_cmd.State = 0;
        return out;
    }
    [[nodiscard]] const PendingCommand& peek() const { return m_cmd; }

private:
    PendingCommand m_cmd;
};

} // namespace kvtx

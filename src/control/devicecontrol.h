#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>

namespace kvtx {

struct Settings;
class Mailbox;
struct PendingCommand;

// The device-control commands of the menu and the command tool: the two relay outputs, the
// online change of the device address and the manual request. Widget-free: it fills the mailbox
// and changes DeviceId, and returns the texts the window shows. GUI thread only.
class DeviceControl
{
public:
    DeviceControl(Settings& settings, Mailbox& mailbox) : m_settings(settings), m_mailbox(mailbox) {}

    // The relay bits of a module or unit information block: bit 0 relay 1, bit 1 relay 2. Returns
    // the two menu captions ("DO&1 ON !" / "do&1 off !") and remembers what a click switches to.
    [[nodiscard]] std::array<QString, 2> ShowRelayStates(qint32 bits);
    // The coil value a click on relay 1 or 2 writes: 0xFF00 (on) or 0x0000 (off; also before
    // any report).
    [[nodiscard]] quint16 nextCoilValue(int relay) const;
    // A click on relay 1 or 2: a quiet function-5 request for coil 0 or 1 to DeviceId.
    void relayClick(int relay);

    // The check item changeDevAddrMN toggled: DeviceId follows devSPE (checked) or returns to
    // the address of start-up. Returns the status text.
    [[nodiscard]] QString changeDevAddr(bool nowChecked, int devSpeValue);
    // devSPE changed while the check item is on: DeviceId follows it. Returns the status text,
    // or an empty text when nothing changed (check item off).
    [[nodiscard]] QString devSPEChanged(int value, bool changeDevAddrChecked);
    void setStartupDeviceId(quint8 id) { m_startupDeviceId = id; }
    [[nodiscard]] quint8 startupDeviceId() const { return m_startupDeviceId; }

    // The Send button: a request logged in full.
    void sendcmdb(quint8 unit, quint8 function, quint16 reg, quint16 value);

    // Told of a relay command from outside the window that was still waiting in the mailbox
    // when a request of the window (a relay click, the Send button) replaced it, before the
    // replacing request is put.
    void setRemoteReplacedSink(std::function<void(const PendingCommand& replaced)> sink)
    {
        m_remoteReplaced = std::move(sink);
    }

private:
    // Every request of the window goes into the mailbox through here.
    void put(quint8 unit, quint8 function, quint16 reg, quint16 value, qint32 state);

    Settings& m_settings;
    Mailbox& m_mailbox;
    std::array<quint16, 2> m_nextCoil{0x0000, 0x0000};
    quint8 m_startupDeviceId = 1;
    std::function<void(const PendingCommand&)> m_remoteReplaced;
};

} // namespace kvtx

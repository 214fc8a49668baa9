#include "control/remoterelaygate.h"

#include "comm/pendingcommand.h"
#include "shell/clock.h"
#include "shell/settings.h"

namespace kvtx {

namespace {

constexpr quint8 WriteSingleCoil = 5;
constexpr quint16 CoilOn = 0xFF00;
constexpr quint16 CoilOff = 0x0000;
constexpr qint32 QuietRequest = 2; // only an exception text is logged, as for a menu click

[[nodiscard]] bool validRelay(int relay)
{
    return relay == 1 || relay == 2;
}

[[nodiscard]] QString onOffText(const PendingCommand& command)
{
    return command.CmdValue == CoilOff ? QStringLiteral("OFF") : QStringLiteral("ON");
}

} // namespace

void RemoteRelayGate::log(const QString& text) const
{
    if (m_log)
        m_log(text);
}

void RemoteRelayGate::connectionStarting()
{
    m_running = false;
    m_available = {false, false};
}

void RemoteRelayGate::relayAvailability(int relay, qint32 param)
{
    if (validRelay(relay))
        m_available[static_cast<size_t>(relay - 1)] = param == 1;
}

void RemoteRelayGate::running()
{
    m_running = true;
}

void RemoteRelayGate::stopped()
{
    m_running = false;
    m_available = {false, false};
    const PendingCommand dropped = m_mailbox.dropRemote();
    if (dropped.State == 0)
        return;
    log(QStringLiteral(
            "Remote command for relay %1 (%2) dropped, not sent: the connection to the meter ended")
            .arg(dropped.CmdRegister + 1)
            .arg(onOffText(dropped)));
}

void RemoteRelayGate::replacedByLocal(const PendingCommand& replaced)
{
    const int relay = replaced.CmdRegister + 1;
    log(QStringLiteral("Remote command for relay %1 (%2) replaced by a local request, not sent")
            .arg(relay)
            .arg(onOffText(replaced)));
    if (validRelay(relay)) {
        const auto index = static_cast<size_t>(relay - 1);
        m_lastSwitchTick[index] = m_tickBeforeRemote[index];
    }
}

void RemoteRelayGate::relaySwitched(int relay)
{
    if (validRelay(relay))
        m_lastSwitchTick[static_cast<size_t>(relay - 1)] = m_clock.tickMs();
}

RemoteVerdict RemoteRelayGate::command(int relay, bool on)
{
    if (!validRelay(relay))
        return {false, QStringLiteral("no such relay")};
    const auto index = static_cast<size_t>(relay - 1);
    if (!m_running)
        return {false, QStringLiteral("not connected")};
    if (!m_available[index])
        return {false, QStringLiteral("the meter has no switchable relay %1").arg(relay)};
    if (m_mailbox.peek().State != 0) {
        return {false, m_mailbox.origin() == RequestOrigin::Window
                           ? QStringLiteral("a request of the window is still waiting to be sent")
                           : QStringLiteral("another command is still waiting to be sent")};
    }
    const qint64 now = m_clock.tickMs();
    if (const std::optional<qint64> last = m_lastSwitchTick[index]) {
        const qint64 since = now - *last;
        if (since < RemoteRelayMinIntervalMs) {
            return {false, QStringLiteral("relay %1 was switched %2 s ago; wait %3 s between switchings")
                               .arg(relay)
                               .arg(since / 1000)
                               .arg(RemoteRelayMinIntervalMs / 1000)};
        }
    }
    m_mailbox.put(m_settings.deviceId(), WriteSingleCoil, static_cast<quint16>(relay - 1),
                  on ? CoilOn : CoilOff, QuietRequest, RequestOrigin::Remote);
    m_tickBeforeRemote[index] = m_lastSwitchTick[index];
    m_lastSwitchTick[index] = now;
    return {true, {}};
}

} // namespace kvtx

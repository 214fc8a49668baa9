#include "control/devicecontrol.h"

#include "comm/pendingcommand.h"
#include "shell/settings.h"

#include <algorithm>

namespace kvtx {

std::array<QString, 2> DeviceControl::ShowRelayStates(qint32 bits)
{
    const bool on1 = bits & 0x01;
    const bool on2 = bits & 0x02;
    m_nextCoil[0] = on1 ? 0x0000 : 0xFF00;
    m_nextCoil[1] = on2 ? 0x0000 : 0xFF00;
    return {on1 ? QStringLiteral("DO&1 ON !") : QStringLiteral("do&1 off !"),
            on2 ? QStringLiteral("DO&2 ON !") : QStringLiteral("do&2 off !")};
}

quint16 DeviceControl::nextCoilValue(int relay) const
{
    return (relay == 1 || relay == 2) ? m_nextCoil[static_cast<size_t>(relay - 1)] : 0x0000;
}

void DeviceControl::relayClick(int relay)
{
    if (relay != 1 && relay != 2)
        return;
    put(m_settings.deviceId(), 5, static_cast<quint16>(relay - 1), nextCoilValue(relay), 2);
}

QString DeviceControl::changeDevAddr(bool nowChecked, int devSpeValue)
{
    if (nowChecked) {
        m_settings.setDeviceId(static_cast<quint8>(std::clamp(devSpeValue, 0, 255)));
        return QStringLiteral(" RTU device address Changed: ") + QString::number(m_settings.deviceId());
    }
    m_settings.setDeviceId(m_startupDeviceId);
    return QStringLiteral(" RTU device address Restored: ") + QString::number(m_settings.deviceId());
}

QString DeviceControl::devSPEChanged(int value, bool changeDevAddrChecked)
{
    if (!changeDevAddrChecked)
        return {}; // only the manual tool's requests follow the field then
    m_settings.setDeviceId(static_cast<quint8>(std::clamp(value, 0, 255)));
    return QStringLiteral(" RTU device address: ") + QString::number(m_settings.deviceId());
}

void DeviceControl::sendcmdb(quint8 unit, quint8 function, quint16 reg, quint16 value)
{
    put(unit, function, reg, value, 1);
}

void DeviceControl::put(quint8 unit, quint8 function, quint16 reg, quint16 value, qint32 state)
{
    // The slot holds one request: a remote command not taken yet is lost by the put, so it is
    // reported before it goes.
    if (m_mailbox.peek().State != 0 && m_mailbox.origin() == RequestOrigin::Remote && m_remoteReplaced) {
        const PendingCommand replaced = m_mailbox.peek();
        m_remoteReplaced(replaced);
    }
    m_mailbox.put(unit, function, reg, value, state);
}

} // namespace kvtx

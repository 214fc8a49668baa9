#pragma once

#include <QString>
#include <QThread>

namespace kvtx {

struct Settings;
class DeviceImage;
class NotifyHub;
class Mailbox;

// What a poll thread works with. All objects outlive every poll thread (main() owns them and
// waits, bounded, for a running poll thread before it ends). The mailbox is touched only on the
// GUI thread, through NotifyHub::callOnGui.
struct PollContext
{
    Settings& settings;
    DeviceImage& image;
    NotifyHub& hub;
    Mailbox& mailbox;
    quint64 connection = 0; // carried by every notification of the thread (ConnectionId)
};

// Asks a poll thread to stop (its interruption flag) and wakes it if it is waiting for the next
// cycle, so that it ends at once. Any thread.
void RequestPollStop(QThread& thread, Mailbox& mailbox);

// Modbus TCP poll thread. Starts at once unless created suspended, frees itself (deleteLater)
// when run() returns; the stop request is the thread's interruption flag.
class TClntTcpTh final : public QThread
{
    Q_OBJECT
public:
    TClntTcpTh(const PollContext& context, QString host, QString port, bool createSuspended = false);

protected:
    void run() override;

private:
    PollContext m_context;
    QString m_host;
    QString m_port;
};

// Modbus RTU poll thread on the serial port of the settings.
class TSerialTh final : public QThread
{
    Q_OBJECT
public:
    explicit TSerialTh(const PollContext& context, bool createSuspended = false);

protected:
    void run() override;

private:
    PollContext m_context;
};

} // namespace kvtx

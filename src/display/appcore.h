#pragma once

#include "comm/pendingcommand.h"
#include "recording/samplerecord.h"

#include <QObject>
#include <QPointer>
#include <QThread>

#include <memory>

namespace kvtx {

struct Settings;
class DeviceImage;
class NotifyHub;
class Clock;
class View;
class CommLog;
class Recorder;
class GraphHistory;

// The window's brain without the window: the notification dispatcher, connection supervision,
// the measurement display logic, the information-page texts, the relay and device-address
// commands, the mailbox, the sample recorder and the graph history. It lives on the GUI thread,
// is the NotifyHub target, and shows everything through a View (the main window, or the
// headless front end). All members are touched on the GUI thread only.
class AppCore : public QObject
{
    Q_OBJECT
public:
    AppCore(Settings& settings, DeviceImage& image, NotifyHub& hub, const Clock& clock,
            QObject* parent = nullptr);
    ~AppCore() override;

    // Attaches the view and makes this object the NotifyHub target and log sink (FormCreate).
    void attachView(View* view);

    // Dispatches one notification (the WM_POLL_NOTIFY handler).
    void dispatch(int code, qint32 param);

    // Commands of the shell.
    void ConnectMNClick();   // ignored while a poll thread is alive
    void DisconnectMNClick(); // does nothing when no poll thread is referenced
    void mu_mnClick();

    // Supervision.
    void SuperviseCommResult(bool receive, qint32 code);
    void ReconnectStep(qint32 n);
    [[nodiscard]] qint32 commErrorCount() const { return m_commErrorCount; }

    // Display refreshes.
    void ShowMeasurements();
    void UpdatePageMenus(int n);
    void ShowUnitInfo();
    void ShowModuleInfo();
    void ShowNetInfo();
    void toggleStatusLine();   // double click on L_freq
    [[nodiscard]] bool statusLineOn() const { return m_statusLine; }
    void toggleVoltageMode(); // click on L_v0A
    [[nodiscard]] bool voltageMode() const { return m_voltageMode; }

    // Relays and device address.
    void ShowRelayStates(qint32 bits);
    [[nodiscard]] quint16 nextCoilValue(int relay) const; // 0xFF00 or 0x0000
    void DO1mniClick();
    void DO2mniClick();
    void changeDevAddrMNClick(bool nowChecked, int devSpeValue);
    void devSPEChanged(int value, bool changeDevAddrChecked); // second half of devSPEChange
    void setStartupDeviceId(quint8 id) { m_startupDeviceId = id; }
    [[nodiscard]] quint8 startupDeviceId() const { return m_startupDeviceId; }
    void sendcmdbClick(quint8 unit, quint8 function, quint16 reg, quint16 value);

    // Lifecycle.
    void writeFirstLogLine();               // "Save period: ..." (FormShow)
    [[nodiscard]] bool FormCloseQuery();    // true: closing allowed
    void FormClose();                       // save, status text, handle 0
    void QueryEndSession();
    void EndSession();
    // Waits, processing events, until the poll thread and the writer have ended; false on time-out.
    bool waitForThreads(int timeoutMs);
    [[nodiscard]] bool pollThreadAlive() const;

    [[nodiscard]] CommLog& log();
    [[nodiscard]] Recorder& recorder();
    [[nodiscard]] GraphHistory& graph();
    [[nodiscard]] Mailbox& mailbox() { return m_mailbox; }
    [[nodiscard]] SampleRecord& currentSample() { return m_current; }
    [[nodiscard]] Settings& settings() { return m_settings; }
    [[nodiscard]] DeviceImage& image() { return m_image; }
    [[nodiscard]] const Clock& clock() const { return m_clock; }
    void AddLogLine(const QString& text);

protected:
    bool event(QEvent* e) override;

private:
    Settings& m_settings;
    DeviceImage& m_image;
    NotifyHub& m_hub;
    const Clock& m_clock;
    View* m_view = nullptr;

    std::unique_ptr<CommLog> m_log;
    std::unique_ptr<Recorder> m_recorder;
    std::unique_ptr<GraphHistory> m_graph;
    Mailbox m_mailbox;
    SampleRecord m_current; // CurrentSample: stamped by ShowMeasurements, DI1/DI2 by ShowUnitInfo

    QPointer<QThread> m_pollThread; // TcpThread or SerialThread; guarded, cleared by Disconnect
    qint32 m_commErrorCount = 0;
    qint64 m_lastRefreshTick = 0;
    bool m_statusLine = false;  // Tag of L_freq
    bool m_voltageMode = false; // Tag of L_v0A
    quint16 m_nextCoil[2] = {0x0000, 0x0000};
    quint8 m_startupDeviceId = 1;
    quint64 m_reconnectGeneration = 0; // a new trip cancels the countdown of an earlier one
};

} // namespace kvtx
